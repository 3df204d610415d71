/*
 * Runs the engine's polling loop from start to shutdown and reports its state through the runtime
 * status. Each round loads the configuration, gets a token, processes a batch, saves the state and
 * then finishes the sends, after which the loop pauses. Two things stop it: a termination flag,
 * which also breaks off a poll under way through checkpoint(), and a stop file, which is looked at
 * only between polls and during the pause. A poll that fails or is abandoned has its kept state
 * discarded; after a failure the loop carries on.
 */
#include "engine/run_loop.h"

#include "core/config_view.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/platform.h"
#include "engine/batch.h"
#include "graph/graph_auth.h"
#include "graph/graph_client.h"
#include "graph/runtime_status.h"
#include "graph/sign_in_client.h"
#include "engine/state_cache.h"
#include "net/http_client.h"

namespace fs = std::filesystem;

namespace sortwell::engine {

namespace {

// Shared by the signal handler, the loop and the HTTP layer, which gets its address. Once set it
// stays set until reset_termination(); live_forward_safe() does not clear it.
std::atomic<bool> g_terminate{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_termination_signal(int) { g_terminate.store(true); }

std::int64_t now_ts() { return static_cast<std::int64_t>(std::floor(current_clock().unix_seconds())); }

void status(ojson members) { graph::write_runtime_status(members, graph::StampUpdated::no); }

ojson status_pair(const char* state, const char* note)
{
    ojson m = ojson::object();
    m["engine_state"] = state;
    m["engine_note"] = note;
    return m;
}

bool stop_file_exists()
{
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it returns false and so counts
    // as no stop request.
    return fs::exists(paths::stop_file(), ec);
}

void remove_stop_file()
{
    std::error_code ec;
    fs::remove(paths::stop_file(), ec);
}

// Sleeps `seconds`, returning early on a stop request. The signal flag is looked at every
// 50 ms, the stop file every STOP_CHECK_SECONDS.
void pause_for(double seconds)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    // Starting at `start` makes the first pass look for the stop file at once, so even a pause of
    // 0 seconds notices it.
    auto next_file_check = start;
    for (;;) {
        if (termination_requested()) return;
        auto now = clock::now();
        if (now >= next_file_check) {
            if (stop_file_exists()) return;
            next_file_check = now + std::chrono::duration_cast<clock::duration>(
                                        std::chrono::duration<double>(STOP_CHECK_SECONDS));
        }
        if (now >= end) return;
        // The last step is cut to what remains: with 20 ms left it sleeps 20 ms, not 50.
        auto step = std::min<clock::duration>(end - now, std::chrono::milliseconds(50));
        std::this_thread::sleep_for(step);
    }
}

// Waits inside a request's retry or a device-code sign-in: a termination signal ends them.
void abandonable_sleep(double seconds)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        // Throws PollAbandoned out through the waiting call, so that the poll unwinds instead of
        // trying again. The stop file is not looked at here.
        checkpoint();
        auto now = clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
}

// What lives across polls: the kept state and the two memories of the batch.
struct Loop {
    RuntimeStateCache state;
    SeenSet seen_in_test_mode;
    HeldMap held;

