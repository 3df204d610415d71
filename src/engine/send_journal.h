#pragma once
// The durable record of each routed send in progress: one small JSON file per send in the
// data directory's "pending_sends" folder, replaced atomically (and flushed) at every step, so
// that a process killed at any moment leaves either the previous step or the next one.

#include <string>
#include <vector>

#include "core/json_util.h"

namespace sortwell::engine::send_journal {

// Steps of one record, in order.
inline constexpr const char* STEP_DECIDED = "decided";  // no draft id yet: no copy can have left
inline constexpr const char* STEP_DRAFT = "draft";      // draft created, its id recorded (and
                                                        // "send_started" once its send is tried)
inline constexpr const char* STEP_SENT = "sent";        // the send was accepted
inline constexpr const char* STEP_DONE = "done";        // original dealt with and logged

// A fresh record key (32 hex digits).
std::string new_key();

// Writes the record under `key`, replacing any earlier version. Throws on failure.
void write(const std::string& key, const ojson& record);

// Removes the record; a missing one is not an error.
void remove(const std::string& key);

struct Entry {
    std::string key;
    ojson record;
};

// Every record on disk, oldest first. A file that is not a record (unreadable, not a JSON
// object, no original id or step) is removed with a console line.
std::vector<Entry> load_all();

}  // namespace sortwell::engine::send_journal
