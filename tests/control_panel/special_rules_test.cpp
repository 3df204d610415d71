// The Special page's reading and writing of special rules: list rows, the route mode as shown,
// the details model, every control's patch with the coupling to people's states, and the
// duplicate's cleaning.

#include "control_panel/special_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control_panel/config_edit.h"
#include "core/clock.h"

namespace sortwell::special_rules {
namespace {

using Ids = std::vector<std::string>;

// Monday 10:00.
LocalDateTime monday_ten()
{
    LocalDateTime now;
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(parse_local_datetime("2024-01-01T10:00", now));
    return now;
}

// Amy active, Bob available, Cat off, Dan with hours Mon 09:00–17:00 and a raw state of off.
ojson team(const std::vector<ojson>& rules)
{
    // The records are chosen to hit the fallbacks: Cat has a blank name and no dot, so she is
    // shown by her id with a white dot, and Dan's days need trimming and lower-casing before
    // Monday matches. The order of the ids matters too, since lists and groups are expected to
    // follow it.
    ojson doc = ojson::parse(R"({"people": {
        "amy": {"name": "Amy", "availability": "active", "active": true, "dot": "🔴"},
        "bob": {"name": "Bob", "availability": "available", "active": false, "dot": "🔵"},
        "cat": {"name": "", "availability": "off", "active": false},
        "dan": {"name": "Dan", "availability": "off", "active": false, "dot": "🟢", "auto_hours_enabled": true,
                "work_hours": {"days": [" MON ", "tue"], "start": "09:00", "end": "17:00"}}
    }})");
    // The given rules go between direct_override and sticky_thread, so special row 0 is list
    // position 1. A test that confused the row with the list position would touch the wrong rule.
    doc["rules"] = ojson::array({ojson{{"type", "direct_override"}}});
    for (const auto& r : rules) doc["rules"].push_back(r);
    doc["rules"].push_back(ojson{{"type", "sticky_thread"}});
    return doc;
}

ojson special(const char* extra)
{
    ojson rule = ojson::parse(R"({"type": "special", "name": "VIP", "enabled": true, "keywords": ["urgent"]})");
    // Keys already in the base rule keep their slot and take the new value; other keys are
    // appended after "keywords". The dumps expected by the duplicate test rely on this order.
    rule.update(ojson::parse(extra));
    return rule;
}

const ojson& stored_special(const ojson& doc, std::size_t row = 0)
{
    // The row must exist, because the lookup gives null for a missing one. The reference points
    // into the given document, so it is usable only while that document lives and its rules are
    // not rearranged.
    return *rule_list::nth(doc, TYPE, row);
}

TEST(SpecialRulesNew, FirstPersonWhateverTheirStateOrNoOne)
{
    const ojson doc = team({});
    ojson with_people = new_rule(ConfigView(doc));
    // The whole text is compared, which fixes the key order of a new rule and shows that both
    // people lists are written as empty arrays instead of being left out.
    EXPECT_EQ(with_people.dump(),
              R"({"type":"special","name":"New Special rule","enabled":true,"keywords":[],"route_mode":"single",)"
              R"("target":"amy","target_group":[],"special_only_members":[]})");

    ojson first_off = doc;
    // "cat" is stored before "amy" here and is off, so the choice follows the stored order and
    // looks at neither the alphabet nor the availability.
    first_off["people"] = ojson::parse(R"({"cat": {"availability": "off"}, "amy": {}})");
    EXPECT_EQ(new_rule(ConfigView(first_off))["target"], "cat");

    // With no people the target is an empty string, the same value that stands for "No one
    // selected" in the drop-down.
    EXPECT_EQ(new_rule(ConfigView(ojson::parse(R"({"people": {}})")))["target"], "");
}

