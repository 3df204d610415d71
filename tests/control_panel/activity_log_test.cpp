/*
 * Tests reading the routing log from disk: the newest entries, searches, and following the file
 * while it grows, shrinks or is replaced. Each file test writes a log into its data directory and
 * compares the message ids that come back with an expected range or with a plain reading of the
 * whole file. ActivityLog and LogTail keep what they have read between calls, so the order of
 * writes and queries is itself under test; a fresh object shows what the file alone would give.
 * One test checks SearchMatcher by itself, the quick look that spares lines from being parsed.
 */
#include "control_panel/activity_log_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "control_panel/activity_data.h"
#include "core/paths.h"
#include "core/routing_log.h"
#include "core/text.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::ojson;
using sortwell::testing::DataDirTest;
using sortwell::testing::read_file;
using sortwell::testing::write_file;

namespace sortwell::activity {
namespace {

// Builds an entry whose number shows up in the id, the time and, by default, the subject, so a
// search for "order 2" can pick out one entry. The extracted sender is blank, which makes the
// display sender the one that is searched. An empty subject argument means the default one.
ojson routing_entry(int n, const std::string& subject = {}, const std::string& sender = "cust@shop.test")
{
    ojson e = ojson::object();
    e["ts"] = 1700000000 + n;
    e["message_id"] = "m" + std::to_string(n);
    e["from"] = {{"emailAddress", {{"address", sender}}}};
    e["display_sender"] = sender;
    e["original_sender"] = sender;
    e["extracted_sender"] = "";
    e["subject"] = subject.empty() ? "Order " + std::to_string(n) : subject;
    e["summary"] = "Assigned to Amy by general rotation";
    e["matched_rule"] = "RR";
    e["assignee"] = "Amy";
    e["forward_to"] = nullptr;
    e["action_warnings"] = ojson::array();
    e["dry_run"] = false;
    return e;
}

// A dump without indentation stays on one line, with line breaks inside strings escaped, so each
// entry takes exactly one line of the log.
std::string line_of(const ojson& e)
{
    return e.dump() + "\n";
}

// Keeps the order of the entries, so comparing ids also checks that the oldest comes first and
// nothing appears twice.
std::vector<std::string> ids(const std::vector<ojson>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(entry_text(e, "message_id"));
    return out;
}

// Both ends are included: id_range(3, 5) gives m3, m4 and m5.
std::vector<std::string> id_range(int first, int last)
{
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back("m" + std::to_string(i));
    return out;
}

// Works on the log below the test's data directory and offers two sides of a comparison: helpers
// that append to the file, and a simple reading that has no memory and takes no shortcuts.
class ActivityLogTest : public DataDirTest {
protected:
    static fs::path log() { return paths::routing_log(); }

    static void append(const std::string& text)
    {
        // The directory has to exist first, because opening an output stream does not create it.
        // Binary mode keeps line breaks as a single byte, and the stream closes on return, so the
        // text is in the file before the next query.
        ensure_logs_dir();
        std::ofstream out(log(), std::ios::binary | std::ios::app);
        out << text;
    }
    static void append_entries(int first, int last)
    {
        std::string text;
        for (int i = first; i <= last; ++i) text += line_of(routing_entry(i));
        append(text);
    }

