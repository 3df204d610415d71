/*
 * Waits for a process to end by polling, and reads its output back from a file.
 */
#include "support/engine_process.h"

#include <thread>

#include "support/temp_dir.h"

namespace sortwell::testing {

using Clock = std::chrono::steady_clock;

// Looks at least once, even with a limit of zero, and reads the exit code only after running() has
// turned false.
std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_code_;
}

std::string EngineProcess::output() const
{
    std::error_code ec;
    if (!std::filesystem::exists(output_path_, ec)) return {};
    return read_file(output_path_);
}

}  // namespace sortwell::testing
