/*
 * Runs whole routing decisions and checks both the resulting record and what was written to the
 * state. A test usually takes the base configuration and message, changes a few fields, seeds the
 * state with a sticky entry or a counter, and compares the reason text that names the step which
 * decided. The clock is fixed per test, so schedules, working hours and sticky ages are exact. The
 * state is carried from one decision to the next within a test, so a follow-up message needs a new
 * sender and conversation, or a fresh state, unless stickiness is what is being tested.
 */
#include "core/routing_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/decision_json.h"
#include "core/keyword_set.h"
#include "core/matching.h"
#include "core/message_json.h"

namespace sortwell {
namespace {

// One decision from the decision engine's JSON input form to its record, as the decision tool
// makes it: the message read and its customer address found once, the hand-back read.
ojson process(RoutingEngine& engine, const ojson& message_json, json& state)
{
    InboxMessage message = engine_message_from_json(message_json);
    // The customer address has to be filled in before the engine runs, and it is found with the
    // extraction settings of this engine's own configuration.
    message.customer = customer_address(message, engine.config().extraction);
    const std::optional<ReturnRotation> returned = return_rotation_from_json(message_json);
    // The engine gets a pointer into the local optional, which lives until the call is over. A
    // null pointer means ordinary mail.
    return decision_json(engine.process(message, state, returned ? &*returned : nullptr));
}

// 2024-01-01 is a Monday.
class EngineTest : public ::testing::Test {
protected:
    // Monday at 10:00 is the default time for each test; a test that needs another moment calls
    // at() again.
    void SetUp() override { at("2024-01-01T10:00"); }

    // Replaces the current clock by one that stands still at the given local time. A failed
    // assertion returns from this helper alone, before the reset, so the former clock would stay
    // in place and the test would go on.
    void at(const char* when)
    {
        LocalDateTime local;
        ASSERT_TRUE(parse_local_datetime(when, local)) << when;
        // The old scoped clock is gone before the new one is built, so two of them never overlap.
        clock_.reset();
        clock_.emplace(std::make_shared<FixedClock>(FixedClock::at_local(local)));
    }
    // Reads the fixed clock, so a sticky entry written by the engine and one built by a test at
    // the same moment carry the same timestamp and can be compared exactly.
    static double now_s() { return current_clock().unix_seconds(); }

    // Three active people: Amy and Bob with dots, Cat without a name or dot.
    static ojson config()
    {
        // The schedule is switched off so that tests of other steps do not depend on the time of
        // day. The spaces and the capital letter in Bob's address and the spaces around his dot
        // are there to show where values are tidied and where they are passed on as stored.
        return ojson::parse(R"({
            "master_control": {"enabled": false},
            "people": {
                "amy": {"name": "Amy", "email": "amy@team.test", "availability": "active", "dot": "🔴"},
                "bob": {"name": "Bob", "email": " Bob@Team.test", "availability": "active", "dot": " 🔵 "},
                "cat": {"name": "", "email": "cat@team.test", "availability": "active"}
            },
            "rules": [
                {"type": "direct_override"},
                {"type": "sticky_thread", "enabled": true, "ttl_hours": 48},
                {"type": "round_robin"}
            ]
        })");
    }

    static ojson message(const std::string& from = "customer@shop.test", const std::string& subject = "Hello",
                         const std::string& conversation = "conv-1")
    {
        ojson m = ojson::object();
        m["id"] = "m1";
        m["conversationId"] = conversation;
        m["subject"] = subject;
        m["from"] = {{"emailAddress", {{"address", from}}}};
        // This address belongs to nobody in the people list, so the default message has no copied
        // member.
        m["toRecipients"] = ojson::array({ojson{{"emailAddress", {{"address", "inbox@team.test"}}}}});
        m["ccRecipients"] = ojson::array();
        m["bodyPreview"] = "Please help";
        m["body"] = {{"contentType", "text"}, {"content", "Please help"}};
        return m;
    }

    // The rule goes to the end of the list, which is why a test can reach it afterwards through
    // rules.back().
    static void add_rule(ojson& cfg, const char* rule) { cfg["rules"].push_back(ojson::parse(rule)); }

    // Builds a new engine for each call, so a change made to the configuration between two calls
    // takes effect, and the state is what carries over.
    static ojson decide(const ojson& cfg, const ojson& msg, json& state)
    {
        RoutingEngine engine(cfg);
        return process(engine, msg, state);
    }
    // For tests that care only about which step decided. The state is still updated, just as with
    // decide().
    static std::string reason(const ojson& cfg, const ojson& msg, json& state)
    {
        return decide(cfg, msg, state)["reason"].get<std::string>();
    }

    // Tests compare whole entries against this, so an entry written by the engine must hold
    // exactly these two fields. The owner is stored by person id, not by display name.
    static json sticky_entry(const std::string& who, double ts) { return json{{"assignee", who}, {"ts", ts}}; }

    // A hold gives the message to nobody, forwards nothing and leaves it where it is. Further
    // fields are not checked here, because some holds also report a skipped sticky owner or the
    // details of a return.
    static void expect_hold(const ojson& d, const std::string& reason)
    {
        EXPECT_EQ(d["reason"], reason);
        EXPECT_TRUE(d["assignee"].is_null());
        EXPECT_TRUE(d["forward_to"].is_null());
        EXPECT_EQ(d["categories"], ojson::array());
        EXPECT_EQ(d["prefix"], "");
        EXPECT_EQ(d["move_to_allocated"], false);
    }

    // Keys come out in the order in which the record stores them, so comparing the list checks the
    // field order as well as the set of fields.
    static std::vector<std::string> keys(const ojson& d)
    {
        std::vector<std::string> out;
        for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
        return out;
    }

