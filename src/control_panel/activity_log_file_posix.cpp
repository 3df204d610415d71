// Positional reads of the routing log on POSIX systems.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "control_panel/activity_log_file.h"

namespace sortwell::activity {

namespace {

LogStamp stamp_of(const struct stat& st)
{
    LogStamp s;
    s.exists = true;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.file_id = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    // Whole seconds and the nanosecond remainder become one count: 5 s and 20 ns give
    // 5,000,000,020. It has to count from the Unix epoch, because stamp_settled() subtracts it
    // from the system clock.
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return s;
}

}  // namespace

LogStamp log_stamp(const std::filesystem::path& path)
{
    struct stat st {};
    // stat() follows symbolic links, so a linked log gets its target's stamp. A directory or pipe
    // counts as no log.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return stamp_of(st);
}

std::optional<LogFile> LogFile::open(const std::filesystem::path& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Checked on the descriptor, so the verdict holds for the file that will be read even if the
    // path is renamed meanwhile. No LogFile owns fd yet, so a refusal must close it here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return LogFile(fd);
}

LogFile::~LogFile()
{
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

LogFile::LogFile(LogFile&& other) noexcept : handle_(other.handle_)
{
    // Leaves the source without a descriptor; otherwise both destructors would close the same one.
    other.handle_ = -1;
}

LogStamp LogFile::stamp() const
{
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return {};
    return stamp_of(st);
}

std::size_t LogFile::read_at(std::uint64_t offset, char* out, std::size_t n) const
{
    std::size_t done = 0;
    while (done < n) {
        // pread() may return less than asked: if 60 of 100 bytes arrive, the next round asks for
        // 40 at offset + 60.
        ssize_t got = ::pread(static_cast<int>(handle_), out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read the routing log");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace sortwell::activity

#endif  // !_WIN32
