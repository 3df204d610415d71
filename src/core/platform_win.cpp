// Windows. Built only there; the POSIX twin is platform_posix.cpp.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "core/platform.h"

#include "core/append_file.h"

namespace fs = std::filesystem;

namespace sortwell {

namespace {

// How often a held lock is tried again: the C runtime's byte-range lock cannot wait by itself.
constexpr auto _LOCK_POLL_SECONDS = std::chrono::milliseconds(50);

// Win32 errors that callers tell apart, as the portable codes they compare with std::errc;
// anything else keeps its Windows code.
std::error_code error_code_of(DWORD err)
{
    // Two Windows codes for one situation fold into one value: a missing file and a missing folder
    // on the way to it both give no_such_file_or_directory, so a caller needs a single comparison.
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return std::make_error_code(std::errc::file_exists);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return std::make_error_code(std::errc::permission_denied);
    case ERROR_DISK_FULL:
        return std::make_error_code(std::errc::no_space_on_device);
    default:
        return {static_cast<int>(err), std::system_category()};
    }
}

// Takes the code as an argument because cleanup such as CloseHandle or DeleteFileW may change the
// thread's last error: save the code first, clean up, then throw.
[[noreturn]] void throw_error(DWORD err, const std::string& what, const fs::path& path)
{
    throw std::system_error(error_code_of(err), what + " " + path.string());
}

// Reads the last error itself, so it belongs right after the failing call, with no other Windows
// call in between.
[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path)
{
    throw_error(::GetLastError(), what, path);
}

// Replaces `target` with `source`. A reader that opened the target without sharing it for
// deletion (the C runtime's and the C++ library's streams do) makes the rename fail for as
// long as it holds the file: such holds are short, so the rename is tried again for a while.
bool replace_by_rename(const fs::path& source, const fs::path& target, DWORD flags, DWORD& err)
{
    constexpr auto RETRY_STEP = std::chrono::milliseconds(10);
    // The first try comes on top: up to 201 renames with 200 waits of 10 ms between them.
    constexpr int RETRIES = 200;  // two seconds
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), flags)) return true;
        err = ::GetLastError();
        // Other errors will not pass by waiting and end the loop at once. After a success `err`
        // may still hold the code of an earlier try, so it means something only when the result is
        // false.
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == RETRIES) return false;
        std::this_thread::sleep_for(RETRY_STEP);
    }
}

// The C runtime reports errno values, not Win32 codes, so they go into the generic category, where
// they compare with std::errc directly.
[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path)
{
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// On false the last error is still that of WriteFile, which callers read next. Empty data succeeds
// without a write.
bool write_all(HANDLE h, std::string_view data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so a piece is at most 0x40000000 bytes (1 GiB): 2.5 GiB
        // goes out as 1, 1 and 0.5 GiB.
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr)) return false;
        // Advances by what was really written, not by the piece asked for, so a short write goes
        // on where it stopped.
        p += written;
        left -= written;
    }
    return true;
}

