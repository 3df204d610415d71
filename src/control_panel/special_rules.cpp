/*
 * Turns special rules into what the page shows and turns the page's controls into JSON patches.
 * The builders only read the configuration and the stored rule and return a patch; apply_patch()
 * is the one function here that writes to the document. Single mode and round-robin patches each
 * set the same four keys, so no leftovers of the other mode stay in the rule. Ids of people who no
 * longer exist are dropped on the way, or raise StaleEdit when they are the very person being
 * edited.
 */
#include "control_panel/special_rules.h"

#include <algorithm>

#include "control_panel/config_edit.h"
#include "core/availability.h"
#include "core/text.h"

namespace sortwell::special_rules {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id)
{
    return std::find(list.begin(), list.end(), id) != list.end();
}

// An empty id means that no one is chosen, so it is never looked up as a person.
bool known(const ConfigView& cfg, std::string_view id)
{
    return !id.empty() && cfg.person(id) != nullptr;
}

// The drop-down's person: the stored target when it is a known person, else no one.
std::string chosen_target(const ConfigView& cfg, const RuleView& rule)
{
    return known(cfg, rule.target) ? rule.target : std::string();
}

// The "Special only" switch of single mode: the stored target is one of the special-only
// members.
bool target_special_only(const RuleView& rule)
{
    return !rule.target.empty() && contains(rule.special_only_members, rule.target);
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
ojson ids(const std::vector<std::string>& list)
{
    ojson out = ojson::array();
    for (const auto& id : list) out.push_back(id);
    return out;
}

ojson single_patch(std::string_view target, bool special_only)
{
    ojson patch = ojson::object();
    patch["route_mode"] = std::string(route_mode_name(RouteMode::single));
    patch["target"] = std::string(target);
    patch["target_group"] = ojson::array();
    patch["special_only_members"] = ojson::array();
    // With no target the switch has no one to apply to, so the list stays empty even when
    // special_only is true.
    if (special_only && !target.empty()) patch["special_only_members"].push_back(std::string(target));
    return patch;
}

ojson round_robin_patch_of(const std::vector<std::string>& group, const std::vector<std::string>& special_only)
{
    ojson patch = ojson::object();
    patch["route_mode"] = std::string(route_mode_name(RouteMode::round_robin));
    patch["target"] = "";
    patch["target_group"] = ids(group);
    patch["special_only_members"] = ids(special_only);
    return patch;
}

}  // namespace

ojson new_rule(const ConfigView& cfg)
{
    ojson rule = ojson::object();
    rule["type"] = std::string(TYPE);
    rule["name"] = std::string(NEW_RULE_NAME);
    rule["enabled"] = true;
    rule["keywords"] = ojson::array();
    rule["route_mode"] = std::string(route_mode_name(RouteMode::single));
    // The first person whatever their state: a rule must have a target to pass the engine's check.
    rule["target"] = cfg.people.empty() ? std::string() : cfg.people.front().id;
    rule["target_group"] = ojson::array();
    rule["special_only_members"] = ojson::array();
    return rule;
}

std::string shown_name(const RuleView& rule)
{
    std::string name = trim(rule.name);
    return name.empty() ? std::string(UNTITLED) : name;
}

std::string_view mode_label(RouteMode shown)
{
    return shown == RouteMode::round_robin ? "Special Round Robin" : "Single person";
}

// Row 0 with the name " VIP ", enabled and in single mode, reads "1. VIP | On | Single person".
std::string row_text(const RuleView& rule, std::size_t row)
{
    return std::to_string(row + 1) + ". " + shown_name(rule) + " | " + (rule.enabled ? "On" : "Off") + " | " +
           std::string(mode_label(rule.shown_mode));
}

std::string_view state_now(const PersonView& person, const LocalDateTime& now)
{
    const std::string state = effective_availability(person.record, now, DayList::Normalised);
    if (state == AVAILABILITY_ACTIVE) return "Active now";
    if (state == AVAILABILITY_AVAILABLE) return "Available now";
    return "Off now";
}

namespace {

std::string dot_of(const PersonView& person)
{
    return person.dot.empty() ? std::string(NO_DOT) : person.dot;
}

}  // namespace

std::vector<PersonChoice> person_choices(const ConfigView& cfg, const LocalDateTime& now)
{
    std::vector<PersonChoice> out;
    out.reserve(cfg.people.size() + 1);
    // This entry takes index 0, so the person at people[i] is choice i + 1.
    out.push_back({"", std::string(NO_ONE)});
    for (const auto& p : cfg.people)
        out.push_back({p.id, dot_of(p) + " " + p.display + " — " + std::string(state_now(p, now))});
    return out;
}

Details details(const ConfigView& cfg, std::size_t row, const LocalDateTime& now)
{
    const auto rules = cfg.rules_of(RuleKind::special, true);
    // at() throws std::out_of_range for a row past the end, where [] would be undefined.
    const RuleView& rule = *rules.at(row);
    Details d;
    d.row = row;
    d.count = rules.size();
    d.heading = shown_name(rule);
    d.enabled = rule.enabled;
    d.name = rule.name;
    d.keywords = rule.keywords;
    d.mode = rule.shown_mode;
    if (d.mode == RouteMode::round_robin) {
        d.members.reserve(cfg.people.size());
        for (const auto& p : cfg.people) {
            const bool included = contains(rule.target_group, p.id);
            // Special-only shows as on only for an included person, even if the stored list still
            // names someone outside the group.
            d.members.push_back({p.id, p.display, dot_of(p), std::string(state_now(p, now)), included,
                                 included && contains(rule.special_only_members, p.id)});
        }
    } else {
        d.choices = person_choices(cfg, now);
        const std::string target = chosen_target(cfg, rule);
        // The search starts at 1 to pass over the "No one selected" entry; with an empty target it
        // does not run and chosen stays 0.
        for (std::size_t i = 1; i < d.choices.size() && !target.empty(); ++i)
            if (d.choices[i].id == target) d.chosen = i;
        d.special_only = target_special_only(rule);
    }
    return d;
}

