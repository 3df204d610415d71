/*
 * Tests the state store on real files and with real processes: loading with repairs, saving, the
 * file lock, and the start-up guard with its single-instance lock. A save compares the revision
 * its document was loaded with against the one on disk. If the disk is newer, its rotation keys
 * win and its revision stays; otherwise the revision rises by one. Manual changes raise the
 * revision, so an engine saving from an older load cannot undo them. Direct calls of
 * atomic_write_json here hold state_file_lock, while readers take no lock. Forked children work on
 * the same data folder, so their order is settled by the lock, a pipe and exit statuses.
 */
#include "core/state_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/file_mode.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::json;
using sortwell::testing::DataDirTest;
using sortwell::testing::read_file;
using sortwell::testing::ScopedEnv;
using sortwell::testing::write_file;

namespace sortwell {
namespace {

// The false selects the live file, the one load_runtime_state(false) reads; dry-run state is kept
// apart from it.
fs::path live_state() { return paths::state_file(false); }

// Runs `body` in a forked child and returns its exit status (or 128 + signal).
template <class F>
pid_t spawn(F body)
{
    // The parent gets the pid back at once, while the child may still be running. The caller has
    // to collect it, through wait_status() or waitpid(); the value `body` returns arrives there as
    // the exit status.
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            code = body();
        } catch (...) {
            // An exception must not leave the child, or it would unwind into the copied test
            // runner and carry on there. For the same reason the child ends with _exit, which
            // skips destructors, exit handlers and the flushing of copied output buffers.
            code = 99;
        }
        ::_exit(code);
    }
    return pid;
}