    // What a plain reading of the whole file gives: every shown entry, filtered by a search.
    static std::vector<ojson> reference(const std::string& search = {})
    {
        std::vector<ojson> out;
        std::string text;
        // A log that does not exist reads as one without entries, as the tests expect of the real
        // reader too.
        try {
            text = read_file(log());
        } catch (...) {
            return out;
        }
        // The entry's search text is lower-case, so the needle is brought to the same form. An
        // empty needle is found at position 0 of any text, which makes a blank search return all
        // shown entries.
        const std::string needle = to_lower(trim(search));
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // The last line may lack its line break and still counts as a line. A line of exactly
            // MAX_LOG_LINE_BYTES is kept; the break is not part of the length.
            if (end == std::string::npos) end = text.size();
            // Lines too long to be entries of this system are skipped.
            if (end - start > MAX_LOG_LINE_BYTES) {
                start = end + 1;
                continue;
            }
            if (auto e = parse_log_line(std::string_view(text).substr(start, end - start)))
                if (entry_search_text(*e).find(needle) != std::string::npos) out.push_back(std::move(*e));
            start = end + 1;
        }
        return out;
    }
    static std::vector<std::string> reference_tail(std::size_t n, const std::string& search = {})
    {
        auto all = ids(reference(search));
        // Drops from the front, since the newest entries are at the end; with n larger than the
        // list nothing is dropped.
        if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
        return all;
    }
};

// The manual lines are the newest in the file, so a limit applied before leaving them out would
// return too few entries: the limit of 3 must still give m3 to m5.
TEST_F(ActivityLogTest, ManualEntriesAreNeverShownCountedOrSearched)
{
    append_entries(1, 5);
    for (int i = 0; i < 3; ++i)
        append_manual_action(i % 2 ? "skip_rotation" : "reset_rotation", false, i, i + 1, "amy", "bob", {"amy", "bob"});

    ActivityLog activity;
    EXPECT_EQ(ids(activity.entries("", 3)), id_range(3, 5));
    EXPECT_EQ(activity.entries("", 15).size(), 5u);
    EXPECT_TRUE(activity.entries("skip_rotation", 15).empty());
    EXPECT_TRUE(activity.entries("control_panel", 15).empty());
    // The manual lines name amy as well, yet the search brings back just the five routing entries.
    EXPECT_EQ(ids(activity.entries("amy", 15)), id_range(1, 5));

    EXPECT_EQ(ids(read_recent_entries(2)), id_range(4, 5));
    EXPECT_EQ(ids(read_all_entries()), id_range(1, 5));
}

TEST_F(ActivityLogTest, BrokenLinesAreSkipped)
{
    std::string text = line_of(routing_entry(1));
    // In turn: an empty line, one of blanks, plain text, valid JSON that is no object (a list and
    // a string), and an object cut off in the middle. Below, m2 is lost because text follows its
    // closing brace.
    text += "\n   \t\nnot json\n[1, 2]\n\"text\"\n{\"ts\": 1, \"subject\": \n";
    text += routing_entry(2).dump() + " trailing\n";
    text += R"({"ui_action": true, "message_id": "manual"})" "\n";
    // The two stray bytes are dropped and the valid é is kept, giving "Café abcd". The literal is
    // split before "cd" because a hex escape would otherwise take those letters as further digits.
    text += "{\"message_id\": \"m3\", \"subject\": \"Caf\xC3\xA9 ab\xFF\xFE" "cd\"}\n";  // undecodable bytes
    // Leading blanks and a carriage return before the line break are harmless; m4 must be read.
    text += "  " + routing_entry(4).dump() + "\r\n";
    // Well-formed JSON, but nested 100,000 lists deep. Handling it by recursion could exhaust the
    // stack, so the line has to be skipped without ending the program, and m5 after it must still
    // be found.
    text += "{\"message_id\": \"deep\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}\n";
    text += line_of(routing_entry(5));
    append(text);

    const auto entries = read_all_entries();
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"m1", "m3", "m4", "m5"}));
    EXPECT_EQ(entries[1]["subject"], "Café abcd");
    EXPECT_EQ(ids(read_recent_entries(15)), ids(entries));
}

// The one ActivityLog stays in use while the file comes into being, so an empty first result, with
// or without a search, must not be kept as final.
TEST_F(ActivityLogTest, MissingLogHasNoEntriesUntilItAppears)
{
    ActivityLog activity;
    EXPECT_TRUE(activity.entries("", 15).empty());
    EXPECT_TRUE(activity.entries("order", 15).empty());
    EXPECT_FALSE(activity.stamp().exists);
    EXPECT_TRUE(read_all_entries().empty());

    append_entries(1, 2);
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(1, 2));
    EXPECT_EQ(ids(activity.entries("order 2", 15)), id_range(2, 2));
}

