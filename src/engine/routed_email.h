#pragma once
// The routed copy the engine sends to a team member: the HTML note (who, why, where to reply,
// original CC), the original headers and body, and the hidden rotation marker; plus the reply
// target and the reason labels that recipients see.

#include <string>
#include <string_view>
#include <vector>

#include "core/config_view.h"
#include "core/decision.h"
#include "core/inbox_message.h"
#include "core/reason_code.h"

namespace sortwell::engine {

// The label recipients see for a reason code; rule names and internal codes never show.
std::string friendly_email_reason(const ReasonCode& reason);

// "Sortwell · {assignee} · {label}", leaving out what is empty or says nothing.
std::string format_forward_comment(const Decision& decision);

// The customer address found in a web-form message, else the trimmed sender; "" when none.
std::string original_reply_target(const InboxMessage& message);

// The message's CC addresses: trimmed, non-empty, first spelling of each address (compared
// lower-cased), in order.
std::vector<std::string> original_cc_list(const InboxMessage& message);

// Escaped text with its lines joined by "<br>"; every line-break convention ends a line and a
// final line break adds no empty line.
std::string plain_text_to_html(std::string_view text);

// The text without any rotation marker (any case), also none formed by removing another.
std::string remove_rotate_markers(std::string_view html);

// The HTML body of the routed copy (the routing note as `config` asks for it).
std::string build_routed_email_html(const Decision& decision, const InboxMessage& message, const ConfigView& config);

}  // namespace sortwell::engine
