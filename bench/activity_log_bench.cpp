// The activity panel against a routing log of 1,000,000 entries (about 700 MB, several years
// of a busy shared inbox). The panel refreshes every two seconds on the GUI thread, so a
// refresh when nothing changed must cost next to nothing, with or without a search; a new
// search reads the file once. The log is written into a temporary folder once per run (this
// takes a while) and removed at the end. Every benchmark reports the peak resident memory of
// the process so far (VmHWM) as peak_rss_mb.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "control_panel/activity_log_reader.h"
#include "core/clock.h"
#include "core/routing_log.h"

namespace fs = std::filesystem;
using sortwell::ojson;
using sortwell::activity::ActivityLog;

namespace {

constexpr int ENTRIES = 1'000'000;
// A customer who wrote 40 times over the years: a search for them finds fewer entries than
// a list shows, so it has to look through the whole file.
constexpr const char* RARE_SENDER = "walter.quigley@rare-customer.test";
constexpr int RARE_EVERY = ENTRIES / 40;
// An order number in 30 subjects: a search made only of digits.
constexpr const char* RARE_ORDER = "918273";
constexpr int ORDER_EVERY = ENTRIES / 30;

double peak_rss_mb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::string graph_id(std::mt19937& rng, std::size_t n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s = "AAMkAGI2TG93AAA";
    while (s.size() < n) s.push_back(alphabet[rng() % 64]);
    return s + "=";
}

// The routing log written by the engine's own entry builder, in large writes.
struct BenchLog {
    fs::path dir;
    fs::path path;
    std::uint64_t bytes = 0;