TEST(SpecialRulesRows, NameStatusAndModeAsShown)
{
    struct Row {
        const char* rule;
        const char* text;
    };
    // A stored mode of single or round_robin, trimmed and in any case, decides by itself, even
    // with an empty group. Any other or missing mode is decided by the group: a non-empty list
    // reads as a rotation, anything else as one person. That is why "target_group": "amy", a
    // string, is shown as single. A missing "enabled" counts as on, while 0 counts as off.
    const Row rows[] = {
        {R"({"name": "  VIP  ", "route_mode": "single", "target": "amy"})", "1. VIP | On | Single person"},
        {R"({"enabled": false, "route_mode": "round_robin"})", "1. Untitled Rule | Off | Special Round Robin"},
        {R"({"name": "   "})", "1. Untitled Rule | On | Single person"},
        {R"({"name": 7})", "1. Untitled Rule | On | Single person"},
        // Shown as a rotation although the engine reads a missing mode as single.
        {R"({"name": "G", "target_group": ["amy"]})", "1. G | On | Special Round Robin"},
        {R"({"name": "G", "route_mode": " Round_Robin ", "target_group": []})", "1. G | On | Special Round Robin"},
        {R"({"name": "G", "route_mode": "group", "target_group": ["amy"]})", "1. G | On | Special Round Robin"},
        {R"({"name": "G", "route_mode": "group", "target_group": "amy"})", "1. G | On | Single person"},
        {R"({"name": "S", "route_mode": "single", "target_group": ["amy"]})", "1. S | On | Single person"},
        {R"({"name": "E", "enabled": 0})", "1. E | Off | Single person"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        ojson rule = ojson::parse(row.rule);
        rule["type"] = "special";
        EXPECT_EQ(row_text(rule_view(rule), 0), row.text);
    }
    // The row is zero-based and the printed number one-based, so row 11 is shown as 12.
    EXPECT_EQ(row_text(rule_view(special(R"({"name": "X"})")), 11), "12. X | On | Single person");
}

TEST(SpecialRulesPeople, DropDownEntriesAndStatesNow)
{
    ojson doc = team({});
    // A person whose value is not a record must still be listed, under the bare id with the white
    // dot and as off, instead of breaking the whole drop-down.
    doc["people"]["eve"] = "not a record";
    const auto choices = person_choices(ConfigView(doc), monday_ten());
    // The entry with the empty id comes first, so each person's index is one more than their place
    // in the document: Amy is 1 and Dan is 4. The chosen index in the details tests counts the
    // same way.
    const std::vector<PersonChoice> expected = {
        {"", "No one selected"},
        {"amy", "🔴 Amy — Active now"},
        {"bob", "🔵 Bob — Available now"},
        {"cat", "⚪ cat — Off now"},
        // Within the hours (the day list is cleaned first) a raw "off" is Available.
        {"dan", "🟢 Dan — Available now"},
        {"eve", "⚪ eve — Off now"},
    };
    EXPECT_EQ(choices, expected);

    LocalDateTime evening = monday_ten();
    // Only the hour changes, so the time is 17:00 exactly, the end of Dan's working hours. At that
    // minute he is already off.
    evening.hour = 17;
    EXPECT_EQ(person_choices(ConfigView(doc), evening)[4].text, "🟢 Dan — Off now") << "the end is exclusive";
}

TEST(SpecialRulesDetails, SingleModeChoiceAndSpecialOnly)
{
    struct Row {
        const char* name;
        const char* rule;
        std::size_t chosen;
        bool special_only;
    };
    // The chosen index falls back to 0 when the target is not among the people, but the
    // special-only flag is still read from the stored ids. A removed "zed" is therefore shown as
    // no one with the mark on.
    const Row rows[] = {
        {"known target", R"({"route_mode": "single", "target": "bob"})", 2, false},
        {"special-only target", R"({"target": "bob", "special_only_members": ["bob"]})", 2, true},
        {"removed person shows no one", R"({"target": "zed", "special_only_members": ["zed"]})", 0, true},
        {"empty target", R"({"target": ""})", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The plain rule in front puts the tested one at row 1 of 2, so a mix-up between row and
        // count, or reading the first special rule by mistake, would show.
        const ConfigView cfg(team({special("{}"), special(row.rule)}));
        const Details d = details(cfg, 1, monday_ten());
        EXPECT_EQ(d.row, 1u);
        EXPECT_EQ(d.count, 2u);
        EXPECT_EQ(d.mode, RouteMode::single);
        // Four people plus the "No one selected" entry. In single mode the drop-down is filled and
        // the member rows stay empty; in round-robin mode it is the other way round.
        EXPECT_EQ(d.choices.size(), 5u);
        EXPECT_EQ(d.chosen, row.chosen);
        EXPECT_EQ(d.special_only, row.special_only);
        EXPECT_TRUE(d.members.empty());
    }
}

TEST(SpecialRulesDetails, RoundRobinMemberRowsInPeopleOrder)
{
    const ConfigView cfg(team({special(
        R"({"target_group": ["cat", "amy", "zed"], "special_only_members": ["cat", "bob", "zed"], "name": " R "})")}));
    const Details d = details(cfg, 0, monday_ten());
    // The heading is trimmed for display while the name keeps its spaces, so an edit field starts
    // from exactly what is stored.
    EXPECT_EQ(d.heading, "R");
    EXPECT_EQ(d.name, " R ");
    EXPECT_EQ(d.mode, RouteMode::round_robin) << "no route_mode and a group";
    EXPECT_TRUE(d.choices.empty());
    // There is one row per known person, so "zed" has none although both lists name it. The two
    // flags at the end of a row are membership and special-only; the second is true only together
    // with the first, as for "cat".
    const std::vector<MemberRow> expected = {
        {"amy", "Amy", "🔴", "Active now", true, false},
        {"bob", "Bob", "🔵", "Available now", false, false},  // special-only without being in the group
        {"cat", "cat", "⚪", "Off now", true, true},
        {"dan", "Dan", "🟢", "Available now", false, false},
    };
    EXPECT_EQ(d.members, expected);
}

// One control's change, written as the page writes it: patch worked out from the stored
// document, then applied with the coupling.
struct PatchCase {
    const char* name;
    const char* rule;
    // The builders take different extra arguments, so each case passes a lambda that binds them
    // and leaves just the config and the rule open.
    std::function<ojson(const ConfigView&, const RuleView&)> make;
    const char* expected;  // the keys the rule then holds (others as before)
    Ids now_available;     // people whose state the save changed to Available
};

void run_patch_cases(const std::vector<PatchCase>& cases)
{
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ojson doc = team({special(c.rule)});
        // Copied before the patch is applied, because the people loop below compares untouched
        // records with this state.
        const ojson before = doc;
        const ConfigView cfg(doc);
        // The document holds one special rule, so the front of this list is the same rule that row
        // 0 names in the next step. The patch is worked out completely before the document is
        // changed.
        const ojson patch = c.make(cfg, *cfg.rules_of(RuleKind::special, true).front());
        apply_patch(doc, rule_list::ref_of(doc, TYPE, 0), patch);

        const ojson& rule = stored_special(doc);
        const ojson expected = ojson::parse(c.expected);
        // Only the listed keys are compared, so a case may leave out keys it does not care about.
        // A listed key that the rule lacks makes at() throw, which also fails the case.
        for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(rule.at(it.key()), it.value()) << it.key();
        EXPECT_EQ(rule.at("keywords"), ojson::array({"urgent"})) << "untouched keys stay";

        for (const auto& [id, record] : doc["people"].items()) {
            SCOPED_TRACE(id);
            const bool changed = std::find(c.now_available.begin(), c.now_available.end(), id) != c.now_available.end();
            if (changed) {
                // The coupling writes two fields: the state becomes available and the separate
                // active flag is cleared. Checking one alone would miss a record left half
                // changed, such as Amy's, which starts with the flag true.
                EXPECT_EQ(record["availability"], "available");
                EXPECT_EQ(record["active"], false);
            } else {
                // The full record is compared, so a stray write to any field of an uninvolved
                // person, for instance Dan's hours, fails the case.
                EXPECT_EQ(record, before["people"][id]);
            }
        }
    }
}

TEST(SpecialRulesPatch, SingleModeControls)
{
    const auto person = [](const char* id) {
        return [id](const ConfigView& cfg, const RuleView& r) { return person_patch(cfg, r, id); };
    };
    const auto special_only = [](bool on) {
        return [on](const ConfigView& cfg, const RuleView& r) { return special_only_patch(cfg, r, on); };
    };
    // A person is made Available only when the save newly adds them to the special-only list.
    // Switching from Amy to Cat moves the mark, so Cat changes and Amy's state stays as it was.
    // Amy already marked and switched on again stays active, and taking a mark away never touches
    // a state.
    run_patch_cases({
        {"choose a person", R"({"route_mode": "single", "target": "amy"})", person("cat"),
         R"({"route_mode": "single", "target": "cat", "target_group": [], "special_only_members": []})", {}},
        {"choose another person while Special only is on: the new one becomes special-only and Available",
         R"({"route_mode": "single", "target": "amy", "special_only_members": ["amy"]})", person("cat"),
         R"({"target": "cat", "special_only_members": ["cat"]})", {"cat"}},
        {"No one selected", R"({"target": "amy", "special_only_members": ["amy"]})", person(""),
         R"({"route_mode": "single", "target": "", "special_only_members": []})", {}},
        {"Special only on makes an active person Available", R"({"target": "amy"})", special_only(true),
         R"({"route_mode": "single", "target": "amy", "target_group": [], "special_only_members": ["amy"]})",
         {"amy"}},
        {"Special only on makes an off person Available", R"({"target": "cat"})", special_only(true),
         R"({"special_only_members": ["cat"]})", {"cat"}},
        {"Special only off leaves the state", R"({"target": "bob", "special_only_members": ["bob"]})",
         special_only(false), R"({"target": "bob", "special_only_members": []})", {}},
        {"already special-only: the state is not written again",
         R"({"target": "amy", "special_only_members": ["amy"]})", special_only(true),
         R"({"special_only_members": ["amy"]})", {}},
        {"a removed target is shown as no one and switching off clears it",
         R"({"target": "zed", "special_only_members": ["zed"]})", special_only(false),
         R"({"target": "", "special_only_members": []})", {}},
    });
}

TEST(SpecialRulesPatch, RoundRobinMemberRows)
{
    const auto row = [](const char* id, bool include, bool only) {
        return [=](const ConfigView& cfg, const RuleView& r) { return member_patch(cfg, r, id, include, only); };
    };
    // The ids are stored out of people order, with an unknown "zed" among them, so each expected
    // group shows both the reordering and the dropping. Adding Bob to cat, amy, zed gives amy,
    // bob, cat.
    const char* group = R"({"route_mode": "round_robin", "target": "", "target_group": ["cat", "amy", "zed"],
                            "special_only_members": ["cat"]})";
    // Membership wins over the mark: with include off and special-only on, "cat" leaves both
    // lists. A person added and marked in one go, as Bob is in the last case, is made Available by
    // that same save.
    run_patch_cases({
        {"include a person: the group follows people order and drops unknown ids", group, row("bob", true, false),
         R"({"route_mode": "round_robin", "target": "", "target_group": ["amy", "bob", "cat"],
             "special_only_members": ["cat"]})",
         {}},
        {"mark a member special-only", group, row("amy", true, true),
         R"({"target_group": ["amy", "cat"], "special_only_members": ["amy", "cat"]})", {"amy"}},
        {"include off clears the special-only mark too", group, row("cat", false, true),
         R"({"target_group": ["amy"], "special_only_members": []})", {}},
        {"a stray target is emptied", R"({"route_mode": "round_robin", "target": "amy", "target_group": ["amy"]})",
         row("bob", true, true), R"({"target": "", "target_group": ["amy", "bob"], "special_only_members": ["bob"]})",
         {"bob"}},
    });
}

