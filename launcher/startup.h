// Start-up of the programs that carry a script archive: find the running executable, check
// the archive trailer and install the archive directory.
#pragma once

// Opens the executable at `path` as the archive file and installs its directory. Returns
// true when the archive is ready; otherwise the message has been printed on the standard
// error stream and `*exit_status` holds the status to end with.
[[nodiscard]] bool open_embedded_archive(const char* path, int* exit_status);

// The path that names the running executable on this platform.
constexpr const char* OWN_EXECUTABLE_PATH = "/proc/self/exe";
