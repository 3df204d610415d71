#pragma once
// Reading the data files for the diagnostics archive without trusting the folder: a file is
// opened below the data directory one path component at a time, following no symbolic link
// and accepting only a regular file, so a link or FIFO planted under "logs" can neither send
// the export elsewhere (the token cache) nor make it wait. One implementation per system
// family (diagnostics_files_posix.cpp, diagnostics_files_win.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sortwell::diagnostics {

// What is at a path, looked at without following a link in its last component.
struct PathInfo {
    enum class Kind { Missing, Regular, Directory, Link, Other, Error };
    Kind kind = Kind::Missing;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole Unix seconds
    std::error_code error;   // for Error
};
PathInfo examine(const std::filesystem::path& path);

// The entries of a folder (names only, sorted), the folder itself opened without following a
// link. Throws std::system_error when it cannot be listed.
std::vector<std::string> list_folder(const std::filesystem::path& base, const std::filesystem::path& relative);

class SourceFile {
public:
    // Opens base/relative for reading. Every component of `relative` must be a real folder or,
    // for the last, a regular file; a link, FIFO or device fails with std::system_error.
    SourceFile(const std::filesystem::path& base, const std::filesystem::path& relative);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Up to n bytes; 0 at the end. Throws std::system_error.
    std::size_t read(char* buffer, std::size_t n);
    // Back to the start.
    void rewind();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The lines of a file, read in blocks so that a file of any size costs one block and the
// longest line kept. A line longer than `max_line` bytes is skipped and reported as such.
class LineReader {
public:
    LineReader(SourceFile& file, std::size_t max_line);

    enum class Kind { Line, TooLong, End };
    // The next line without its "\n" in `line`; `had_newline` says whether one ended it.
    Kind next(std::string& line, bool& had_newline);
    // The same without a copy: `line` views the reader's buffer until the next call.
    Kind next(std::string_view& line, bool& had_newline);
    // Reads from the start again.
    void reset();

private:
    bool fill();

    SourceFile& file_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// A whole file, up to `limit` bytes; nullopt-like false when it is longer.
bool read_whole(SourceFile& file, std::size_t limit, std::string& out);

}  // namespace sortwell::diagnostics
