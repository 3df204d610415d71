#pragma once
// The engine's mail operations on the shared mailbox through Microsoft Graph. Each call is
// blocking, keeps no state of its own and either takes effect or throws: GraphError with one
// of the fixed message forms below, or net::HttpError (unwrapped) when no answer arrived.
// The message prefixes are parsed by the support export: keep them exactly.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace sortwell::graph {

// Microsoft Graph v1.0 service root.
inline constexpr std::string_view GRAPH_BASE = "https://graph.microsoft.com/v1.0";
// GRAPH_BASE, or SORTWELL_GRAPH_BASE when set (tests and the local sandbox), without a trailing "/".
std::string graph_base();

// The "$select" of the inbox listing.
inline constexpr std::string_view INBOX_SELECT =
    "id,subject,from,toRecipients,ccRecipients,conversationId,internetMessageId,receivedDateTime,"
    "isRead,body,bodyPreview,hasAttachments";

// Time limits: the folder lookup's own, and those of every other request.
inline constexpr std::chrono::milliseconds FOLDER_LOOKUP_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds SEND_WITH_ATTACHMENTS_TIMEOUT{300'000};

class GraphError : public std::runtime_error {
public:
    explicit GraphError(const std::string& message, long status = 0) : std::runtime_error(message), status_(status) {}
    // The HTTP status Graph answered with; 0 when the fault was not an HTTP answer.
    long status() const { return status_; }

private:
    long status_ = 0;
};

// The extended property that ties a routed copy's draft to the engine's record of its send,
// so that a draft whose id was never recorded can still be found.
inline constexpr std::string_view SEND_KEY_PROPERTY =
    "String {5e0b7c3d-1f2a-4c68-b9d4-7a3e6f1c2b85} Name SortwellSendKey";

// Up to `top` messages of the inbox, read and unread, as Graph gave them (the "value" array).
// "Graph error: {status} {body}"
ojson get_inbox_messages(const std::string& access_token, const std::string& mailbox, int top = 10);

// "Graph forward error: {status} {body}"; only 202 is success.
void forward_message(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                     const std::string& to_email, const std::string& comment = "");

struct SendOptions {
    std::string body_content_type = "html";  // "html" in any case gives HTML, anything else Text
    ojson reply_to = nullptr;                // null, one address, or a list of addresses
    ojson cc = nullptr;                      // same forms
    ojson attachments = nullptr;             // list of file attachment records
    bool save_to_sent_items = true;
};

// Sends a new message from the shared mailbox. "Graph sendMail error: {status} {body}", or
// "Graph sendMail error: missing target email" before any request when `to_email` is blank.
void send_routed_message(const std::string& access_token, const std::string& mailbox, const std::string& to_email,
                         const std::string& subject, const std::string& body_content,
                         const SendOptions& options = {});

// Creates the routed copy as a draft in the shared mailbox (same message as
// send_routed_message, attachments included) and returns the draft's id. Nothing is sent.
// "Graph sendMail error: {status} {body}" (the draft stands for the send), or "... missing
// target email" / "... no draft id in the answer".
// With `send_key`, the draft carries it in SEND_KEY_PROPERTY (see find_draft).
std::string create_draft(const std::string& access_token, const std::string& mailbox, const std::string& to_email,
                         const std::string& subject, const std::string& body_content,
                         const SendOptions& options = {}, const std::string& send_key = {});

// The id of a draft in Drafts carrying this send key, if there is one. "Graph error: {status} {body}"
std::optional<std::string> find_draft(const std::string& access_token, const std::string& mailbox,
                                      const std::string& send_key);

enum class DraftState { Gone, Draft, Submitted };

// What became of a draft: gone (404: sent and filed, or deleted), still a draft, or no longer
// marked as one (its send is under way). "Graph error: {status} {body}"
DraftState draft_state(const std::string& access_token, const std::string& mailbox, const std::string& draft_id);

// Sends a draft; a copy is kept in Sent Items and the draft leaves Drafts. Only 202 is success.
// "Graph sendMail error: {status} {body}"
void send_draft(const std::string& access_token, const std::string& mailbox, const std::string& draft_id);

// Whether the message still exists under this id: 200 yes, 404 no; anything else
// "Graph error: {status} {body}".
bool message_exists(const std::string& access_token, const std::string& mailbox, const std::string& message_id);

// The subject (when given) and the read mark in one PATCH, with the same conflict retry as
// patch_subject. "Graph patch error: {status} {body}"
void patch_message(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                   const std::string* new_subject, bool mark_read);

// Sets the subject, retrying twice on a change-key conflict (412 with
// "ErrorIrresolvableConflict"). "Graph patch subject error: {status} {body}"
void patch_subject(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                   const std::string& new_subject);

// "Graph mark-as-read error: {status} {body}"
void mark_as_read(const std::string& access_token, const std::string& mailbox, const std::string& message_id);

// "Graph move error: {status} {body}"; 200 and 201 are success.
void move_to_folder_by_id(const std::string& access_token, const std::string& mailbox,
                          const std::string& message_id, const std::string& folder_id);

// The message's file attachments (first page), each rebuilt as
// {"@odata.type", "name", "contentBytes", "contentType"}; other kinds are dropped.
// "Graph attachments error: {status} {body}"
ojson get_message_attachments(const std::string& access_token, const std::string& mailbox,
                              const std::string& message_id);

// The id of the inbox's child folder named "allocated" (any case, trimmed) or starting with
// "allocated ". Never creates it.
std::string get_allocated_folder_id(const std::string& access_token, const std::string& mailbox);

// Trimmed, de-duplicated (ignoring case) addresses from null, one address or a list.
std::vector<std::string> normalise_recipients(const ojson& value);

// How the conflict retry waits. Tests replace it to record the waits; nullptr restores the
// real sleep. Returns the previous function.
using SleepFunction = std::function<void(double seconds)>;
SleepFunction set_retry_sleep(SleepFunction sleep);

}  // namespace sortwell::graph
