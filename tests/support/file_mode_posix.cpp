/*
 * Reads permission bits with stat, and finds open files through the links in /proc/self/fd.
 */
#include "support/file_mode.h"

#include <sys/stat.h>

#include <system_error>

#include <gtest/gtest.h>

namespace sortwell::testing {

void expect_permissions(const std::filesystem::path& path, unsigned bits)
{
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, bits) << path;
}

bool file_is_open(const std::filesystem::path& path)
{
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // An unreadable link gives an empty path instead of throwing. Link targets are absolute,
        // so `path` must be too.
        if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
}

}  // namespace sortwell::testing
