// One poll's batch against a small fake Graph in the test process: the warnings single mailbox
// actions leave on a decision, whether the poll changed the state (an idle poll must not write
// it), abandoning a batch on a termination signal, and the run loop's kept state.

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/decision_json.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "core/state_store.h"
#include "engine/batch.h"
#include "engine/run_loop.h"
#include "engine/send_journal.h"
#include "engine/state_cache.h"
#include "graph/graph_client.h"
#include "net/http_client.h"
#include "support/fake_graph.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace {

using sortwell::FixedClock;
using sortwell::json;
using sortwell::ScopedClock;
using sortwell::local_from_unix;
using sortwell::ojson;
using sortwell::testing::FakeGraph;
using sortwell::testing::FakeResponse;
using namespace sortwell::engine;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The fake Graph, the config and each message's recipient all use this one address, so they have
// to agree on it.
constexpr const char* SHARED = "shared@contoso.com";

ojson graph_message(const std::string& id, const std::string& subject, const std::string& from, bool read = false)
{
    return ojson{{"id", id},
                 {"subject", subject},
                 {"from", {{"emailAddress", {{"address", from}}}}},
                 {"toRecipients", {{{"emailAddress", {{"address", SHARED}}}}}},
                 {"ccRecipients", ojson::array()},
                 {"conversationId", "conv-" + id},
                 {"internetMessageId", "<" + id + "@mail.example>"},
                 {"receivedDateTime", "2026-03-02T09:00:00Z"},
                 {"isRead", read},
                 {"body", {{"contentType", "text"}, {"content", "About " + subject}}}};
}

// A config with one filter rule and two active people. The dry_run value set here is separate from
// the argument that process_batch takes, so a test should pass the two in agreement.
ojson config_for(bool live)
{
    ojson c = ojson::object();
    c["shared_inbox"] = SHARED;
    c["dry_run"] = !live;
    c["master_control"] = {{"enabled", false}};
    c["people"] = ojson::object();
    // Amy is added before Ben, and tests below rely on it: from a fresh state, with ptr at 0, the
    // first routed message goes to Amy and ptr becomes 1.
    c["people"]["amy"] = {{"name", "Amy"}, {"email", "amy@contoso.com"}, {"active", true}, {"dot", "🔴"}};
    c["people"]["ben"] = {{"name", "Ben"}, {"email", "ben@contoso.com"}, {"active", true}, {"dot", "🔵"}};
    // Two forward addresses let a test fail one of them and watch what happens to the other.
    c["rules"] = ojson::array({ojson{{"type", "filter"},
                                     {"name", "Junk"},
                                     {"phrases", {"unsubscribe"}},
                                     {"prefix", "[Junk] "},
                                     {"forward_to", {"a@archive.example", "b@archive.example"}}}});
    c["move_to_allocated"] = true;
    c["colour_code_original"] = true;
    return c;
}

std::vector<ojson> routing_log()
{
    return sortwell::testing::read_json_lines(sortwell::paths::routing_log());
}

// Gives each test a fake mailbox together with the state, seen set and held map that a batch works
// on. These live as long as the test, so calling run twice acts as two polls in a row, and
// resetting just the state acts as a restart from an older save.
class BatchTest : public sortwell::testing::DataDirTest {
protected:
    void SetUp() override
    {
        graph.set_child_folders(ojson::array({ojson{{"id", "alloc-id"}, {"displayName", "Allocated"}}}));
    }
    void TearDown() override
    {
        // The abort flag and the termination request outlive a single test. Left set, they would
        // make the next test's requests or batches stop early.
        sortwell::net::set_abort_flag(nullptr);
        reset_termination();
    }

    // Runs one batch, capturing its console lines.
    BatchOutcome run(const ojson& config, bool dry_run)
    {
        ::testing::internal::CaptureStdout();
        BatchOutcome outcome;
        // The capture has to end on the throwing path too, because GoogleTest allows one stdout
        // capture at a time and the next test would fail to start its own. The text is kept in
        // console first, so a test can still check it after catching the exception.
        try {
            outcome = process_batch("token", SHARED, config, state, dry_run, seen, held);
        } catch (...) {
            console = ::testing::internal::GetCapturedStdout();
            throw;
        }
        console = ::testing::internal::GetCapturedStdout();
        return outcome;
    }

    FakeGraph graph{SHARED};
    json state = sortwell::default_state();
    SeenSet seen;
    HeldMap held;
    std::string console;
};