TEST(SpecialRulesPatch, ModeSwitch)
{
    const auto to_single = [](const ConfigView& cfg, const RuleView& r) { return single_mode_patch(cfg, r); };
    const auto to_rr = [](const ConfigView& cfg, const RuleView& r) { return round_robin_patch(cfg, r); };
    // Going to round robin first looks for known people in the stored group and uses the target
    // only if none is left. So zed, cat, cat becomes just cat, without duplicates and without Amy,
    // the target. Going to single empties the group and keeps a known target with its mark. Nobody
    // is newly marked in these cases, so no state changes.
    run_patch_cases({
        {"single with a special-only target: a group of that one person, still special-only",
         R"({"route_mode": "single", "target": "bob", "special_only_members": ["bob"]})", to_rr,
         R"({"route_mode": "round_robin", "target": "", "target_group": ["bob"], "special_only_members": ["bob"]})",
         {}},
        {"a stored group of known people wins over the target",
         R"({"route_mode": "single", "target": "amy", "target_group": ["zed", "cat", "cat"]})", to_rr,
         R"({"target_group": ["cat"], "special_only_members": []})", {}},
        {"nobody known: an empty group", R"({"route_mode": "single", "target": "zed"})", to_rr,
         R"({"route_mode": "round_robin", "target_group": [], "special_only_members": []})", {}},
        {"back to single: the target is empty in round-robin mode, so no one",
         R"({"route_mode": "round_robin", "target": "", "target_group": ["bob"], "special_only_members": ["bob"]})",
         to_single, R"({"route_mode": "single", "target": "", "target_group": [], "special_only_members": []})", {}},
        {"to single keeps a known special-only target",
         R"({"route_mode": "round_robin", "target": "amy", "target_group": ["bob"],
             "special_only_members": ["amy", "bob"]})",
         to_single, R"({"target": "amy", "target_group": [], "special_only_members": ["amy"]})", {}},
        {"to single drops an unknown target", R"({"target": "zed", "target_group": ["amy"]})", to_single,
         R"({"target": "", "special_only_members": []})", {}},
    });
}