TEST_F(ActivityLogTest, LimitChoicesShowTheNewestEntries)
{
    append_entries(1, 120);
    ActivityLog activity;
    // Every choice, up and down again, on the same view.
    std::vector<int> limits(LIMIT_CHOICES.begin(), LIMIT_CHOICES.end());
    // Going up makes the view reach further back than it did before; coming down again must cut
    // the list to the newest entries. With 120 entries, a limit of 15 gives m106 to m120. The
    // formula 121 - limit holds for choices up to 120, so a larger one would need more entries
    // here.
    limits.insert(limits.end(), LIMIT_CHOICES.rbegin(), LIMIT_CHOICES.rend());
    for (int limit : limits) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(ids(activity.entries("", static_cast<std::size_t>(limit))), id_range(121 - limit, 120));
        EXPECT_EQ(ids(activity.entries("order", static_cast<std::size_t>(limit))), id_range(121 - limit, 120));
    }
    EXPECT_EQ(activity.entries("", 500).size(), 120u);

    // Fewer entries than the limit: all of them.
    fs::remove(log());
    append_entries(1, 10);
    ActivityLog fresh;
    EXPECT_EQ(ids(fresh.entries("", 15)), id_range(1, 10));
}

TEST_F(ActivityLogTest, ReadsBackwardsAcrossBlocksAndLongLines)
{
    // Lines of very different lengths, so that lines straddle the read blocks; among them
    // manual entries, broken lines, one line longer than a block and one too long to keep.
    std::mt19937 rng(7);
    std::string text;
    for (int i = 1; i <= 2500; ++i) {
        ojson e = routing_entry(i);
        e["subject"] = "Order " + std::to_string(i) + " " + std::string(rng() % 4000, 'x');
        // A subject of 3 MiB, which is long but still below the limit: m1200 must be returned. The
        // "huge" line further down exceeds the limit by its subject alone and must be stepped
        // over.
        if (i == 1200) e["subject"] = std::string(3u << 20, 'y');
        text += line_of(e);
        if (i % 97 == 0) text += R"({"ui_action": true, "action": "skip_rotation"})" "\n";
        if (i % 131 == 0) text += "{broken\n";
        if (i == 2000) text += "{\"message_id\": \"huge\", \"subject\": \"" + std::string(MAX_LOG_LINE_BYTES, 'z') + "\"}\n";
    }
    append(text);

    const auto all = ids(reference());
    // Checks the plain reading before relying on it: the manual, broken and oversized lines are
    // gone and the 2500 numbered entries remain, m1200 among them.
    ASSERT_EQ(all.size(), 2500u);  // the too-long line is skipped
    EXPECT_EQ(ids(read_all_entries()), all);
    // The counts choose how far back the reading goes: 1000 entries reach m1501 and pass the
    // oversized line after m2000, 1400 reach m1101 and include the 3 MiB line, and 5000 ask for
    // more than there is.
    for (std::size_t n : {1u, 15u, 100u, 1000u, 1400u, 5000u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ids(read_recent_entries(n)), reference_tail(n));
    }
}

// Asks the same object again after each append. The manual line moves the stamp but takes no place
// in the list, so 5 entries are still m8 to m12.
TEST_F(ActivityLogTest, FollowsAppendedEntries)
{
    append_entries(1, 10);
    ActivityLog activity;
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(1, 10));
    const LogStamp before = activity.stamp();
    EXPECT_TRUE(before.exists);

    // Nothing changed: the same list, the same stamp.
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(1, 10));
    EXPECT_EQ(activity.stamp(), before);

    append_entries(11, 12);
    append_manual_action("skip_rotation", false, 0, 1, "a", "b", {"a", "b"});
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(1, 12));
    EXPECT_EQ(ids(activity.entries("", 5)), id_range(8, 12));
    EXPECT_NE(activity.stamp(), before);
    // The stamp's size covers the whole file, including the manual line that is not shown.
    EXPECT_EQ(activity.stamp().size, fs::file_size(log()));

    append_entries(13, 30);
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(16, 30));
}

