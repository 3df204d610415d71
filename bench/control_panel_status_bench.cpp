// One status refresh of the control panel's routing header against a data directory whose
// routing log holds 1,000,000 entries (about 700 MB): the supervisor's status (id files, the end
// of router_errors.log, process liveness), the runtime status document, the schedule status,
// the status line and the last-activity text read from the end of the log. The panel does this
// every 1.5 s on its GUI thread, so it has to cost the same for a log of any size.
//
// The data directory is <temp>/sortwell-status-bench: written once (this takes a while) and
// reused by later runs, and by sortwell-panel-idle, which measures the idle panel's CPU use
// over it.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "control_panel/backend.h"
#include "control_panel/engine_supervisor.h"
#include "control_panel/routing_controls.h"
#include "core/clock.h"
#include "core/paths.h"
#include "core/decision_json.h"
#include "core/message_json.h"
#include "core/routing_log.h"

namespace fs = std::filesystem;
using sortwell::ojson;
namespace rc = sortwell::routing_controls;

namespace {

constexpr int ENTRIES = 1'000'000;

std::string graph_id(std::mt19937& rng, std::size_t n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s = "AAMkAGI2TG93AAA";
    while (s.size() < n) s.push_back(alphabet[rng() % 64]);
    return s + "=";
}

// The routing log as the engine writes it, a manual action every 50 entries.
void write_routing_log(const fs::path& path)
{
    auto clock = std::make_shared<sortwell::FixedClock>(1577836800.0, sortwell::local_from_unix(1577836800.0));
    sortwell::ScopedClock scoped(clock);
    std::mt19937 rng(42);
    const char* people[] = {"Amy", "Bob", "Cat", "Dan", "Eve"};
    const char* dots[] = {"🔴", "🔵", "🟢", "🟡", "🟣"};
    const char* topics[] = {"Where is my order", "Invoice query", "Return request", "Delivery address change",
                            "Damaged item", "Question about my account", "Refund not received"};
    const char* rules[] = {"RR", "RR", "RR", "STICKY_THREAD", "STICKY_SENDER", "CC_DIRECT", "SPECIAL:VAT",
                           "FILTER:Suppliers", "NO_EFFECTIVE_ACTIVE_USERS"};

    const fs::path part = path.string() + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    std::string buffer;
    for (int i = 0; i < ENTRIES; ++i) {
        clock->advance(120);
        const int who = static_cast<int>(rng() % 5);
        const std::string sender = "customer" + std::to_string(rng() % 20000) + "@mail.test";
        const std::string reason = rules[rng() % 9];
        const bool held = reason == "NO_EFFECTIVE_ACTIVE_USERS";

        ojson message = ojson::object();
        message["id"] = graph_id(rng, 80);
        message["conversationId"] = graph_id(rng, 40);
        message["from"] = {{"emailAddress", {{"address", sender}}}};
        message["display_sender"] = sender;
        message["original_sender"] = sender;
        message["extracted_sender"] = "";
        message["subject"] = (held ? std::string() : std::string("[") + dots[who] + " " + people[who] + "] ") +
                             "Re: " + topics[rng() % 7] + " - order " + std::to_string(100000 + rng() % 800000);
        ojson decision = ojson::object();
        decision["reason"] = reason;
        decision["assignee"] = held ? ojson(nullptr) : ojson(people[who]);
        decision["forward_to"] = reason.rfind("FILTER", 0) == 0 ? ojson::array({"ap@supplier.test"}) : ojson();
        decision["action_warnings"] = (i % 500 == 0) ? ojson::array({"Move to Allocated failed"}) : ojson::array();
        buffer += sortwell::routing_log_entry(sortwell::engine_message_from_json(message),
                                              sortwell::decision_from_json(decision), false, i % 5, (i + 1) % 5)
                      .dump();
        buffer += '\n';
        if (i % 50 == 0) {
            buffer += R"({"ts": 1577836800, "ui_action": true, "action": "skip_rotation", "dry_run": false, )"
                      R"("ptr_before": 1, "ptr_after": 2, "next_before": "bob", "next_after": "cat", )"
                      R"("pool": ["amy", "bob", "cat"], "source": "control_panel.ui.activity"})"
                      "\n";
        }
        if (buffer.size() > (4u << 20)) {
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            buffer.clear();
        }
    }
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + part.string());
    fs::rename(part, path);
}

const char* const CONFIG = R"({
  "shared_inbox": "shared@example.com",
  "dry_run": false,
  "master_control": {"enabled": true, "days": ["mon", "tue", "wed", "thu", "fri"], "start": "09:00", "end": "18:00"},
  "people": {"amy": {"name": "Amy", "email": "amy@example.com", "active": true}},
  "rules": [{"type": "round_robin"}]
})";

