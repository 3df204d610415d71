#pragma once
// The real sortwell-lockd started as a child process on 127.0.0.1 and a free port, for tests of
// the router-lock service and of its client. Stopped (SIGTERM, then waited for) on destruction.

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace sortwell::testing {

class LockdProcess {
public:
    // Starts the service with this store and lease length and waits for its "listening on" line.
    // Fails the calling test (fatally) when the service does not come up.
    explicit LockdProcess(const std::filesystem::path& store, int lease_seconds = 180);
    ~LockdProcess();
    LockdProcess(const LockdProcess&) = delete;
    LockdProcess& operator=(const LockdProcess&) = delete;

    bool running() const { return child_.running(); }
    pid_t pid() const { return child_.pid(); }
    int port() const { return port_; }
    // "http://127.0.0.1:{port}", as the service printed it.
    const std::string& base_url() const { return base_url_; }
    // SIGTERM and wait; returns the exit status (as from waitpid), -1 when not running.
    int stop();

private:
    ChildProcess child_;
    int port_ = 0;
    std::string base_url_;
};

// Runs sortwell-lockd with `args` and waits up to `seconds` for it to end (killing it then).
ProcessResult run_lockd(const std::vector<std::string>& args, int seconds = 10);

// The path of the sortwell-lockd program in the build.
std::filesystem::path lockd_program();

}  // namespace sortwell::testing
