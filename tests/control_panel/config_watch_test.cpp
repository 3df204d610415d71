// config.json read again only when its file changed: a settled file that is the one last read
// is not read at all, any change of it (or a file written too recently to tell) is read, and a
// document that cannot be loaded is tried again at the next look.

#include "control_panel/config_watch.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace sortwell {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string team_of(const char* name)
{
    return std::string(R"({"people": {"p": {"name": ")") + name +
           R"(", "email": "p@example.com", "active": true}}, "rules": [{"type": "round_robin"}]})";
}

// Dates the file's last write an hour back, as any file the panel has not just written.
void settle(const fs::path& path)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::string name_in(const ojson& doc)
{
    return doc["people"]["p"]["name"].get<std::string>();
}

class ConfigWatchTest : public testing::DataDirTest {};

TEST_F(ConfigWatchTest, ASettledFileLastReadIsNotReadAgain)
{
    write_file(config_path(), team_of("Anna"));
    settle(config_path());
    ConfigWatch watch;
    std::optional<ojson> first = watch.load_if_changed();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(name_in(*first), "Anna");

    // Not a valid document any more, yet the same size and time of writing: nothing is read.
    const auto written = fs::last_write_time(config_path());
    std::string broken = team_of("Anna");
    broken[0] = '[';
    write_file(config_path(), broken);
    fs::last_write_time(config_path(), written);
    EXPECT_FALSE(watch.load_if_changed().has_value());

    // forget() reads again, whatever the stamp says.
    watch.forget();
    EXPECT_ANY_THROW(watch.load_if_changed());
}

TEST_F(ConfigWatchTest, EveryChangeIsReadAndARecentFileEveryTime)
{
    ConfigWatch watch;
    struct Row {
        const char* name;
        const char* person;
        bool settled;
    };
    const Row rows[] = {
        {"first look", "Anna", true},
        {"another name, same size", "Ben ", true},
        {"a longer one", "Cordelia", true},
        {"just written", "Dan", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(config_path(), team_of(row.person));
        if (row.settled) settle(config_path());
        std::optional<ojson> doc = watch.load_if_changed();
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(name_in(*doc), row.person);
    }
    // Written within the last moments, the stamp cannot stand for the contents: read again.
    std::optional<ojson> again = watch.load_if_changed();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(name_in(*again), "Dan");
}

TEST_F(ConfigWatchTest, ADocumentThatCannotBeLoadedIsTriedAgain)
{
    write_file(config_path(), R"({"people": {}, "rules": [{"type": "nope"}]})");
    settle(config_path());
    ConfigWatch watch;
    EXPECT_ANY_THROW(watch.load_if_changed());
    EXPECT_ANY_THROW(watch.load_if_changed()) << "a failed load leaves nothing known";

    write_file(config_path(), team_of("Anna"));
    settle(config_path());
    EXPECT_EQ(name_in(watch.load()), "Anna");
    EXPECT_FALSE(watch.load_if_changed().has_value());
}

}  // namespace
}  // namespace sortwell
