/*
 * Checks how a Graph message in JSON becomes an InboxMessage, and how that message is written out
 * again as the flat record and as the engine form. Most tests pass JSON through read_graph_message
 * together with extraction settings, then compare the fields or the stored JSON. A default
 * ExtractionView finds no customer address; the web form tests build theirs from a config with
 * extraction_view. The tests share no state, since the helpers return a new value on each call, so
 * they can run in any order. Table rows carry a name that is put in the trace, so a failure tells
 * which row it came from.
 */
#include <gtest/gtest.h>

#include "core/config_view.h"
#include "core/matching.h"
#include "core/message_json.h"
#include "graph/html_text.h"
#include "graph/transform.h"

using namespace sortwell;
using namespace sortwell::graph;

namespace {

// A complete message with deliberate flaws. Four of the six "to" entries give no address: one
// lacks it, one has it empty, one has a number and one is a bare string. They stand between the
// two good ones, so the result shows both the skipping and the kept order. The spaces around the
// subject and before the sender show that reading does not trim them.
ojson graph_message()
{
    return ojson::parse(R"({
        "id": "AAMk/1=",
        "subject": "  Quote please ",
        "from": {"emailAddress": {"name": "Cust", "address": " Cust@Example.com"}},
        "toRecipients": [{"emailAddress": {"address": "Shared@Contoso.com"}},
                         {"emailAddress": {"name": "No address"}},
                         {"emailAddress": {"address": ""}},
                         {"emailAddress": {"address": 5}},
                         "plain@string.com",
                         {"emailAddress": {"address": "second@contoso.com"}}],
        "ccRecipients": [{"emailAddress": {"address": "amy@contoso.com"}}],
        "conversationId": "conv-1",
        "internetMessageId": "<abc@mail>",
        "receivedDateTime": "2024-03-04T09:15:00Z",
        "isRead": false,
        "body": {"contentType": "HTML", "content": "<p>Hello&nbsp;<b>Jo</b></p>"},
        "bodyPreview": "ignored"
    })");
}

ojson web_form_config()
{
    return ojson::parse(R"({"extract_sticky": {"enabled": true,
                                               "only_if_sender_contains": ["forms@site.com"],
                                               "only_if_subject_contains": ["New Submission"]}})");
}

}  // namespace

TEST(ReadGraphMessage, ReadsEveryFieldOnce)
{
    const InboxMessage m = read_graph_message(graph_message(), ExtractionView{});
    EXPECT_EQ(m.id, "AAMk/1=");
    EXPECT_EQ(m.internet_message_id, "<abc@mail>");
    EXPECT_EQ(m.conversation_id, "conv-1");
    EXPECT_EQ(m.subject, "  Quote please ");
    EXPECT_EQ(m.sender, " Cust@Example.com");
    EXPECT_EQ(m.to, (std::vector<std::string>{"Shared@Contoso.com", "second@contoso.com"}));
    EXPECT_EQ(m.cc, (std::vector<std::string>{"amy@contoso.com"}));
    EXPECT_EQ(m.received_at, "2024-03-04T09:15:00Z");
    // Compared with false rather than tested for truth, because the member can also be unset:
    // unread and unknown are different states.
    EXPECT_EQ(m.is_read, false);
    EXPECT_EQ(m.body_html, "<p>Hello&nbsp;<b>Jo</b></p>");
    // Each tag becomes a space, then runs of white space shrink to one and the ends are trimmed.
    // The entity is not decoded, so it stays as text, and the space after it comes from the <b>
    // tag.
    EXPECT_EQ(m.body_text, "Hello&nbsp; Jo");
    EXPECT_FALSE(m.preview) << "Graph's own bodyPreview is not used";
    EXPECT_EQ(m.customer, "");

    // Where it is stored: the flat record and the engine form, in their field order, without
    // the bodies.
    EXPECT_EQ(routed_message_json(m, "shared@contoso.com").dump(),
              R"({"source":"graph","mailbox":"shared@contoso.com","graph_id":"AAMk/1=",)"
              R"("internet_message_id":"<abc@mail>","conversation_id":"conv-1","subject":"  Quote please ",)"
              R"("from_email":" Cust@Example.com","to":["Shared@Contoso.com","second@contoso.com"],)"
              R"("cc":["amy@contoso.com"],"received_at":"2024-03-04T09:15:00Z","is_read":false})");
    // No customer address was extracted, so extracted_sender is empty and display_sender falls
    // back to the sender as written, with its leading space. Comparing the dumped text also pins
    // the order of the members.
    EXPECT_EQ(engine_message_json(m).dump(),
              R"({"id":"AAMk/1=","internetMessageId":"<abc@mail>","conversationId":"conv-1",)"
              R"("subject":"  Quote please ","from":{"emailAddress":{"address":" Cust@Example.com"}},)"
              R"("original_sender":" Cust@Example.com","extracted_sender":"",)"
              R"("display_sender":" Cust@Example.com",)"
              R"("toRecipients":[{"emailAddress":{"address":"Shared@Contoso.com"}},)"
              R"({"emailAddress":{"address":"second@contoso.com"}}],)"
              R"("ccRecipients":[{"emailAddress":{"address":"amy@contoso.com"}}]})");
    // The decision engine reads the sender trimmed and lower-cased, and an HTML message's plain
    // text as its preview and the HTML as its body.
    EXPECT_EQ(sender_address(m), "cust@example.com");
    EXPECT_EQ(m.preview_text(), "Hello&nbsp; Jo");
    EXPECT_EQ(m.body(), "<p>Hello&nbsp;<b>Jo</b></p>");
}