    // Optional because the clock is set in SetUp() and can be replaced in the middle of a test. As
    // a fixture member it ends with its test.
    std::optional<ScopedClock> clock_;
};

// With an empty state the rotation starts at index 0, so Amy is picked and bob, at index 1, is
// next. The same decision writes an entry for the thread and one for the sender, and it writes the
// skipped flag as false even though no sticky owner was involved.
TEST_F(EngineTest, RoundRobinDecisionHasTheFullShape)
{
    json state = json::object();
    ojson d = decide(config(), message(), state);
    // These six fields, in this order, are the base record; other kinds of decision append theirs
    // after them.
    EXPECT_EQ(keys(d), (std::vector<std::string>{"assignee", "reason", "forward_to", "categories", "prefix",
                                                 "move_to_allocated"}));
    EXPECT_EQ(d["assignee"], "Amy");
    EXPECT_EQ(d["reason"], "RR");
    EXPECT_EQ(d["forward_to"], "amy@team.test");
    EXPECT_EQ(d["categories"], ojson::array());
    EXPECT_EQ(d["prefix"], "[🔴 Amy] ");
    EXPECT_EQ(d["move_to_allocated"], true);

    EXPECT_EQ(state["ptr"], 1);
    EXPECT_EQ(state["rr_next_general"], "bob");
    EXPECT_EQ(state["_sticky_skipped_inactive"], false);
    EXPECT_EQ(state["sticky"]["thread:conv-1"], sticky_entry("amy", now_s()));
    EXPECT_EQ(state["sticky"]["sender:customer@shop.test"], sticky_entry("amy", now_s()));
}

// Cat's name is empty, so the id stands in for it, and without a dot the prefix is just "[cat] ".
// Bob's dot is trimmed for the prefix, while his address is forwarded with its space and capital
// letter. The fourth message wraps round to Amy.
TEST_F(EngineTest, RoundRobinGoesRoundWithNamesDotsAndAddressesAsStored)
{
    json state = json::object();
    struct Step {
        const char* from;
        const char* assignee;
        const char* prefix;
        const char* forward_to;
    } steps[] = {{"a@x.test", "Amy", "[🔴 Amy] ", "amy@team.test"},
                 {"b@x.test", "Bob", "[🔵 Bob] ", " Bob@Team.test"},
                 {"c@x.test", "cat", "[cat] ", "cat@team.test"},
                 {"d@x.test", "Amy", "[🔴 Amy] ", "amy@team.test"}};
    RoutingEngine engine(config());
    for (const auto& s : steps) {
        SCOPED_TRACE(s.from);
        // A new sender and a new conversation each time keep stickiness from deciding instead of
        // the rotation.
        ojson d = process(engine, message(s.from, "Hi", std::string("conv-") + s.from), state);
        EXPECT_EQ(d["reason"], "RR");
        EXPECT_EQ(d["assignee"], s.assignee);
        EXPECT_EQ(d["prefix"], s.prefix);
        EXPECT_EQ(d["forward_to"], s.forward_to);
    }
}

// A start later than the end makes a window over midnight, and its early hours belong to the day
// before: Tuesday 02:00 counts as Monday's night. Outside such a window the reason is off hours,
// even on a wrong day. In a day window the day is checked before the hour, so Tuesday 20:00
// reports the day. The start is included and the end is not, so equal times leave an empty window.
// A missing "enabled" counts as on, and a disabled schedule is not checked for readable times.
TEST_F(EngineTest, ScheduleDecidesWhetherAnythingRoutes)
{
    struct Row {
        const char* name;
        const char* schedule;
        const char* when;
        const char* expected;
    } rows[] = {
        {"night window, Monday late", R"({"days": ["mon"], "start": "22:00", "end": "06:00"})", "2024-01-01T23:00", "RR"},
        {"night window, Tuesday early (yesterday Monday)", R"({"days": ["mon"], "start": "22:00", "end": "06:00"})",
         "2024-01-02T02:00", "RR"},
        {"night window, Tuesday late", R"({"days": ["mon"], "start": "22:00", "end": "06:00"})", "2024-01-02T23:00",
         "MASTER_OFF_HOURS"},
        {"night window, Monday midday", R"({"days": ["mon"], "start": "22:00", "end": "06:00"})", "2024-01-01T12:00",
         "MASTER_OFF_HOURS"},
        {"night window, empty days", R"({"days": [], "start": "22:00", "end": "06:00"})", "2024-01-03T05:59", "RR"},
        {"day window, wrong day", R"({"days": ["mon"], "start": "09:00", "end": "17:00"})", "2024-01-02T10:00",
         "MASTER_OFF_DAY"},
        {"day window, wrong day and hour", R"({"days": ["mon"], "start": "09:00", "end": "17:00"})", "2024-01-02T20:00",
         "MASTER_OFF_DAY"},
        {"day window, empty days routes any day", R"({"days": [], "start": "09:00", "end": "17:00"})",
         "2024-01-02T10:00", "RR"},
        {"day window, missing days routes any day", R"({"start": "09:00", "end": "17:00"})", "2024-01-07T10:00", "RR"},
        {"day window, start inclusive", R"({"days": ["mon"], "start": "09:00", "end": "17:00"})", "2024-01-01T09:00",
         "RR"},
        {"day window, end exclusive", R"({"days": ["mon"], "start": "09:00", "end": "17:00"})", "2024-01-01T17:00",
         "MASTER_OFF_HOURS"},
        {"day codes compared as written", R"({"days": ["MON"], "start": "09:00", "end": "17:00"})", "2024-01-01T10:00",
         "MASTER_OFF_DAY"},
        {"start equals end", R"({"days": [], "start": "09:00", "end": "09:00"})", "2024-01-01T09:00",
         "MASTER_OFF_HOURS"},
        {"missing start", R"({"end": "17:00"})", "2024-01-01T10:00", "MASTER_INVALID_HOURS"},
        {"unreadable end", R"({"start": "09:00", "end": "5pm"})", "2024-01-01T10:00", "MASTER_INVALID_HOURS"},
        {"start of the wrong kind", R"({"start": 900, "end": "17:00"})", "2024-01-01T10:00", "MASTER_INVALID_HOURS"},
        {"empty schedule holds everything", R"({})", "2024-01-01T10:00", "MASTER_INVALID_HOURS"},
        {"enabled true", R"({"enabled": true, "start": "09:00", "end": "17:00"})", "2024-01-01T10:00", "RR"},
        {"disabled schedule routes at any time", R"({"enabled": false, "start": "nine"})", "2024-01-07T03:00", "RR"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The clock has to be moved before the decision is made, since the schedule is compared
        // with the current time.
        at(row.when);
        ojson cfg = config();
        cfg["master_control"] = ojson::parse(row.schedule);
        json state = json::object();
        ojson d = decide(cfg, message(), state);
        EXPECT_EQ(d["reason"], row.expected);
        if (std::string(row.expected) != "RR") {
            expect_hold(d, row.expected);
            // A hold by schedule comes so early that even the skipped flag, which other decisions
            // write, is not there.
            EXPECT_EQ(state, json::object()) << "a schedule hold leaves the state alone";
        }
    }

    // A document without any schedule holds every message.
    ojson cfg = config();
    // A missing schedule is treated like an empty one, with no readable hours, and not like a
    // disabled one.
    cfg.erase("master_control");
    json state = json::object();
    EXPECT_EQ(reason(cfg, message(), state), "MASTER_INVALID_HOURS");
}

// Three levels matter here: "active" people get general mail, "available" ones only special and
// copied mail, and "off" ones nothing. The hold for no effective users applies only when nobody is
// left on the first two levels.
TEST_F(EngineTest, NobodyRoutingHoldsUnlessACopiedMemberIsAvailable)
{
    ojson cfg = config();
    // The structured binding refers to the values inside the document, so the assignment changes
    // the configuration itself.
    for (auto& [id, p] : cfg["people"].items()) p["availability"] = "off";
    json state = json::object();
    ojson d = decide(cfg, message(), state);
    expect_hold(d, "NO_EFFECTIVE_ACTIVE_USERS");
    EXPECT_EQ(state["_sticky_skipped_inactive"], false);

    cfg["people"]["bob"]["availability"] = "available";
    ojson m = message();
    // A recipient may be a bare string instead of an address object, and it is compared trimmed
    // and without regard to case.
    m["ccRecipients"] = ojson::array({"BOB@team.test "});
    d = decide(cfg, m, state);
    EXPECT_EQ(d["reason"], "CC_DIRECT");
    EXPECT_EQ(d["assignee"], "Bob");

    // Available but not copied: only special and copied mail, so the general pool is empty.
    d = decide(cfg, message(), state);
    // The copied decision just before stored bob as the sticky owner in this same state. He is
    // available but not active, so he is passed over and the flag is added as the last field.
    EXPECT_EQ(keys(d).back(), "sticky_skipped_inactive");
    expect_hold(d, "NO_GENERAL_RR_USERS");
}

// 2024-01-05 is a Friday. Cat is the only one who can route, so the outcome follows her hours
// alone: Saturday 05:59 still belongs to Friday's window, 06:00 is already outside it, and
// Thursday night is not a listed day.
TEST_F(EngineTest, WorkingHoursOverMidnightDecideWhoIsActive)
{
    ojson cfg = config();
    cfg["people"]["amy"]["availability"] = "off";
    cfg["people"]["bob"]["availability"] = "off";
    cfg["people"]["cat"] = ojson::parse(R"({"name": "Cat", "email": "cat@team.test", "availability": "active",
        "auto_hours_enabled": true, "work_hours": {"days": ["fri"], "start": "22:00", "end": "06:00"}})");
    struct Row {
        const char* when;
        const char* expected;
    } rows[] = {{"2024-01-05T23:30", "RR"},
                {"2024-01-06T05:59", "RR"},
                {"2024-01-06T06:00", "NO_EFFECTIVE_ACTIVE_USERS"},
                {"2024-01-04T23:30", "NO_EFFECTIVE_ACTIVE_USERS"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.when);
        at(row.when);
        json state = json::object();
        EXPECT_EQ(reason(cfg, message(), state), row.expected);
    }

    // The engine compares day codes exactly as stored.
    at("2024-01-05T23:30");
    // "FRI" does not equal "fri", so cat counts as inactive although the time lies inside her
    // window.
    cfg["people"]["cat"]["work_hours"]["days"] = ojson::array({"FRI"});
    RoutingEngine engine(cfg);
    EXPECT_TRUE(engine.get_active_people().empty());
    EXPECT_EQ(engine.get_inactive_people(), (std::vector<std::string>{"amy", "bob", "cat"}));
}

// The three lists split the people by availability. A null record counts as inactive instead of
// failing, and "active": true works as active when "availability" is absent.
TEST_F(EngineTest, PeopleListsFollowEffectiveAvailabilityInPeopleOrder)
{
    ojson cfg = config();
    cfg["people"]["amy"]["availability"] = "available";
    cfg["people"]["dan"] = nullptr;
    cfg["people"]["eve"] = ojson::parse(R"({"active": true})");
    RoutingEngine engine(cfg);
    EXPECT_EQ(engine.get_active_people(), (std::vector<std::string>{"bob", "cat", "eve"}));
    EXPECT_EQ(engine.get_available_people(), (std::vector<std::string>{"amy"}));
    EXPECT_EQ(engine.get_inactive_people(), (std::vector<std::string>{"dan"}));
}

// The limit is inclusive: 48 hours are 172800 seconds, so an entry of exactly that age still
// decides, and one of 172801 seconds falls through to the rotation.
TEST_F(EngineTest, StickyTimeToLiveBoundary)
{
    struct Row {
        const char* name;
        double age;
        const char* expected;
    } rows[] = {{"exactly 48 hours old is used", 48 * 3600.0, "STICKY_THREAD:48h"},
                {"48 hours and one second is ignored", 48 * 3600.0 + 1, "RR"},
                {"fresh", 0, "STICKY_THREAD:48h"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json state = json::object();
        state["sticky"]["thread:conv-1"] = sticky_entry("cat", now_s() - row.age);
        ojson d = decide(config(), message(), state);
        EXPECT_EQ(d["reason"], row.expected);
        if (std::string(row.expected) != "RR") {
            EXPECT_EQ(d["assignee"], "cat");
            EXPECT_EQ(d["forward_to"], "cat@team.test");
            // A hit does not renew the entry.
            EXPECT_EQ(state["sticky"]["thread:conv-1"]["ts"], now_s() - row.age);
            // A sticky hit must not use up anybody's turn, so the general pointer is not even
            // created.
            EXPECT_FALSE(state.contains("ptr"));
        }
    }
}

// Both entries are at most 900 seconds old and thus well within the 48 hours, so only their order
// in time decides. In the first row the thread entry is 900 seconds old and the sender entry 800,
// so the sender's owner Bob wins.
TEST_F(EngineTest, StickyPrefersTheMoreRecentEntryAndThreadOnATie)
{
    struct Row {
        const char* name;
        double thread_ts;
        double sender_ts;
        const char* expected;
        const char* assignee;
    } rows[] = {{"sender newer", 100, 200, "STICKY_SENDER:48h", "Bob"},
                {"thread newer", 200, 100, "STICKY_THREAD:48h", "cat"},
                {"equal: thread wins", 150, 150, "STICKY_THREAD:48h", "cat"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json state = json::object();
        state["sticky"]["thread:conv-1"] = sticky_entry("cat", now_s() - 1000 + row.thread_ts);
        state["sticky"]["sender:customer@shop.test"] = sticky_entry("bob", now_s() - 1000 + row.sender_ts);
        ojson d = decide(config(), message(), state);
        EXPECT_EQ(d["reason"], row.expected);
        EXPECT_EQ(d["assignee"], row.assignee);
    }
}

// The hours in the reason text show which limit was really applied. The largest value would
// overflow a 64-bit integer if it were turned into seconds by plain multiplication, yet it must
// work and be printed in full.
TEST_F(EngineTest, StickyRuleSettings)
{
    struct Row {
        const char* name;
        const char* rule;
        const char* expected;
    } rows[] = {
        {"ttl as text", R"({"type": "sticky_thread", "ttl_hours": "12"})", "STICKY_THREAD:12h"},
        {"ttl below 1 counts as 48", R"({"type": "sticky_thread", "ttl_hours": 0})", "STICKY_THREAD:48h"},
        {"unreadable ttl counts as 48", R"({"type": "sticky_thread", "ttl_hours": "long"})", "STICKY_THREAD:48h"},
        {"huge ttl", R"({"type": "sticky_thread", "ttl_hours": 9223372036854775807})",
         "STICKY_THREAD:9223372036854775807h"},
        {"type read trimmed and lower-cased", R"({"type": " Sticky_Thread "})", "STICKY_THREAD:48h"},
        {"disabled rule", R"({"type": "sticky_thread", "enabled": false})", "RR"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = config();
        // This replaces the whole list, so the base sticky rule cannot answer in place of the one
        // under test. The row with the disabled rule also shows that the rotation works without a
        // "round_robin" rule in the list.
        cfg["rules"] = ojson::array({ojson::parse(row.rule)});
        json state = json::object();
        // One hour old, so it is within each limit used in the rows, the shortest being 12 hours.
        state["sticky"]["thread:conv-1"] = sticky_entry("cat", now_s() - 3600);
        EXPECT_EQ(reason(cfg, message(), state), row.expected);
    }
}

// An owner who exists but is not active is passed over, and the message goes on to the next steps.
// The decision reports this so that the change of owner can be seen.
TEST_F(EngineTest, StickyOwnerWhoIsNotActiveIsSkippedAndFlagged)
{
    ojson cfg = config();
    cfg["people"]["cat"]["availability"] = "available";
    json state = json::object();
    state["sticky"]["thread:conv-1"] = sticky_entry("cat", now_s());
    ojson d = decide(cfg, message(), state);
    EXPECT_EQ(d["reason"], "RR");
    EXPECT_EQ(d["assignee"], "Amy");
    EXPECT_EQ(d["sticky_skipped_inactive"], true);
    // The flag is reported in the decision and is false again in the state, so it cannot leak into
    // the next message.
    EXPECT_EQ(state["_sticky_skipped_inactive"], false);
    // The new owner takes the thread over.
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "amy");

    // An unknown person raises no flag.
    json other = json::object();
    other["sticky"]["thread:conv-1"] = sticky_entry("zed", now_s());
    d = decide(cfg, message(), other);
    EXPECT_FALSE(d.contains("sticky_skipped_inactive"));

    // With nobody in the general pool the hold reports the flag.
    cfg["people"]["amy"]["availability"] = "off";
    cfg["people"]["bob"]["availability"] = "off";
    json third = json::object();
    third["sticky"]["thread:conv-1"] = sticky_entry("amy", now_s());
    d = decide(cfg, message(), third);
    expect_hold(d, "NO_GENERAL_RR_USERS");
    EXPECT_EQ(d["sticky_skipped_inactive"], true);
    EXPECT_EQ(third["_sticky_skipped_inactive"], false);
    // With an empty pool there is no next person, and the stored name is cleared so that no stale
    // one remains.
    EXPECT_EQ(third["rr_next_general"], "");
}

// Amy is found among the To recipients and Bob in a copy field that is a single string instead of
// a list. Two copied members share the message, so there is no one address to forward to, and the
// names and dots are joined in the assignee and the prefix.
TEST_F(EngineTest, CopiedMembersFirstByDefault)
{
    ojson cfg = config();
    ojson m = message();
    m["toRecipients"].push_back(ojson{{"emailAddress", {{"address", " AMY@team.test"}}}});
    m["ccRecipients"] = "bob@team.test";
    json state = json::object();
    state["sticky"]["thread:conv-1"] = sticky_entry("cat", now_s());

    ojson d = decide(cfg, m, state);
    EXPECT_EQ(d["reason"], "CC_SHARED");
    EXPECT_EQ(d["assignee"], "Amy & Bob");
    EXPECT_TRUE(d["forward_to"].is_null());
    EXPECT_EQ(d["prefix"], "[🔴 Amy + 🔵 Bob] ");
    EXPECT_EQ(d["move_to_allocated"], true);
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "cat") << "a shared decision writes no stickiness";

    // The shared decision left the sticky entry for cat alone, so the same state can be used
    // again. With the switch off, stickiness is asked first and cat gets the message.
    cfg["prefer_cc_over_sticky"] = false;
    d = decide(cfg, m, state);
    EXPECT_EQ(d["reason"], "STICKY_THREAD:48h");
    EXPECT_EQ(d["assignee"], "cat");
}

// Being available is enough for copied mail, so Amy is named, while cat is off and left out. Had
// only one of the three been able to route, the decision would not be a shared one.
TEST_F(EngineTest, SharedDecisionNamesOnlyCopiedMembersWhoCanRoute)
{
    ojson cfg = config();
    cfg["people"]["amy"]["availability"] = "available";
    cfg["people"]["cat"]["availability"] = "off";
    ojson m = message();
    m["ccRecipients"] = ojson::array({"amy@team.test", "bob@team.test", "cat@team.test"});
    json state = json::object();
    ojson d = decide(cfg, m, state);
    EXPECT_EQ(d["reason"], "CC_SHARED");
    EXPECT_EQ(d["assignee"], "Amy & Bob");
    EXPECT_EQ(d["prefix"], "[🔴 Amy + 🔵 Bob] ");
}

// A single copied member becomes the owner as in an ordinary assignment, including both sticky
// entries, but the general rotation does not move.
TEST_F(EngineTest, OneCopiedMemberGetsItDirectly)
{
    ojson m = message();
    m["ccRecipients"] = ojson::array({ojson{{"emailAddress", {{"address", "bob@team.test"}}}}});
    json state = json::object();
    ojson d = decide(config(), m, state);
    EXPECT_EQ(d["reason"], "CC_DIRECT");
    EXPECT_EQ(d["assignee"], "Bob");
    // An empty list and not null: Bob already has the message as a copy, and this sets the case
    // apart from a shared decision, which gives null.
    EXPECT_EQ(d["forward_to"], ojson::array());
    EXPECT_EQ(d["prefix"], "[🔵 Bob] ");
    EXPECT_EQ(d["move_to_allocated"], true);
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "bob");
    EXPECT_EQ(state["sticky"]["sender:customer@shop.test"]["assignee"], "bob");
    EXPECT_FALSE(state.contains("ptr"));
}

// Bob is the only copied member and he is off. "hold" is read trimmed and lower-cased and stops
// the message, while "ignore" lets it go on to the rotation. The position of the copied step
// matters: when it comes first it holds despite a sticky owner, when it comes after stickiness the
// sticky owner gets the message, and the hold applies only if there is none.
TEST_F(EngineTest, CopiedMembersWhoAreOff)
{
    struct Row {
        const char* name;
        const char* behaviour;
        bool prefer_cc;
        bool sticky;
        const char* expected;
    } rows[] = {
        {"hold", " Hold ", true, true, "CC_OFF_HOLD"},
        {"ignore goes on", "ignore", true, false, "RR"},
        {"hold after sticky when copied members come last", "hold", false, true, "STICKY_THREAD:48h"},
        {"hold in the late step", "hold", false, false, "CC_OFF_HOLD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = config();
        cfg["people"]["bob"]["availability"] = "off";
        cfg["cc_off_behaviour"] = row.behaviour;
        cfg["prefer_cc_over_sticky"] = row.prefer_cc;
        ojson m = message();
        m["ccRecipients"] = ojson::array({"bob@team.test"});
        json state = json::object();
        if (row.sticky) state["sticky"]["thread:conv-1"] = sticky_entry("cat", now_s());
        ojson d = decide(cfg, m, state);
        EXPECT_EQ(d["reason"], row.expected);
        if (std::string(row.expected) == "CC_OFF_HOLD") expect_hold(d, "CC_OFF_HOLD");
    }
}

// Amy and Bob are both copied, which would normally give a shared decision. A matching special
// rule can narrow this to one person, but only if exactly one of its people is copied: the group
// [bob, cat] leaves Bob, while [amy, bob] leaves two and the message stays shared. The rule name
// appears in this reason as written, so the spaces around " Billing " are kept.
TEST_F(EngineTest, SpecialistAmongCopiedMembers)
{
    struct Row {
        const char* name;
        const char* rule;
        const char* expected;
        const char* assignee;
    } rows[] = {
        {"single target copied", R"({"type": "special", "name": " Billing ", "keywords": ["invoice"], "target": "bob"})",
         "SPECIAL_CC_OVERRIDE: Billing ", "Bob"},
        {"round robin with one copied group member",
         R"({"type": "special", "name": "Billing", "keywords": ["invoice"], "route_mode": "round_robin",
             "target_group": ["bob", "cat"]})",
         "SPECIAL_CC_OVERRIDE:Billing", "Bob"},
        {"round robin with two copied group members",
         R"({"type": "special", "name": "Billing", "keywords": ["invoice"], "route_mode": "round_robin",
             "target_group": ["amy", "bob"]})",
         "CC_SHARED", "Amy & Bob"},
        {"unnamed rule", R"({"type": "special", "keywords": ["invoice"], "target": "amy"})", "SPECIAL_CC_OVERRIDE:UNNAMED",
         "Amy"},
        {"keyword does not match", R"({"type": "special", "name": "Billing", "keywords": ["refund"], "target": "bob"})",
         "CC_SHARED", "Amy & Bob"},
        {"target not copied", R"({"type": "special", "name": "Billing", "keywords": ["invoice"], "target": "cat"})",
         "CC_SHARED", "Amy & Bob"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = config();
        cfg["specialist_overrides_cc"] = true;
        add_rule(cfg, row.rule);
        ojson m = message("customer@shop.test", "Invoice 42");
        m["ccRecipients"] = ojson::array({"amy@team.test", "bob@team.test"});
        json state = json::object();
        ojson d = decide(cfg, m, state);
        EXPECT_EQ(d["reason"], row.expected);
        EXPECT_EQ(d["assignee"], row.assignee);
        // An override is stored as an ordinary assignment in the state, but unlike a plain special
        // decision its record has no rule name field.
        if (std::string(row.expected).starts_with("SPECIAL_CC_OVERRIDE")) {
            EXPECT_FALSE(d.contains("special_rule"));
            // The decision shows the display name and the state holds the id, so the two have to
            // be translated before they can be compared.
            EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], d["assignee"] == "Bob" ? "bob" : "amy");
        }
    }

    // Without the switch the plain copied handling applies.
    ojson cfg = config();
    add_rule(cfg, R"({"type": "special", "name": "Billing", "keywords": ["invoice"], "target": "bob"})");
    ojson m = message("customer@shop.test", "Invoice 42");
    m["ccRecipients"] = ojson::array({"amy@team.test", "bob@team.test"});
    json state = json::object();
    EXPECT_EQ(reason(cfg, m, state), "CC_SHARED");
    // A second key turns on the same behaviour, and a non-zero number counts as true. The state
    // can be reused because the shared decision before it stored no owner.
    cfg["special_overrides_copied"] = 1;
    EXPECT_EQ(reason(cfg, m, state), "SPECIAL_CC_OVERRIDE:Billing");
}