std::string to_utf8(std::wstring_view wide)
{
    if (wide.empty()) return {};
    // The first call only measures and the second fills. With the length passed explicitly no
    // terminator is counted, so `n` is exactly the size of the result.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring from_utf8(std::string_view utf8)
{
    if (utf8.empty()) return {};
    // Measures first, as to_utf8 does; here `n` counts UTF-16 units, so a character beyond U+FFFF
    // takes two.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One digit comes from the low four bits of each draw. The generator belongs to the thread, so no
// lock is needed. A repeated name does no harm to replace_file_atomically, which creates its file
// with CREATE_NEW and draws again.
std::wstring random_hex(std::size_t digits)
{
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const wchar_t* hex = L"0123456789abcdef";
    std::wstring out;
    for (std::size_t i = 0; i < digits; ++i) out.push_back(hex[gen() & 15]);
    return out;
}

}  // namespace

std::string_view platform_identifier()
{
    return "win32";
}

// A variable that is unset and one that is empty both give nullopt. The name is widened char by
// char, so it has to be plain ASCII.
std::optional<std::string> env_value(const char* name)
{
    std::wstring wname(name, name + std::char_traits<char>::length(name));
    const wchar_t* v = ::_wgetenv(wname.c_str());
    if (!v || !*v) return std::nullopt;
    return to_utf8(v);
}

// Without a value the variable is removed, because _wputenv_s takes an empty string as a deletion;
// a value that is present but empty does the same, which matches what env_value reports.
void set_env_value(const char* name, const std::optional<std::string>& value)
{
    // The C runtime's copy and the system's (which children get) change together.
    std::wstring wname(name, name + std::char_traits<char>::length(name));
    ::_wputenv_s(wname.c_str(), value ? from_utf8(*value).c_str() : L"");
}

// Builds the path from the wide text directly instead of going through env_value, so a name that
// does not convert cleanly to UTF-8 keeps its exact units.
std::optional<fs::path> env_path(const char* name)
{
    std::wstring wname(name, name + std::char_traits<char>::length(name));
    const wchar_t* v = ::_wgetenv(wname.c_str());
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

fs::path home_dir()
{
    if (auto p = env_path("USERPROFILE")) return *p;
    auto drive = env_path("HOMEDRIVE");
    auto rest = env_path("HOMEPATH");
    // Both parts are needed, since HOMEPATH carries no drive: "C:" and "\Users\me" join to
    // "C:\Users\me".
    if (drive && rest) return fs::path(drive->native() + rest->native());
    return fs::path(L"C:\\");
}

fs::path executable_path()
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A buffer that is too small gets a cut-off path and a return value equal to its size, so
        // only a smaller value means the whole path fitted. Otherwise the buffer grows from 260 to
        // 520, 1040 and so on.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::int64_t current_pid()
{
    return static_cast<std::int64_t>(::GetCurrentProcessId());
}

bool process_exists(std::int64_t pid)
{
    // Checked before the cast to 32 bits, which would wrap: 4294967300 would become 4 and ask
    // about a different process.
    if (pid < 1 || pid > 0xFFFFFFFFLL) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    DWORD code = 0;
    BOOL ok = ::GetExitCodeProcess(h, &code);
    ::CloseHandle(h);
    // Opening is not proof of life: an ended process can still be opened while someone holds a
    // handle to it, so the exit code decides.
    return ok && code == STILL_ACTIVE;
}

namespace {

constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;  // 1970-01-01 in 100 ns steps
constexpr std::int64_t TICKS_PER_SECOND = 10000000;

// Applies no time zone: the result is on whichever calendar the seconds were counted.
// unix_from_local_calendar relies on this when it passes wall-clock seconds.
SYSTEMTIME system_time_of(std::int64_t unix_seconds)
{
    // Second 0 becomes the epoch constant itself and second 1 becomes 116444736010000000; FILETIME
    // wants that number as two 32-bit halves.
    const auto ticks = static_cast<std::uint64_t>(unix_seconds * TICKS_PER_SECOND + FILETIME_UNIX_EPOCH);
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME st{};
    ::FileTimeToSystemTime(&ft, &st);
    return st;
}

// The inverse of system_time_of, also without a zone. Fields that form no valid date give -1.
std::int64_t unix_seconds_of(const SYSTEMTIME& st)
{
    FILETIME ft{};
    if (!::SystemTimeToFileTime(&st, &ft)) return -1;
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - FILETIME_UNIX_EPOCH) / TICKS_PER_SECOND;
}

// The zone's rules for one year, daylight saving changes included, as the system settings have
// them. (SystemTimeToTzSpecificLocalTimeEx would do this in one call, but Wine lacks it.)
bool zone_for_year(int year, TIME_ZONE_INFORMATION& out)
{
    DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
    // The return value also says which season is in force now; that does not matter for another
    // year's rules, so only failure is checked.
    if (::GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) return false;
    return ::GetTimeZoneInformationForYear(static_cast<USHORT>(year), &dynamic, &out) != 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, which puts the leap day last: January and February belong to the
    // year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
    // negative years: -1 falls in era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, the formula gives the days before a month: 0, 31, 61, 92 for March to
    // June.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4 gives
    // 584388, day of era 135080, together 719468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Leaves tm_isdst at 0, because a SYSTEMTIME does not carry it; local_calendar fills it in.
std::tm tm_of(const SYSTEMTIME& st)
{
    std::tm tm{};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    tm.tm_wday = st.wDayOfWeek;
    tm.tm_yday = static_cast<int>(days_from_civil(st.wYear, st.wMonth, st.wDay) - days_from_civil(st.wYear, 1, 1));
    return tm;
}

}  // namespace

std::tm local_calendar(std::time_t t)
{
    const SYSTEMTIME utc = system_time_of(static_cast<std::int64_t>(t));
    TIME_ZONE_INFORMATION zone{};
    SYSTEMTIME local{};
    // Without usable zone rules the calendar falls back to UTC rather than failing.
    if (!zone_for_year(utc.wYear, zone) || !::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) local = utc;
    std::tm tm = tm_of(local);
    // Reading the local fields as if they were UTC and subtracting the real moment leaves the
    // zone's offset in seconds.
    const std::int64_t offset = unix_seconds_of(local) - static_cast<std::int64_t>(t);
    // Bias is in minutes and counts from local time to UTC, hence the minus sign. One hour east of
    // UTC it is -60, so the base offset is 3600; a summer offset of 7200 differs and sets the
    // flag.
    tm.tm_isdst = offset != -static_cast<std::int64_t>(zone.Bias) * 60 ? 1 : 0;
    return tm;
}

// `tm` is both input and output. The weekday, day of the year and tm_isdst passed in are not read.
std::time_t unix_from_local_calendar(std::tm& tm)
{
    // Carry out-of-range fields over first, as mktime does, by counting seconds on the local
    // calendar; then ask the zone which moment that wall-clock time is.
    std::int64_t month = static_cast<std::int64_t>(tm.tm_year) * 12 + tm.tm_mon;
    // Rounds down for months before 1900. Month -1 of 2024 is 124 * 12 - 1 = 1487, which gives
    // year 2023 and, on the next line, month 11: December.
    const std::int64_t year = (month >= 0 ? month : month - 11) / 12 + 1900;
    month = month - (year - 1900) * 12;
    // Days, hours, minutes and seconds are added as plain amounts to the first of the month, so
    // day 0 is the last day of the month before and hour 25 runs into the next day.
    const std::int64_t wall = (days_from_civil(year, static_cast<unsigned>(month + 1), 1) + tm.tm_mday - 1) * 86400
                              + static_cast<std::int64_t>(tm.tm_hour) * 3600 + static_cast<std::int64_t>(tm.tm_min) * 60
                              + tm.tm_sec;
    const SYSTEMTIME local = system_time_of(wall);
    TIME_ZONE_INFORMATION zone{};
    SYSTEMTIME utc{};
    // Stays in force when the zone cannot be applied: the wall-clock time is then taken as UTC, in
    // step with the fallback in local_calendar.
    std::int64_t t = wall;
    if (zone_for_year(local.wYear, zone) && ::TzSpecificLocalTimeToSystemTime(&zone, &local, &utc))
        t = unix_seconds_of(utc);
    // Writes the normalised fields back, with weekday, day of the year and daylight flag worked
    // out from the final moment.
    tm = local_calendar(static_cast<std::time_t>(t));
    return static_cast<std::time_t>(t);
}

std::string host_name()
{
    wchar_t buf[256];
    // Goes in as the capacity in characters and comes back as the length without the terminator,
    // which is why it can bound the view below.
    DWORD size = sizeof buf / sizeof buf[0];
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
    return to_utf8(std::wstring_view(buf, size));
}

void on_termination_request(void (*handler)(int))
{
    // The C runtime turns Ctrl+C and Ctrl+Break into SIGINT and SIGBREAK; nothing on Windows
    // sends SIGTERM to another process, so a stop arrives through the stop file instead.
    std::signal(SIGTERM, handler);
    // The C runtime sets a signal back to its default action before it calls the handler, and it
    // runs the SIGINT handler on a thread of its own.
    std::signal(SIGINT, handler);
    std::signal(SIGBREAK, handler);
}

void use_utf8_console()
{
    ::SetConsoleOutputCP(CP_UTF8);
}

// Has three outcomes: a filled identity, one without `exists` set when the file or its folder is
// missing, and nullopt when the question could not be answered. The backup flag in the open call
// lets it work on folders too.
std::optional<FileIdentity> file_identity(const fs::path& path)
{
    // Opened for its attributes only, sharing everything, so it never stands in the way of a
    // writer replacing the file.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileIdentity{};
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    FileIdentity id;
    id.exists = true;
    id.device = info.dwVolumeSerialNumber;
    // The file index belongs to the file and not to its name, so together with the volume it can
    // show that another file now stands at the same path.
    id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t written =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    id.mtime_ns = static_cast<std::int64_t>(written) * 100;
    return id;
}

void make_private_dirs(const fs::path& dir)
{
    // The per-user application-data folder already carries a user-only access list, which
    // folders created in it inherit.
    if (dir.empty()) return;
    // The non-throwing form leaves the wording of the error to the code below. Folders that
    // already exist are not an error.
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Worded as on other systems: the message reaches the user.
    if (ec) throw fs::filesystem_error("cannot create folder", dir, ec);
}

std::string read_whole_file(const fs::path& path)
{
    // Shared for deletion too: a reader never stands in the way of a writer's atomic replace.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open", path);
    std::string out;
    LARGE_INTEGER size{};
    // The size only saves reallocations. The loop reads until ReadFile returns no bytes, so a file
    // that grows or shrinks meanwhile is still read to its real end.
    if (::GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            ::CloseHandle(h);
            throw_error(err, "cannot read", path);
        }
        if (n == 0) break;
        out.append(chunk, n);
    }
    ::CloseHandle(h);
    return out;
}

// Writes a temporary file, closes it and renames it over the target. The temporary file lies in
// the target's own folder because this rename does not copy between volumes. When a step fails, it
// is deleted and the target is left in place.
void replace_file_atomically(const fs::path& target, std::string_view data, std::string_view temp_prefix,
                             std::string_view temp_suffix, bool flush)
{
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = L".";
    std::wstring prefix(temp_prefix.begin(), temp_prefix.end());
    std::wstring suffix(temp_suffix.begin(), temp_suffix.end());
    fs::path tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = dir / (prefix + random_hex(16) + suffix);
        h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a name already taken is worth another draw; a missing folder or denied access would
        // fail the same way each time.
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot create temporary file in", dir);
    // The flush comes before the rename, so that the target's name does not come to stand for data
    // still waiting in the cache.
    bool ok = write_all(h, data) && (!flush || ::FlushFileBuffers(h));
    // Saved before the handle is closed. The close must come before the rename, since the file was
    // opened without sharing and would block it.
    DWORD err = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (ok) ok = replace_by_rename(tmp, target, move_flags, err);
    if (!ok) {
        ::DeleteFileW(tmp.c_str());
        throw_error(err, "cannot replace", target);
    }
}

// CREATE_NEW checks and creates in one step, so of several processes racing for the name only one
// gets true.
bool create_file_exclusive(const fs::path& path, std::string_view data)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
        throw_last_error("cannot create", path);
    }
    bool ok = write_all(h, data);
    DWORD err = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    // A partly written file would make later calls return false as if the work were done, so it is
    // removed.
    if (!ok) {
        ::DeleteFileW(path.c_str());
        throw_error(err, "cannot write", path);
    }
    return true;
}

