#pragma once
// The records of one rule type inside the configuration's shared "rules" list, addressed by
// their position among the records of that type (row 0 is the first of the type). The
// settings pages keep only such rows between edits; every change starts from the document
// freshly loaded from disk, so each operation first checks that the row still holds the rule
// the page showed and raises StaleEdit(RULE_GONE) when it does not.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace sortwell::rule_list {

// A rule as a page addresses it: its row among the records of `type`, and the "name" the page
// showed for it ("" when it had none), which tells a rule removed or replaced meanwhile from
// the one the user edited.
struct RuleRef {
    std::string type;
    std::size_t row = 0;
    std::string name;
};

// Where a new rule goes.
enum class Placement {
    before_first_sticky,  // just before the first "sticky_thread" record, at the end when there is none
    at_end,
};

// Positions in "rules" of the records whose "type" is exactly `type`, in order.
std::vector<std::size_t> positions(const ojson& doc, std::string_view type);

// The n-th record of the type, or nullptr when there is none.
const ojson* nth(const ojson& doc, std::string_view type, std::size_t row);

// The name a reference compares: "name" as stored, "" when missing or not a string.
std::string stored_name(const ojson& rule);

// The reference to the n-th record as `doc` holds it; StaleEdit(RULE_GONE) when out of range.
RuleRef ref_of(const ojson& doc, std::string_view type, std::size_t row);

// The record `ref` names, for changing in place; StaleEdit(RULE_GONE) when the row is out of
// range or holds a rule of another name.
ojson& checked(ojson& doc, const RuleRef& ref);

// Inserts `rule` (its "type" is the type it is counted under); returns its row.
std::size_t insert(ojson& doc, ojson rule, Placement where);

// Inserts `copy` right after the rule `ref` names; returns the copy's row (ref.row + 1).
std::size_t insert_after(ojson& doc, const RuleRef& ref, ojson copy);

// Removes the rule `ref` names.
void remove(ojson& doc, const RuleRef& ref);

// Swaps the rule `ref` names with the one `delta` rows away among its type (the records of
// other types stay where they are); returns the rule's new row, or nothing, with the
// document unchanged, when that row is outside the type's list.
std::optional<std::size_t> move(ojson& doc, const RuleRef& ref, int delta);

// Overwrites the keys of `patch` (an object) in the rule `ref` names.
void patch(ojson& doc, const RuleRef& ref, const ojson& patch);

// The name of a duplicate: the old name followed by " Copy", "Rule Copy" when the rule has no
// name.
std::string copy_name(const ojson& rule);

}  // namespace sortwell::rule_list
