// How soon the engine ends once asked to, timed from the request to the end of the process: the
// stop file the control panel writes, while the engine pauses between polls (30 s apart here),
// and a termination signal while a Graph request hangs (the sandbox holds it for a minute).
// Each iteration starts the real engine against the real sortwell-sandbox; only the stop is
// timed (manual time). Half a second is the goal for both.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/sandbox_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using sortwell::testing::EngineProcess;
using sortwell::testing::SandboxProcess;
using sortwell::testing::TempDir;
using sortwell::testing::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* OFFICE = "office@shop.example";

ojson seed()
{
    ojson s = {{"signed_in_user", {{"displayName", "Dana"}, {"mail", "dana@shop.example"}}},
               {"mailboxes", ojson::array()}};
    s["mailboxes"].push_back({{"address", OFFICE}, {"folders", {"Allocated"}}, {"inbox", ojson::array()}});
    s["mailboxes"].push_back({{"address", "amy@shop.example"}});
    return s;
}

ojson config()
{
    ojson c = ojson::object();
    c["azure"] = {{"client_id", "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0"},
                  {"tenant_id", "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7"}};
    c["shared_inbox"] = OFFICE;
    c["sleep_seconds"] = 30;
    c["dry_run"] = false;
    c["master_control"] = {{"enabled", false}};
    c["people"] = {{"amy", {{"name", "Amy"}, {"email", "amy@shop.example"}, {"active", true}, {"dot", "🔴"}}}};
    c["rules"] = ojson::array({ojson{{"type", "round_robin"}}});
    return c;
}

// One engine run in a fresh data directory of `dir`, against `sandbox`.
std::unique_ptr<EngineProcess> start_engine(const TempDir& dir, const SandboxProcess& sandbox, int run)
{
    const fs::path data = dir / ("data-" + std::to_string(run));
    fs::create_directories(data);
    sortwell::testing::write_file(data / "config.json", config().dump(2));
    return std::make_unique<EngineProcess>(
        data, sortwell::testing::EnvChanges{{"SORTWELL_GRAPH_BASE", sandbox.graph_base()},
                                            {"SORTWELL_AUTHORITY_HOST", sandbox.base_url()}});
}

// Times `ask` until the engine has ended; false when it did not end within ten seconds.
bool time_stop(benchmark::State& state, EngineProcess& engine, const std::function<void()>& ask)
{
    const auto asked = Clock::now();
    ask();
    const auto code = engine.wait_exit(10s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - asked).count());
    return code.has_value();
}

void BM_StopFileDuringThePause(benchmark::State& state)
{
    TempDir dir;
    SandboxProcess sandbox(dir.path(), seed());
    int run = 0;
    for (auto _ : state) {
        const fs::path data = dir / ("data-" + std::to_string(run));
        auto engine = start_engine(dir, sandbox, run++);
        if (!wait_until([&] { return engine->output().find("No new emails.\n") != std::string::npos; }, 60s)) {
            state.SkipWithError("the engine did not finish its first poll");
            break;
        }
        if (!time_stop(state, *engine, [&] { sortwell::testing::write_file(data / ".sortwell.stop", "1"); })) {
            state.SkipWithError("the engine did not end on the stop file");
            break;
        }
    }
}
BENCHMARK(BM_StopFileDuringThePause)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SignalDuringAHeldRequest(benchmark::State& state)
{
    TempDir dir;
    SandboxProcess sandbox(dir.path(), seed());
    int run = 0;
    for (auto _ : state) {
        sandbox.del("/sandbox/faults");
        sandbox.add_fault({{"match", {{"method", "GET"}, {"path_contains", "/messages"}}}, {"delay_ms", 60000}});
        auto engine = start_engine(dir, sandbox, run++);
        // A fault leaves the list as its request is taken: the listing is being held.
        if (!wait_until([&] { return sandbox.get("/sandbox/faults")["faults"].empty(); }, 60s)) {
            state.SkipWithError("the engine did not list the inbox");
            break;
        }
        if (!time_stop(state, *engine, [&] { engine->signal(SIGTERM); })) {
            state.SkipWithError("the engine did not end on SIGTERM");
            break;
        }
    }
}
BENCHMARK(BM_SignalDuringAHeldRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