// Matching ignores case and treats the hyphen like a space, so "Vat-Return" meets "VAT return".
// The record gives the keyword as configured, only trimmed, and not as it was found in the mail.
// The rule name and the target id are trimmed as well.
TEST_F(EngineTest, SingleSpecialRule)
{
    ojson cfg = config();
    add_rule(cfg, R"({"type": "special", "name": " VAT ", "keywords": ["  VAT return  "], "route_mode": "single",
                      "target": " cat "})");
    json state = json::object();
    ojson d = decide(cfg, message("customer@shop.test", "Vat-Return due"), state);
    // The rule name and the keyword come after the six base fields, and only decisions that have
    // them carry them.
    EXPECT_EQ(keys(d), (std::vector<std::string>{"assignee", "reason", "forward_to", "categories", "prefix",
                                                 "move_to_allocated", "special_rule", "special_keyword"}));
    EXPECT_EQ(d["reason"], "SPECIAL:VAT");
    EXPECT_EQ(d["assignee"], "cat");
    EXPECT_EQ(d["special_rule"], "VAT");
    EXPECT_EQ(d["special_keyword"], "VAT return");
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "cat");
    EXPECT_EQ(state["sticky"]["sender:customer@shop.test"]["assignee"], "cat");

    // An "available" specialist still receives special mail; one who is off does not.
    cfg["people"]["cat"]["availability"] = "available";
    json fresh = json::object();
    // A new sender and conversation for each of these messages, because the first one made cat the
    // sticky owner in this state.
    EXPECT_EQ(reason(cfg, message("other@shop.test", "VAT return", "c2"), fresh), "SPECIAL:VAT");
    cfg["people"]["cat"]["availability"] = "off";
    // With its only target off, the rule is passed over and the message takes the general path
    // instead of being held.
    EXPECT_EQ(reason(cfg, message("third@shop.test", "VAT return", "c3"), fresh), "RR");
}

