// Data-file access for the diagnostics archive on Windows: reparse points (links, junctions)
// are looked for on every component before the file is opened.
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "control_panel/diagnostics_files.h"

namespace sortwell::diagnostics {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::errc err, const std::string& what)
{
    throw std::system_error(std::make_error_code(err), what);
}

// The file clock may count from another epoch than 1970, so the time is moved to the system clock
// first. The cast cuts off the fraction: 1.9 seconds after the epoch gives 1.
std::int64_t unix_seconds(fs::file_time_type t)
{
    using namespace std::chrono;
    return duration_cast<seconds>(file_clock::to_sys(t).time_since_epoch()).count();
}

// The C++ library does not see reparse points (symbolic links, junctions) on Windows; their
// attribute does.
bool is_reparse_point(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Looks at each prefix of the path in turn: for "logs/a.txt" first base/logs, then
// base/logs/a.txt. The base itself is not looked at, so it may be a link. A component that does
// not exist ends the walk with an exception too.
void check_no_link(const fs::path& base, const fs::path& relative)
{
    fs::path p = base;
    for (const auto& part : relative) {
        if (part == "..") fail(std::errc::invalid_argument, (base / relative).string());
        p /= part;
        const DWORD attributes = ::GetFileAttributesW(p.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Read at once, before another system call can replace it.
            const DWORD err = ::GetLastError();
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
                fail(std::errc::no_such_file_or_directory, p.string());
            // Other failures keep their Windows error number, which has its meaning in
            // system_category and not in the generic one.
            throw std::system_error(static_cast<int>(err), std::system_category(), p.string());
        }
        if (is_reparse_point(attributes)) fail(std::errc::too_many_symbolic_link_levels, p.string());
    }
}

}  // namespace

PathInfo examine(const fs::path& path)
{
    PathInfo info;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) {
        // A missing path may show up here as an error or below as the type not_found; both leave
        // the default Kind::Missing.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return info;
        info.kind = PathInfo::Kind::Error;
        info.error = ec;
        return info;
    }
    // Comes before the switch so that a reparse point is reported as Link whatever type the
    // library gives it.
    if (st.type() != fs::file_type::not_found && is_reparse_point(::GetFileAttributesW(path.c_str()))) {
        info.kind = PathInfo::Kind::Link;
        return info;
    }
    switch (st.type()) {
    case fs::file_type::not_found: return info;
    case fs::file_type::symlink: info.kind = PathInfo::Kind::Link; return info;
    case fs::file_type::directory: info.kind = PathInfo::Kind::Directory; return info;
    case fs::file_type::regular: break;
    default: info.kind = PathInfo::Kind::Other; return info;
    }
    info.kind = PathInfo::Kind::Regular;
    info.size = fs::file_size(path, ec);
    const auto t = fs::last_write_time(path, ec);
    // When the time cannot be read, mtime stays 0 and the file still counts as Regular.
    if (!ec) info.mtime = unix_seconds(t);
    return info;
}

std::vector<std::string> list_folder(const fs::path& base, const fs::path& relative)
{
    check_no_link(base, relative);
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." by itself, and the filesystem_error it throws is a
    // std::system_error, as callers expect. Its order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(base / relative)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Closing the FILE also closes the descriptor and the Windows handle below it, so this one pointer
// owns all three.
struct SourceFile::Impl {
    std::FILE* f = nullptr;
    ~Impl()
    {
        if (f) std::fclose(f);
    }
};

SourceFile::SourceFile(const fs::path& base, const fs::path& relative) : impl_(std::make_unique<Impl>())
{
    check_no_link(base, relative);
    const fs::path path = base / relative;
    // Opened as whatever is there now, never through a link, and checked again on the handle: a
    // file swapped for a link after the check above is refused as well.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(std::errc::permission_denied, path.string());
    // The open flag above yields the link itself rather than its target, so the attributes read
    // from the handle show a reparse point if there is one.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || is_reparse_point(info.dwFileAttributes)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        fail(std::errc::invalid_argument, path.string() + " is not a regular file");
    }
    // Ownership climbs in steps, and each failure must close the level reached: h until this call
    // succeeds, then fd, which closes h with it, and after _fdopen the FILE. Binary mode on both
    // levels keeps CR LF pairs and a 0x1A byte as they are in the file, where text mode would
    // alter or stop at them.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        fail(std::errc::permission_denied, path.string());
    }
    impl_->f = ::_fdopen(fd, "rb");
    if (!impl_->f) {
        ::_close(fd);
        fail(std::errc::permission_denied, path.string());
    }
}

SourceFile::~SourceFile() = default;

std::size_t SourceFile::read(char* buffer, std::size_t n)
{
    const std::size_t got = std::fread(buffer, 1, n, impl_->f);
    // fread gives 0 at the end and on an error, and ferror tells which. Bytes that arrived before
    // an error are still returned.
    if (got == 0 && std::ferror(impl_->f)) fail(std::errc::io_error, "read");
    return got;
}

void SourceFile::rewind()
{
    // A remembered error would otherwise make read() throw at the next ordinary end of file.
    std::clearerr(impl_->f);
    if (std::fseek(impl_->f, 0, SEEK_SET) != 0) fail(std::errc::io_error, "seek");
}

}  // namespace sortwell::diagnostics

#endif
