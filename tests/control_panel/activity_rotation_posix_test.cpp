/*
 * Tests how the control panel shows and changes the round-robin rotation, with real state and log
 * files in a test data directory and a fixed clock. Most rotation tests follow one path: a team
 * document and a hand-written state file go in, rotation_snapshot, skip_rotation or reset_rotation
 * runs, and the state file and routing log are then read back from disk. Several tests also run
 * the decision engine on the same documents, because the panel and the engine share the state file
 * and must agree on who is next. One test forks a second process that keeps saving that file while
 * the panel changes it. The last tests cover the text helpers: the rotation chain and the tooltip
 * that says when people start next.
 */
#include "control_panel/activity_rotation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "control_panel/activity_log_reader.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/decision_json.h"
#include "core/message_json.h"
#include "core/paths.h"
#include "core/routing_engine.h"
#include "core/state_store.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::json;
using sortwell::ojson;
using sortwell::testing::DataDirTest;
using sortwell::testing::read_file;
using sortwell::testing::read_json_lines;
using sortwell::testing::write_file;

namespace sortwell::activity {
namespace {

using Ids = std::vector<std::string>;

// 2024-01-05 is a Friday.
std::shared_ptr<FixedClock> clock_at(const char* when)
{
    // A time that does not parse fails the test and names the bad string, but the function still
    // goes on and returns a clock.
    LocalDateTime local;
    EXPECT_TRUE(parse_local_datetime(when, local)) << when;
    return std::make_shared<FixedClock>(FixedClock::at_local(local));
}

// Builds a fresh document on each call, so a test can edit its copy freely. The order amy, bob,
// cat gives pool positions 0, 1 and 2, on which the pointer values in the tests rely. There is no
// "dry_run" key here; tests that need one add it.
ojson team()
{
    return ojson::parse(R"({
        "master_control": {"enabled": false},
        "people": {
            "amy": {"name": "Amy", "email": "amy@team.test", "availability": "active", "dot": "🔴"},
            "bob": {"name": "Bob", "email": "bob@team.test", "availability": "active", "dot": " 🔵 "},
            "cat": {"name": "Cat", "email": "cat@team.test", "availability": "active"}
        },
        "rules": [{"type": "sticky_thread", "enabled": true, "ttl_hours": 48}, {"type": "round_robin"}]
    })");
}

ojson message()
{
    // The text does not contain "vat return", so the special rule that some rows add does not
    // claim this message and the choice falls to the round robin.
    ojson m = ojson::object();
    m["id"] = "m1";
    m["conversationId"] = "conv-1";
    m["subject"] = "Hello";
    m["from"] = {{"emailAddress", {{"address", "customer@shop.test"}}}};
    m["toRecipients"] = ojson::array({ojson{{"emailAddress", {{"address", "inbox@team.test"}}}}});
    m["ccRecipients"] = ojson::array();
    m["bodyPreview"] = "Please help";
    m["body"] = {{"contentType", "text"}, {"content", "Please help"}};
    return m;
}

// The decision engine's record for message(), as the decision tool gives it.
ojson decide(const ojson& cfg, json& state)
{
    // The caller's state is passed by reference and is not saved here, so the state file stays as
    // the test left it.
    return decision_json(RoutingEngine(cfg).process(engine_message_from_json(message()), state));
}

std::vector<ojson> log_lines() { return read_json_lines(paths::routing_log()); }

// Parses the raw file instead of going through load_runtime_state, so the checks see exactly what
// was stored. A missing or cut-off file does not pass for a default state.
json disk_state(bool dry_run = false)
{
    return json::parse(read_file(paths::state_file(dry_run)));
}

// Holds the clock for each rotation test, because working hours make the pool depend on the time
// of day.
class RotationTest : public DataDirTest {
protected:
    std::optional<ScopedClock> clock_{std::in_place, clock_at("2024-01-05T10:00")};

