#pragma once
// The special rules as the Special page shows and edits them: the new rule, the list rows, the
// details the page shows for a rule, the patch each control writes, and the coupling with the
// people's states (a person newly made special-only becomes Available in the same save).
// Patches are worked out from the document freshly loaded by the change pipeline, so a change
// saved meanwhile elsewhere is kept.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "control_panel/rule_list.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell::special_rules {

inline constexpr std::string_view TYPE = "special";
inline constexpr std::string_view NEW_RULE_NAME = "New Special rule";
inline constexpr std::string_view UNTITLED = "Untitled Rule";
inline constexpr std::string_view NO_ONE = "No one selected";
inline constexpr std::string_view NO_DOT = "⚪";
inline constexpr const char* CHOOSE_PERSON_FIRST = "Choose a person first.";

// "Special only" switched on while no one is chosen: nothing is saved.
class NoPersonChosen : public std::runtime_error {
public:
    NoPersonChosen() : std::runtime_error(CHOOSE_PERSON_FIRST) {}
};

// The rule "Add rule" inserts: enabled, no phrases, single mode, the first person as target.
ojson new_rule(const ConfigView& cfg);

// The name the list and the details heading show: trimmed, "Untitled Rule" when blank.
std::string shown_name(const RuleView& rule);
// "Single person" or "Special Round Robin".
std::string_view mode_label(RouteMode shown);
// "{n}. {name} | {On|Off} | {mode}" for the rule at `row` (n = row + 1).
std::string row_text(const RuleView& rule, std::size_t row);

// "Active now", "Available now" or "Off now": the effective availability now, with day codes
// cleaned; a record that is not an object counts as off.
std::string_view state_now(const PersonView& person, const LocalDateTime& now);

// One entry of the single-mode person drop-down; the first is "No one selected" with id "".
struct PersonChoice {
    std::string id;
    std::string text;  // "🔴 Name — Active now"
    bool operator==(const PersonChoice&) const = default;
};
std::vector<PersonChoice> person_choices(const ConfigView& cfg, const LocalDateTime& now);

// One person of the round-robin member list, in document order.
struct MemberRow {
    std::string id;
    std::string name;  // the display name
    std::string dot;
    std::string state;  // as state_now
    bool included = false;
    bool special_only = false;
    bool operator==(const MemberRow&) const = default;
};

// Everything the details of one rule show. The page compares the model it built with the one
// of a freshly loaded document and rebuilds only when they differ.
struct Details {
    std::size_t row = 0;
    std::size_t count = 0;
    std::string heading;  // shown_name
    bool enabled = true;
    std::string name;  // the name field: the stored name
    std::vector<std::string> keywords;
    RouteMode mode = RouteMode::single;  // as shown
    // Single mode.
    std::vector<PersonChoice> choices;
    std::size_t chosen = 0;  // index into choices; 0 when the target is not a known person
    bool special_only = false;
    // Round-robin mode.
    std::vector<MemberRow> members;
    bool operator==(const Details&) const = default;
};

// The details of the special rule at `row`; the caller makes sure the row exists.
Details details(const ConfigView& cfg, std::size_t row, const LocalDateTime& now);

// --- patches, each worked out from the stored document and the stored rule ----------------

// The person drop-down (single mode): `chosen` is the id or "" for "No one selected"; the
// chosen person is special-only when the stored target was. A chosen person removed
// meanwhile raises StaleEdit(PERSON_GONE).
ojson person_patch(const ConfigView& cfg, const RuleView& rule, std::string_view chosen);
// The "Special only" switch (single mode), for the person the drop-down shows. Switching on
// with no one chosen raises NoPersonChosen.
ojson special_only_patch(const ConfigView& cfg, const RuleView& rule, bool on);
// One member row's switches (round-robin mode): the group and special-only lists in people
// order, with this row's switches applied; unknown ids are dropped, and a row whose person
// was removed meanwhile raises StaleEdit(PERSON_GONE).
ojson member_patch(const ConfigView& cfg, const RuleView& rule, std::string_view id, bool include,
                   bool special_only);
// The mode switch.
ojson single_mode_patch(const ConfigView& cfg, const RuleView& rule);
ojson round_robin_patch(const ConfigView& cfg, const RuleView& rule);

// Writes `patch` over the rule `ref` names. Unless the patch sets it, "route_mode" becomes the
// mode as shown, so the engine reads the rule as the page shows it. Every person with a record
// who is in the new "special_only_members" but was not in the old is set to "availability"
// "available" and "active" false.
void apply_patch(ojson& doc, const rule_list::RuleRef& ref, const ojson& patch);

// A copy of `rule` for "Duplicate": the name with " Copy", the target only when it is a known
// person, the group's known people, the special-only members that are in the new group or
// the new target. People's states are not changed.
ojson duplicate_of(const ConfigView& cfg, const ojson& rule);

}  // namespace sortwell::special_rules