TEST_F(ActivityLogTest, SearchReadsOnlyWhatWasAppended)
{
    append(line_of(routing_entry(1, "needle early")));
    append_entries(2, 200);
    ActivityLog activity;
    // The match is the oldest of 200 entries, so the first search has to go back to the start of
    // the file.
    EXPECT_EQ(ids(activity.entries("Needle", 15)), id_range(1, 1));

    // Blank out the first line in place. A search that read the file again would lose it.
    {
        // Opening for reading and writing keeps the content. One character less than the line is
        // overwritten, which leaves its line break and the file's length as they were, so the
        // later lines do not move.
        std::fstream f(log(), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(0);
        f << std::string(line_of(routing_entry(1, "needle early")).size() - 1, ' ');
    }
    append(line_of(routing_entry(201, "needle late")));
    EXPECT_EQ(ids(activity.entries("needle", 15)), (std::vector<std::string>{"m1", "m201"}));

    // The counterpart: a new object reads the file as it now is and misses m1. This proves that
    // the line really was blanked and that the search above answered from memory.
    ActivityLog fresh;
    EXPECT_EQ(ids(fresh.entries("needle", 15)), id_range(201, 201));
}

TEST_F(ActivityLogTest, LastLineWithoutALineBreak)
{
    // m2 has no line break yet but is complete JSON, so it is shown right away.
    append(line_of(routing_entry(1)) + routing_entry(2).dump());
    ActivityLog activity;
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(1, 2));
    EXPECT_EQ(ids(activity.entries("order", 15)), id_range(1, 2));

    // An entry being written: not shown until it is whole, then shown once.
    const std::string third = routing_entry(3).dump();
    // The break ends m2's line, which must not bring m2 up a second time. The first 40 characters
    // of m3 are no valid JSON yet; the reader must keep its place and read the line again once the
    // rest has arrived.
    append("\n" + third.substr(0, 40));
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(1, 2));
    EXPECT_EQ(ids(activity.entries("order", 15)), id_range(1, 2));
    append(third.substr(40) + "\n");
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(1, 3));
    EXPECT_EQ(ids(activity.entries("order", 15)), id_range(1, 3));
}

