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

[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path)
{
    DWORD err = ::GetLastError();
    throw std::system_error(static_cast<int>(err), std::system_category(), what + " " + path.string());
}

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path)
{
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

bool write_all(HANDLE h, std::string_view data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr)) return false;
        p += written;
        left -= written;
    }
    return true;
}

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
    if (drive && rest) return fs::path(drive->native() + rest->native());
    return fs::path(L"C:\\");
}

fs::path executable_path()
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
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
    if (pid < 1 || pid > 0xFFFFFFFFLL) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    DWORD code = 0;
    BOOL ok = ::GetExitCodeProcess(h, &code);
    ::CloseHandle(h);
    return ok && code == STILL_ACTIVE;
}

void make_private_dirs(const fs::path& dir)
{
    // The per-user application-data folder already carries a user-only access list, which
    // folders created in it inherit.
    if (dir.empty()) return;
    fs::create_directories(dir);
}

std::string read_whole_file(const fs::path& path)
{
    int fd = -1;
    if (::_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0)
        throw_errno(errno, "cannot open", path);
    std::string out;
    long long size = ::_filelengthi64(fd);
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    char chunk[65536];
    for (;;) {
        int n = ::_read(fd, chunk, sizeof chunk);
        if (n < 0) {
            int err = errno;
            ::_close(fd);
            throw_errno(err, "cannot read", path);
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::_close(fd);
    return out;
}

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
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot create temporary file in", dir);
    bool ok = write_all(h, data) && (!flush || ::FlushFileBuffers(h));
    DWORD err = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (ok && !::MoveFileExW(tmp.c_str(), target.c_str(), move_flags)) {
        ok = false;
        err = ::GetLastError();
    }
    if (!ok) {
        ::DeleteFileW(tmp.c_str());
        throw std::system_error(static_cast<int>(err), std::system_category(), "cannot replace " + target.string());
    }
}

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
    if (!ok) {
        ::DeleteFileW(path.c_str());
        throw std::system_error(static_cast<int>(err), std::system_category(), "cannot write " + path.string());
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
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "cannot write " + path.string());
}

void AppendFile::open()
{
    HANDLE h = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open", path_);
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

void AppendFile::append(std::string_view data, bool flush_now)
{
    if (handle_ < 0) open();
    if (!write_all(reinterpret_cast<HANDLE>(handle_), data)) {
        const DWORD err = ::GetLastError();
        close();
        throw std::system_error(static_cast<int>(err), std::system_category(), "cannot write " + path_.string());
    }
    if (flush_now) flush();
}

void AppendFile::flush()
{
    if (handle_ < 0) open();
    // NTFS journals the file's folder entry with its metadata, which the flush writes out.
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
        const DWORD err = ::GetLastError();
        close();
        throw std::system_error(static_cast<int>(err), std::system_category(), "cannot write " + path_.string());
    }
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
    if (::_wsopen_s(&fd, lock_file.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                    _S_IREAD | _S_IWRITE) != 0)
        throw_errno(errno, "cannot open", lock_file);
    // A byte-range lock needs a byte to lock.
    if (::_filelengthi64(fd) == 0) {
        const char zero = 0;
        ::_write(fd, &zero, 1);
        ::_commit(fd);
    }
    for (;;) {
        ::_lseek(fd, 0, SEEK_SET);
        if (::_locking(fd, _LK_NBLCK, 1) == 0) break;
        int err = errno;
        if (err == EACCES || err == EDEADLOCK || ::GetLastError() == ERROR_LOCK_VIOLATION) {
            std::this_thread::sleep_for(_LOCK_POLL_SECONDS);
            continue;
        }
        ::_close(fd);
        throw_errno(err, "cannot lock", lock_file);
    }
    handle_ = fd;
}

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
