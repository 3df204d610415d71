// The JSON forms of an inbox message: the engine form written into the send records and read
// back from them, the flat record, the decision engine's input form as the decision tool reads
// it, and the hand-back attached to it.

#include "core/message_json.h"

#include <gtest/gtest.h>

namespace sortwell {
namespace {

// Builds the message behind both writing tests. The sender has a leading blank and capitals, and
// one copy address has a leading blank, so a comparison shows whether a form keeps addresses
// exactly as given. The customer differs from the sender, so the expected text tells which of the
// two each key carries.
InboxMessage web_form_message()
{
    InboxMessage m;
    m.id = "AAMk-1";
    m.internet_message_id = "<a@mail>";
    m.conversation_id = "conv-1";
    m.subject = "New enquiry";
    m.sender = " Forms@Site.example";
    m.to = {"shared@team.test"};
    m.cc = {"Bob@team.test", " x@y.test"};
    m.received_at = "2024-03-04T09:15:00Z";
    m.is_read = false;
    m.body_html = "<p>jo@cust.test</p>";
    m.body_text = "jo@cust.test";
    m.customer = "jo@cust.test";
    return m;
}

// Leaves the token, the special rule and the forward address unset on purpose: the expected text
// below then shows empty strings for the first two but null for original_forward_to.
ReturnRotation direct_copy_return()
{
    ReturnRotation r;
    r.return_source = "direct_copy";
    r.returned_by = "bob";
    r.returned_by_email = "bob@team.test";
    r.original_assignee = "bob";
    r.original_reason = "CC_DIRECT";
    r.original_sender = "jo@cust.test";
    r.original_cc = {"x@y.test"};
    return r;
}

TEST(MessageJson, TheEngineFormIsWrittenAndReadBack)
{
    const InboxMessage m = web_form_message();
    const ReturnRotation returned = direct_copy_return();
    const ojson stored = engine_message_json(m, &returned);
    // Comparing the dumped text pins the order of the keys as well as their values. "from" and
    // "original_sender" carry the sender as given, while "extracted_sender" and "display_sender"
    // carry the customer.
    EXPECT_EQ(stored.dump(),
              R"({"id":"AAMk-1","internetMessageId":"<a@mail>","conversationId":"conv-1","subject":"New enquiry",)"
              R"("from":{"emailAddress":{"address":" Forms@Site.example"}},"original_sender":" Forms@Site.example",)"
              R"("extracted_sender":"jo@cust.test","display_sender":"jo@cust.test",)"
              R"("toRecipients":[{"emailAddress":{"address":"shared@team.test"}}],)"
              R"("ccRecipients":[{"emailAddress":{"address":"Bob@team.test"}},{"emailAddress":{"address":" x@y.test"}}],)"
              R"("return_rotation":{"validated":true,"token":"","return_source":"direct_copy","returned_by":"bob",)"
              R"("returned_by_email":"bob@team.test","original_assignee":"bob","original_forward_to":null,)"
              R"("original_reason":"CC_DIRECT","special_rule":"","special_keyword":"","original_sender":"jo@cust.test",)"
              R"("original_conversation_id":"","original_subject":"","original_reply_target":"","original_cc":["x@y.test"]}})");

    // What the log and the registries need comes back; the bodies were never written.
    const InboxMessage back = engine_message_from_json(stored);
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.internet_message_id, m.internet_message_id);
    EXPECT_EQ(back.conversation_id, m.conversation_id);
    EXPECT_EQ(back.subject, m.subject);
    EXPECT_EQ(back.sender, m.sender);
    EXPECT_EQ(back.to, m.to);
    EXPECT_EQ(back.cc, m.cc);
    // No key is called customer; the address has to come back from the extracted or display
    // sender, so those keys matter to the reader too.
    EXPECT_EQ(back.customer, m.customer);
    // Writing the read-back message again must give identical JSON. The received time and read
    // flag are not compared, since this form has no key for them.
    EXPECT_EQ(engine_message_json(back, &returned), stored);
    EXPECT_EQ(return_rotation_from_json(stored), returned);

