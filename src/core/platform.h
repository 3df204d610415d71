#pragma once
// Operating-system services the routing core and the control panel share: which system this
// is, process liveness, the user's folders, and the file primitives behind the state files
// (exclusive locks, durable atomic replace, single-write appends). One implementation per
// system family lives in platform_posix.cpp and platform_win.cpp.

#include <cstdint>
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

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_value(const char* name);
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
