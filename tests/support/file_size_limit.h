#pragma once
// A full disk played by a limit on the size of the files this process writes.

#include <cstdint>

namespace sortwell::testing {

// For its lifetime, a write past `bytes` into any file fails partway, as on a full disk. Only
// where the system has such a limit for a process (POSIX's RLIMIT_FSIZE); active() is false on
// Windows, where tests that need it are skipped.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return active_; }

private:
    bool active_ = false;
    std::uint64_t previous_ = 0;
    void (*previous_handler_)(int) = nullptr;
};

}  // namespace sortwell::testing
