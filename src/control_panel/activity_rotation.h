#pragma once
// The general rotation as the activity panel shows and adjusts it: a snapshot of who is in the
// pool and who is next (the same choice the decision engine makes), the texts of the rotation
// card, and the two manual actions, Reset and Skip, which change the routing state under the
// state lock and leave a manual action entry in the routing log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace sortwell::activity {

// The panel's mode, read as the engine reads it: a missing "dry_run" means test mode, so Reset
// and Skip change the state file the engine is routing with.
bool panel_test_mode(const ojson& cfg);

// Computed on demand, never stored.
struct RotationSnapshot {
    std::int64_t ptr = 0;                   // the state's "ptr" (0 when absent or unusable)
    std::vector<std::string> pool;          // active people, special-only ones left out, people order
    std::string next_pid;                   // who is next; "" for an empty pool
    std::vector<std::string> excluded_ids;  // active people kept out of the pool by a special rule
    std::string rr_next_general;            // the state's "rr_next_general", trimmed

    bool operator==(const RotationSnapshot&) const = default;
};

// The general rotation now for the state file of that mode. The state file is read without the
// lock (it is only ever replaced whole); a missing or broken one counts as empty.
RotationSnapshot rotation_snapshot(const ojson& cfg, bool test_mode);

// A person as lists show them: "name", or the id when the name is empty or missing.
std::string person_display_name(const ojson& cfg, std::string_view id);

// The pool as rich text: each person's dot and name, the next one in bold square brackets,
// joined by "  →  ". Names are HTML-escaped.
std::string rotation_chain(const ojson& cfg, const std::vector<std::string>& pool, std::string_view next_id);

// Who is due back later: for people with automatic hours who are not active now, a line
// "{name}: {next start}" each, sorted by name, at most 8 (then "…"), or
// "No auto-hours users due back later.".
std::string next_available_tooltip(const ojson& cfg);

// Puts the rotation back to its start: "ptr" 0 and the first person of the pool next. Raises
// the state's revision so a running engine takes it over, and notes a "reset_rotation" entry
// in the routing log. Throws (std::system_error and the like) when the state cannot be written.
void reset_rotation(const ojson& cfg, bool test_mode);

// Moves the rotation on by one from the pointer stored on disk. Returns false, changing
// nothing, when the pool is empty. Notes a "skip_rotation" entry. Throws like reset_rotation.
[[nodiscard]] bool skip_rotation(const ojson& cfg, bool test_mode);

}  // namespace sortwell::activity
