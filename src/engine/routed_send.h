#pragma once
// One routed send in progress (send_journal.h keeps its record on disk): what the batch knows
// about it as values, and the record's JSON, the one place that form is read or written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decision.h"
#include "core/inbox_message.h"
#include "core/json_util.h"

namespace sortwell::engine {

struct RoutedSend {
    std::string key;         // the record's key, also carried by the draft
    std::string message_id;  // the original's Graph id
    std::string step;        // send_journal::STEP_*
    std::string recipient;
    std::string subject;     // the original subject, the copy's subject too
    std::string html;        // the copy's body; dropped from memory once its draft exists
    std::string reply_to;
    bool attachments = true;  // whether to fetch the original's attachments for the copy
    std::string prefix;
    std::string prefixed;    // the original subject with the prefix applied
    InboxMessage message;    // as logged: bodies left out
    Decision decision;
    std::optional<std::int64_t> ptr_before;
    std::optional<std::int64_t> ptr_after;
    std::optional<std::int64_t> decided_ts;
    std::optional<std::string> draft_id;
    std::optional<double> send_started;
    std::optional<std::uintmax_t> log_offset;  // the routing log's size before the entry
    std::vector<std::string> warnings;
};

// The record as first written: message_id, step, recipient, subject, html, reply_to,
// attachments, prefix, prefixed, routed (the message's flat form, `mailbox` its mailbox), log_message
// (its engine form, with the hand-back `returned`), decision, ptr_before, ptr_after, decided_ts,
// state_changes, warnings (empty).
ojson routed_send_json(const RoutedSend& send, std::string_view mailbox, const ReturnRotation* returned,
                       const ojson& state_changes);

// The send a record (with its later changes applied) holds.
RoutedSend routed_send_from_record(std::string key, const ojson& record);

}  // namespace sortwell::engine
