#pragma once
// A file kept open for appending, beside append_to_file (platform.h) for writers that append
// many times in a row. Implemented with the other file primitives in platform_posix.cpp and
// platform_win.cpp.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace sortwell {

// A file kept open for a run of appends by one writer, each a single write as append_to_file's:
// for a writer that appends several lines per message, an open and a close each time would
// cost more than the writes. Opened (created user-only) at the first append; closed by close()
// or the destructor. Throws std::system_error; after a failure the next append reopens.
class AppendFile {
public:
    explicit AppendFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // With `flush`, everything appended so far is on disk when it returns, and so is the file's
    // entry in its folder.
    void append(std::string_view data, bool flush = false);
    void flush();
    void close() noexcept;

private:
    void open();
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
    bool entry_unsynced_ = false;  // made by this object, its folder entry not yet on disk
};

}  // namespace sortwell
