#pragma once
// runtime_status.json: the engine's report to the control panel (state, notes, errors, the
// sign-in code). Every write merges the given members into the document on disk; members are
// never removed. Writes take no lock and never fail: the last writer wins.

#include <filesystem>

#include "core/json_util.h"

namespace sortwell::graph {

// Whether a write also stamps "updated_ts" (the sign-in's writes do, the run loop's do not).
enum class StampUpdated { no, yes };

// Merges `members` into the document at `path`: an existing JSON object is kept (members keep
// their place, new ones are appended); a missing, unreadable or non-object file starts empty.
// Replaced whole, so never read half written; two-space indentation, non-ASCII escaped, a final
// line feed.
// Every failure is ignored.
void write_runtime_status(const std::filesystem::path& path, const ojson& members,
                          StampUpdated stamp = StampUpdated::yes);
// The same on runtime_status.json in the data directory.
void write_runtime_status(const ojson& members, StampUpdated stamp = StampUpdated::yes);

}  // namespace sortwell::graph
