/*
 * Reads the sticky settings out of the configuration view and writes changes back to the JSON
 * document. Reading takes the first sticky rule, while the switch and the duration are written to
 * each of them through each_sticky_rule(), which first makes sure that one exists. The setters
 * repair containers of the wrong type as they go, so they also work on an empty document.
 */
#include "control_panel/sticky_settings.h"

#include <algorithm>

namespace sortwell::sticky_settings {

namespace {

bool is_type(const ojson& rule, RuleKind kind)
{
    return rule_kind_of(rule) == kind;
}

// The "rules" list, made a list when it is not one, with at least one sticky rule in it.
ojson& sticky_rules_ready(ojson& doc)
{
    if (!doc.is_object()) doc = ojson::object();
    ojson& rules = doc["rules"];
    if (!rules.is_array()) rules = ojson::array();
    // One sticky rule anywhere in the list is enough, so a second call adds nothing.
    if (std::none_of(rules.begin(), rules.end(), [](const ojson& r) { return is_type(r, RuleKind::sticky_thread); })) {
        ojson rule = ojson::object();
        rule["type"] = "sticky_thread";
        rule["enabled"] = true;
        rule["ttl_hours"] = config_keys::DEFAULT_STICKY_TTL_HOURS;
        auto before = std::find_if(rules.begin(), rules.end(), [](const ojson& r) { return is_type(r, RuleKind::round_robin); });
        // With no round-robin rule `before` is the end and the rule is appended; [special,
        // round_robin] becomes [special, sticky_thread, round_robin].
        rules.insert(before, std::move(rule));
    }
    return rules;
}

template <class F>
void each_sticky_rule(ojson& doc, F set)
{
    // A rule just made is visited as well, so switching off in a document without sticky rules
    // leaves one that is disabled.
    for (ojson& rule : sticky_rules_ready(doc))
        if (is_type(rule, RuleKind::sticky_thread)) set(rule);
}

}  // namespace

const std::vector<DurationEntry>& standard_durations()
{
    // Keep the hours ascending: duration_entries() places an extra entry before the first larger
    // one.
    static const std::vector<DurationEntry> entries = {{"4 hours", 4},   {"12 hours", 12}, {"24 hours", 24},
                                                       {"48 hours", 48}, {"72 hours", 72}, {"7 days", 168},
                                                       {"30 days", 720}};
    return entries;
}

std::vector<DurationEntry> duration_entries(std::int64_t shown_hours)
{
    std::vector<DurationEntry> entries = standard_durations();
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const DurationEntry& e) { return e.hours == shown_hours; });
    // Zero and negative hours get no entry of their own. 36 goes between 24 and 48, 1 goes first
    // as "1 hour", and 1000 goes last.
    if (!known && shown_hours >= 1) {
        const std::string label = std::to_string(shown_hours) + (shown_hours == 1 ? " hour" : " hours");
        auto at = std::find_if(entries.begin(), entries.end(), [&](const DurationEntry& e) { return e.hours > shown_hours; });
        entries.insert(at, DurationEntry{label, shown_hours});
    }
    return entries;
}

StickySettings sticky_settings(const ConfigView& config)
{
    StickySettings s;
    const std::vector<const RuleView*> sticky = config.rules_of(RuleKind::sticky_thread);
    // Without a sticky rule the defaults of StickySettings stand.
    if (!sticky.empty()) {
        s.enabled = sticky.front()->enabled;
        s.ttl_hours = sticky.front()->ttl_hours;
    }
    s.sender_contains = config.extraction.only_if_sender_contains;
    s.subject_matches = config.extraction.only_if_subject_contains;
    s.ignored_domains = config.extraction.ignore_domains;
    s.exclusions = config.sticky_ignore;
    return s;
}

void set_enabled(ojson& doc, bool on)
{
    each_sticky_rule(doc, [on](ojson& rule) { rule["enabled"] = on; });
}

void set_ttl_hours(ojson& doc, std::int64_t hours)
{
    each_sticky_rule(doc, [hours](ojson& rule) { rule["ttl_hours"] = hours; });
}

void set_extraction_list(ojson& doc, std::string_view key, const std::vector<std::string>& items)
{
    if (!doc.is_object()) doc = ojson::object();
    ojson& extract = doc["extract_sticky"];
    if (!extract.is_object()) extract = ojson::object();
    // The given list replaces the stored one whole, and an empty one is written as []; the other
    // keys of "extract_sticky" stay.
    extract[std::string(key)] = items;
}

void set_exclusions(ojson& doc, const std::vector<std::string>& items)
{
    if (!doc.is_object()) doc = ojson::object();
    doc["sticky_ignore"] = items;
}

}  // namespace sortwell::sticky_settings