    BenchLog()
    {
        std::string tmpl = (fs::temp_directory_path() / "sortwell-activity-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
        dir = tmpl;
        path = dir / "sortwell.log.jsonl";

        auto clock = std::make_shared<sortwell::FixedClock>(1577836800.0, sortwell::local_from_unix(1577836800.0));
        sortwell::ScopedClock scoped(clock);
        std::mt19937 rng(42);
        const char* people[] = {"Amy", "Bob", "Cat", "Dan", "Eve"};
        const char* dots[] = {"🔴", "🔵", "🟢", "🟡", "🟣"};
        const char* topics[] = {"Where is my order", "Invoice query", "Return request", "Delivery address change",
                                "Damaged item", "Question about my account", "Refund not received"};
        const char* rules[] = {"RR", "RR", "RR", "STICKY_THREAD", "STICKY_SENDER", "CC_DIRECT", "SPECIAL:VAT",
                               "FILTER:Suppliers", "NO_EFFECTIVE_ACTIVE_USERS"};

        std::ofstream out(path, std::ios::binary);
        std::string buffer;
        for (int i = 0; i < ENTRIES; ++i) {
            clock->advance(120);
            const int who = static_cast<int>(rng() % 5);
            std::string sender = "customer" + std::to_string(rng() % 20000) + "@mail.test";
            if (i % RARE_EVERY == RARE_EVERY / 2) sender = RARE_SENDER;
            std::string order = std::to_string(100000 + rng() % 800000);
            if (i % ORDER_EVERY == ORDER_EVERY / 3) order = RARE_ORDER;
            const std::string reason = rules[rng() % 9];
            const bool held = reason == "NO_EFFECTIVE_ACTIVE_USERS";

            sortwell::InboxMessage message;
            message.id = graph_id(rng, 80);
            message.conversation_id = graph_id(rng, 40);
            message.sender = sender;
            message.subject = (held ? std::string() : std::string("[") + dots[who] + " " + people[who] + "] ") +
                              "Re: " + topics[rng() % 7] + " - order " + order;
            sortwell::Decision decision;
            decision.reason = sortwell::parse_reason(reason);
            if (!held) decision.assignee = people[who];
            if (reason.rfind("FILTER", 0) == 0) decision.forward_to = sortwell::ForwardTo::to_list({"ap@supplier.test"});
            if (reason == "SPECIAL:VAT") {
                decision.special_rule = "VAT";
                decision.special_keyword = "vat return";
            }
            if (i % 500 == 0) decision.action_warnings = {"Move to Allocated failed"};
            buffer += sortwell::routing_log_entry(message, decision, false, i % 5, (i + 1) % 5).dump();
            buffer += '\n';
            if (i % 50 == 0) {
                buffer += R"({"ts": 1577836800, "ui_action": true, "action": "skip_rotation", "dry_run": false, )"
                          R"("ptr_before": 1, "ptr_after": 2, "next_before": "bob", "next_after": "cat", )"
                          R"("pool": ["amy", "bob", "cat"], "source": "control_panel.ui.activity"})"
                          "\n";
            }
            if (buffer.size() > (4u << 20)) {
                out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                bytes += buffer.size();
                buffer.clear();
            }
        }
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        bytes += buffer.size();
        out.close();
        // Measure reads from the page cache, as on a computer where the panel has been running,
        // not the write-back of what was just written.
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            ::fsync(::fileno(f));
            std::string block(1u << 20, '\0');
            while (std::fread(block.data(), 1, block.size(), f) > 0) {
            }
            std::fclose(f);
        }
        std::fprintf(stderr, "routing log: %d entries, %.0f MB, %.0f bytes per entry\n", ENTRIES, bytes / 1e6,
                     static_cast<double>(bytes) / ENTRIES);
    }
    ~BenchLog()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void append_one(int n)
    {
        ojson e = ojson::object();
        e["ts"] = 1900000000 + n;
        e["message_id"] = "appended-" + std::to_string(n);
        e["subject"] = "[🔴 Amy] Re: Where is my order - order 123456";
        e["display_sender"] = RARE_SENDER;
        e["matched_rule"] = "RR";
        e["assignee"] = "Amy";
        std::ofstream(path, std::ios::binary | std::ios::app) << e.dump() << '\n';
    }
};

BenchLog& bench_log()
{
    static BenchLog log;
    return log;
}

void report(benchmark::State& state)
{
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_RecentRefreshUnchanged(benchmark::State& state)
{
    ActivityLog activity(bench_log().path);
    activity.entries("", 15);
    for (auto _ : state) benchmark::DoNotOptimize(activity.entries("", 15).size());
    report(state);
}
BENCHMARK(BM_RecentRefreshUnchanged)->Unit(benchmark::kMicrosecond);

void BM_SearchRefreshUnchanged(benchmark::State& state)
{
    ActivityLog activity(bench_log().path);
    activity.entries(RARE_SENDER, 15);
    for (auto _ : state) {
        benchmark::DoNotOptimize(activity.entries(RARE_SENDER, 15).size());
        // The panel also counts the recent entries while a search is on show.
        benchmark::DoNotOptimize(activity.entries("", 15).size());
    }
    report(state);
}
BENCHMARK(BM_SearchRefreshUnchanged)->Unit(benchmark::kMicrosecond);

void BM_FirstRecentRead(benchmark::State& state)
{
    const fs::path& path = bench_log().path;
    for (auto _ : state) {
        ActivityLog activity(path);
        benchmark::DoNotOptimize(activity.entries("", 100).size());
    }
    report(state);
}
BENCHMARK(BM_FirstRecentRead)->Unit(benchmark::kMillisecond);

// A new search whose matches are fewer than the list shows: the whole file is looked through.
void BM_NewSearchRare(benchmark::State& state, const char* needle)
{
    std::size_t found = 0;
    const fs::path& path = bench_log().path;  // written before timing starts
    for (auto _ : state) {
        ActivityLog activity(path);
        found = activity.entries(needle, 100).size();
    }
    state.counters["matches"] = static_cast<double>(found);
    report(state);
}
BENCHMARK_CAPTURE(BM_NewSearchRare, sender, RARE_SENDER)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_NewSearchRare, sender_upper_case, "WALTER.QUIGLEY")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_NewSearchRare, order_number, RARE_ORDER)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_NewSearchRare, no_match, "nothing like this")->Unit(benchmark::kMillisecond)->Iterations(3);
// Letters that also make up the "via" between two sender addresses.
BENCHMARK_CAPTURE(BM_NewSearchRare, letters_of_via, "via")->Unit(benchmark::kMillisecond)->Iterations(3);
// No ASCII at all: lines are checked for one character in each of its cases.
BENCHMARK_CAPTURE(BM_NewSearchRare, no_ascii_at_all, "日本")->Unit(benchmark::kMillisecond)->Iterations(1);
// A search for something in most entries stops as soon as it has enough.
BENCHMARK_CAPTURE(BM_NewSearchRare, common_word, "order")->Unit(benchmark::kMillisecond)->Iterations(3);

// One entry appended between refreshes: only the new bytes are read.
void BM_RefreshAfterOneAppend(benchmark::State& state)
{
    ActivityLog activity(bench_log().path);
    activity.entries("", 15);
    activity.entries(RARE_SENDER, 15);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_log().append_one(n++);
        state.ResumeTiming();
        benchmark::DoNotOptimize(activity.entries(RARE_SENDER, 15).size());
        benchmark::DoNotOptimize(activity.entries("", 15).size());
    }
    report(state);
}
BENCHMARK(BM_RefreshAfterOneAppend)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