// The word stands only in the HTML body, while the subject and the preview do not contain it, so
// the rule finds nothing. Once the same content is declared as text, it is searched and matches.
TEST_F(EngineTest, SpecialRulesOnlySeeThePlainTextOfHtmlMail)
{
    ojson cfg = config();
    add_rule(cfg, R"({"type": "special", "name": "VAT", "keywords": ["vat"], "target": "cat"})");
    ojson m = message();
    m["body"] = {{"contentType", "HTML"}, {"content", "<p>VAT</p>"}};
    json state = json::object();
    EXPECT_EQ(reason(cfg, m, state), "RR");
    m["body"]["contentType"] = "text";
    // The first decision stored an owner for this conversation, who would win by stickiness if the
    // state were used again.
    json fresh = json::object();
    EXPECT_EQ(reason(cfg, m, fresh), "SPECIAL:VAT");
}

// The subject would match the keyword, so each row fails for the reason its name gives. A rule
// that cannot be used or has no one to give the message to is skipped, and the message ends in the
// general rotation.
TEST_F(EngineTest, SpecialRulesThatArePassedOver)
{
    struct Row {
        const char* name;
        const char* rule;
    } rows[] = {
        {"disabled", R"({"type": "special", "name": "VAT", "enabled": false, "keywords": ["vat"], "target": "cat"})"},
        {"no keywords", R"({"type": "special", "name": "VAT", "keywords": [], "target": "cat"})"},
        {"keywords of the wrong kind", R"({"type": "special", "name": "VAT", "keywords": "vat", "target": "cat"})"},
        {"unknown mode", R"({"type": "special", "name": "VAT", "keywords": ["vat"], "route_mode": "group",
                             "target_group": ["cat"]})"},
        {"unknown target", R"({"type": "special", "name": "VAT", "keywords": ["vat"], "target": "zed"})"},
        {"empty round-robin group", R"({"type": "special", "name": "VAT", "keywords": ["vat"],
                                        "route_mode": "round_robin", "target_group": ["zed"]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = config();
        add_rule(cfg, row.rule);
        json state = json::object();
        EXPECT_EQ(reason(cfg, message("customer@shop.test", "VAT"), state), "RR");
    }
}

