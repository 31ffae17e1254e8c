// The process-wide pool of rendering workers. Work is split into jobs (bands of rows, tiles)
// that the workers and the calling thread take in turn; the caller returns once all are done.
#pragma once

#include <cstdint>
#include <functional>

// Number of processors used for rendering: 1 to 64, found on first use.
int render_worker_count();

// Runs job(0) .. job(count − 1), in parallel when count > 1 and there is more than one
// processor. False when the workers could not be started ("can't create thread"); the jobs
// that did run stay done.
[[nodiscard]] bool run_parallel(int32_t count, const std::function<void(int32_t)>& job);

// Splits rows [y1, y2) of a `width`-pixel range into bands of about 100000 pixels and runs
// job(band_y1, band_y2) for each; ranges too small for two bands run on the calling thread.
[[nodiscard]] bool run_row_bands(int32_t y1, int32_t y2, int32_t width,
                                 const std::function<void(int32_t, int32_t)>& job);