    // The old ScopedClock is destroyed before the new one is built, so the two overrides do not
    // overlap.
    void at(const char* when)
    {
        clock_.reset();
        clock_.emplace(clock_at(when));
    }
    // Writes the text as it is, without parsing it, so that tests can store broken JSON or values
    // of the wrong type.
    static void write_state(const std::string& text, bool dry_run = false)
    {
        write_file(paths::state_file(dry_run), text);
    }
};

// The snapshot's next person is the one the decision engine picks for the same documents.
TEST_F(RotationTest, SnapshotAgreesWithTheDecisionEngine)
{
    // The shift belongs to the day on which it starts: only "fri" is listed, yet it covers
    // Saturday until 06:00.
    const char* overnight = R"({"name": "Dan", "availability": "active", "auto_hours_enabled": true,
                                "work_hours": {"days": ["fri"], "start": "22:00", "end": "06:00"}})";
    // Naming bob under special_only_members takes him out of the general rotation while the rule
    // is enabled.
    const char* special = R"({"type": "special", "name": "VAT", "keywords": ["vat return"], "target": "bob",
                              "special_only_members": ["bob"]})";
    // One case: the edit is applied to a fresh team(), and the remaining fields are what the
    // snapshot must report. ptr and stored_next are the values as read from the state, even when
    // they do not decide who is next.
    struct Row {
        const char* name;
        const char* when;
        std::function<void(ojson&)> edit;
        std::optional<std::string> state;  // nullopt: no state file
        Ids pool;
        Ids excluded;
        std::string next;
        std::int64_t ptr;
        std::string stored_next;
    };
    const auto none = [](ojson&) {};
    // Without a usable stored next person, the pointer picks from the pool with wrap-around: 5 in
    // a pool of three gives 5 % 3 = 2, cat, and -1 also gives cat, counting back from the start. A
    // stored person wins only while in the pool; with cat off, pointer 1 in {amy, bob} gives bob.
    // A state that cannot be read counts as pointer 0 with no stored person. For the overnight
    // rows, pointer 3 picks dan when he makes a fourth member, and wraps to amy when he is off
    // shift.
    const Row rows[] = {
        {"pointer", "2024-01-05T10:00", none, R"({"ptr": 1})", {"amy", "bob", "cat"}, {}, "bob", 1, ""},
        {"pointer past the end", "2024-01-05T10:00", none, R"({"ptr": 5})", {"amy", "bob", "cat"}, {}, "cat", 5, ""},
        {"negative pointer", "2024-01-05T10:00", none, R"({"ptr": -1})", {"amy", "bob", "cat"}, {}, "cat", -1, ""},
        {"stored next wins", "2024-01-05T10:00", none, R"({"ptr": 0, "rr_next_general": "cat"})",
         {"amy", "bob", "cat"}, {}, "cat", 0, "cat"},
        {"stored next trimmed", "2024-01-05T10:00", none, R"({"ptr": 0, "rr_next_general": " bob "})",
         {"amy", "bob", "cat"}, {}, "bob", 0, "bob"},
        {"stored next is off now", "2024-01-05T10:00", [](ojson& c) { c["people"]["cat"]["availability"] = "off"; },
         R"({"ptr": 1, "rr_next_general": "cat"})", {"amy", "bob"}, {}, "bob", 1, "cat"},
        {"stored next is a list", "2024-01-05T10:00", none, R"({"ptr": 2, "rr_next_general": ["amy"]})",
         {"amy", "bob", "cat"}, {}, "cat", 2, R"(["amy"])"},
        {"pointer as text", "2024-01-05T10:00", none, R"({"ptr": "2"})", {"amy", "bob", "cat"}, {}, "amy", 0, ""},
        {"no state file", "2024-01-05T10:00", none, std::nullopt, {"amy", "bob", "cat"}, {}, "amy", 0, ""},
        {"cut-off state file", "2024-01-05T10:00", none, R"({"ptr": 2, "rr_next_general": "cat", "sticky": {)",
         {"amy", "bob", "cat"}, {}, "amy", 0, ""},
        {"state is a list", "2024-01-05T10:00", none, R"([{"ptr": 2}])", {"amy", "bob", "cat"}, {}, "amy", 0, ""},
        {"keys in any order", "2024-01-05T10:00", none, R"({"sticky": {}, "rr_next_general": "bob", "ptr": 2})",
         {"amy", "bob", "cat"}, {}, "bob", 2, "bob"},
        {"special-only member", "2024-01-05T10:00", [&](ojson& c) { c["rules"].push_back(ojson::parse(special)); },
         R"({"ptr": 1})", {"amy", "cat"}, {"bob"}, "cat", 1, ""},
        {"disabled special rule", "2024-01-05T10:00",
         [&](ojson& c) {
             // A disabled rule must not hold anyone back, so bob returns to the pool and pointer 1
             // picks him again.
             ojson r = ojson::parse(special);
             r["enabled"] = false;
             c["rules"].push_back(r);
         },
         R"({"ptr": 1})", {"amy", "bob", "cat"}, {}, "bob", 1, ""},
        {"special-only member who is off", "2024-01-05T10:00",
         [&](ojson& c) {
             // excluded_ids lists only people whom the special rule alone keeps out. Bob is off
             // and would be missing anyway, so the list is empty.
             c["rules"].push_back(ojson::parse(special));
             c["people"]["bob"]["availability"] = "off";
         },
         R"({"ptr": 1})", {"amy", "cat"}, {}, "cat", 1, ""},
        {"available is not in the pool", "2024-01-05T10:00",
         [](ojson& c) { c["people"]["bob"]["availability"] = "available"; }, R"({"ptr": 1})", {"amy", "cat"}, {},
         "cat", 1, ""},
        {"nobody active", "2024-01-05T10:00",
         [](ojson& c) {
             // With an empty pool there is no next person, although the stored "amy" is still
             // reported in rr_next_general.
             for (auto& [id, p] : c["people"].items()) p["availability"] = "off";
         },
         R"({"ptr": 1, "rr_next_general": "amy"})", {}, {}, "", 1, "amy"},
        {"overnight shift, Friday 23:30", "2024-01-05T23:30",
         [&](ojson& c) { c["people"]["dan"] = ojson::parse(overnight); }, R"({"ptr": 3})",
         {"amy", "bob", "cat", "dan"}, {}, "dan", 3, ""},
        {"overnight shift, Saturday 05:59", "2024-01-06T05:59",
         [&](ojson& c) { c["people"]["dan"] = ojson::parse(overnight); }, R"({"ptr": 3})",
         {"amy", "bob", "cat", "dan"}, {}, "dan", 3, ""},
        {"overnight shift, Saturday 06:00", "2024-01-06T06:00",
         [&](ojson& c) { c["people"]["dan"] = ojson::parse(overnight); }, R"({"ptr": 3})", {"amy", "bob", "cat"},
         {}, "amy", 3, ""},
        {"overnight shift, Thursday 23:30", "2024-01-04T23:30",
         [&](ojson& c) { c["people"]["dan"] = ojson::parse(overnight); }, R"({"ptr": 3})", {"amy", "bob", "cat"},
         {}, "amy", 3, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        at(row.when);
        ojson cfg = team();
        row.edit(cfg);
        std::error_code ec;
        // The rows share one data directory, so the file of the previous row must go first;
        // otherwise the "no state file" row would read it.
        fs::remove(paths::state_file(false), ec);
        if (row.state) write_state(*row.state);

        const RotationSnapshot snap = rotation_snapshot(cfg, false);
        EXPECT_EQ(snap.pool, row.pool);
        EXPECT_EQ(snap.excluded_ids, row.excluded);
        EXPECT_EQ(snap.next_pid, row.next);
        EXPECT_EQ(snap.ptr, row.ptr);
        EXPECT_EQ(snap.rr_next_general, row.stored_next);

        // Loaded from the same file after the snapshot, which has not changed it, so both sides
        // judge the same state.
        json state = load_runtime_state(false);
        const ojson decision = decide(cfg, state);
        if (row.pool.empty()) {
            EXPECT_TRUE(decision["assignee"].is_null());
        } else {
            // The reason is checked as well, so that a match on the name cannot come from another
            // rule. The decision carries a display name, hence the conversion from the snapshot's
            // id.
            EXPECT_EQ(decision["reason"], "RR");
            EXPECT_EQ(decision["assignee"], person_display_name(cfg, snap.next_pid));
        }
    }
}

