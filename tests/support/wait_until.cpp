/*
 * Polls a condition against a steady-clock deadline, checking it before the clock, so it is tried
 * at least once even with a zero limit.
 */
#include "support/wait_until.h"

#include <thread>

namespace sortwell::testing {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace sortwell::testing