TEST(BatchText, PrefixesAndForwardTargets)
{
    struct Row {
        const char* prefix;
        const char* subject;
        const char* expected;
    };
    // One space separates prefix and subject however many the prefix ends with, a subject that
    // already has the prefix is not given it twice, and an empty prefix changes nothing. In the
    // last row "[X]" gets its single space, the subject keeps its own leading space, and the
    // trailing one goes, which leaves two spaces in the middle.
    const Row prefixes[] = {
        {"[🔴 Amy] ", "Quote", "[🔴 Amy] Quote"},
        {"[🔴 Amy] ", "[🔴 Amy] Quote", "[🔴 Amy] Quote"},
        {"", "Quote", "Quote"},
        {"[Junk]", "Win now", "[Junk] Win now"},
        {"[Junk]   ", "", "[Junk]"},
        {"  [X] ", " padded ", "[X]  padded"},
    };
    for (const auto& row : prefixes) {
        SCOPED_TRACE(std::string(row.prefix) + "|" + row.subject);
        EXPECT_EQ(apply_prefix(row.prefix, row.subject), row.expected);
    }
    // A decision's forward targets, its "forward_to" read as a stored decision holds it.
    const auto forward_targets = [](const ojson& forward_to) {
        return sortwell::decision_from_json(ojson{{"forward_to", forward_to}}).forward_to.targets();
    };
    EXPECT_EQ(forward_targets(" a@x.example "), (std::vector<std::string>{"a@x.example"}));
    // Entries are trimmed, and blank or non-text ones such as 7 are skipped without losing the
    // good ones around them.
    EXPECT_EQ(forward_targets(ojson::array({" a@x.example", "", "  ", 7, "b@x.example"})),
              (std::vector<std::string>{"a@x.example", "b@x.example"}));
    EXPECT_TRUE(forward_targets("   ").empty());
    EXPECT_TRUE(forward_targets(nullptr).empty());
    EXPECT_TRUE(forward_targets(ojson::object({{"a", "b@x.example"}})).empty());
}

