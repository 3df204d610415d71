#pragma once
// What tests ask of files beyond their content: permission bits, where the system has them,
// and whether the file is open.

#include <filesystem>

namespace sortwell::testing {

// Checks that `path` has exactly the permission bits `bits` (such as 0600: the user's only). On
// Windows files carry no such bits (a file's access list comes from its folder, the user's own
// application-data folder), so nothing is checked there.
void expect_permissions(const std::filesystem::path& path, unsigned bits);

}  // namespace sortwell::testing

namespace sortwell::testing {

// Whether this process has `path` open (on Windows: whether any process has, which in a test is
// this one).
bool file_is_open(const std::filesystem::path& path);

}  // namespace sortwell::testing
