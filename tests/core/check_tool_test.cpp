// Runs the real sortwell-check program against a temporary data directory.

#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace sortwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::read_file;
using testing::write_file;

class CheckToolTest : public testing::DataDirTest {
protected:
    fs::path lock() const { return tmp.path() / ".sortwell.lock"; }

    // Sets SORTWELL_OK for the length of the run; std::nullopt stands for running without it. The
    // guard outlives the child, because the result is computed before locals are destroyed.
    testing::ProcessResult run(const std::optional<std::string>& ok = "1")
    {
        ScopedEnv guard("SORTWELL_OK", ok);
        return testing::run_program(testing::program_path("sortwell-check"), {}, 20s);
    }

    void write_good_config()
    {
        fs::copy_file(fs::path(SORTWELL_SOURCE_DIR) / "examples/demo/config.json", tmp.path() / "config.json",
                      fs::copy_options::overwrite_existing);
    }
};

// A free, stale or unreadable lock: the core loads the configuration, says so and leaves no lock.
TEST_F(CheckToolTest, LoadsTheConfigurationUnderTheLockAndReleasesIt)
{
    write_good_config();
    // No lock file, a number that should belong to no process, text that is not a number, and an
    // empty file.
    const std::optional<std::string> before[] = {std::nullopt, "999999999", "not a number", ""};
    for (const auto& held : before) {
        SCOPED_TRACE(held.value_or("(no lock file)"));
        std::error_code ec;
        // The error code overload keeps a leftover or missing lock from throwing; the passes share
        // one directory.
        fs::remove(lock(), ec);
        if (held) write_file(lock(), *held);
        const auto r = run();
        EXPECT_EQ(r.exit_code, 0) << r.output;
        const std::string first = "✅ loaded config OK\nSortwell start | pid=";
        // Has to stop here on a mismatch, since cutting the output at first.size() below throws
        // when it is shorter.
        ASSERT_EQ(r.output.substr(0, first.size()), first) << r.output;
        const std::string pid = r.output.substr(first.size());
        EXPECT_FALSE(pid.empty());
        // For "4711\n" the first character that is not a digit is at 4, which is size 5 minus 1.
        // Empty text would also satisfy this, hence the check above.
        EXPECT_EQ(pid.find_first_not_of("0123456789"), pid.size() - 1) << pid;  // digits, then "\n"
        EXPECT_EQ(pid.back(), '\n');
        EXPECT_FALSE(fs::exists(lock()));
    }
}

TEST_F(CheckToolTest, ARunningInstanceKeepsItsLock)
{
    write_good_config();
    // The test's own process is certainly alive, so its id makes a lock that is really held.
    const std::string me = std::to_string(sortwell::current_pid());
    write_file(lock(), me + "\n");
    const auto r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "❌ Sortwell already running.\n");
    ASSERT_TRUE(fs::exists(lock()));
    // The refused program must not remove or rewrite a lock that belongs to another.
    EXPECT_EQ(read_file(lock()), me + "\n");
}

// The guard and the loader end the process with status 1, and the lock goes with it.
TEST_F(CheckToolTest, GuardAndLoaderFailuresEndWithStatusOne)
{
    // An empty ok means the variable is not set, and an empty config means there is no file.
    struct Row {
        const char* name;
        std::optional<std::string> ok;
        std::optional<std::string> config;
        std::string output;
    };
    // The first row's "{}" would fail the loader too, so getting the guard's message alone shows
    // that the guard comes first.
    const Row rows[] = {
        {"no SORTWELL_OK", std::nullopt, "{}", "❌ Sortwell safety guard: set SORTWELL_OK=1 to run. Exiting.\n"},
        {"no config.json", "1", std::nullopt, "❌ Config missing: " + (tmp.path() / "config.json").string() + "\n"},
        {"no shared inbox", "1", R"({"people": {}})", "❌ Config missing required key: shared_inbox\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove(tmp.path() / "config.json", ec);
        if (row.config) write_file(tmp.path() / "config.json", *row.config);
        // Each failure starts from a stale lock, which must be gone afterwards.
        write_file(lock(), "999999999");
        const auto r = run(row.ok);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, row.output);
        EXPECT_FALSE(fs::exists(lock()));
    }
}

}  // namespace
}  // namespace sortwell
