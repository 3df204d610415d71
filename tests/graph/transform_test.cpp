#include <gtest/gtest.h>

#include "core/matching.h"
#include "graph/transform.h"

using namespace sortwell;
using namespace sortwell::graph;

namespace {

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

TEST(GraphToSortwell, FlattensAGraphMessageInFieldOrder)
{
    ojson routed = graph_to_sortwell(graph_message(), "shared@contoso.com");
    EXPECT_EQ(routed.dump(),
              R"({"source":"graph","mailbox":"shared@contoso.com","graph_id":"AAMk/1=",)"
              R"("internet_message_id":"<abc@mail>","conversation_id":"conv-1","subject":"  Quote please ",)"
              R"("from_email":" Cust@Example.com","to":["Shared@Contoso.com","second@contoso.com"],)"
              R"("cc":["amy@contoso.com"],"received_at":"2024-03-04T09:15:00Z","is_read":false,)"
              R"("body_html":"<p>Hello&nbsp;<b>Jo</b></p>","body_text":"Hello&nbsp; Jo"})");
}

TEST(GraphToSortwell, MissingAndMistypedMembersBecomeNullOrEmpty)
{
    struct Row { const char* name; ojson message; };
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
        ojson r = graph_to_sortwell(row.message, "shared@contoso.com");
        EXPECT_EQ(r["source"], "graph");
        for (const char* key : {"graph_id", "internet_message_id", "conversation_id", "subject", "from_email",
                                "received_at", "is_read"}) {
            EXPECT_TRUE(r[key].is_null()) << key;
        }
        EXPECT_EQ(r["to"], ojson::array());
        EXPECT_EQ(r["cc"], ojson::array());
        EXPECT_EQ(r["body_html"], "");
        EXPECT_EQ(r["body_text"], "");
    }
}

TEST(GraphToSortwell, BodyTextOfHtmlAndPlainBodies)
{
    struct Row { const char* name; const char* type; std::string content; std::string html; std::string text; };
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
        ojson m = {{"body", {{"contentType", row.type}, {"content", row.content}}}};
        ojson r = graph_to_sortwell(m, "s@x.com");
        EXPECT_EQ(r["body_html"], row.html);
        EXPECT_EQ(r["body_text"], row.text);
    }
    // A body without content, or with content of the wrong kind.
    EXPECT_EQ(graph_to_sortwell(ojson{{"body", {{"contentType", "html"}}}}, "s")["body_text"], "");
    EXPECT_EQ(graph_to_sortwell(ojson{{"body", {{"contentType", "html"}, {"content", 3}}}}, "s")["body_html"], "");
}

TEST(GraphToSortwell, HtmlToTextStaysLinearOnHostileInput)
{
    // Every "<" without a ">" after it, and every "<" that opens a long tag, must not rescan.
    std::string openers(2 * 1024 * 1024, '<');
    EXPECT_EQ(html_to_text(openers), openers);
    std::string tags;
    for (int i = 0; i < 100000; ++i) tags += "<i>x</i> ";
    std::string text = html_to_text(tags);
    EXPECT_EQ(text.size(), 100000u * 2 - 1);
    EXPECT_EQ(text.substr(0, 6), "x x x ");
}

TEST(EngineMessage, BuiltFromAnHtmlMessage)
{
    ojson routed = graph_to_sortwell(graph_message(), "shared@contoso.com");
    ojson m = build_engine_message(routed, nullptr);
    EXPECT_EQ(m.dump(),
              R"({"id":"AAMk/1=","internetMessageId":"<abc@mail>","conversationId":"conv-1",)"
              R"("subject":"  Quote please ","from":{"emailAddress":{"address":" Cust@Example.com"}},)"
              R"("original_sender":" Cust@Example.com","extracted_sender":"",)"
              R"("display_sender":" Cust@Example.com",)"
              R"("toRecipients":[{"emailAddress":{"address":"Shared@Contoso.com"}},)"
              R"({"emailAddress":{"address":"second@contoso.com"}}],)"
              R"("ccRecipients":[{"emailAddress":{"address":"amy@contoso.com"}}],)"
              R"("bodyPreview":"Hello&nbsp; Jo",)"
              R"("body":{"contentType":"html","content":"<p>Hello&nbsp;<b>Jo</b></p>"}})");
    // The decision engine reads the sender trimmed and lower-cased.
    EXPECT_EQ(sender_address(m), "cust@example.com");
}

TEST(EngineMessage, PlainTextAndMissingSender)
{
    ojson routed = graph_to_sortwell(ojson{{"id", "m1"}, {"body", {{"contentType", "text"}, {"content", "  Hi  "}}}},
                                     "shared@contoso.com");
    ojson m = build_engine_message(routed, nullptr);
    EXPECT_EQ(m["body"], (ojson{{"contentType", "text"}, {"content", "Hi"}}));
    EXPECT_EQ(m["bodyPreview"], "Hi");
    EXPECT_TRUE(m["from"]["emailAddress"]["address"].is_null());
    EXPECT_TRUE(m["original_sender"].is_null());
    EXPECT_TRUE(m["display_sender"].is_null());
    EXPECT_EQ(sender_address(m), "");

    // A record missing its body fields still builds.
    ojson bare = build_engine_message(ojson::object(), nullptr);
    EXPECT_EQ(bare["bodyPreview"], "");
    EXPECT_EQ(bare["body"], (ojson{{"contentType", "text"}, {"content", ""}}));
    EXPECT_EQ(bare["toRecipients"], ojson::array());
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
        {"subject rule as a substring", "web@host.net", "New submission from site", "Email: pat@home.org",
         "pat@home.org"},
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
        ojson routed = graph_to_sortwell(graph, "shared@contoso.com");
        EXPECT_EQ(extract_customer_address_from_routed(routed, config), row.expected);
        ojson m = build_engine_message(routed, &config);
        EXPECT_EQ(m["extracted_sender"], row.expected);
        EXPECT_EQ(m["display_sender"], row.expected.empty() ? ojson(row.from) : ojson(row.expected));
    }

    // The decision engine's own test wants the subject rule to equal the subject.
    ojson graph = {{"subject", "New submission from site"},
                   {"from", {{"emailAddress", {{"address", "web@host.net"}}}}},
                   {"body", {{"contentType", "text"}, {"content", "Email: pat@home.org"}}}};
    ojson m = build_engine_message(graph_to_sortwell(graph, "s"), &config);
    EXPECT_EQ(m["extracted_sender"], "pat@home.org");
    EXPECT_FALSE(extract_customer_address(m, config).has_value());
}

TEST(EngineMessage, ExtractionNeedsUsableSettingsAndText)
{
    ojson routed = graph_to_sortwell(
        ojson{{"subject", "New submission"}, {"from", {{"emailAddress", {{"address", "forms@site.com"}}}}},
              {"body", {{"contentType", "text"}, {"content", "  "}}}},
        "s");
    struct Row { const char* name; ojson config; };
    const Row rows[] = {
        {"no extract settings", ojson::object()},
        {"disabled", ojson::parse(R"({"extract_sticky":{"enabled":false,"only_if_sender_contains":["forms@"]}})")},
        {"settings not an object", ojson::parse(R"({"extract_sticky":"yes"})")},
        {"config not an object", ojson::array()},
        {"blank body", web_form_config()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(extract_customer_address_from_routed(routed, row.config), "");
    }
}