ojson person_patch(const ConfigView& cfg, const RuleView& rule, std::string_view chosen)
{
    if (!chosen.empty() && !known(cfg, chosen)) throw StaleEdit(PERSON_GONE);
    // The switch moves with the choice: with target "a" and special-only ["a"], choosing "b" gives
    // target "b" and special-only ["b"].
    return single_patch(chosen, target_special_only(rule));
}

ojson special_only_patch(const ConfigView& cfg, const RuleView& rule, bool on)
{
    const std::string chosen = chosen_target(cfg, rule);
    // The throw comes before a patch exists. Switching off with no one chosen is allowed and
    // writes an empty target and empty lists.
    if (on && chosen.empty()) throw NoPersonChosen();
    return single_patch(chosen, on);
}

ojson member_patch(const ConfigView& cfg, const RuleView& rule, std::string_view id, bool include,
                   bool special_only)
{
    if (!known(cfg, id)) throw StaleEdit(PERSON_GONE);
    std::vector<std::string> group;
    std::vector<std::string> reserved;
    // Walking the people, not the stored group, gives people order and drops unknown ids. With
    // people a, b, c and the stored group [c, a], including b gives [a, b, c].
    for (const auto& p : cfg.people) {
        const bool in = p.id == id ? include : contains(rule.target_group, p.id);
        // A person left out of the group skips the special-only test too, so include false wins
        // over special_only true.
        if (!in) continue;
        group.push_back(p.id);
        const bool only = p.id == id ? special_only : contains(rule.special_only_members, p.id);
        if (only) reserved.push_back(p.id);
    }
    return round_robin_patch_of(group, reserved);
}

ojson single_mode_patch(const ConfigView& cfg, const RuleView& rule)
{
    return single_patch(chosen_target(cfg, rule), target_special_only(rule));
}

// Unlike member_patch(), this keeps the stored order of the group. With "x" unknown, [b, x, b, a]
// becomes [b, a].
ojson round_robin_patch(const ConfigView& cfg, const RuleView& rule)
{
    std::vector<std::string> group;
    for (const auto& id : rule.target_group)
        if (known(cfg, id) && !contains(group, id)) group.push_back(id);
    // single_patch() empties the group, so a rule saved in single mode starts its round robin with
    // its former target as the sole member.
    if (group.empty() && known(cfg, rule.target)) group.push_back(rule.target);
    std::vector<std::string> reserved;
    for (const auto& id : rule.special_only_members)
        if (contains(group, id) && !contains(reserved, id)) reserved.push_back(id);
    return round_robin_patch_of(group, reserved);
}

void apply_patch(ojson& doc, const rule_list::RuleRef& ref, const ojson& patch)
{
    ojson& stored = rule_list::checked(doc, ref);
    // The old state must be read before the patch goes in, since the loop below needs the earlier
    // special-only list to find who is new.
    const RuleView before = rule_view(stored);
    for (auto it = patch.begin(); it != patch.end(); ++it) stored[it.key()] = it.value();
    if (!patch.contains("route_mode")) stored["route_mode"] = std::string(route_mode_name(before.shown_mode));

    const RuleView after = rule_view(stored);
    auto found = doc.find("people");
    if (found == doc.end() || !found->is_object()) return;
    ojson* people = &*found;
    for (const auto& id : after.special_only_members) {
        // Only additions count: going from [a] to [a, b] changes the state of b and leaves a as it
        // is.
        if (contains(before.special_only_members, id)) continue;
        auto it = people->find(id);
        // A null record passes because [] turns null into an object; any other non-object would
        // make [] throw.
        if (it == people->end() || !(it->is_object() || it->is_null())) continue;
        (*it)["availability"] = std::string(AVAILABILITY_AVAILABLE);
        (*it)["active"] = false;
    }
}

ojson duplicate_of(const ConfigView& cfg, const ojson& rule)
{
    const RuleView view = rule_view(rule);
    // Copying the whole rule first keeps the keys this page does not handle; only the four set
    // below differ.
    ojson copy = rule;
    const std::string target = known(cfg, view.target) ? view.target : std::string();
    std::vector<std::string> group;
    for (const auto& id : view.target_group)
        if (known(cfg, id)) group.push_back(id);
    std::vector<std::string> reserved;
    // The target and group must be settled by now, as they decide who may stay special-only.
    for (const auto& id : view.special_only_members)
        if (contains(group, id) || (!target.empty() && id == target)) reserved.push_back(id);
    copy["target"] = target;
    copy["target_group"] = ids(group);
    copy["special_only_members"] = ids(reserved);
    copy["name"] = rule_list::copy_name(rule);
    return copy;
}

}  // namespace sortwell::special_rules
