/*
 * Checks the functions that turn one routing log entry into the text a person reads: rule wording,
 * sender, time, subject tag, warnings, search text, list row and detail dialog. The small
 * functions come first, each with inputs and exact outputs. The row and detail tests then run
 * whole entries through activity_row and activity_detail, where those pieces come together. The
 * entries are JSON literals in the tests, so no log file is read. Expected values are the exact
 * wording, so a changed label or separator has to be changed here too.
 */
#include "control_panel/activity_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sortwell::ojson;

namespace sortwell::activity {
namespace {

// Turns a literal into the JSON value the functions take. Malformed text makes the parse throw, so
// a typing error in a test entry fails that test instead of passing as an empty entry.
ojson parse(const char* text)
{
    return ojson::parse(text);
}

// A rule can carry several parts joined by a bar, and more than one row of the wording table could
// fit it, so the order of the rows decides. RR|STICKY_SKIPPED_INACTIVE reads as general rotation,
// while STICKY_SKIPPED_INACTIVE alone reads as a reassignment.
TEST(FriendlyRule, FirstMatchingRowWins)
{
    struct Row {
        const char* rule;
        const char* expected;
    };
    // Longer names stand beside the shorter ones they begin with: RETURN_TO_ROTATION_NO_USERS must
    // not be taken for RETURN_TO_ROTATION, nor STICKY_THREAD for plain STICKY. STAFF_REPLY_COPY
    // has to match as a whole, so STAFF_REPLY_COPY_X comes back unchanged. A rule without wording
    // of its own is cut at the bar and trimmed, which turns " Custom thing | extra" into "Custom
    // thing".
    const Row rows[] = {
        {"", ""},
        {"RR", "Assigned by general rotation"},
        {" rr ", "Assigned by general rotation"},
        {"RR|STICKY_SKIPPED_INACTIVE", "Assigned by general rotation"},
        {"GENERAL_ROUND_ROBIN", "Assigned by general rotation"},
        {"STICKY_SKIPPED_INACTIVE", "Reassigned because previous owner was unavailable"},
        {"RETURN_TO_ROTATION_NO_USERS", "Returned to rotation, but no one was available"},
        {"RETURN_TO_ROTATION", "Returned to general rotation"},
        {"NO_EFFECTIVE_ACTIVE_USERS", "Held because no team members are available"},
        {"NO_GENERAL_RR_USERS", "Held because no general rotation users are available"},
        {"CC_OFF_HOLD", "Held because copied team members are unavailable"},
        {"STAFF_REPLY_COPY", "Staff reply — may need reviewing"},
        {"STAFF_REPLY_COPY_X", "STAFF_REPLY_COPY_X"},
        {"CC_SHARED", "Shared between copied team members"},
        {"CC_DIRECT", "Assigned because a team member was copied in"},
        {"SPECIAL_CC_OVERRIDE:VAT", "Assigned by copied specialist rule"},
        {"FILTER:Junk mail", "Handled by filter rule"},
        {"STICKY_THREAD", "Assigned to previous thread owner"},
        {"STICKY_SENDER|STICKY_SKIPPED_INACTIVE", "Assigned to previous sender owner"},
        {"STICKY", "Assigned by Sticky ownership"},
        {"SPECIAL_RR:VAT", "Assigned by Special Round Robin"},
        {"special:VAT", "Assigned by Special rule"},
        {"MASTER_INVALID_HOURS", "Held because schedule settings need attention"},
        {"MASTER_OFF_DAY", "Held because Sortwell is outside scheduled days"},
        {"MASTER_OFF_HOURS", "Held because Sortwell is outside scheduled hours"},
        {" Custom thing | extra", "Custom thing"},
    };
    for (const auto& row : rows) {
        // The trace names the row in a failure message; without it a failed comparison inside the
        // loop would not say which input caused it.
        SCOPED_TRACE(row.rule);
        EXPECT_EQ(friendly_rule(row.rule), row.expected);
    }
}

// The choice falls through on blank values, not just on missing ones: an extracted sender of one
// space gives way to the display sender, and an empty display sender to the from field. The
// original sender is added after "via" when it differs from the extracted one, ignoring case.
TEST(CleanSender, PrefersTheCustomerAddressThenTheDisplaySenderThenFrom)
{
    struct Row {
        const char* name;
        const char* entry;
        const char* expected;
    };
    // The from field comes in two shapes, plain text or an object with the address nested under
    // emailAddress. An object without an address gives an empty sender, not an error and not its
    // JSON text.
    const Row rows[] = {
        {"extracted differs from original",
         R"({"extracted_sender": " cust@shop.test ", "original_sender": "forms@site.test"})",
         "cust@shop.test via forms@site.test"},
        {"same address ignoring case", R"({"extracted_sender": "Cust@Shop.test", "original_sender": "cust@shop.TEST"})",
         "Cust@Shop.test"},
        {"no original", R"({"extracted_sender": "cust@shop.test", "original_sender": "  "})", "cust@shop.test"},
        {"display sender", R"({"extracted_sender": " ", "display_sender": "Jo <jo@x.test>", "from": "f@x.test"})",
         "Jo <jo@x.test>"},
        {"from as text", R"({"display_sender": "", "from": "  f@x.test "})", "f@x.test"},
        {"from as a Graph object", R"({"from": {"emailAddress": {"address": " g@x.test ", "name": "G"}}})", "g@x.test"},
        {"from object without address", R"({"from": {"emailAddress": {}}})", ""},
        {"blank from", R"({"from": "   "})", ""},
        {"nothing", R"({})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(clean_sender(parse(row.entry)), row.expected);
    }
}

// A number is a moment and gets converted: 1720000000 is 09:46:40 UTC on 3 July, shown as 10:46 in
// summer time. A string keeps its own clock reading, so an offset such as +02:00 changes nothing.
// Seconds and fractions are cut, not rounded: 14:07:59 stays 14:07.
TEST(FormatTime, NumbersAreLocalTimeStringsAreShownAsWritten)
{
    // The tests run in Europe/London: GMT in March, BST in July.
    struct Row {
        ojson value;
        const char* expected;
    };
    // Whatever is no valid stamp gives an empty text. 29 February passes for 2024 but not for
    // 2023, hour 24 is refused, and text after the time spoils the whole value. The boolean must
    // not count as the number 1, and 1e300 is far beyond what a calendar date can hold, so it has
    // to be turned away before a conversion.
    const Row rows[] = {
        {1709647620, "05/03 | 14:07"},
        {1709647620.9, "05/03 | 14:07"},
        {1720000000, "03/07 | 10:46"},
        {"2024-03-05T14:07:59Z", "05/03 | 14:07"},
        {"2024-07-03T09:46:40Z", "03/07 | 09:46"},  // UTC as written, no conversion
        {"2024-03-05T14:07:00+02:00", "05/03 | 14:07"},
        {"2024-03-05T14:07:00.123456", "05/03 | 14:07"},
        {"2024-03-05 14:07", "05/03 | 14:07"},
        {"2024-03-31T01:30:00", "31/03 | 01:30"},  // a local time the clocks skip is still a stamp
        {"2024-03-05", "05/03 | 00:00"},
        {"2024-02-29T08:00", "29/02 | 08:00"},
        {"2023-02-29T08:00", ""},
        {"2024-03-05T24:00", ""},
        {"2024-03-05T14:07 and more", ""},
        {"yesterday", ""},
        {"", ""},
        {true, ""},
        {nullptr, ""},
        {ojson::array({1709647620}), ""},
        {1e300, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.dump());
        EXPECT_EQ(format_time(row.value), row.expected);
    }
}

// A tag counts when it opens the trimmed subject and has its closing bracket. Just the first one
// is taken, so "[AB] [CD] x" leaves "[CD] x" as the subject, and a tag after "Re:" stays where it
// is.
TEST(SplitPrefix, TakesALeadingBracketedTag)
{
    struct Row {
        const char* subject;
        const char* prefix;
        const char* rest;
    };
    const Row rows[] = {
        {"  [🔴 Amy]  Re: order 42 ", "[🔴 Amy]", "Re: order 42"},
        {"[AB]", "[AB]", ""},
        {"[AB] [CD] x", "[AB]", "[CD] x"},
        {"Re: [AB] order", "", "Re: [AB] order"},
        {"[unclosed tag", "", "[unclosed tag"},
        {"   ", "", ""},
        {"", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.subject);
        auto [prefix, rest] = split_prefix(row.subject);
        EXPECT_EQ(prefix, row.prefix);
        EXPECT_EQ(rest, row.rest);
    }
}

// The list may hold values that are not text; the number and the null are passed over while the
// strings around them are kept, trimmed and in order. A bare string in place of the list gives no
// warnings at all.
TEST(ActionWarnings, OnlyNonBlankStringsOfAList)
{
    EXPECT_EQ(action_warnings(parse(R"({"action_warnings": [" Move failed ", "", "  ", 3, null, "Forward failed"]})")),
              (std::vector<std::string>{"Move failed", "Forward failed"}));
    EXPECT_TRUE(action_warnings(parse(R"({"action_warnings": "Move failed"})")).empty());
    EXPECT_TRUE(action_warnings(parse(R"({})")).empty());
}

// The order is sender, subject, summary, rule, assignee, forward addresses, warnings, with one
// space between fields. The subject goes in with its tag, so a search for the tag works.
// Lower-casing has to reach beyond ASCII: RÜCKRUF becomes rückruf.
TEST(EntrySearchText, JoinsEveryShownFieldLowerCased)
{
    const ojson entry = parse(R"({
        "extracted_sender": "Cust@Shop.test", "original_sender": "forms@site.test",
        "subject": "[🔴 Amy] RÜCKRUF bitte", "summary": "Assigned to Amy by general rotation",
        "matched_rule": "RR", "assignee": "Amy",
        "forward_to": ["One@x.test", "two@x.test"],
        "action_warnings": ["Move failed", " Prefix failed "],
        "special_rule": "not searched", "message_id": "not searched"
    })");
    EXPECT_EQ(entry_search_text(entry),
              "cust@shop.test via forms@site.test [🔴 amy] rückruf bitte assigned to amy by general rotation rr amy "
              "one@x.test two@x.test move failed prefix failed");

    // Missing and null fields are empty; a single forward address is searched too.
    EXPECT_EQ(entry_search_text(parse(R"({"subject": "Hi", "assignee": null, "forward_to": "F@x.test"})")),
              " hi    f@x.test ");
}

// A held entry puts its message in status and leaves headline empty, the reverse of the other
// rows. The entry has a real warning, so needs_attention being false shows that the held state
// wins over the warning.
TEST(ActivityRow, HeldRowsShowAStatusAndNeverTheBadge)
{
    const ojson held = parse(R"({
        "ts": 1709647620, "display_sender": "cust@shop.test", "subject": "[AB] Where is my order",
        "matched_rule": "NO_EFFECTIVE_ACTIVE_USERS", "action_warnings": ["Move failed"], "dry_run": true
    })");
    const ActivityRow row = activity_row(held);
    EXPECT_TRUE(row.held);
    EXPECT_EQ(row.status, "Held — waiting for availability · 🧪 Simulated");
    EXPECT_EQ(row.headline, "");
    EXPECT_EQ(row.subject, "Where is my order");
    EXPECT_EQ(row.time, "05/03 | 14:07");
    EXPECT_FALSE(row.needs_attention);