TEST_F(RotationTest, SnapshotReadsTheModesStateFileAsTheEngineWritesIt)
{
    const ojson cfg = team();
    json state = default_state();
    state["ptr"] = 1;
    state["state_revision"] = 4;
    // Makes the file large, so the pointer has to be found among 5000 other entries.
    for (int i = 0; i < 5000; ++i) state["sticky"]["sender:c" + std::to_string(i) + "@x.test"] = {{"assignee", "amy"}};
    save_runtime_state(state, /*dry_run=*/true);
    write_state(R"({"ptr": 2})", /*dry_run=*/false);

    // The two files hold different pointers, 1 and 2, so reading the wrong mode's file would give
    // the wrong name.
    EXPECT_EQ(rotation_snapshot(cfg, true).next_pid, "bob");
    EXPECT_EQ(rotation_snapshot(cfg, false).next_pid, "cat");
}

// The panel must act on the state file the engine routes with: a document without "dry_run"
// runs the engine in test mode, so Reset and Skip must change the test state too.
TEST_F(RotationTest, ThePanelsModeIsTheEnginesReadingOfDryRun)
{
    // The value is read by truthiness, not by its text: the string "false" is not empty and so
    // means test mode, while 0 and null mean live mode. An absent key differs from null and means
    // test mode.
    const struct {
        const char* name;
        const char* dry_run;  // nullptr: the key is absent
        bool test_mode;
    } rows[] = {
        {"absent", nullptr, true},   {"true", "true", true}, {"false", "false", false},
        {"text false", "\"false\"", true}, {"zero", "0", false}, {"null", "null", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = team();
        if (row.dry_run) cfg["dry_run"] = ojson::parse(row.dry_run);
        else cfg.erase("dry_run");
        EXPECT_EQ(panel_test_mode(cfg), row.test_mode);
        // The table fixes the expected value, and this line ties the panel to the engine's own
        // reading, so a change on one side alone fails.
        EXPECT_EQ(panel_test_mode(cfg), ConfigView(cfg).dry_run);
    }

    ojson cfg = team();
    cfg.erase("dry_run");
    write_state(R"({"ptr": 0})", /*dry_run=*/true);
    write_state(R"({"ptr": 0})", /*dry_run=*/false);
    ASSERT_TRUE(skip_rotation(cfg, panel_test_mode(cfg)));
    // Both files started at 0, so the 1 shows which file the skip changed.
    EXPECT_EQ(disk_state(/*dry_run=*/true)["ptr"], 1);
    EXPECT_EQ(disk_state(/*dry_run=*/false)["ptr"], 0);
}

TEST_F(RotationTest, SkipAndResetChangeTheStateAndLeaveAManualEntry)
{
    const ojson cfg = team();
    write_state(R"({"ptr": 1, "state_revision": 7, "sticky": {"thread:x": {"assignee": "amy", "ts": 1.5}},
                    "rr_groups": {"VAT": 3}})");

    // The pointer goes from 1 to 2 and the revision from 7 to 8. The sticky entry and the "VAT"
    // group counter are not part of a skip and must survive the rewrite.
    ASSERT_TRUE(skip_rotation(cfg, false));
    json s = disk_state();
    EXPECT_EQ(s["ptr"], 2);
    EXPECT_EQ(s["rr_next_general"], "cat");
    EXPECT_EQ(s["state_revision"], 8);
    EXPECT_EQ(s["sticky"]["thread:x"]["assignee"], "amy");
    EXPECT_EQ(s["rr_groups"]["VAT"], 3);
    EXPECT_EQ(rotation_snapshot(cfg, false).next_pid, "cat");

    ASSERT_TRUE(skip_rotation(cfg, false));  // wraps round
    s = disk_state();
    EXPECT_EQ(s["ptr"], 0);
    EXPECT_EQ(s["rr_next_general"], "amy");
    EXPECT_EQ(s["state_revision"], 9);

    // Starts again from a state where both the pointer and the stored person say cat, so the reset
    // has to change both. The revision still counts up, from 20 to 21, and is not reset.
    write_state(R"({"ptr": 2, "rr_next_general": "cat", "state_revision": 20})");
    reset_rotation(cfg, false);
    s = disk_state();
    EXPECT_EQ(s["ptr"], 0);
    EXPECT_EQ(s["rr_next_general"], "amy");
    EXPECT_EQ(s["state_revision"], 21);

    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : lines[0].items()) keys.push_back(k);
    // The order of the keys is part of the check, not just their presence.
    EXPECT_EQ(keys, (Ids{"ts", "ui_action", "action", "dry_run", "ptr_before", "ptr_after", "next_before",
                         "next_after", "pool", "source"}));
    struct Expected {
        const char* action;
        int before, after;
        const char* next_before;
        const char* next_after;
    };
    // The last row begins at 2 again because the state file was rewritten by hand before the
    // reset; that write itself leaves no log entry.
    const Expected expected[] = {{"skip_rotation", 1, 2, "bob", "cat"},
                                 {"skip_rotation", 2, 0, "cat", "amy"},
                                 {"reset_rotation", 2, 0, "cat", "amy"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i]["ui_action"], true);
        EXPECT_EQ(lines[i]["action"], expected[i].action);
        EXPECT_EQ(lines[i]["dry_run"], false);
        EXPECT_EQ(lines[i]["ptr_before"], expected[i].before);
        EXPECT_EQ(lines[i]["ptr_after"], expected[i].after);
        EXPECT_EQ(lines[i]["next_before"], expected[i].next_before);
        EXPECT_EQ(lines[i]["next_after"], expected[i].next_after);
        EXPECT_EQ(lines[i]["pool"], ojson::array({"amy", "bob", "cat"}));
        EXPECT_EQ(lines[i]["source"], "control_panel.ui.activity");
    }
    // The panel's own list never shows them.
    EXPECT_TRUE(read_all_entries().empty());
}

