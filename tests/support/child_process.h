#pragma once
// Programs of the build started as child processes by tests: spawning, reading what they print
// line by line, and ending them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sortwell::testing {

using SteadyClock = std::chrono::steady_clock;

// The path of a program built beside the tests.
std::filesystem::path program_path(const std::string& name);

struct SpawnOptions {
    int output_fd = -1;                                  // standard output and error; -1 keeps the test's
    const std::vector<std::string>* env = nullptr;       // "NAME=value" entries; null inherits the test's
    bool own_group = false;                              // a process group of its own
};

// Starts `program` with `args` (argv[0] is the program itself). The pid, or -1 with the reason
// (an errno value) in `error`.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                    int* error = nullptr);

// A child whose standard output and error come back through one pipe. Killed (SIGKILL) and
// reaped on destruction when still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when it could not be started.
    bool start(const std::filesystem::path& program, const std::vector<std::string>& args);

    // Started and not reaped yet.
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One line of output without its line break; false at the end of the output or when the
    // deadline passes (`line` then holds what came of an unfinished line).
    bool read_line(std::string& line, SteadyClock::time_point deadline);
    // Reads lines until one begins with `prefix` and returns the rest of it; nullopt when the
    // output ends or `limit` passes first, with every line read in `seen`.
    std::optional<std::string> wait_for_line(const std::string& prefix, SteadyClock::duration limit,
                                             std::string& seen);

    // Waits for it to end: the status as from waitpid (the exit code on Windows); nullopt when it still runs at `deadline`.
    std::optional<int> wait(SteadyClock::time_point deadline);
    // SIGTERM, then waits up to `limit`: the status; nullopt when it was not running or did not
    // end in time (it is left running then).
    std::optional<int> terminate(SteadyClock::duration limit);
    // SIGKILL and reap: the status, -1 when it was not running.
    int kill();

private:
    void reaped();

    pid_t pid_ = -1;
    std::intptr_t out_ = -1;      // the output pipe's read end: a descriptor, or a HANDLE on Windows
    std::intptr_t process_ = -1;  // the process's HANDLE on Windows
};

struct ProcessResult {
    int exit_code = -1;  // -1: killed after the time limit, or did not exit normally
    std::string output;  // standard output and error together
};

// The exit code in a status from wait(); -1 when a signal ended the process.
int exit_code_of(int status);
// The exit code of a program that ended cleanly on terminate(): 0 where the request is a signal
// the program handles (POSIX); on Windows terminate() forces the end, with exit code 1.
int terminated_exit_code();

// Runs `program` with `args` and waits up to `limit` for it to end (killing it then).
ProcessResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          SteadyClock::duration limit);

}  // namespace sortwell::testing