    // The same entry as a live one, with the rule in lower case: the row must still be recognised
    // as held, and the test-mode part of the status must go.
    ojson live = held;
    live["dry_run"] = false;
    live["matched_rule"] = "no_effective_active_users";
    EXPECT_EQ(activity_row(live).status, "Held — waiting for availability");
    // Its detail dialog still lists the warnings.
    EXPECT_EQ(activity_detail(ojson::object(), live).warnings, std::vector<std::string>{"Move failed"});
}

// Parts that are missing leave no stray separator behind, so a lone tag, rule or test-mode mark
// stands by itself and an entry with none of them has an empty headline. None of these rules holds
// the email, hence the common checks on held and status.
TEST(ActivityRow, SecondLineJoinsPrefixRuleAndTestMode)
{
    struct Row {
        const char* name;
        const char* entry;
        const char* headline;
        const char* subject;
        bool badge;
    };
    // The last two rows differ just in the warning text: a warning of one space does not raise the
    // badge, because blank warnings are dropped before they are counted.
    const Row rows[] = {
        {"prefix, rule and test mode", R"({"subject": "[🔴 Amy] Order", "matched_rule": "RR", "dry_run": true})",
         "[🔴 Amy] · Assigned by general rotation · 🧪 Simulated", "Order", false},
        {"rule only", R"({"subject": "Order", "matched_rule": "FILTER:Junk"})", "Handled by filter rule", "Order", false},
        {"test mode only", R"({"subject": "Order", "dry_run": true})", "🧪 Simulated", "Order", false},
        {"prefix only", R"({"subject": "[AB]"})", "[AB]", "", false},
        {"nothing", R"({"subject": "Order"})", "", "Order", false},
        {"warnings", R"({"subject": "Order", "matched_rule": "RR", "action_warnings": ["Move failed"]})",
         "Assigned by general rotation", "Order", true},
        {"blank warnings", R"({"subject": "Order", "matched_rule": "RR", "action_warnings": [" "]})",
         "Assigned by general rotation", "Order", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ActivityRow r = activity_row(parse(row.entry));
        EXPECT_FALSE(r.held);
        EXPECT_EQ(r.status, "");
        EXPECT_EQ(r.headline, row.headline);
        EXPECT_EQ(r.subject, row.subject);
        EXPECT_EQ(r.needs_attention, row.badge);
    }
}

// Supplies a small set of people, so that owners written as an id, a name or an address can be
// resolved to one display name. Bob's name is blank on purpose, for the case where a person is
// found but has no name to show.
class ActivityDetailTest : public ::testing::Test {
protected:
    const ojson cfg = parse(R"({"people": {
        "amy": {"name": "Amy Pond", "email": "amy@team.test"},
        "bob": {"name": "", "email": "bob@team.test"},
        "rory": {"name": "Rory", "email": "rory@team.test"}
    }})");