TEST_F(RotationTest, SkipMovesOnFromTheStoredPointer)
{
    // "cat" is shown as next (stored next person), but the pointer says 0: Skip goes to 1.
    const ojson cfg = team();
    write_state(R"({"ptr": 0, "rr_next_general": "cat"})");
    ASSERT_EQ(rotation_snapshot(cfg, false).next_pid, "cat");
    ASSERT_TRUE(skip_rotation(cfg, false));
    EXPECT_EQ(disk_state()["ptr"], 1);
    EXPECT_EQ(disk_state()["rr_next_general"], "bob");
    // The log records the person who was shown as next, not the one the pointer stood at: pointer
    // 0 is amy, yet next_before is cat.
    EXPECT_EQ(log_lines().at(0)["next_before"], "cat");
    EXPECT_EQ(log_lines().at(0)["next_after"], "bob");
}

TEST_F(RotationTest, TwoQuickSkipsEachMoveOnFromWhatIsOnDisk)
{
    const ojson cfg = team();
    write_state(R"({"ptr": 0})");
    // No snapshot is passed in, so the second skip has to read the first one's result from disk: 0
    // to 1, then 1 to 2. Starting both from the same old value would end at 1.
    ASSERT_TRUE(skip_rotation(cfg, false));
    ASSERT_TRUE(skip_rotation(cfg, false));
    EXPECT_EQ(disk_state()["ptr"], 2);
    EXPECT_EQ(disk_state()["rr_next_general"], "cat");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["ptr_before"], 0);
    EXPECT_EQ(lines[0]["ptr_after"], 1);
    EXPECT_EQ(lines[1]["ptr_before"], 1);
    EXPECT_EQ(lines[1]["ptr_after"], 2);
    EXPECT_EQ(lines[1]["next_before"], "bob");
}

