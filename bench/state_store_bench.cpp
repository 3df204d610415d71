// Loading and saving a large routing state: 100,000 sticky entries and a full rotate registry
// of 2,000 entries. A busy poll does one load and one save; the engine refreshes the rotation
// fields before every decision.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/paths.h"
#include "core/platform.h"
#include "core/state_json.h"
#include "core/state_store.h"

namespace fs = std::filesystem;
using sortwell::json;

namespace {

// Starts from the default state and fills three registries with generated entries. Nothing in it
// is random or read from the clock, so each run measures the same data.
json big_state()
{
    json s = sortwell::default_state();
    s["state_revision"] = 12345;
    s["ptr"] = 7;
    s["rr_next_general"] = "amy";
    s["rr_groups"] = {{"Invoices", 3}, {"Returns", 1}};
    s["_sticky_skipped_inactive"] = false;
    json& sticky = s["sticky"];
    const char* people[] = {"amy", "bob", "cat", "dan", "eve"};
    for (int i = 0; i < 100000; ++i) {
        std::string key;
        if (i % 2 == 0) {
            // Graph conversation ids are long base64 texts.
            key = "thread:AAQkAGI2TG93AAAAQAAA" + std::to_string(i) + std::string(110, 'Q') + "=";
        } else {
            // Odd numbers become senders, so the 100,000 keys split into 50,000 of each kind,
            // added alternately. The running number is part of every key and keeps them all
            // distinct.
            key = "sender:customer" + std::to_string(i) + "@example-mail.co.uk";
        }
        // 5 and 2 share no factor, so each of the five people gets 20,000 entries, half of them
        // threads. The fraction gives the serialiser and the parser real floating-point work.
        sticky[key] = {{"assignee", people[i % 5]}, {"ts", 1700000000.123456 + i}};
    }
    json& registry = s["rotate_registry"];
    for (int i = 0; i < 2000; ++i) {
        char token[41];
        // The product wraps modulo 2^32, and the odd multiplier keeps it different for each i. It
        // is padded to 40 hex digits, which with the terminator fills the 41 bytes. Thus 1 gives
        // 32 zeros and 9e3779b1, while 2 wraps to 3c6ef362 and sorts before it: the keys do not
        // arrive in sorted order.
        std::snprintf(token, sizeof token, "%040x", i * 2654435761u);
        registry[token] = {{"created_ts", 1700000000 + i},
                           {"original_assignee", "Amy"},
                           {"original_forward_to", "amy@example.com"},
                           {"original_reason", "RR"},
                           {"special_rule", ""},
                           {"special_keyword", ""},
                           {"original_sender", "customer" + std::to_string(i) + "@example.com"},
                           {"original_conversation_id", "AAQkAGI2TG93" + std::string(120, 'Z')},
                           {"original_subject", "Order " + std::to_string(i) + " — où est mon colis ?"},
                           {"original_reply_target", "customer" + std::to_string(i) + "@example.com"},
                           {"original_cc", json::array({"someone@example.com"})}};
    }
    json& direct = s["direct_copy_registry"];
    for (int i = 0; i < 500; ++i)
        direct.push_back({{"created_ts", 1700000000 + i},
                          {"original_assignee", "bob"},
                          {"original_reason", "CC_DIRECT"},
                          {"original_sender", "c" + std::to_string(i) + "@example.com"},
                          {"original_subject", "Question " + std::to_string(i)},
                          {"subject_key", "question " + std::to_string(i)},
                          {"original_conversation_id", "conv" + std::to_string(i)},
                          {"original_reply_target", "c" + std::to_string(i) + "@example.com"},
                          {"original_cc", json::array()}});
    return s;
}

// A data directory of its own holding the big state, for the lifetime of the program.
struct Fixture {
    std::string dir;
    json state;
    std::string text;
    Fixture()
    {
        // mkdtemp writes the unique name over the six X's in place, hence a modifiable string and
        // not a literal.
        std::string tmpl = (fs::temp_directory_path() / "sortwell-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("SORTWELL_DATA_DIR", dir.c_str(), 1);
        state = big_state();
        sortwell::save_runtime_state(state, false);
        // Read back from the saved file, so the parsing benchmarks get exactly the bytes a save
        // produces.
        text = sortwell::read_whole_file(sortwell::paths::state_file(false));
    }
    ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call and shared by all benchmarks after it; the directory is removed when the
// program exits. Benchmarks call this before their loop, which keeps the costly set-up out of the
// measured time.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_LoadAndSave(benchmark::State& st)
{
    fixture();
    for (auto _ : st) {
        json s = sortwell::load_runtime_state(false);
        // Each pass saves a state that differs from the one it loaded: 7 becomes 8, then 9. The
        // count carries on in the file, while the fixture's own state and text stay as they were
        // built.
        s["ptr"] = s["ptr"].get<int>() + 1;
        sortwell::save_runtime_state(s, false);
    }
    // Size of the text as first saved, in units of 1,000,000 bytes.
    st.counters["file_MB"] = static_cast<double>(fixture().text.size()) / 1e6;
}
BENCHMARK(BM_LoadAndSave)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Load(benchmark::State& st)
{
    fixture();
    for (auto _ : st) benchmark::DoNotOptimize(sortwell::load_runtime_state(false));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& st)
{
    // The same tree is saved in every pass, with no load or change in between, unlike in
    // BM_LoadAndSave.
    const json& s = fixture().state;
    for (auto _ : st) sortwell::save_runtime_state(s, false);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Refresh(benchmark::State& st)
{
    // Works on a copy, because the call may change its argument and other benchmarks read the
    // fixture's state. Only the address of the result is handed on, so no tree is copied inside
    // the loop.
    json s = fixture().state;
    for (auto _ : st) benchmark::DoNotOptimize(&sortwell::refresh_rotation_state(s, false));
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond);

// The JSON library's share: parse and serialise alone, no files.
void BM_ParseOnly(benchmark::State& st)
{
    const std::string& text = fixture().text;
    // The parsed tree is a temporary, so freeing it counts towards each pass as well.
    for (auto _ : st) benchmark::DoNotOptimize(json::parse(text));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_FastParseOnly(benchmark::State& st)
{
    const std::string& text = fixture().text;
    // Takes the same text as BM_ParseOnly, so the two times compare directly.
    for (auto _ : st) benchmark::DoNotOptimize(sortwell::parse_state_json(text));
}
BENCHMARK(BM_FastParseOnly)->Unit(benchmark::kMillisecond);

void BM_FastDumpOnly(benchmark::State& st)
{
    const json& s = fixture().state;
    for (auto _ : st) {
        // A new string in every pass, so growing the buffer is part of the time;
        // BM_DumpLoadedReused leaves that out.
        std::string out;
        sortwell::dump_state_json(out, s);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FastDumpOnly)->Unit(benchmark::kMillisecond);

void BM_DumpOnly(benchmark::State& st)
{
    const json& s = fixture().state;
    for (auto _ : st) benchmark::DoNotOptimize(s.dump(2));
}
BENCHMARK(BM_DumpOnly)->Unit(benchmark::kMillisecond);

void BM_CopyOnly(benchmark::State& st)
{
    const json& s = fixture().state;
    for (auto _ : st) {
        // The copy is deep and is destroyed at the end of the pass, so both allocating and freeing
        // the whole tree are timed.
        json c = s;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// As a save in the engine writes it: the state as loaded from the file (its nodes laid out in
// key order), into the buffer that held the previous text.
void BM_DumpLoadedReused(benchmark::State& st)
{
    const json s = *sortwell::parse_state_json(fixture().text);
    std::string out;
    // Reserved before timing starts, with 4096 bytes to spare; output that fits needs no
    // reallocation.
    out.reserve(fixture().text.size() + 4096);
    for (auto _ : st) {
        // Empties the string but keeps its capacity for the next pass.
        out.clear();
        sortwell::dump_state_json(out, s);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DumpLoadedReused)->Unit(benchmark::kMillisecond);

// Writing the text alone: the temporary file, fsync, rename.
void BM_WriteFileOnly(benchmark::State& st)
{
    const std::string& text = fixture().text;
    // A file name of its own leaves the state file alone, and being in the fixture's directory it
    // is deleted along with it. After the first pass, each write replaces an existing file.
    const auto path = fs::path(fixture().dir) / "write_only.json";
    for (auto _ : st) sortwell::replace_file_atomically(path, text, ".state_", ".json");
}
BENCHMARK(BM_WriteFileOnly)->Unit(benchmark::kMillisecond);

}  // namespace
