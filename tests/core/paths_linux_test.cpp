// Where the data folder is on Linux: the platform and the user folder behind it.
#include "core/paths.h"

#include <gtest/gtest.h>

#include "support/state_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::testing::ScopedEnv;
using sortwell::testing::TempDir;

namespace sortwell {
namespace {

TEST(PathsTest, LinuxIsAGenericDesktopSystem)
{
    EXPECT_EQ(current_platform(), Platform::Other);
}

// Each block changes the variable and expects a new answer, so a path cached at the first call
// would fail in the second block.
TEST(PathsTest, DataDirectoryOverrideIsReadOnEveryCall)
{
    TempDir a, b;
    ScopedEnv home("HOME", std::string("/home/amy"));
    {
        ScopedEnv env("SORTWELL_DATA_DIR", a.path().string());
        EXPECT_EQ(config_path(), a.path() / "config.json");
    }
    {
        ScopedEnv env("SORTWELL_DATA_DIR", b.path().string());
        EXPECT_EQ(config_path(), b.path() / "config.json");
    }
    // A variable set to empty text counts as unset; both rounds must fall back to the folder under
    // HOME.
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv env("SORTWELL_DATA_DIR", unset);
        EXPECT_EQ(data_dir(), fs::path("/home/amy/.local/share/Sortwell"));
        EXPECT_EQ(get_app_data_dir(), fs::path("/home/amy/.local/share/Sortwell"));
        // HOME is read afresh as well. This inner override has to end with each round, because the
        // next one expects /home/amy again.
        ScopedEnv other_home("HOME", std::string("/home/ben"));
        EXPECT_EQ(data_dir(), fs::path("/home/ben/.local/share/Sortwell"));
    }
    ScopedEnv env("SORTWELL_DATA_DIR", a.path().string());
    EXPECT_EQ(config_path(), a.path() / "config.json");
}

}  // namespace
}  // namespace sortwell