TEST_F(RotationTest, EmptyPool)
{
    ojson cfg = team();
    for (auto& [id, p] : cfg["people"].items()) p["availability"] = "off";
    const std::string before = R"({"ptr": 2, "rr_next_general": "amy"})";
    write_state(before);

    // With nobody to move on to, a skip reports false and writes nothing: the state file keeps its
    // exact text and the log stays empty.
    EXPECT_FALSE(skip_rotation(cfg, false));
    EXPECT_EQ(read_file(paths::state_file(false)), before);
    EXPECT_TRUE(log_lines().empty());

    // Unlike a skip, a reset also goes through with an empty pool. It clears the stored person,
    // sets the pointer to 0 and logs one entry. next_before is empty because the stored amy is off
    // and so was not next.
    reset_rotation(cfg, false);
    EXPECT_EQ(disk_state()["ptr"], 0);
    EXPECT_EQ(disk_state()["rr_next_general"], "");
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0]["next_before"], "");
    EXPECT_EQ(log_lines()[0]["next_after"], "");
    EXPECT_EQ(log_lines()[0]["pool"], ojson::array());
}

TEST_F(RotationTest, TestModeChangesOnlyItsOwnState)
{
    const ojson cfg = team();
    const std::string live = R"({"ptr": 1})";
    write_state(live);
    write_state(R"({"ptr": 1, "state_revision": 3})", /*dry_run=*/true);
    ASSERT_TRUE(skip_rotation(cfg, true));
    EXPECT_EQ(disk_state(true)["ptr"], 2);
    EXPECT_EQ(disk_state(true)["state_revision"], 4);
    // Compares the whole text, so even a rewrite of the live file with equal values would fail.
    // Both modes share one routing log, where the dry_run field tells their entries apart.
    EXPECT_EQ(read_file(paths::state_file(false)), live);
    EXPECT_EQ(log_lines().at(0)["dry_run"], true);
}