TEST_F(BatchTest, FailedActionsBecomeWarningsAndTheRestStillRuns)
{
    // Each row breaks one thing through arrange, which runs before the message is put into the
    // inbox and so may change both the fake and the message. The warnings are compared as a JSON
    // array, so their order counts as well as their text.
    struct Row {
        const char* name;
        ojson message;
        std::function<void(FakeGraph&, ojson&)> arrange;
        std::vector<std::string> warnings;
        std::string logged_subject;
        std::string console_part;
    };
    const std::vector<Row> rows = {
        {"filter forward fails for one of two addresses", graph_message("m1", "Deals", "news@shop.example"),
         [](FakeGraph& g, ojson& m) {
             m["body"]["content"] = "click to unsubscribe";
             // A queued answer is used up by one request, so the first address fails and the
             // second succeeds. The rows that use always give the same answer to each matching
             // request, however often it is tried.
             g.queue("POST", "/messages/m1/forward", FakeResponse(500, "{}"));
         },
         {"Filtered email could not be forwarded"}, "[Junk] Deals",
         "⚠️ Filter forward failed to a@archive.example: Graph forward error: 500"},
        {"no Allocated folder", graph_message("m1", "Quote", "jo@customer.example"),
         [](FakeGraph& g, ojson&) { g.set_child_folders(ojson::array()); },
         {"Allocated folder could not be found"}, "[🔴 Amy] Quote", "⚠️ Could not resolve Allocated folder: "},
        {"copied member, no Allocated folder", graph_message("m1", "Quote", "jo@customer.example"),
         [](FakeGraph& g, ojson& m) {
             g.set_child_folders(ojson::array());
             m["ccRecipients"] = {{{"emailAddress", {{"address", "ben@contoso.com"}}}}};
         },
         {"Allocated folder could not be found"}, "[🔵 Ben] Quote", "Assigned locally"},
        {"subject change and marking read fail", graph_message("m1", "Quote", "jo@customer.example"),
         [](FakeGraph& g, ojson&) { g.always("PATCH", "/messages/m1", FakeResponse(500, "{}")); },
         {"Subject prefix could not be applied", "Email could not be marked as read"}, "[🔴 Amy] Quote",
         "⚠️ Mark as read failed: Graph mark-as-read error: 500"},
        {"attachments cannot be fetched", graph_message("m1", "Quote", "jo@customer.example"),
         [](FakeGraph& g, ojson&) { g.always("GET", "/messages/m1/attachments", FakeResponse(503, "{}")); },
         {"Attachments could not be included"}, "[🔴 Amy] Quote", "⚠️ Could not fetch attachments: "},
        {"move fails", graph_message("m1", "Quote", "jo@customer.example"),
         [](FakeGraph& g, ojson&) { g.always("POST", "/messages/m1/move", FakeResponse(500, "{}")); },
         {"Email could not be moved to Allocated"}, "[🔴 Amy] Quote", "⚠️ Move failed: Graph move error: 500"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one data directory. Without this, the log of the second row would hold
        // two entries and log[0] would be the wrong one.
        std::filesystem::remove(sortwell::paths::routing_log());
        // A copy, since arrange edits the message while the table itself is const.
        ojson message = row.message;
        // A new fake for each row, so that failures arranged for one row cannot answer the
        // requests of the next.
        FakeGraph fresh{SHARED};
        fresh.set_child_folders(ojson::array({ojson{{"id", "alloc-id"}, {"displayName", "Allocated"}}}));
        row.arrange(fresh, message);
        fresh.set_inbox(ojson::array({message}));
        state = sortwell::default_state();
        ::testing::internal::CaptureStdout();
        // The state is thrown away as if saved: the run loop then removes the finished records.
        finish_sends(process_batch("token", SHARED, config_for(true), state, false, seen, held));
        console = ::testing::internal::GetCapturedStdout();

        auto log = routing_log();
        // Asserted, not just expected, because log[0] below must not be read from an empty log.
        ASSERT_EQ(log.size(), 1u) << console;
        EXPECT_EQ(log[0]["action_warnings"], ojson(row.warnings)) << console;
        EXPECT_EQ(log[0]["subject"], row.logged_subject);
        EXPECT_THAT(console, HasSubstr(row.console_part));
    }
}

TEST_F(BatchTest, TheSecondForwardIsTriedAfterTheFirstFails)
{
    ojson m = graph_message("m1", "Deals", "news@shop.example");
    m["body"]["content"] = "click to unsubscribe";
    graph.set_inbox(ojson::array({m}));
    graph.queue("POST", "/messages/m1/forward", FakeResponse(500, "{}"));
    run(config_for(true), false);
    // Both attempts reached the server, but forwards() lists just the one that was accepted, which
    // is how the test tells a tried forward from a delivered one.
    EXPECT_EQ(graph.requests_to("POST", "/messages/m1/forward").size(), 2u);
    ASSERT_EQ(graph.forwards().size(), 1u);
    EXPECT_EQ(graph.forwards()[0]["body"]["toRecipients"][0]["emailAddress"]["address"], "b@archive.example");
    EXPECT_EQ(graph.forwards()[0]["body"]["comment"], "Sortwell | Filtered · FILTER:Junk");
    EXPECT_THAT(console, HasSubstr("FILTER FORWARDED → b@archive.example\n"));
    // The config turns move_to_allocated on, yet a filtered message has been allocated to nobody
    // and so stays where it is.
    EXPECT_TRUE(graph.moved().empty());
}

TEST_F(BatchTest, WithoutColourCodingTheMailboxSubjectStaysButTheLogShowsThePrefix)
{
    graph.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example")}));
    ojson config = config_for(true);
    config["colour_code_original"] = false;
    run(config, false);
    // The message may still be patched to mark it as read, so the check is on the content of each
    // PATCH and not on there being none.
    for (const auto& r : graph.requests_to("PATCH", "/messages/m1"))
        EXPECT_THAT(r.body, ::testing::Not(HasSubstr("subject"))) << r.body;
    ASSERT_EQ(routing_log().size(), 1u);
    EXPECT_EQ(routing_log()[0]["subject"], "[🔴 Amy] Quote");
    ASSERT_EQ(graph.sent_mail().size(), 1u);
    // The copy sent to the person carries the plain subject too; the coloured prefix shows up in
    // the log alone.
    EXPECT_EQ(graph.sent_mail()[0]["message"]["subject"], "Quote");
}

TEST_F(BatchTest, APollKeepsOneConnectionForAllItsRequests)
{
    ojson inbox = ojson::array();
    for (int i = 0; i < 5; ++i)
        inbox.push_back(graph_message("m" + std::to_string(i), "Question " + std::to_string(i), "c@customer.example"));
    graph.set_inbox(inbox);
    run(config_for(true), false);
    ASSERT_EQ(routing_log().size(), 5u) << console;
    const auto requests = graph.server().requests();
    // The sum is 2 + 5 * 5 = 27 if nothing is retried: the five per message are the attachment
    // fetch, making the draft, sending it, the PATCH and the move. The looser bound of 20 is
    // enough to show that the connection was really reused many times.
    ASSERT_GT(requests.size(), 20u);  // listing, folder lookup, five requests per message
    // Each TCP connection from the client has its own local port, which the server sees as the
    // remote port. One distinct port over all requests therefore means one connection.
    std::set<int> ports;
    for (const auto& r : requests) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(BatchTest, OnlyPollsThatDecideSomethingChangeTheState)
{
    // Each row polls twice with the same state, seen set and held map, and the second poll must
    // report no change whatever the first one did. The held message costs two folder lookups
    // because it stays unread and is looked at again, while the routed one costs one because the
    // second poll finds nothing left to act on.
    struct Row {
        const char* name;
        ojson inbox;
        ojson config;
        bool dry_run;
        bool changed;
        std::size_t graph_writes;    // requests other than GET, over both polls
        std::size_t folder_lookups;  // over both polls: only polls with unread mail to act on look
    };
    ojson nobody = config_for(true);
    nobody["people"]["amy"]["active"] = false;
    nobody["people"]["ben"]["active"] = false;
    // Marked as available but still inactive: availability does not bring an inactive person back
    // into the rotation, so the message must be held.
    nobody["people"]["ben"]["availability"] = "available";
    const std::vector<Row> rows = {
        {"empty inbox", ojson::array(), config_for(true), false, false, 0, 0},
        {"only read mail", ojson::array({graph_message("r1", "Old", "x@y.example", true)}), config_for(true), false,
         false, 0, 0},
        // The first decision adds the rotation's working fields to a fresh state; deciding the
        // same hold again changes nothing.
        {"a held message", ojson::array({graph_message("h1", "Wait", "x@y.example")}), nobody, false, true, 0, 2},
        {"a routed message", ojson::array({graph_message("m1", "Quote", "x@y.example")}), config_for(true), false,
         true, 4, 1},
        {"a message simulated in test mode", ojson::array({graph_message("m1", "Quote", "x@y.example")}),
         config_for(false), true, true, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeGraph fresh{SHARED};
        fresh.set_child_folders(ojson::array({ojson{{"id", "alloc-id"}, {"displayName", "Allocated"}}}));
        fresh.set_inbox(row.inbox);
        state = sortwell::default_state();
        // The id "m1" is used by more than one row, so what an earlier row remembered about it has
        // to go.
        seen.clear();
        held.clear();
        ::testing::internal::CaptureStdout();
        // finish_sends is not called between the two polls, so the routed row's record is still
        // there at the second one. Meeting it again must not count as a change, or an idle poll
        // would write the state.
        const bool first = process_batch("token", SHARED, row.config, state, row.dry_run, seen, held).state_changed;
        // Polled again: nothing new, nothing changed.
        const bool second = process_batch("token", SHARED, row.config, state, row.dry_run, seen, held).state_changed;
        console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(first, row.changed) << console;
        EXPECT_FALSE(second) << console;
        std::size_t writes = 0;
        std::size_t folder_lookups = 0;
        for (const auto& r : fresh.server().requests()) {
            if (r.method != "GET") ++writes;
            if (r.path.find("childFolders") != std::string::npos) ++folder_lookups;
        }
        EXPECT_EQ(writes, row.graph_writes) << console;
        EXPECT_EQ(folder_lookups, row.folder_lookups);
    }
    EXPECT_EQ(routing_log().size(), 3u);  // the hold once, the routed message, the simulation
}

TEST_F(BatchTest, ATerminationSignalAbandonsTheBatchInTheMiddleOfAMessage)
{
    graph.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example"),
                                  graph_message("m2", "Second", "kim@customer.example")}));
    // Longer than the client's own time limit: only the abort ends this send without a failure.
    FakeResponse slow(202);
    slow.delay = 1h;
    graph.always("POST", "/messages/draft-1/send", slow);
    // The client gets a pointer to the engine's own flag, so raising the flag from another thread
    // can end a request that is already waiting for its answer.
    sortwell::net::set_abort_flag(&termination_flag());
    // Waits until the fake has seen the send before it raises the signal. Raised earlier, it could
    // stop the batch before the message was begun, and the test would prove nothing about stopping
    // halfway.
    std::thread signal([&] {
        while (graph.requests_to("POST", "/messages/draft-1/send").empty()) std::this_thread::sleep_for(5ms);
        request_termination();
    });
    // PollAbandoned has to come out of the batch as an exception. Caught inside as one more failed
    // action, it would leave a warning and let the remaining steps run.
    EXPECT_THROW(run(config_for(true), false), PollAbandoned);
    // Joined before any later check, because destroying a thread that is still joinable ends the
    // whole process.
    signal.join();
    EXPECT_TRUE(routing_log().empty());
    EXPECT_EQ(console.find("failed"), std::string::npos) << console;
    // Nothing more was asked of the mailbox after the abandoned send.
    EXPECT_TRUE(graph.requests_to("PATCH", "/messages/m1").empty());
    EXPECT_TRUE(graph.requests_to("POST", "/messages/draft-2/send").empty());
}

