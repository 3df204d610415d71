// Data-file access for the diagnostics archive on POSIX systems: openat component by component
// with O_NOFOLLOW, O_NONBLOCK so that a FIFO never blocks the open, and fstat on what was opened.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "control_panel/diagnostics_files.h"

namespace sortwell::diagnostics {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const std::string& what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// Owns one descriptor and closes it at the end of its scope, so an exception between two opens
// leaks nothing. -1 means empty, and a move leaves the source at -1 so that no descriptor is
// closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        // Moving an object onto itself would otherwise close the descriptor it is about to keep.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    void reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder base/relative opened as a directory, no component of `relative` followed as a link.
Fd open_folder(const fs::path& base, const fs::path& relative)
{
    // The base folder may itself be a link, as O_NOFOLLOW is not given here; the rule against
    // links starts with the components of `relative`.
    Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail(errno, base.string());
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        // A ".." would climb out of the base without any link being involved.
        if (part == "..") fail(EINVAL, (base / relative).string());
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link gives ELOOP (or ENOTDIR with O_DIRECTORY on some systems).
        if (next.get() < 0) fail(errno, (base / relative).string());
        // The next step starts from this descriptor, not from a path, so renaming a folder already
        // passed cannot redirect it. For "logs/old" the base is opened, then "logs" in it, then
        // "old" in that; each assignment closes the parent.
        dir = std::move(next);
    }
    return dir;
}

}  // namespace

PathInfo examine(const fs::path& path)
{
    PathInfo info;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that an earlier component is no folder, so nothing can be at the path;
        // both cases keep the default Kind::Missing.
        if (errno == ENOENT || errno == ENOTDIR) return info;
        info.kind = PathInfo::Kind::Error;
        info.error = std::error_code(errno, std::generic_category());
        return info;
    }
    if (S_ISLNK(st.st_mode)) info.kind = PathInfo::Kind::Link;
    else if (S_ISREG(st.st_mode)) info.kind = PathInfo::Kind::Regular;
    else if (S_ISDIR(st.st_mode)) info.kind = PathInfo::Kind::Directory;
    else info.kind = PathInfo::Kind::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    return info;
}

std::vector<std::string> list_folder(const fs::path& base, const fs::path& relative)
{
    Fd dir = open_folder(base, relative);
    DIR* d = ::fdopendir(dir.get());
    if (!d) fail(errno, (base / relative).string());
    // The stream owns the descriptor only once fdopendir has succeeded; had it failed, `dir` would
    // still have closed it.
    dir.release();  // closedir closes it
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is zeroed before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    // Saved first, since closedir may change errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) fail(err, (base / relative).string());
    std::sort(names.begin(), names.end());
    return names;
}

struct SourceFile::Impl {
    Fd fd;
};

SourceFile::SourceFile(const fs::path& base, const fs::path& relative) : impl_(std::make_unique<Impl>())
{
    const fs::path name = relative.filename();
    // A path such as "logs/" has an empty filename() and is refused here.
    if (name.empty() || name == "." || name == "..") fail(EINVAL, (base / relative).string());
    Fd dir = open_folder(base, relative.parent_path());
    Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) fail(errno, (base / relative).string());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail(errno, (base / relative).string());
    // What was opened, not what the name showed a moment earlier, must be a regular file.
    if (!S_ISREG(st.st_mode)) fail(EINVAL, (base / relative).string() + " is not a regular file");
    // Non-blocking mode was wanted for the open alone. When fcntl fails the flag just stays set.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Handed over only after the checks; until then an exception closes the descriptor through the
    // local Fd.
    impl_->fd = std::move(file);
}

SourceFile::~SourceFile() = default;

std::size_t SourceFile::read(char* buffer, std::size_t n)
{
    for (;;) {
        const ssize_t got = ::read(impl_->fd.get(), buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal that interrupts the read before any byte arrived is no failure, so the read is
        // repeated.
        if (errno != EINTR) fail(errno, "read");
    }
}

void SourceFile::rewind()
{
    if (::lseek(impl_->fd.get(), 0, SEEK_SET) < 0) fail(errno, "seek");
}

}  // namespace sortwell::diagnostics

#endif
