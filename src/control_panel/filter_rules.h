#pragma once
// Filter rules as the Filter page shows and edits them: the list row and status texts, the
// subject prefix presets, and the cleaning of trigger phrases and forward addresses before a
// save. Plain functions; the page applies them through the change pipeline.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell::filter_rules {

inline constexpr std::string_view TYPE = "filter";
inline constexpr std::string_view NEW_RULE_NAME = "New filter rule";
inline constexpr std::string_view UNTITLED = "Untitled Rule";

// The drop-down's presets, in order; each one's label is also the stored prefix.
const std::vector<std::string>& prefix_presets();
inline constexpr std::string_view CUSTOM_PREFIX = "Custom…";

// The preset a stored prefix selects (compared trimmed), or nothing for "Custom…".
std::optional<std::size_t> preset_of(std::string_view stored_prefix);

// Phrases: trimmed, inner white space collapsed, blanks dropped, later ones equal to an earlier
// one ignoring case dropped (the first spelling stays).
std::vector<std::string> clean_phrases(const std::vector<std::string>& phrases);
// Addresses: trimmed, blanks dropped, later ones equal to an earlier one ignoring case dropped.
std::vector<std::string> clean_addresses(const std::vector<std::string>& addresses);

// Why an address cannot be a forward target, or nothing when it can. It must be one or more
// characters that are neither "@" nor white space, one "@", a dotted domain of such characters,
// and nothing else; and it must not be the shared inbox, or every forward would arrive there,
// match the rule again and be forwarded again.
std::optional<std::string> address_problem(std::string_view address, std::string_view shared_inbox);

// "{n}. {name} | On|Off | {count} phrase|phrases", n from 1.
std::string row_text(std::size_t n, const RuleView& rule);
// "Disabled", "Needs trigger phrases" or "Enabled".
std::string status_text(const RuleView& rule);
// The rule's name as headings show it: trimmed, or "Untitled Rule".
std::string shown_name(const RuleView& rule);

// A new rule: "type" "filter", "name" "New filter rule", "enabled" true, empty "phrases",
// "prefix" "", empty "forward_to".
ojson new_rule();

}  // namespace sortwell::filter_rules