// The data directory, made once; SORTWELL_DATA_DIR points at it for the whole run.
struct BenchData {
    fs::path dir = fs::temp_directory_path() / "sortwell-status-bench";

    BenchData()
    {
        ::setenv("SORTWELL_DATA_DIR", dir.c_str(), 1);
        fs::create_directories(sortwell::paths::logs_dir());
        if (!fs::exists(sortwell::config_path())) std::ofstream(sortwell::config_path()) << CONFIG;
        const fs::path log = sortwell::paths::routing_log();
        if (!fs::exists(log)) {
            std::fprintf(stderr, "writing a routing log of %d entries to %s\n", ENTRIES, log.c_str());
            write_routing_log(log);
        }
        std::fprintf(stderr, "routing log: %.0f MB\n", static_cast<double>(fs::file_size(log)) / 1e6);
        // The engine's console capture, a few thousand lines.
        std::ofstream errors(sortwell::paths::router_errors_log(), std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 20000; ++i) errors << "2026-12-15 09:00:00 | polled inbox: 0 new messages\n";
        std::ofstream(sortwell::paths::runtime_status())
            << R"({"state": "running", "engine_note": "Polling inbox", "last_poll_at": 1765789200})";
    }

    // The engine seen as running: a live process (this one; it is never signalled here).
    void engine_running(bool on) const
    {
        if (on) std::ofstream(sortwell::paths::router_pid()) << ::getpid();
        else fs::remove(sortwell::paths::router_pid());
    }
};

BenchData& bench_data()
{
    static BenchData data;
    return data;
}

// What MainWindow::refresh_status computes before it touches a widget. With a cache, the log is
// read again only when it changed, as in the window; without one, it is read every time, as
// after every change of the log.
rc::StatusLine refresh(sortwell::EngineSupervisor& supervisor, const ojson& config, std::string& activity,
                       rc::LastActivityCache* cache)
{
    const sortwell::Clock& clock = sortwell::current_clock();
    const sortwell::EngineStatus engine = supervisor.get_status();
    const rc::StatusLine line = rc::status_line(engine, sortwell::backend::load_runtime_status(),
                                                rc::schedule_status(config, clock.local_now()));
    const fs::path log = sortwell::paths::routing_log();
    if (line.last_activity) activity = *line.last_activity;
    else if (cache) activity = cache->text(log, clock.unix_seconds());
    else activity = rc::last_activity_text(log, clock.unix_seconds());
    return line;
}

void BM_StatusRefresh(benchmark::State& state)
{
    const bool running = state.range(0) != 0;
    const bool cached = state.range(1) != 0;
    rc::LastActivityCache cache;
    bench_data().engine_running(running);
    sortwell::EngineSupervisor supervisor;
    const ojson config = sortwell::backend::load_config();
    std::string activity;
    for (auto _ : state) {
        rc::StatusLine line = refresh(supervisor, config, activity, cached ? &cache : nullptr);
        benchmark::DoNotOptimize(line);
        benchmark::DoNotOptimize(activity);
    }
    state.SetLabel(activity);
    bench_data().engine_running(false);
}
BENCHMARK(BM_StatusRefresh)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"engine_running", "log_unchanged"})
    ->Unit(benchmark::kMicrosecond);

// Only the last-activity read, the part that touches the large file.
void BM_LastActivity(benchmark::State& state)
{
    const fs::path log = (bench_data(), sortwell::paths::routing_log());
    std::uint64_t bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(rc::last_activity_time(log, &bytes));
    state.counters["bytes_read"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LastActivity)->Unit(benchmark::kMicrosecond);

// The worst case: the end of the log holds only manual actions (thousands of Skips and no mail),
// so the read goes back as far as it ever does (LAST_ACTIVITY_SCAN_BYTES) and finds nothing.
void BM_LastActivityBehindManualActions(benchmark::State& state)
{
    const fs::path log = bench_data().dir / "manual_tail.log.jsonl";
    if (!fs::exists(log)) {
        std::ofstream out(log, std::ios::binary);
        out << R"({"ts": 1765789200, "subject": "Invoice", "matched_rule": "RR"})" << '\n';
        const std::string manual = R"({"ts": 1765789300, "ui_action": true, "action": "skip_rotation", )"
                                   R"("dry_run": false, "ptr_before": 1, "ptr_after": 2, "next_before": "bob", )"
                                   R"("next_after": "cat", "pool": ["amy", "bob", "cat"], "source": "panel"})";
        for (std::uint64_t written = 0; written < rc::LAST_ACTIVITY_SCAN_BYTES + (1u << 20);
             written += manual.size() + 1)
            out << manual << '\n';
    }
    std::uint64_t bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(rc::last_activity_time(log, &bytes));
    state.counters["bytes_read"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LastActivityBehindManualActions)->Unit(benchmark::kMicrosecond);

}  // namespace
