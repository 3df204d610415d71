// The engine's poll against the real sortwell-sandbox, as seen on the wire: a whole poll rides one
// kept-alive connection, and answers come back uncompressed even to a client that accepts gzip
// or br (compression on the loopback costs far more than it saves).

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json_util.h"
#include "core/state_store.h"
#include "engine/batch.h"
#include "support/sandbox_process.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace {

using sortwell::json;
using sortwell::ojson;
using sortwell::testing::SandboxProcess;
using sortwell::testing::ScopedEnv;
using sortwell::testing::TempDir;

constexpr const char* OFFICE = "office@poll.example";
constexpr const char* TENANT = "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7";
constexpr const char* CLIENT = "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";
// The count is tied to checks further down: subjects run from "Question 0" to "Question 29", and
// the second test looks for the last of them in a listing that asks for up to 50 messages. With
// fewer than 30 messages that subject would not exist.
constexpr int MESSAGES = 30;

ojson seed()
{
    // Allocated has to be there beside the inbox, because the first test counts the messages that
    // end up in it.
    ojson office = {{"address", OFFICE}, {"folders", {"Allocated"}}, {"inbox", ojson::array()}};
    for (int i = 0; i < MESSAGES; ++i) {
        ojson m = {{"subject", "Question " + std::to_string(i)},
                   {"from", "customer" + std::to_string(i) + "@example.org"},
                   {"toRecipients", {OFFICE}},
                   {"body", {{"contentType", "html"}, {"content", "<p>" + std::string(2000, 'w') + "</p>"}}}};
        // Messages 0, 10 and 20 carry a small text file, so one poll meets messages both with and
        // without attachments.
        if (i % 10 == 0) m["attachments"] = {{{"name", "note.txt"}, {"contentType", "text/plain"}, {"content", "hello"}}};
        office["inbox"].push_back(m);
    }
    ojson s = {{"signed_in_user", {{"displayName", "Dana"}, {"mail", "dana@poll.example"}}}, {"mailboxes", {office}}};
    // These are the addresses of the two people in config(), so routed mail has a mailbox in the
    // sandbox to go to.
    for (const char* a : {"amy@poll.example", "ben@poll.example"}) s["mailboxes"].push_back({{"address", a}});
    return s;
}

// The test expects real moves, so dry_run is off and move_to_allocated is on. The rules list is
// empty, so the choice between Amy and Ben does not come from a rule.
ojson config()
{
    ojson c = ojson::object();
    c["shared_inbox"] = OFFICE;
    c["dry_run"] = false;
    c["master_control"] = {{"enabled", false}};
    c["people"] = ojson::object();
    c["people"]["amy"] = {{"name", "Amy"}, {"email", "amy@poll.example"}, {"active", true}, {"dot", "🔴"}};
    c["people"]["ben"] = {{"name", "Ben"}, {"email", "ben@poll.example"}, {"active", true}, {"dot", "🔵"}};
    c["rules"] = ojson::array();
    c["move_to_allocated"] = true;
    return c;
}

// Member order matters. The sandbox needs the folder, and the last two variables take their values
// from the running sandbox. Destruction goes the other way round: the environment is restored
// first, then the sandbox goes, and its folder last.
class SandboxPoll : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data_env{"SORTWELL_DATA_DIR", (dir.path() / "data").string()};
    SandboxProcess sandbox{dir.path(), seed()};
    ScopedEnv graph_env{"SORTWELL_GRAPH_BASE", sandbox.graph_base()};
    ScopedEnv authority_env{"SORTWELL_AUTHORITY_HOST", sandbox.base_url()};
};

TEST_F(SandboxPoll, OnePollOfManyMessagesRidesOneConnection)
{
    ASSERT_GT(sandbox.port(), 0);
    const std::string token = sandbox.sign_in(TENANT, CLIENT);
    ASSERT_FALSE(token.empty());
    // Done after the sign-in, so the totals read further down do not include its requests.
    sandbox.del("/sandbox/requests");

    json state = sortwell::default_state();
    sortwell::engine::SeenSet seen;
    sortwell::engine::HeldMap held;
    ::testing::internal::CaptureStdout();
    auto outcome = sortwell::engine::process_batch(token, OFFICE, config(), state, false, seen, held, [](json&) {});
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(outcome.state_changed);
    EXPECT_TRUE(sandbox.folder_messages(OFFICE, "Inbox").empty()) << console;
    EXPECT_EQ(sandbox.folder_messages(OFFICE, "Allocated").size(), static_cast<std::size_t>(MESSAGES)) << console;

    // The floor is 4 * 30 = 120 requests. The fallbacks 0 and -1 make a counter that is absent
    // from the answer fail its check instead of passing unnoticed.
    const ojson requests = sandbox.get("/sandbox/requests");
    // Well past cpp-httplib's default of five requests per connection.
    EXPECT_GE(requests.value("total", 0), 4 * MESSAGES);
    EXPECT_EQ(requests.value("connections", -1), 1) << requests.dump(2);
}

TEST_F(SandboxPoll, AnswersGoOutUncompressedToAClientThatAcceptsCompression)
{
    ASSERT_GT(sandbox.port(), 0);
    const std::string token = sandbox.sign_in(TENANT, CLIENT);
    // The two faults differ in shape: the first gives a status and leaves the body to the sandbox,
    // the second brings its own plain text. Both kinds of answer must go out uncompressed.
    sandbox.add_fault({{"match", {{"path_contains", "/faulty-json"}}}, {"status", 503}});
    sandbox.add_fault({{"match", {{"path_contains", "/faulty-text"}}}, {"status", 500}, {"body", "down for a moment"}});

    struct Row {
        const char* name;
        std::string path;
        bool with_token;
        int status;
        std::string contains;
    };
    const std::string users = std::string("/v1.0/users/") + OFFICE;
    const std::vector<Row> rows = {
        {"inbox listing", users + "/mailFolders/inbox/messages?$top=50", true, 200, "Question 29"},
        {"Graph error", users + "/mailFolders/inbox/messages", false, 401, "InvalidAuthenticationToken"},
        {"injected status alone", users + "/faulty-json", true, 503, "ServiceUnavailable"},
        {"injected text", users + "/faulty-text", true, 500, "down for a moment"},
        {"sign-in page", "/devicelogin", false, 200, "approves every sign-in code"},
    };
    httplib::Client client("127.0.0.1", sandbox.port());
    // The client must hand over the body as it came. If it unpacked a compressed answer, the body
    // size could no longer be compared with Content-Length.
    client.set_decompress(false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
        // The "Graph error" row goes without a token on purpose, which is what brings its 401.
        if (row.with_token) headers.emplace("Authorization", "Bearer " + token);
        auto res = client.Get(row.path, headers);
        // A failed request gives an empty result, and the lines below dereference it, so the test
        // has to stop here.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, row.status);
        EXPECT_FALSE(res->has_header("Content-Encoding")) << res->get_header_value("Content-Encoding");
        // This also needs the header to be present, so an answer sent without a stated length
        // fails too.
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
        EXPECT_NE(res->body.find(row.contains), std::string::npos) << res->body.substr(0, 300);
    }
}

}  // namespace
