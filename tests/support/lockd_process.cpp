/*
 * Starts the service as a child process, learns its address from the line it prints, and ends it
 * again through stop().
 */
#include "support/lockd_process.h"

#include <gtest/gtest.h>

namespace sortwell::testing {

std::filesystem::path lockd_program() { return program_path("sortwell-lockd"); }

LockdProcess::LockdProcess(const std::filesystem::path& store, int lease_seconds)
{
    // Port 0 lets the system pick a free port, so the real one is known only from the service's
    // output.
    if (!child_.start(lockd_program(), {"--listen", "127.0.0.1:0", "--store", store.string(), "--lease-seconds",
                                        std::to_string(lease_seconds)})) {
        ADD_FAILURE() << "cannot start " << lockd_program();
        return;
    }
    std::string seen;
    if (auto url = child_.wait_for_line("listening on ", std::chrono::seconds(10), seen)) {
        base_url_ = *url;
        port_ = std::stoi(base_url_.substr(base_url_.rfind(':') + 1));
        return;
    }
    ADD_FAILURE() << "sortwell-lockd did not start listening; it wrote:\n" << seen;
    stop();
}

int LockdProcess::stop()
{
    // Lets the destructor call stop() again after a test has already done so.
    if (!child_.running()) return -1;
    if (auto status = child_.terminate(std::chrono::seconds(10))) return *status;
    ADD_FAILURE() << "sortwell-lockd did not end on SIGTERM";
    return child_.kill();
}

LockdProcess::~LockdProcess() { stop(); }

ProcessResult run_lockd(const std::vector<std::string>& args, int seconds)
{
    return run_program(lockd_program(), args, std::chrono::seconds(seconds));
}

}  // namespace sortwell::testing
