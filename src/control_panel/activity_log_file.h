#pragma once
// Read-only access to the routing log by position, with the file's identity, so the activity
// panel can read the end of a very large log and later only what was appended to it. One
// implementation per system family (activity_log_file_posix.cpp, activity_log_file_win.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace sortwell::activity {

// Which file, how long, when last written. Equal stamps mean nothing was appended or replaced.
struct LogStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;  // inode, or the Windows file index
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // since the Unix epoch

    bool same_file(const LogStamp& o) const { return exists && o.exists && device == o.device && file_id == o.file_id; }
    bool operator==(const LogStamp&) const = default;
};

// The stamp of the file at `path` now; `exists` false when it cannot be looked at.
LogStamp log_stamp(const std::filesystem::path& path);

// True once the file was last written well in the past (two seconds), so that a stamp taken
// now can stand for its contents: a file replaced again within the granularity of file times,
// at the same size and with a reused file number, would otherwise look unchanged.
inline bool stamp_settled(const LogStamp& stamp)
{
    constexpr std::int64_t SETTLED_AGE_NS = 2'000'000'000;
    const auto now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return stamp.exists && now_ns - stamp.mtime_ns > SETTLED_AGE_NS;
}

// A file opened for reading by position. Other processes may append to it, rename over it or
// delete it while it is open.
class LogFile {
public:
    // nullopt when the file is missing or cannot be opened.
    static std::optional<LogFile> open(const std::filesystem::path& path);
    ~LogFile();
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&&) = delete;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The stamp of the open file (not of whatever the path names by now).
    LogStamp stamp() const;
    // Reads up to `n` bytes at `offset`; returns how many were read (fewer only at the end).
    // Throws std::system_error on a read failure.
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const;

private:
    explicit LogFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace sortwell::activity