TEST_F(RotationTest, AFailedWriteReachesTheCallerAndLeavesNoEntry)
{
    const ojson cfg = team();
    fs::create_directories(paths::state_file(false));  // a folder where the state file belongs
    EXPECT_ANY_THROW(reset_rotation(cfg, false));
    EXPECT_ANY_THROW((void)skip_rotation(cfg, false));
    // An entry may exist only for a change that was stored, so the state has to be saved before
    // the log is written.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(RotationTest, TheEngineTakesOverAManualChange)
{
    const ojson cfg = team();
    write_state(R"({"ptr": 1, "state_revision": 7})");
    json engine_state = load_runtime_state(false);  // the engine's copy, revision 7

    ASSERT_TRUE(skip_rotation(cfg, false));  // ptr 2, revision 8
    EXPECT_EQ(rotation_snapshot(cfg, false).next_pid, "cat");

    // Brings the panel's change into the copy loaded earlier; that copy still has pointer 1, which
    // would pick Bob instead of Cat.
    refresh_rotation_state(engine_state, false);
    const ojson decision = decide(cfg, engine_state);
    EXPECT_EQ(decision["assignee"], "Cat");

    // An engine that saves without refreshing first does not write its older pointer back.
    json stale = json::parse(R"({"ptr": 1, "state_revision": 7, "sticky": {}})");
    reset_rotation(cfg, false);  // ptr 0, revision 9
    // The revision decides: the stale copy has 7 and the file has 9, so the pointer and next
    // person on disk are kept.
    save_runtime_state(stale, false);
    EXPECT_EQ(disk_state()["ptr"], 0);
    EXPECT_EQ(disk_state()["rr_next_general"], "amy");
}

// The engine process saves the same state file again and again while the panel skips.
TEST_F(RotationTest, ResetAndSkipWhileAnEngineProcessSavesTheSameState)
{
    const ojson cfg = team();
    write_state(R"({"ptr": 2, "state_revision": 1})");
    // The two processes signal each other through files: the child creates "started" and "saves",
    // and the parent creates "stop".
    const fs::path stop = tmp.path() / "stop";
    const fs::path saves_file = tmp.path() / "saves";
    const fs::path started = tmp.path() / "started";

    // A real second process is used, so the panel and the engine share nothing in memory and only
    // the files can keep them in step.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Like the engine's poll: load, refresh before a decision, change what the engine owns,
        // save with the revision merge.
        int code = 0;
        try {
            int saves = 0;
            int moves_seen = 0;  // loads that found the pointer moved by the panel
            json last_ptr;
            auto load = [&] {
                json s = load_runtime_state(false);
                // Compares with the previous load only, so several skips between two loads count
                // once at most, and three of them bring the pointer back to the same value and are
                // not seen.
                if (!last_ptr.is_null() && s["ptr"] != last_ptr) ++moves_seen;
                last_ptr = s["ptr"];
                return s;
            };
            // Runs until the parent has finished, but for at least 50 saves even if the parent is
            // quick.
            while (!fs::exists(stop) || saves < 50) {
                json s = load();
                refresh_rotation_state(s, false);
                // Counts up from the value on disk, so a save lost to the panel leaves the total
                // short. Each round also adds a sticky key of its own, which gives a second count
                // of the saves.
                s["engine_saves"] = to_int(s.value("engine_saves", json(0))).value_or(0) + 1;
                s["sticky"]["sender:c" + std::to_string(saves)] = {{"assignee", "amy"}, {"ts", 1.0 * saves}};
                save_runtime_state(s, false);
                // Signals only after the first save, so the first load has surely seen the
                // starting pointer 2 before the panel changes anything.
                if (++saves == 1) write_file(started, "");
            }
            // One more load once "stop" exists sees the final pointer. That is 1 and the first
            // load saw 2, so at least one change between loads must have been counted.
            load();
            write_file(saves_file, std::to_string(saves) + " " + std::to_string(moves_seen));
        } catch (...) {
            // Keeps an exception from leaving the child's branch, where the child would carry on
            // as a second copy of the test run. The parent sees the failure as exit code 1, and
            // _exit ends the child without running the fixture's cleanup on the shared directory.
            code = 1;
        }
        ::_exit(code);
    }

    while (!fs::exists(started)) {
        int early = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended.
        // Without this check, a child that died early would leave the loop waiting for ever.
        ASSERT_NE(::waitpid(child, &early, WNOHANG), child) << "the engine process ended before saving";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reset_rotation(cfg, false);
    constexpr int skips = 40;
    for (int i = 0; i < skips; ++i) ASSERT_TRUE(skip_rotation(cfg, false));
    // Written after the last skip, so the child's saves overlap the manual changes and its final
    // load comes after them.
    write_file(stop, "");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int saves = 0, moves_seen = 0;
    std::istringstream(read_file(saves_file)) >> saves >> moves_seen;
    EXPECT_GE(moves_seen, 1);

    // Every manual change counted from the one before; none was overwritten by the engine.
    const json s = disk_state();
    // The reset puts the pointer at 0 and 40 skips follow, so it ends at 40 % 3 = 1, which is bob.
    // The child makes no decisions, so only the panel moves the pointer.
    EXPECT_EQ(s["ptr"], skips % 3);
    EXPECT_EQ(s["rr_next_general"], (Ids{"amy", "bob", "cat"})[skips % 3]);
    // Nothing the engine saved was lost to a manual change.
    EXPECT_EQ(s["engine_saves"], saves);
    EXPECT_EQ(s["sticky"].size(), static_cast<std::size_t>(saves));

    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(skips + 1));
    EXPECT_EQ(lines[0]["action"], "reset_rotation");
    for (int i = 0; i < skips; ++i) {
        SCOPED_TRACE(i);
        // Entry 0 is the reset, so skip i is at i + 1. Each entry must start where the one before
        // ended: skip 2 goes from 2 back to 0.
        EXPECT_EQ(lines[i + 1]["ptr_before"], i % 3);
        EXPECT_EQ(lines[i + 1]["ptr_after"], (i + 1) % 3);
    }
}