// What was read before is worthless once the file is a different one. Each step leaves ids that
// cannot be mixed up with earlier ones, so an entry kept by mistake would show in the list.
TEST_F(ActivityLogTest, StartsOverWhenTheLogIsReplacedOrShrinks)
{
    append_entries(1, 20);
    ActivityLog activity;
    ASSERT_EQ(ids(activity.entries("", 15)), id_range(6, 20));

    // Replaced by another file.
    const fs::path other = log().parent_path() / "other.jsonl";
    {
        std::string text;
        for (int i = 101; i <= 103; ++i) text += line_of(routing_entry(i));
        write_file(other, text);
    }
    // The rename puts the new file in place of the old one under the same path.
    fs::rename(other, log());
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(101, 103));

    // Cut short.
    fs::resize_file(log(), line_of(routing_entry(101)).size());
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(101, 101));

    // Rewritten in place with more than before (same file).
    {
        std::string text;
        for (int i = 201; i <= 230; ++i) text += line_of(routing_entry(i, "Rewritten order"));
        // Truncates and refills the same file. It ends up longer than at the last look, so growth
        // alone is no proof that the old content is still in front of the new.
        std::ofstream out(log(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    EXPECT_EQ(ids(activity.entries("", 15)), id_range(216, 230));
    EXPECT_EQ(ids(activity.entries("rewritten", 100)), id_range(201, 230));

    fs::remove(log());
    EXPECT_TRUE(activity.entries("", 15).empty());
    EXPECT_TRUE(activity.entries("rewritten", 15).empty());
}

TEST_F(ActivityLogTest, SearchLooksInEveryShownFieldAndClears)
{
    std::vector<ojson> entries;
    // Takes the entry by value, so the caller's e is copied into the list and can be replaced for
    // the next entry.
    auto add = [&](ojson e) { entries.push_back(std::move(e)); };
    ojson e = routing_entry(1, "Invoice 7731");
    add(e);
    e = routing_entry(2, "[🔴 Amy] Where is my parcel");
    e["extracted_sender"] = "Customer@Shop.test";
    e["original_sender"] = "forms@website.test";
    add(e);
    e = routing_entry(3, "Supplier statement");
    e["matched_rule"] = "FILTER:Suppliers";
    e["summary"] = "Matched filter rule: Suppliers";
    e["assignee"] = nullptr;
    // Two plain strings in braces become a JSON list of two addresses, not an object with a key
    // and a value.
    e["forward_to"] = {"ap@supplier.test", "ar@supplier.test"};
    add(e);
    e = routing_entry(4, "Refund");
    e["action_warnings"] = {"Move to Allocated failed"};
    e["assignee"] = "Rory";
    e["summary"] = "Assigned to Rory by general rotation";
    add(e);
    std::string text;
    for (const auto& x : entries) text += line_of(x);
    append(text);

    struct Row {
        const char* search;
        std::vector<std::string> expected;
    };
    // The "via" search crosses a text that exists just in the built sender, not in the raw line.
    // "filter:suppliers" fits the rule of m3, while its summary has a blank after the colon. "amy"
    // leaves out m3 and m4, whose assignee and summary were changed.
    const Row rows[] = {
        {"7731", {"m1"}},
        {"  INVOICE ", {"m1"}},
        {"customer@shop.test via forms", {"m2"}},
        {"[🔴 amy]", {"m2"}},
        {"where is", {"m2"}},
        {"matched filter", {"m3"}},
        {"filter:suppliers", {"m3"}},
        {"ar@supplier.test", {"m3"}},
        {"allocated failed", {"m4"}},
        {"rory", {"m4"}},
        {"amy", {"m1", "m2"}},
        {"nobody at all", {}},
    };
    ActivityLog activity;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.search);
        EXPECT_EQ(ids(activity.entries(row.search, 15)), row.expected);
    }
    // Clearing the search shows the latest entries again at once.
    EXPECT_EQ(ids(activity.entries("   ", 15)), id_range(1, 4));
}

TEST_F(ActivityLogTest, SearchKeepsTheNewestMatchesAndFollowsNewOnes)
{
    append_entries(1, 300);
    ActivityLog activity;
    EXPECT_EQ(ids(activity.entries("order", 15)), id_range(286, 300));
    // The same search with a larger limit has to look further back than the first one did, to
    // m201.
    EXPECT_EQ(ids(activity.entries("order", 100)), id_range(201, 300));
    append_entries(301, 305);
    append(line_of(routing_entry(306, "Hello")));
    // m306 has neither "order" in its subject nor in another field, so the newest match is m305
    // and the 15 matches start at m291.
    EXPECT_EQ(ids(activity.entries("order", 15)), id_range(291, 305));
    EXPECT_EQ(ids(activity.entries("order 30", 15)),
              (std::vector<std::string>{"m30", "m300", "m301", "m302", "m303", "m304", "m305"}));
}

