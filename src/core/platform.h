#pragma once
// Operating-system services the routing core and the control panel share: which system this
// is, process liveness, the user's folders, and the file primitives behind the state files
// (exclusive locks, durable atomic replace, single-write appends). One implementation per
// system family lives in platform_posix.cpp and platform_win.cpp.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sortwell {

enum class Platform { Windows, MacOS, Other };

// The platform identifier of this build: "win32", "darwin" or "linux" (or another lower-case
// system name).
std::string_view platform_identifier();
// Windows when the identifier begins with "win"; macOS when it is "darwin"; else Other.
Platform platform_from_identifier(std::string_view identifier);
// The platform of this build.
Platform current_platform();

// The value of an environment variable when it is set and not empty (UTF-8; on Windows read
// as wide characters).
std::optional<std::string> env_value(const char* name);
// Sets an environment variable of this process (and of the children it starts); nullopt
// removes it.
void set_env_value(const char* name, const std::optional<std::string>& value);
// The same for a variable that names a folder or file (wide-character aware on Windows).
std::optional<std::filesystem::path> env_path(const char* name);

// The user's home folder.
std::filesystem::path home_dir();
// The running executable's own path (empty when it cannot be found).
std::filesystem::path executable_path();

// This process's id.
std::int64_t current_pid();
// Whether a process with this id is alive. Never fails; ids below 1 are never alive.
bool process_exists(std::int64_t pid);

// The local calendar time of a Unix time in this computer's time zone. On Windows that is the
// zone of the system settings: the C runtime would read TZ, and only in a format of its own.
std::tm local_calendar(std::time_t t);
// The Unix time of a local calendar time, as std::mktime: fields out of range carry over,
// tm_isdst = -1 lets the zone decide, and `tm` comes back normalised with its weekday.
std::time_t unix_from_local_calendar(std::tm& tm);

// The computer's host name; empty when it cannot be found.
std::string host_name();

// Calls `handler` (which must only set a lock-free flag) when the process is asked to end:
// SIGTERM or SIGINT, and on Windows also Ctrl+Break. A request interrupts a blocking wait
// where the system allows it, so a request in flight sees the flag at once.
void on_termination_request(void (*handler)(int));

// Standard output and error show UTF-8 text when they are a console (on Windows the console's
// code page is switched; elsewhere the terminal already does). A console that cannot be
// switched is left as it is.
void use_utf8_console();

// What identifies a file's content without reading it: a replaced file is another file (the
// inode, or on Windows the file index), a rewritten one has another size or write time.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` now; nullopt when it cannot be examined (other than not
// existing, which is an identity of its own).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Creates `dir` and any missing parents; folders it creates are readable by the user only.
// Throws std::filesystem::filesystem_error on failure.
void make_private_dirs(const std::filesystem::path& dir);

// The whole content of a file, read in one go. Throws std::system_error on failure.
std::string read_whole_file(const std::filesystem::path& path);

// Replaces `target` with a file holding `data`, atomically and durably: a new temporary file
// "{temp_prefix}{unique}{temp_suffix}" in the same folder (created exclusively, user-only),
// written, flushed to disk, renamed over the target, and the folder flushed. Without `flush`
// nothing is forced to disk: the replacement survives the process being killed but perhaps not
// a power loss, for a fraction of the cost. The temporary file never survives a failure. Throws
// std::system_error; the target is then unchanged.
void replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                             std::string_view temp_prefix, std::string_view temp_suffix, bool flush = true);

// Creates `path` exclusively (user-only) holding `data`. Returns false when it already exists;
// throws std::system_error on any other failure.
[[nodiscard]] bool create_file_exclusive(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path` (created user-only when missing) with a single write, so lines that
// processes append at the same time never interleave. With `flush` the data is on disk when it
// returns, and so is the file's entry in its folder. Throws std::system_error.
void append_to_file(const std::filesystem::path& path, std::string_view data, bool flush = false);

// An exclusive inter-process lock held on a lock file for the object's lifetime. Blocks until
// acquired. The lock file is created when missing and never deleted.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lock_file);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    void release() noexcept;
    std::intptr_t handle_ = -1;
};

}  // namespace sortwell
