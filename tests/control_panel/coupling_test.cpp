// The two pages' coupling through "special_only_members", as one table: an edit on the People
// page or on the Special page, then what both pages and the engine's general pool make of it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control_panel/people_edits.h"
#include "control_panel/rule_list.h"
#include "control_panel/special_rules.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/rotation.h"

namespace sortwell {
namespace {

using Strings = std::vector<std::string>;

// Amy, Bob and Cat are active; Dan is off. "VAT" sends to Bob alone, "Print" rotates among Amy
// and Cat with Cat special-only, "Old" is switched off but names Bob.
ojson team()
{
    return ojson::parse(R"({"master_control": {"enabled": false}, "people": {
        "amy": {"name": "Amy", "availability": "active", "active": true},
        "bob": {"name": "Bob", "availability": "active", "active": true},
        "cat": {"name": "Cat", "availability": "active", "active": true},
        "dan": {"name": "Dan", "availability": "off", "active": false}},
      "rules": [
        {"type": "special", "name": "VAT", "keywords": ["vat"], "route_mode": "single", "target": "bob",
         "target_group": [], "special_only_members": []},
        {"type": "special", "name": "Print", "keywords": ["print"], "route_mode": "round_robin", "target": "",
         "target_group": ["amy", "cat"], "special_only_members": ["cat"]},
        {"type": "special", "name": "Old", "enabled": false, "keywords": ["old"], "route_mode": "single",
         "target": "bob", "target_group": [], "special_only_members": []},
        {"type": "round_robin"}]})");
}

void special_patch(ojson& doc, std::size_t row, const std::function<ojson(const ConfigView&, const RuleView&)>& make)
{
    const ConfigView view(doc);
    const RuleView& rule = *view.rules_of(RuleKind::special, true).at(row);
    special_rules::apply_patch(doc, rule_list::ref_of(doc, "special", row), make(view, rule));
}

Strings special_only(const ojson& doc, std::size_t rule)
{
    Strings out;
    for (const auto& id : doc["rules"][rule]["special_only_members"]) out.push_back(id.get<std::string>());
    return out;
}

TEST(Coupling, EitherPageAndTheEngineAgree)
{
    const LocalDateTime now = FixedClock::at_local({2024, 1, 1, 10, 0}).local_now();
    struct Row {
        const char* name;
        std::function<void(ojson&)> edit;
        std::string person;
        std::string availability;              // stored afterwards
        Strings vat, print, old;               // each rule's special-only list afterwards
        std::string shown_state;               // People page
        std::string routing_status;            // People page
        bool in_general_pool;                  // the engine's general rotation
    };
    const Row rows[] = {
        {"People: Bob Available joins the lists of the rules that include him, switched off or not",
         [](ojson& d) { people::set_state(d, "bob", "available"); }, "bob", "available", {"bob"}, {"cat"},
         {"bob"}, "available", "Special only", false},
        {"People: Cat Active leaves every special-only list and rejoins the rotation",
         [](ojson& d) { people::set_state(d, "cat", "active"); }, "cat", "active", {}, {}, {}, "active",
         "General + Special", true},
        {"People: Off changes no list", [](ojson& d) { people::set_state(d, "cat", "off"); }, "cat", "off", {},
         {"cat"}, {}, "off", "Special only", false},
        {"Special: Special only for VAT's Bob makes him Available",
         [](ojson& d) {
             special_patch(d, 0, [](const ConfigView& c, const RuleView& r) { return special_rules::special_only_patch(c, r, true); });
         },
         "bob", "available", {"bob"}, {"cat"}, {}, "available", "Special only", false},
        {"Special: Off Dan chosen as VAT's special-only person becomes Available",
         [](ojson& d) {
             special_patch(d, 0, [](const ConfigView& c, const RuleView& r) { return special_rules::special_only_patch(c, r, true); });
             special_patch(d, 0, [](const ConfigView& c, const RuleView& r) { return special_rules::person_patch(c, r, "dan"); });
         },
         "dan", "available", {"dan"}, {"cat"}, {}, "available", "Special only", false},
        {"Special: Amy marked special-only in Print's rotation becomes Available",
         [](ojson& d) {
             special_patch(d, 1, [](const ConfigView& c, const RuleView& r) {
                 return special_rules::member_patch(c, r, "amy", true, true);
             });
         },
         "amy", "available", {}, {"amy", "cat"}, {}, "available", "Special only", false},
        {"Special: taking the mark off keeps the state", [](ojson& d) {
             special_patch(d, 1, [](const ConfigView& c, const RuleView& r) {
                 return special_rules::member_patch(c, r, "cat", true, false);
             });
         },
         "cat", "active", {}, {}, {}, "active", "General + Special", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ojson doc = team();
        row.edit(doc);
        EXPECT_EQ(doc["people"][row.person]["availability"], row.availability);
        EXPECT_EQ(doc["people"][row.person]["active"], row.availability == "active");
        EXPECT_EQ(special_only(doc, 0), row.vat);
        EXPECT_EQ(special_only(doc, 1), row.print);
        EXPECT_EQ(special_only(doc, 2), row.old);

        const ConfigView view(doc);
        const PersonView& person = *view.person(row.person);
        EXPECT_EQ(people::shown_state(view, person, now), row.shown_state);
        EXPECT_EQ(people::routing_status(view, person, now), row.routing_status);
        const Strings pool = general_pool(view, now);
        EXPECT_EQ(std::find(pool.begin(), pool.end(), row.person) != pool.end(), row.in_general_pool);
    }
}

}  // namespace
}  // namespace sortwell