// zed is not in the people list, so the group in use is [bob, cat]. The counter goes 0, 1, 0,
// which picks Bob, cat and Bob and leaves 1 stored.
TEST_F(EngineTest, RoundRobinSpecialRuleRotatesItsGroup)
{
    ojson cfg = config();
    add_rule(cfg, R"({"type": "special", "name": "VAT", "keywords": ["vat"], "route_mode": " Round_Robin ",
                      "target_group": ["bob", "zed", "cat"]})");
    json state = json::object();
    RoutingEngine engine(cfg);
    const char* expected[] = {"Bob", "cat", "Bob"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The keyword matches each time; the changing sender and conversation keep the first pick
        // from becoming the sticky owner of the rest.
        ojson d = process(engine, message("c" + std::to_string(i) + "@shop.test", "VAT", "v" + std::to_string(i)), state);
        EXPECT_EQ(d["reason"], "SPECIAL_RR:VAT");
        EXPECT_EQ(d["assignee"], expected[i]);
        EXPECT_EQ(d["special_keyword"], "vat");
    }
    EXPECT_EQ(state["rr_groups"]["VAT"], 1);
    EXPECT_FALSE(state.contains("ptr")) << "the general rotation does not move";

    // cat is off now: the group is [bob] and the counter restarts within it.
    cfg["people"]["cat"]["availability"] = "off";
    ojson d = decide(cfg, message("c9@shop.test", "VAT", "v9"), state);
    EXPECT_EQ(d["assignee"], "Bob");
    // The stored 1 becomes 1 mod 1 = 0 in the smaller group, and the next value is (0 + 1) mod 1 =
    // 0.
    EXPECT_EQ(state["rr_groups"]["VAT"], 0);
}

// By default the known owner keeps the conversation even if a special rule matches. The switch
// turns the order round, and the specialist then replaces the owner for later messages too.
TEST_F(EngineTest, StickinessAndSpecialRulesOrder)
{
    ojson cfg = config();
    add_rule(cfg, R"({"type": "special", "name": "VAT", "keywords": ["vat"], "target": "amy"})");
    json state = json::object();
    state["sticky"]["thread:conv-1"] = sticky_entry("bob", now_s());
    EXPECT_EQ(reason(cfg, message("customer@shop.test", "VAT"), state), "STICKY_THREAD:48h");
    cfg["special_overrides_sticky"] = true;
    EXPECT_EQ(reason(cfg, message("customer@shop.test", "VAT"), state), "SPECIAL:VAT");
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "amy");
}

// Amy is active but reserved, so the rotation runs over [bob, cat]. Four messages take it round
// twice, enough to show that her turn does not come up later either.
TEST_F(EngineTest, SpecialOnlyMembersStayOutOfTheGeneralRotation)
{
    ojson cfg = config();
    add_rule(cfg, R"({"type": "special", "name": "VAT", "keywords": ["vat"], "target": "amy",
                      "special_only_members": ["amy"]})");
    json state = json::object();
    RoutingEngine engine(cfg);
    for (int i = 0; i < 4; ++i) {
        ojson d = process(engine, message("c" + std::to_string(i) + "@x.test", "Hi", "g" + std::to_string(i)), state);
        EXPECT_NE(d["assignee"], "Amy");
    }
    // Members are reserved only while their rule is enabled; after this Amy is back at index 0 and
    // gets the first message.
    cfg["rules"].back()["enabled"] = false;
    json fresh = json::object();
    EXPECT_EQ(decide(cfg, message(), fresh)["assignee"], "Amy");
}