    // Both helpers run the full activity_detail and pick out one part, so a test of the sentence
    // or of the fields passes through the same path as the dialog's data.
    std::string why(const char* entry) { return activity_detail(cfg, parse(entry)).why; }
    std::vector<DetailField> fields(const char* entry) { return activity_detail(cfg, parse(entry)).fields; }
};

// "AMY" can match through the id alone, since the name is "Amy Pond"; the address matches without
// regard to case as well. An owner who is nobody in the configuration is shown as given.
TEST_F(ActivityDetailTest, OwnerDisplayNameMatchesNameEmailOrId)
{
    EXPECT_EQ(owner_display_name(cfg, "AMY"), "Amy Pond");
    EXPECT_EQ(owner_display_name(cfg, "Amy@Team.test"), "Amy Pond");
    EXPECT_EQ(owner_display_name(cfg, "rory"), "Rory");
    EXPECT_EQ(owner_display_name(cfg, "bob@team.test"), "bob@team.test");  // no name: the owner text
    EXPECT_EQ(owner_display_name(cfg, "Stranger"), "Stranger");
}

// The sentence depends on the rule and on who is known. Where a needed name is missing, either a
// general wording steps in ("a team member") or the sentence is left empty.
TEST_F(ActivityDetailTest, WhyThisWasAssigned)
{
    struct Row {
        const char* entry;
        const char* expected;
    };
    // RETURN_TO_ROTATION without an assignee gives no sentence, while the NO_USERS form does,
    // because there the missing assignee is the outcome. With CC_SHARED the assignee holds several
    // names in one text, so the sentence names none of them.
    const Row rows[] = {
        {R"({"matched_rule": "RETURN_TO_ROTATION", "assignee": "Rory", "returned_by": "amy@team.test"})",
         "Returned to general rotation by Amy Pond → reassigned to Rory"},
        {R"({"matched_rule": "RETURN_TO_ROTATION", "assignee": "Rory", "returned_by": ""})",
         "Returned to general rotation by a team member → reassigned to Rory"},
        {R"({"matched_rule": "RETURN_TO_ROTATION_NO_USERS", "assignee": null, "returned_by": "Amy Pond"})",
         "Returned to rotation, but no one was available → email held in inbox"},
        {R"({"matched_rule": "RETURN_TO_ROTATION", "assignee": null})", ""},
        {R"({"matched_rule": "CC_DIRECT", "assignee": "amy"})", "Email was directly copied to Amy Pond"},
        {R"({"matched_rule": "CC_SHARED", "assignee": "Amy Pond, Rory"})", "Email was copied to multiple team members"},
        {R"({"matched_rule": "STAFF_REPLY_COPY", "assignee": null})", "Staff reply — may need reviewing"},
        {R"({"matched_rule": "SPECIAL_RR:VAT", "assignee": "Rory"})", "Matched a Special rule → assigned to Rory"},
        {R"({"matched_rule": "STICKY_THREAD", "assignee": "Rory"})", "Previous owner → returned to Rory"},
        {R"({"matched_rule": "RR|STICKY_SKIPPED_INACTIVE", "assignee": "Rory"})", "Next in rotation → assigned to Rory"},
        {R"({"matched_rule": "NO_EFFECTIVE_ACTIVE_USERS", "assignee": null})", "No one available → email held in inbox"},
        {R"({"matched_rule": "FILTER:Junk", "assignee": null})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        EXPECT_EQ(why(row.entry), row.expected);
    }
}

// Vectors are compared element by element, so the order of the fields is tested along with their
// content. The blank special rule and the null forward address leave no row. This rule also
// changes a label, to "Reassigned to", and the three people named by address, name and id appear
// under their display names.
TEST_F(ActivityDetailTest, FieldsOfAReturnToRotation)
{
    EXPECT_EQ(fields(R"({
        "ts": 1709647620, "display_sender": "cust@shop.test", "subject": "[🔵 Rory] Refund",
        "matched_rule": "RETURN_TO_ROTATION", "returned_by": "amy@team.test", "original_assignee": "Amy Pond",
        "special_rule": "", "special_keyword": "refund", "assignee": "rory", "forward_to": null, "dry_run": false
    })"),
              (std::vector<DetailField>{{"Time", "05/03 | 14:07"},
                                        {"Sender", "cust@shop.test"},
                                        {"Prefix", "[🔵 Rory]"},
                                        {"Subject", "Refund"},
                                        {"Routing result", "Returned to general rotation"},
                                        {"Returned by", "Amy Pond"},
                                        {"Originally assigned to", "Amy Pond"},
                                        {"Triggered by", "refund"},
                                        {"Reassigned to", "Rory"},
                                        {"Simulated", "No"}}));
}

