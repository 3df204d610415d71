/*
 * Edits the shared "rules" list through rows counted per rule type. positions() scans the list and
 * gives the real indexes of one type's records; position_of() turns a reference into such an index
 * once row and name both match, and the functions that take a reference go through it before they
 * change anything. An index holds only until the list changes, so it is worked out anew in each
 * call.
 */
#include "control_panel/rule_list.h"

#include <stdexcept>
#include <utility>

#include "control_panel/config_edit.h"

namespace sortwell::rule_list {

namespace {

// "rules" for adding to; a missing or null list starts empty. Anything else the panel's
// validator refuses on load, so it is not repaired here.
ojson& rules_for_insert(ojson& doc)
{
    if (!doc.is_object()) throw std::runtime_error("The configuration is not an object.");
    ojson& rules = doc["rules"];
    if (rules.is_null()) rules = ojson::array();
    if (!rules.is_array()) throw std::runtime_error("rules must be a non-empty list");
    return rules;
}

std::size_t position_of(ojson& doc, const RuleRef& ref)
{
    const auto at = positions(doc, ref.type);
    // The row test comes first, so at[ref.row] is read only within range. A row in range also
    // means "rules" is a list, so the [] on the document adds no key.
    if (ref.row >= at.size() || stored_name(doc["rules"][at[ref.row]]) != ref.name) throw StaleEdit(RULE_GONE);
    return at[ref.row];
}

}  // namespace

std::vector<std::size_t> positions(const ojson& doc, std::string_view type)
{
    std::vector<std::size_t> out;
    const ojson* rules = member(doc, "rules");
    if (!rules || !rules->is_array()) return out;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const ojson* t = member((*rules)[i], "type");
        if (t && t->is_string() && t->get_ref<const std::string&>() == type) out.push_back(i);
    }
    return out;
}

const ojson* nth(const ojson& doc, std::string_view type, std::size_t row)
{
    const auto at = positions(doc, type);
    if (row >= at.size()) return nullptr;
    return &(*member(doc, "rules"))[at[row]];
}

std::string stored_name(const ojson& rule)
{
    return str_member(rule, "name");
}

RuleRef ref_of(const ojson& doc, std::string_view type, std::size_t row)
{
    const ojson* rule = nth(doc, type, row);
    if (!rule) throw StaleEdit(RULE_GONE);
    return RuleRef{std::string(type), row, stored_name(*rule)};
}

// The result points into the list itself: an insert or erase there can leave it dangling, so
// finish with it before the next such change.
ojson& checked(ojson& doc, const RuleRef& ref)
{
    const std::size_t at = position_of(doc, ref);
    return doc["rules"][at];
}

std::size_t insert(ojson& doc, ojson rule, Placement where)
{
    const std::string type = str_member(rule, "type");
    ojson& rules = rules_for_insert(doc);
    std::size_t at = rules.size();
    if (where == Placement::before_first_sticky) {
        const auto sticky = positions(doc, "sticky_thread");
        if (!sticky.empty()) at = sticky.front();
    }
    // The row is counted before the insert. With the types special, sticky_thread, special, a new
    // special rule placed before the sticky one goes to index 1; one special rule lies before it,
    // so its row is 1.
    std::size_t row = 0;
    for (std::size_t p : positions(doc, type))
        if (p < at) ++row;
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), std::move(rule));
    return row;
}

std::size_t insert_after(ojson& doc, const RuleRef& ref, ojson copy)
{
    const std::size_t at = position_of(doc, ref);
    ojson& rules = doc["rules"];
    // Records of other types may follow, but none comes between the rule and its copy, so a copy
    // of the same type is the next row.
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(copy));
    return ref.row + 1;
}

void remove(ojson& doc, const RuleRef& ref)
{
    const std::size_t at = position_of(doc, ref);
    doc["rules"].erase(at);
}

std::optional<std::size_t> move(ojson& doc, const RuleRef& ref, int delta)
{
    const std::size_t at = position_of(doc, ref);
    const auto all = positions(doc, ref.type);
    const auto target = static_cast<std::ptrdiff_t>(ref.row) + delta;
    // The sum is signed, so row 0 with delta -1 gives -1 and is refused here instead of wrapping
    // to a huge index.
    if (target < 0 || target >= static_cast<std::ptrdiff_t>(all.size())) return std::nullopt;
    const auto row = static_cast<std::size_t>(target);
    std::swap(doc["rules"][at], doc["rules"][all[row]]);
    return row;
}

void patch(ojson& doc, const RuleRef& ref, const ojson& patch)
{
    ojson& rule = checked(doc, ref);
    // Values are replaced whole, not merged, and keys the patch lacks stay. A patch that changes
    // "name" makes `ref` stale for later calls.
    for (auto it = patch.begin(); it != patch.end(); ++it) rule[it.key()] = it.value();
}

std::string copy_name(const ojson& rule)
{
    const ojson* name = member(rule, "name");
    if (!name || !name->is_string()) return "Rule Copy";
    return name->get<std::string>() + " Copy";
}

}  // namespace sortwell::rule_list