TEST(SpecialRulesPatch, EveryDetailsSaveWritesTheModeAsShown)
{
    // The patch names only "enabled", yet the cases expect a route_mode in the stored rule as
    // well. It must therefore be added when the patch is applied, which freezes the mode the page
    // was showing instead of leaving it to be worked out again from the group.
    const auto enabled_off = [](const ConfigView&, const RuleView&) { return ojson{{"enabled", false}}; };
    run_patch_cases({
        {"a group without a mode is a rotation", R"({"target_group": ["amy", "bob"]})", enabled_off,
         R"({"enabled": false, "route_mode": "round_robin", "target_group": ["amy", "bob"]})", {}},
        {"an unknown mode with a group", R"({"route_mode": "group", "target_group": ["amy"]})", enabled_off,
         R"({"route_mode": "round_robin"})", {}},
        {"a blank mode without a group is single", R"({"route_mode": " ", "target": "amy"})", enabled_off,
         R"({"route_mode": "single", "target": "amy"})", {}},
        {"a stored mode is kept as written", R"({"route_mode": "Round_Robin", "target_group": ["amy"]})",
         enabled_off, R"({"route_mode": "round_robin"})", {}},
    });
}

TEST(SpecialRulesPatch, RefusedChangesSaveNothing)
{
    // The target "zed" has no person behind it, so the first rule counts as having nobody chosen
    // even though its target is not empty.
    const ojson doc = team({special(R"({"route_mode": "single", "target": "zed"})"),
                            special(R"({"route_mode": "round_robin", "target_group": ["amy"]})")});
    const ConfigView cfg(doc);
    const auto rules = cfg.rules_of(RuleKind::special, true);
    EXPECT_THROW(special_only_patch(cfg, *rules[0], true), NoPersonChosen);
    try {
        // Called a second time because EXPECT_THROW discards the exception, and the message is
        // needed here.
        special_only_patch(cfg, *rules[0], true);
    } catch (const NoPersonChosen& e) {
        EXPECT_STREQ(e.what(), "Choose a person first.");
    }
    // A person another panel deleted meanwhile.
    try {
        // An id missing from the people is refused as stale. That differs from an empty id, which
        // is a valid choice meaning no one.
        person_patch(cfg, *rules[0], "gone");
        ADD_FAILURE() << "no StaleEdit";
    } catch (const StaleEdit& e) {
        EXPECT_STREQ(e.what(), PERSON_GONE);
    }
    EXPECT_THROW(member_patch(cfg, *rules[1], "gone", true, false), StaleEdit);

    ojson changed = doc;
    // Both special rules are named "VIP". The first reference has a valid row but the wrong name,
    // the second the right name but row 2, which is past the last; each alone is enough for a
    // refusal.
    EXPECT_THROW(apply_patch(changed, {std::string(TYPE), 0, "Other"}, ojson{{"enabled", false}}), StaleEdit);
    EXPECT_THROW(apply_patch(changed, {std::string(TYPE), 2, "VIP"}, ojson{{"enabled", false}}), StaleEdit);
    EXPECT_EQ(changed, doc);
}

