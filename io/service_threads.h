// A process-wide pool of service threads for work that must block outside a Heap's thread:
// connection attempts and the waiting side of an integrated event loop. An idle thread
// lingers SERVICE_THREAD_LINGER_MS for its next job before it ends.
#pragma once

constexpr int SERVICE_THREAD_LINGER_MS = 5000;

using ServiceJob = void (*)(void* argument);

// Runs job(argument) on an idle service thread, or on a new one. False only when no thread
// could be obtained; the job has not run then.
[[nodiscard]] bool run_on_service_thread(ServiceJob job, void* argument);