// The key is a piece of the needle that can be looked for in the raw line before parsing. It has
// to be a piece that a matching line is sure to hold, as a wrong choice would lose entries.
TEST(SearchMatcher, LooksForAPartOfTheNeedleThatLinesMustHold)
{
    struct Row {
        const char* needle;
        const char* key;
    };
    // From "rückruf" the run after the ü is taken, as it is longer than the single r. In "x via
    // yy" the word via is passed over for the shorter yy, because the sender text can add a via
    // that the raw line does not have.
    const Row rows[] = {
        {"Amy", "amy"},
        {"Order 12345", "order"},
        {"12345", "12345"},
        {"[🔴 amy]", "amy"},
        {"rückruf", "ckruf"},
        {"x via yy", "yy"},
        {"via", "via"},
        {"vi", "vi"},
        {"ü", "ü"},
        {"日本", "日"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.needle);
        EXPECT_EQ(SearchMatcher(row.needle).key(), row.key);
    }
    const SearchMatcher amy("amy");
    EXPECT_FALSE(amy.may_match(R"({"subject": "Bob"})"));
    EXPECT_TRUE(amy.may_match(R"({"subject": "AMY"})"));
    EXPECT_TRUE(amy.may_match(R"({"subject": "\u0041my"})"));
    EXPECT_TRUE(amy.may_match("{\"subject\": \"am\xFFy\"}"));

    // Letters of "via": lines with a customer address may show "x via y".
    const SearchMatcher via("VIA");
    // With a blank extracted sender no "via" can be added, so the line may be dropped. In the next
    // line both addresses are set, and the blank before the colon must not hide the key.
    EXPECT_FALSE(via.may_match(R"({"extracted_sender": "", "subject": "x"})"));
    EXPECT_TRUE(via.may_match(R"({"extracted_sender" : "c@shop.test", "original_sender": "f@site.test"})"));

    // Digits only: numbers written in a form their text does not keep are looked at, the same
    // shapes inside strings are not.
    const SearchMatcher order("100000");
    EXPECT_FALSE(order.may_match(R"({"message_id": "AAMk3e5Q12345678901234567", "subject": "0.00001 kg"})"));
    EXPECT_TRUE(order.may_match(R"({"message_id": "AAMk", "subject": 1e5})"));
    EXPECT_TRUE(order.may_match(R"({"subject": "x", "summary": [12345678901234567890]})"));
    EXPECT_TRUE(order.may_match(R"({"subject": 0.00001})"));
    EXPECT_TRUE(order.may_match(R"({"subject": 12345678.123456789})"));
    // The time is a plain integer that keeps its digits, and the decimal number stands inside a
    // string, so neither calls for a closer look.
    EXPECT_FALSE(order.may_match(R"({"ts": 1577836920, "subject": "12345678.123456789"})"));
}

