/*
 * Checks the text rules for filter rules: how phrase and address lists are tidied, which addresses
 * are accepted, which preset a prefix selects, and what the list and status line say. Each
 * function is called directly on literal input and its result compared with exact text. Rules are
 * read through a ConfigView over parsed JSON, so defaults for absent keys are covered as well.
 */
#include "control_panel/filter_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sortwell::filter_rules {
namespace {

using Strings = std::vector<std::string>;

TEST(FilterRulesTest, PhrasesAndAddressesAreCleanedBeforeASave)
{
    // Runs of inner whitespace become one blank, blank entries go, and duplicates are found
    // without regard to case with the first spelling kept. Seven entries come down to three here.
    EXPECT_EQ(clean_phrases({"  Bank \t Transfer ", "bank transfer", "", "   ", "Remittance", "REMITTANCE advice",
                             "remittance"}),
              (Strings{"Bank Transfer", "Remittance", "REMITTANCE advice"}));
    EXPECT_EQ(clean_addresses({" Desk@Firm.test ", "desk@firm.test", "", "a  b@x.test", "other@firm.test"}),
              (Strings{"Desk@Firm.test", "a  b@x.test", "other@firm.test"}))
        << "addresses are only trimmed; the check refuses bad ones before they get here";
}

TEST(FilterRulesTest, TheAddressCheck)
{
    const struct {
        const char* text;
        bool ok;
    } rows[] = {
        {"accounts@firm.test", true},   {"  accounts@firm.test ", true}, {"a@b.c", true},
        {"a@.b.c", true},               {"accounts", false},            {"accounts@firm", false},
        {"accounts@firm.", false},      {"@firm.test", false},          {"a@b@c.test", false},
        {"a b@firm.test", false},       {"a@firm .test", false},        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(!address_problem(row.text, "").has_value(), row.ok);
    }
    // Forwarding to the shared inbox would filter the forward again, and again.
    const auto loop = address_problem(" Shared@Example.com", "shared@example.com ");
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(loop.has_value());
    EXPECT_NE(loop->find("shared inbox"), std::string::npos);
}

TEST(FilterRulesTest, APrefixSelectsItsPresetOrCustom)
{
    ASSERT_EQ(prefix_presets().size(), 6u);
    EXPECT_EQ(prefix_presets()[0], "[\xF0\x9F\x97\x91\xEF\xB8\x8F JUNK]");
    // The result is a zero-based index into prefix_presets(), so 5 is the last of the six. Outer
    // blanks are ignored.
    EXPECT_EQ(preset_of("[🔎 FILTERED]"), 1u);
    EXPECT_EQ(preset_of("  [📬 AUTO-MAILER] "), 5u);
    EXPECT_FALSE(preset_of(""));
    EXPECT_FALSE(preset_of("[JUNK] "));
    EXPECT_FALSE(preset_of("[🗑 JUNK]")) << "without the variation selector it is another text";
}

TEST(FilterRulesTest, RowAndStatusTexts)
{
    const ConfigView v(ojson::parse(R"({"rules": [
        {"type": "filter", "name": " Junk ", "phrases": ["unsubscribe"]},
        {"type": "filter", "enabled": false, "phrases": ["a", "b"]},
        {"type": "filter", "name": "Empty", "phrases": [" "]},
        {"type": "filter", "name": "Old", "keywords": ["x", "y", "z"]}]})"));
    // The number shown counts from one and is passed in by the caller, whereas v.rules counts from
    // zero. An absent "enabled" counts as on.
    EXPECT_EQ(row_text(1, v.rules[0]), "1. Junk | On | 1 phrase");
    EXPECT_EQ(row_text(2, v.rules[1]), "2. Untitled Rule | Off | 2 phrases");
    EXPECT_EQ(row_text(4, v.rules[3]), "4. Old | On | 3 phrases") << "the list the engine uses";
    EXPECT_EQ(status_text(v.rules[0]), "Enabled");
    EXPECT_EQ(status_text(v.rules[1]), "Disabled");
    // This rule is enabled, but its single phrase is blank and so does not count.
    EXPECT_EQ(status_text(v.rules[2]), "Needs trigger phrases");
    EXPECT_EQ(new_rule(), ojson::parse(R"({"type": "filter", "name": "New filter rule", "enabled": true,
                                           "phrases": [], "prefix": "", "forward_to": []})"));
}

}  // namespace
}  // namespace sortwell::filter_rules
