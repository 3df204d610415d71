/*
 * Checks reason codes in both directions: parse_reason takes a text apart, and reason_text writes
 * one out. A text is a code word, in some cases a colon with a rule name or a number of hours, and
 * in some cases a bar with a flag after it. Reading ignores case and outer blanks when it picks
 * the kind, yet keeps enough of the text to write it back unchanged. Reasons built by reason_of
 * and sticky_reason_of go through the same round trip.
 */
#include "core/reason_code.h"

#include <gtest/gtest.h>

namespace sortwell {
namespace {

TEST(ReasonCodeTest, EveryCodeTheEngineWrites)
{
    // The rule starts after the first colon, so "SPECIAL_RR:Accounts:East" gives "Accounts:East".
    // STICKY_SKIPPED_INACTIVE has two roles: after a bar it sets the flag, but alone it is a kind
    // of its own, owner_unavailable, with the flag left false. Sticky codes fill both fields,
    // "48h" as the rule and 48 as the hours. Unknown or empty text gives other.
    const struct {
        const char* reason;
        ReasonKind kind;
        const char* rule;
        std::optional<std::int64_t> hours;
        bool skipped;
    } rows[] = {
        {"RR", ReasonKind::round_robin, "", {}, false},
        {"RR|STICKY_SKIPPED_INACTIVE", ReasonKind::round_robin, "", {}, true},
        {"FILTER: Junk mail ", ReasonKind::filter, "Junk mail", {}, false},
        {"CC_DIRECT", ReasonKind::cc_direct, "", {}, false},
        {"CC_SHARED", ReasonKind::cc_shared, "", {}, false},
        {"CC_OFF_HOLD", ReasonKind::cc_off_hold, "", {}, false},
        {"SPECIAL:VAT", ReasonKind::special, "VAT", {}, false},
        {"SPECIAL_RR:Accounts:East|STICKY_SKIPPED_INACTIVE", ReasonKind::special_round_robin, "Accounts:East", {}, true},
        {"SPECIAL_CC_OVERRIDE:UNNAMED", ReasonKind::special_cc_override, "UNNAMED", {}, false},
        {"STICKY_THREAD:48h", ReasonKind::sticky_thread, "48h", 48, false},
        {"sticky_sender:168h", ReasonKind::sticky_sender, "168h", 168, false},
        {"STICKY_THREAD:48h|STICKY_SKIPPED_INACTIVE", ReasonKind::sticky_thread, "48h", 48, true},
        {"STICKY", ReasonKind::sticky, "", {}, false},
        {"STICKY_SKIPPED_INACTIVE", ReasonKind::owner_unavailable, "", {}, false},
        {"RETURN_TO_ROTATION", ReasonKind::return_to_rotation, "", {}, false},
        {"RETURN_TO_ROTATION_NO_USERS", ReasonKind::return_to_rotation_no_users, "", {}, false},
        {"NO_EFFECTIVE_ACTIVE_USERS", ReasonKind::no_effective_active_users, "", {}, false},
        {"NO_GENERAL_RR_USERS|STICKY_SKIPPED_INACTIVE", ReasonKind::no_general_rr_users, "", {}, true},
        {"MASTER_INVALID_HOURS", ReasonKind::master_invalid_hours, "", {}, false},
        {"MASTER_OFF_DAY", ReasonKind::master_off_day, "", {}, false},
        {"MASTER_OFF_HOURS", ReasonKind::master_off_hours, "", {}, false},
        {"STAFF_REPLY_COPY", ReasonKind::staff_reply_copy, "", {}, false},
        {"ROUND_ROBIN_LEGACY", ReasonKind::other, "", {}, false},
        {"", ReasonKind::other, "", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        const ReasonCode r = parse_reason(row.reason);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.rule, row.rule);
        EXPECT_EQ(r.hours, row.hours);
        EXPECT_EQ(r.sticky_skipped_inactive, row.skipped);
    }
}

TEST(ReasonCodeTest, TheRuleNameKeepsItsCaseAndTheCodeIgnoresIt)
{
    const ReasonCode r = parse_reason("  special_rr:Large Format |  sticky_skipped_inactive ");
    EXPECT_EQ(r.kind, ReasonKind::special_round_robin);
    // primary is the part before the bar, trimmed but in its own case; code is the same part in
    // capitals. Compare kinds through code, and take a name for display from rule.
    EXPECT_EQ(r.primary, "special_rr:Large Format");
    EXPECT_EQ(r.code, "SPECIAL_RR:LARGE FORMAT");
    EXPECT_EQ(r.rule, "Large Format");
    EXPECT_TRUE(r.has_rule);
    EXPECT_TRUE(r.is_special());
    EXPECT_TRUE(r.sticky_skipped_inactive);
    // A code word that only begins like a known one is not that one.
    EXPECT_EQ(parse_reason("FILTERED:x").kind, ReasonKind::other);
    // Hours that are not a number leave the field empty and do not throw.
    EXPECT_FALSE(parse_reason("STICKY_THREAD:soon").hours);
}

TEST(ReasonCodeTest, TheEnginesReasonsAreWrittenAndReadBack)
{
    ReasonCode skipped = reason_of(ReasonKind::round_robin);
    // The flag is not an argument of reason_of; it is set on the finished reason, and reason_text
    // must still add it after a bar.
    skipped.sticky_skipped_inactive = true;
    const struct {
        const char* name;
        ReasonCode reason;
        const char* text;
    } rows[] = {
        {"plain code", reason_of(ReasonKind::round_robin), "RR"},
        {"hold", reason_of(ReasonKind::master_off_day), "MASTER_OFF_DAY"},
        {"staff reply copy", reason_of(ReasonKind::staff_reply_copy), "STAFF_REPLY_COPY"},
        {"filter", reason_of(ReasonKind::filter, "Junk mail"), "FILTER:Junk mail"},
        {"special rotation", reason_of(ReasonKind::special_round_robin, "Accounts"), "SPECIAL_RR:Accounts"},
        {"rule name as given", reason_of(ReasonKind::special_cc_override, " VAT "), "SPECIAL_CC_OVERRIDE: VAT "},
        {"bar inside a rule name", reason_of(ReasonKind::special, "A|STICKY_SKIPPED_INACTIVE"),
         "SPECIAL:A|STICKY_SKIPPED_INACTIVE"},
        {"sticky thread", sticky_reason_of(ReasonKind::sticky_thread, 48), "STICKY_THREAD:48h"},
        {"sticky sender", sticky_reason_of(ReasonKind::sticky_sender, 168), "STICKY_SENDER:168h"},
        {"flagged", skipped, "RR|STICKY_SKIPPED_INACTIVE"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reason_text(row.reason), row.text);
        const ReasonCode back = parse_reason(row.text);
        // This holds for every row, including the one skipped below: even where the fields are
        // read differently, the text is not changed.
        EXPECT_EQ(reason_text(back), row.text);
        // Here the bar belongs to the rule name, but the reader takes it as the start of the flag,
        // so the rule comes back as "A" with the flag set and the field checks cannot hold. The
        // string_view makes this compare characters, not pointers.
        if (std::string_view(row.name) == "bar inside a rule name") continue;  // the log's reading splits there
        EXPECT_EQ(back.kind, row.reason.kind);
        EXPECT_EQ(back.rule, row.reason.rule);
        EXPECT_EQ(back.hours, row.reason.hours);
        EXPECT_EQ(back.sticky_skipped_inactive, row.reason.sticky_skipped_inactive);
    }
    EXPECT_EQ(sticky_reason_of(ReasonKind::sticky_thread, 12).hours, 12);
    EXPECT_EQ(reason_text(ReasonCode{}), "");
    // Whatever was read is written back as it was.
    for (const char* text : {" rr | forced", "FILTER: Junk |sticky_skipped_inactive", "", "|", "x|y|z"}) {
        SCOPED_TRACE(text);
        // The text has to be kept as read, not rebuilt from the fields: " rr | forced" rebuilt
        // from its kind would become "RR" and lose the blanks, the case and the unknown flag.
        EXPECT_EQ(reason_text(parse_reason(text)), text);
    }
}

}  // namespace
}  // namespace sortwell
