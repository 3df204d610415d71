#pragma once
// The JSON forms of an inbox message, where one is read or stored: the decision engine's input
// form (EngineMessage: the decision tool's message file, and the send records' "log_message"),
// and the engine process's flat record (RoutedMessage: the send records' "routed"). Neither
// holds the bodies when written: nothing after the decision reads them back.

#include <optional>
#include <string_view>

#include "core/decision.h"
#include "core/inbox_message.h"
#include "core/json_util.h"

namespace sortwell {

// {"emailAddress": {"address": sender}}, null standing for a missing sender.
ojson sender_json(const InboxMessage& message);

// id, internetMessageId, conversationId, subject, from, original_sender, extracted_sender,
// display_sender, toRecipients, ccRecipients, and return_rotation when given.
ojson engine_message_json(const InboxMessage& message, const ReturnRotation* returned = nullptr);

// source ("graph"), mailbox, graph_id, internet_message_id, conversation_id, subject, from_email,
// to, cc, received_at, is_read.
ojson routed_message_json(const InboxMessage& message, std::string_view mailbox);

// Reads the input form, as Graph shapes a message: "from" an object holding "emailAddress" with
// "address", or an address string; "toRecipients" and "ccRecipients" lists of such (or one
// string); "bodyPreview"; "body" an object with "contentType" and "content", or a string;
// "extracted_sender" as the customer address. Members of another kind read as missing. Throws
// std::runtime_error when the message is not an object.
InboxMessage engine_message_from_json(const ojson& message);

// {"validated": true, "token", ["return_source",] "returned_by", ...} as the engine process
// attaches a hand-back to the engine message.
ojson return_rotation_json(const ReturnRotation& returned);

// The message's "return_rotation" when it is an object whose "validated" is true. Text fields
// read as text (other kinds in their JSON form, missing or null as ""); a missing
// "return_source" is "marker", a present one is read trimmed and lower-cased.
std::optional<ReturnRotation> return_rotation_from_json(const ojson& message);

}  // namespace sortwell