// The rows cover where a filter's words, name, prefix and forwarding come from and what replaces
// them. Phrases are used first and keywords only if the phrases are empty. A blank name becomes
// JUNK and a missing or empty prefix "[JUNK] ". Forwarding accepts one address or a list, trims
// the addresses and drops blanks and values that are not text; if nothing usable is left, the
// result is null.
TEST_F(EngineTest, Filters)
{
    struct Row {
        const char* name;
        const char* rule;
        const char* colour_code;  // "missing", "true" or "false"
        const char* expected_reason;
        const char* expected_prefix;
        // JSON text that is parsed before the comparison. Rows that expect "RR" leave it empty,
        // which would not parse.
        const char* expected_forward;
    } rows[] = {
        {"empty prefix falls back", R"({"type": "filter", "name": "Junk mail", "phrases": ["unsubscribe"], "prefix": ""})",
         "missing", "FILTER:Junk mail", "[JUNK] ", "null"},
        {"prefix trimmed", R"({"type": "filter", "name": "News", "phrases": ["unsubscribe"], "prefix": " [NEWS] "})",
         "true", "FILTER:News", "[NEWS]", "null"},
        {"no colour coding, no prefix", R"({"type": "filter", "name": "News", "phrases": ["unsubscribe"], "prefix": "[N] "})",
         "false", "FILTER:News", "", "null"},
        {"blank name", R"({"type": "filter", "name": "  ", "phrases": ["unsubscribe"]})", "missing", "FILTER:JUNK",
         "[JUNK] ", "null"},
        {"keywords when phrases are empty", R"({"type": "filter", "name": "K", "phrases": [], "keywords": ["unsubscribe"]})",
         "missing", "FILTER:K", "[JUNK] ", "null"},
        {"forward to one address", R"({"type": "filter", "name": "F", "phrases": ["unsubscribe"], "forward_to": " a@x.test "})",
         "missing", "FILTER:F", "[JUNK] ", R"(["a@x.test"])"},
        {"forward to a list", R"({"type": "filter", "name": "F", "phrases": ["unsubscribe"],
                                  "forward_to": [" a@x.test", " ", 5, "b@x.test"]})",
         "missing", "FILTER:F", "[JUNK] ", R"(["a@x.test", "b@x.test"])"},
        {"forward to an empty list", R"({"type": "filter", "name": "F", "phrases": ["unsubscribe"], "forward_to": []})",
         "missing", "FILTER:F", "[JUNK] ", "null"},
        {"forward to something else", R"({"type": "filter", "name": "F", "phrases": ["unsubscribe"], "forward_to": 7})",
         "missing", "FILTER:F", "[JUNK] ", "null"},
        {"disabled", R"({"type": "filter", "name": "F", "enabled": false, "phrases": ["unsubscribe"]})", "missing", "RR",
         "", ""},
        {"phrases as a string", R"({"type": "filter", "name": "F", "phrases": "unsubscribe"})", "missing", "RR", "", ""},
        {"phrase not in the text", R"({"type": "filter", "name": "F", "phrases": ["lottery"]})", "missing", "RR", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = config();
        // Leaving the key out is a case of its own: the prefix is then written, just as with true.
        if (std::string(row.colour_code) != "missing") cfg["colour_code_original"] = ojson::parse(row.colour_code);
        add_rule(cfg, row.rule);
        ojson m = message();
        // Filters read the full text, HTML markup included.
        m["body"] = {{"contentType", "html"}, {"content", "<a href=\"x\">Unsubscribe</a>"}};
        json state = json::object();
        ojson d = decide(cfg, m, state);
        EXPECT_EQ(d["reason"], row.expected_reason);
        // No filter applied, so the message was assigned in the ordinary way and the checks below
        // would be wrong for it.
        if (std::string(row.expected_reason) == "RR") continue;
        EXPECT_TRUE(d["assignee"].is_null());
        EXPECT_EQ(d["prefix"], row.expected_prefix);
        EXPECT_EQ(d["forward_to"], ojson::parse(row.expected_forward));
        EXPECT_EQ(d["move_to_allocated"], false);
        EXPECT_FALSE(state.contains("ptr"));
        // Asking for a missing key creates a null, which also counts as empty, so this holds
        // whether or not the engine created the object.
        EXPECT_TRUE(state["sticky"].empty());
    }
}

// Amy's address alone would lead to a direct copied decision; the matching phrase has to stop the
// message before that step is reached.
TEST_F(EngineTest, FiltersComeBeforeCopiedMembers)
{
    ojson cfg = config();
    add_rule(cfg, R"({"type": "filter", "name": "Spam", "phrases": ["lottery"]})");
    ojson m = message("x@y.test", "You won the lottery");
    m["ccRecipients"] = ojson::array({"amy@team.test"});
    json state = json::object();
    EXPECT_EQ(reason(cfg, m, state), "FILTER:Spam");
}

// The engine's per-rule keyword sets must answer exactly as the matching module does.
TEST(KeywordSetTest, AgreesWithMatchedKeyword)
{
    const char* texts[] = {"Vat-Return due", "a/b", "a b", "x and y", "R&D budget", "Sales & Marketing",
                           "sales marketing", "concatenate", "Invoices attached", "", "... !!!", "and",
                           "Rückruf erbeten", "<p>VAT&nbsp;return</p>", "quiz", "a quiz", "zz quiz zz"};
    const char* lists[] = {R"(["  VAT return  "])", R"(["A and B"])", R"(["x y"])", R"(["r&d", "budget"])",
                           R"(["sales and marketing"])", R"(["cat"])", R"(["invoice"])", R"(["!!", "and"])",
                           R"([1, null, "  ", "RÜCKRUF"])", R"([])", R"(["nothing", "here"])",
                           R"(["vat return", "vat"])", R"(["quiz"])", R"(["qu", "iz"])", R"(["a quiz zz"])",
                           R"(["z"])"};
    for (const char* text : texts) {
        // Prepared once per text and given to both sides, so a difference can only come from the
        // matching itself.
        PreparedText prepared = PreparedText::from_normalised(normalise_for_matching(text));
        for (const char* list : lists) {
            SCOPED_TRACE(std::string(text) + " / " + list);
            ojson keywords = ojson::parse(list);
            EXPECT_EQ(KeywordSet(keywords).match(prepared), matched_keyword(prepared, keywords));
        }
    }
    // Agreement alone would also hold if both sides were wrong, so two answers are fixed here: the
    // keyword comes back trimmed with its own case, and keywords given as a bare string match
    // nothing.
    PreparedText prepared = PreparedText::from_normalised(normalise_for_matching("Vat-Return due"));
    EXPECT_EQ(KeywordSet(ojson::parse(R"(["  VAT return  "])")).match(prepared), "VAT return");
    EXPECT_EQ(KeywordSet(ojson("vat")).match(prepared), "");
}

// Covers messages that a person hands back for someone else to take. It builds on the base fixture
// and adds a message with a return record and a configuration with a VAT specialist, so that the
// tests can vary how the message came back, why it was assigned before and who returned it.
class ReturnToRotationTest : public EngineTest {
protected:
    static ojson returned(const char* source, const char* earlier_reason, const char* returned_by = "amy")
    {
        // The returned mail comes from Amy in a conversation of its own, "conv-return", while the
        // record names the customer's "conv-0". This lets the tests see which of them gets the new
        // owner. The subject contains the VAT keyword, so a special rule could match.
        ojson m = message("amy@team.test", "FW: VAT question", "conv-return");
        ojson r = ojson::object();
        r["validated"] = true;
        r["token"] = "abc123";
        // A null source leaves the field out altogether, which is a different case from an empty
        // text.
        if (source) r["return_source"] = source;
        // The added spaces check that the id is trimmed before it is used to leave the returner
        // out.
        r["returned_by"] = std::string(" ") + returned_by + " ";
        r["returned_by_email"] = "amy@team.test";
        r["original_assignee"] = "Amy";
        r["original_forward_to"] = "amy@team.test";
        r["original_reason"] = earlier_reason;
        r["special_rule"] = "VAT";
        r["special_keyword"] = "vat";
        r["original_sender"] = " Customer@Shop.test ";
        r["original_conversation_id"] = " conv-0 ";
        r["original_subject"] = "VAT question";
        r["original_reply_target"] = "customer@shop.test";
        r["original_cc"] = ojson::array({"boss@shop.test"});
        m["return_rotation"] = r;
        return m;
    }
    // cat is the only target of the rule, so switching cat off or letting cat be the returner
    // leaves the rule with nobody.
    static ojson config_with_vat()
    {
        ojson cfg = config();
        add_rule(cfg, R"({"type": "special", "name": "VAT", "keywords": ["vat"], "target": "cat"})");
        return cfg;
    }
};

