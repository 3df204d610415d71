#pragma once
// Waiting in tests for something to happen: poll the condition itself, with a deadline far
// beyond what it takes on a loaded machine, instead of sleeping for a guessed time.

#include <chrono>
#include <functional>

namespace sortwell::testing {

// Polls `condition` every `step` until it holds or `limit` passes; whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace sortwell::testing