void append_to_file(const fs::path& path, std::string_view data, bool flush)
{
    // Append-only access makes every write land at the current end, even with other writers.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open", path);
    // NTFS journals the file's folder entry with its metadata, which the flush writes out.
    bool ok = write_all(h, data) && (!flush || ::FlushFileBuffers(h));
    DWORD err = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (!ok) throw_error(err, "cannot write", path);
}

void AppendFile::open()
{
    HANDLE h = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open", path_);
    // Kept as an integer in which a negative value means closed; INVALID_HANDLE_VALUE is -1 and
    // has been ruled out above.
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

void AppendFile::append(std::string_view data, bool flush_now)
{
    // The file is opened on first use, and again after a failed write or flush, both of which
    // close it.
    if (handle_ < 0) open();
    if (!write_all(reinterpret_cast<HANDLE>(handle_), data)) {
        const DWORD err = ::GetLastError();
        close();
        throw_error(err, "cannot write", path_);
    }
    if (flush_now) flush();
}

void AppendFile::flush()
{
    // With nothing open this opens the file, and creates it if it is missing.
    if (handle_ < 0) open();
    // NTFS journals the file's folder entry with its metadata, which the flush writes out.
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
        const DWORD err = ::GetLastError();
        close();
        throw_error(err, "cannot write", path_);
    }
    // Reached only after a successful flush; a failure throws and leaves the mark as it was.
    entry_unsynced_ = false;
}

