#pragma once
// The routing log, logs/sortwell.log.jsonl: one JSON object per line for every message the
// engine handles (routing entries) and every manual rotation change (manual action entries).
// Appending never fails towards the caller: routing has already happened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/append_file.h"
#include "core/decision.h"
#include "core/inbox_message.h"
#include "core/json_util.h"
#include "core/reason_code.h"

namespace sortwell {

// The one-line, human summary of a decision written into routing entries: for its reason (with
// the flags the entry shows), assignee, whether it forwards anywhere, and who returned it.
std::string friendly_log_summary(const ReasonCode& reason, std::string_view assignee, bool forwards,
                                 std::string_view returned_by);

// The routing entry for a message and its completed decision (keys in log order). The subject is
// the message's as it stands (prefixed where the engine process prefixed it).
ojson routing_log_entry(const InboxMessage& message, const Decision& decision, bool dry_run,
                        std::optional<std::int64_t> ptr_before, std::optional<std::int64_t> ptr_after);

// While one is alive, the entries this thread appends go through one open log file instead of
// an open and a close each: a batch logs an entry per message. Appends stay single writes, so
// other writers' lines never interleave with them. A log removed while one is alive is made
// again by the next one (until then, entries go to the removed file).
class RoutingLogBatch {
public:
    RoutingLogBatch();
    ~RoutingLogBatch();
    RoutingLogBatch(const RoutingLogBatch&) = delete;
    RoutingLogBatch& operator=(const RoutingLogBatch&) = delete;

private:
    std::optional<AppendFile> file_;
    std::optional<AppendFile>* outer_;
};

// Appends the routing entry. On failure, notes it in logs/router_errors.log instead.
void append_log(const InboxMessage& message, const Decision& decision, bool dry_run,
                std::optional<std::int64_t> ptr_before, std::optional<std::int64_t> ptr_after);

// The routing log's size in bytes now (0 when there is none): where the next entry will start.
std::uintmax_t routing_log_size();

// Whether a routing entry for this message stamped at or after `since_ts` was appended at or
// after byte `offset` (as routing_log_size gave it). Reads only what was appended since.
bool routing_entry_logged_since(std::uintmax_t offset, const InboxMessage& message, std::int64_t since_ts);

// Appends a manual action entry ("reset_rotation" or "skip_rotation"); failures are ignored.
void append_manual_action(std::string_view action, bool dry_run, std::optional<std::int64_t> ptr_before,
                          std::optional<std::int64_t> ptr_after, std::string_view next_before,
                          std::string_view next_after, const std::vector<std::string>& pool);

}  // namespace sortwell
