// A decision's record, as the engine's console, the send records and the decision tool write it:
// every shape the engine makes reads back into the same decision, and writes out byte for byte.

#include "core/decision_json.h"

#include <gtest/gtest.h>

namespace sortwell {
namespace {

// Each record goes from text to ojson to Decision and back to text, so a member the reader ignores
// or the writer adds shows up as a difference. Member order counts too, because ojson keeps
// members in the order they came.
TEST(DecisionJson, EveryShapeTheEngineWritesReadsBackUnchanged)
{
    // The rows fix which members are optional. sticky_skipped_inactive occurs as true, as false
    // and not at all, so a Decision must keep three states for it. The staff reply copy has only
    // three members, so the writer must not fill in an empty prefix or categories there.
    // forward_to occurs as null, as "", as [], as an address and as a list, and none of these may
    // turn into another.
    const struct {
        const char* name;
        const char* record;
    } rows[] = {
        {"hold", R"({"assignee":null,"reason":"MASTER_OFF_DAY","forward_to":null,"categories":[],"prefix":"","move_to_allocated":false})"},
        {"round robin", R"({"assignee":"Amy","reason":"RR","forward_to":"amy@team.test","categories":[],"prefix":"[🔴 Amy] ","move_to_allocated":true})"},
        {"person without an address", R"({"assignee":"Amy","reason":"RR","forward_to":null,"categories":[],"prefix":"[Amy] ","move_to_allocated":true})"},
        {"address as stored, blank", R"({"assignee":"Amy","reason":"RR","forward_to":"","categories":[],"prefix":"[Amy] ","move_to_allocated":true})"},
        {"filter with addresses", R"({"assignee":null,"reason":"FILTER:Junk","forward_to":["a@x.test","b@x.test"],"categories":[],"prefix":"[JUNK] ","move_to_allocated":false})"},
        {"copied member", R"({"assignee":"Bob","reason":"CC_DIRECT","forward_to":[],"categories":[],"prefix":"[Bob] ","move_to_allocated":true})"},
        {"shared", R"({"assignee":"Amy & Bob","reason":"CC_SHARED","forward_to":null,"categories":[],"prefix":"[Amy + Bob] ","move_to_allocated":true})"},
        {"special", R"({"assignee":"Cat","reason":"SPECIAL: VAT ","forward_to":"cat@team.test","categories":[],"prefix":"[Cat] ","move_to_allocated":true,"special_rule":"VAT","special_keyword":"VAT return","sticky_skipped_inactive":true})"},
        {"sticky skipped, nobody left", R"({"assignee":null,"reason":"NO_GENERAL_RR_USERS","forward_to":null,"categories":[],"prefix":"","move_to_allocated":false,"sticky_skipped_inactive":false})"},
        {"return with a new owner", R"({"assignee":"Bob","reason":"RETURN_TO_ROTATION","forward_to":"bob@team.test","categories":[],"prefix":"[Bob] ","move_to_allocated":true,"sticky_skipped_inactive":true,"return_to_rotation":true,"reallocation_reason":"SPECIAL_RR:Accounts","returned_by":"amy","returned_by_email":"Amy@team.test","original_assignee":"Amy","original_reason":"RR","original_sender":"jo@cust.test","original_conversation_id":" c1 ","original_subject":"Quote","special_rule":"Accounts","special_keyword":"invoice","rotate_token":"abc","original_reply_target":"jo@cust.test","original_cc":["x@y.test"]})"},
        {"return nobody could take", R"({"assignee":null,"reason":"RETURN_TO_ROTATION_NO_USERS","forward_to":null,"categories":[],"prefix":"","move_to_allocated":false,"return_to_rotation":true,"returned_by":"amy","returned_by_email":"","original_assignee":"Amy","original_reason":"SPECIAL:VAT","special_rule":"VAT","special_keyword":"vat","rotate_token":"","original_reply_target":"","original_cc":[]})"},
        {"staff reply copy", R"({"assignee":null,"reason":"STAFF_REPLY_COPY","forward_to":[]})"},
        {"with warnings", R"({"assignee":"Amy","reason":"RR","forward_to":"amy@team.test","categories":[],"prefix":"[Amy] ","move_to_allocated":true,"action_warnings":["Email could not be moved to Allocated"]})"},
        {"a rule name with a bar", R"({"assignee":null,"reason":"FILTER:A|B","forward_to":null,"categories":[],"prefix":"","move_to_allocated":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ojson record = ojson::parse(row.record);
        const Decision d = decision_from_json(record);
        // Reasons must keep their exact text through the parsed form: "SPECIAL: VAT " comes back
        // with its spaces, although special_rule is "VAT", and "FILTER:A|B" keeps its bar.
        EXPECT_EQ(decision_json(d).dump(), record.dump());
    }
}

// The round trip alone would still pass if reader and writer mixed up the same two fields, so this
// test looks at the fields of the Decision itself.
TEST(DecisionJson, TheValuesReadBack)
{
    const Decision d = decision_from_json(ojson::parse(
        R"({"assignee":"Bob","reason":"RETURN_TO_ROTATION","forward_to":"bob@team.test","categories":[],"prefix":"[Bob] ",
            "move_to_allocated":true,"return_to_rotation":true,"reallocation_reason":"RR","returned_by":"amy",
            "original_cc":["x@y.test", 3],"action_warnings":["w"]})"));
    EXPECT_EQ(d.assignee, "Bob");
    EXPECT_EQ(d.reason.kind, ReasonKind::return_to_rotation);
    EXPECT_EQ(d.forward_to, ForwardTo::to_address("bob@team.test"));
    EXPECT_TRUE(d.move_to_allocated);
    // ASSERT stops the test here, since the next lines dereference returned and then
    // reallocation_reason, which must not happen when they are empty.
    ASSERT_TRUE(d.returned);
    ASSERT_TRUE(d.returned->reallocation_reason);
    EXPECT_EQ(d.returned->reallocation_reason->kind, ReasonKind::round_robin);
    EXPECT_EQ(d.returned->returned_by, "amy");
    // The number 3 in original_cc is dropped and the address beside it kept; one bad entry does
    // not discard the list.
    EXPECT_EQ(d.returned->original_cc, (std::vector<std::string>{"x@y.test"}));
    EXPECT_EQ(d.action_warnings, (std::vector<std::string>{"w"}));

    // Anything that is no record reads as an empty decision.
    for (const char* odd : {"null", "[1]", R"({"reason": 5, "assignee": [], "forward_to": {"a": 1}})"}) {
        SCOPED_TRACE(odd);
        // null and [1] are no objects, and the third text is an object whose members have wrong
        // kinds. Each must read without throwing, since an exception would fail the test.
        const Decision e = decision_from_json(ojson::parse(odd));
        EXPECT_FALSE(e.assignee);
        EXPECT_EQ(reason_text(e.reason), "");
        EXPECT_EQ(e.forward_to.form, ForwardTo::Form::nowhere);
        EXPECT_FALSE(e.returned);
    }
}

// given() and targets() answer different questions and neither can replace the other. The address
// "  " counts as given but trims to no target, while "" and an empty list count as not given.
TEST(DecisionJson, ForwardTargetsAndWhetherThereAreAny)
{
    const struct {
        const char* name;
        ForwardTo forward_to;
        std::vector<std::string> targets;
        bool given;
    } rows[] = {
        {"nowhere", ForwardTo{}, {}, false},
        {"an address, trimmed", ForwardTo::to_address(" a@x.test "), {"a@x.test"}, true},
        {"a blank address", ForwardTo::to_address("  "), {}, true},
        {"an empty address", ForwardTo::to_address(""), {}, false},
        {"a list without blanks", ForwardTo::to_list({" a@x.test", "", "  ", "b@x.test"}), {"a@x.test", "b@x.test"}, true},
        {"an empty list", ForwardTo::to_list({}), {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.forward_to.targets(), row.targets);
        EXPECT_EQ(row.forward_to.given(), row.given);
    }
}

}  // namespace
}  // namespace sortwell