TEST(SpecialRulesPatch, CouplingOnlyForPeopleWithARecord)
{
    ojson doc = team({special(R"({"route_mode": "round_robin", "target_group": ["amy"]})")});
    doc["people"]["odd"] = 5;
    doc["people"]["nul"] = nullptr;
    // The patch goes straight to the apply step, past the builders that would have dropped unknown
    // ids, so the coupling itself has to cope with them.
    apply_patch(doc, rule_list::ref_of(doc, TYPE, 0),
                ojson::parse(R"({"target_group": ["amy", "odd", "nul", "ghost"],
                                 "special_only_members": ["odd", "nul", "ghost"]})"));
    EXPECT_EQ(doc["people"]["odd"], 5);
    // A null person is turned into a record holding just the two state fields, while the number 5
    // above is left alone and the id "ghost" does not get an entry created for it.
    EXPECT_EQ(doc["people"]["nul"], ojson::parse(R"({"availability": "available", "active": false})"));
    EXPECT_FALSE(doc["people"].contains("ghost"));
}

TEST(SpecialRulesDuplicate, KeepsOnlyKnownPeopleAndTheirMarks)
{
    struct Row {
        const char* name;
        const char* rule;
        const char* expected;
    };
    // A mark survives only for someone who is still the target or in the cleaned group. Amy in the
    // second case and Bob in the third are known people but hold neither place, so their marks go.
    // In the third case the number 4 is dropped from the group along with "zed". Other keys, such
    // as exclude_from_main_rr, are carried over, and a missing route_mode is not filled in.
    const Row rows[] = {
        {"single rule", R"({"name": "VIP", "route_mode": "single", "target": "bob", "special_only_members": ["bob"]})",
         R"({"type":"special","name":"VIP Copy","enabled":true,"keywords":["urgent"],"route_mode":"single",)"
         R"("target":"bob","special_only_members":["bob"],"target_group":[]})"},
        {"removed target and a stale mark",
         R"({"name": "VIP", "target": "zed", "target_group": [], "special_only_members": ["zed", "amy"]})",
         R"({"type":"special","name":"VIP Copy","enabled":true,"keywords":["urgent"],"target":"",)"
         R"("target_group":[],"special_only_members":[]})"},
        {"rotation", R"({"name": "R", "route_mode": "round_robin", "target": "",
                         "target_group": ["amy", "zed", 4, "cat"], "special_only_members": ["zed", "cat", "bob"],
                         "exclude_from_main_rr": true})",
         R"({"type":"special","name":"R Copy","enabled":true,"keywords":["urgent"],"route_mode":"round_robin",)"
         R"("target":"","target_group":["amy","cat"],"special_only_members":["cat"],"exclude_from_main_rr":true})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ojson doc = team({special(row.rule)});
        // The expected text is parsed and dumped again, so its spacing does not matter but its key
        // order does: a target_group that the original lacked comes last in the copy.
        EXPECT_EQ(duplicate_of(ConfigView(doc), stored_special(doc)).dump(), ojson::parse(row.expected).dump());
    }
    ojson unnamed = special("{}");
    // The helper always supplies a name, so it has to be removed to reach the fallback for unnamed
    // rules.
    unnamed.erase("name");
    EXPECT_EQ(duplicate_of(ConfigView(team({})), unnamed)["name"], "Rule Copy");
}

}  // namespace
}  // namespace sortwell::special_rules
