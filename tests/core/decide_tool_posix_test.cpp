// Runs the real sortwell-decide program (build it before this test).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "support/temp_dir.h"

namespace sortwell {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// What one run of the program left behind. A status of -1 means that it did not exit normally.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

class DecideToolTest : public ::testing::Test {
protected:
    // Writes a baseline in which a run succeeds: an empty state, two available people, and a
    // schedule from Monday to Friday. Tests overwrite single files afterwards, and the bad-input
    // test calls this again to restore them.
    void SetUp() override
    {
        write_file(dir_ / "config.json", R"({
            "master_control": {"enabled": true, "days": ["mon", "tue", "wed", "thu", "fri"],
                               "start": "09:00", "end": "17:30"},
            "people": {
                "amy": {"name": "Amy", "email": "amy@team.test", "availability": "active", "dot": "🔴"},
                "bob": {"name": "Bob", "email": "bob@team.test", "availability": "active", "dot": "🔵"}
            },
            "rules": [{"type": "sticky_thread", "ttl_hours": 48}]
        })");
        write_file(dir_ / "state.json", "{}");
        write_file(dir_ / "message.json", R"({
            "id": "m1", "conversationId": "c1", "subject": "Hello",
            "from": {"emailAddress": {"address": "customer@shop.test"}},
            "bodyPreview": "Hi", "body": {"contentType": "text", "content": "Hi"}
        })");
    }

    // The single quotes keep a path with spaces together as one shell argument.
    std::string path(const char* name) const { return "'" + (dir_ / name).string() + "'"; }

    std::string standard_args() const
    {
        return "--config " + path("config.json") + " --state " + path("state.json") + " --message " +
               path("message.json");
    }

    // Runs the program through the shell and collects its exit status and both output streams.
    // std::system returns only a status, so the streams go to files in dir_, which the next run
    // overwrites.
    ToolRun run(const std::string& args) const
    {
        const std::string out = (dir_ / "out.txt").string();
        const std::string err = (dir_ / "err.txt").string();
        // TZ is set for this command alone, which makes local times mean London on whatever
        // machine runs the test. args is inserted as it stands so that it can hold several
        // options; a value with a space must arrive already quoted.
        std::string cmd = "TZ=Europe/London '" + std::string(SORTWELL_BIN_DIR) + "/sortwell-decide' " + args + " >'" +
                          out + "' 2>'" + err + "'";
        ToolRun r;
        int raw = std::system(cmd.c_str());
        // WEXITSTATUS has a meaning only after a normal exit. Other endings become -1, which
        // matches neither expected code, 0 or 2.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    TempDir dir_;
};

TEST_F(DecideToolTest, PrintsTheDecisionAndTheStateAfterIt)
{
    ToolRun r = run(standard_args() + " --now 2024-01-01T10:00");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ojson out = ojson::parse(r.out);
    // Exactly two members, with the decision first; the order of the keys is part of what is
    // checked, here and for assignee below.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.begin().key(), "decision");
    ojson d = out["decision"];
    EXPECT_EQ(d["assignee"], "Amy");
    EXPECT_EQ(d["reason"], "RR");
    EXPECT_EQ(d["forward_to"], "amy@team.test");
    EXPECT_EQ(d["prefix"], "[🔴 Amy] ");
    EXPECT_EQ(d.begin().key(), "assignee");

    json state = json::parse(out["state"].dump());
    // The state began empty, so Amy, first in the configuration, took the turn at position 0. The
    // pointer moved to 1, which is Bob.
    EXPECT_EQ(state["ptr"], 1);
    EXPECT_EQ(state["rr_next_general"], "bob");
    // 2024-01-01 10:00 in London is 10:00 UTC.
    EXPECT_EQ(state["sticky"]["thread:c1"]["ts"], 1704103200.0);
}

TEST_F(DecideToolTest, StateCarriesFromOneCallToTheNext)
{
    ToolRun first = run(standard_args() + " --now 2024-01-01T10:00");
    ASSERT_EQ(first.status, 0) << first.err;
    // Only the state part of the first output is fed back, so whatever the second run knows of the
    // first comes through this file.
    write_file(dir_ / "state.json", ojson::parse(first.out)["state"].dump());
    // A new conversation id keeps the sticky thread of c1 from deciding the assignee. The sender
    // is a plain string here, not the nested object of the baseline message.
    write_file(dir_ / "message.json", R"({"conversationId": "c2", "subject": "Other",
                                          "from": "someone@else.test"})");
    ToolRun second = run(standard_args() + " --now 2024-01-01T10:05:30");
    ASSERT_EQ(second.status, 0) << second.err;
    ojson out = ojson::parse(second.out);
    EXPECT_EQ(out["decision"]["assignee"], "Bob");
    // Two messages leave four entries, so the thread keys of c1 and c2 are not the only ones
    // stored.
    EXPECT_EQ(out["state"]["sticky"].size(), 4u);
    // The first call's 1704103200 plus 5 minutes 30 seconds is 1704103530, so the seconds given in
    // --now are kept.
    EXPECT_EQ(out["state"]["sticky"]["thread:c2"]["ts"], 1704103530.0);
}

