#pragma once
// The process services behind the engine supervisor: starting a program detached in a process
// group of its own with its output appended to a file, telling whether a process id still
// belongs to a Sortwell engine, and asking or forcing it to end. One implementation per system
// family: process_launcher_posix.cpp and process_launcher_win.cpp.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sortwell::process_launcher {

struct LaunchRequest {
    std::filesystem::path program;      // started with no arguments
    std::filesystem::path working_dir;  // empty: this process's own
    // Added to (or replacing in) a copy of this process's environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Standard output and standard error are appended here (created user-only when missing);
    // standard input reads nothing.
    std::filesystem::path output_file;
};

struct LaunchResult {
    std::int64_t pid = 0;  // 0 when nothing was started
    std::string error;     // why nothing was started
};

// Starts the program in a new session (POSIX) or a new process group (Windows), so that it
// can be signalled as a group and outlives neither a terminal nor a console of ours. The child
// inherits no other open file of this process. Returns once the program itself runs (or could
// not be started); the handle on the output file is closed in every case.
[[nodiscard]] LaunchResult launch_detached(const LaunchRequest& request);

// Collects the exit status of a child started by launch_detached once it has ended, so that it
// does not linger as a zombie that still answers to liveness tests. Ids of processes not
// started here are left alone. No effect on Windows.
void reap_if_exited(std::int64_t pid);

// Whether `pid` is a live Sortwell engine of this user that may be signalled. On Linux and
// macOS: the process belongs to this user and its environment carries the engine markers
// SORTWELL_RUN_ENGINE=1 and SORTWELL_OK=1 that the supervisor gives every engine; an id reused
// by another program fails. On Windows: the process runs `program`. Systems that cannot tell
// answer true for a live process.
[[nodiscard]] bool is_engine_process(std::int64_t pid, const std::filesystem::path& program);

// Polite request to end: SIGTERM to the process group that `pid` leads, or, when that fails, to
// the process alone. True when a signal was sent. Always false on Windows (no signals there).
bool request_termination(std::int64_t pid);

// Forced end: SIGKILL to the process group that `pid` leads, or, when that fails, to the process
// alone; on Windows the process is terminated with exit code 15. True when that call succeeded.
bool force_termination(std::int64_t pid);

}  // namespace sortwell::process_launcher