// The earlier reason was special, recognised despite its case and spaces, and no source is given,
// so the special rules are not tried again although the subject matches. Without Amy the pool is
// [bob, cat]; pointer 0 picks Bob and moves on to cat.
TEST_F(ReturnToRotationTest, SpecialistReturnGoesToTheGeneralPoolWithoutTheReturner)
{
    json state = json::parse(R"({"ptr": 0})");
    ojson d = decide(config_with_vat(), returned(nullptr, " special:VAT "), state);
    EXPECT_EQ(keys(d),
              (std::vector<std::string>{"assignee", "reason", "forward_to", "categories", "prefix", "move_to_allocated",
                                        "return_to_rotation", "reallocation_reason", "returned_by",
                                        "returned_by_email", "original_assignee", "original_reason",
                                        "original_sender", "original_conversation_id", "original_subject",
                                        "special_rule", "special_keyword", "rotate_token", "original_reply_target",
                                        "original_cc"}));
    EXPECT_EQ(d["reason"], "RETURN_TO_ROTATION");
    EXPECT_EQ(d["assignee"], "Bob");
    EXPECT_EQ(d["forward_to"], " Bob@Team.test");
    EXPECT_EQ(d["move_to_allocated"], true);
    EXPECT_EQ(d["return_to_rotation"], true);
    EXPECT_EQ(d["reallocation_reason"], "RR");
    EXPECT_EQ(d["returned_by"], "amy");
    EXPECT_EQ(d["original_reason"], "special:VAT");
    EXPECT_EQ(d["original_sender"], "customer@shop.test");
    // These fields describe the new assignment, which came from the general rotation, so the rule
    // named in the return record is not repeated.
    EXPECT_EQ(d["special_rule"], "");
    EXPECT_EQ(d["special_keyword"], "");
    EXPECT_EQ(d["rotate_token"], "abc123");
    EXPECT_EQ(d["original_cc"], ojson::array({"boss@shop.test"}));

    // The pointer indexes the return pool [bob, cat].
    EXPECT_EQ(state["ptr"], 1);
    EXPECT_EQ(state["rr_next_general"], "cat");
    EXPECT_EQ(state["sticky"]["thread:conv-0"], sticky_entry("bob", now_s()));
    EXPECT_EQ(state["sticky"]["sender:customer@shop.test"], sticky_entry("bob", now_s()));
    // The new owner gets the customer's conversation, not the one in which the mail was handed
    // back.
    EXPECT_FALSE(state["sticky"].contains("thread:conv-return"));
}

// A returned direct copy may go to the specialist even if the earlier reason was special. The
// source is read trimmed and lower-cased. The record then names the rule that decided now, and the
// general rotation does not move.
TEST_F(ReturnToRotationTest, DirectCopyReturnCanGoToASpecialist)
{
    json state = json::object();
    ojson d = decide(config_with_vat(), returned(" Direct_Copy ", "SPECIAL:VAT"), state);
    EXPECT_EQ(d["reason"], "RETURN_TO_ROTATION");
    EXPECT_EQ(d["assignee"], "cat");
    EXPECT_EQ(d["reallocation_reason"], "SPECIAL:VAT");
    EXPECT_EQ(d["special_rule"], "VAT");
    EXPECT_EQ(d["special_keyword"], "vat");
    EXPECT_FALSE(state.contains("ptr"));

    // A marker return whose earlier reason was not special tries the special rules too.
    json other = json::object();
    EXPECT_EQ(decide(config_with_vat(), returned("marker", "RR"), other)["reallocation_reason"], "SPECIAL:VAT");

    // The specialist who hands the message back is not given it again.
    json third = json::object();
    d = decide(config_with_vat(), returned("direct_copy", "CC_DIRECT", "cat"), third);
    // With cat left out, the rule has no target and the general pool is [amy, bob], which starts
    // with Amy.
    EXPECT_EQ(d["reallocation_reason"], "RR");
    EXPECT_EQ(d["assignee"], "Amy");
}

// Without Amy the group is [bob], so the counter stays at (0 + 1) mod 1 = 0. The returner is taken
// out before the pick, not skipped after it.
TEST_F(ReturnToRotationTest, RoundRobinSpecialLeavesTheReturnerOut)
{
    ojson cfg = config();
    add_rule(cfg, R"({"type": "special", "name": "VAT", "keywords": ["vat"], "route_mode": "round_robin",
                      "target_group": ["amy", "bob"]})");
    json state = json::object();
    ojson d = decide(cfg, returned("direct_copy", "RR"), state);
    EXPECT_EQ(d["assignee"], "Bob");
    EXPECT_EQ(d["reallocation_reason"], "SPECIAL_RR:VAT");
    EXPECT_EQ(state["rr_groups"]["VAT"], 0);
}

// Amy is the only active person and also the returner, so the pool is empty and the message is
// held. The next person is cleared, but the pointer keeps its 2, and nobody is stored as sticky
// owner.
TEST_F(ReturnToRotationTest, NobodyElseToTakeIt)
{
    ojson cfg = config_with_vat();
    cfg["people"]["bob"]["availability"] = "off";
    cfg["people"]["cat"]["availability"] = "off";
    json state = json::parse(R"({"ptr": 2, "rr_next_general": "bob"})");
    ojson d = decide(cfg, returned("marker", "SPECIAL:VAT"), state);
    expect_hold(d, "RETURN_TO_ROTATION_NO_USERS");
    EXPECT_EQ(keys(d), (std::vector<std::string>{"assignee", "reason", "forward_to", "categories", "prefix",
                                                 "move_to_allocated", "return_to_rotation", "returned_by",
                                                 "returned_by_email", "original_assignee", "original_reason",
                                                 "special_rule", "special_keyword", "rotate_token",
                                                 "original_reply_target", "original_cc"}));
    EXPECT_EQ(d["returned_by"], "amy");
    // On a hold there is no new rule to report, so the name comes from the return record. A
    // successful return to the general rotation leaves this field empty.
    EXPECT_EQ(d["special_rule"], "VAT");
    EXPECT_EQ(d["rotate_token"], "abc123");
    EXPECT_EQ(state["rr_next_general"], "");
    EXPECT_EQ(state["ptr"], 2);
    EXPECT_TRUE(state["sticky"].empty());
}

TEST_F(ReturnToRotationTest, MissingFieldsAreEmptyAndUnvalidatedReturnsAreOrdinaryMail)
{
    ojson m = message();
    // The record holds little more than the returner, which is enough: amy is left out and Bob is
    // next. The copy list is a string instead of a list and is read as empty.
    m["return_rotation"] = {{"validated", true}, {"returned_by", "amy"}, {"original_cc", "x@y.test"}};
    json state = json::object();
    ojson d = decide(config(), m, state);
    EXPECT_EQ(d["reason"], "RETURN_TO_ROTATION");
    EXPECT_EQ(d["assignee"], "Bob");
    EXPECT_EQ(d["original_reason"], "");
    EXPECT_EQ(d["rotate_token"], "");
    EXPECT_EQ(d["original_cc"], ojson::array());
    EXPECT_EQ(state["sticky"].size(), 0u) << "no original conversation or sender to hand over";

    // Without validation the return record has no effect on the reason, even though it is
    // otherwise unchanged.
    m["return_rotation"]["validated"] = false;
    json fresh = json::object();
    EXPECT_EQ(reason(config(), m, fresh), "RR");
}