TEST_F(DecideToolTest, NowSetsTheLocalTimeOfTheSchedule)
{
    // 6 January 2024 is a Saturday, outside the listed days. 1 July is a Monday, where one second
    // before 09:00 is still closed and 09:00 itself is open.
    struct Row {
        const char* now;
        const char* reason;
    } rows[] = {{"2024-01-06T10:00", "MASTER_OFF_DAY"},
                {"2024-07-01T08:59:59", "MASTER_OFF_HOURS"},
                {"2024-07-01 09:00", "RR"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.now);
        // The quotes are needed for the row that has a space between date and time; without them
        // the shell would split it into two arguments.
        ToolRun r = run(standard_args() + " --now '" + row.now + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ojson::parse(r.out)["decision"]["reason"], row.reason);
    }
    // Summer time: 09:00 in London is 08:00 UTC.
    ToolRun r = run(standard_args() + " --now 2024-07-01T09:00");
    // Ignoring the summer offset would give 1719824400, exactly 3600 more.
    EXPECT_EQ(ojson::parse(r.out)["state"]["sticky"]["thread:c1"]["ts"], 1719820800.0);
}

TEST_F(DecideToolTest, WithoutNowUsesTheRealClock)
{
    // The schedule is switched off so that the result does not depend on the day or hour of the
    // test run. Amy has no address here, which is why forward_to is null below.
    write_file(dir_ / "config.json", R"({"master_control": {"enabled": false},
        "people": {"amy": {"name": "Amy", "availability": "active"}}})");
    ToolRun r = run(standard_args());
    ASSERT_EQ(r.status, 0) << r.err;
    ojson out = ojson::parse(r.out);
    EXPECT_EQ(out["decision"]["reason"], "RR");
    EXPECT_TRUE(out["decision"]["forward_to"].is_null());
    // Only a lower bound can be checked against a moving clock; 1.7e9 falls in November 2023.
    EXPECT_GT(out["state"]["sticky"]["thread:c1"]["ts"].get<double>(), 1.7e9);
}

TEST_F(DecideToolTest, BadInputIsOneErrorLineAndStatusTwo)
{
    // Each row breaks one thing, and mention ties the error to that cause, so a failure for some
    // other reason does not pass. The rows with 100000 brackets require a reported error for
    // extreme nesting; a crash would not give status 2.
    struct Row {
        const char* name;
        std::string args;
        std::string file;     // file to overwrite before the run ("" for none)
        std::string content;
        std::string mention;  // text the error line must contain
    } rows[] = {
        {"missing config file", "--config " + path("nope.json") + " --state " + path("state.json") + " --message " +
                                    path("message.json"),
         "", "", "nope.json"},
        {"invalid config JSON", standard_args(), "config.json", "{\"people\": ", "not valid JSON"},
        {"invalid state JSON", standard_args(), "state.json", "", "state.json"},
        {"state that is not an object", standard_args(), "state.json", "[]", "state"},
        {"person record that is a string", standard_args(), "config.json",
         R"({"master_control": {"enabled": false}, "people": {"amy": "Amy"}})", "amy"},
        {"schedule that is a string", standard_args(), "config.json", R"({"master_control": "on", "people": {}})",
         "master_control"},
        {"message that is not an object", standard_args(), "message.json", "\"hello\"", "message"},
        {"unreadable --now", standard_args() + " --now tomorrow", "", "", "--now"},
        {"impossible date", standard_args() + " --now 2024-02-30T10:00", "", "", "--now"},
        {"--now without a value", standard_args() + " --now", "", "", "--now"},
        {"unknown option", standard_args() + " --verbose", "", "", "--verbose"},
        {"missing --message", "--config " + path("config.json") + " --state " + path("state.json"), "", "",
         "--message"},
        {"missing --state", "--config " + path("config.json") + " --message " + path("message.json"), "", "",
         "--state"},
        {"option given twice", standard_args() + " --config " + path("config.json"), "", "", "--config"},
        {"number out of range", standard_args(), "message.json", R"({"subject": 1e999})", "message.json"},
        {"config nested far too deep", standard_args(), "config.json",
         std::string(100000, '[') + std::string(100000, ']'), "config.json"},
        {"state nested far too deep", standard_args(), "state.json",
         "{\"sticky\": " + std::string(100000, '[') + std::string(100000, ']') + "}", "state.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // GoogleTest calls SetUp once per test, not once per row. Without this call the broken
        // config.json of one row would remain for the next, and the invalid state row would report
        // the configuration instead.
        SetUp();
        if (!row.file.empty()) write_file(dir_ / row.file, row.content);
        ToolRun r = run(row.args);
        EXPECT_EQ(r.status, 2);
        // A failed run must print nothing on standard output, not even part of a decision.
        EXPECT_EQ(r.out, "");
        // Must stop here on empty text: size() - 1 would wrap round to npos, which is also what
        // find returns, and the one-line check below would pass.
        ASSERT_FALSE(r.err.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        // The first newline has to be the last character, which requires one line and its ending.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
        EXPECT_NE(r.err.find(row.mention), std::string::npos) << r.err;
    }
}

TEST_F(DecideToolTest, AWrongConfigurationIsNamedBeforeAWrongMessage)
{
    // Both files are wrong, so the exact text below shows which check comes first and that the
    // message's fault is not reported as well.
    write_file(dir_ / "config.json", "[]");
    write_file(dir_ / "message.json", "\"hello\"");
    const ToolRun r = run(standard_args());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: the configuration must be a JSON object\n");
}

}  // namespace
}  // namespace sortwell
