// The routed-send records: what is kept, in which order they come back, and what is dropped.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/paths.h"
#include "engine/send_journal.h"
#include "support/file_size_limit.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace journal = sortwell::engine::send_journal;
using sortwell::ojson;
using ::testing::HasSubstr;

class SendJournalTest : public sortwell::testing::DataDirTest {
protected:
    // The journal's open file and lines left for later belong to this test's data folder: a test
    // that ends early (a skip) must not hand them to the next one where all run in one process.
    void TearDown() override { journal::close(); }
};

// A complete first line for a message. The last test of this file shows that a record without a
// message_id, or with an empty one, is dropped on reading, so each record that should survive
// starts from here.
ojson record(const std::string& id)
{
    return ojson{{"message_id", id}, {"step", journal::STEP_DECIDED}, {"subject", "Quote " + id}};
}

TEST_F(SendJournalTest, RecordsComeBackInTheOrderTheyWereBegunWithTheirChangesApplied)
{
    std::vector<std::string> keys;
    std::set<std::string> distinct;
    // Twenty records are written with the last argument of write alternating, so the order has to
    // hold across both kinds of write. Each key must be 32 lower-case hex digits and differ from
    // the others.
    for (int i = 0; i < 20; ++i) {
        keys.push_back(journal::new_key());
        distinct.insert(keys.back());
        EXPECT_EQ(keys.back().size(), 32u);
        EXPECT_EQ(keys.back().find_first_not_of("0123456789abcdef"), std::string::npos) << keys.back();
        journal::write(keys.back(), record("m" + std::to_string(i)), i % 2 == 0);
    }
    EXPECT_EQ(distinct.size(), keys.size());
    // A second write under a known key is a change, not a new record: its members are laid over
    // the earlier ones and the record keeps its place.
    journal::write(keys[3], ojson{{"step", journal::STEP_DRAFT}, {"draft_id", "d3"}, {"send_started", 7}}, true);
    journal::write(keys[3], ojson{{"send_started", nullptr}}, true);  // null takes a member away
    journal::write(keys[5], ojson{{"step", journal::STEP_DONE}}, false);

    auto all = journal::load_all();
    ASSERT_EQ(all.size(), keys.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].key, keys[i]);
        EXPECT_EQ(all[i].record["message_id"], "m" + std::to_string(i));
    }
    // Whole-record equality shows three things at once: subject survived a change that did not
    // name it, step was replaced, and send_started is gone instead of being kept as null.
    EXPECT_EQ(all[3].record, (ojson{{"message_id", "m3"}, {"step", "draft"}, {"subject", "Quote m3"}, {"draft_id", "d3"}}));
    EXPECT_EQ(all[5].record["step"], "done");

    // Removing some keeps the others, changes included; removing the rest removes the file.
    journal::remove({keys[0], keys[5], "not a key"});
    all = journal::load_all();
    // 20 - 2 = 18: the unknown key in the list is passed over without an error.
    ASSERT_EQ(all.size(), keys.size() - 2);
    EXPECT_EQ(all[0].key, keys[1]);
    // With keys[0] gone, keys[3] has moved up to index 2.
    EXPECT_EQ(all[2].record["draft_id"], "d3");
    journal::write(keys[7], ojson{{"step", journal::STEP_DONE}}, false);
    // Keys 0 and 5 are gone, so the order is 1, 2, 3, 4, 6, 7 and index 5 is keys[7].
    EXPECT_EQ(journal::load_all()[5].record["step"], "done") << "an append after a rewrite";
    std::vector<std::string> rest;
    for (const auto& e : all) rest.push_back(e.key);
    journal::remove(rest);
    // When the last record goes the file goes too, and reading a journal that has no file gives an
    // empty list.
    EXPECT_FALSE(fs::exists(sortwell::paths::pending_sends()));
    EXPECT_TRUE(journal::load_all().empty());
}

TEST_F(SendJournalTest, ChangesWrittenLaterKeepTheirPlaceAndReachTheFileWithTheNextLineOrTheClose)
{
    // Counts newlines, so a line counts once it is complete in the file.
    const auto lines = [] {
        const std::string text = sortwell::testing::read_file(sortwell::paths::pending_sends());
        return std::count(text.begin(), text.end(), '\n');
    };
    const std::string a = journal::new_key(), b = journal::new_key();
    journal::write(a, record("m1"), false);
    journal::write_later(a, ojson{{"step", journal::STEP_DRAFT}, {"draft_id", "d1"}});
    // The change is still held in memory, so the file has just the first record.
    EXPECT_EQ(lines(), 1);
    journal::write(b, record("m2"), false);
    // Writing b takes the waiting change of a along: 1 + 1 + 1 = 3 lines.
    EXPECT_EQ(lines(), 3);
    journal::write_later(b, ojson{{"step", journal::STEP_DRAFT}, {"draft_id", "d2"}});
    journal::write_later(b, ojson{{"send_started", 5}});
    journal::flush();
    // Two changes to the same key stay two lines, 3 + 2 = 5. They are merged on reading, not on
    // writing.
    EXPECT_EQ(lines(), 5);
    journal::write_later(a, ojson{{"step", journal::STEP_DONE}});
    journal::close();
    EXPECT_EQ(lines(), 6);

    const std::string text = sortwell::testing::read_file(sortwell::paths::pending_sends());
    // The change of a was left for later before b was written, so it must stand ahead of b in the
    // file. Otherwise the order of the lines would not be the order of the calls.
    EXPECT_LT(text.find("\"d1\""), text.find("\"m2\"")) << text;
    auto all = journal::load_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].record["step"], "done");
    EXPECT_EQ(all[0].record["draft_id"], "d1");
    EXPECT_EQ(all[1].record["draft_id"], "d2");
    EXPECT_EQ(all[1].record["send_started"], 5);

    // Reading the records takes in what was left for later.
    journal::write_later(b, ojson{{"step", journal::STEP_DONE}});
    // The journal was closed above and is usable again without any call to reopen it.
    EXPECT_EQ(journal::load_all()[1].record["step"], "done");
}