// A missing address does not take Amy out of the rotation. She is assigned and forward_to is null,
// so whoever uses the record must not assume that an assignee comes with an address.
TEST_F(EngineTest, PersonWithoutAddressIsAssignedWithoutForwarding)
{
    ojson cfg = config();
    cfg["people"]["amy"].erase("email");
    json state = json::object();
    ojson d = decide(cfg, message(), state);
    EXPECT_EQ(d["assignee"], "Amy");
    EXPECT_TRUE(d["forward_to"].is_null());
}

// These are the documents that are refused instead of read as empty: a person, the people, the
// schedule, the configuration, the message or the state is of a kind that cannot stand for one.
// Smaller oddities inside them are tolerated, which the next test covers.
TEST_F(EngineTest, DocumentsOfTheWrongKindMakeProcessFail)
{
    struct Row {
        const char* name;
        // Gets the configuration, the message and the state by reference and damages the one its
        // row is about.
        std::function<void(ojson&, ojson&, json&)> spoil;
    } rows[] = {
        {"person record is a string", [](ojson& c, ojson&, json&) { c["people"]["bob"] = "Bob"; }},
        {"people is a list", [](ojson& c, ojson&, json&) { c["people"] = ojson::array({"amy"}); }},
        {"schedule is a string", [](ojson& c, ojson&, json&) { c["master_control"] = "always"; }},
        {"configuration is a list", [](ojson& c, ojson&, json&) { c = ojson::array(); }},
        {"message is a string", [](ojson&, ojson& m, json&) { m = "hello"; }},
        {"state is a list", [](ojson&, ojson&, json& s) { s = json::array(); }},
        {"state is null", [](ojson&, ojson&, json& s) { s = nullptr; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = config();
        ojson m = message();
        json state = json::object();
        row.spoil(cfg, m, state);
        // Building the engine stands outside the expectation, so it must accept a damaged
        // configuration; the error is due when a message is processed.
        RoutingEngine engine(cfg);
        EXPECT_THROW(process(engine, m, state), std::runtime_error);
    }
    ojson cfg = config();
    // The people lists fail on such a record too and do not leave the person out silently. A null
    // record is different and just counts as inactive.
    cfg["people"]["bob"] = 5;
    EXPECT_THROW(RoutingEngine(cfg).get_active_people(), std::runtime_error);
}

// Wrong values inside otherwise usable documents must not stop the mail. The rows do not fix which
// decision comes out, only that there is one with a reason text and a list of categories. A value
// added to the engine's input deserves a row here with the wrong kind.
TEST_F(EngineTest, OddDocumentsNeverCrash)
{
    struct Row {
        const char* name;
        std::function<void(ojson&, ojson&, json&)> spoil;
    } rows[] = {
        {"rules is a string", [](ojson& c, ojson&, json&) { c["rules"] = "sticky"; }},
        {"rules hold non-objects", [](ojson& c, ojson&, json&) { c["rules"] = ojson::parse(R"([1, null, "x", []])"); }},
        {"rule type of the wrong kind", [](ojson& c, ojson&, json&) { c["rules"] = ojson::parse(R"([{"type": 5}])"); }},
        {"special rule full of odd values",
         [](ojson& c, ojson&, json&) {
             c["rules"].push_back(ojson::parse(R"({"type": "special", "name": 7, "keywords": [1, null, "hello"],
                 "route_mode": 3, "target": ["amy"], "target_group": "amy", "special_only_members": {"a": 1}})"));
         }},
        {"filter full of odd values",
         [](ojson& c, ojson&, json&) {
             c["rules"].push_back(ojson::parse(R"({"type": "filter", "name": [], "phrases": [null, 3], "prefix": 5,
                 "forward_to": {"a": 1}})"));
         }},
        {"people null", [](ojson& c, ojson&, json&) { c["people"] = nullptr; }},
        {"person record null", [](ojson& c, ojson&, json&) { c["people"]["amy"] = nullptr; }},
        {"person fields of the wrong kind",
         [](ojson& c, ojson&, json&) {
             c["people"]["amy"] = ojson::parse(R"({"name": 1, "email": [], "dot": {}, "availability": null,
                 "active": "yes", "auto_hours_enabled": true, "work_hours": {"days": [1, "mon"], "start": 9, "end": null}})");
         }},
        {"switches of the wrong kind",
         [](ojson& c, ojson&, json&) {
             c["cc_off_behaviour"] = 1;
             c["prefer_cc_over_sticky"] = "no";
             c["extract_sticky"] = "yes";
             c["sticky_ignore"] = 5;
         }},
        {"schedule values of the wrong kind",
         [](ojson& c, ojson&, json&) { c["master_control"] = ojson::parse(R"({"enabled": "yes", "days": "mon"})"); }},
        {"sticky is a list", [](ojson&, ojson&, json& s) { s["sticky"] = json::array({1, 2}); }},
        {"sticky entries of the wrong kind",
         [](ojson&, ojson&, json& s) {
             s["sticky"]["thread:conv-1"] = json::parse(R"({"assignee": 5, "ts": "now"})");
             s["sticky"]["sender:customer@shop.test"] = "amy";
         }},
        {"rotation fields of the wrong kind",
         [](ojson&, ojson&, json& s) {
             // Each of these has the wrong kind at once. The special rule added below matches the
             // default subject, so the group counters are really used and have to be replaced by
             // an object.
             s["ptr"] = "abc";
             s["rr_next_general"] = 42;
             s["rr_groups"] = json::array();
             s["_sticky_skipped_inactive"] = "maybe";
         }},
        {"enormous pointer", [](ojson&, ojson&, json& s) { s["ptr"] = 1e300; }},
        {"message fields of the wrong kind",
         [](ojson&, ojson& m, json&) {
             // No recipient, sender or conversation can be read from this message, so it must be
             // decided without any of them.
             m = ojson::parse(R"({"from": 5, "subject": null, "toRecipients": {"a": 1}, "ccRecipients": [3, null],
                 "body": 12, "bodyPreview": [], "conversationId": {}, "return_rotation": "yes"})");
         }},
        {"empty message", [](ojson&, ojson& m, json&) { m = ojson::object(); }},
        {"return record of the wrong kinds",
         [](ojson&, ojson& m, json&) {
             m["return_rotation"] = ojson::parse(R"({"validated": 1, "returned_by": [1], "original_reason": 5,
                 "return_source": null, "original_sender": {}, "original_conversation_id": 3, "original_cc": "x"})");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = config();
        // The keyword meets the default subject "Hello", which sends ordinary rows through the
        // group rotation and not only through the general one.
        add_rule(cfg, R"({"type": "special", "name": "VAT", "keywords": ["hello"], "route_mode": "round_robin",
                          "target_group": ["bob", "cat"]})");
        // Matches nothing, but makes the engine go through its filter step in rows that keep the
        // rules.
        add_rule(cfg, R"({"type": "filter", "name": "F", "phrases": ["nothing-matches-this"]})");
        ojson m = message();
        json state = json::object();
        // Runs after the two rules were added, so a row that assigns "rules" replaces them, and
        // one that pushes a rule puts it behind them.
        row.spoil(cfg, m, state);
        RoutingEngine engine(cfg);
        ojson d;
        // The assertion ends the test at the first row that throws, because the checks below need
        // a finished decision.
        ASSERT_NO_THROW(d = process(engine, m, state));
        EXPECT_TRUE(d["reason"].is_string());
        EXPECT_TRUE(d["categories"].is_array());
        // Some decisions end before these parts of the state are touched, so they may be absent.
        // If they are there, a list or other wrong kind must have been replaced by an object.
        if (state.contains("sticky")) {
            EXPECT_TRUE(state["sticky"].is_object());
        }
        if (state.contains("rr_groups")) {
            EXPECT_TRUE(state["rr_groups"].is_object());
        }
    }
}

}  // namespace
}  // namespace sortwell
