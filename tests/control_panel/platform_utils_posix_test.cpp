/*
 * Tests machine labels, process liveness and the opening of paths and web addresses on a POSIX
 * desktop. The opener tests put a fake xdg-open first on PATH and compare the arguments it wrote
 * to a file. The fake runs on after the call returns, so its file is polled for.
 */
#include "control_panel/platform_utils.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/state_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::testing::read_file;
using sortwell::testing::ScopedEnv;
using sortwell::testing::TempDir;
using sortwell::testing::write_file;

namespace sortwell::platform_utils {
namespace {

TEST(PlatformUtilsTest, MachineLabels)
{
    struct Row {
        Platform platform;
        const char* label;
        const char* capitalised;
        const char* other;
    };
    const Row rows[] = {
        {Platform::Windows, "this PC", "This PC", "another PC"},
        {Platform::MacOS, "this Mac", "This Mac", "another Mac"},
        {Platform::Other, "this computer", "This computer", "another computer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(machine_label_for(row.platform, false), row.label);
        EXPECT_EQ(machine_label_for(row.platform, true), row.capitalised);
        EXPECT_EQ(other_machine_label_for(row.platform), row.other);
    }
    // Holds only where the system is neither Windows nor macOS, the table's Platform::Other.
    EXPECT_FALSE(is_windows());
    EXPECT_FALSE(is_macos());
    EXPECT_EQ(platform_machine_label(), "this computer");
    EXPECT_EQ(other_machine_label(), "another computer");
}

TEST(PlatformUtilsTest, ProcessLiveness)
{
    EXPECT_TRUE(process_exists(::getpid()));
    pid_t child = ::fork();
    // _exit skips exit handlers and the stdio flush, which belong to the parent.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Until it is reaped, an ended child remains a zombie whose id is still taken.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_exists(child)) << "a reaped child is gone";
    // To kill(), 0, -1 and negative ids mean groups of processes, and 1LL << 40 cut to 32 bits
    // becomes 0; none may count as a process.
    for (std::int64_t pid : {0LL, -1LL, -static_cast<long long>(::getpid()), 1LL << 40}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(process_exists(pid));
    }
}

// A stand-in for the desktop opener that records what it was asked to open.
class OpenerTest : public ::testing::Test {
protected:
    // Must stay first: record and path are initialised from bin, in order of declaration.
    TempDir bin;
    fs::path record = bin / "opened.txt";
    ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};

    void SetUp() override
    {
        fs::path opener = bin / "xdg-open";
        // Each argument is followed by "|", so a path split at its blank would show as two.
        // Writing to ".part" and renaming keeps the poll from reading a half-written record.
        write_file(opener, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record.string() + ".part'\n"
                           "mv '" + record.string() + ".part' '" + record.string() + "'\necho noise\n");
        ::chmod(opener.c_str(), 0755);
    }

    // The opener is not waited for: poll for its record.
    std::string opened()
    {
        // Gives up after 500 rounds of 10 ms, about 5 s.
        for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(record) ? read_file(record) : std::string("(nothing)");
    }
};

TEST_F(OpenerTest, OpensPathsWithTheDesktopOpener)
{
    open_path(bin.path() / "some folder");
    EXPECT_EQ(opened(), (bin.path() / "some folder").string() + "|");
}

TEST_F(OpenerTest, RelativePathsCannotPassForOptions)
{
    // Made absolute, the name starts with "/" and cannot be read as an option.
    open_path("--help");
    EXPECT_EQ(opened(), (fs::current_path() / "--help").string() + "|");
}

TEST_F(OpenerTest, OpensOnlyWebAddresses)
{
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "--version", "smb://host/share", ""})
        open_url(refused);
    // Blanks around the address go, the scheme matches in any case, and "&" arrives untouched by a
    // shell.
    open_url(" HTTPS://example.com/a?b=c&d ");
    EXPECT_EQ(opened(), "HTTPS://example.com/a?b=c&d|");
}

}  // namespace
}  // namespace sortwell::platform_utils
