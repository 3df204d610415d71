// The Graph calls behind the router lease in the shared mailbox, against the in-process fake
// Graph: what each call sends, how it reads a taken name (409) and a generation that is gone
// (404), and that any other answer is an error rather than a guess.
#include "graph/mailbox_lease.h"

#include <functional>

#include <gtest/gtest.h>

#include "graph/graph_client.h"
#include "support/fake_graph.h"

using namespace sortwell;
using namespace sortwell::graph;
using sortwell::testing::FakeGraph;
using sortwell::testing::FakeResponse;

namespace {

const std::string TOKEN = "tok-lease";
constexpr std::chrono::milliseconds LIMIT{5000};

// GoogleTest builds a new fixture for each test, so folders, recorded requests and queued answers
// in graph do not pass from one test to the next.
class MailboxLeaseTest : public ::testing::Test {
protected:
    FakeGraph graph;
    const std::string& box() const { return graph.mailbox(); }
};

// Follows one folder from creation to deletion, then repeats its calls with the old id after a
// successor exists. Reads, writes and deletes go by id, while only the lookup goes by name.
TEST_F(MailboxLeaseTest, OneGenerationAtATimeAndCallsByAnOldIdFindNothing)
{
    const auto first = lease::create_lease_folder(TOKEN, box(), "record-1", LIMIT);
    ASSERT_TRUE(first);
    // A taken name comes back as an empty result, not an exception, so a caller can tell losing
    // the race from a failing call.
    EXPECT_FALSE(lease::create_lease_folder(TOKEN, box(), "record-2", LIMIT)) << "the name is taken: 409";
    // The refused create must leave the first folder and its record as they were.
    EXPECT_EQ(lease::find_lease_folder(TOKEN, box(), LIMIT), first);
    EXPECT_EQ(lease::read_lease_record(TOKEN, box(), *first, LIMIT), "record-1");

    EXPECT_TRUE(lease::write_lease_record(TOKEN, box(), *first, "record-1b", LIMIT));
    EXPECT_EQ(lease::read_lease_record(TOKEN, box(), *first, LIMIT), "record-1b");

    // Deletion frees the name at once: the lookup finds nothing and the next create succeeds.
    EXPECT_TRUE(lease::delete_lease_folder(TOKEN, box(), *first, LIMIT));
    EXPECT_FALSE(lease::find_lease_folder(TOKEN, box(), LIMIT));
    const auto second = lease::create_lease_folder(TOKEN, box(), "record-3", LIMIT);
    ASSERT_TRUE(second);
    // If an id were used again, a late write by the former holder would land in the new holder's
    // folder.
    EXPECT_NE(*second, *first);

    // The first generation is gone for good, though a folder of its name exists again.
    EXPECT_FALSE(lease::write_lease_record(TOKEN, box(), *first, "late renewal", LIMIT));
    EXPECT_FALSE(lease::read_lease_record(TOKEN, box(), *first, LIMIT));
    EXPECT_FALSE(lease::delete_lease_folder(TOKEN, box(), *first, LIMIT));
    // The late renewal and late delete above must not have touched the successor.
    EXPECT_EQ(lease::read_lease_record(TOKEN, box(), *second, LIMIT), "record-3");
}

TEST_F(MailboxLeaseTest, TheFolderIsCreatedHiddenAtTheTopAndAskedForByName)
{
    ASSERT_TRUE(lease::create_lease_folder(TOKEN, box(), "{}", LIMIT));
    const auto posts = graph.requests_to("POST", "/mailFolders");
    // Fatal, because the lines below index posts[0].
    ASSERT_EQ(posts.size(), 1u);
    const ojson body = ojson::parse(posts[0].body);
    EXPECT_EQ(body["displayName"], "Sortwell router lease");
    EXPECT_EQ(body["isHidden"], true);
    // The property that identifies the lease travels in the create request itself, along with the
    // folder's name.
    EXPECT_EQ(body["singleValueExtendedProperties"][0]["id"], std::string(lease::LEASE_PROPERTY_ID));
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + TOKEN);

