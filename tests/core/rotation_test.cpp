/*
 * Pins down two rotations: a general one driven by "ptr" and "rr_next_general", and one counter
 * per rule name under "rr_groups". The state is a JSON object that a pick reads and then advances,
 * so the order of calls within a test decides the expected values. The pool tests work one level
 * up: from the configuration to the active people, and from these, minus the ones reserved for
 * special rules, to the general pool.
 */
#include "core/rotation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace sortwell {
namespace {

using Pool = std::vector<std::string>;

// "ptr" holds the index after the picked person, modulo the pool size, and "rr_next_general" the
// name found there: after C at index 2 the pointer is (2 + 1) mod 3 = 0 and A is next.
TEST(GeneralPick, WalksThePoolAndRemembersTheNextPerson)
{
    json state = json::object();
    Pool pool = {"A", "B", "C"};
    struct Step {
        const char* picked;
        int ptr;
        const char* next;
    } steps[] = {{"A", 1, "B"}, {"B", 2, "C"}, {"C", 0, "A"}, {"A", 1, "B"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.picked);
        EXPECT_EQ(general_pick(pool, state), s.picked);
        EXPECT_EQ(state["ptr"], s.ptr);
        EXPECT_EQ(state["rr_next_general"], s.next);
    }
}

// The stored name is tried first; the pointer decides only when that name is absent, null or not
// in the pool. Pointer 5 in a pool of three gives 5 mod 3 = 2, so C is picked and the pointer
// wraps to 0.
TEST(GeneralPick, EdgeCases)
{
    struct Row {
        const char* name;
        Pool pool;
        const char* state;
        const char* picked;
        int ptr_after;
        const char* next_after;
    } rows[] = {
        {"stored next person wins over the pointer", {"A", "B", "C"}, R"({"ptr": 0, "rr_next_general": "C"})", "C", 0,
         "A"},
        {"next person left the pool: pointer modulo new size", {"A", "C"}, R"({"ptr": 1, "rr_next_general": "B"})", "C",
         0, "A"},
        {"pool of one", {"A"}, R"({"ptr": 7, "rr_next_general": "Z"})", "A", 0, "A"},
        {"negative pointer takes the non-negative remainder", {"A", "B", "C"}, R"({"ptr": -1})", "C", 0, "A"},
        {"pointer past the end", {"A", "B", "C"}, R"({"ptr": 5})", "C", 0, "A"},
        {"pointer as text converts", {"A", "B", "C"}, R"({"ptr": " 2 "})", "C", 0, "A"},
        {"unreadable pointer counts as 0", {"A", "B", "C"}, R"({"ptr": "two"})", "A", 1, "B"},
        {"fractional pointer is cut", {"A", "B", "C"}, R"({"ptr": 1.9})", "B", 2, "C"},
        {"next person is trimmed", {"A", "B", "C"}, R"({"ptr": 0, "rr_next_general": " B "})", "B", 2, "C"},
        {"null next person", {"A", "B", "C"}, R"({"ptr": 1, "rr_next_general": null})", "B", 2, "C"},
        {"huge negative pointer", {"A", "B", "C"}, R"({"ptr": -9223372036854775808})", "B", 2, "C"},
        {"empty state", {"A", "B"}, R"({})", "A", 1, "B"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json state = json::parse(row.state);
        // The preview has to come first, because general_pick advances the state that both of them
        // read.
        EXPECT_EQ(preview_general_pick(row.pool, state), row.picked);
        EXPECT_EQ(general_pick(row.pool, state), row.picked);
        EXPECT_EQ(state["ptr"], row.ptr_after);
        EXPECT_EQ(state["rr_next_general"], row.next_after);
    }
}

// "nobody" is not in the pool, so the pointer decides: 4 mod 3 = 1 gives B. An empty pool yields
// an empty string.
TEST(PreviewGeneralPick, ChangesNothing)
{
    const json state = json::parse(R"({"ptr": 4, "rr_next_general": "nobody"})");
    EXPECT_EQ(preview_general_pick({"A", "B", "C"}, state), "B");
    EXPECT_EQ(preview_general_pick({}, state), "");
    EXPECT_EQ(state, json::parse(R"({"ptr": 4, "rr_next_general": "nobody"})"));
}

// Both picks must throw before they write anything, so the array is still empty afterwards.
TEST(GeneralPick, RefusesAStateThatIsNotAnObject)
{
    json state = json::array();
    EXPECT_THROW(general_pick({"A"}, state), std::runtime_error);
    EXPECT_THROW(special_pick({"A"}, "VAT", state), std::runtime_error);
    EXPECT_EQ(state, json::array());
}

// The stored counter is reduced when it is read: 1 with the group [X] becomes 1 mod 1 = 0, and (0
// + 1) mod 1 = 0 is stored for the next pick.
TEST(SpecialPick, RotatesWithACounterPerRuleName)
{
    json state = json::object();
    EXPECT_EQ(special_pick({"X", "Y"}, "VAT", state), "X");
    EXPECT_EQ(state["rr_groups"]["VAT"], 1);
    // Y is off now: the counter is reduced by the smaller group.
    EXPECT_EQ(special_pick({"X"}, "VAT", state), "X");
    EXPECT_EQ(state["rr_groups"]["VAT"], 0);
    EXPECT_EQ(special_pick({"X", "Y"}, "VAT", state), "X");
    EXPECT_EQ(special_pick({"X", "Y"}, "VAT", state), "Y");
    // Another rule has its own counter; two rules with one name share it.
    EXPECT_EQ(special_pick({"P", "Q"}, "Payroll", state), "P");
    EXPECT_EQ(special_pick({"X", "Y"}, "VAT", state), "X");
    EXPECT_EQ(state["rr_groups"], json::parse(R"({"VAT": 1, "Payroll": 1})"));
}

// In a group of three, -1 becomes 2, picks Z and wraps to 0. 9223372036854775807 mod 3 is 1, so Y
// is picked and 2 is stored; adding one before the reduction would overflow.
TEST(SpecialPick, ReadsOddCountersSafely)
{
    struct Row {
        const char* name;
        const char* state;
        const char* picked;
        int counter_after;
    } rows[] = {
        {"rr_groups of the wrong kind is replaced", R"({"rr_groups": ["VAT"]})", "X", 1},
        {"null counter", R"({"rr_groups": {"VAT": null}})", "X", 1},
        {"negative counter", R"({"rr_groups": {"VAT": -1}})", "Z", 0},
        {"counter as text", R"({"rr_groups": {"VAT": "4"}})", "Y", 2},
        {"largest counter does not overflow", R"({"rr_groups": {"VAT": 9223372036854775807}})", "Y", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json state = json::parse(row.state);
        EXPECT_EQ(special_pick({"X", "Y", "Z"}, "VAT", state), row.picked);
        EXPECT_EQ(state["rr_groups"]["VAT"], row.counter_after);
    }
}

// amy is named by two rules but listed once, and dan is reserved but not active, so he drops out.
// cat is named only by a disabled rule, a filter and a rule whose list is a string, and none of
// these count. A missing "enabled" means the rule is on.
TEST(SpecialOnlyExclusions, OnlyEnabledSpecialRulesAndActivePeople)
{
    ojson rules = ojson::parse(R"([
        {"type": "special", "name": "VAT", "special_only_members": ["amy", "dan"]},
        {"type": " Special ", "name": "Payroll", "enabled": true, "special_only_members": ["bob", "amy"]},
        {"type": "special", "name": "Off", "enabled": false, "special_only_members": ["cat"]},
        {"type": "filter", "special_only_members": ["cat"]},
        {"type": "special", "special_only_members": "cat"},
        "not a rule"
    ])");
    Pool active = {"amy", "bob", "cat"};
    const ConfigView config(ojson{{"rules", rules}});
    EXPECT_EQ(special_only_exclusions(config, active), (Pool{"amy", "bob"}));
    EXPECT_EQ(general_pool(active, special_only_exclusions(config, active)), (Pool{"cat"}));
    // The optional last argument leaves one more person out of the pool.
    EXPECT_EQ(general_pool(active, {}, "bob"), (Pool{"amy", "cat"}));
    EXPECT_TRUE(special_only_exclusions(ConfigView(ojson{{"rules", "rules"}}), active).empty());
}

// bob is "available", which is not enough for the general rotation, and dan is active but reserved
// by the rule. Disabling the rule brings dan back.
TEST(GeneralPool, FromAConfigurationNow)
{
    ojson config = ojson::parse(R"({
        "people": {
            "amy": {"availability": "active"},
            "bob": {"availability": "available"},
            "cat": {"availability": "active"},
            "dan": {"availability": "active"}
        },
        "rules": [{"type": "special", "name": "VAT", "special_only_members": ["dan"]}]
    })");
    LocalDateTime now;
    ASSERT_TRUE(parse_local_datetime("2024-01-01T10:00", now));
    EXPECT_EQ(general_pool(ConfigView(config), now), (Pool{"amy", "cat"}));
    EXPECT_EQ(active_people(ConfigView(config), now), (Pool{"amy", "cat", "dan"}));
    config["rules"][0]["enabled"] = false;
    EXPECT_EQ(general_pool(ConfigView(config), now), (Pool{"amy", "cat", "dan"}));
}

// C++ division truncates toward zero, so -1 % 3 is -1 and needs 3 added to become 2. The smallest
// 64-bit value leaves -2, which becomes 1.
TEST(FloorMod, IsNeverNegative)
{
    EXPECT_EQ(floor_mod(-1, 3), 2);
    EXPECT_EQ(floor_mod(-3, 3), 0);
    EXPECT_EQ(floor_mod(4, 3), 1);
    EXPECT_EQ(floor_mod(std::numeric_limits<std::int64_t>::min(), 3), 1);
}

}  // namespace
}  // namespace sortwell
