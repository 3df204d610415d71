/*
 * Checks how the data folder is chosen and which path each stored file gets inside it. The first
 * two tests pass the platform, its identifier and the home folder as plain arguments, so the
 * Windows and macOS rules run without those systems. The others set SORTWELL_DATA_DIR and call the
 * functions that read it. The environment, current folder and umask belong to the whole process,
 * so each change is undone for the tests that follow.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include "support/file_mode.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::testing::ScopedEnv;
using sortwell::testing::TempDir;

namespace sortwell {
namespace {

// LOCALAPPDATA counts only on Windows and only when it is not empty. The macOS and other rows pass
// "/lad" as well, to show that it is ignored there.
TEST(PathsTest, PlatformDataFolders)
{
    struct Row {
        const char* name;
        Platform platform;
        std::optional<fs::path> local_app_data;
        fs::path expected;
    };
    const fs::path home = "/home/amy";
    const Row rows[] = {
        {"Windows with LOCALAPPDATA", Platform::Windows, fs::path("/lad"), "/lad/Sortwell"},
        {"Windows with empty LOCALAPPDATA", Platform::Windows, fs::path(), "/home/amy/AppData/Local/Sortwell"},
        {"Windows without LOCALAPPDATA", Platform::Windows, std::nullopt, "/home/amy/AppData/Local/Sortwell"},
        {"macOS", Platform::MacOS, fs::path("/lad"), "/home/amy/Library/Application Support/Sortwell"},
        {"other", Platform::Other, fs::path("/lad"), "/home/amy/.local/share/Sortwell"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(app_data_dir_for(row.platform, row.local_app_data, home), row.expected);
    }
}

// "darwin" and "cygwin" both contain "win", so a search for that part would take them for Windows;
// identifiers have to be matched more strictly.
TEST(PathsTest, PlatformIdentifiers)
{
    EXPECT_EQ(platform_from_identifier("win32"), Platform::Windows);
    EXPECT_EQ(platform_from_identifier("windows"), Platform::Windows);
    EXPECT_EQ(platform_from_identifier("darwin"), Platform::MacOS);
    EXPECT_EQ(platform_from_identifier("linux"), Platform::Other);
    EXPECT_EQ(platform_from_identifier("cygwin"), Platform::Other);
}

TEST(PathsTest, RelativeOverrideIsMadeAbsoluteFromTheCurrentFolder)
{
    ScopedEnv env("SORTWELL_DATA_DIR", std::string("rel/data"));
    EXPECT_TRUE(data_dir().is_absolute());
    EXPECT_EQ(data_dir(), (fs::current_path() / "rel" / "data").lexically_normal());
    const fs::path before = fs::current_path();
    TempDir other;
    fs::current_path(other.path());
    // The answer is taken while the process stands in the other folder, and the old folder is
    // restored before the check, so later tests do not run from a temporary folder.
    const fs::path moved = data_dir();
    fs::current_path(before);
    // The current folder is reported with symbolic links resolved, so the temporary path needs
    // canonical() to compare equal where it contains a link.
    EXPECT_EQ(moved, (fs::canonical(other.path()) / "rel" / "data").lexically_normal());
}

TEST(PathsTest, EveryPathDerivesFromTheConfigurationFolder)
{
    TempDir d;
    // With or without a trailing separator, the same paths.
    for (const std::string& set : {d.path().string(), d.path().string() + "/"}) {
        SCOPED_TRACE(set);
        ScopedEnv env("SORTWELL_DATA_DIR", set);
        const fs::path base = d.path();
        struct Row {
            fs::path actual;
            fs::path expected;
        };
        // The paths are worked out while this array is built, so it has to come after the override
        // is set. A lock name adds ".lock" to the full file name, state.json giving
        // state.json.lock, so the normal and dry-run states have separate locks.
        const Row rows[] = {
            {paths::state_file(false), base / "state.json"},
            {paths::state_file(true), base / "state.dry_run.json"},
            {paths::lock_file_for(paths::state_file(false)), base / "state.json.lock"},
            {paths::lock_file_for(paths::state_file(true)), base / "state.dry_run.json.lock"},
            {paths::runtime_status(), base / "runtime_status.json"},
            {paths::token_cache(), base / "token_cache.json"},
            {paths::router_instance_id(), base / "router_instance_id.txt"},
            {paths::instance_lock(), base / ".sortwell.lock"},
            {paths::stop_file(), base / ".sortwell.stop"},
            {paths::wizard_backup(), base / "config.wizard.backup.json"},
            {paths::backups_dir(), base / "backups"},
            {paths::exports_dir(), base / "exports"},
            {paths::logs_dir(), base / "logs"},
            {paths::routing_log(), base / "logs" / "sortwell.log.jsonl"},
            {paths::router_errors_log(), base / "logs" / "router_errors.log"},
            {paths::router_pid(), base / "logs" / "router.pid"},
            {paths::supervisor_log(), base / "logs" / "supervisor.log"},
        };
        for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected);
        EXPECT_EQ(config_path(), base / "config.json");
    }
}

TEST(PathsTest, CreatedFoldersAreUserOnlyAndExistingOnesUntouched)
{
    TempDir d;
    fs::path data = d / "a" / "b";
    ScopedEnv env("SORTWELL_DATA_DIR", data.string());
    // With the mask cleared, the folders show the mode the code asked for. Under a mask of 077, a
    // folder requested with 0777 would also end up as 0700 and the check would prove nothing.
    const mode_t old = ::umask(0);
    EXPECT_EQ(ensure_logs_dir(), data / "logs");
    ::umask(old);
    for (const fs::path& p : {d / "a", data, data / "logs"}) {
        sortwell::testing::expect_permissions(p, 0700);
    }
    // Widens the folder by hand; ensure_data_dir must accept it as it is and not tighten it back
    // to 0700.
    fs::permissions(data, fs::perms(0755));
    EXPECT_EQ(ensure_data_dir(), data);
    sortwell::testing::expect_permissions(data, 0755);
}

}  // namespace
}  // namespace sortwell