// --- routed sends through their record -------------------------------------------------------

// The send records in progress, as the engine reads them.
std::vector<send_journal::Entry> record_files()
{
    return send_journal::load_all();
}

TEST_F(BatchTest, ARoutedMessageCostsFourWritesAndFetchesAttachmentsOnlyWhenItMayHaveThem)
{
    const ojson file = ojson::array({ojson{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                           {"name", "tap.jpg"},
                                           {"contentType", "image/jpeg"},
                                           {"contentBytes", "/9j/4AAQ"}}});
    // The four writes are the same in each row; the fetch is what varies. The engine skips it when
    // the listing says there are no attachments and the body shows no inline image. A missing flag
    // counts as "may have some".
    struct Row {
        const char* name;
        std::function<void(ojson&)> shape;
        bool fetched;
    };
    const std::vector<Row> rows = {
        {"no attachments", [](ojson& m) { m["hasAttachments"] = false; }, false},
        {"attachments", [](ojson& m) { m["hasAttachments"] = true; }, true},
        {"an inline image only", [](ojson& m) {
             // Graph leaves inline attachments out of hasAttachments, so the cid: reference in the
             // HTML is the one sign of the picture. It is in upper case here to show that the
             // search ignores case.
             m["hasAttachments"] = false;
             m["body"] = {{"contentType", "html"}, {"content", "<p>See <img src=\"CID:tap@x\"></p>"}};
         }, true},
        {"a listing without the flag", [](ojson& m) { m.erase("hasAttachments"); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeGraph fresh{SHARED};
        fresh.set_child_folders(ojson::array({ojson{{"id", "alloc-id"}, {"displayName", "Allocated"}}}));
        ojson m = graph_message("m1", "Quote", "jo@customer.example");
        row.shape(m);
        fresh.set_inbox(ojson::array({m}));
        // Set even for the row without attachments, so a needless fetch would put the file into
        // the copy and be noticed.
        fresh.set_attachments("m1", file);
        state = sortwell::default_state();
        ::testing::internal::CaptureStdout();
        finish_sends(process_batch("token", SHARED, config_for(true), state, false, seen, held));
        console = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(fresh.requests_to("GET", "/messages/m1/attachments").size(), row.fetched ? 1u : 0u);
        std::vector<std::string> writes;
        for (const auto& r : fresh.server().requests())
            if (r.method != "GET") writes.push_back(r.method + " " + sortwell::testing::graph_route(r, SHARED));
        // The order is part of the check. The original is not touched until the copy has been
        // sent, and the move comes last because Graph gives a moved message a new id by default,
        // after which a PATCH to the old id could miss it.
        EXPECT_EQ(writes, (std::vector<std::string>{"POST /messages", "POST /messages/draft-1/send",
                                                    "PATCH /messages/m1", "POST /messages/m1/move"}))
            << console;
        const auto patches = fresh.requests_to("PATCH", "/messages/m1");
        ASSERT_EQ(patches.size(), 1u);
        // The subject and the read mark travel in a single PATCH, which is what keeps the count at
        // four writes.
        EXPECT_EQ(ojson::parse(patches[0].body), (ojson{{"subject", "[🔴 Amy] Quote"}, {"isRead", true}}));
        ASSERT_EQ(fresh.sent_mail().size(), 1u);
        const ojson copy = fresh.sent_mail()[0]["message"];
        EXPECT_EQ(copy["toRecipients"][0]["emailAddress"]["address"], "amy@contoso.com");
        // The copy comes from the shared mailbox, so without this Amy's answer would go back there
        // and not to the customer.
        EXPECT_EQ(copy["replyTo"][0]["emailAddress"]["address"], "jo@customer.example");
        EXPECT_EQ(copy.contains("attachments"), row.fetched);
        EXPECT_TRUE(fresh.drafts().empty());
        EXPECT_TRUE(record_files().empty());
        ASSERT_EQ(routing_log().size(), 1u);
        std::filesystem::remove(sortwell::paths::routing_log());
    }
}

TEST_F(BatchTest, AWebFormCustomerIsTheReplyTargetOfTheCopyAndOfItsRegistries)
{
    ojson config = config_for(true);
    config["extract_sticky"] = {{"enabled", true}, {"only_if_sender_contains", {"forms@site.example"}}};
    ojson form = graph_message("m1", "New enquiry", "forms@site.example");
    form["body"]["content"] = "Sent by forms@site.example on behalf of Jo.Bloggs@Customer.example";
    form["ccRecipients"] = {{{"emailAddress", {{"address", "ben@contoso.com"}}}}};
    graph.set_inbox(ojson::array({form}));
    // A copied member gets it: no copy is sent, the direct-copy registry remembers it.
    finish_sends(run(config, false));
    ASSERT_EQ(state["direct_copy_registry"].size(), 1u) << console;
    EXPECT_EQ(state["direct_copy_registry"][0]["original_reply_target"], "jo.bloggs@customer.example");

    // Routed to a person: the copy replies to the customer, and so does the marker's entry that
    // a hand-back will carry on.
    form["id"] = "m2";
    // Both ids change so that this counts as a new message. Its conversation is still "conv-m1",
    // and the state is reset below so that nothing kept from the first part can steer the
    // decision.
    form["internetMessageId"] = "<m2@mail.example>";
    form["ccRecipients"] = ojson::array();
    graph.set_inbox(ojson::array({form}));
    state = sortwell::default_state();
    finish_sends(run(config, false));
    ASSERT_EQ(graph.sent_mail().size(), 1u) << console;
    EXPECT_EQ(graph.sent_mail()[0]["message"]["replyTo"][0]["emailAddress"]["address"], "jo.bloggs@customer.example");
    ASSERT_EQ(state["rotate_registry"].size(), 1u) << console;
    for (const auto& [token, entry] : state["rotate_registry"].items())
        EXPECT_EQ(entry["original_reply_target"], "jo.bloggs@customer.example") << token;
    ASSERT_EQ(state["direct_copy_registry"].size(), 0u);
    const auto log = routing_log();
    // The log is not cleared between the two parts, so entry 0 is the copied message and entry 1
    // the routed one.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["extracted_sender"], "jo.bloggs@customer.example");
    EXPECT_EQ(log[1]["display_sender"], "jo.bloggs@customer.example");
    EXPECT_EQ(log[1]["original_sender"], "forms@site.example");
}

// Each row leaves a send unfinished in its own way at the first poll, changes something in
// between, and then polls twice more. Whatever happened, the log must end with one entry, the
// rotation must have moved one step, and the customer's message must not have been sent a second
// time.
TEST_F(BatchTest, AnUnfinishedSendIsFinishedAtTheNextPollNeverMadeTwice)
{
    // The test starts at the real time but moves on a fixed clock, so the settling period passes
    // by calling advance and not by sleeping.
    const double t0 = static_cast<double>(std::time(nullptr));
    struct Row {
        const char* name;
        // 503 is taken as a refusal, after which sending again at once is harmless. 500 leaves it
        // open whether the message went out, so the engine first looks at what became of the
        // draft. 202 means the send was accepted.
        int send_status;                                  // the first send's answer
        std::function<void(FakeGraph&, FixedClock&)> meanwhile;  // between that poll and the next
        std::size_t copies_sent;  // by the fake itself (a draft marked as submitted never arrives there)
        std::size_t drafts_made;
    };
    // Adds a change to the one record, as a run would have.
    auto edit_record = [](const ojson& change) {
        auto records = record_files();
        ASSERT_EQ(records.size(), 1u);
        send_journal::write(records[0].key, change, false);
    };
    const std::vector<Row> rows = {
        {"a refused send is tried again at once", 503, [](FakeGraph&, FixedClock&) {}, 1, 1},
        {"an unanswered send whose draft stayed is sent once Graph had time to file it", 500,
         [](FakeGraph&, FixedClock& clock) { clock.advance(SEND_SETTLE_SECONDS + 1); }, 1, 1},
        {"an unanswered send that went through", 500,
         [](FakeGraph&, FixedClock&) { sortwell::graph::send_draft("token", SHARED, "draft-1"); }, 1, 1},
        {"an unanswered send whose draft is no longer one", 500,
         [](FakeGraph& fake, FixedClock&) {
             // A message that exists but is no longer a draft counts as submitted. The engine must
             // not send it, so the fake, which never delivered it, reports 0 copies while the log
             // still gets its entry.
             ojson draft = fake.drafts().at("draft-1");
             draft["isDraft"] = false;
             fake.set_draft("draft-1", draft);
         }, 0, 1},
        {"killed before the draft's id was kept: the draft is found by its key", 503,
         [&](FakeGraph&, FixedClock&) {
             // Takes the record back to the step before the draft's id was known. The one draft
             // expected in drafts_made shows that the existing draft was found again and not
             // replaced by a second.
             edit_record(ojson{{"step", "decided"}, {"draft_id", nullptr}, {"send_started", nullptr}});
         }, 1, 1},
        // The record is kept as the poll left it: the entry is in the log, the copy sent.
        {"killed after the log entry, before the save", 202, [](FakeGraph&, FixedClock&) {}, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto clock = std::make_shared<FixedClock>(t0, local_from_unix(t0));
        ScopedClock scoped(clock);
        // All rows route the same message "m1", so a record left by one row would be picked up as
        // unfinished work by the next.
        std::filesystem::remove(sortwell::paths::pending_sends());
        std::filesystem::remove(sortwell::paths::routing_log());
        FakeGraph fresh{SHARED};
        fresh.set_child_folders(ojson::array({ojson{{"id", "alloc-id"}, {"displayName", "Allocated"}}}));
        fresh.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example")}));
        // The fake accepts sends by default, so the 202 row needs nothing queued.
        if (row.send_status != 202) fresh.queue("POST", "/messages/draft-1/send", FakeResponse(row.send_status, "{}"));
        state = sortwell::default_state();
        ::testing::internal::CaptureStdout();
        // The last row's first poll finishes; its record is kept as a killed run leaves it.
        BatchOutcome first = process_batch("token", SHARED, config_for(true), state, false, seen, held);
        // After a failed send the state is treated as saved, and finish_sends must leave the
        // unfinished record in place for the next poll. In the 202 row finish_sends is left out
        // and the state goes back to its default, as if the process had died before saving.
        if (row.send_status != 202) {
            EXPECT_TRUE(routing_log().empty());
            finish_sends(first);
        } else {
            ASSERT_EQ(routing_log().size(), 1u);
            state = sortwell::default_state();
        }
        row.meanwhile(fresh, *clock);
        // The next polls: the first finishes the send, the second finds nothing to do.
        for (int poll = 0; poll < 2; ++poll)
            finish_sends(process_batch("token", SHARED, config_for(true), state, false, seen, held));
        console = ::testing::internal::GetCapturedStdout();

        ASSERT_EQ(fresh.sent_mail().size(), row.copies_sent) << console;
        for (const auto& sent : fresh.sent_mail())
            EXPECT_EQ(sent["message"]["toRecipients"][0]["emailAddress"]["address"], "amy@contoso.com");
        EXPECT_EQ(fresh.requests_to("POST", "/messages").size(), row.drafts_made);
        const auto log = routing_log();
        ASSERT_EQ(log.size(), 1u) << console;
        EXPECT_EQ(log[0]["assignee"], "Amy");
        // The entry shows the pointer as it was at the first poll's decision. Had a later poll
        // decided afresh from the advanced state, ptr_before would be 1 and the assignee probably
        // Ben.
        EXPECT_EQ(log[0]["ptr_before"], 0);
        EXPECT_EQ(log[0]["action_warnings"], ojson::array());
        EXPECT_EQ(fresh.moved().at("m1"), "alloc-id");
        EXPECT_TRUE(record_files().empty());
        EXPECT_EQ(state["ptr"], 1);
    }
}

TEST_F(BatchTest, AnUnansweredSendIsNeitherRepeatedNorDecidedAgainWhileItMayBeUnderWay)
{
    const double t0 = static_cast<double>(std::time(nullptr));
    auto clock = std::make_shared<FixedClock>(t0, local_from_unix(t0));
    ScopedClock scoped(clock);
    graph.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example")}));
    // 504 means that a gateway gave up waiting, so the send may still be under way behind it.
    graph.queue("POST", "/messages/draft-1/send", FakeResponse(504, "{}"));
    run(config_for(true), false);
    // One second short of the limit, so the poll must wait and say so. The later advance by 2
    // makes SEND_SETTLE_SECONDS + 1 in total, and that poll sends the draft.
    clock->advance(SEND_SETTLE_SECONDS - 1);
    run(config_for(true), false);
    EXPECT_THAT(console, HasSubstr("ROUTED SEND NOT CONFIRMED YET → amy@contoso.com"));
    EXPECT_EQ(graph.requests_to("POST", "/messages/draft-1/send").size(), 1u);
    EXPECT_EQ(graph.requests_to("POST", "/messages").size(), 1u);
    EXPECT_TRUE(graph.sent_mail().empty());
    EXPECT_TRUE(routing_log().empty());
    EXPECT_EQ(record_files().size(), 1u);
    EXPECT_EQ(state["ptr"], 1);

    clock->advance(2);
    run(config_for(true), false);
    EXPECT_EQ(graph.sent_mail().size(), 1u);
    EXPECT_EQ(routing_log().size(), 1u);
}

TEST_F(BatchTest, ADraftWhoseMakingGotNoAnswerIsLookedForByItsKeyBeforeAnotherIsMade)
{
    graph.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example")}));
    // Here the making of the draft gets no clear answer, so the engine has no id to go on, though
    // a draft may exist in the mailbox.
    graph.queue("POST", "/messages", FakeResponse(500, "{}"));
    run(config_for(true), false);
    const auto files = record_files();
    ASSERT_EQ(files.size(), 1u) << console;
    const std::string key = files[0].key;
    // The record's key is written into the draft as an extended property. It is the one link
    // between the two when the answer with the draft's id is lost.
    const ojson made = ojson::parse(graph.requests_to("POST", "/messages")[0].body);
    EXPECT_EQ(made["singleValueExtendedProperties"],
              ojson::array({ojson{{"id", std::string(sortwell::graph::SEND_KEY_PROPERTY)}, {"value", key}}}));
    // Graph made it after all.
    ojson orphan = made;
    // The fake now holds the same content as a draft under an id that the engine was never told.
    // Finding it must lead to a send of "orphan-1" and no second POST to /messages.
    orphan["isDraft"] = true;
    graph.set_draft("orphan-1", orphan);

    run(config_for(true), false);
    EXPECT_THAT(console, HasSubstr("DRAFT FOUND → amy@contoso.com"));
    EXPECT_EQ(graph.requests_to("POST", "/messages").size(), 1u);
    EXPECT_EQ(graph.requests_to("POST", "/messages/orphan-1/send").size(), 1u);
    EXPECT_EQ(graph.sent_mail().size(), 1u);
    EXPECT_TRUE(graph.drafts().empty());
    ASSERT_EQ(routing_log().size(), 1u);
    EXPECT_EQ(routing_log()[0]["assignee"], "Amy");
}

TEST_F(BatchTest, ARefusedDraftLeavesNoRecordAndTheMessageIsDecidedAgain)
{
    graph.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example")}));
    // A 400 is a definite refusal: no draft was made, so there is nothing to look for later. That
    // is why the record goes and the next poll makes a second attempt from the start, in contrast
    // to the 500 in the test before.
    graph.queue("POST", "/messages", FakeResponse(400, R"({"error": {"code": "ErrorInvalidRecipients"}})"));
    run(config_for(true), false);
    EXPECT_TRUE(record_files().empty());
    EXPECT_TRUE(routing_log().empty());
    run(config_for(true), false);
    EXPECT_EQ(graph.requests_to("POST", "/messages").size(), 2u);
    EXPECT_EQ(graph.sent_mail().size(), 1u);
    EXPECT_EQ(routing_log().size(), 1u);
}

TEST_F(BatchTest, AGarbledRecordIsDroppedWithAConsoleLine)
{
    const std::string k1(32, 'a'), k2(32, 'b');
    // The lines fail in different ways: the first is not JSON, the second has no key, the third
    // has a key but no message_id, and the fourth is dropped although it has both. The last one
    // has no line end, like a write cut off halfway, so a record simply appended after it would
    // run into it.
    sortwell::testing::write_file(sortwell::paths::pending_sends(),
                                  "{ not json\n"
                                  R"({"step": "draft"})" "\n"
                                  R"({"key": ")" + k1 + R"(", "step": "draft"})" "\n"
                                  R"({"key": ")" + k2 + R"(", "message_id": "m9", "step": "sent"})" "\n"
                                  R"({"key": "cut sh)");
    graph.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example")}));
    EXPECT_NO_THROW(run(config_for(true), false));
    // A dropped record is named by its key if one could be read, and otherwise by its line number,
    // which starts at 1.
    for (const std::string& what : {std::string("line 1"), std::string("line 2"), k1, k2})
        EXPECT_THAT(console, HasSubstr("⚠️ Unreadable routed-send record dropped: " + what));
    // The message itself is routed as usual, and its record reads back whole: the cut line
    // did not swallow it.
    EXPECT_EQ(graph.sent_mail().size(), 1u);
    EXPECT_EQ(routing_log().size(), 1u);
    const auto records = record_files();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].record["message_id"], "m1");
    // The record is still there with step "done" because run does not call finish_sends. Removing
    // it is left to the caller, once the state has been saved.
    EXPECT_EQ(records[0].record["step"], "done");
}

// A finished record stays until the state that holds its effects is on disk. This test loses the
// state in between and checks that the record restores the pointer, the sticky entries and the
// registry, without a second mail or log entry.
TEST_F(BatchTest, ADecisionsStateChangesAreCarriedOnceOntoAStateSavedBeforeIt)
{
    graph.set_inbox(ojson::array({graph_message("m1", "Quote", "jo@customer.example")}));
    run(config_for(true), false);
    ASSERT_EQ(state["ptr"], 1);
    const json decided = state;

    // Killed before the save: the next poll starts from the state as it was before.
    state = sortwell::default_state();
    BatchOutcome outcome = run(config_for(true), false);
    EXPECT_TRUE(outcome.state_changed);
    EXPECT_EQ(state["ptr"], decided["ptr"]);
    EXPECT_EQ(state["sticky"], decided["sticky"]);
    EXPECT_EQ(state["rotate_registry"].size(), decided["rotate_registry"].size());
    EXPECT_EQ(graph.sent_mail().size(), 1u);
    EXPECT_EQ(routing_log().size(), 1u);

    // Saved this time: carrying the record again changes nothing, and then it is removed.
    outcome = run(config_for(true), false);
    // Applying a record must be repeatable. If ptr were raised by one each time and not brought to
    // the decided value, it would be 2 here and each poll would ask for another save.
    EXPECT_FALSE(outcome.state_changed);
    EXPECT_EQ(state["ptr"], 1);
    // Safe to do just now: before the state is saved, the record is the one thing that can bring
    // the decision back.
    finish_sends(outcome);
    EXPECT_TRUE(record_files().empty());
}

// --- the run loop's kept state ---------------------------------------------------------------

class StateCacheTest : public sortwell::testing::DataDirTest {
protected:
    // The same file that begin_poll(false) works on; passing true to begin_poll switches to a
    // different one.
    std::filesystem::path file() const { return sortwell::paths::state_file(false); }
    // json::parse throws on broken text, so each use also checks that the file on disk is whole.
    json on_disk() const { return json::parse(sortwell::testing::read_file(file())); }
};

TEST_F(StateCacheTest, AnUnchangedFileIsNeitherParsedNorWrittenAgain)
{
    json seed = sortwell::default_state();
    seed["state_revision"] = 4;
    seed["ptr"] = 1;
    for (int i = 0; i < 50; ++i) seed["sticky"]["sender:c" + std::to_string(i) + "@x.example"] = {{"assignee", "amy"}, {"ts", i}};
    sortwell::atomic_write_json(file(), seed);
    // Compared as bytes at the end, so a rewrite with the same values but another layout would
    // show up as well.
    const std::string bytes = sortwell::testing::read_file(file());

    RuntimeStateCache cache;
    for (int poll = 0; poll < 3; ++poll) {
        json& s = cache.begin_poll(false);
        EXPECT_EQ(s["ptr"], 1);
        // A refresh with nothing new on disk must not count as a load, and it has to leave the
        // working state alone.
        cache.refresh(s);
        cache.finish_poll(false);
    }
    EXPECT_EQ(cache.loads(), 1u);
    EXPECT_EQ(cache.saves(), 0u);
    EXPECT_EQ(sortwell::testing::read_file(file()), bytes);

    // Switching mode reads the other file.
    cache.begin_poll(true);
    cache.finish_poll(false);
    EXPECT_EQ(cache.loads(), 2u);
}

TEST_F(StateCacheTest, SavesKeepTheRevisionInStepSoTheEnginesOwnAdvanceIsNotTakenForAManualOne)
{
    RuntimeStateCache cache;
    // There is no state file at first, so the revision counts the saves: 1, 2, 3. The cache has to
    // remember the revision it wrote itself. Otherwise each poll would take the last save for
    // somebody else's change, and loads would reach 3 and not stay at 1.
    for (int poll = 1; poll <= 3; ++poll) {
        json& s = cache.begin_poll(false);
        s["ptr"] = poll * 10;
        cache.finish_poll(true);
        EXPECT_EQ(on_disk()["ptr"], poll * 10);
        EXPECT_EQ(on_disk()["state_revision"], poll);
    }
    EXPECT_EQ(cache.loads(), 1u);
    EXPECT_EQ(cache.saves(), 3u);
}

TEST_F(StateCacheTest, AManualChangeIsSeenBetweenPollsAndBeforeADecision)
{
    RuntimeStateCache cache;
    json& first = cache.begin_poll(false);
    first["ptr"] = 1;
    cache.finish_poll(true);

    // Between polls: the next poll loads the file again.
    sortwell::apply_manual_state_change(false, [](json& s) { s["ptr"] = 7; });
    // The state is taken anew from begin_poll for each poll and the earlier reference is not used
    // again, because a load may have replaced what it refers to.
    json& second = cache.begin_poll(false);
    EXPECT_EQ(second["ptr"], 7);
    EXPECT_EQ(cache.loads(), 2u);
    cache.finish_poll(false);

    // During a poll: the refresh before a decision takes the rotation fields.
    json& third = cache.begin_poll(false);
    EXPECT_EQ(cache.loads(), 2u);
    // Changes the file while a poll is holding its own copy. The loads count is checked just
    // before, so a difference later on comes from this change.
    sortwell::apply_manual_state_change(false, [](json& s) {
        s["ptr"] = 3;
        s["rr_next_general"] = "ben";
    });
    cache.refresh(third);
    EXPECT_EQ(third["ptr"], 3);
    EXPECT_EQ(third["rr_next_general"], "ben");
    cache.finish_poll(false);
    cache.begin_poll(false);
    // The refresh took over the rotation fields but not the whole file, so the next poll still has
    // to load it, which makes the third load.
    EXPECT_EQ(cache.loads(), 3u);
    cache.finish_poll(false);
}

TEST_F(StateCacheTest, AFailedPollsChangesAreDroppedAndAnUnusableFileIsWrittenWhole)
{
    sortwell::testing::write_file(file(), "{ not json");
    RuntimeStateCache cache;
    json& s = cache.begin_poll(false);
    EXPECT_EQ(s["ptr"], 0);
    // Says that nothing changed, yet a save follows: a file that cannot be read is replaced by the
    // whole default state, so the next start does not meet the same broken text.
    cache.finish_poll(false);
    EXPECT_TRUE(on_disk().is_object());
    EXPECT_EQ(cache.saves(), 1u);

    json& changed = cache.begin_poll(false);
    changed["ptr"] = 9;
    // Stands for a poll that failed halfway. Its changes exist in memory alone, and the next
    // begin_poll must give the state as last saved, with ptr at 0 and not 9.
    cache.discard();
    json& again = cache.begin_poll(false);
    EXPECT_EQ(again["ptr"], 0);
    cache.finish_poll(false);
}

}  // namespace
