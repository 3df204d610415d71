/*
 * Checks the page-side helpers for sticky routing on small JSON configurations held in memory. A
 * document is parsed, changed in place by the setters, then examined either as raw JSON or through
 * ConfigView, the same reading that sticky_settings uses. Reading raw JSON shows what gets stored
 * and in which position, while reading through the view shows what the stored text means once
 * defaults and loose spellings are resolved. The setters take the whole document, so the cases
 * also cover documents whose rules or lists are missing or of the wrong JSON type.
 */
#include "control_panel/sticky_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sortwell::sticky_settings {
namespace {

// Lists the rule types in document order, spelled as stored, so a test can see where a rule was
// inserted. The document must already hold "rules", since this const lookup cannot add it;
// set_ttl_hours has created it by the time this is called. A rule without a type shows up as "?".
std::vector<std::string> types_of(const ojson& doc)
{
    std::vector<std::string> out;
    for (const auto& r : doc["rules"]) out.push_back(r.value("type", "?"));
    return out;
}

TEST(StickySettingsTest, DurationEntriesShowAStoredValueAsItIs)
{
    // A stored value that is no standard choice is added in sorted position: 36 lands between 24
    // and 48, and 1000 after 720. A standard value such as 48 is not listed twice. Labels count
    // hours up to 72 at least for the values here, but 168 reads "7 days", and 1 takes the
    // singular.
    const struct {
        std::int64_t shown;
        std::vector<std::int64_t> hours;
        std::string label_of_shown;
    } rows[] = {
        {48, {4, 12, 24, 48, 72, 168, 720}, "48 hours"},
        {36, {4, 12, 24, 36, 48, 72, 168, 720}, "36 hours"},
        {1, {1, 4, 12, 24, 48, 72, 168, 720}, "1 hour"},
        {1000, {4, 12, 24, 48, 72, 168, 720, 1000}, "1000 hours"},
        {168, {4, 12, 24, 48, 72, 168, 720}, "7 days"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        std::vector<std::int64_t> hours;
        // Stays empty if the shown value is not among the entries, so the label check fails as
        // well as the list check.
        std::string label;
        for (const auto& e : duration_entries(row.shown)) {
            hours.push_back(e.hours);
            if (e.hours == row.shown) label = e.label;
        }
        EXPECT_EQ(hours, row.hours);
        EXPECT_EQ(label, row.label_of_shown);
    }
}

TEST(StickySettingsTest, ShownAsTheEngineReadsIt)
{
    // Without a usable rule the answer is on with 48 hours, and zero hours also falls back to 48.
    // Text holding a number counts as that number. With two sticky rules the first decides, even
    // when its type has blanks and capitals, so the last row gives 12 and not 720.
    const struct {
        const char* name;
        const char* doc;
        bool enabled;
        std::int64_t ttl;
    } rows[] = {
        {"no sticky rule", R"({"rules": [{"type": "round_robin"}]})", true, 48},
        {"no rules at all", R"({})", true, 48},
        {"zero hours", R"({"rules": [{"type": "sticky_thread", "ttl_hours": 0}]})", true, 48},
        {"hours as text", R"({"rules": [{"type": "sticky_thread", "ttl_hours": "36"}]})", true, 36},
        {"off", R"({"rules": [{"type": "sticky_thread", "enabled": false, "ttl_hours": 72}]})", false, 72},
        {"the first of two", R"({"rules": [{"type": " Sticky_Thread ", "ttl_hours": 12},
                                           {"type": "sticky_thread", "enabled": false, "ttl_hours": 720}]})", true, 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const StickySettings s = sticky_settings(ConfigView(ojson::parse(row.doc)));
        EXPECT_EQ(s.enabled, row.enabled);
        EXPECT_EQ(s.ttl_hours, row.ttl);
    }
}

