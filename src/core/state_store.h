#pragma once
// The routing state files (state.json for live routing, state.dry_run.json for test mode):
// their inter-process lock, atomic writes, loading with repair, saving with the revision merge
// that lets a manual rotation change win over the engine's own advance, and the refresh of the
// rotation fields before each decision. Also the routing core's start-up guard and its
// single-instance lock file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json_util.h"
#include "core/platform.h"

namespace sortwell {

// Scoped exclusive lock for the state file `path`, held on "{path}.lock" (never on the JSON
// file itself, so lock-free readers are never blocked). Blocks until acquired.
[[nodiscard]] FileLock state_file_lock(const std::filesystem::path& path);

// Writes `data` atomically: sorted keys, two-space indentation, UTF-8 kept, final line feed,
// through a ".state_*.json" temporary file in the same folder. The caller holds the lock.
void atomic_write_json(const std::filesystem::path& path, const json& data);

// schema_version 1, empty sticky, active null, ptr 0.
json default_state();

// The state of that mode, repaired; the default state when the file is missing or unusable.
json load_runtime_state(bool dry_run);

// Saves the engine's state under the lock. When the file on disk has a higher state_revision
// than `state` (a manual change since the engine's last refresh), the disk's ptr and
// rr_next_general and its revision are kept; otherwise the revision goes up by one.
void save_runtime_state(const json& state, bool dry_run);

// The rotation fields at the top level of a state document's text, as stored (nothing
// repaired), read without building its maps, which can hold hundreds of thousands of entries.
// The one reader of them for the engine's refresh and save and for the activity panel.
struct RotationFields {
    bool object = false;  // the text is a JSON object
    std::optional<json> revision;  // "state_revision"
    std::optional<json> ptr;
    std::optional<json> next;      // "rr_next_general"
};
enum class RotationRead {
    whole_document,  // the whole text must be a JSON object; a repeated key: the last one counts
    // Stops once "ptr" and "rr_next_general" are both found (written sorted, they come before
    // the sticky map); the text must still end the object. Without "state_revision".
    until_found,
};
// A text that is not a JSON object gives no fields.
RotationFields read_rotation_fields(std::string_view text, RotationRead how = RotationRead::whole_document);

// Brings ptr, rr_next_general and state_revision of `state` up to date when the file on disk
// has a higher revision. Returns `state`.
json& refresh_rotation_state(json& state, bool dry_run);

// A manual change of the rotation (the activity panel's reset and skip): under one hold of
// the lock, loads the file as it is, applies `change`, and writes it back with the disk's
// revision + 1 so that the engine's next refresh or save sees it. Returns what was written.
json apply_manual_state_change(bool dry_run, const std::function<void(json&)>& change);

// Start-up guard: arranges for release_lock() to run at process exit, then ends the process
// with status 1 (after printing the guard line) unless SORTWELL_OK is exactly "1".
void run_startup_guard();

// Single-instance lock .sortwell.lock in the data directory, holding this process's id. When
// it names another live process: prints "❌ Sortwell already running." and exits with 1.
void acquire_lock();
// Deletes .sortwell.lock; ignores every error.
void release_lock();

}  // namespace sortwell