void AppendFile::close() noexcept
{
    if (handle_ < 0) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

FileLock::FileLock(const fs::path& lock_file)
{
    make_private_dirs(lock_file.parent_path());
    int fd = -1;
    // Sharing is left open so that rivals meet at the lock and can wait, instead of failing here.
    // _O_NOINHERIT keeps the descriptor out of child processes.
    if (::_wsopen_s(&fd, lock_file.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                    _S_IREAD | _S_IWRITE) != 0)
        throw_errno(errno, "cannot open", lock_file);
    // A byte-range lock needs a byte to lock.
    if (::_filelengthi64(fd) == 0) {
        // Two processes may both find the file empty. Append mode puts the second byte after the
        // first, and only byte 0 is locked, so the extra one does not matter.
        const char zero = 0;
        ::_write(fd, &zero, 1);
        ::_commit(fd);
    }
    // Waits without a limit. _locking works from the current position, so each round goes back to
    // byte 0 first.
    for (;;) {
        ::_lseek(fd, 0, SEEK_SET);
        if (::_locking(fd, _LK_NBLCK, 1) == 0) break;
        int err = errno;
        // These codes mean that someone else holds the byte. Other errors close the descriptor and
        // throw, with errno saved beforehand.
        if (err == EACCES || err == EDEADLOCK || ::GetLastError() == ERROR_LOCK_VIOLATION) {
            std::this_thread::sleep_for(_LOCK_POLL_SECONDS);
            continue;
        }
        ::_close(fd);
        throw_errno(err, "cannot lock", lock_file);
    }
    // Set last: a constructor that throws gets no destructor call, so the failure path above
    // closes the descriptor itself.
    handle_ = fd;
}

// Unlocks the same byte 0 before closing, so waiters need not depend on when the system drops the
// lock. A second call does nothing, and the lock file stays on disk.
void FileLock::release() noexcept
{
    if (handle_ < 0) return;
    int fd = static_cast<int>(handle_);
    ::_lseek(fd, 0, SEEK_SET);
    ::_locking(fd, _LK_UNLCK, 1);
    ::_close(fd);
    handle_ = -1;
}

}  // namespace sortwell

#endif  // _WIN32
