#pragma once
// The token cache file in its protected form, shared by the engine and the control panel:
// MAGIC followed by the cache text encrypted for the current user. Reads, merges and writes
// happen under a process lock and the file's inter-process lock; a save merges this
// process's changes into what is on disk (three-way, against the state it loaded), so tokens
// another process obtained meanwhile survive. A plain cache left from earlier is converted on
// the first load. Load and save never fail: problems become warnings on standard error.
//
// When protection fails while a protection service is there (a locked keyring whose prompt the
// user dismissed), the file is left alone for the rest of the run: its tokens are kept in
// memory, that is said once, and the next start tries again. Plain text is written only when
// there is no service at all.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_util.h"
#include "graph/data_protector.h"
#include "graph/token_cache.h"

namespace sortwell::graph::protected_cache {

// 17 ASCII characters and one zero byte.
inline constexpr std::string_view MAGIC{"Xfhwgapm-KXVIC-b6\0", 18};

// The file's content cannot be used: not UTF-8, not unprotectable, not a valid cache.
class CacheFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses and validates a cache state; throws CacheFormatError.
ojson parse_state(std::string_view text);
// Validates a parsed state; throws CacheFormatError("Invalid token cache").
void validate_state(const ojson& state);

// Merges this process's changes (from `baseline` to `current`) into `disk` and returns it:
// entries it removed are removed, entries it added or changed are taken from `current`,
// everything else stays as on disk.
ojson merge_states(ojson disk, const ojson& baseline, const ojson& current);

// What one run of a program keeps about its cache files besides the files: one protector per
// file, so the user is asked at most once, and the state of a file that could not be protected.
// A process has one (this_run()); a test makes another to stand for the next start.
class CacheRun {
public:
    CacheRun();
    ~CacheRun();
    CacheRun(const CacheRun&) = delete;
    CacheRun& operator=(const CacheRun&) = delete;

    struct Files;  // protected_cache.cpp
    Files& files() { return *files_; }

private:
    std::unique_ptr<Files> files_;
};

CacheRun& this_run();

TokenCache load(const std::filesystem::path& path, CacheRun& run = this_run());
void save(const std::filesystem::path& path, TokenCache& cache, CacheRun& run = this_run());

}  // namespace sortwell::graph::protected_cache
