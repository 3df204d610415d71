// Positional reads of the routing log on Windows.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "control_panel/activity_log_file.h"

namespace sortwell::activity {

namespace {

HANDLE as_handle(std::intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

// Shared for reading, writing and deletion, so the engine's appends and renames never fail
// because the panel has the log open.
HANDLE open_shared(const std::filesystem::path& path)
{
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

LogStamp stamp_of(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return {};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    LogStamp s;
    s.exists = true;
    s.device = info.dwVolumeSerialNumber;
    // The index comes as two 32-bit halves; widening before the shift keeps the upper one. High 1
    // and low 5 give 4294967301.
    s.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // 100-nanosecond ticks since 1601, as nanoseconds since the Unix epoch.
    constexpr std::int64_t UNIX_EPOCH_TICKS = 116444736000000000;
    // The epoch is subtracted before scaling, since present-day ticks since 1601 times 100 would
    // overflow 64 signed bits. One second after the epoch leaves 10,000,000 ticks, which become
    // 1,000,000,000 ns.
    s.mtime_ns = (static_cast<std::int64_t>(ticks) - UNIX_EPOCH_TICKS) * 100;
    return s;
}

}  // namespace

LogStamp log_stamp(const std::filesystem::path& path)
{
    // The volume and file index are read through a handle, so even a plain look opens the file;
    // one that cannot be opened is reported as not existing.
    HANDLE h = open_shared(path);
    if (h == INVALID_HANDLE_VALUE) return {};
    LogStamp s = stamp_of(h);
    ::CloseHandle(h);
    return s;
}

std::optional<LogFile> LogFile::open(const std::filesystem::path& path)
{
    HANDLE h = open_shared(path);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    // An empty stamp means a directory or a failed query. The handle is still unowned at this
    // point, so it is closed before returning.
    if (!stamp_of(h).exists) {
        ::CloseHandle(h);
        return std::nullopt;
    }
    return LogFile(reinterpret_cast<std::intptr_t>(h));
}

LogFile::~LogFile()
{
    // -1 is the value of INVALID_HANDLE_VALUE and also what a moved-from object holds, so a handle
    // is closed once.
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

LogFile::LogFile(LogFile&& other) noexcept : handle_(other.handle_)
{
    other.handle_ = -1;
}

LogStamp LogFile::stamp() const
{
    return stamp_of(as_handle(handle_));
}

std::size_t LogFile::read_at(std::uint64_t offset, char* out, std::size_t n) const
{
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = offset + done;
        // The position travels with each call, so reads do not depend on where an earlier one left
        // the file pointer. For 5 GiB (5368709120), OffsetHigh is 1 and Offset is 1073741824.
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile takes a 32-bit count, so one call is capped at 1 GiB and the loop fetches the
        // rest.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(as_handle(handle_), out + done, want, &got, &ov)) {
            const DWORD err = ::GetLastError();
            // With an OVERLAPPED position, reading at or past the end fails with this code instead
            // of succeeding with zero bytes. It ends the loop normally, and the short count tells
            // the caller.
            if (err == ERROR_HANDLE_EOF) break;
            throw std::system_error(static_cast<int>(err), std::system_category(), "cannot read the routing log");
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace sortwell::activity

#endif  // _WIN32