TEST(RotationChain, NamesThePoolAndMarksTheNextPerson)
{
    const ojson cfg = ojson::parse(R"({"people": {
        "amy": {"name": "Amy", "dot": "🔴"},
        "bob": {"name": "<Bob & Co>", "dot": " 🔵 "},
        "cat": {"dot": ""}
    }})");
    // Names are escaped because the chain is markup, with the next person in bold brackets. Spaces
    // around a dot are trimmed, an empty dot adds nothing, and a person without a name appears by
    // id.
    EXPECT_EQ(rotation_chain(cfg, {"amy", "bob", "cat"}, "bob"),
              "🔴 Amy  →  <b>[🔵 &lt;Bob &amp; Co&gt;]</b>  →  cat");
    EXPECT_EQ(rotation_chain(cfg, {"cat"}, "cat"), "<b>[cat]</b>");
    EXPECT_EQ(rotation_chain(cfg, {}, ""), "");
    // The plain display name is not escaped, so escaping is up to the code that puts it into
    // markup. An unknown id comes back unchanged.
    EXPECT_EQ(person_display_name(cfg, "bob"), "<Bob & Co>");
    EXPECT_EQ(person_display_name(cfg, "cat"), "cat");
    EXPECT_EQ(person_display_name(cfg, "zed"), "zed");
}

