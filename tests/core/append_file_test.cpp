/*
 * Checks that appended lines keep their order and file mode through flush, close and reopen, and
 * that a failed open can be retried.
 */
#include "core/append_file.h"


#include <system_error>

#include <gtest/gtest.h>

#include "core/platform.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::testing::TempDir;

namespace sortwell {
namespace {

TEST(AppendFileTest, AppendsStayInOrderAcrossFlushesAndReopens)
{
    TempDir d;
    const fs::path file = d / "lines.jsonl";
    // With the umask cleared no permission bits are masked off, so the 0600 checked below has to
    // come from the code that creates the file.
    const mode_t old = ::umask(0);
    {
        AppendFile out(file);
        EXPECT_FALSE(fs::exists(file)) << "opened before the first append";
        out.append("one\n");
        out.append("two\n", true);
        out.flush();
        // Another writer between two appends lands in between, not overwritten.
        append_to_file(file, "other\n");
        out.append("three\n");
        out.close();
        out.append("four\n");  // reopened
    }
    ::umask(old);
    EXPECT_EQ(sortwell::testing::read_file(file), "one\ntwo\nother\nthree\nfour\n");
    sortwell::testing::expect_permissions(file, 0600);
}

TEST(AppendFileTest, AFailedOpenThrowsAndTheNextAppendTriesAgain)
{
    TempDir d;
    const fs::path file = d / "later" / "lines.jsonl";
    AppendFile out(file);
    EXPECT_THROW(out.append("lost\n"), std::system_error);
    // The failure is reported again here, and "lost" must not turn up in the file later.
    EXPECT_THROW(out.flush(), std::system_error);
    fs::create_directories(file.parent_path());
    out.append("kept\n", true);
    EXPECT_EQ(sortwell::testing::read_file(file), "kept\n");
}

}  // namespace
}  // namespace sortwell
