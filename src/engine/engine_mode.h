#pragma once
// Engine mode of the sortwell executable (SORTWELL_RUN_ENGINE=1): no windows, no Qt.

namespace sortwell::engine {

// The routing core's start-up guard, the UTF-8 console on Windows, then the run loop until it
// is stopped. Returns the process's exit status (0).
int run_engine_mode();

}  // namespace sortwell::engine