// Fixes the time at Monday 10:00, from which "today", "tomorrow" and the weekday names in the
// expected text follow.
class TooltipTest : public ::testing::Test {
protected:
    // 2024-01-01 is a Monday.
    ScopedClock clock_{clock_at("2024-01-01T10:00")};

    // Takes the days as JSON text, so a test can pass an empty list or an untidy value such as "
    // TUE ". By default the person is off with automatic hours on, the usual case for the tooltip.
    static ojson person(const char* name, const char* days, const char* start, const char* end,
                        const char* availability = "off", bool auto_hours = true)
    {
        ojson p = ojson::object();
        // An empty name leaves the key out altogether, which makes the tooltip fall back to the
        // id.
        if (*name) p["name"] = name;
        p["availability"] = availability;
        p["auto_hours_enabled"] = auto_hours;
        p["work_hours"] = {{"days", ojson::parse(days)}, {"start", start}, {"end", end}};
        return p;
    }
};

TEST_F(TooltipTest, SaysWhenEachAutoHoursPersonStartsNext)
{
    ojson cfg = ojson::object();
    auto& people = cfg["people"];
    // At 10:00 on Monday, ann's 14:00 is still ahead, so she starts today. Ben's 08:00 has passed,
    // so Tuesday counts. Cal works only on Mondays and his 06:00 has passed, so his next start is
    // a week away and is given by weekday.
    people["ann"] = person("ann", R"(["mon", "wed"])", "14:00", "18:00");
    people["ben"] = person("Ben", R"(["mon", "tue"])", "08:00", "09:00");
    people["cal"] = person("Cal", R"(["mon"])", "06:00", "07:00");
    people["dee"] = person("dee", R"(["thu"])", "09:00", "17:00");
    people["eve"] = person("Eve", R"([])", "09:00", "17:00");
    // A start of "9am" or an end of "24:00" does not count as a valid time, so the person is
    // reported as having no working hours, just like Eve with no days.
    people["fay"] = person("Fay", R"(["tue"])", "9am", "17:00");
    people["gus"] = person("Gus", R"(["tue"])", "09:00", "24:00");
    people["hal"] = person("Hal", R"(["mon"])", "09:00", "17:00", "active");       // active now
    people["ida"] = person("Ida", R"(["tue"])", "09:00", "17:00", "off", false);  // no automatic hours
    people["jo"] = person("", R"([" TUE "])", "07:30", "16:00");
    people["kim"] = person("Kim", R"(["mon"])", "09:00", "17:00", "available");  // in hours, not active
    people["lee"] = ojson("not a person");
    EXPECT_EQ(next_available_tooltip(cfg),
              "ann: Starts today at 14:00\n"
              "Ben: Starts tomorrow at 08:00\n"
              "Cal: Starts Mon at 06:00\n"
              "dee: Starts Thu at 09:00\n"
              "Eve: No working hours set\n"
              "Fay: No working hours set\n"
              "Gus: No working hours set\n"
              "jo: Starts tomorrow at 07:30\n"
              "…");
    // Nine people were due: the ninth (Kim) is left out behind "…".
    people.erase("eve");
    // Takes the text after the last line break. With Eve gone exactly eight people remain, so all
    // fit, Kim comes last and no "…" follows.
    EXPECT_EQ(next_available_tooltip(cfg).substr(next_available_tooltip(cfg).rfind('\n') + 1),
              "Kim: Starts Mon at 09:00");
}

TEST_F(TooltipTest, NobodyDueBack)
{
    // A document without any people gives the same sentence as one where the only person is
    // already active.
    EXPECT_EQ(next_available_tooltip(ojson::object()), "No auto-hours users due back later.");
    ojson cfg = ojson::object();
    cfg["people"]["hal"] = person("Hal", R"(["mon"])", "09:00", "17:00", "active");
    EXPECT_EQ(next_available_tooltip(cfg), "No auto-hours users due back later.");
}

}  // namespace
}  // namespace sortwell::activity
