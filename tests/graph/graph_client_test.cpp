/*
 * Checks the Graph mail calls over real HTTP against a local FakeGraph, which answers from a small
 * simulated mailbox unless a test has queued a particular answer, and which records what it was
 * asked. Tests compare the recorded method, raw path, query, headers and body, or the exact error
 * text. The fixture fills the inbox with two messages and swaps the retry sleep for one that notes
 * the waits, so conflict retries run without delay. Tables queue an answer, clear the request log
 * and then make the call, so a row's count covers that row alone. Recipient clean-up and the base
 * address are checked without a server.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/platform.h"
#include "graph/graph_client.h"
#include "net/http_client.h"
#include "support/fake_graph.h"

using namespace sortwell;
using namespace sortwell::graph;
using sortwell::testing::FakeGraph;
using sortwell::testing::FakeResponse;
using sortwell::testing::RecordedRequest;

namespace {

const std::string TOKEN = "tok-123";
// Graph ids are base64 and carry "/", "+" and "=".
const std::string ID = "AAMk/a+b==";
// ID as it must appear in a request path: "/" becomes %2F, "+" becomes %2B and "=" becomes %3D. An
// unescaped "/" would split the id into two path segments.
const std::string ID_ENCODED = "AAMk%2Fa%2Bb%3D%3D";

// The retry sleep is a setting shared by the whole process, so the fixture swaps it in the
// constructor and puts it back in the destructor.
class GraphClientTest : public ::testing::Test {
protected:
    GraphClientTest()
    {
        graph.set_inbox(ojson::array({message(ID, "Quote please"), message("m2", "Second")}));
        // The function holds a pointer to this fixture. It must not stay installed after the
        // fixture is gone, or a later retry would write to a destroyed vector.
        previous_sleep = set_retry_sleep([this](double s) { waits.push_back(s); });
    }
    ~GraphClientTest() override { set_retry_sleep(previous_sleep); }

    // The inbox compares equal to what the listing returns, so the members here are also the ones
    // expected back unchanged.
    static ojson message(const std::string& id, const std::string& subject)
    {
        return ojson{{"id", id}, {"subject", subject}, {"isRead", false},
                     {"from", {{"emailAddress", {{"address", "cust@example.com"}}}}}};
    }

    std::string raw_root() const { return "/v1.0/users/shared%40contoso.com"; }
    const std::string& mailbox() const { return graph.mailbox(); }

    FakeGraph graph;
    // Seconds asked for by the code under test, in order; empty means that nothing was retried.
    std::vector<double> waits;
    SleepFunction previous_sleep;
};

// The GraphError message of `call`, or "" (with a test failure) when it did not throw one.
std::string graph_error_of(const std::function<void()>& call)
{
    // Only a GraphError is caught. An exception of another type goes on to the test and fails it
    // there, so a transport error cannot pass for a Graph one.
    try {
        call();
    } catch (const GraphError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no GraphError";
    return {};
}

}  // namespace

TEST_F(GraphClientTest, InboxListingAsksForTheSelectedPropertiesAndReturnsMessagesUnchanged)
{
    ojson messages = get_inbox_messages(TOKEN, mailbox(), 100);
    // Equality of the whole list covers order as well as content: the call neither sorts nor trims
    // what the server gave.
    EXPECT_EQ(messages, graph.inbox());

    auto r = graph.server().last_request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.raw_path, raw_root() + "/mailFolders/inbox/messages");
    EXPECT_EQ(r.query_value("$top"), "100");
    EXPECT_EQ(r.query_value("$select"),
              "id,subject,from,toRecipients,ccRecipients,conversationId,internetMessageId,receivedDateTime,"
              "isRead,body,bodyPreview,hasAttachments");
    // Counting the query members catches an extra one that the checks by name would not notice.
    EXPECT_EQ(r.query.size(), 2u);  // no filter, no ordering
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
    EXPECT_TRUE(r.body.empty());

    // The default page size, and an answer without "value".
    EXPECT_EQ(get_inbox_messages(TOKEN, mailbox()).size(), 2u);
    EXPECT_EQ(graph.server().last_request().query_value("$top"), "10");
    graph.always("GET", "/mailFolders/inbox/messages", FakeResponse(200, R"({"@odata.context":"x"})"));
    // An answer that is an object but has no "value" means no messages. A "value" of the wrong
    // type is an error instead, as the test of unreadable answers shows.
    EXPECT_EQ(get_inbox_messages(TOKEN, mailbox(), 100), ojson::array());
}

TEST_F(GraphClientTest, ActionsSendTheirMethodPathHeadersAndBody)
{
    // raw_suffix is the escaped path after raw_root(), and body is compared as text, so the order
    // of the JSON members counts too.
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* method;
        std::string raw_suffix;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"forward", [&] { forward_message(TOKEN, mailbox(), ID, "amy@contoso.com", "fyi"); }, "POST",
         "/messages/" + ID_ENCODED + "/forward",
         R"({"comment":"fyi","toRecipients":[{"emailAddress":{"address":"amy@contoso.com"}}]})"},
        {"forward without comment", [&] { forward_message(TOKEN, mailbox(), ID, "amy@contoso.com"); }, "POST",
         "/messages/" + ID_ENCODED + "/forward",
         R"({"comment":"","toRecipients":[{"emailAddress":{"address":"amy@contoso.com"}}]})"},
        {"patch subject", [&] { patch_subject(TOKEN, mailbox(), ID, "[\xF0\x9F\x94\xB4 Amy] Quote \"x\""); },
         "PATCH", "/messages/" + ID_ENCODED, "{\"subject\":\"[\xF0\x9F\x94\xB4 Amy] Quote \\\"x\\\"\"}"},
        {"mark as read", [&] { mark_as_read(TOKEN, mailbox(), ID); }, "PATCH", "/messages/" + ID_ENCODED,
         R"({"isRead":true})"},
        {"move", [&] { move_to_folder_by_id(TOKEN, mailbox(), ID, "fold/er=="); }, "POST",
         "/messages/" + ID_ENCODED + "/move", R"({"destinationId":"fold/er=="})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The log must be emptied first, since the count of 1 below is meant for this row's call
        // alone.
        graph.server().clear_requests();
        row.call();
        ASSERT_EQ(graph.server().request_count(), 1u);
        auto r = graph.server().last_request();
        EXPECT_EQ(r.method, row.method);
        EXPECT_EQ(r.raw_path, raw_root() + row.raw_suffix);
        // These calls put nothing in the query string; what they have to say is in the path and
        // the body.
        EXPECT_EQ(r.raw_query, "");
        EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, row.body);
    }
    // The simulation saw the changes land on the right message.
    EXPECT_EQ(graph.moved().at(ID), "fold/er==");
    // Two of the rows forward, one with a comment and one without, and both reached the
    // simulation.
    EXPECT_EQ(graph.forwards().size(), 2u);
}

TEST_F(GraphClientTest, SuccessIsDecidedByTheStatusCodeAlone)
{
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* method;
        std::string route;
        int status;
        std::string error;  // "" when the call succeeds
    };
    // Has a newline and is sent as the answer of failing rows, so the expected errors show that
    // the body is neither cut at a line end nor reformatted.
    const std::string body = "{\"error\":{\"code\":\"X\"}}\nline 2";
    auto inbox = [&] { get_inbox_messages(TOKEN, mailbox()); };
    auto forward = [&] { forward_message(TOKEN, mailbox(), ID, "amy@contoso.com"); };
    auto send = [&] { send_routed_message(TOKEN, mailbox(), "amy@contoso.com", "S", "<p>B</p>"); };
    auto subject = [&] { patch_subject(TOKEN, mailbox(), ID, "[Amy] S"); };
    auto read = [&] { mark_as_read(TOKEN, mailbox(), ID); };
    auto move = [&] { move_to_folder_by_id(TOKEN, mailbox(), ID, "f1"); };
    auto attachments = [&] { get_message_attachments(TOKEN, mailbox(), ID); };
    // Routes carry the id unescaped, while the request on the wire has it escaped; the fake server
    // matches on the decoded path.
    const std::string msg = "/messages/" + ID;
    // Each call accepts its own status and no other: 202 for forward and send, 200 or 201 for
    // move, and 200 for the rest. Near misses such as 203 for the inbox or 200 for a forward are
    // errors although HTTP counts them as successes. A 412 whose body does not name the conflict
    // code fails at once, without a retry.
    const std::vector<Row> rows = {
        {"inbox 200", inbox, "GET", "/mailFolders/inbox/messages", 200, ""},
        {"inbox 401", inbox, "GET", "/mailFolders/inbox/messages", 401, "Graph error: 401 " + body},
        {"inbox 203", inbox, "GET", "/mailFolders/inbox/messages", 203, "Graph error: 203 " + body},
        {"forward 202", forward, "POST", msg + "/forward", 202, ""},
        {"forward 200", forward, "POST", msg + "/forward", 200, "Graph forward error: 200 " + body},
        {"forward 404", forward, "POST", msg + "/forward", 404, "Graph forward error: 404 " + body},
        {"send 202", send, "POST", "/sendMail", 202, ""},
        {"send 200", send, "POST", "/sendMail", 200, "Graph sendMail error: 200 " + body},
        {"send 403", send, "POST", "/sendMail", 403, "Graph sendMail error: 403 " + body},
        {"subject 200", subject, "PATCH", msg, 200, ""},
        {"subject 202", subject, "PATCH", msg, 202, "Graph patch subject error: 202 " + body},
        {"subject 412 other", subject, "PATCH", msg, 412, "Graph patch subject error: 412 " + body},
        {"read 200", read, "PATCH", msg, 200, ""},
        {"read 202", read, "PATCH", msg, 202, "Graph mark-as-read error: 202 " + body},
        {"move 200", move, "POST", msg + "/move", 200, ""},
        {"move 201", move, "POST", msg + "/move", 201, ""},
        {"move 202", move, "POST", msg + "/move", 202, "Graph move error: 202 " + body},
        {"move 500", move, "POST", msg + "/move", 500, "Graph move error: 500 " + body},
        {"attachments 200", attachments, "GET", msg + "/attachments", 200, ""},
        {"attachments 429", attachments, "GET", msg + "/attachments", 429, "Graph attachments error: 429 " + body},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A success answer must be readable; a failure's body is echoed verbatim.
        std::string answer = row.error.empty() ? R"({"value":[]})" : body;
        // A queued answer goes before the simulation's own, and clearing the request log
        // afterwards does not remove it.
        graph.queue(row.method, row.route, FakeResponse(row.status, answer));
        graph.server().clear_requests();
        if (row.error.empty()) {
            EXPECT_NO_THROW(row.call());
        } else {
            EXPECT_EQ(graph_error_of(row.call), row.error);
        }
        EXPECT_EQ(graph.server().request_count(), 1u);  // no retry, except for subject conflicts
        EXPECT_TRUE(waits.empty());
    }
}

TEST_F(GraphClientTest, DraftsSendsLookUpsAndTheCombinedPatchReadTheirAnswersStrictly)
{
    const std::string body = "{\"error\":{\"code\":\"X\"}}";
    const std::string msg = "/messages/" + ID;
    // The lambdas below leave their results in these variables by reference, so that calls with
    // different return types fit one table.
    std::string draft_id;
    bool exists = false;
    // The spaces around the address are there for the check near the end of this test, where the
    // sent address must be trimmed.
    auto draft = [&] { draft_id = create_draft(TOKEN, mailbox(), " amy@contoso.com ", "S", "<p>B</p>"); };
    auto send = [&] { send_draft(TOKEN, mailbox(), ID); };
    auto look = [&] { exists = message_exists(TOKEN, mailbox(), ID); };
    const std::string subject = "[Amy] S";
    // The subject goes in by pointer and the read flag as a value; both end up in a single PATCH,
    // whose body is checked near the end of this test.
    auto patch = [&] { patch_message(TOKEN, mailbox(), ID, &subject, true); };
    std::string outcome;
    // No matching draft is an empty optional, not an error, so it is turned into a word that the
    // table can compare.
    auto find = [&] { outcome = find_draft(TOKEN, mailbox(), "k1").value_or("none"); };
    auto state = [&] {
        const DraftState st = draft_state(TOKEN, mailbox(), ID);
        outcome = st == DraftState::Gone ? "gone" : st == DraftState::Draft ? "draft" : "submitted";
    };
    const std::string drafts = "/mailFolders/drafts/messages";
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* method;
        std::string route;
        int status;
        std::string answer;
        std::string error;    // "" when the call succeeds
        std::string outcome;  // what a look-up found, when it matters
    };
    // A 404 is an answer for the two look-ups that ask about one message, giving "does not exist"
    // or "gone", while a 503 or 500 leaves the question open and must throw. A draft answered with
    // 201 but no id is a failure too, as there would be nothing to send. A message without the
    // isDraft flag is taken as still a draft; only an explicit false means submitted.
    const std::vector<Row> rows = {
        {"draft 201", draft, "POST", "/messages", 201, R"({"id":"d1","isDraft":true})", "", ""},
        {"draft without id", draft, "POST", "/messages", 201, "{}", "Graph sendMail error: no draft id in the answer", ""},
        {"draft 500", draft, "POST", "/messages", 500, body, "Graph sendMail error: 500 " + body, ""},
        {"send 202", send, "POST", msg + "/send", 202, "", "", ""},
        {"send 200", send, "POST", msg + "/send", 200, body, "Graph sendMail error: 200 " + body, ""},
        {"exists 200", look, "GET", msg, 200, R"({"id":"x"})", "", ""},
        {"exists 404", look, "GET", msg, 404, body, "", ""},
        {"exists 503", look, "GET", msg, 503, body, "Graph error: 503 " + body, ""},
        {"patch 200", patch, "PATCH", msg, 200, "{}", "", ""},
        {"patch 400", patch, "PATCH", msg, 400, body, "Graph patch error: 400 " + body, ""},
        {"find: one", find, "GET", drafts, 200, R"({"value":[{"id":"d7"}]})", "", "d7"},
        {"find: none", find, "GET", drafts, 200, R"({"value":[]})", "", "none"},
        {"find: no list", find, "GET", drafts, 200, R"({"value":3})", R"(Graph error: unreadable answer ("value" is not a list))", ""},
        {"find 500", find, "GET", drafts, 500, body, "Graph error: 500 " + body, ""},
        {"state: a draft", state, "GET", msg, 200, R"({"id":"x","isDraft":true})", "", "draft"},
        {"state: no flag", state, "GET", msg, 200, R"({"id":"x"})", "", "draft"},
        {"state: submitted", state, "GET", msg, 200, R"({"id":"x","isDraft":false})", "", "submitted"},
        {"state: gone", state, "GET", msg, 404, body, "", "gone"},
        {"state 503", state, "GET", msg, 503, body, "Graph error: 503 " + body, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        graph.queue(row.method, row.route, FakeResponse(row.status, row.answer));
        graph.server().clear_requests();
        // Results of the row before must not remain: a call that throws sets nothing, and an old
        // value would then be compared.
        draft_id.clear();
        exists = false;
        outcome.clear();
        if (row.error.empty()) EXPECT_NO_THROW(row.call());
        else EXPECT_EQ(graph_error_of(row.call), row.error);
        // Compared for every row. Those that look nothing up expect the empty text set above,
        // which also shows that a failed look-up left no result.
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(graph.server().request_count(), 1u);
    }

    // A look-up by key asks Drafts for the one property, and a draft carries it.
    graph.server().clear_requests();
    graph.queue("GET", drafts, FakeResponse(200, R"({"value":[]})"));
    find();
    // The filter must name the same property id that create_draft writes, or a draft made earlier
    // could not be found again by its key. SEND_KEY_PROPERTY is used on both sides here.
    EXPECT_EQ(graph.server().last_request().query_value("$filter"),
              "singleValueExtendedProperties/any(ep:ep/id eq '" + std::string(SEND_KEY_PROPERTY) +
                  "' and ep/value eq 'k1')");
    EXPECT_EQ(graph.server().last_request().query_value("$select"), "id");
    graph.queue("POST", "/messages", FakeResponse(201, R"({"id":"d8"})"));
    create_draft(TOKEN, mailbox(), "amy@contoso.com", "S", "B", {}, "k1");
    // The body is parsed before comparing, so this check is about the key property and not about
    // its place in the text.
    EXPECT_EQ(ojson::parse(graph.server().last_request().body)["singleValueExtendedProperties"],
              ojson::parse(R"([{"id": ")" + std::string(SEND_KEY_PROPERTY) + R"(", "value": "k1"}])"));
    // The status travels with the error, so a caller can tell a refusal from an unanswered call.
    graph.queue("POST", msg + "/send", FakeResponse(503, body));
    try {
        send();
        ADD_FAILURE() << "no error";
    } catch (const GraphError& e) {
        // 503 is the status queued for the send just above, so the number comes from the answer
        // and need not be picked out of the message.
        EXPECT_EQ(e.status(), 503);
    }

    graph.server().clear_requests();
    graph.queue("POST", "/messages", FakeResponse(201, R"({"id":"d9"})"));
    draft();
    EXPECT_EQ(draft_id, "d9");
    auto r = graph.server().last_request();
    EXPECT_EQ(r.raw_path, raw_root() + "/messages");
    EXPECT_EQ(ojson::parse(r.body)["toRecipients"][0]["emailAddress"]["address"], "amy@contoso.com");
    // That member belongs to the sendMail request, where it stands beside the message. A draft's
    // body is the message itself.
    EXPECT_FALSE(ojson::parse(r.body).contains("saveToSentItems"));
    graph.queue("GET", msg, FakeResponse(200, "{}"));
    look();
    EXPECT_TRUE(exists);
    graph.queue("PATCH", msg, FakeResponse(200, "{}"));
    patch();
    // One request carries both changes, where patch_subject and mark_as_read would take two.
    EXPECT_EQ(graph.server().last_request().body, R"({"subject":"[Amy] S","isRead":true})");
    // An address of blanks is empty after trimming, and a draft without a recipient is refused
    // just as a direct send is.
    EXPECT_THROW(create_draft(TOKEN, mailbox(), "  ", "S", "B"), GraphError);
}

TEST_F(GraphClientTest, SendBuildsTheMessageInOrderWithOptionalMembers)
{
    SendOptions options;
    options.reply_to = "  cust@example.com ";
    options.cc = ojson::array({"Bob@x.com", "bob@X.com", 7, "  ", "carl@x.com"});
    options.attachments = ojson::array({ojson{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                              {"name", "a.pdf"},
                                              {"contentBytes", "QUJD"},
                                              {"contentType", "application/pdf"}}});
    options.save_to_sent_items = false;
    // The byte 0xFF cannot occur in valid UTF-8. It must come out as U+FFFD, the three bytes EF BF
    // BD in the expected body.
    send_routed_message(TOKEN, mailbox(), "  amy@contoso.com ", "Routed: Quote", "<p>Hi \xff</p>", options);

    auto r = graph.server().last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.raw_path, raw_root() + "/sendMail");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Invalid UTF-8 in the body is replaced, not a reason to fail.
    EXPECT_EQ(r.body,
              R"({"message":{"subject":"Routed: Quote","body":{"contentType":"HTML","content":"<p>Hi )"
              "\xEF\xBF\xBD"
              R"(</p>"},"toRecipients":[{"emailAddress":{"address":"amy@contoso.com"}}],)"
              R"("attachments":[{"@odata.type":"#microsoft.graph.fileAttachment","name":"a.pdf","contentBytes":"QUJD","contentType":"application/pdf"}],)"
              R"("replyTo":[{"emailAddress":{"address":"cust@example.com"}}],)"
              R"("ccRecipients":[{"emailAddress":{"address":"Bob@x.com"}},{"emailAddress":{"address":"carl@x.com"}}]},)"
              R"("saveToSentItems":false})");

    // Defaults: no attachments, reply-to or cc members; saved to Sent Items.
    send_routed_message(TOKEN, mailbox(), "amy@contoso.com", "", "");
    // Unused members are absent, not null or empty lists. An empty subject and body are sent as
    // they are; unlike a blank target they are no error.
    EXPECT_EQ(graph.server().last_request().body,
              R"({"message":{"subject":"","body":{"contentType":"HTML","content":""},)"
              R"("toRecipients":[{"emailAddress":{"address":"amy@contoso.com"}}]},"saveToSentItems":true})");
}

TEST_F(GraphClientTest, SendOptionVariants)
{
    // A null reply_to stands for "the member must not be there", which is a different result from
    // an empty list.
    struct Row {
        const char* name;
        SendOptions options;
        std::string content_type;
        ojson reply_to;  // expected addresses, or null when the member must be absent
        bool attachments;
    };
    // Builds the options for one row by letting a small function change a default set, so each row
    // shows just what differs.
    auto with = [](std::function<void(SendOptions&)> f) {
        SendOptions o;
        f(o);
        return o;
    };
    // "html" in whatever case gives "HTML", and the other types tried here give "Text". A reply-to
    // or attachment value of the wrong type, or one that comes out empty, leaves its member out
    // instead of failing the send.
    const std::vector<Row> rows = {
        {"html in capitals", with([](auto& o) { o.body_content_type = "HTML"; }), "HTML", nullptr, false},
        {"html mixed case", with([](auto& o) { o.body_content_type = "Html"; }), "HTML", nullptr, false},
        {"text", with([](auto& o) { o.body_content_type = "text"; }), "Text", nullptr, false},
        {"other type", with([](auto& o) { o.body_content_type = "markdown"; }), "Text", nullptr, false},
        {"reply-to case duplicates",
         with([](auto& o) { o.reply_to = ojson::array({"Cust@Example.com", "cust@example.COM"}); }), "HTML",
         ojson::array({"Cust@Example.com"}), false},
        {"reply-to blank text", with([](auto& o) { o.reply_to = "   "; }), "HTML", nullptr, false},
        {"reply-to number", with([](auto& o) { o.reply_to = 42; }), "HTML", nullptr, false},
        {"reply-to object", with([](auto& o) { o.reply_to = ojson{{"a", "b@x.com"}}; }), "HTML", nullptr, false},
        {"reply-to empty list", with([](auto& o) { o.reply_to = ojson::array(); }), "HTML", nullptr, false},
        {"empty attachment list", with([](auto& o) { o.attachments = ojson::array(); }), "HTML", nullptr, false},
        {"attachments not a list", with([](auto& o) { o.attachments = "x"; }), "HTML", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        send_routed_message(TOKEN, mailbox(), "amy@contoso.com", "S", "B", row.options);
        // The message sits one level down in the request, beside saveToSentItems.
        auto sent = ojson::parse(graph.server().last_request().body)["message"];
        EXPECT_EQ(sent["body"]["contentType"], row.content_type);
        EXPECT_EQ(sent.contains("attachments"), row.attachments);
        EXPECT_FALSE(sent.contains("ccRecipients"));
        if (row.reply_to.is_null()) {
            EXPECT_FALSE(sent.contains("replyTo"));
        } else {
            ojson addresses = ojson::array();
            // Unwraps the nested Graph form to plain addresses, so the table can list them simply.
            for (const auto& r : sent["replyTo"]) addresses.push_back(r["emailAddress"]["address"]);
            EXPECT_EQ(addresses, row.reply_to);
        }
    }
}

TEST_F(GraphClientTest, ABlankTargetFailsBeforeAnyRequest)
{
    for (const char* target : {"", "   ", "\t\n"}) {
        SCOPED_TRACE(std::string("'") + target + "'");
        EXPECT_EQ(graph_error_of([&] { send_routed_message(TOKEN, mailbox(), target, "S", "B"); }),
                  "Graph sendMail error: missing target email");
    }
    // The target is checked before anything goes out, so not even a partial request reaches the
    // server for the three blank forms.
    EXPECT_EQ(graph.server().request_count(), 0u);
}

TEST(RecipientNormalisation, TrimsAndDropsCaseDuplicates)
{
    struct Row { const char* name; ojson value; std::vector<std::string> expected; };
    const std::vector<Row> rows = {
        {"null", nullptr, {}},
        {"empty text", "", {}},
        {"one address", " a@x.com ", {"a@x.com"}},
        {"list", ojson::array({" A@x.com", "b@x.com", "a@X.COM", "", 3, nullptr, "B@x.com ", "c@x.com"}),
         {"A@x.com", "b@x.com", "c@x.com"}},
        {"non-ASCII case", ojson::array({"Jürgen@x.de", "JÜRGEN@x.de"}), {"Jürgen@x.de"}},
        {"boolean", true, {}},
        {"object", ojson{{"address", "a@x.com"}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(normalise_recipients(row.value), row.expected);
    }
}

TEST_F(GraphClientTest, SubjectConflictsAreRetriedTwiceWithGrowingWaits)
{
    const std::string conflict = R"({"error":{"code":"ErrorIrresolvableConflict","message":"change key"}})";
    const std::string route = "/messages/" + ID;
    // Exactly as many conflicts as there are tries. A fourth try would find the queue empty and be
    // answered by the simulation, so it would show up as a missing error.
    for (int i = 0; i < 3; ++i) graph.queue("PATCH", route, FakeResponse(412, conflict));

    ::testing::internal::CaptureStdout();
    std::string error = graph_error_of([&] { patch_subject(TOKEN, mailbox(), ID, "[Amy] S"); });
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(error, "Graph patch subject error: 412 " + conflict);
    // 0.6 s after the first try and 1.2 s after the second. After the third there is no wait, and
    // the last answer becomes the error.
    EXPECT_EQ(waits, (std::vector<double>{0.6, 1.2}));
    // The attempt number printed is that of the coming try, which is why the lines read 2/3 and
    // 3/3.
    EXPECT_EQ(out,
              "SUBJECT PATCH CONFLICT \xE2\x86\x92 retrying in 0.6s (attempt 2/3)\n"
              "SUBJECT PATCH CONFLICT \xE2\x86\x92 retrying in 1.2s (attempt 3/3)\n");
    auto tries = graph.requests_to("PATCH", route);
    ASSERT_EQ(tries.size(), 3u);
    // Each try repeats the full request; nothing is added to or lost from the body on the way.
    for (const auto& t : tries) EXPECT_EQ(t.body, R"({"subject":"[Amy] S"})");

    // A conflict followed by success: one wait, and the subject is set.
    waits.clear();
    // Just one conflict is queued this time, so the second try is answered by the simulation,
    // which really changes the subject checked below.
    graph.queue("PATCH", route, FakeResponse(412, conflict));
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(patch_subject(TOKEN, mailbox(), ID, "[Bea] S"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(waits, (std::vector<double>{0.6}));
    EXPECT_EQ(graph.inbox()[0]["subject"], "[Bea] S");
}

TEST_F(GraphClientTest, TheConflictWaitReallySleepsByDefault)
{
    // A null function brings back the default wait in place of the recording one. The fixture's
    // destructor still restores what was installed before the test.
    set_retry_sleep(nullptr);
    // The body is bare text, not JSON: naming the code anywhere in a 412 answer is enough for a
    // retry.
    graph.queue("PATCH", "/messages/" + ID, FakeResponse(412, "ErrorIrresolvableConflict"));
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(patch_subject(TOKEN, mailbox(), ID, "[Amy] S"));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("retrying in 0.6s"), std::string::npos);
    EXPECT_EQ(graph.requests_to("PATCH", "/messages/" + ID).size(), 2u);
}

TEST_F(GraphClientTest, OnlyFileAttachmentsAreKeptAndRebuilt)
{
    // 10 MiB of base64 text, to show that a large answer is neither cut nor refused on its way
    // through the client.
    const std::string big(10 * 1024 * 1024, 'Q');
    graph.set_attachments(ID, ojson::array({
        ojson{{"@odata.type", "#microsoft.graph.fileAttachment"}, {"id", "a1"}, {"name", "quote.pdf"},
              {"contentType", "application/pdf"}, {"size", 3}, {"isInline", false}, {"contentBytes", "QUJD"}},
        ojson{{"@odata.type", "#microsoft.graph.itemAttachment"}, {"id", "a2"}, {"name", "fwd.eml"}},
        ojson{{"@odata.type", "#microsoft.graph.referenceAttachment"}, {"name", "link"}},
        "not an object",
        ojson{{"name", "no type"}},
        ojson{{"@odata.type", "#microsoft.graph.fileAttachment"}, {"contentBytes", big}, {"name", 5}},
    }));
    ojson got = get_message_attachments(TOKEN, mailbox(), ID);
    // Two of six entries are left. The item and reference attachments have other types, one entry
    // has no type and one is not an object; they are skipped without an error.
    ASSERT_EQ(got.size(), 2u);
    // The entry is rebuilt from four members in a fixed order, so id, size and isInline from the
    // answer are gone.
    EXPECT_EQ(got[0].dump(),
              R"({"@odata.type":"#microsoft.graph.fileAttachment","name":"quote.pdf","contentBytes":"QUJD","contentType":"application/pdf"})");
    // Missing members, and members of the wrong kind, are null; large content arrives intact.
    EXPECT_TRUE(got[1]["name"].is_null());
    EXPECT_TRUE(got[1]["contentType"].is_null());
    // Just the length is compared, through a reference, which avoids a copy and keeps 10 MiB out
    // of a failure message.
    EXPECT_EQ(got[1]["contentBytes"].get_ref<const std::string&>().size(), big.size());

    auto r = graph.server().last_request();
    EXPECT_EQ(r.raw_path, raw_root() + "/messages/" + ID_ENCODED + "/attachments");

    // The list goes into a send unchanged.
    SendOptions options;
    options.attachments = got;
    send_routed_message(TOKEN, mailbox(), "amy@contoso.com", "S", "B", options);
    // What get_message_attachments returns is already in the form that a send needs, null members
    // included, so a caller can pass it straight on.
    EXPECT_EQ(graph.sent_mail().back()["message"]["attachments"], got);
}

TEST_F(GraphClientTest, AllocatedFolderMatchesTheTrimmedLowerCasedName)
{
    struct Row { const char* name; bool matches; };
    // The name must be "allocated" alone or be followed by a space, after trimming and
    // lower-casing. So "allocated 2024" fits, while "Allocated-old" does not, and neither does a
    // name that has the word further on.
    const Row rows[] = {
        {"Allocated", true},        {"  ALLOCATED  ", true},  {"allocated 2024", true},
        {"Allocated by Sortwell", true}, {"Allocated-old", false}, {"Allocations", false},
        {"Not allocated", false},   {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The Archive folder comes first, so returning simply the first child would fail the
        // matching rows.
        graph.set_child_folders(ojson::array({ojson{{"id", "other"}, {"displayName", "Archive"}},
                                              ojson{{"id", "target"}, {"displayName", row.name}}}));
        if (row.matches) {
            EXPECT_EQ(get_allocated_folder_id(TOKEN, mailbox()), "target");
        } else {
            EXPECT_EQ(graph_error_of([&] { get_allocated_folder_id(TOKEN, mailbox()); }),
                      "Allocated folder not found for shared@contoso.com");
        }
    }
}

TEST_F(GraphClientTest, AllocatedFolderLookupRequestsAndSkips)
{
    graph.server().clear_requests();
    graph.set_child_folders(ojson::array({
        ojson{{"displayName", "Allocated"}},               // no id: passed over
        ojson{{"id", ""}, {"displayName", "allocated"}},   // empty id: passed over
        ojson{{"id", 12}, {"displayName", "Allocated"}},   // id of the wrong kind
        ojson{{"id", "alloc-1"}},                          // no name
        ojson{{"id", "alloc-2"}, {"displayName", "Allocated x"}},
        ojson{{"id", "alloc-3"}, {"displayName", "Allocated"}},
    }));
    // Two folders fit, alloc-2 and alloc-3, and the first in the server's order is taken, even
    // though the second has the exact name.
    EXPECT_EQ(get_allocated_folder_id(TOKEN, mailbox()), "alloc-2");

    auto seen = graph.server().requests();
    // One request finds the inbox id and one lists its children. The order is fixed, since the
    // second path is built from the first answer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].raw_path, raw_root() + "/mailFolders/inbox");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].raw_path, raw_root() + "/mailFolders/inbox-id/childFolders");
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // More than the default page of ten folders is asked for.
    EXPECT_EQ(seen[1].query_value("$top"), "100");
}

TEST_F(GraphClientTest, AllocatedFolderLookupReadsEveryPage)
{
    // 150 folders come in pages of 100: the allocation folder is on the second.
    ojson folders = ojson::array();
    // Indexes 0 to 148 are filler and the folder wanted is number 149. The first page covers 0 to
    // 99, so the search succeeds only if it goes on to the page of 100 to 149.
    for (int i = 0; i < 149; ++i)
        folders.push_back(ojson{{"id", "f" + std::to_string(i)}, {"displayName", "Customer " + std::to_string(i)}});
    folders.push_back(ojson{{"id", "alloc-late"}, {"displayName", "Allocated"}});
    graph.set_child_folders(folders);
    graph.server().clear_requests();

    EXPECT_EQ(get_allocated_folder_id(TOKEN, mailbox()), "alloc-late");
    const auto listings = graph.requests_to("GET", "/mailFolders/inbox-id/childFolders");
    ASSERT_EQ(listings.size(), 2u);
    // The second request starts where the first page ended, 0 + 100.
    EXPECT_EQ(listings[1].query_value("$skip"), "100");
    // The token has to go along on follow-up pages too, not just on the first request.
    EXPECT_EQ(listings[1].header("Authorization"), "Bearer " + TOKEN);
}

TEST_F(GraphClientTest, AllocatedFolderLookupFailures)
{
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string m = "shared@contoso.com";
    // The errors tell which of the two steps failed. An inbox answer that is not JSON reads the
    // same as one without an id, whereas a child list of the wrong type gets its own text, so it
    // is not mistaken for a mailbox that lacks the folder.
    const std::vector<Row> rows = {
        {"inbox refused", [&] { graph.queue("GET", "/mailFolders/inbox", FakeResponse(500, "boom")); },
         "Could not get Inbox for " + m + ": 500 boom"},
        {"inbox without id", [&] { graph.queue("GET", "/mailFolders/inbox", FakeResponse(200, R"({"id":""})")); },
         "Could not find Inbox ID for " + m},
        {"inbox not JSON", [&] { graph.queue("GET", "/mailFolders/inbox", FakeResponse(200, "<html>")); },
         "Could not find Inbox ID for " + m},
        {"children refused",
         [&] { graph.queue("GET", "/mailFolders/inbox-id/childFolders", FakeResponse(403, R"({"e":1})")); },
         "Could not list child folders for " + m + ": 403 {\"e\":1}"},
        {"children unreadable",
         [&] { graph.queue("GET", "/mailFolders/inbox-id/childFolders", FakeResponse(200, R"({"value":{}})")); },
         "Could not list child folders for " + m + ": unreadable answer"},
        {"no folders", [&] { graph.set_child_folders(ojson::array()); }, "Allocated folder not found for " + m},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first five rows queue an answer for one route and leave the rest to the simulation.
        // The children rows therefore pass the inbox step normally before they fail.
        row.arrange();
        EXPECT_EQ(graph_error_of([&] { get_allocated_folder_id(TOKEN, mailbox()); }), row.error);
    }
}

TEST_F(GraphClientTest, UnreadableAnswersGiveClearErrors)
{
    struct Row {
        const char* name;
        std::function<void()> call;
        std::string route;
        std::string answer;
        std::string error;
    };
    auto inbox = [&] { get_inbox_messages(TOKEN, mailbox()); };
    auto attachments = [&] { get_message_attachments(TOKEN, mailbox(), ID); };
    const std::string list = "/mailFolders/inbox/messages";
    const std::string att = "/messages/" + ID + "/attachments";
    // Each of these comes with status 200, so the status check passes and the error has to come
    // from reading the body. The prefix still names the call that failed.
    const std::vector<Row> rows = {
        {"inbox not JSON", inbox, list, "<html>oops</html>", "Graph error: unreadable answer (not a JSON object)"},
        {"inbox a list", inbox, list, "[1,2]", "Graph error: unreadable answer (not a JSON object)"},
        {"inbox value an object", inbox, list, R"({"value":{"id":"x"}})",
         "Graph error: unreadable answer (\"value\" is not a list)"},
        {"attachments not JSON", attachments, att, "{", "Graph attachments error: unreadable answer (not a JSON object)"},
        {"attachments value text", attachments, att, R"({"value":"x"})",
         "Graph attachments error: unreadable answer (\"value\" is not a list)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        graph.queue("GET", row.route, FakeResponse(200, row.answer));
        EXPECT_EQ(graph_error_of(row.call), row.error);
    }
    // A move's answer is never read.
    graph.queue("POST", "/messages/" + ID + "/move", FakeResponse(201, "not json"));
    // The message has been moved once the status says so. Failing on the body would report an
    // error for work already done.
    EXPECT_NO_THROW(move_to_folder_by_id(TOKEN, mailbox(), ID, "f"));
}

TEST_F(GraphClientTest, TransportFailuresSurfaceUnwrapped)
{
    FakeResponse dropped(200, R"({"value":[]})");
    // The connection breaks during an answer that has a good status and would have been readable,
    // so only the transport can be the cause of the error.
    dropped.drop_connection = true;
    graph.queue("GET", "/mailFolders/inbox/messages", dropped);
    try {
        get_inbox_messages(TOKEN, mailbox());
        // ADD_FAILURE does not throw, so the handlers below are not involved when the call returns
        // without an error.
        ADD_FAILURE() << "no error";
    } catch (const GraphError& e) {
        ADD_FAILURE() << "wrapped: " << e.what();
    } catch (const net::HttpError& e) {
        EXPECT_STREQ(e.what(), "Transferred a partial file");
    }

    // With nothing listening, the client's own words.
    std::string closed;
    {
        // Lives just long enough to give a local address. Once the block ends nothing listens
        // there, so the connection is refused at once instead of running into a timeout.
        sortwell::testing::FakeHttpServer gone;
        closed = gone.base_url() + "/v1.0";
    }
    // Takes effect for the very next call, as the base address is read when a request is made and
    // not kept from an earlier one.
    sortwell::set_env_value("SORTWELL_GRAPH_BASE", closed);
    try {
        mark_as_read(TOKEN, mailbox(), ID);
        ADD_FAILURE() << "no error";
    } catch (const net::HttpError& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
}

TEST(GraphBase, DefaultsToGraphAndHonoursTheOverride)
{
    const char* saved = std::getenv("SORTWELL_GRAPH_BASE");
    // Copied at once, because the pointer from getenv may no longer be valid after the variable is
    // changed.
    std::string keep = saved ? saved : "";
    // An empty optional removes the variable, which is not the same as setting it to an empty
    // text.
    sortwell::set_env_value("SORTWELL_GRAPH_BASE", std::nullopt);
    EXPECT_EQ(graph_base(), "https://graph.microsoft.com/v1.0");
    sortwell::set_env_value("SORTWELL_GRAPH_BASE", std::string("http://127.0.0.1:9/v1.0/"));
    // The trailing slash is dropped. Paths are appended with a leading slash, so keeping it would
    // put "//" into each address.
    EXPECT_EQ(graph_base(), "http://127.0.0.1:9/v1.0");
    // Here the pointer is only tested for null, not read. It tells a variable that was unset from
    // one that was empty, since keep is "" in both cases.
    if (saved)
        sortwell::set_env_value("SORTWELL_GRAPH_BASE", keep);
    else
        sortwell::set_env_value("SORTWELL_GRAPH_BASE", std::nullopt);
}