    // A marker's hand-back has no "return_source"; a message without sender or customer shows
    // null where the sender would be.
    ReturnRotation marker = returned;
    marker.return_source = "marker";
    marker.token = "abc";
    marker.original_forward_to = "amy@team.test";
    EXPECT_FALSE(return_rotation_json(marker).contains("return_source"));
    // return_rotation_json gives the inner object alone, whereas the reader looks for it under
    // "return_rotation", hence the wrapping. The result must equal marker, so a missing
    // "return_source" has to be read as "marker".
    EXPECT_EQ(return_rotation_from_json(ojson{{"return_rotation", return_rotation_json(marker)}}), marker);
    const ojson bare = engine_message_json(InboxMessage{});
    for (const char* key : {"id", "internetMessageId", "conversationId", "subject", "original_sender", "display_sender"})
        EXPECT_TRUE(bare[key].is_null()) << key;
    // Without a customer this key is empty text while "display_sender" is null, so a consumer
    // meets both ways of saying that nothing is there.
    EXPECT_EQ(bare["extracted_sender"], "");
}

// The mailbox comes from the second argument, not from the message. Unlike the engine form, this
// record carries the received time and read flag, and it has no customer or hand-back.
TEST(MessageJson, TheFlatRecordInItsFieldOrder)
{
    EXPECT_EQ(routed_message_json(web_form_message(), "shared@team.test").dump(),
              R"({"source":"graph","mailbox":"shared@team.test","graph_id":"AAMk-1","internet_message_id":"<a@mail>",)"
              R"("conversation_id":"conv-1","subject":"New enquiry","from_email":" Forms@Site.example",)"
              R"("to":["shared@team.test"],"cc":["Bob@team.test"," x@y.test"],)"
              R"("received_at":"2024-03-04T09:15:00Z","is_read":false})");
}

TEST(MessageJson, TheInputFormAsGraphShapesIt)
{
    struct Row {
        const char* name;
        const char* message;
        std::string sender;
        std::vector<std::string> to;
        std::string preview;
        std::string body;
        bool html;
    };
    // In the first row the number 5 is dropped from the recipients and the other two entries, an
    // object and a plain string, are kept; "HTML" counts whatever its case. A lone recipient
    // string becomes a list of one. Wrong kinds read as empty values and do not throw.
    const Row rows[] = {
        {"graph shape", R"({"from": {"emailAddress": {"address": "a@x.test"}}, "toRecipients": [{"emailAddress": {"address": "b@x.test"}}, "c@x.test", 5],
            "bodyPreview": "P", "body": {"contentType": "HTML", "content": "<b>H</b>"}})",
         "a@x.test", {"b@x.test", "c@x.test"}, "P", "<b>H</b>", true},
        {"plain strings", R"({"from": "a@x.test", "toRecipients": "b@x.test", "body": "S"})", "a@x.test", {"b@x.test"}, "",
         "S", false},
        {"a text body beside its preview", R"({"bodyPreview": "P", "body": {"contentType": "text", "content": "C"}})", "", {},
         "P", "C", false},
        {"wrong kinds", R"({"from": 5, "toRecipients": {"a": 1}, "bodyPreview": [], "body": 12})", "", {}, "", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const InboxMessage m = engine_message_from_json(ojson::parse(row.message));
        EXPECT_EQ(m.sender_text(), row.sender);
        EXPECT_EQ(m.to, row.to);
        EXPECT_EQ(m.preview_text(), row.preview);
        EXPECT_EQ(m.body(), row.body);
        EXPECT_EQ(m.is_html(), row.html);
    }
    // Tolerance stops at the outer level: a message that is not an object throws.
    EXPECT_THROW(engine_message_from_json(ojson::array()), std::runtime_error);
    // A hand-back counts only when validated; a present "return_source" is read trimmed and lower-cased.
    EXPECT_FALSE(return_rotation_from_json(ojson::parse(R"({"return_rotation": {"validated": false}})")));
    EXPECT_FALSE(return_rotation_from_json(ojson::parse(R"({"return_rotation": "yes"})")));
    // The number 1 passes as validated, and the number 7 is turned into the text "7", unlike the
    // numeric "from" above, which reads as empty.
    const auto r = return_rotation_from_json(
        ojson::parse(R"({"return_rotation": {"validated": 1, "return_source": " Direct_Copy ", "returned_by": 7}})"));
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->return_source, "direct_copy");
    EXPECT_EQ(r->returned_by, "7");
    // A null source reads as empty text, not as "marker"; only a missing key means that.
    EXPECT_EQ(return_rotation_from_json(ojson::parse(R"({"return_rotation": {"validated": true, "return_source": null}})"))
                  ->return_source,
              "");
}

}  // namespace
}  // namespace sortwell
