// The Graph calls of first-time setup against the in-process fake Graph: who signed in, the
// inbox choices, the "Allocated" folder check and the "Send As" check, with the texts the
// user is shown.
#include <gtest/gtest.h>

#include <functional>

#include "graph/graph_client.h"
#include "graph/mailbox_setup.h"
#include "support/fake_graph.h"
#include "support/scoped_env.h"

using namespace sortwell;
using namespace sortwell::graph;
using sortwell::testing::FakeGraph;
using sortwell::testing::FakeHttpServer;
using sortwell::testing::FakeResponse;
using sortwell::testing::ScopedEnv;

namespace {

// Sent with every call; the tests only compare it with the Authorization header.
const std::string TOKEN = "tok-setup";
// Used both to queue answers and to find recorded requests, so the id in it has to be the one the
// fake gives for the inbox.
const std::string CHILDREN = "/mailFolders/inbox-id/childFolders";

// Compared as a whole, so any change of wording, blank line or bullet in the program shows up
// here. The address in the first line has to be the one that mailbox() returns.
const std::string SEND_AS_ADVICE =
    "Sortwell can read shared@contoso.com, but Microsoft has not allowed this account to send from it yet.\n"
    "\n"
    "To continue:\n"
    "\u2022 Open Microsoft 365 Admin Center\n"
    "\u2022 Open the shared mailbox\n"
    "\u2022 Grant 'Send As' permission to the signed-in user\n"
    "\n"
    "Microsoft permission changes can sometimes take 5\u201330 minutes to fully apply.\n"
    "\n"
    "Once complete, sign in again and retry setup.";

// The message of the GraphError `call` throws, or "" (with a test failure) when it throws none.
std::string graph_error_of(const std::function<void()>& call)
{
    // Only GraphError is caught. An exception of another type leaves the helper and fails the test
    // by itself, so it can't pass for an expected message.
    try {
        call();
    } catch (const GraphError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no GraphError";
    return {};
}

// Builds Graph-style folder entries with ids by position: "Archive", "Allocated" become f1 and f2.
ojson folders_named(std::initializer_list<std::string> names)
{
    ojson out = ojson::array();
    int i = 0;
    for (const auto& n : names) out.push_back(ojson{{"id", "f" + std::to_string(++i)}, {"displayName", n}});
    return out;
}

// A port nothing listens on any more.
int closed_port()
{
    // The server is started only to be given a port number, which is read before stop() gives the
    // port up.
    FakeHttpServer gone;
    const int port = gone.port();
    gone.stop();
    return port;
}

// GoogleTest builds a new fixture for each test, so queued answers and recorded requests don't
// carry over between tests. The rows of one test share the fake and have to reset what they depend
// on.
class MailboxSetup : public ::testing::Test {
protected:
    FakeGraph graph;
    const std::string& mailbox() const { return graph.mailbox(); }
    std::vector<sortwell::testing::RecordedRequest> creations() const { return graph.requests_to("POST", CHILDREN); }
};

}  // namespace

TEST_F(MailboxSetup, AllocatedFolderIsCreatedOnlyWhenNoChildFolderHasItsName)
{
    // The list has to be longer than one page, or the row "beyond the first page" would not test
    // paging. "Allocated" goes last, as entry 121 after the 120 clients, so it is found only when
    // the next pages are read too.
    ojson many = ojson::array();
    for (int i = 0; i < 120; ++i) many.push_back(ojson{{"id", "c" + std::to_string(i)}, {"displayName", "Client " + std::to_string(i)}});
    ojson beyond_first_page = many;
    beyond_first_page.push_back(ojson{{"id", "late"}, {"displayName", "Allocated"}});

    struct Row {
        const char* name;
        ojson folders;
        // Whether exactly one POST is expected; otherwise there must be none.
        bool creates;
    };
    const std::vector<Row> rows = {
        {"no folders", ojson::array(), true},
        {"already there", folders_named({"Archive", "Allocated"}), false},
        {"any case, blanks around", folders_named({"  aLLocated "}), false},
        {"beyond the first page", beyond_first_page, false},
        {"many, none of them", many, true},
        // The engine accepts these as well, but the setup makes the plain one.
        {"only a longer name", folders_named({"Allocated 2024", "Allocations"}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the whole list, which also drops the folder that an earlier row created.
        graph.set_child_folders(row.folders);
        graph.server().clear_requests();

        // The blanks around the address are deliberate: they must be trimmed before the address
        // becomes part of a request path.
        setup::ensure_allocated_folder(TOKEN, "  " + mailbox() + " ");

        const auto posts = creations();
        // Fatal on a mismatch, because posts[0] is read below.
        ASSERT_EQ(posts.size(), row.creates ? 1u : 0u);
        if (row.creates) {
            EXPECT_EQ(ojson::parse(posts[0].body), ojson({{"displayName", "Allocated"}}));
            EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
            // The fake appends a created folder to its list, so the new one is the last.
            EXPECT_EQ(graph.child_folders().back()["displayName"], "Allocated");
        }
        // Covers the reading calls as well, including those for further pages.
        for (const auto& r : graph.server().requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
    }
}

TEST_F(MailboxSetup, AFolderThatAppearedMeanwhileCountsAsCreated)
{
    // Another client made it between the listing and the creation.
    const std::vector<FakeResponse> answers = {
        FakeResponse(409, R"({"error":{"code":"ErrorFolderExists","message":"A folder with the specified name already exists."}})"),
        FakeResponse(400, R"({"error":{"code":"ErrorFolderExists","message":"exists"}})"),
        FakeResponse(400, R"({"error":{"code":"BadRequest","message":"The folder Allocated already exists."}})"),
    };
    // The three answers stand for three ways to recognise the case: status 409, status 400 with
    // the code ErrorFolderExists, and status 400 with a general code where only the message says
    // that the folder already exists.
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.body);
        // With an empty listing the code goes on to the POST. If it found the folder here, the
        // queued answer would never be used and the row would prove nothing.
        graph.set_child_folders(ojson::array());
        graph.queue("POST", CHILDREN, answer);
        EXPECT_NO_THROW(setup::ensure_allocated_folder(TOKEN, mailbox()));
    }
}

TEST_F(MailboxSetup, FolderCheckFailuresSayWhatWentWrong)
{
    const std::string m = mailbox();
    struct Row {
        const char* name;
        // Runs just before the call, not when the table is built; otherwise the answers queued for
        // all rows would be waiting at once.
        std::function<void()> arrange;
        std::string mailbox;
        std::string error;
    };
    // The rows follow the order of the calls: address, inbox, folder list, creation. Messages
    // about a Graph answer carry its status and body unchanged. Status 200 is not enough for the
    // list: a "value" that is a number counts as unreadable and is reported with status 200.
    const std::vector<Row> rows = {
        {"no inbox chosen", [] {}, "  ", "No inbox was selected."},
        {"unknown mailbox", [] {}, "nobody@contoso.com",
         "Could not access Inbox for nobody@contoso.com.\n\nStatus: 404\nResponse: "
         R"({"error":{"code":"ErrorInvalidUser","message":"The requested user is invalid."}})"},
        {"inbox without id", [&] { graph.queue("GET", "/mailFolders/inbox", FakeResponse(200, R"({"displayName":"Inbox"})")); },
         m, "Could not find Inbox ID for " + m + "."},
        {"folders refused", [&] { graph.queue("GET", CHILDREN, FakeResponse(403, "denied")); }, m,
         "Could not read Inbox folders for " + m + ".\n\nStatus: 403\nResponse: denied"},
        {"folders unreadable", [&] { graph.queue("GET", CHILDREN, FakeResponse(200, R"({"value":7})")); }, m,
         "Could not read Inbox folders for " + m + ".\n\nStatus: 200\nResponse: {\"value\":7}"},
        {"creation refused", [&] { graph.queue("POST", CHILDREN, FakeResponse(403, "no rights")); }, m,
         "Could not create Inbox/Allocated for " + m + ".\n\nStatus: 403\nResponse: no rights"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The last row needs a list without "Allocated" to get as far as the creation.
        graph.set_child_folders(ojson::array());
        row.arrange();
        EXPECT_EQ(graph_error_of([&] { setup::ensure_allocated_folder(TOKEN, row.mailbox); }), row.error);
    }
}

TEST_F(MailboxSetup, ANextPageElsewhereIsNotFollowedWithTheToken)
{
    FakeHttpServer elsewhere;
    // This server would give a valid, empty page. If the link were followed, the setup could carry
    // on without an error, and the request count below would show it.
    elsewhere.on("GET", "/v1.0/steal", FakeResponse(200, R"({"value":[]})"));
    graph.queue("GET", CHILDREN,
                FakeResponse(200, ojson{{"value", ojson::array()}, {"@odata.nextLink", elsewhere.base_url() + "/v1.0/steal"}}.dump()));

    // Only the fact that an error is raised matters here, not its text.
    EXPECT_NE(graph_error_of([&] { setup::ensure_allocated_folder(TOKEN, mailbox()); }), "");
    EXPECT_EQ(elsewhere.request_count(), 0u);
    // The list was not read to its end, so "Allocated" might be on the unread page; nothing may be
    // created on such a basis.
    EXPECT_TRUE(creations().empty());
}

TEST_F(MailboxSetup, SendCheckSendsOneTestMessageToTheMailboxItself)
{
    setup::validate_send_permission(TOKEN, mailbox());

    const auto sent = graph.requests_to("POST", "/sendMail");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // Both sides are parsed, so spacing in the body doesn't matter. With saveToSentItems false,
    // Graph keeps no copy of the check in Sent Items.
    EXPECT_EQ(ojson::parse(sent[0].body), ojson::parse(R"({"message": {"subject": "Sortwell permission check",
        "body": {"contentType": "Text", "content": "Sortwell permission validation."},
        "toRecipients": [{"emailAddress": {"address": "shared@contoso.com"}}]}, "saveToSentItems": false})"));
}

TEST_F(MailboxSetup, SendCheckRefusalsExplainSendAsAndNoAnswerSaysSo)
{
    // Every refusal gives the same advice, whatever the answer of the server was.
    graph.set_send_refused(true);
    EXPECT_EQ(graph_error_of([&] { setup::validate_send_permission(TOKEN, mailbox()); }), SEND_AS_ADVICE);

    // Only 202 is success.
    graph.set_send_refused(false);
    // Sending is allowed again at this point, so the error can come only from the status 200.
    graph.queue("POST", "/sendMail", FakeResponse(200, "{}"));
    EXPECT_EQ(graph_error_of([&] { setup::validate_send_permission(TOKEN, mailbox()); }), SEND_AS_ADVICE);

    // From here to the end of the test every Graph call goes to a closed port, so checks that need
    // the fake have to stand above this line. It works because the base address is looked up after
    // the fixture was built.
    ScopedEnv nowhere("SORTWELL_GRAPH_BASE", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1.0");
    const std::string error = graph_error_of([&] { setup::validate_send_permission(TOKEN, mailbox()); });
    // rfind with position 0 tests for a prefix. What follows the prefix is the connection error,
    // whose wording is not fixed.
    EXPECT_EQ(error.rfind("Sortwell could not reach Microsoft to check sending from shared@contoso.com.\n\n", 0), 0u)
        << error;
    // The message must be longer than the prefix, so that the cause is really given.
    EXPECT_GT(error.size(), std::string("Sortwell could not reach Microsoft to check sending from shared@contoso.com.\n\n").size());
    EXPECT_EQ(graph_error_of([&] { setup::ensure_allocated_folder(TOKEN, mailbox()); })
                  .rfind("Sortwell could not reach Microsoft to check the folders of shared@contoso.com.\n\n", 0),
              0u);
}

TEST_F(MailboxSetup, InboxChoicesComeFromMe)
{
    struct Row {
        const char* name;
        ojson me;
        std::string email;
    };
    // The mail address wins over userPrincipalName, which is used when mail is null. With neither,
    // the choice is still listed, with an empty address.
    const std::vector<Row> rows = {
        {"mail", {{"mail", "dana@contoso.com"}, {"userPrincipalName", "dana@contoso.onmicrosoft.com"}}, "dana@contoso.com"},
        {"mail null", {{"mail", nullptr}, {"userPrincipalName", "dana@contoso.onmicrosoft.com"}}, "dana@contoso.onmicrosoft.com"},
        {"neither", {{"id", "x"}}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        graph.set_me(row.me);
        // The second argument holds the shared addresses; each is listed after the user's own
        // inbox.
        const auto choices = setup::get_mailboxes(TOKEN, {"team@contoso.com"});
        ASSERT_EQ(choices.size(), 2u);
        EXPECT_EQ(choices[0].title, "Your inbox");
        EXPECT_EQ(choices[0].email, row.email);
        EXPECT_EQ(choices[0].subtitle, "Your main mailbox");
        EXPECT_EQ(choices[1].title, "Shared inbox");
        EXPECT_EQ(choices[1].email, "team@contoso.com");
        EXPECT_EQ(choices[1].subtitle, "Shared team mailbox");
    }
    // This is the request of the last row. As /me is the last call made, the shared address was
    // not looked up after it.
    const auto me = graph.server().last_request();
    EXPECT_EQ(me.raw_path, "/v1.0/me");
    EXPECT_EQ(me.header("Authorization"), "Bearer " + TOKEN);
    EXPECT_FALSE(me.has_header("Content-Type"));
}

TEST_F(MailboxSetup, NoInboxChoicesWithoutAReadableMe)
{
    graph.server().clear_requests();
    // An empty token ends the call before any request is sent.
    EXPECT_TRUE(setup::get_mailboxes("").empty());
    EXPECT_EQ(graph.server().request_count(), 0u);

    graph.always("GET", "/me", FakeResponse(401, R"({"error":{"code":"InvalidAuthenticationToken"}})"));
    // The shared address was passed in and needs no lookup, yet it is not offered either: without
    // /me the list is empty as a whole.
    EXPECT_TRUE(setup::get_mailboxes(TOKEN, {"team@contoso.com"}).empty());

    ScopedEnv nowhere("SORTWELL_GRAPH_BASE", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1.0");
    // A failed connection gives an empty list too, not an exception.
    EXPECT_TRUE(setup::get_mailboxes(TOKEN).empty());
}