// Whatever a line looks like, the quick look at raw lines never drops an entry that matches.
TEST_F(ActivityLogTest, SearchFindsExactlyWhatAPlainReadingFinds)
{
    const std::vector<std::string> lines = {
        R"({"message_id": "t1", "subject": "He said \"urgent\" now", "assignee": "Amy"})",
        R"({"message_id": "t2", "subject": "Caf\u00e9 \u0041BC order"})",
        R"({"message_id": "t3", "subject": "path a\/b"})",
        R"({"message_id": "t4", "subject": 1e5})",
        R"({"message_id": "t5", "assignee": {"team": "ops", "n": 1}})",
        R"({"message_id": "t6", "forward_to": ["a@x.test", 5, {"k": "v"}]})",
        "{\"message_id\": \"t7\", \"subject\": \"\xE2\x84\xAA" "elvin scale\"}",
        "{\"message_id\": \"t8\", \"subject\": \"\xC4\xB0stanbul office\"}",
        "{\"message_id\": \"t9\", \"subject\": \"ab\xFF" "cd\"}",
        R"({"message_id": "t10", "extracted_sender": "x@a.test", "original_sender": "y@b.test"})",
        R"({"message_id": "t11", "subject": "Order 12345"})",
        R"({"message_id": "t12", "summary": 12345.50})",
        R"({"message_id": "t13", "subject": 123456789012345678901234})",
        "{\"message_id\": \"t14\", \"subject\": \"Windows line\"}\r",
        R"({"ui_action": true, "message_id": "t15", "subject": "order 12345 amy"})",
        R"({"message_id": "t16", "subject": "mixed ÜBER case"})",
        R"({"message_id": "t17", "matched_rule": true, "subject": "flag"})",
        R"({"message_id": "t18", "from": {"subject": 5}, "subject": "plain"})",
        R"({"message_id": "t19", "subject" : 77, "summary": "spaced key"})",
        R"({"message_id": "t20", "action_warnings": ["Move failed", 3], "assignee": "Amy"})",
        R"({"message_id": "t21", "subject": 0.00001, "summary": [1E2, 12345678901234567890]})",
        R"({"message_id": "t22", "ts": 1577836920, "subject": 12345678.123456789, "assignee": "x"})",
        "{\"message_id\": \"t23\", \"subject\": \"\xE2\x84\xABNGSTR\xC3\x96M\"}",
        R"({"message_id": "t24", "subject": "日本の注文", "summary": "Ü"})",
    };
    const std::vector<std::string> needles = {
        "\"urgent\"", "said \"urgent", "abc", "a/b", "100000", "100000.0", "\"team\":\"ops\"", "{\"team\"",
        "a@x.test 5 {\"k\":\"v\"}", "kelvin", "istanbul", "abcd", "a.test via y", "via", "vi", "a", "ia", "x@a.test via",
        "12345", "12345.5", "e+23", "1.2345678901234568e+23", "windows line", "über", "true", "plain", "5", "77",
        "move failed", "amy", "order", "t1", "1e-05", "100.0", "12345678901234567000", "1.2345678901234567e+19", "12345678.12345679", "1577836920", "å", "ångström", "ö", "日本", "ü", "の注",
    };

    // Half the lines before the first look (read backwards), half after (read forwards).
    std::vector<std::unique_ptr<LogTail>> tails;
    std::string first, second;
    // Sends the first 12 of the 24 lines to one text and the rest to the other.
    for (std::size_t i = 0; i < lines.size(); ++i) (i < lines.size() / 2 ? first : second) += lines[i] + "\n";
    append(first);
    for (const auto& n : needles) {
        // The limit of 1000 is far above the number of lines, so a missing entry means a lost
        // match and not a full list.
        tails.push_back(std::make_unique<LogTail>(n, 1000));
        tails.back()->refresh();
    }
    append(second);
    for (std::size_t i = 0; i < needles.size(); ++i) {
        SCOPED_TRACE(needles[i]);
        tails[i]->refresh();
        const auto expected = ids(reference(needles[i]));
        EXPECT_EQ(ids(tails[i]->newest(1000)), expected);
        LogTail fresh(needles[i], 1000);
        fresh.refresh();
        EXPECT_EQ(ids(fresh.newest(1000)), expected);
    }
    // The table above is worth something only if these lines really do match.
    EXPECT_EQ(ids(reference("abc")), (std::vector<std::string>{"t2", "t9"}));
    EXPECT_EQ(ids(reference("kelvin")), (std::vector<std::string>{"t7"}));
    EXPECT_EQ(ids(reference("istanbul")), (std::vector<std::string>{"t8"}));
    EXPECT_EQ(ids(reference("abcd")), (std::vector<std::string>{"t9"}));
    EXPECT_EQ(ids(reference("100000")), (std::vector<std::string>{"t4"}));
    EXPECT_EQ(ids(reference("\"team\":\"ops\"")), (std::vector<std::string>{"t5"}));
    // The integer of t13 is too large for 64 bits and is read as a floating-point number, which is
    // written out with the exponent e+23.
    EXPECT_EQ(ids(reference("e+23")), (std::vector<std::string>{"t13"}));
    EXPECT_EQ(ids(reference("via")), (std::vector<std::string>{"t10"}));
    EXPECT_EQ(ids(reference("77")), (std::vector<std::string>{"t19"}));
    EXPECT_EQ(ids(reference("1e-05")), (std::vector<std::string>{"t21"}));
    EXPECT_EQ(ids(reference("100.0")), (std::vector<std::string>{"t21"}));
    // The number in t22 has more digits than a double can keep, so it is written out as
    // 12345678.12345679.
    EXPECT_EQ(ids(reference("12345678.12345679")), (std::vector<std::string>{"t22"}));
    EXPECT_EQ(ids(reference("å")), (std::vector<std::string>{"t23"}));
    EXPECT_EQ(ids(reference("ü")), (std::vector<std::string>{"t16", "t24"}));
}

}  // namespace
}  // namespace sortwell::activity
