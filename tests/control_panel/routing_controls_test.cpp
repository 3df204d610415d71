// The routing header's logic: schedule summary, status and enforcement, the status line by
// supervisor state and runtime status, friendly error texts and the last-activity text read
// from the end of the routing log.

#include "control_panel/routing_controls.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/week_time.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace sortwell::routing_controls {
namespace {

using sortwell::testing::ScopedEnv;
using sortwell::testing::TempDir;
using sortwell::testing::write_file;

// weekday: 0 = Monday .. 6 = Sunday
LocalDateTime at(int weekday, int hour, int minute)
{
    // Inside namespace sortwell the plain name testing finds sortwell::testing, not GoogleTest's
    // ::testing, so this reaches the week helper from the test support code.
    return testing::week_at(weekday, hour, minute);
}

// The block is stored exactly as given. A row that leaves out "enabled" therefore also checks that
// a schedule without that key counts as switched on.
ojson config_with_schedule(const ojson& master_control)
{
    return ojson{{"dry_run", false}, {"master_control", master_control}};
}

// Day keys are lower-case and three letters long. The summary folds exactly this set into
// "Mon–Fri"; a longer spelling such as "Monday" is not recognised as a key.
const ojson WEEKDAYS = ojson::array({"mon", "tue", "wed", "thu", "fri"});

// --- schedule ------------------------------------------------------------------------------

TEST(ScheduleSummary, Table)
{
    struct Row {
        const char* name;
        ojson config;
        std::string expected;
    };
    // The day part comes from the recognised keys put in week order, so {"Monday", "fri", 3}
    // leaves "Fri". Hours are added after " · " only when both are non-blank once trimmed: "09:00"
    // with "  " gives just "Mon–Fri". Values of the wrong kind count as absent and do not raise an
    // error.
    const std::vector<Row> rows = {
        {"disabled", config_with_schedule({{"enabled", false}, {"days", WEEKDAYS}}), "Schedule off"},
        {"weekdays with hours",
         config_with_schedule({{"enabled", true}, {"days", WEEKDAYS}, {"start", "09:00"}, {"end", "18:00"}}),
         "Mon–Fri · 09:00–18:00"},
        {"hours are trimmed", config_with_schedule({{"days", WEEKDAYS}, {"start", " 09:00 "}, {"end", "18:00  "}}),
         "Mon–Fri · 09:00–18:00"},
        {"every day, listed out of order",
         config_with_schedule({{"days", {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}}}), "Every day"},
        {"no days", config_with_schedule({{"days", ojson::array()}, {"start", "09:00"}, {"end", "18:00"}}),
         "No days set · 09:00–18:00"},
        {"other days in week order", config_with_schedule({{"days", {"sat", "mon", "wed"}}}), "Mon, Wed, Sat"},
        {"unknown keys are ignored", config_with_schedule({{"days", {"Monday", "fri", 3}}}), "Fri"},
        {"weekdays plus an unknown key", config_with_schedule({{"days", {"mon", "tue", "wed", "thu", "fri", "x"}}}),
         "Mon–Fri"},
        {"only one hour set", config_with_schedule({{"days", WEEKDAYS}, {"start", "09:00"}, {"end", "  "}}),
         "Mon–Fri"},
        {"no master_control at all: on, no days", ojson{{"dry_run", false}}, "No days set"},
        {"master_control of the wrong kind", ojson{{"master_control", "yes"}}, "No days set"},
        {"days of the wrong kind", config_with_schedule({{"days", "mon"}}), "No days set"},
    };
    for (const auto& row : rows) {
        // The row name is added to any failure message. EXPECT_EQ does not leave the loop, so one
        // failing row does not hide the rows after it.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(schedule_summary(row.config), row.expected);
    }
}

// The switch is judged before the hours: a disabled schedule with the start "bad" is off, not
// invalid. Once it is on, a missing or unreadable hour makes the status invalid, although the
// summary text merely leaves the hours out.
TEST(ScheduleStatus, Table)
{
    struct Row {
        const char* name;
        ojson master_control;
        LocalDateTime now;
        ScheduleStatus expected;
    };
    // The window includes its start and excludes its end: on Wednesday 09:00 is inside, while
    // 08:59 and 18:00 are outside.
    const ojson office = {{"days", WEEKDAYS}, {"start", "09:00"}, {"end", "18:00"}};
    // A start later than the end means the window wraps past midnight. Monday 01:00 and 23:00 are
    // both inside and Monday 12:00 is not, because only the day of the given moment is looked up
    // in the list.
    const ojson overnight_mon = {{"days", {"mon"}}, {"start", "22:00"}, {"end", "06:00"}};
    // Two edge cases are easy to reverse by accident. An empty day list runs on every day, so
    // Sunday noon is inside even though the summary says "No days set". Equal start and end make
    // an empty window, not a full day, so 09:00 to 09:00 is outside at 09:00 itself.
    const std::vector<Row> rows = {
        {"disabled", {{"enabled", false}, {"start", "bad"}}, at(0, 10, 0), ScheduleStatus::off},
        {"disabled by a false-like value", {{"enabled", 0}}, at(0, 10, 0), ScheduleStatus::off},
        {"start not a time", {{"start", "9am"}, {"end", "18:00"}}, at(0, 10, 0), ScheduleStatus::invalid},
        {"end missing", {{"start", "09:00"}}, at(0, 10, 0), ScheduleStatus::invalid},
        {"start not a string", {{"start", 900}, {"end", "18:00"}}, at(0, 10, 0), ScheduleStatus::invalid},
        {"office hours, inside", office, at(2, 12, 30), ScheduleStatus::inside},
        {"office hours, at the start", office, at(2, 9, 0), ScheduleStatus::inside},
        {"office hours, at the end", office, at(2, 18, 0), ScheduleStatus::outside},
        {"office hours, before", office, at(2, 8, 59), ScheduleStatus::outside},
        {"office hours, Saturday", office, at(5, 12, 0), ScheduleStatus::outside},
        {"no days runs every day", {{"days", ojson::array()}, {"start", "09:00"}, {"end", "18:00"}}, at(6, 12, 0),
         ScheduleStatus::inside},
        {"equal start and end", {{"start", "09:00"}, {"end", "09:00"}}, at(0, 9, 0), ScheduleStatus::outside},
        {"loose hours still read", {{"start", "9:0"}, {"end", " 18 : 00 "}}, at(0, 9, 0), ScheduleStatus::inside},
        {"overnight, evening of a listed day", overnight_mon, at(0, 23, 0), ScheduleStatus::inside},
        // The window judges the hours after midnight by today, unlike the engine.
        {"overnight, early hours of the listed day", overnight_mon, at(0, 1, 0), ScheduleStatus::inside},
        {"overnight, early hours after the listed day", overnight_mon, at(1, 1, 0), ScheduleStatus::outside},
        {"overnight, daytime of the listed day", overnight_mon, at(0, 12, 0), ScheduleStatus::outside},
        {"overnight, at its end", {{"start", "22:00"}, {"end", "06:00"}}, at(3, 6, 0), ScheduleStatus::outside},
        {"overnight, at its start", {{"start", "22:00"}, {"end", "06:00"}}, at(3, 22, 0), ScheduleStatus::inside},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScheduleStatus got = schedule_status(config_with_schedule(row.master_control), row.now);
        // Comparing the names makes a failure print readable words instead of an enum value.
        EXPECT_EQ(schedule_status_name(got), schedule_status_name(row.expected));
    }
}

// Enforcement compares what the schedule wants with whether the engine runs, and acts only when
// the two differ. Repeated calls with nothing to change therefore give none.
TEST(ScheduleEnforcement, Table)
{
    struct Row {
        const char* name;
        ojson master_control;
        LocalDateTime now;
        // Unix seconds on the same clock as now_unix. The value 0 lies so far back that the pause
        // after a switch change cannot apply to that row.
        double toggle_changed_at;
        bool engine_running;
        EnforcementAction expected;
    };
    // This clock only measures the time since the last switch change. Whether the schedule is
    // inside or outside comes from the row's local time, and the two need not describe the same
    // moment.
    const double now_unix = 1'700'000'000;
    const ojson office = {{"days", WEEKDAYS}, {"start", "09:00"}, {"end", "18:00"}};
    // The pause after a switch change ends at exactly 2 seconds: at 1.9 s the stopped engine is
    // left alone, at 2.0 s it is started. A disabled schedule and one with unreadable hours both
    // give none even for a running engine, so a typing mistake in the hours does not stop routing.
    const std::vector<Row> rows = {
        {"inside, stopped: start", office, at(0, 10, 0), 0, false, EnforcementAction::start},
        {"inside, running: nothing", office, at(0, 10, 0), 0, true, EnforcementAction::none},
        {"outside, running: stop", office, at(0, 19, 0), 0, true, EnforcementAction::stop},
        {"outside, stopped: nothing", office, at(0, 19, 0), 0, false, EnforcementAction::none},
        {"equal start and end stops a running engine", {{"start", "10:00"}, {"end", "10:00"}}, at(0, 10, 0), 0, true,
         EnforcementAction::stop},
        {"within 2 s of a switch change", office, at(0, 10, 0), now_unix - 1.9, false, EnforcementAction::none},
        {"2 s after a switch change", office, at(0, 10, 0), now_unix - 2.0, false, EnforcementAction::start},
        {"disabled never stops", {{"enabled", false}, {"start", "10:00"}, {"end", "10:00"}}, at(0, 12, 0), 0, true,
         EnforcementAction::none},
        {"hours that cannot be read", {{"start", "x"}, {"end", "18:00"}}, at(0, 12, 0), 0, true,
         EnforcementAction::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ojson cfg = config_with_schedule(row.master_control);
        EXPECT_EQ(schedule_enforcement(cfg, row.now, now_unix, row.toggle_changed_at, row.engine_running),
                  row.expected);
    }
    // Unreadable hours give no answer instead of false. Were it false, a caller could not tell a
    // broken schedule from one that wants the engine stopped.
    EXPECT_EQ(should_run_now(config_with_schedule({{"start", "x"}, {"end", "18:00"}}), at(0, 12, 0)), std::nullopt);
    EXPECT_EQ(should_run_now(config_with_schedule(office), at(0, 12, 0)), true);
    EXPECT_EQ(should_run_now(config_with_schedule(office), at(6, 12, 0)), false);
}

TEST(ScheduleStore, CreatesMasterControlAndKeepsTheRest)
{
    ojson cfg = {{"dry_run", true}, {"shared_inbox", "team@example.com"}};
    // The config has no master_control yet, so the call has to create the block, and it writes
    // nothing there but the switch.
    store_schedule_enabled(cfg, false);
    EXPECT_EQ(cfg["master_control"], (ojson{{"enabled", false}}));

    // Saving days and hours merges into the existing block: "enabled" is still false from the call
    // before. An empty end is stored as "" and not dropped.
    store_schedule(cfg, {"mon", "fri"}, "08:30", "");
    EXPECT_EQ(cfg["master_control"], (ojson{{"enabled", false}, {"days", {"mon", "fri"}}, {"start", "08:30"}, {"end", ""}}));
    EXPECT_EQ(cfg["shared_inbox"], "team@example.com");

    // A master_control that is not an object cannot be merged into, so it is replaced. No
    // "enabled" key is invented for it, and an empty day list is written as an empty array.
    ojson broken = {{"master_control", "on"}};
    store_schedule(broken, {}, "09:00", "18:00");
    EXPECT_EQ(broken["master_control"], (ojson{{"days", ojson::array()}, {"start", "09:00"}, {"end", "18:00"}}));
}

TEST(HeaderSettings, DefaultsAndTestModeLockout)
{
    // An empty config falls on the cautious side: test mode is on and messages are not moved. The
    // lockout has the same value as dry_run both here and in the live case below.
    const HeaderSettings defaults = header_settings(ojson::object());
    EXPECT_TRUE(defaults.dry_run);
    EXPECT_FALSE(defaults.move_to_allocated);
    EXPECT_TRUE(defaults.colour_code_original);
    EXPECT_TRUE(defaults.schedule_enabled);
    EXPECT_TRUE(defaults.test_mode_lockout);
    EXPECT_EQ(defaults.schedule_summary, "No days set");

    // Each value is the opposite of its default, so a setting whose key is not read would still
    // show the default and fail here.
    const HeaderSettings live = header_settings({{"dry_run", false},
                                                 {"move_to_allocated", true},
                                                 {"colour_code_original", false},
                                                 {"master_control", {{"enabled", false}}}});
    EXPECT_FALSE(live.dry_run);
    EXPECT_TRUE(live.move_to_allocated);
    EXPECT_FALSE(live.colour_code_original);
    EXPECT_FALSE(live.schedule_enabled);
    EXPECT_FALSE(live.test_mode_lockout);
    EXPECT_EQ(live.schedule_summary, "Schedule off");
}

// --- errors --------------------------------------------------------------------------------

TEST(FriendlyErrorText, Table)
{
    // With nullopt the default authority host applies, so the row that names the Microsoft login
    // host does not depend on the environment the tests run in. The object must be named, since a
    // temporary would end at once.
    ScopedEnv authority("SORTWELL_AUTHORITY_HOST", std::nullopt);
    struct Row {
        const char* text;
        std::string_view expected;
    };
    // Connection problems are recognised before sign-in problems. The login address row also
    // contains "token", yet it must give the connection text; its upper-case LOGIN shows that the
    // host is matched without regard to case. Blank input stays empty, and text that fits neither
    // group gets the general message.
    const std::vector<Row> rows = {
        {"", ""},
        {"   ", ""},
        {"Couldn't connect to server", FRIENDLY_CONNECTION},
        {"Graph request failed: Could not resolve host: graph.microsoft.com", FRIENDLY_CONNECTION},
        {"Couldn't resolve host name", FRIENDLY_CONNECTION},
        {"Failed to connect to graph.microsoft.com port 443 after 3 ms", FRIENDLY_CONNECTION},
        {"POST https://LOGIN.microsoftonline.com/common/oauth2/v2.0/token: 503", FRIENDLY_CONNECTION},
        {"Token refresh failed", FRIENDLY_SIGN_IN},
        {"AADSTS50076: authentication needed", FRIENDLY_SIGN_IN},
        {"Please sign in again", FRIENDLY_SIGN_IN},
        {"Engine issue detected", FRIENDLY_OTHER},
        {"Request timed out", FRIENDLY_OTHER},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(friendly_error_text(row.text), row.expected);
    }
}

TEST(FriendlyErrorText, FollowsTheAuthorityHostInUse)
{
    {
        // Scheme, port and trailing slash are cut away, leaving the bare host that error texts are
        // searched for.
        ScopedEnv authority("SORTWELL_AUTHORITY_HOST", "http://127.0.0.1:8431/");
        EXPECT_EQ(authority_host_name(), "127.0.0.1");
        // The text contains both the host in use and the word "token", so this also checks that
        // the host match is tried first.
        EXPECT_EQ(friendly_error_text("HTTP 500 from http://127.0.0.1:8431/tenant/oauth2/v2.0/token"),
                  FRIENDLY_CONNECTION);
        // The default host is no longer the one in use: a token failure mentioning it is a
        // sign-in problem.
        EXPECT_EQ(friendly_error_text("token from login.microsoftonline.com rejected"), FRIENDLY_SIGN_IN);
    }
    {
        // User name, port and path are dropped and so are the brackets of an IPv6 address. Cutting
        // at the first colon would break here, because the address itself contains colons.
        ScopedEnv authority("SORTWELL_AUTHORITY_HOST", "https://user@[::1]:9000/x");
        EXPECT_EQ(authority_host_name(), "::1");
    }
    // The two earlier overrides ended with their blocks, so this one alone decides the host for
    // the last check.
    ScopedEnv authority("SORTWELL_AUTHORITY_HOST", std::nullopt);
    EXPECT_EQ(authority_host_name(), "login.microsoftonline.com");
}

TEST(EngineNoteDetail, Table)
{
    ScopedEnv authority("SORTWELL_AUTHORITY_HOST", std::nullopt);
    struct Row {
        const char* note;
        std::string expected;
    };
    // A note is rewritten only if it reports a loop error, in upper or lower case, or reads like a
    // connection failure; otherwise it is just trimmed. This is narrower than friendly_error_text,
    // which turns "Engine issue detected" into the general message while the note here stays as
    // written.
    const std::vector<Row> rows = {
        {"", ""},
        {"  \n ", ""},
        {"  Polling inbox ", "Polling inbox"},
        // Notes that only mention sign-in words are shown as they are.
        {"Microsoft sign-in required", "Microsoft sign-in required"},
        {"Engine issue detected", "Engine issue detected"},
        {"Loop error: token expired", std::string(FRIENDLY_SIGN_IN)},
        {"LOOP ERROR: disk full", std::string(FRIENDLY_OTHER)},
        {"Couldn't connect to server", std::string(FRIENDLY_CONNECTION)},
        {"login.microsoftonline.com unreachable", std::string(FRIENDLY_CONNECTION)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.note);
        EXPECT_EQ(engine_note_detail(row.note), row.expected);
    }
}

// --- status line ---------------------------------------------------------------------------

EngineStatus engine_in(std::string_view state)
{
    // The other fields keep their defaults. A test that needs one, such as stop_forced, sets it on
    // the returned copy.
    EngineStatus s;
    s.state = std::string(state);
    return s;
}

TEST(StatusLine, BySupervisorStateAndRuntimeStatus)
{
    // The detail text goes through the same connection check as the engine notes, which depends on
    // the authority host.
    ScopedEnv authority("SORTWELL_AUTHORITY_HOST", std::nullopt);
    struct Row {
        const char* name;
        std::string_view engine;
        ojson runtime;
        ScheduleStatus schedule;
        std::string state_text;
        DotColour dot;
        Pulse pulse;
        std::string detail;  // "" means hidden
        // The running rows expect show or hide, while the crashed, stopped and unknown rows expect
        // keep, which leaves the button as it was.
        Visibility reconnect;
        // Holds a text only where the status line itself dictates one, as "Routing paused" does
        // during sign-in. With nullopt the line supplies no last-activity text.
        std::optional<std::string> last_activity;
    };
    // An engine note is included on purpose: the sign-in code has to take its place, so the detail
    // is "Code: ABCD-1234" and not "Polling inbox".
    const ojson signing_in = {{"auth_required", true}, {"auth_code", "ABCD-1234"}, {"engine_note", "Polling inbox"}};
    // For a running engine a pending sign-in comes first, whatever the schedule says; after that
    // the schedule picks the text and the dot, and the pulse runs even when the hours are invalid.
    // For a crashed engine the runtime status decides: an empty object reads as plain stopped,
    // while any content shown here makes it "Connection issue". A stopped or unknown state shows
    // grey regardless of the schedule.
    const std::vector<Row> rows = {
        {"sign-in with a code", ENGINE_RUNNING, signing_in, ScheduleStatus::off, "Microsoft sign-in required",
         DotColour::red, Pulse::stop, "Code: ABCD-1234", Visibility::show, "Routing paused"},
        {"sign-in without a code", ENGINE_RUNNING, {{"auth_required", true}, {"auth_code", ""}},
         ScheduleStatus::inside, "Microsoft sign-in required", DotColour::red, Pulse::stop,
         "Click Reconnect Microsoft to continue.", Visibility::show, "Routing paused"},
        {"running, schedule off", ENGINE_RUNNING, {{"auth_required", false}, {"engine_note", ""}},
         ScheduleStatus::off, "Sortwell running", DotColour::green, Pulse::start, "", Visibility::hide, std::nullopt},
        {"running inside the schedule", ENGINE_RUNNING, {{"engine_note", "Polling inbox"}}, ScheduleStatus::inside,
         "Sortwell running", DotColour::green, Pulse::start, "Polling inbox", Visibility::hide, std::nullopt},
        {"running outside the schedule", ENGINE_RUNNING, ojson::object(), ScheduleStatus::outside,
         "Sortwell paused • Outside schedule", DotColour::amber, Pulse::start, "", Visibility::hide, std::nullopt},
        {"running, schedule cannot be read", ENGINE_RUNNING, ojson::object(), ScheduleStatus::invalid,
         "Schedule needs attention", DotColour::red, Pulse::start, "", Visibility::hide, std::nullopt},
        {"crashed without a runtime status", ENGINE_CRASHED, ojson::object(), ScheduleStatus::off, "Sortwell stopped",
         DotColour::grey, Pulse::stop, "", Visibility::keep, std::nullopt},
        {"crashed while polling", ENGINE_CRASHED, {{"engine_state", "running"}, {"engine_note", "Polling inbox"}},
         ScheduleStatus::off, "Connection issue", DotColour::red, Pulse::stop, "Polling inbox", Visibility::keep,
         std::nullopt},
        {"crashed after a connection failure", ENGINE_CRASHED, {{"engine_note", "Failed to connect to graph"}},
         ScheduleStatus::off, "Connection issue", DotColour::red, Pulse::stop, std::string(FRIENDLY_CONNECTION),
         Visibility::keep, std::nullopt},
        // A stale sign-in request only matters while the engine runs.
        {"crashed during sign-in", ENGINE_CRASHED, {{"auth_required", true}, {"auth_code", "X"}},
         ScheduleStatus::off, "Connection issue", DotColour::red, Pulse::stop, "", Visibility::keep, std::nullopt},
        {"stopped with the last status", ENGINE_STOPPED, {{"engine_note", "Sortwell stopped"}}, ScheduleStatus::inside,
         "Sortwell stopped", DotColour::grey, Pulse::stop, "Sortwell stopped", Visibility::keep, std::nullopt},
        {"stopped, runtime status not an object", ENGINE_STOPPED, ojson::array({1, 2}), ScheduleStatus::off,
         "Sortwell stopped", DotColour::grey, Pulse::stop, "", Visibility::keep, std::nullopt},
        {"an unknown state counts as stopped", "unknown", {{"auth_required", true}}, ScheduleStatus::off,
         "Sortwell stopped", DotColour::grey, Pulse::stop, "", Visibility::keep, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const StatusLine line = status_line(engine_in(row.engine), row.runtime, row.schedule);
        EXPECT_EQ(line.state_text, row.state_text);
        EXPECT_EQ(dot_colour_hex(line.dot), dot_colour_hex(row.dot));
        EXPECT_EQ(line.pulse, row.pulse);
        EXPECT_EQ(line.detail_text, row.detail);
        // Visibility follows from the text, so an empty detail must never be left showing as a
        // blank line.
        EXPECT_EQ(line.detail_visible, !row.detail.empty());
        EXPECT_EQ(line.reconnect_button, row.reconnect);
        EXPECT_EQ(line.last_activity, row.last_activity);

        // Test mode can be switched only while the engine is not running. A crashed or unknown
        // state leaves it enabled, just as a stopped one does.
        const bool running = row.engine == ENGINE_RUNNING;
        EXPECT_EQ(line.test_mode_enabled, !running);
        EXPECT_EQ(line.test_mode_dimmed, running);
        // The start and stop control is dimmed for any schedule status but off, even invalid, and
        // whatever the engine is doing.
        EXPECT_EQ(line.start_stop_dimmed, row.schedule != ScheduleStatus::off);
    }
}

// The status table compares dots through their hex values, so two colours sharing one value would
// hide a mix-up there. Pinning the four values here rules that out.
TEST(StatusLine, DotColours)
{
    EXPECT_EQ(dot_colour_hex(DotColour::green), "#16A34A");
    EXPECT_EQ(dot_colour_hex(DotColour::amber), "#F59E0B");
    EXPECT_EQ(dot_colour_hex(DotColour::red), "#DC2626");
    EXPECT_EQ(dot_colour_hex(DotColour::grey), "#9CA3AF");
}

// --- last activity -------------------------------------------------------------------------

constexpr double TS = 1'700'000'000;

std::string routing_line(double ts)
{
    // The cast writes the time as a whole number and drops any fraction. The times used in these
    // tests have ten digits, so the lines come out equally long, which the cache test relies on
    // for its file of the same size.
    return ojson{{"ts", static_cast<long long>(ts)}, {"message_id", "m"}, {"summary", "Assigned"}}.dump() + "\n";
}

std::string manual_line(double ts)
{
    // The entry carries a perfectly readable time, so only the ui_action mark can be the reason it
    // is passed over.
    return ojson{{"ts", static_cast<long long>(ts)}, {"ui_action", true}, {"action", "skip_rotation"}}.dump() + "\n";
}

TEST(ElapsedText, Thresholds)
{
    // Values are rounded down: 3599 s is 59 min, and 26 * 3600 + 3599 = 97199 s is still 26 hr.
    // There is no unit above hours. A negative value, which arises when the log's clock is ahead,
    // reads as "just now".
    const std::pair<double, const char*> rows[] = {
        {-30, "just now"},   {0, "just now"},     {59.9, "just now"},    {60, "1 min ago"},
        {3599, "59 min ago"}, {3600, "1 hr ago"}, {26 * 3600 + 3599, "26 hr ago"},
    };
    for (const auto& [elapsed, expected] : rows) {
        SCOPED_TRACE(elapsed);
        EXPECT_EQ(elapsed_text(elapsed), expected);
    }
}

TEST(LastActivity, NewestRoutingEntryWithAReadableTime)
{
    TempDir tmp;
    const auto log = tmp / "sortwell.log.jsonl";
    // The file does not exist yet, which must give the same text as a log without entries and not
    // an error.
    EXPECT_EQ(last_activity_text(log, TS), "Waiting for new emails");

    write_file(log, "");
    EXPECT_EQ(last_activity_text(log, TS), "Waiting for new emails");

    // Newest first from the end: a half-written line, blank lines, broken JSON, a manual entry,
    // entries without a usable time and a non-object are all passed over.
    std::string content = routing_line(TS - 5 * 3600);
    content += routing_line(TS - 26 * 3600);  // older entries may follow newer ones; the last line wins
    content += "\n   \n";
    content += "{not json\n";
    // Newer than both routing entries, so counting manual actions would change the answer to 10
    // seconds before TS.
    content += manual_line(TS - 10);
    content += ojson{{"message_id", "no ts"}}.dump() + "\n";
    content += ojson{{"ts", "yesterday"}}.dump() + "\n";
    content += ojson{{"ts", nullptr}}.dump() + "\n";
    // A boolean must not pass for a number; reading true as 1 would place the activity at the
    // start of Unix time.
    content += ojson{{"ts", true}}.dump() + "\n";
    content += "[1, 2, 3]\n";
    content += "{\"ts\": 1700000000, \"subj";  // the engine is still writing this one
    write_file(log, content);
    EXPECT_EQ(last_activity_time(log), TS - 26 * 3600);
    // The difference is 26 * 3600 + 59 = 93659 s, which still rounds down to 26 hours.
    EXPECT_EQ(last_activity_text(log, TS + 59), "Last activity: 26 hr ago");

    // Only manual entries and rubbish: nothing to report.
    write_file(log, manual_line(TS) + "garbage\n" + manual_line(TS));
    EXPECT_EQ(last_activity_text(log, TS), "Waiting for new emails");
}

TEST(LastActivity, TimesAndLinesInOtherShapes)
{
    TempDir tmp;
    const auto log = tmp / "sortwell.log.jsonl";
    struct Row {
        const char* name;
        std::string content;
        std::optional<double> expected;
    };
    // An unfinished last line is skipped because it does not parse, not because its line break is
    // missing: the first row has none and still counts. The 300,000-character summary forces the
    // reader to join one line from several blocks. The bytes C3 and FF are not valid UTF-8 where
    // they stand, so they have to go before the JSON is parsed or the whole entry would be lost.
    const std::vector<Row> rows = {
        {"no final line break", routing_line(TS).substr(0, routing_line(TS).size() - 1), TS},
        {"first line of the file is the only entry", routing_line(TS - 600) + manual_line(TS), TS - 600},
        {"time written as a string", "{\"ts\": \" 1700000000.5 \"}\n", TS + 0.5},
        {"time with a fraction", "{\"ts\": 1699999999.25}\n", TS - 0.75},
        {"CRLF line ends", "{\"ts\": 1700000000}\r\n{\"ts\": 1700000100}\r\n", TS + 100},
        {"undecodable bytes are dropped", "{\"ts\": 1700000000, \"subject\": \"caf\xC3 \xFF\"}\n", TS},
        {"a line longer than a read block",
         ojson{{"ts", 1700000000}, {"summary", std::string(300'000, 'x')}}.dump() + "\n" + manual_line(TS + 1), TS},
        {"a long broken line before the entry",
         routing_line(TS - 60) + std::string(200'000, '{') + "\n" + manual_line(TS), TS - 60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(log, row.content);
        EXPECT_EQ(last_activity_time(log), row.expected);
    }
}

TEST(LastActivity, ReadsOnlyTheEndOfALargeLog)
{
    TempDir tmp;
    const auto log = tmp / "sortwell.log.jsonl";
    // 700 MB of history (a sparse run of old lines the reader must never visit), then today's
    // entries.
    {
        // The block closes the stream before the file is resized, so the first line is on disk by
        // then.
        std::ofstream out(log, std::ios::binary);
        out << routing_line(TS - 90 * 86400);
    }
    // Growing the file fills the gap with zero bytes. Where the file system supports sparse files
    // this takes hardly any disk space or time.
    std::filesystem::resize_file(log, 700ull << 20);
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        // The leading line break ends the run of zero bytes. Without it the new entry would be the
        // tail of one huge unreadable line.
        out << '\n' << routing_line(TS - 120) << manual_line(TS - 30);
    }

    // The reader reports how much it read, which lets the test check the cost directly without
    // timing anything.
    std::uint64_t bytes_read = 0;
    EXPECT_EQ(last_activity_time(log, &bytes_read), TS - 120);
    EXPECT_GT(bytes_read, 0u);
    // The wanted entry is the second line from the end, so 65,536 bytes are ample. A reader that
    // starts at the front would go far beyond that.
    EXPECT_LE(bytes_read, 64u * 1024);
    EXPECT_EQ(last_activity_text(log, TS), "Last activity: 2 min ago");

    // A tail that holds no routing entry at all is given up after a bounded read instead of
    // walking the whole file.
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        const std::string manual = manual_line(TS);
        // The manual lines take up more than the whole scan limit, with 4096 bytes to spare, so
        // the routing entry before them is out of reach.
        for (std::uint64_t written = 0; written < LAST_ACTIVITY_SCAN_BYTES + 4096; written += manual.size())
            out << manual;
    }
    // A routing entry does exist further up, but the answer is none: the limit on reading takes
    // precedence over finding an old entry.
    EXPECT_EQ(last_activity_time(log, &bytes_read), std::nullopt);
    EXPECT_LE(bytes_read, LAST_ACTIVITY_SCAN_BYTES);
}

// The window keeps the answer while the log stays as it was, and reads again after any append or
// replacement, or once a missing log appears.
TEST(LastActivity, CacheFollowsEveryChangeOfTheLog)
{
    TempDir tmp;
    const auto log = tmp / "sortwell.log.jsonl";
    const auto other = tmp / "other.jsonl";
    // One cache object serves every step, so each check starts from what the step before left in
    // it. The order of the steps matters.
    LastActivityCache cache;
    EXPECT_EQ(cache.time(log), std::nullopt);
    EXPECT_EQ(cache.text(log, TS), "Waiting for new emails");

    // The cache has just answered twice for a missing file. That empty answer must not be kept
    // once the log exists.
    write_file(log, routing_line(TS - 600));
    EXPECT_EQ(cache.time(log), TS - 600) << "a log that appears is read";
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << routing_line(TS - 60);
    }
    EXPECT_EQ(cache.time(log), TS - 60) << "an append is read";
    EXPECT_EQ(cache.text(log, TS), "Last activity: 1 min ago");

    // Replaced by a file of the same size (a rename over it).
    write_file(other, routing_line(TS - 900) + routing_line(TS - 300));
    // Both files hold two lines of equal length, so their size cannot reveal the replacement. This
    // is an assertion because the check after the rename would prove nothing if the sizes
    // differed.
    ASSERT_EQ(std::filesystem::file_size(other), std::filesystem::file_size(log));
    std::filesystem::rename(other, log);
    EXPECT_EQ(cache.time(log), TS - 300) << "a replaced log is read";

    // Another path is never answered from the first one's reading.
    write_file(other, routing_line(TS - 7200));
    EXPECT_EQ(cache.time(other), TS - 7200);
    // Going back to the first path must give its own time again, not the 7200-second-old entry
    // just read from the other file.
    EXPECT_EQ(cache.time(log), TS - 300);

    std::filesystem::remove(log);
    EXPECT_EQ(cache.time(log), std::nullopt) << "a log that is gone has no activity";
}

// --- other actions -------------------------------------------------------------------------

TEST(ReconnectPlan, CodeAndAddressWhenPresent)
{
    // The blanks around the code are trimmed, so what goes to the clipboard can be pasted as it
    // is.
    const ReconnectPlan full = reconnect_plan(
        {{"auth_code", " ABCD-1234 "}, {"auth_url", "https://microsoft.com/devicelogin"}, {"auth_required", true}});
    EXPECT_EQ(full.code, "ABCD-1234");
    EXPECT_EQ(full.url, "https://microsoft.com/devicelogin");
    EXPECT_EQ(full.toast, "Microsoft login opened. Code copied to clipboard.");

    // Empty strings count as absent and come back as nullopt, so a caller need not test for an
    // empty code or address. The toast then says nothing about a copied code.
    const ReconnectPlan after_sign_in = reconnect_plan({{"auth_code", ""}, {"auth_url", ""}});
    EXPECT_EQ(after_sign_in.code, std::nullopt);
    EXPECT_EQ(after_sign_in.url, std::nullopt);
    EXPECT_EQ(after_sign_in.toast, "Microsoft login opened.");

    EXPECT_EQ(reconnect_plan(ojson::object()).toast, "Microsoft login opened.");
}

TEST(ResultToasts, ByTheSupervisorsAnswer)
{
    EXPECT_EQ(start_result_toast(engine_in(ENGINE_RUNNING)), "Sortwell started.");
    EXPECT_EQ(start_result_toast(engine_in(ENGINE_CRASHED)), "Sortwell could not start. Check diagnostics.");
    EXPECT_EQ(start_result_toast(engine_in(ENGINE_STOPPED)), "Sortwell could not start. Check diagnostics.");

    // A forced stop still ends in the stopped state, and the user gets the ordinary message. Only
    // the state decides, so a crash during stopping is reported as an attempt.
    EngineStatus forced = engine_in(ENGINE_STOPPED);
    forced.stop_forced = true;
    EXPECT_EQ(stop_result_toast(forced), "Sortwell stopped.");
    EXPECT_EQ(stop_result_toast(engine_in(ENGINE_RUNNING)), "Sortwell stop attempted. Check diagnostics.");
    EXPECT_EQ(stop_result_toast(engine_in(ENGINE_CRASHED)), "Sortwell stop attempted. Check diagnostics.");
}

TEST(RoutingCloseTexts, QuitAndClose)
{
    // The flag changes the verb in the title, the explanation and the button. The sentence about
    // routing in progress is the same in both cases.
    const RoutingCloseTexts quit = routing_close_texts(true);
    EXPECT_EQ(quit.title, "Quit Sortwell?");
    EXPECT_EQ(quit.text, "Sortwell is currently routing emails.");
    EXPECT_EQ(quit.informative,
              "Quitting Sortwell will stop email routing.\n\n"
              "No new emails will be routed until Sortwell is opened and started again.");
    EXPECT_EQ(quit.destructive_button, "Stop Routing and Quit");

    const RoutingCloseTexts close = routing_close_texts(false);
    EXPECT_EQ(close.title, "Close Sortwell?");
    EXPECT_EQ(close.text, "Sortwell is currently routing emails.");
    EXPECT_EQ(close.informative,
              "Closing Sortwell will stop email routing.\n\n"
              "No new emails will be routed until Sortwell is opened and started again.");
    EXPECT_EQ(close.destructive_button, "Stop Routing and Close");
}

}  // namespace
}  // namespace sortwell::routing_controls
