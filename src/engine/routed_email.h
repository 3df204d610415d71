#pragma once
// The routed copy the engine sends to a team member: the HTML note (who, why, where to reply,
// original CC), the original headers and body, and the hidden rotation marker; plus the reply
// target and the reason labels that recipients see.

#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace sortwell::engine {

// The label recipients see for a reason code; rule names and internal codes never show.
std::string friendly_email_reason(std::string_view reason);

// "Sortwell · {assignee} · {label}", leaving out what is empty or says nothing.
std::string format_forward_comment(const ojson& decision);

// The customer address found in a web-form message, else the trimmed sender; "" when none.
std::string original_reply_target(const ojson& routed, const ojson& config);

// The routed message's CC addresses: strings, trimmed, non-empty, first spelling of each
// address (compared lower-cased), in order.
std::vector<std::string> original_cc_list(const ojson& routed);

// Escaped text with its lines joined by "<br>"; every line-break convention ends a line and a
// final line break adds no empty line.
std::string plain_text_to_html(std::string_view text);

// The text without any rotation marker (any case), also none formed by removing another.
std::string remove_rotate_markers(std::string_view html);

// The HTML body of the routed copy.
std::string build_routed_email_html(const ojson& decision, const ojson& routed, const ojson& config);

}  // namespace sortwell::engine
