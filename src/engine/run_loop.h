#pragma once
// The engine's run loop: poll the shared inbox until asked to stop, report progress in
// runtime_status.json, and end cleanly on a stop file or a termination signal.
//
// A termination signal (SIGTERM, SIGINT) abandons whatever the engine is doing: the handler
// only raises a flag; a Graph request in flight is aborted through the HTTP client's abort
// switch, and the batch checks the flag between messages and after every failed action, so a
// half-processed message is left as it is and the poll's state is not saved.

#include <atomic>
#include <cstdint>

#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell::engine {

inline constexpr int DEFAULT_POLL_SECONDS = config_keys::DEFAULT_POLL_SECONDS;
// The pause looks for a stop request at least this often.
inline constexpr double STOP_CHECK_SECONDS = 0.2;

// Thrown where the engine notices a termination signal, to leave the poll at once. Deliberately
// not a std::exception: handlers of single mailbox actions must never swallow it.
struct PollAbandoned {};

// The flag the signal handlers raise (also the HTTP client's abort switch while the loop runs).
const std::atomic<bool>& termination_flag();
bool termination_requested();
// What the signal handlers do; tests call it directly.
void request_termination();
// Lowers the flag again (tests that run the loop more than once in one process).
void reset_termination();
// Throws PollAbandoned once a termination signal has arrived.
void checkpoint();

// Installs the SIGTERM and SIGINT handlers.
void install_signal_handlers();

// A termination signal has arrived, or .sortwell.stop exists.
bool stop_requested();

// sleep_seconds as an integer; a value that does not convert, or is below 1, gives
// DEFAULT_POLL_SECONDS.
std::int64_t poll_interval_seconds(const ojson& config);

// Test mode unless dry_run is present and false.
bool is_test_mode(const ojson& config);

// Runs the loop until stopped; returns after a stop request or a termination signal.
void live_forward_safe();

}  // namespace sortwell::engine