TEST_F(SendJournalTest, AFailedWriteLetsGoOfTheLinesLeftForLaterSoNothingIsGluedToACutLine)
{
    const std::string a = journal::new_key(), b = journal::new_key();
    journal::write(a, record("m1"), true);
    journal::write_later(a, ojson{{"step", journal::STEP_DRAFT}, {"draft_id", "d1"}});
    // Taken while the change of a is still waiting, so the size covers the first line alone.
    const auto size = fs::file_size(sortwell::paths::pending_sends());

    // A full disk, played by a file size limit a few bytes past the end: the write stops partway.
    {
        // The limit holds for this block only. It has to be lifted before the repair and the later
        // writes, which need the file to be writable again.
        sortwell::testing::FileSizeLimit full_disk(size + 10);
        if (!full_disk.active()) GTEST_SKIP() << "no file size limit for a process on this system";
        EXPECT_ANY_THROW(journal::write(b, record("m2"), false));
    }
    // Ten bytes of the new output got through, which leaves a started line with no newline at its
    // end.
    EXPECT_EQ(fs::file_size(sortwell::paths::pending_sends()), size + 10);

    journal::close();
    EXPECT_EQ(fs::file_size(sortwell::paths::pending_sends()), size + 10)
        << "nothing is tried again after a failed write";

    // The cut line is repaired away and later changes are read back whole.
    ::testing::internal::CaptureStdout();
    auto all = journal::load_all();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(all.size(), 1u);
    // The draft change of a was waiting when the write failed and is lost with it, so the record
    // reads as it did before that change.
    EXPECT_EQ(all[0].record["step"], "decided");
    journal::write(a, ojson{{"step", journal::STEP_DONE}}, true);
    all = journal::load_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].record["step"], "done");
}

TEST_F(SendJournalTest, WhatIsNotARecordIsDroppedWithAConsoleLineAndACutLineIsRepaired)
{
    const std::string good = journal::new_key();
    journal::write(good, record("m1"), false);
    // These keys have the proper form, so their records are refused for what they contain and not
    // for the key.
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
    std::string text = sortwell::testing::read_file(sortwell::paths::pending_sends());
    text += "{ not json\n";                                                        // line 2
    text += R"(["key", "m2"])" "\n";                                               // line 3
    text += R"({"key": "ABC", "message_id": "m2", "step": "draft"})" "\n";         // line 4
    text += std::string(300, '[') + std::string(300, ']') + "\n";                  // line 5
    text += R"({"key": ")" + a + R"(", "step": "draft"})" "\n";
    text += R"({"key": ")" + b + R"(", "message_id": "", "step": "draft"})" "\n";
    text += R"({"key": ")" + c + R"(", "message_id": "m3", "step": "posted"})" "\n";
    text += R"({"key": ")" + d + R"(", "message_id": "m4", "step": "draft"})" "\n";
    // The record of d was valid until this line. The merged result is what gets judged, so an
    // unknown step in a change costs the whole record.
    text += R"({"key": ")" + d + R"(", "step": "sent"})" "\n";  // a later change can spoil it
    text += R"({"key": ")" + good + R"(", "step": "dra)";     // cut short by a crash
    sortwell::testing::write_file(sortwell::paths::pending_sends(), text);

    ::testing::internal::CaptureStdout();
    auto all = journal::load_all();
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].key, good);
    EXPECT_EQ(all[0].record["step"], "decided") << "the cut change never happened";
    // A line that yields no usable key is reported by its number, while a record refused after
    // merging is reported by its key.
    for (const char* what : {"line 2", "line 3", "line 4", "line 5"})
        EXPECT_THAT(console, HasSubstr("⚠️ Unreadable routed-send record dropped: " + std::string(what)));
    for (const std::string& key : {a, b, c, d}) EXPECT_THAT(console, HasSubstr("record dropped: " + key));
    EXPECT_EQ(console.find("line 1\n"), std::string::npos) << console;

    // The file now holds only the record, so the next change is read back whole.
    journal::write(good, ojson{{"step", journal::STEP_DRAFT}, {"draft_id", "d1"}}, true);
    ::testing::internal::CaptureStdout();
    all = journal::load_all();
    // Silence shows that the first reading rewrote the file. Had the bad lines stayed, they would
    // be reported again here.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].record["draft_id"], "d1");
}

}  // namespace
