// The diagnostics export of a data directory with a big routing log, strict and lenient, against
// `zip -r` of the same folder, and the export's peak memory. Each run is a child process (the
// real sortwell-diagnostics program), so its peak resident size comes from wait4.
//
// The log's size is SORTWELL_DIAG_BENCH_ENTRIES routing entries (default 20000, about 15 MB);
// 1000000 gives the ~700 MB case. The fixture is written under /tmp and removed at the end, or,
// with SORTWELL_DIAG_BENCH_DIR set, kept in that folder and used again by later runs (a
// folder whose log has another number of entries is written again).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_util.h"
#include "core/routing_log.h"

namespace fs = std::filesystem;
using sortwell::ojson;

extern char** environ;

namespace {

long entries_wanted()
{
    const char* v = std::getenv("SORTWELL_DIAG_BENCH_ENTRIES");
    return v && *v ? std::atol(v) : 20000;
}

// A routing entry as the engine writes it, varied per message.
std::string log_line(long i)
{
    static const char* people[] = {"Amy Pond", "Ben Carter", "Cara Singh"};
    static const char* reasons[] = {"RR", "FILTER:Newsletters", "STICKY_THREAD", "CC_DIRECT", "SPECIAL:Accounts"};
    const std::string n = std::to_string(i);
    ojson message = {
        {"id", "AAMkAGI2TG93AAAAAAEMAAA" + n + "AAAAAAAAAAAAAAAAAAAA="},
        {"internetMessageId", "<CAHx" + n + ".somewhere@mail.gmail.com>"},
        {"conversationId", "AAQkAGI2TG93AAAQAAAA" + n + "QQQQQQQQQQ="},
        {"from", "customer" + n + "@example-mail.co.uk"},
        {"display_sender", "Customer " + n + " <customer" + n + "@example-mail.co.uk>"},
        {"original_sender", "customer" + n + "@example-mail.co.uk"},
        {"extracted_sender", ""},
        {"subject", "Re: Quote for boiler service at 14 Elm Road, job " + n + " – please call back"}};
    const char* who = people[i % 3];
    ojson decision = {{"reason", reasons[i % 5]},
                      {"assignee", who},
                      {"forward_to", std::string("staff") + std::to_string(i % 3) + "@plumbing-firm.co.uk"},
                      {"special_rule", i % 5 == 4 ? "Accounts" : ""},
                      {"special_keyword", i % 5 == 4 ? "invoice" : ""},
                      {"rotate_token", "3f2a9c" + n + "e7b1d4c0a9f8e7d6c5b4a39281706f5e"},
                      {"action_warnings", ojson::array()}};
    return sortwell::routing_log_entry(message, decision, false, i % 3, (i + 1) % 3).dump(-1, ' ', false) + "\n";
}

struct Fixture {
    fs::path root;
    fs::path data;
    long entries = 0;
    std::uint64_t log_bytes = 0;
    bool keep = false;  // a folder given by SORTWELL_DIAG_BENCH_DIR

    Fixture()
    {
        entries = entries_wanted();
        if (const char* dir = std::getenv("SORTWELL_DIAG_BENCH_DIR"); dir && *dir) {
            root = dir;
            keep = true;
        } else {
            std::string tmpl = "/tmp/sortwell-diag-bench-XXXXXX";
            if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            root = tmpl;
        }
        data = root / "data";
        const fs::path log_path = data / "logs" / "sortwell.log.jsonl";
        const fs::path count_path = root / "entries";
        std::error_code ec;
        if (keep && fs::exists(log_path) && fs::exists(count_path)) {
            long written = -1;
            std::ifstream(count_path) >> written;
            if (written == entries) {
                log_bytes = fs::file_size(log_path, ec);
                return;
            }
        }
        // Written by a child process: a child's peak resident size counts the parent's peak at the
        // time it was started, so this program must stay small.
        const pid_t writer = ::fork();
        if (writer < 0) throw std::runtime_error("fork failed");
        if (writer == 0) {
            try {
                write_fixture(data, log_path, count_path, entries);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        if (::waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("writing the fixture failed");
        log_bytes = fs::file_size(log_path, ec);
    }

    static void write_fixture(const fs::path& data, const fs::path& log_path, const fs::path& count_path, long entries)
    {
        fs::create_directories(data / "logs");
        std::ofstream(data / "config.json") << R"({"shared_inbox": "team@plumbing-firm.co.uk", "poll_seconds": 5})";
        std::ofstream(data / "runtime_status.json") << R"({"engine_state": "running", "updated_ts": 1700000000})";
        std::ofstream log(log_path, std::ios::binary | std::ios::trunc);
        std::string block;
        for (long i = 0; i < entries; ++i) {
            block += log_line(i);
            if (block.size() > (4u << 20)) {
                log << block;
                block.clear();
            }
        }
        log << block;
        log.close();
        std::ofstream(data / "logs" / "router_errors.log") << "Sortwell engine started.\nNo new emails.\n";
        std::ofstream(count_path) << entries;
    }
    ~Fixture()
    {
        if (keep) return;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

fs::path own_folder()
{
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

struct RunResult {
    int status = -1;
    double seconds = 0;
    long peak_rss_kib = 0;
};

RunResult run_child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                    const fs::path& cwd)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const fs::path previous = fs::current_path();
    fs::current_path(cwd);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    fs::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    RunResult r;
    if (rc != 0) return r;
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_rss_kib = usage.ru_maxrss;
    return r;
}

void report(benchmark::State& state, const RunResult& r)
{
    state.SetIterationTime(r.seconds);
    state.counters["peak_rss_MB"] = static_cast<double>(r.peak_rss_kib) / 1024.0;
    state.counters["log_MB"] = static_cast<double>(fixture().log_bytes) / (1024.0 * 1024.0);
    state.counters["entries"] = static_cast<double>(fixture().entries);
}

void run_export(benchmark::State& state, const char* variant)
{
    Fixture& f = fixture();
    const fs::path out = f.root / "export.zip";
    const std::string program = (own_folder() / "sortwell-diagnostics").string();
    for (auto _ : state) {
        const RunResult r =
            run_child({program, variant, "--out", out.string()}, {"SORTWELL_DATA_DIR=" + f.data.string()}, f.root);
        if (r.status != 0) {
            state.SkipWithError("sortwell-diagnostics failed");
            break;
        }
        report(state, r);
        fs::remove(out);
    }
}

void BM_LenientExport(benchmark::State& state) { run_export(state, "--lenient"); }
BENCHMARK(BM_LenientExport)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The strict variant (the Windows default) writes every record of the log as an indented document.
void BM_StrictExport(benchmark::State& state) { run_export(state, "--strict"); }
BENCHMARK(BM_StrictExport)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same folder as a plain archive, for comparison: `zip -r` at its default level.
void BM_ZipR(benchmark::State& state)
{
    Fixture& f = fixture();
    const fs::path out = f.root / "plain.zip";
    for (auto _ : state) {
        const RunResult r = run_child({"zip", "-q", "-r", out.string(), "data"}, {}, f.root);
        if (r.status != 0) {
            state.SkipWithError("zip -r failed or is not installed");
            break;
        }
        report(state, r);
        fs::remove(out);
    }
}
BENCHMARK(BM_ZipR)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
