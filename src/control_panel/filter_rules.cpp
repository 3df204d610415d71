/*
 * Normalises the phrases and addresses of filter rules, checks a single forwarding address, and
 * builds the texts that describe a rule as well as the JSON of a new one. Both list cleaners keep
 * the order and the first spelling of each entry, comparing lowercased copies held in a second
 * list. Apart from the constant preset list nothing is shared, so the functions can be called in
 * any order.
 */
#include "control_panel/filter_rules.h"

#include <algorithm>

#include "core/text.h"

namespace sortwell::filter_rules {

namespace {

bool seen_ignoring_case(const std::vector<std::string>& kept_lower, const std::string& lower)
{
    // Compares exactly, so the caller must lowercase `lower` and the kept entries the same way.
    return std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end();
}

// Trims and collapses runs of white space inside to one space.
std::string collapse(std::string_view text)
{
    std::string out;
    bool blank = false;
    for (char c : trim(text)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = true;
            continue;
        }
        // A run of white space is only remembered, and written as one space once another character
        // follows: "past \t due" becomes "past due".
        if (blank && !out.empty()) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

const std::vector<std::string>& prefix_presets()
{
    // The position in this list is what preset_of returns, so reordering the entries changes the
    // meaning of any index a caller holds.
    static const std::vector<std::string> presets = {
        "[\xF0\x9F\x97\x91\xEF\xB8\x8F JUNK]", "[\xF0\x9F\x94\x8E FILTERED]",   "[\xF0\x9F\x92\xB0 ACCOUNTS]",
        "[\xF0\x9F\x93\x84 REMITTANCE]",       "[\xF0\x9F\x91\xA4 RECRUITMENT]", "[\xF0\x9F\x93\xAC AUTO-MAILER]",
    };
    return presets;
}

std::optional<std::size_t> preset_of(std::string_view stored_prefix)
{
    const std::string wanted = trim(stored_prefix);
    const auto& presets = prefix_presets();
    // Apart from white space at the ends the match is byte for byte, so a prefix in another case
    // gives nullopt.
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (presets[i] == wanted) return i;
    return std::nullopt;
}

std::vector<std::string> clean_phrases(const std::vector<std::string>& phrases)
{
    std::vector<std::string> out, lower;
    for (const auto& p : phrases) {
        std::string phrase = collapse(p);
        if (phrase.empty()) continue;
        std::string key = to_lower(phrase);
        // Keys are made after collapsing, so "Past  Due" followed by "past due" leaves only "Past
        // Due".
        if (seen_ignoring_case(lower, key)) continue;
        lower.push_back(std::move(key));
        out.push_back(std::move(phrase));
    }
    return out;
}

std::vector<std::string> clean_addresses(const std::vector<std::string>& addresses)
{
    std::vector<std::string> out, lower;
    for (const auto& a : addresses) {
        // Only the ends are trimmed and the shape is not checked here; a space inside stays, and
        // address_problem would reject it.
        std::string address = trim(a);
        if (address.empty()) continue;
        std::string key = to_lower(address);
        if (seen_ignoring_case(lower, key)) continue;
        lower.push_back(std::move(key));
        out.push_back(std::move(address));
    }
    return out;
}

std::optional<std::string> address_problem(std::string_view address, std::string_view shared_inbox)
{
    const std::string text = trim(address);
    const auto at = text.find('@');
    const bool one_at = at != std::string::npos && text.find('@', at + 1) == std::string::npos;
    const bool no_space = std::none_of(text.begin(), text.end(), is_space);
    bool shaped = one_at && no_space && at > 0;
    if (shaped) {
        const std::string_view domain = std::string_view(text).substr(at + 1);
        // Something, a dot, something.
        const auto dot = domain.find('.', 1);
        // The search starts at index 1, so a domain needs a character before the dot and one after
        // it: "a.b" passes (dot 1, size 3), while "a." and ".com" fail. An empty domain finds no
        // dot.
        shaped = dot != std::string_view::npos && dot + 1 < domain.size();
    }
    if (!shaped) return "Enter an address like name@example.com.";
    // A blank shared inbox turns this comparison off. Otherwise case and outer white space are
    // ignored.
    if (!trim(shared_inbox).empty() && to_lower(text) == to_lower(trim(shared_inbox)))
        return "Not the shared inbox: the forward would arrive there and be filtered again.";
    return std::nullopt;
}

std::string shown_name(const RuleView& rule)
{
    const std::string name = trim(rule.name);
    return name.empty() ? std::string(UNTITLED) : name;
}

std::string row_text(std::size_t n, const RuleView& rule)
{
    // Gives rows such as "2. Invoices | On | 1 phrase"; zero takes the plural.
    const std::size_t count = rule.phrases.size();
    return std::to_string(n) + ". " + shown_name(rule) + " | " + (rule.enabled ? "On" : "Off") + " | " +
           std::to_string(count) + (count == 1 ? " phrase" : " phrases");
}

std::string status_text(const RuleView& rule)
{
    if (!rule.enabled) return "Disabled";
    // Blank phrases do not count as triggers, so an enabled rule holding only those still needs
    // some.
    const bool any = std::any_of(rule.phrases.begin(), rule.phrases.end(), [](const std::string& p) { return !is_blank(p); });
    return any ? "Enabled" : "Needs trigger phrases";
}

ojson new_rule()
{
    ojson rule = ojson::object();
    rule["type"] = std::string(TYPE);
    rule["name"] = std::string(NEW_RULE_NAME);
    // Enabled but without phrases, a rule with these values reads "Needs trigger phrases" in
    // status_text until one is added.
    rule["enabled"] = true;
    rule["phrases"] = ojson::array();
    rule["prefix"] = "";
    rule["forward_to"] = ojson::array();
    return rule;
}

}  // namespace sortwell::filter_rules