TEST(StickySettingsTest, WhereTheStickyRuleIsCreated)
{
    // A new rule goes directly before the round robin, found regardless of case and surrounding
    // blanks, or at the end when there is none. A "rules" value that is not a list is replaced by
    // one. Existing types keep their spelling, as " ROUND_ROBIN" shows.
    const struct {
        const char* name;
        const char* doc;
        std::vector<std::string> types;
    } rows[] = {
        {"before the round robin", R"({"rules": [{"type": "direct_override"}, {"type": "round_robin"}]})",
         {"direct_override", "sticky_thread", "round_robin"}},
        {"before a round robin written loosely", R"({"rules": [{"type": "filter"}, {"type": " ROUND_ROBIN"}]})",
         {"filter", "sticky_thread", " ROUND_ROBIN"}},
        {"at the end without one", R"({"rules": [{"type": "filter"}]})", {"filter", "sticky_thread"}},
        {"rules missing", R"({})", {"sticky_thread"}},
        {"rules not a list", R"({"rules": {"a": 1}})", {"sticky_thread"}},
        {"an existing one is used", R"({"rules": [{"type": "sticky_thread"}, {"type": "round_robin"}]})",
         {"sticky_thread", "round_robin"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson doc = ojson::parse(row.doc);
        set_ttl_hours(doc, 24);
        EXPECT_EQ(types_of(doc), row.types);
        for (const auto& r : doc["rules"]) {
            if (r["type"] == "sticky_thread") {
                EXPECT_EQ(r["ttl_hours"], 24);
            }
        }
    }
    // set_enabled creates the rule too when none exists, and fills in the default 48 hours along
    // with the switch.
    ojson fresh = ojson::parse(R"({"rules": [{"type": "round_robin"}]})");
    set_enabled(fresh, false);
    EXPECT_EQ(fresh["rules"][0], ojson::parse(R"({"type": "sticky_thread", "enabled": false, "ttl_hours": 48})"));
}

// With two sticky rules, switching off on the page must leave none routing by stickiness.
TEST(StickySettingsTest, TheSwitchAndDurationApplyToEveryStickyRule)
{
    ojson doc = ojson::parse(R"({"rules": [{"type": "sticky_thread", "ttl_hours": 12, "note": "kept"},
                                           {"type": "filter", "name": "x"},
                                           {"type": "Sticky_Thread", "enabled": true, "ttl_hours": 720}]})");
    // Both setters must reach the second rule as well, although its type is capitalised
    // differently and it starts with other values.
    set_enabled(doc, false);
    set_ttl_hours(doc, 72);
    const ConfigView view(doc);
    for (const RuleView* r : view.rules_of(RuleKind::sticky_thread)) {
        EXPECT_FALSE(r->enabled);
        EXPECT_EQ(r->ttl_hours, 72);
    }
    // Only the switch and the duration are written: other members of a sticky rule and rules of
    // other types stay as they were.
    EXPECT_EQ(doc["rules"][0]["note"], "kept");
    EXPECT_EQ(doc["rules"][1], ojson::parse(R"({"type": "filter", "name": "x"})"));
}

TEST(StickySettingsTest, ListsAreStoredAsGivenAndExtractStickyIsCreatedBare)
{
    // Both members start out unsuitable: extract_sticky is text where an object is needed, and
    // sticky_ignore holds an entry that must be replaced, not added to.
    ojson doc = ojson::parse(R"({"extract_sticky": "broken", "sticky_ignore": ["old"]})");
    set_extraction_list(doc, SENDER_LIST, {"forms@site.test", "@crm.test"});
    EXPECT_EQ(doc["extract_sticky"], ojson::parse(R"({"only_if_sender_contains": ["forms@site.test", "@crm.test"]})"))
        << "only the list: extraction stays off until enabled elsewhere";
    set_extraction_list(doc, IGNORED_DOMAINS, {"Site.test"});
    // Entries differing only in case are both kept, because lists are stored without folding or
    // removing duplicates.
    set_exclusions(doc, {"noreply@", "NoReply@"});
    const StickySettings s = sticky_settings(ConfigView(doc));
    EXPECT_EQ(s.sender_contains, (std::vector<std::string>{"forms@site.test", "@crm.test"}));
    EXPECT_EQ(s.ignored_domains, std::vector<std::string>{"Site.test"});
    EXPECT_EQ(s.exclusions, (std::vector<std::string>{"noreply@", "NoReply@"}));
    EXPECT_FALSE(ConfigView(doc).extraction.enabled);
}

}  // namespace
}  // namespace sortwell::sticky_settings