    void poll()
    {
        // Read afresh for each poll, so an edited setting takes effect without a restart.
        const ojson config = router_config::load_runtime_config(config_path());
        const ConfigView view(config);
        const std::string& mailbox = view.shared_inbox;
        const bool dry_run = view.dry_run;
        status(status_pair("running", "Authenticating"));
        const std::string token = graph::auth::get_access_token();
        // A signal that arrived during authentication ends the poll before any message is
        // processed.
        checkpoint();
        json& current = state.begin_poll(dry_run);
        BatchOutcome outcome = process_batch(token, mailbox, config, current, dry_run, seen_in_test_mode, held,
                                              [this](json& s) { state.refresh(s); });
        // A signal during the last message leaves the poll unsaved, like one in the middle.
        checkpoint();
        state.finish_poll(outcome.state_changed);
        // Only now that the state holding their decisions is on disk.
        finish_sends(outcome);
    }
};

void report_error(const std::string& text)
{
    // The console first: whoever sees the error in the status finds its line there too.
    console_line("⚠️ Engine issue: " + text);
    ojson m = status_pair("error", "Engine issue detected");
    m["last_error"] = text;
    m["last_error_ts"] = now_ts();
    status(m);
}

std::int64_t pause_seconds()
{
    // Reads the configuration again, because the poll may have failed on that very file. If it
    // still cannot be loaded, the default interval keeps the loop going.
    try {
        return poll_interval_seconds(router_config::load_runtime_config(config_path()));
    } catch (...) {
        return DEFAULT_POLL_SECONDS;
    }
}

}  // namespace

const std::atomic<bool>& termination_flag() { return g_terminate; }
bool termination_requested() { return g_terminate.load(); }
void request_termination() { g_terminate.store(true); }
void reset_termination() { g_terminate.store(false); }

// Called at points where a poll may be given up. The exception skips the steps that follow, so in
// Loop::poll() neither finish_poll() nor finish_sends() runs, and live_forward_safe() leaves its
// loop.
void checkpoint()
{
    if (termination_requested()) throw PollAbandoned{};
}

void install_signal_handlers() { on_termination_request(on_termination_signal); }

bool stop_requested() { return termination_requested() || stop_file_exists(); }

std::int64_t poll_interval_seconds(const ojson& config)
{
    return ConfigView(config).poll_seconds;
}

bool is_test_mode(const ojson& config) { return switch_value(config, config_keys::dry_run); }

void live_forward_safe()
{
    install_signal_handlers();
    net::set_abort_flag(&g_terminate);
    graph::ScopedSignInSleep sign_in_sleep(abandonable_sleep);
    graph::SleepFunction previous_retry_sleep = graph::set_retry_sleep(abandonable_sleep);

    // A stop file left from before this start would otherwise end the loop before its first poll.
    remove_stop_file();
    {
        ojson m = status_pair("starting", "Starting engine");
        m["started_ts"] = now_ts();
        status(m);
    }
    console_line("Sortwell engine started.");

    Loop loop;
    // The outer try covers what the inner handlers throw themselves, for instance when
    // report_error() fails; sibling handlers do not catch that.
    try {
        // If the flag is already set on entry, no poll runs and the status goes from starting to
        // stopping to stopped.
        while (!stop_requested()) {
            try {
                loop.poll();
            } catch (const PollAbandoned&) {
                loop.state.discard();
                break;
            } catch (const std::exception& e) {
                loop.state.discard();
                if (termination_requested()) break;  // an aborted request, not a failure
                report_error(e.what());
            } catch (...) {
                loop.state.discard();
                if (termination_requested()) break;
                report_error("unknown error");
            }
            if (stop_requested()) break;
            // Reached after a reported error too, so a lasting failure is retried once per
            // interval and not in a tight loop.
            pause_for(static_cast<double>(pause_seconds()));
        }
    } catch (...) {
        // Whatever escapes still ends with the shutdown below.
    }

    // Only a termination request shows this step; a stop file leads straight to "stopped".
    if (termination_requested()) {
        ojson m = status_pair("stopping", "Sortwell is stopping");
        m["stopping_ts"] = now_ts();
        status(m);
    }
    remove_stop_file();
    {
        ojson m = status_pair("stopped", "Sortwell stopped");
        m["stopped_ts"] = now_ts();
        status(m);
    }
    console_line("Sortwell engine stopped.");
    // Puts back the sleep function that was in place before the run, then detaches the HTTP layer
    // from the flag.
    graph::set_retry_sleep(std::move(previous_retry_sleep));
    net::set_abort_flag(nullptr);
}

}  // namespace sortwell::engine
