// Data-file access for the diagnostics archive on Windows: reparse points (links, junctions)
// are looked for on every component before the file is opened.
#ifdef _WIN32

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

std::int64_t unix_seconds(fs::file_time_type t)
{
    using namespace std::chrono;
    return duration_cast<seconds>(clock_cast<system_clock>(t).time_since_epoch()).count();
}

void check_no_link(const fs::path& base, const fs::path& relative)
{
    fs::path p = base;
    for (const auto& part : relative) {
        if (part == "..") fail(std::errc::invalid_argument, (base / relative).string());
        p /= part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p, ec))) fail(std::errc::too_many_symbolic_link_levels, p.string());
        if (ec) throw std::system_error(ec, p.string());
    }
}

}  // namespace

PathInfo examine(const fs::path& path)
{
    PathInfo info;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return info;
        info.kind = PathInfo::Kind::Error;
        info.error = ec;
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
    if (!ec) info.mtime = unix_seconds(t);
    return info;
}

std::vector<std::string> list_folder(const fs::path& base, const fs::path& relative)
{
    check_no_link(base, relative);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base / relative)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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
    if (!fs::is_regular_file(fs::symlink_status(base / relative)))
        fail(std::errc::invalid_argument, (base / relative).string() + " is not a regular file");
    impl_->f = _wfopen((base / relative).c_str(), L"rb");
    if (!impl_->f) fail(std::errc::permission_denied, (base / relative).string());
}

SourceFile::~SourceFile() = default;

std::size_t SourceFile::read(char* buffer, std::size_t n)
{
    const std::size_t got = std::fread(buffer, 1, n, impl_->f);
    if (got == 0 && std::ferror(impl_->f)) fail(std::errc::io_error, "read");
    return got;
}

void SourceFile::rewind()
{
    std::clearerr(impl_->f);
    if (std::fseek(impl_->f, 0, SEEK_SET) != 0) fail(std::errc::io_error, "seek");
}

}  // namespace sortwell::diagnostics

#endif
