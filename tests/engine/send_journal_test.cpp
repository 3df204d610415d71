// The routed-send records: what is kept, in which order they come back, and what is dropped.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/paths.h"
#include "engine/send_journal.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace journal = sortwell::engine::send_journal;
using sortwell::ojson;
using ::testing::HasSubstr;

class SendJournalTest : public sortwell::testing::DataDirTest {};

ojson record(const std::string& id, const char* step)
{
    return ojson{{"message_id", id}, {"step", step}, {"subject", "Quote " + id}};
}

TEST_F(SendJournalTest, RecordsComeBackInTheOrderTheyWereMadeAndAreReplacedWhole)
{
    std::vector<std::string> keys;
    std::set<std::string> distinct;
    for (int i = 0; i < 50; ++i) {
        keys.push_back(journal::new_key());
        distinct.insert(keys.back());
        EXPECT_EQ(keys.back().size(), 32u);
        EXPECT_EQ(keys.back().find_first_not_of("0123456789abcdef"), std::string::npos) << keys.back();
    }
    EXPECT_EQ(distinct.size(), keys.size());
    // Written out of order: read back in the order the keys were made.
    for (std::size_t i = keys.size(); i-- > 0;)
        journal::write(keys[i], record("m" + std::to_string(i), journal::STEP_DECIDED));
    ojson changed = record("m3", journal::STEP_SENT);
    changed["draft_id"] = "d3";
    journal::write(keys[3], changed);

    const auto all = journal::load_all();
    ASSERT_EQ(all.size(), keys.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].key, keys[i]);
        EXPECT_EQ(all[i].record["message_id"], "m" + std::to_string(i));
    }
    EXPECT_EQ(all[3].record, changed);

    journal::remove(keys[3]);
    journal::remove(keys[3]);  // a second time is no error
    EXPECT_EQ(journal::load_all().size(), keys.size() - 1);
}

TEST_F(SendJournalTest, WhatIsNotARecordIsDroppedWithAConsoleLineAndLeftoversOfAWriteGoQuietly)
{
    EXPECT_TRUE(journal::load_all().empty()) << "no folder yet";
    const std::string good = journal::new_key();
    journal::write(good, record("m1", journal::STEP_DRAFT));
    const fs::path dir = sortwell::paths::pending_sends_dir();
    const std::string hex(32, 'a');
    struct Row {
        std::string file;
        std::string content;
    };
    const std::vector<Row> rows = {
        {hex.substr(0, 31) + "1.json", "{ not json"},
        {hex.substr(0, 31) + "2.json", R"({"step": "draft"})"},
        {hex.substr(0, 31) + "3.json", R"({"message_id": "", "step": "draft"})"},
        {hex.substr(0, 31) + "4.json", R"({"message_id": "m2", "step": "posted"})"},
        {hex.substr(0, 31) + "5.json", R"(["m2", "draft"])"},
        {hex.substr(0, 31) + "6.json", std::string(300, '[') + std::string(300, ']')},
        {"stray.json", R"({"message_id": "m3", "step": "sent"})"},
        {hex + ".txt", R"({"message_id": "m4", "step": "sent"})"},
    };
    for (const auto& row : rows) sortwell::testing::write_file(dir / row.file, row.content);
    sortwell::testing::write_file(dir / ("." + good + ".json.tmp"), "{\"message_id\"");

    ::testing::internal::CaptureStdout();
    const auto all = journal::load_all();
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].key, good);
    for (const auto& row : rows) {
        EXPECT_THAT(console, HasSubstr("⚠️ Unreadable routed-send record dropped: " + row.file));
        EXPECT_FALSE(fs::exists(dir / row.file)) << row.file;
    }
    EXPECT_EQ(console.find(".tmp"), std::string::npos) << console;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