// The name is what stands between the colon and the bar: SPECIAL:VAT|STICKY_SKIPPED_INACTIVE gives
// VAT. The entry has no time, sender or tag, and those rows are absent rather than empty.
TEST_F(ActivityDetailTest, FieldsOfOtherDecisions)
{
    // The special rule falls back to the name in the matched rule; a test-mode entry says so.
    EXPECT_EQ(fields(R"({"subject": "VAT return", "matched_rule": "SPECIAL:VAT|STICKY_SKIPPED_INACTIVE",
                         "special_rule": "", "special_keyword": "vat", "assignee": "Amy Pond", "dry_run": true})"),
              (std::vector<DetailField>{{"Subject", "VAT return"},
                                        {"Routing result", "Assigned by Special rule"},
                                        {"Special rule", "VAT"},
                                        {"Triggered by", "vat"},
                                        {"Assignee", "Amy Pond"},
                                        {"Simulated", "Yes"}}));
}

TEST_F(ActivityDetailTest, ForwardToShowsEveryAddress)
{
    // Pastes the value into the entry as raw JSON, which is why the callers write the quotes or
    // brackets themselves. The "(no row)" result keeps an absent field apart from one that is
    // present with an empty value.
    auto forward = [&](const char* value) -> std::string {
        std::string entry = std::string(R"({"matched_rule": "FILTER:Suppliers", "forward_to": )") + value + "}";
        for (const auto& f : fields(entry.c_str()))
            if (f.label == "Forward to") return f.value;
        return "(no row)";
    };
    EXPECT_EQ(forward(R"(" ap@supplier.test ")"), "ap@supplier.test");
    // Blank addresses are dropped before joining, so no doubled comma appears; a list with nothing
    // left gives no row, just like an empty list or null.
    EXPECT_EQ(forward(R"(["ap@supplier.test", " ", "ar@supplier.test"])"), "ap@supplier.test, ar@supplier.test");
    EXPECT_EQ(forward(R"([])"), "(no row)");
    EXPECT_EQ(forward(R"([" "])"), "(no row)");
    EXPECT_EQ(forward("null"), "(no row)");
}

}  // namespace
}  // namespace sortwell::activity