    (void)lease::find_lease_folder(TOKEN, box(), LIMIT);
    const auto lists = graph.requests_to("GET", "/mailFolders");
    ASSERT_EQ(lists.size(), 1u);
    // Graph leaves hidden folders out of a listing unless asked, so without this parameter the
    // lookup would miss the folder that create made hidden.
    EXPECT_EQ(lists[0].query_value("includeHiddenFolders"), "true");
    EXPECT_EQ(lists[0].query_value("$filter"), "displayName eq 'Sortwell router lease'");
}

TEST_F(MailboxLeaseTest, AFolderWithoutARecordReadsAsEmpty)
{
    // The name differs in case from the one create sends, and the property list is empty, as for a
    // folder that someone made by hand.
    graph.set_top_folders(ojson::parse(R"([{"id": "by-hand", "displayName": "Sortwell Router Lease",
                                            "isHidden": false, "singleValueExtendedProperties": []}])"));
    EXPECT_EQ(lease::find_lease_folder(TOKEN, box(), LIMIT), "by-hand") << "names compare without case";
    // An empty string here means the folder exists but holds no record; a folder that is gone
    // gives an empty optional. Callers need both cases kept apart.
    EXPECT_EQ(lease::read_lease_record(TOKEN, box(), "by-hand", LIMIT), "");
}

TEST_F(MailboxLeaseTest, AnAnswerOtherThanTheExpectedOnesIsAnError)
{
    // The method and route say where the prepared answer waits, and call is the lease function
    // expected to meet it there.
    struct Row {
        const char* name;
        const char* method;
        const char* route;
        FakeResponse answer;
        std::function<void()> call;
    };
    // Two rows answer with a success status, 201 without an id and 200 with a number for "value",
    // so the body has to be checked as well as the status. Deletion is a POST to permanentDelete,
    // not a DELETE request.
    const Row rows[] = {
        {"create refused", "POST", "/mailFolders", FakeResponse(403, R"({"error": {"code": "ErrorAccessDenied"}})"),
         [&] { (void)lease::create_lease_folder(TOKEN, box(), "r", LIMIT); }},
        {"create without an id", "POST", "/mailFolders", FakeResponse(201, R"({"displayName": "x"})"),
         [&] { (void)lease::create_lease_folder(TOKEN, box(), "r", LIMIT); }},
        {"lookup throttled", "GET", "/mailFolders", FakeResponse(429, "{}"),
         [&] { (void)lease::find_lease_folder(TOKEN, box(), LIMIT); }},
        {"lookup unreadable", "GET", "/mailFolders", FakeResponse(200, R"({"value": 5})"),
         [&] { (void)lease::find_lease_folder(TOKEN, box(), LIMIT); }},
        {"read failing", "GET", "/mailFolders/f1", FakeResponse(500, "{}"),
         [&] { (void)lease::read_lease_record(TOKEN, box(), "f1", LIMIT); }},
        {"renew failing", "PATCH", "/mailFolders/f1", FakeResponse(503, "{}"),
         [&] { (void)lease::write_lease_record(TOKEN, box(), "f1", "r", LIMIT); }},
        {"delete refused", "POST", "/mailFolders/f1/permanentDelete", FakeResponse(403, "{}"),
         [&] { (void)lease::delete_lease_folder(TOKEN, box(), "f1", LIMIT); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Queued before the call, since the call takes its answer from the fake. No test step
        // creates f1, so the status under test comes from this queue.
        graph.queue(row.method, row.route, row.answer);
        // An empty or false result would fail here: those are kept for a taken name or a missing
        // folder, and a caller must not mistake a 503 for a lost lease.
        EXPECT_THROW(row.call(), GraphError);
    }
}

}  // namespace