TEST(ReadGraphMessage, MissingAndMistypedMembersReadAsMissing)
{
    struct Row { const char* name; ojson message; };
    // Each row has to read like an empty object, without an exception. Some wrong kinds look
    // usable, such as a bare address in "from" or the text "true" in isRead, but they are not
    // converted.
    const Row rows[] = {
        {"empty object", ojson::object()},
        {"not an object", ojson::array({1, 2})},
        {"null", nullptr},
        {"wrong kinds", ojson::parse(R"({"id": 7, "subject": ["x"], "from": "a@x.com", "toRecipients": "a@x.com",
                                         "ccRecipients": {"emailAddress": {"address": "a@x.com"}},
                                         "isRead": "true", "body": "text", "receivedDateTime": 1})")},
        {"from without emailAddress", ojson::parse(R"({"from": {"name": "x"}})")},
        {"emailAddress without address", ojson::parse(R"({"from": {"emailAddress": {"name": "x"}}})")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const InboxMessage m = read_graph_message(row.message, ExtractionView{});
        // For the optional members this asks whether a value is present, not what it is. An
        // is_read holding false would fail its check below.
        EXPECT_FALSE(m.id);
        EXPECT_FALSE(m.internet_message_id);
        EXPECT_FALSE(m.conversation_id);
        EXPECT_FALSE(m.subject);
        EXPECT_FALSE(m.sender);
        EXPECT_FALSE(m.received_at);
        EXPECT_FALSE(m.is_read);
        EXPECT_TRUE(m.to.empty());
        EXPECT_TRUE(m.cc.empty());
        EXPECT_EQ(m.body_html, "");
        EXPECT_EQ(m.body_text, "");
        // This helper reads the raw JSON and gives a plain bool, so unknown counts as unread. Only
        // a real boolean true means read.
        EXPECT_FALSE(is_read_message(row.message));
        // Stored, a missing value is null.
        const ojson stored = routed_message_json(m, "shared@contoso.com");
        // The record is const, so indexing cannot add a missing key and return a fresh null. The
        // members have to be in the record, holding null.
        for (const char* key : {"graph_id", "internet_message_id", "conversation_id", "subject", "from_email",
                                "received_at", "is_read"})
            EXPECT_TRUE(stored[key].is_null()) << key;
    }
    EXPECT_TRUE(is_read_message(ojson{{"isRead", true}}));
    EXPECT_FALSE(is_read_message(ojson{{"isRead", "true"}}));
}

TEST(ReadGraphMessage, BodyTextOfHtmlAndPlainBodies)
{
    // The html column is the content unchanged, or empty when the type is not HTML; the type is
    // matched without regard to case. The text column is what remains after tags and white space
    // are handled, or the trimmed content of a plain body.
    struct Row { const char* name; const char* type; std::string content; std::string html; std::string text; };
    // A tag runs from a "<" to the next ">" with at least one character between. So "<<b>>x" loses
    // "<<b>" and leaves ">x", and "a < b and c > d" loses its middle, while "x <> y" stays. The
    // no-break space (C2 A0) and the ideographic space (E3 80 80) count as white space. The
    // literal is split after \x80 because the "e" of "end" is a hex digit and would be read as
    // part of the escape.
    const std::vector<Row> rows = {
        {"entities stay", "html", "<p>Hello&nbsp;<b>Jo</b></p>", "<p>Hello&nbsp;<b>Jo</b></p>", "Hello&nbsp; Jo"},
        {"plain trimmed", "text", "  Hi  ", "", "Hi"},
        {"plain keeps markup", "Text", " <b>x</b>\n", "", "<b>x</b>"},
        {"unknown type is plain", "markdown", " **x** ", "", "**x**"},
        {"no type is plain", "", "x", "", "x"},
        {"white space collapses", "html", "\n\t<br/>  line\xC2\xA0" "two \r\n<div>\xE3\x80\x80" "end</div>",
         "\n\t<br/>  line\xC2\xA0" "two \r\n<div>\xE3\x80\x80" "end</div>", "line two end"},
        {"empty angle pair is no tag", "html", "x <> y", "x <> y", "x <> y"},
        {"unclosed tag stays", "html", "a <b c", "a <b c", "a <b c"},
        {"nested opener", "html", "<<b>>x", "<<b>>x", ">x"},
        {"comparison reads as a tag", "html", "a < b and c > d", "a < b and c > d", "a d"},
        {"only tags", "HTML", "<br><br/>", "<br><br/>", ""},
        {"tag spans lines", "html", "a<span\nclass='x'>b", "a<span\nclass='x'>b", "a b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson graph = {{"body", {{"contentType", row.type}, {"content", row.content}}}};
        const InboxMessage m = read_graph_message(graph, ExtractionView{});
        EXPECT_EQ(m.body_html, row.html);
        EXPECT_EQ(m.body_text, row.text);
    }
    // A body without content, or with content of the wrong kind.
    EXPECT_EQ(read_graph_message(ojson{{"body", {{"contentType", "html"}}}}, ExtractionView{}).body_text, "");
    EXPECT_EQ(read_graph_message(ojson{{"body", {{"contentType", "html"}, {"content", 3}}}}, ExtractionView{}).body_html,
              "");
    // A plain-text message's text is both its preview and its body.
    const InboxMessage plain =
        read_graph_message(ojson{{"body", {{"contentType", "text"}, {"content", "  Hi  "}}}}, ExtractionView{});
    EXPECT_FALSE(plain.is_html());
    EXPECT_EQ(plain.preview_text(), "Hi");
    EXPECT_EQ(plain.body(), "Hi");
}

TEST(ReadGraphMessage, AttachmentHint)
{
    struct Row { const char* name; const char* message; bool may_have; };
    // The hint is false only when hasAttachments is a real false and an HTML body has no "cid:"
    // reference. Doubt counts as true, so a missing or mistyped field gives true. The reference is
    // found without regard to case, as "CID:logo" shows.
    const Row rows[] = {
        {"Graph says there are some", R"({"hasAttachments": true})", true},
        {"field missing: not trusted", R"({})", true},
        {"field of another kind", R"({"hasAttachments": "no"})", true},
        {"none", R"({"hasAttachments": false, "body": {"contentType": "html", "content": "<p>x</p>"}})", false},
        {"inline image in the HTML",
         R"({"hasAttachments": false, "body": {"contentType": "html", "content": "<img src=\"CID:logo\">"}})", true},
        {"cid: in a plain body does not count",
         R"({"hasAttachments": false, "body": {"contentType": "text", "content": "cid:x"}})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_graph_message(ojson::parse(row.message), ExtractionView{}).may_have_attachments, row.may_have);
    }
}

TEST(ReadGraphMessage, HtmlToTextStaysLinearOnHostileInput)
{
    // Every "<" without a ">" after it, and every "<" that opens a long tag, must not rescan.
    std::string openers(2 * 1024 * 1024, '<');
    // No tag ever closes, so the text comes back unchanged. Searching to the end again from each
    // of the 2097152 openers would take about two trillion steps, so a quadratic scan shows as a
    // test that hardly finishes.
    EXPECT_EQ(html_to_text(openers), openers);
    std::string tags;
    for (int i = 0; i < 100000; ++i) tags += "<i>x</i> ";
    std::string text = html_to_text(tags);
    // Each "<i>x</i> " shrinks to an "x" and one space. The last space is trimmed, which leaves
    // 100000 letters and 99999 spaces.
    EXPECT_EQ(text.size(), 100000u * 2 - 1);
    EXPECT_EQ(text.substr(0, 6), "x x x ");
}

TEST(EngineMessage, MissingSenderIsNullWhereStored)
{
    const InboxMessage m =
        read_graph_message(ojson{{"id", "m1"}, {"body", {{"contentType", "text"}, {"content", "  Hi  "}}}},
                           ExtractionView{});
    const ojson stored = engine_message_json(m);
    EXPECT_TRUE(stored["from"]["emailAddress"]["address"].is_null());
    EXPECT_TRUE(stored["original_sender"].is_null());
    EXPECT_TRUE(stored["display_sender"].is_null());
    // sender_address returns text, so a missing sender is empty here, although the stored form
    // keeps it as null.
    EXPECT_EQ(sender_address(m), "");
}

TEST(EngineMessage, CustomerAddressFromAWebForm)
{
    const ojson config = web_form_config();
    struct Row {
        const char* name;
        std::string from;
        std::string subject;
        std::string body;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"sender rule; platform address skipped", "Forms@Site.com", "Contact",
         "<p>From forms@site.com on behalf of <b>Jane.Doe@Customer.org</b></p>", "jane.doe@customer.org"},
        // The subject must equal a rule (ignoring case and surrounding spaces), as the Sticky page says.
        {"subject containing a rule", "web@host.net", "New submission from site", "Email: pat@home.org", ""},
        {"subject rule exactly", "web@host.net", " New Submission ", "Email: pat@home.org", "pat@home.org"},
        {"no rule applies", "web@host.net", "Hello", "Email: pat@home.org", ""},
        {"nothing found", "forms@site.com", "Contact", "no address here", ""},
        {"the sender itself is skipped", "web@host.net", "New submission", "web@host.net", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson graph = {{"id", "m"}, {"subject", row.subject},
                       {"from", {{"emailAddress", {{"address", row.from}}}}},
                       {"body", {{"contentType", "html"}, {"content", row.body}}}};
        const InboxMessage m = read_graph_message(graph, extraction_view(config));
        EXPECT_EQ(m.customer, row.expected);
        // A found customer address takes the sender's place. Otherwise the sender is shown exactly
        // as it was received, not lower-cased.
        EXPECT_EQ(m.display_sender(), row.expected.empty() ? row.from : row.expected);
        const ojson stored = engine_message_json(m);
        EXPECT_EQ(stored["extracted_sender"], row.expected);
        EXPECT_EQ(stored["display_sender"], row.expected.empty() ? ojson(row.from) : ojson(row.expected));
    }
}

TEST(EngineMessage, ExtractionNeedsUsableSettingsAndText)
{
    // Sender and subject both satisfy web_form_config(), so in the last row below only the body
    // can keep the customer empty: its two spaces trim to no text.
    const ojson graph = ojson{{"subject", "New submission"},
                              {"from", {{"emailAddress", {{"address", "forms@site.com"}}}}},
                              {"body", {{"contentType", "text"}, {"content", "  "}}}};
    struct Row { const char* name; ojson config; };
    // Settings of the wrong shape mean that extraction is off, not that reading fails. A string in
    // place of the settings object, or an array as the whole config, must pass through
    // extraction_view without an exception.
    const Row rows[] = {
        {"no extract settings", ojson::object()},
        {"disabled", ojson::parse(R"({"extract_sticky":{"enabled":false,"only_if_sender_contains":["forms@"]}})")},
        {"settings not an object", ojson::parse(R"({"extract_sticky":"yes"})")},
        {"config not an object", ojson::array()},
        {"blank body", web_form_config()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_graph_message(graph, extraction_view(row.config)).customer, "");
    }
}
