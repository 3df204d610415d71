#pragma once
// A fresh temporary folder per test, removed with everything in it afterwards.

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace sortwell::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The entries of a JSON-lines file such as the routing log, blank lines skipped; none when the
// file does not exist.
std::vector<ojson> read_json_lines(const std::filesystem::path& p);

// How often `part` occurs in `text` (a program's output, a log), counting non-overlapping
// occurrences.
int count_of(const std::string& text, const std::string& part);

}  // namespace sortwell::testing