// Blocks until the child ends. A child killed by SIGKILL (9) gives 137, which cannot be mistaken
// for one of the small codes the bodies return.
int wait_status(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class StateStoreTest : public DataDirTest {};

TEST_F(StateStoreTest, LoadRepairsWhatItCanAndFallsBackToTheDefault)
{
    struct Row {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        json expected;
    };
    const json def = default_state();
    // Keys of the wrong kind fall back to their defaults one at a time, and a missing or unusable
    // revision becomes 0. That zero tells a repaired file from one that was unusable as a whole,
    // which gives the plain default without the key.
    json repaired_types = def;
    repaired_types["state_revision"] = 0;
    // Keys absent from the file, here schema_version and sticky, are filled in from the default;
    // keys with usable values stay as they are.
    json kept = {{"schema_version", 1}, {"sticky", json::object()}, {"active", {1, 2}}, {"ptr", 3},
                 {"state_revision", 0}, {"rr_next_general", "amy"}, {"rotate_registry", {{"t", {{"a", 1}}}}}};
    const Row rows[] = {
        {"missing file", std::nullopt, def},
        {"empty file", "", def},
        {"not JSON", "{\"ptr\": 1,", def},
        {"a list", "[{\"ptr\": 4}]", def},
        {"a string", "\"state\"", def},
        {"invalid UTF-8", "{\"ptr\": 2, \"x\": \"\xff\"}", def},
        // Loading such a file must not crash at every start; the next save writes a usable one.
        {"nested 100,000 deep", "{\"ptr\": 2, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}", def},
        {"ptr as text, active as object", R"({"ptr": "2", "active": {}})", repaired_types},
        {"wrong kinds everywhere",
         R"({"ptr": 1.5, "schema_version": "1", "state_revision": true, "sticky": [], "active": "x"})",
         repaired_types},
        {"good keys kept, unknown keys kept",
         R"({"ptr": 3, "active": [1, 2], "rr_next_general": "amy", "rotate_registry": {"t": {"a": 1}}})", kept},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // Clears the previous row's file, so that the row without a file really has none. The
        // error_code overload does not throw.
        fs::remove(live_state(), ec);
        if (row.file) write_file(live_state(), *row.file);
        EXPECT_EQ(load_runtime_state(false), row.expected);
    }
    // Keeps the rows above meaningful: if the default had a revision, a fallback and a repair
    // would look the same.
    EXPECT_FALSE(default_state().contains("state_revision"));
}

TEST_F(StateStoreTest, ModesUseTheirOwnFiles)
{
    json s = default_state();
    s["ptr"] = 5;
    save_runtime_state(s, true);
    EXPECT_TRUE(fs::exists(tmp / "state.dry_run.json"));
    EXPECT_FALSE(fs::exists(tmp / "state.json"));
    EXPECT_EQ(load_runtime_state(true)["ptr"], 5);
    // The live file does not exist, so this is the default pointer; a 5 would mean that the modes
    // share state.
    EXPECT_EQ(load_runtime_state(false)["ptr"], 0);
}

TEST_F(StateStoreTest, WriteFormatIsSortedIndentedUtf8WithFinalLineFeed)
{
    // Starts from an empty object, not the default, to show that a save adds nothing but
    // state_revision. With none in the document and no file on disk, the count starts from zero
    // and the file gets 1. The null "active" is written as it stands.
    json s = json::object();
    s["ptr"] = 1;
    s["sticky"] = {{"sender:zoë@example.com", {{"ts", 1.5}, {"assignee", "Zoë"}}}};
    s["active"] = nullptr;
    s["_sticky_skipped_inactive"] = false;
    save_runtime_state(s, false);
    EXPECT_EQ(read_file(live_state()),
              "{\n"
              "  \"_sticky_skipped_inactive\": false,\n"
              "  \"active\": null,\n"
              "  \"ptr\": 1,\n"
              "  \"state_revision\": 1,\n"
              "  \"sticky\": {\n"
              "    \"sender:zoë@example.com\": {\n"
              "      \"assignee\": \"Zoë\",\n"
              "      \"ts\": 1.5\n"
              "    }\n"
              "  }\n"
              "}\n");
    // The lock sits beside the file; no temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.json.lock"}));
}

TEST_F(StateStoreTest, FilesAndCreatedFoldersAreUserOnly)
{
    // Neither "fresh" nor "data" exists yet, so the save has to create the folders before it can
    // write.
    fs::path nested = tmp / "fresh" / "data";
    ScopedEnv env("SORTWELL_DATA_DIR", nested.string());
    ::umask(0);  // the modes must not depend on the caller's umask
    // With a umask of 0 the system takes no bits away, so the 0700 and 0600 checked below must
    // come from the store itself. The umask belongs to the whole process and is therefore set to
    // 022 again right after the save.
    save_runtime_state(default_state(), false);
    ::umask(022);
    sortwell::testing::expect_permissions(nested, 0700);
    sortwell::testing::expect_permissions(nested / "state.json", 0600);
    sortwell::testing::expect_permissions(nested / "state.json.lock", 0600);
}

TEST_F(StateStoreTest, EverySaveWithoutManualChangesRaisesTheRevisionByOne)
{
    // The first round finds no file and writes revision 1; later rounds load what the previous one
    // wrote and go up by one.
    for (int i = 1; i <= 3; ++i) {
        json s = load_runtime_state(false);
        s["ptr"] = i;
        save_runtime_state(s, false);
        json disk = load_runtime_state(false);
        EXPECT_EQ(disk["state_revision"], i);
        EXPECT_EQ(disk["ptr"], i);
    }
}

TEST_F(StateStoreTest, ManualChangeAfterTheEnginesRefreshWinsForTheRotationOnly)
{
    json seed = default_state();
    seed["state_revision"] = 7;
    seed["ptr"] = 0;
    seed["rr_next_general"] = "amy";
    seed["sticky"] = {{"thread:old", {{"assignee", "amy"}, {"ts", 1.0}}}};
    {
        // atomic_write_json stores the document as given, so the file really holds revision 7;
        // save_runtime_state would have raised it to 8.
        auto lock = state_file_lock(live_state());
        atomic_write_json(live_state(), seed);
    }

    json engine = load_runtime_state(false);  // revision 7
    // The callback edits the state as it is on disk, and the returned document is the one written,
    // with the revision already raised from 7 to 8.
    json written = apply_manual_state_change(false, [](json& s) {
        s["ptr"] = 2;
        s["rr_next_general"] = "cat";
    });
    EXPECT_EQ(written["state_revision"], 8);

    // The engine routes a message from what it loaded: it advances the pointer and adds
    // stickiness, then saves.
    engine["ptr"] = 1;
    engine["rr_next_general"] = "bob";
    engine["sticky"]["sender:new@example.com"] = {{"assignee", "bob"}, {"ts", 2.0}};
    // The engine still carries revision 7 while the disk has 8. The save therefore takes ptr and
    // rr_next_general from the disk and keeps the engine's own sticky entries.
    save_runtime_state(engine, false);

    json disk = load_runtime_state(false);
    EXPECT_EQ(disk["ptr"], 2);
    EXPECT_EQ(disk["rr_next_general"], "cat");
    // The merging save keeps 8 and does not go to 9.
    EXPECT_EQ(disk["state_revision"], 8);
    EXPECT_TRUE(disk["sticky"].contains("sender:new@example.com"));
    EXPECT_TRUE(disk["sticky"].contains("thread:old"));

    // The next poll starts from that and advances normally.
    json next = load_runtime_state(false);
    // Loaded at revision 8 with 8 on disk, this is an ordinary save again: its own pointer is
    // written and the revision becomes 9.
    next["ptr"] = 3;
    save_runtime_state(next, false);
    EXPECT_EQ(load_runtime_state(false)["ptr"], 3);
    EXPECT_EQ(load_runtime_state(false)["state_revision"], 9);
}

TEST_F(StateStoreTest, SaveMergeTakesOnlyTheRotationKeysTheDiskHas)
{
    // The newer disk document has no rr_next_general: the engine's stays.
    write_file(live_state(), R"({"state_revision": 4, "ptr": 6})");
    json engine = default_state();
    // Revision 3 against 4 on disk makes the engine's copy the older one, so the merge applies:
    // ptr 6 comes from the disk, "bob" stays for want of a counterpart, and the revision ends at
    // 4.
    engine["state_revision"] = 3;
    engine["ptr"] = 1;
    engine["rr_next_general"] = "bob";
    save_runtime_state(engine, false);
    json disk = load_runtime_state(false);
    EXPECT_EQ(disk["ptr"], 6);
    EXPECT_EQ(disk["rr_next_general"], "bob");
    EXPECT_EQ(disk["state_revision"], 4);
}

TEST_F(StateStoreTest, SaveOverAnUnusableFileCountsItAsEmpty)
{
    // In the last content the document is an object but its revision is text. It counts as having
    // none, so its ptr of 9 must not win over the engine's.
    for (const char* content : {"", "garbage", "[1, 2]", R"({"state_revision": "x", "ptr": 9})"}) {
        SCOPED_TRACE(content);
        write_file(live_state(), content);
        json s = default_state();
        s["state_revision"] = 2;
        s["ptr"] = 1;
        save_runtime_state(s, false);
        json disk = load_runtime_state(false);
        // Each of these files counts as older than 2, so the save is an ordinary one and raises
        // the engine's revision to 3.
        EXPECT_EQ(disk["state_revision"], 3);
        EXPECT_EQ(disk["ptr"], 1);
    }
}

TEST_F(StateStoreTest, RefreshCopiesTheRotationOnlyWhenTheDiskIsNewer)
{
    struct Row {
        const char* name;
        std::optional<std::string> disk;
        json expected;  // the in-memory state after the refresh
    };
    // The state in memory has revision 5; the rows place the disk below, at and above it.
    json mem = {{"ptr", 1}, {"rr_next_general", "bob"}, {"state_revision", 5}, {"sticky", {{"k", 1}}}};
    // Copies the starting state and overwrites just the given top-level keys, so a row states only
    // what the refresh should change.
    auto with = [&](json changes) {
        json s = mem;
        s.update(changes);
        return s;
    };
    // Only a greater revision on disk has any effect, and then ptr, rr_next_general and the
    // revision are taken over while sticky stays untouched, even if the disk has it empty. A
    // missing next person leaves "bob", but an unusable ptr becomes 0 and does not keep the old 1.
    // The last row has a 50 inside sticky, which must not be taken for the document's revision.
    const Row rows[] = {
        {"no file", std::nullopt, mem},
        {"corrupt file", "{oops", mem},
        {"same revision", R"({"state_revision": 5, "ptr": 4, "rr_next_general": "cat"})", mem},
        {"older revision", R"({"state_revision": 4, "ptr": 4})", mem},
        {"newer revision", R"({"state_revision": 6, "ptr": 4, "rr_next_general": "cat", "sticky": {}})",
         with({{"ptr", 4}, {"rr_next_general", "cat"}, {"state_revision", 6}})},
        {"newer without next person", R"({"state_revision": 6, "ptr": 4})", with({{"ptr", 4}, {"state_revision", 6}})},
        {"newer with unusable ptr", R"({"state_revision": 6, "ptr": "4"})", with({{"ptr", 0}, {"state_revision", 6}})},
        {"newer with a structured next person", R"({"state_revision": 6, "ptr": 2, "rr_next_general": {"id": "x"}})",
         with({{"ptr", 2}, {"rr_next_general", {{"id", "x"}}}, {"state_revision", 6}})},
        {"repeated key: the last counts", R"({"state_revision": 9, "ptr": 2, "ptr": 3})",
         with({{"ptr", 3}, {"state_revision", 9}})},
        {"a nested revision is not the document's",
         R"({"sticky": {"state_revision": 50, "ptr": 7}, "state_revision": 5})", mem},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove(live_state(), ec);
        if (row.disk) write_file(live_state(), *row.disk);
        // The refresh changes its argument in place, so each row works on a fresh copy.
        json state = mem;
        json& same = refresh_rotation_state(state, false);
        // Compares addresses: the function must return the caller's object and not a copy.
        EXPECT_EQ(&same, &state);
        EXPECT_EQ(state, row.expected);
    }
}

// The one reader of the rotation fields, as the engine reads a whole document and as the activity
// panel stops at the fields.
TEST(RotationFieldsTest, ReadWithoutBuildingTheMaps)
{
    struct Row {
        const char* name;
        std::string text;
        // An empty optional means the field was not found, which is different from a field holding
        // JSON null; {} in the rows stands for the empty optional.
        std::optional<json> ptr, next, revision;  // whole document
        std::optional<json> shown_ptr, shown_next;  // stopping at the fields
    };
    const std::string big_sticky = "\"sticky\": {\"thread:a\": {\"assignee\": \"amy\", \"ts\": 1}}";
    // The last row separates the two modes: the full read meets the error and reports nothing,
    // while the early stop already has ptr and next person and returns them.
    const Row rows[] = {
        {"as written, sorted", R"({"ptr": 2, "rr_next_general": "bob", "state_revision": 4, )" + big_sticky + "}", 2, "bob",
         4, 2, "bob"},
        {"missing fields", R"({"sticky": {}})", {}, {}, {}, {}, {}},
        {"a structured next person", R"({"ptr": 1, "rr_next_general": {"id": "x"}, "state_revision": 2})", 1,
         json{{"id", "x"}}, 2, 1, json{{"id", "x"}}},
        {"nested fields are not the document's", R"({"sticky": {"ptr": 7}, "ptr": 3, "rr_next_general": ""})", 3, "", {}, 3,
         ""},
        {"not an object", R"([{"ptr": 1}])", {}, {}, {}, {}, {}},
        // Cut short after the fields: the whole read refuses it, so does the early stop.
        {"cut short", R"({"ptr": 2, "rr_next_general": "bob", "sticky": {"a)", {}, {}, {}, {}, {}},
        {"broken after the fields", R"({"ptr": 2, "rr_next_general": "bob", oops})", {}, {}, {}, 2, "bob"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RotationFields whole = read_rotation_fields(row.text);
        EXPECT_EQ(whole.ptr, row.ptr);
        EXPECT_EQ(whole.next, row.next);
        EXPECT_EQ(whole.revision, row.revision);
        // Only ptr and next are compared in this mode; the table has no expectation for the
        // revision after an early stop.
        const RotationFields shown = read_rotation_fields(row.text, RotationRead::until_found);
        EXPECT_EQ(shown.ptr, row.shown_ptr);
        EXPECT_EQ(shown.next, row.shown_next);
    }
}

// The store remembers the bytes it last wrote; a file rewritten since by someone else, even to
// the same length and differing only far from its start, must be read again.
TEST_F(StateStoreTest, AFileRewrittenBehindTheStoresBackIsReadAgain)
{
    json saved = default_state();
    saved["state_revision"] = 3;
    saved["ptr"] = 1;
    // Ten thousand entries push the file past 600,000 bytes, so a change at its end lies far from
    // the start.
    for (int i = 0; i < 10000; ++i)
        saved["sticky"]["sender:customer" + std::to_string(i) + "@example.com"] = {{"assignee", "amy"}, {"ts", 1.5}};
    // "zz" sorts after "sticky" and so lands at the very end of the file, where the second row
    // makes its change.
    saved["zz"] = std::string(40, 'x');

    const std::string tail = "\"zz\": \"" + std::string(40, 'x') + "\"";
    std::string late = "\"zz\": 0, \"ptr\": 7, \"state_revision\": 9";  // repeated keys: the last count
    // Pads the replacement from 38 to 48 bytes, the length of `tail`, so the file size gives
    // nothing away. Spaces between tokens are valid JSON, so the document still parses.
    late.resize(tail.size(), ' ');
    struct Row {
        const char* name;
        std::string from, to;
        int ptr;
    };
    // In the first row only the revision changes, so ptr stays 1. In the second, the repeated keys
    // at the end override the ptr and revision written near the start.
    const Row rows[] = {
        {"near the start", "\"state_revision\": 4", "\"state_revision\": 9", 1},
        {"in the last block", tail, late, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove(live_state(), ec);
        save_runtime_state(saved, false);  // written with revision 4, and remembered
        std::string text = read_file(live_state());
        ASSERT_GT(text.size(), 600'000u);  // well past the first blocks a comparison reads
        const auto at = text.find(row.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, row.from.size(), row.to);
        write_file(live_state(), text);  // same length, other bytes

        // Revision 4 is also what the store wrote last. If it relied on its memory, it would find
        // nothing newer and leave this state alone; 9 can only come from reading the file again.
        json mem = {{"ptr", 1}, {"state_revision", 4}};
        refresh_rotation_state(mem, false);
        EXPECT_EQ(mem["state_revision"], 9);
        EXPECT_EQ(mem["ptr"], row.ptr);
    }
}

TEST_F(StateStoreTest, TheLockExcludesAnotherProcessUntilReleased)
{
    // Lets the child report that it holds the lock. Without it the parent might ask first and get
    // the lock with no contest.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const fs::path marker = tmp / "released";
    pid_t child = spawn([&] {
        auto lock = state_file_lock(live_state());
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) return 2;
        // Leaves the parent time to ask for the lock while it is still held. The marker is written
        // before `lock` goes out of scope, so whoever gets the lock afterwards must find the
        // marker.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        write_file(marker, "done");
        return 0;
    });
    char c = 0;
    // Blocks until the child's byte arrives, that is, until the lock is surely taken.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    {
        auto lock = state_file_lock(live_state());
        EXPECT_TRUE(fs::exists(marker)) << "the lock was granted while the other process held it";
    }
    EXPECT_EQ(wait_status(child), 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Releasing the lock leaves its file in place; the existence of state.json.lock says nothing
    // about whether someone holds it.
    EXPECT_TRUE(fs::exists(tmp / "state.json.lock"));
    EXPECT_FALSE(fs::exists(live_state())) << "the lock must not touch the state file itself";
}

// The engine (load, refresh, change, save in a loop) and the activity panel (manual rotation
// changes under the lock) run as two real processes while a third reads without the lock.
TEST_F(StateStoreTest, EngineAndPanelAtOnceLoseNoManualChangeAndNoReaderSeesATornFile)
{
    constexpr int kEngineSaves = 300;
    constexpr int kManualChanges = 100;
    // Dividing a pointer by this base gives the number of the latest manual change. The engine
    // adds at most 300 in total, far below the base, so it cannot disturb the result: 3,000,012 /
    // 1,000,000 is 3.
    constexpr std::int64_t kManualBase = 1'000'000;  // manual pointers are j * kManualBase
    {
        // Written before the forks so that the reader below finds a file from its first pass. The
        // revision is set explicitly because the default has none and the reader counts a document
        // without one as torn.
        auto lock = state_file_lock(live_state());
        json seed = default_state();
        seed["state_revision"] = 0;
        atomic_write_json(live_state(), seed);
    }

    pid_t engine = spawn([&] {
        std::mt19937 rng(1);
        for (int i = 0; i < kEngineSaves; ++i) {
            json s = load_runtime_state(false);
            // Random pauses on both sides of the refresh shift the moment at which a manual change
            // falls between load, refresh and save.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            refresh_rotation_state(s, false);
            s["ptr"] = s["ptr"].get<std::int64_t>() + 1;  // the engine advances from what it saw
            s["rr_next_general"] = "engine";
            // A new key per save, so the number of sticky entries at the end shows whether any
            // engine save was lost.
            s["sticky"]["sender:e" + std::to_string(i)] = {{"assignee", "amy"}, {"ts", i}};
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            save_runtime_state(s, false);
        }
        return 0;
    });
    pid_t panel = spawn([&] {
        std::mt19937 rng(2);
        int lost = 0;
        for (int j = 1; j <= kManualChanges; ++j) {
            apply_manual_state_change(false, [&](json& s) {
                // Between two manual changes only the engine wrote: whatever it wrote must
                // derive from the previous manual pointer, never from an older one.
                if (s["ptr"].get<std::int64_t>() / kManualBase != j - 1) ++lost;
                // Starts a new range of pointers. The next change checks that the engine's pointer
                // still lies in it.
                s["ptr"] = j * kManualBase;
                s["rr_next_general"] = "manual";
            });
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
        // An exit status keeps only eight bits, so 256 would arrive as 0 and pass for success; the
        // cap rules that out.
        return lost > 100 ? 100 : lost;
    });

    int torn = 0, reads = 0, went_back = 0;
    std::int64_t last_revision = 0;
    // WNOHANG makes waitpid return 0 while the child is running, so the reader can go on reading
    // between the checks.
    auto done = [](pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; };
    int engine_status = -1, panel_status = -1;
    bool engine_done = false, panel_done = false;
    while (!engine_done || !panel_done) {
        std::string text;
        try {
            text = read_file(live_state());
        } catch (...) {
            ++torn;
        }
        // Parsed directly, since load_runtime_state would turn a torn file into the default and
        // hide it.
        json doc = json::parse(text, nullptr, false);
        ++reads;
        if (!doc.is_object() || !doc.contains("state_revision")) {
            ++torn;
        } else {
            std::int64_t rev = doc["state_revision"].get<std::int64_t>();
            // Equal revisions in a row are normal, from repeated reads and from merging saves; a
            // smaller one would mean that an older document replaced a newer one.
            if (rev < last_revision) ++went_back;
            last_revision = rev;
        }
        // The flag keeps a collected child from being waited for a second time, when its pid would
        // no longer be ours to ask about.
        if (!engine_done) engine_done = done(engine, engine_status);
        if (!panel_done) panel_done = done(panel, panel_status);
    }
    ASSERT_TRUE(WIFEXITED(engine_status) && WEXITSTATUS(engine_status) == 0);
    ASSERT_TRUE(WIFEXITED(panel_status));
    EXPECT_EQ(WEXITSTATUS(panel_status), 0) << "manual changes overwritten by stale engine pointers";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(went_back, 0);

    json final_state = load_runtime_state(false);
    // The engine may well have saved after the last manual change, but its pointer must still
    // derive from change 100.
    EXPECT_EQ(final_state["ptr"].get<std::int64_t>() / kManualBase, kManualChanges);
    EXPECT_EQ(final_state["sticky"].size(), static_cast<std::size_t>(kEngineSaves));
    // A lower bound only: each manual change raises the revision by one, while an engine save that
    // merges onto a newer file leaves it alone, and how often that happens depends on timing.
    EXPECT_GE(final_state["state_revision"].get<std::int64_t>(), kManualChanges);
}

// A process killed at any moment of a save leaves either the old or the new document.
TEST_F(StateStoreTest, KillDuringSaveLeavesAWholeDocument)
{
    json base = default_state();
    // Five thousand long keys make a save slow enough for a kill to land inside it.
    for (int i = 0; i < 5000; ++i)
        base["sticky"]["thread:" + std::to_string(i) + std::string(60, 'c')] = {{"assignee", "amy"}, {"ts", i + 0.25}};
    // The two numbers are tied by check = generation * 7, so a document mixed from two saves would
    // show.
    base["generation"] = 0;
    base["check"] = 0;
    {
        auto lock = state_file_lock(live_state());
        atomic_write_json(live_state(), base);
    }
    // Kill moments spread over a few whole load-and-save cycles, so that some land before
    // the first rename, some inside a write and some after completed saves.
    auto started = std::chrono::steady_clock::now();
    // Times one load and save on this machine, to scale the kill moments to its speed.
    save_runtime_state(load_runtime_state(false), false);
    const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // Four cycles, but at least 1,000 microseconds, so the modulo below never gets a zero. A cycle
    // of 5,000 microseconds gives kills between 0 and 19,999 microseconds after the fork.
    const auto span = static_cast<unsigned>(std::max<std::int64_t>(cycle.count() * 4, 1000));
    std::mt19937 rng(3);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        pid_t writer = spawn([&] {
            json s = load_runtime_state(false);
            // Runs without end, so only the signal can stop it. It continues from the generation
            // on disk, which carries the count over from one round to the next.
            for (std::int64_t g = s["generation"].get<std::int64_t>() + 1;; ++g) {
                s["generation"] = g;
                s["check"] = g * 7;
                save_runtime_state(s, false);
            }
            // Not reached, but it gives the lambda the int result that spawn() assigns to its exit
            // code.
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
        ::kill(writer, SIGKILL);
        // Also proves that the child was still saving when the signal came and had not ended on an
        // error.
        EXPECT_EQ(wait_status(writer), 128 + SIGKILL);

        // Reads the raw file, because load_runtime_state would answer a damaged one with a usable
        // default.
        json doc = json::parse(read_file(live_state()), nullptr, false);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["sticky"].size(), 5000u);
        EXPECT_EQ(doc["check"], doc["generation"].get<std::int64_t>() * 7);
    }
    // The killed holders' locks went with them.
    json s = load_runtime_state(false);
    // Would hang here if a lock outlived the process that held it.
    save_runtime_state(s, false);
    // At least one child completed a save; if all had been killed before that, the rounds would
    // have proved nothing.
    EXPECT_GT(load_runtime_state(false)["generation"].get<std::int64_t>(), 0);
}

// --- start-up guard and single-instance lock ----------------------------------------------

using InstanceLockTest = StateStoreTest;

TEST_F(InstanceLockTest, GuardEndsTheProcessUnlessSortwellOkIsExactlyOne)
{
    // The comparison is exact: neither "true" nor a 1 with a space beside it counts as consent.
    for (const char* value : {"", "0", "true", " 1", "1 "}) {
        SCOPED_TRACE(value);
        ScopedEnv ok("SORTWELL_OK", std::string(value));
        write_file(tmp / ".sortwell.lock", "424242");
        // EXPECT_EXIT runs the block in a child process and matches the pattern against its
        // standard error. Redirection and exit stay in that child, but changes to files are
        // visible here afterwards, which the next check relies on.
        EXPECT_EXIT(
            {
                ::dup2(2, 1);  // the guard line goes to standard output
                run_startup_guard();
            },
            ::testing::ExitedWithCode(1), "❌ Sortwell safety guard: set SORTWELL_OK=1 to run\\. Exiting\\.");
        EXPECT_FALSE(fs::exists(tmp / ".sortwell.lock")) << "left-over instance lock not deleted at exit";
    }
    ScopedEnv unset("SORTWELL_OK", std::nullopt);
    // An empty pattern matches any output, so only the exit status is tested for the unset
    // variable.
    EXPECT_EXIT(run_startup_guard(), ::testing::ExitedWithCode(1), "");
}

TEST_F(InstanceLockTest, GuardLetsTheProcessRunWithSortwellOk)
{
    ScopedEnv ok("SORTWELL_OK", std::string("1"));
    // Status 7 comes from the block's own exit, so it cannot be confused with the guard's 1.
    EXPECT_EXIT(
        {
            run_startup_guard();
            std::fputs("still running\n", stderr);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "still running");
}

TEST_F(InstanceLockTest, AcquireWritesOwnIdAndReleaseDeletesIt)
{
    // Acquire and release run inside one child because the id in the file is that child's own; the
    // findings travel back as text on standard error.
    EXPECT_EXIT(
        {
            acquire_lock();
            std::string text = read_file(tmp / ".sortwell.lock");
            std::fputs(text == std::to_string(::getpid()) ? "own id\n" : "wrong id\n", stderr);
            release_lock();
            std::fputs(fs::exists(tmp / ".sortwell.lock") ? "kept\n" : "deleted\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "own id\ndeleted");
    release_lock();  // nothing there: no error
}

TEST_F(InstanceLockTest, LiveHolderStopsASecondInstanceAndKeepsItsLock)
{
    // The test process waits for its child and so is certainly alive, which lets its id stand for
    // another running instance.
    const std::string me = std::to_string(::getpid());
    // The space and line feed around the id show that a padded number is still recognised as a
    // live holder.
    write_file(tmp / ".sortwell.lock", " " + me + "\n");
    ScopedEnv ok("SORTWELL_OK", std::string("1"));
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            run_startup_guard();
            acquire_lock();
        },
        ::testing::ExitedWithCode(1), "❌ Sortwell already running\\.");
    // Being refused by a live holder must leave the lock in place, unlike a refusal by the guard,
    // which removes it. Deleting it here would let a third instance start beside the first.
    ASSERT_TRUE(fs::exists(tmp / ".sortwell.lock"));
    EXPECT_EQ(read_file(tmp / ".sortwell.lock"), " " + me + "\n");
}

TEST_F(InstanceLockTest, StaleOrUnreadableLockIsReplaced)
{
    // Makes an id that belonged to a real process. Waiting for it matters: until it is collected,
    // an ended child still exists as a zombie.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(wait_status(dead), 0);
    // 0 and -1 parse as numbers but name no single process; to kill() they mean groups of
    // processes, so a plain probe could take them for a live holder.
    for (const std::string& content : {std::to_string(dead), std::string("not a pid"), std::string(""),
                                       std::string("0"), std::string("-1")}) {
        SCOPED_TRACE(content);
        write_file(tmp / ".sortwell.lock", content);
        // The ^ is needed because "not replaced" contains "replaced" and would match without it.
        EXPECT_EXIT(
            {
                acquire_lock();
                bool mine = read_file(tmp / ".sortwell.lock") == std::to_string(::getpid());
                std::fputs(mine ? "replaced\n" : "not replaced\n", stderr);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "^replaced");
    }
}

}  // namespace
}  // namespace sortwell
