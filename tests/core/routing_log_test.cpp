/*
 * Checks the activity log that records routing decisions: the plain sentence derived from each
 * reason code, the JSON written for an entry, and what happens when the log cannot be written.
 * Most tests build a message and a decision as JSON, pass them through append to the real logging
 * call, then read the log file back and parse it line by line. They depend on one JSON object per
 * line and on a clock held at one instant, so exact text can be compared. The later tests cover
 * appending while a batch is alive, from several threads, and after the data folder changes.
 */
#include "core/routing_log.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/decision_json.h"
#include "core/message_json.h"
#include "core/paths.h"
#include "support/file_mode.h"
#include "support/scoped_env.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace fs = std::filesystem;
using sortwell::ojson;
using sortwell::testing::DataDirTest;
using sortwell::testing::read_file;
using sortwell::testing::write_file;

namespace sortwell {
namespace {

// Appends the entry for a message and a decision given in their stored JSON forms, read back as
// the send records read them.
void append(const ojson& message, const ojson& decision, bool dry_run, std::optional<std::int64_t> ptr_before,
            std::optional<std::int64_t> ptr_after)
{
    append_log(engine_message_from_json(message), decision_from_json(decision), dry_run, ptr_before, ptr_after);
}

class RoutingLogTest : public DataDirTest {
protected:
    // The .75 fraction makes the conversion to whole seconds visible: the tests expect ts to be
    // 1700000000, where rounding to nearest would give 1700000001.
    static constexpr double kNow = 1700000000.75;
    // Held as a member so the fixed time covers the whole body of each test. Expected ts values
    // and the error log prefix rely on it.
    ScopedClock clock{std::make_shared<FixedClock>(kNow, local_from_unix(kNow))};

    std::vector<ojson> entries()
    {
        std::vector<ojson> out;
        std::istringstream in(read_file(paths::routing_log()));
        // Parsing each line separately enforces the one-object-per-line format: a torn, merged or
        // blank line makes parse throw, which fails the calling test.
        for (std::string line; std::getline(in, line);) out.push_back(ojson::parse(line));
        return out;
    }

