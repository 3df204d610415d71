#pragma once
// Recognising a message handed back to the shared inbox: the hidden rotation marker of a routed
// copy and its registry, the direct-copy registry for mail a copied team member received from
// the customer, and the staff reply copy that only has the shared inbox in CC.
// Registries live in the routing state (`rotate_registry`, `direct_copy_registry`).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_view.h"
#include "core/decision.h"
#include "core/inbox_message.h"
#include "core/json_util.h"

namespace sortwell::engine {

inline constexpr std::string_view ROTATE_MARKER_PREFIX = "SW-ROTATE:";
inline constexpr std::size_t ROTATE_TOKEN_LENGTH = 40;
inline constexpr std::size_t ROTATE_MARKER_LENGTH = ROTATE_MARKER_PREFIX.size() + ROTATE_TOKEN_LENGTH;

inline constexpr std::size_t ROTATE_REGISTRY_LIMIT = 2000;
inline constexpr std::size_t DIRECT_COPY_REGISTRY_LIMIT = 500;
inline constexpr double DIRECT_COPY_MAX_AGE_SECONDS = 172800;  // 48 hours

// "⚠️ [Staff Reply – Review]"
inline constexpr std::string_view REPLY_COPY_PREFIX = "\u26A0\uFE0F [Staff Reply \u2013 Review]";

struct RotateMarkerMatch {
    std::size_t offset;  // byte offset of "SW-ROTATE:" in the text
    std::string token;   // the 40 hex digits as written (any case)
};

// Every marker in the text, left to right, not overlapping: "SW-ROTATE:" in any case followed by
// 40 hex digits in any case. Like a regular-expression search, a longer hex run matches on its
// first 40 digits. Linear in the text.
std::vector<RotateMarkerMatch> find_rotate_markers(std::string_view text);

// SHA-1 (40 lower-case hex digits) of the trimmed internet message id, else of the trimmed Graph
// id; "" when the message has neither.
std::string rotation_token(const InboxMessage& message);

// The id of the first person, in people-map order, whose trimmed, lower-cased `email` equals the
// address trimmed and lower-cased; "" when none or when the address is blank.
std::string configured_person_for_address(const ConfigView& config, std::string_view address);

// The hand-back for a registered marker in the message sent by a team member; nothing
// otherwise. Prints why a marker that was found is ignored.
std::optional<ReturnRotation> validated_return_rotation(const InboxMessage& message, const ConfigView& config,
                                                        const json& state);

// A team member's own mail on which the shared mailbox is in CC but not in To. `mailbox` is the
// polled mailbox; when blank, `shared_inbox` is used.
bool is_staff_reply_copy(const InboxMessage& message, const ConfigView& config, std::string_view mailbox);

// The subject with the reply-copy prefix in front, unless it is already there. The caller passes
// "" for a null subject.
std::string reply_copy_subject(std::string_view subject);

// The subject reduced for comparing a hand-back with the original: no leading [tag], no
// "Re:"/"Fw:"/"Fwd:" prefixes, white space collapsed, lower-cased.
std::string return_subject_key(std::string_view subject);

// The hand-back for a forward, by a team member who was copied on the original within the
// last 48 hours, with the same subject key and quoting the customer's address; nothing otherwise.
std::optional<ReturnRotation> validated_direct_copy_return(const InboxMessage& message, const ConfigView& config,
                                                           const json& state);

// Remembers the routed copy's token after a successful send; returns the token, or "" when the
// message has none. The registry keeps the ROTATE_REGISTRY_LIMIT entries with the largest
// `created_ts`.
std::string register_rotate_marker(json& state, const InboxMessage& message, const Decision& decision);

// Remembers, for every team member in To or CC, that the message was assigned while they were
// on it; entries older than 48 hours are dropped and the newest DIRECT_COPY_REGISTRY_LIMIT kept.
void register_direct_copy_assignment(json& state, const InboxMessage& message, const Decision& decision,
                                     const ConfigView& config);

}  // namespace sortwell::engine
