// POSIX systems (Linux, macOS, BSD).
#ifndef _WIN32

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "core/platform.h"

#include "core/append_file.h"

namespace fs = std::filesystem;

namespace sortwell {

namespace {

// The error number is a parameter, not read from errno here, because callers often close or delete
// a file first, which may overwrite errno.
[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path)
{
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// Writes everything, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves on by what was taken: of 10 bytes with 6 written, the next round
        // offers the last 4. After a failure the bytes already written stay in the file, and errno
        // is that of the failed write.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// `mode` matters just for calls that pass O_CREAT.
int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void sync_directory(const fs::path& dir)
{
    // Makes the rename itself durable. Some file systems refuse fsync on folders; the rename
    // has happened either way, so a failure here is not the caller's failure.
    int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string_view platform_identifier()
{
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "posix";
#endif
}

std::optional<std::string> env_value(const char* name)
{
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so callers fall back as if it were missing. The value is
    // copied because a later setenv may invalidate getenv's pointer.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

void set_env_value(const char* name, const std::optional<std::string>& value)
{
    // The 1 makes setenv overwrite a value that is already there.
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

std::optional<fs::path> env_path(const char* name)
{
    if (auto v = env_value(name)) return fs::path(*v);
    return std::nullopt;
}

fs::path home_dir()
{
    // HOME wins over the account database, so a process can be pointed at another home by its
    // environment.
    if (auto home = env_path("HOME")) return *home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // pw_dir points into `buf`, so the path must be copied out before the buffer goes. A failed
    // look-up, also one whose entry does not fit the buffer, falls through to "/".
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return fs::path(result->pw_dir);
    return fs::path("/");
}

fs::path executable_path()
{
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // The first call, with no buffer, just reports the size needed; the second fills the buffer.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    std::error_code ec;
    // Resolves symbolic links; if that fails the unresolved path is still returned. c_str() ends
    // the text at its terminator, which the buffer's size includes.
    fs::path p = fs::canonical(fs::path(buf.c_str()), ec);
    return ec ? fs::path(buf.c_str()) : p;
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

std::int64_t current_pid()
{
    return static_cast<std::int64_t>(::getpid());
}

bool process_exists(std::int64_t pid)
{
    // 0 and negative ids would address process groups, not one process.
    if (pid < 1 || pid > INT_MAX) return false;
    // Signal 0 delivers nothing and just runs kill's checks. The range test above keeps the cast
    // from changing the id: with a 32-bit pid_t, 4294967297 would turn into 1.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::tm local_calendar(std::time_t t)
{
    std::tm tm{};
    // Fills the caller's own struct, where localtime would return a static one shared between
    // threads.
    localtime_r(&t, &tm);
    return tm;
}

std::time_t unix_from_local_calendar(std::tm& tm)
{
    return std::mktime(&tm);
}

std::string host_name()
{
    char buf[256] = {};
    // One byte less than the buffer, which starts zeroed, so even a cut-off name ends in a
    // terminator.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

void on_termination_request(void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the signal interrupts the wait inside a request in flight, so the HTTP
    // client looks at the abort flag at once rather than at its next idle tick.
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void use_utf8_console() {}

std::optional<FileIdentity> file_identity(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means a part of the path is a file, so nothing can exist below it. Both cases
        // give the default identity with `exists` false, which lets a caller comparing identities
        // notice a file appearing or vanishing.
        if (errno == ENOENT || errno == ENOTDIR) return FileIdentity{};
        return std::nullopt;
    }
    FileIdentity id;
    id.exists = true;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
    return id;
}

void make_private_dirs(const fs::path& dir)
{
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    // Parents are made first, by recursion. The `parent != dir` test stops it at the root, whose
    // parent is itself. With "a/b/" the parent is "a/b", so the recursion makes the folder and the
    // mkdir below finds it existing, which is accepted.
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) make_private_dirs(parent);
    if (::mkdir(dir.c_str(), 0700) == 0) {
        ::chmod(dir.c_str(), 0700);  // whatever the umask
        return;
    }
    int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return;  // made by someone else meanwhile
    throw fs::filesystem_error("cannot create folder", dir, std::error_code(err, std::generic_category()));
}

std::string read_whole_file(const fs::path& path)
{
    int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "cannot open", path);
    auto fail = [&](int err) {
        ::close(fd);
        throw_errno(err, "cannot read", path);
    };
    // Read straight into the string at its known size; then whatever the file grew by since.
    struct stat st {};
    // A size of 0, as files under /proc report, or a failed fstat is no error: the content is then
    // gathered by the second loop.
    std::size_t want = (::fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<std::size_t>(st.st_size) : 0;
    std::string out(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    // If the file shrank, end of file was already met and there is nothing more to read. If it had
    // 100 bytes and grew to 120, the first loop reads 100 and this one appends 20.
    if (got == want) {
        char chunk[16384];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(errno);
            if (n == 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

void replace_file_atomically(const fs::path& target, std::string_view data, std::string_view temp_prefix,
                             std::string_view temp_suffix, bool flush)
{
    // The temporary file must be in the target's own folder, since rename cannot cross file
    // systems. A bare file name has an empty parent, which stands for the current folder.
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / (std::string(temp_prefix) + "XXXXXX" + std::string(temp_suffix))).string();
    // mkstemps replaces the XXXXXX in place, so from here `tmpl` holds the real name. The suffix
    // length tells it where the X's end.
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(temp_suffix.size()));
    if (fd < 0) throw_errno(errno, "cannot create temporary file in", dir);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto fail = [&](int err, const std::string& what) {
        // After the close further down, `fd` is -1, so a later failure removes the temporary file
        // without closing a descriptor number that may by then belong to another file.
        if (fd >= 0) ::close(fd);
        ::unlink(tmpl.c_str());
        throw_errno(err, what, fs::path(tmpl));
    };
    if (::fchmod(fd, 0600) != 0) fail(errno, "cannot set mode of");
    if (!write_all(fd, data)) fail(errno, "cannot write");
    // The data must be on disk before the rename makes it the target, or a power loss could
    // leave an empty target behind.
    if (flush && ::fsync(fd) != 0) fail(errno, "cannot flush");
    // The close is checked before the rename because some file systems report a write error only
    // here; the target is still untouched then.
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail(errno, "cannot close");
    if (::rename(tmpl.c_str(), target.c_str()) != 0) fail(errno, "cannot replace " + target.string() + " with");
    if (flush) sync_directory(dir);
}

bool create_file_exclusive(const fs::path& path, std::string_view data)
{
    // O_EXCL makes the existence check and the creation one step, so of several processes trying
    // at once a single one succeeds.
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw_errno(errno, "cannot create", path);
    }
    ::fchmod(fd, 0600);
    bool ok = write_all(fd, data);
    // Saved before close, which could overwrite the errno of a failed write.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // A partly written file is removed; left behind, it would make the next attempt return false
    // as if the file had been properly created.
    if (!ok) {
        ::unlink(path.c_str());
        throw_errno(err, "cannot write", path);
    }
    return true;
}

namespace {

// Opens `path` for appending, made user-only when missing; `created` tells whether this call
// made it (its entry in its folder is then not on disk yet). -1 with errno on failure.
int open_for_append(const fs::path& path, bool& created)
{
    created = false;
    // Tried without O_CREAT first, then with O_EXCL, because a plain O_CREAT would not tell who
    // made the file. If another process makes it between the two calls, the third open takes that
    // file and `created` stays false.
    int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    return fd;
}

void sync_parent(const fs::path& path)
{
    // A bare file name has no parent path; its entry is in the current folder.
    sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

}  // namespace

void append_to_file(const fs::path& path, std::string_view data, bool flush)
{
    // Whether this call made the file: then its folder entry must be flushed too.
    bool created = false;
    int fd = open_for_append(path, created);
    if (fd < 0) throw_errno(errno, "cannot open", path);
    bool ok = write_all(fd, data) && (!flush || ::fdatasync(fd) == 0);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) throw_errno(err, "cannot write", path);
    if (flush && created) sync_parent(path);
}

void AppendFile::open()
{
    bool created = false;
    int fd = open_for_append(path_, created);
    if (fd < 0) throw_errno(errno, "cannot open", path_);
    handle_ = fd;
    // Once set, the mark outlives a close and reopen. The second open finds the file existing and
    // reports `created` false, yet the folder entry may still need flushing.
    entry_unsynced_ = entry_unsynced_ || created;
}

void AppendFile::append(std::string_view data, bool flush_now)
{
    // Opened at first use and again after a failure, since each failure below closes the handle.
    if (handle_ < 0) open();
    if (!write_all(static_cast<int>(handle_), data)) {
        // Kept before close(), which may change errno.
        const int err = errno;
        close();
        throw_errno(err, "cannot write", path_);
    }
    if (flush_now) flush();
}

void AppendFile::flush()
{
    if (handle_ < 0) open();
    if (::fdatasync(static_cast<int>(handle_)) != 0) {
        const int err = errno;
        close();
        throw_errno(err, "cannot write", path_);
    }
    // The folder is flushed once per created file, after the data; later flushes skip this cost.
    if (entry_unsynced_) {
        sync_parent(path_);
        entry_unsynced_ = false;
    }
}

void AppendFile::close() noexcept
{
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

FileLock::FileLock(const fs::path& lock_file)
{
    // Returns at once for a bare file name, whose parent path is empty.
    make_private_dirs(lock_file.parent_path());
    int fd = open_retrying(lock_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(errno, "cannot open", lock_file);
    // The lock belongs to this open descriptor, not to the process: a second FileLock on the same
    // file waits for the first even within one thread, so a holder must not take it again. A
    // signal does not end the wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw_errno(err, "cannot lock", lock_file);
    }
    handle_ = fd;
}

void FileLock::release() noexcept
{
    // Makes a second call, or one on a moved-from lock, do nothing.
    if (handle_ < 0) return;
    int fd = static_cast<int>(handle_);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    handle_ = -1;
}

}  // namespace sortwell

#endif  // !_WIN32