    static std::vector<std::string> keys(const ojson& obj)
    {
        std::vector<std::string> out;
        // items() walks the object in its stored order, so the result shows the order in which
        // keys were written to the file.
        for (const auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    }
};

// Runs a table of reason codes through the same parsing the log uses and compares the resulting
// sentences. Rows that share a code differ in assignee, forwarding or returner, which is what
// selects the variant wording.
TEST(FriendlyLogSummaryTest, EveryCodeReadsAsASentence)
{
    // Assignee, forward_to and returned_by are JSON so that a row can hold null, an empty string
    // or an empty list, which the code has to tell apart or treat alike.
    struct Row {
        std::string reason;
        ojson assignee;
        ojson forward_to;
        ojson returned_by;
        std::string expected;
    };
    const ojson none;
    // Codes match in any letter case, and names are trimmed, so " Bob " reads as Bob and a
    // returner of only spaces counts as absent. A suffix such as |STICKY_SKIPPED_INACTIVE does not
    // alter the sentence. An unknown code falls back in steps: with a forward address it reads
    // "Forwarded by Sortwell", otherwise with an assignee "Assigned to Amy", otherwise "Processed
    // by Sortwell". STAFF_REPLY_COPY gets its own sentence only when nothing is forwarded; with
    // "x@y" it takes the forwarded wording.
    const Row rows[] = {
        {"RETURN_TO_ROTATION", "Bob", "b@x", "Amy", "Returned to rotation by Amy → reassigned to Bob"},
        {"return_to_rotation", " Bob ", none, none, "Returned to rotation → reassigned to Bob"},
        {"RETURN_TO_ROTATION", none, none, "Amy", "Returned to general rotation"},
        {"RETURN_TO_ROTATION_NO_USERS", none, none, "Amy",
         "Returned to rotation by Amy, but no general rotation user was available"},
        {"RETURN_TO_ROTATION_NO_USERS", none, none, "  ", "Returned to rotation, but no general rotation user was available"},
        {"RR|STICKY_SKIPPED_INACTIVE", "Amy", "a@x", none, "Assigned to Amy by general rotation"},
        {"RR", "", "a@x", none, "Assigned by general rotation"},
        {"FILTER:Junk mail", none, ojson::array({"f@x"}), none, "Matched filter rule: Junk mail"},
        {"filter: Spam ", none, none, none, "Matched filter rule: Spam"},
        {"CC_DIRECT", "Amy", ojson::array(), none, "Assigned to Amy because they were copied in"},
        {"CC_DIRECT", none, ojson::array(), none, "Assigned because a team member was copied in"},
        {"CC_SHARED", "Amy & Bob", none, none, "Shared between copied team members: Amy & Bob"},
        {"CC_SHARED", none, none, none, "Shared between copied team members"},
        {"CC_OFF_HOLD", none, none, none, "Held because copied team members were unavailable"},
        {"SPECIAL_CC_OVERRIDE:VAT", "Amy", "a@x", none, "Assigned by copied specialist rule: VAT"},
        {"SPECIAL_RR:Returns", "Amy", "a@x", none, "Assigned by special rotation: Returns"},
        {"SPECIAL:Invoices", "Amy", "a@x", none, "Assigned by special rule: Invoices"},
        {"STICKY_THREAD:48h", "Amy", "a@x", none, "Assigned to Amy because they previously owned this thread"},
        {"STICKY_THREAD:48h", none, none, none, "Assigned to previous thread owner"},
        {"STICKY_SENDER:12h", "Amy", "a@x", none, "Assigned to Amy because they previously handled this sender"},
        {"STICKY_SENDER:12h", none, none, none, "Assigned to previous sender owner"},
        {"NO_EFFECTIVE_ACTIVE_USERS", none, none, none, "Held because no active team members were available"},
        {"NO_GENERAL_RR_USERS|STICKY_SKIPPED_INACTIVE", none, none, none,
         "Held because no general rotation users were available"},
        {"MASTER_INVALID_HOURS", none, none, none, "Held because the schedule settings need attention"},
        {"MASTER_OFF_DAY", none, none, none, "Held because Sortwell is outside scheduled days"},
        {"MASTER_OFF_HOURS", none, none, none, "Held because Sortwell is outside scheduled hours"},
        {"SOMETHING_NEW", "Amy", "a@x", none, "Forwarded by Sortwell"},
        {"STAFF_REPLY_COPY", none, ojson::array(), none, "Staff reply — may need reviewing"},
        {"STAFF_REPLY_COPY", none, "x@y", none, "Forwarded by Sortwell"},
        {"SOMETHING_NEW", "Amy", ojson::array(), none, "Assigned to Amy"},
        {"", none, none, none, "Processed by Sortwell"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        // Null becomes an empty string here, so a missing name and a blank one reach the summary
        // in the same form.
        const auto text = [](const ojson& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
        // The flag comes from a decision parsed from JSON rather than from a check in the test, so
        // the parser's own rule decides what counts as a recipient. An empty list does not, while
        // "a@x" does.
        const bool forwards = decision_from_json(ojson{{"forward_to", row.forward_to}}).forward_to.given();
        EXPECT_EQ(friendly_log_summary(parse_reason(row.reason), text(row.assignee), forwards, text(row.returned_by)),
                  row.expected);
    }
}

TEST_F(RoutingLogTest, RoutingEntryHasEveryKeyInOrder)
{
    // All three possible ids are present so the test can show that id wins for message_id. The
    // spaces around conv-1 check that the conversation id is trimmed before it is written.
    ojson message = {{"id", "m1"},
                     {"internetMessageId", "<i@x>"},
                     {"conversationId", "  conv-1 "},
                     {"from", {{"emailAddress", {{"address", "forms@site.example"}}}}},
                     {"display_sender", "cust@example.com"},
                     {"original_sender", "forms@site.example"},
                     {"extracted_sender", "cust@example.com"},
                     {"subject", "[🔴 Amy] Grüße"}};
    ojson decision = {{"assignee", "Amy"},
                      {"reason", "RR"},
                      {"forward_to", "amy@example.com"},
                      {"sticky_skipped_inactive", true},
                      {"action_warnings", {"move failed"}}};
    append(message, decision, true, 3, 4);

    auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    const ojson& e = all[0];
    // Compares names and order together, so adding, dropping or moving a key fails here. Fields
    // that don't apply to this decision are still written. The extra parentheses keep the commas
    // in the braces from splitting the macro's arguments.
    EXPECT_EQ(keys(e), (std::vector<std::string>{
                           "ts", "message_id", "conversationId", "from", "display_sender", "original_sender",
                           "extracted_sender", "subject", "summary", "matched_rule", "special_rule", "special_keyword",
                           "return_to_rotation", "returned_by", "returned_by_email", "original_assignee",
                           "original_reason", "rotate_token", "assignee", "forward_to", "action_warnings", "dry_run",
                           "ptr_before", "ptr_after"}));
    EXPECT_EQ(e["ts"], 1700000000);
    EXPECT_EQ(e["message_id"], "m1");
    EXPECT_EQ(e["conversationId"], "conv-1");
    EXPECT_EQ(e["from"], message["from"]);
    // The decision's reason is plain RR; the suffix comes from its sticky_skipped_inactive flag.
    // The summary below is unaffected by it.
    EXPECT_EQ(e["matched_rule"], "RR|STICKY_SKIPPED_INACTIVE");
    EXPECT_EQ(e["summary"], "Assigned to Amy by general rotation");
    // Values that don't apply are written as an empty string or false instead of being left out.
    EXPECT_EQ(e["special_rule"], "");
    EXPECT_EQ(e["return_to_rotation"], false);
    EXPECT_EQ(e["rotate_token"], "");
    EXPECT_EQ(e["action_warnings"], ojson::array({"move failed"}));
    EXPECT_EQ(e["dry_run"], true);
    EXPECT_EQ(e["ptr_before"], 3);
    EXPECT_EQ(e["ptr_after"], 4);
    // One line, non-ASCII as written.
    std::string text = read_file(paths::routing_log());
    EXPECT_NE(text.find("[🔴 Amy] Grüße"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // The closing newline is what lets the next append start on a line of its own.
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(RoutingLogTest, SparseMessagesAndSpecialDecisions)
{
    // A staff reply copy of a message without ids.
    append({{"conversationId", "c1"}, {"subject", nullptr}},
               {{"reason", "STAFF_REPLY_COPY"}, {"assignee", nullptr}, {"forward_to", ojson::array()}}, false,
               std::nullopt, std::nullopt);
    // A return to rotation.
    append({{"internetMessageId", "<i2@x>"}},
               {{"reason", "RETURN_TO_ROTATION"},
                {"assignee", "Bob"},
                {"forward_to", "bob@x"},
                {"return_to_rotation", true},
                {"returned_by", "amy"},
                {"returned_by_email", "Amy@X"},
                {"original_assignee", "Amy"},
                {"original_reason", "RR"},
                {"rotate_token", "abc"}},
               false, 1, 2);
    // Nothing at all.
    append(ojson::object(), ojson::object(), false, 0, 0);

    auto all = entries();
    ASSERT_EQ(all.size(), 3u);
    // With no id, message_id falls back to another identifier: the conversation id here, and the
    // internet message id in the second entry. No case here has both, so their relative priority
    // is not fixed by this test.
    EXPECT_EQ(all[0]["message_id"], "c1");
    // A null subject turns into an empty string, whereas a null assignee below stays null.
    EXPECT_EQ(all[0]["subject"], "");
    EXPECT_EQ(all[0]["matched_rule"], "STAFF_REPLY_COPY");
    EXPECT_TRUE(all[0]["assignee"].is_null());
    EXPECT_EQ(all[0]["forward_to"], ojson::array());
    EXPECT_EQ(all[0]["summary"], "Staff reply — may need reviewing");
    // An absent pointer is written as null, which keeps it distinct from position 0.
    EXPECT_TRUE(all[0]["ptr_before"].is_null());
    EXPECT_EQ(all[0]["action_warnings"], ojson::array());

    EXPECT_EQ(all[1]["message_id"], "<i2@x>");
    EXPECT_EQ(all[1]["conversationId"], "");
    // The sentence uses returned_by exactly as given, so it says amy and not the Amy of
    // original_assignee.
    EXPECT_EQ(all[1]["summary"], "Returned to rotation by amy → reassigned to Bob");
    EXPECT_EQ(all[1]["return_to_rotation"], true);
    EXPECT_EQ(all[1]["returned_by_email"], "Amy@X");
    EXPECT_EQ(all[1]["rotate_token"], "abc");

    EXPECT_EQ(all[2]["message_id"], "");
    // A message without a sender still gets the nested shape, with a null address, so readers can
    // follow the same path in every entry.
    EXPECT_EQ(all[2]["from"], (ojson{{"emailAddress", {{"address", nullptr}}}}));
    EXPECT_EQ(all[2]["summary"], "Processed by Sortwell");
}

TEST_F(RoutingLogTest, InvalidUtf8InASubjectStillWritesTheEntry)
{
    // The byte 0xff can never occur in UTF-8, and the JSON library's default dump throws on such
    // input, so the writer has to replace it for the entry to survive.
    append({{"id", "m"}, {"subject", std::string("bad \xff byte")}}, {{"reason", "RR"}}, false, 0, 1);
    auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    // EF BF BD is U+FFFD, the replacement character. The space after it also matters to the
    // compiler: without it, the b of byte would be read as another hex digit of the escape.
    EXPECT_EQ(all[0]["subject"], "bad \xEF\xBF\xBD byte");
}

TEST_F(RoutingLogTest, ManualActionEntry)
{
    append_manual_action("skip_rotation", true, 1, 2, "amy", "bob", {"amy", "bob", "cat"});
    auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    // Comparing the whole dumped line fixes key order, value types and the constant source field
    // at once.
    EXPECT_EQ(all[0].dump(), R"({"ts":1700000000,"ui_action":true,"action":"skip_rotation","dry_run":true,)"
                             R"("ptr_before":1,"ptr_after":2,"next_before":"amy","next_after":"bob",)"
                             R"("pool":["amy","bob","cat"],"source":"control_panel.ui.activity"})");
}

TEST_F(RoutingLogTest, AMissingLogFolderIsMadeAtTheNextEntry)
{
    // Rounds 0 and 1 append without a batch, rounds 2 and 3 with one. Repeating each kind shows
    // that the folder is made again after being deleted, even though the process has already
    // created it once.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(paths::logs_dir());
        // Declared inside the loop so that it is destroyed at the end of each round, before the
        // next round removes the folder.
        std::optional<RoutingLogBatch> batch;
        if (round >= 2) batch.emplace();
        append({{"id", "m" + std::to_string(round)}}, {{"reason", "RR"}}, false, 0, 1);
        auto all = entries();
        // Exactly one entry, because the previous round's log went away with its folder.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["message_id"], "m" + std::to_string(round));
        sortwell::testing::expect_permissions(paths::logs_dir(), 0700);
    }
}

TEST_F(RoutingLogTest, UnwritableLogIsNotedInTheErrorLog)
{
    // Opening a directory for appending fails whatever the user's permissions, so this also works
    // when the tests run as an administrator.
    fs::create_directories(paths::routing_log());  // a folder where the file should be
    EXPECT_NO_THROW(append({{"id", "m"}}, {{"reason", "RR"}}, false, 0, 1));
    std::string errors = read_file(paths::router_errors_log());
    // rfind with position 0 is a starts-with test. Only the fixed prefix is compared, since the
    // text after it depends on the system's error; the full text is printed on failure.
    EXPECT_EQ(errors.rfind("1700000000 | Activity logging failed: IOError: ", 0), 0u) << errors;
    EXPECT_EQ(errors.back(), '\n');
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
    // Comes after the error log has been read, so the count of one line above covers the first
    // failure alone.
    EXPECT_NO_THROW(append_manual_action("reset_rotation", false, 1, 0, "a", "a", {}));
}

TEST_F(RoutingLogTest, UnwritableLogFolderFailsQuietly)
{
    // A plain file in the folder's place makes creating the folder fail, a step earlier than in
    // the previous test.
    write_file(paths::logs_dir(), "a file where the folder should be");
    EXPECT_NO_THROW(append({{"id", "m"}}, {{"reason", "RR"}}, false, 0, 1));
    EXPECT_NO_THROW(append_manual_action("reset_rotation", false, 1, 0, "a", "a", {}));
    // The file must come through untouched: neither call may delete or overwrite it to make room
    // for the folder.
    EXPECT_EQ(read_file(paths::logs_dir()), "a file where the folder should be");
}

TEST_F(RoutingLogTest, ConcurrentAppendsNeverInterleave)
{
    if (sortwell::testing::running_under_wine())
        GTEST_SKIP() << "Wine places a write through an append-only handle at the end it saw before "
                        "writing, so appends through two handles at once can overwrite each other; "
                        "Windows appends each write whole at the end";
    // Large enough to overflow common stream buffers, so an entry sent to the file in several
    // pieces would be likely to mix with another thread's.
    const std::string big(20000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // Half of them write as a batch does, through a file kept open.
            std::optional<RoutingLogBatch> batch;
            // Threads 1 and 3 hold a batch while 0 and 2 do not, so both ways of writing compete
            // for the same file.
            if (t % 2) batch.emplace();
            for (int i = 0; i < 50; ++i)
                append({{"id", std::to_string(t) + "-" + std::to_string(i)}, {"subject", big}}, {{"reason", "RR"}},
                           false, i, i + 1);
        });
    for (auto& w : writers) w.join();
    auto all = entries();  // throws if any line is torn
    // Four writers with 50 entries each. Parsing catches mixed lines, and the count catches
    // entries that were overwritten or lost.
    EXPECT_EQ(all.size(), 200u);
}

// The log file among this process's open files.
bool log_is_open() { return sortwell::testing::file_is_open(paths::routing_log()); }

TEST_F(RoutingLogTest, ABatchKeepsTheLogOpenAndEveryEntryIsInTheFileAtOnce)
{
    // Written without a batch, so the file must be closed again as soon as the call returns.
    append({{"id", "before"}}, {{"reason", "RR"}}, false, 0, 1);
    EXPECT_FALSE(log_is_open());
    {
        // Made before the batch, so the batch has let go of the log in it before the folder is
        // removed: Windows cannot remove a folder that holds an open file.
        sortwell::testing::TempDir other;
        // Locals are destroyed in reverse order: the data folder setting is restored first, then
        // the batch closes its file, and then the other folder is deleted.
        RoutingLogBatch batch;
        for (int i = 0; i < 3; ++i) {
            append({{"id", "m" + std::to_string(i)}}, {{"reason", "RR"}}, false, i, i + 1);
            // The count is the entry from before the batch plus i + 1 from this loop, so 2 on the
            // first pass. Reading while the batch is still alive proves that nothing waits for it
            // to end.
            ASSERT_EQ(entries().size(), static_cast<std::size_t>(i + 2)) << "written, not held back";
        }
        append_manual_action("skip_rotation", false, 1, 2, "amy", "bob", {"amy", "bob"});
        EXPECT_TRUE(log_is_open());

        // Another data folder while it is alive: its entries go to that folder's log.
        sortwell::testing::ScopedEnv moved("SORTWELL_DATA_DIR", other.path().string());
        append({{"id", "elsewhere"}}, {{"reason", "RR"}}, false, 0, 1);
        // entries() looks up the log path anew on each call, so it now reads the other folder's
        // log, which holds this one entry.
        ASSERT_EQ(entries().size(), 1u);
        EXPECT_EQ(entries()[0]["message_id"], "elsewhere");
    }
    // The original data folder applies again here, so this checks that the first log was not left
    // open.
    EXPECT_FALSE(log_is_open());
    const auto all = entries();
    // The entry from before, three from the loop and the manual action make five; the one written
    // elsewhere must not appear. That places m2 at index 3 and the manual action at 4.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3]["message_id"], "m2");
    EXPECT_EQ(all[4]["action"], "skip_rotation");
}

}  // namespace
}  // namespace sortwell
