#pragma once
// The durable record of each routed send in progress, in one append-only file of the data
// directory (pending_sends.jsonl). Each line is a change to one record: the first holds the
// whole record, later ones only the members that change (null removes one), so a step costs one
// short append; the records are flushed to disk before a copy can leave, once for a whole batch
// of sends. A line cut short by a crash is ignored: its step never completed, and nothing that
// depends on it happened.

#include <string>
#include <vector>

#include "core/json_util.h"

namespace sortwell::engine::send_journal {

// Steps of one record, in order.
inline constexpr const char* STEP_DECIDED = "decided";  // no draft id yet: no copy can have left
inline constexpr const char* STEP_DRAFT = "draft";      // draft created, its id recorded (and
                                                        // "send_started" once its send is tried)
inline constexpr const char* STEP_DONE = "done";        // original dealt with and logged

// A fresh record key (32 hex digits).
std::string new_key();

// Appends a change to the record under `key` (its first change is the whole record); with
// `flush`, on disk before it returns. Throws on failure.
void write(const std::string& key, const ojson& change, bool flush);

// Appends a change that a later run can do without: it may be lost with the process, and that
// run then learns from Graph, the mailbox and the log what the change would have said. It reaches
// the file with the next write(), flush() or close(), in its place among the changes, so a
// batch's changes of this kind cost no write of their own.
void write_later(const std::string& key, const ojson& change);

// Puts every change written so far on disk.
void flush();

// Writes what write_later() left and lets go of the file kept open between writes (the end of a
// batch): whatever else reads, repairs or removes it later meets a closed, whole file.
void close() noexcept;

struct Entry {
    std::string key;
    ojson record;
};

// Every record, in the order they were begun, with their changes applied. A line that is not a
// change to a record, and a record without an original id or a known step, is dropped with a
// console line.
std::vector<Entry> load_all();

// Forgets the records under `keys` (their state is saved): the file keeps only the others, and
// goes when none is left.
void remove(const std::vector<std::string>& keys);

}  // namespace sortwell::engine::send_journal
