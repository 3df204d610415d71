#include "engine/routed_email.h"

#include <unordered_set>

#include "core/text.h"
#include "engine/return_registry.h"

namespace sortwell::engine {
namespace {

constexpr std::string_view MARKER_STYLE =
    "font-size:1px; line-height:1px; height:1px; overflow:hidden; color:#f5f5f5;";
constexpr std::string_view PROCESSED_LABEL = "Processed by Sortwell";

// `preferred` when non-empty, else `fallback`; trimmed.
std::string preferred(const std::string& preferred, const std::string& fallback)
{
    return trim(preferred.empty() ? fallback : preferred);
}

// Trimmed, non-empty, first spelling of each address kept.
std::vector<std::string> unique_addresses(const std::vector<std::string>& list)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& item : list) {
        std::string address = trim(item);
        if (address.empty() || !seen.insert(to_lower(address)).second) continue;
        out.push_back(std::move(address));
    }
    return out;
}

std::string join_escaped(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += html_escape(item);
    }
    return out;
}

// Byte length of the line boundary at text[i] ("\r\n" counts as one), 0 when there is none.
// The set is the one Python's str.splitlines knows.
size_t line_break_length(std::string_view text, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t left = text.size() - i;
    switch (c) {
    case '\r': return (left >= 2 && text[i + 1] == '\n') ? 2 : 1;
    case '\n': case 0x0b: case 0x0c: case 0x1c: case 0x1d: case 0x1e: return 1;
    case 0xC2: return (left >= 2 && static_cast<unsigned char>(text[i + 1]) == 0x85) ? 2 : 0;  // U+0085
    case 0xE2:  // U+2028, U+2029
        return (left >= 3 && static_cast<unsigned char>(text[i + 1]) == 0x80
                && (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
                   ? 3
                   : 0;
    default: return 0;
    }
}

void add_field(std::string& html, std::string_view label, const std::string& value)
{
    if (value.empty()) return;
    html += "\n<div><b>";
    html += label;
    html += "</b> ";
    html += value;
    html += "</div>";
}

}  // namespace

std::string friendly_email_reason(const ReasonCode& r)
{
    if (r.kind == ReasonKind::round_robin && !r.has_rule) return "General rotation";
    if (r.is_sticky()) return "Previous owner";
    if (r.is_special()) return "Special rule";
    if (r.kind == ReasonKind::return_to_rotation && !r.has_rule) return "Returned to general rotation";
    return std::string(PROCESSED_LABEL);
}

std::string format_forward_comment(const Decision& decision)
{
    std::string comment = "Sortwell";
    const std::string assignee = trim(decision.assignee.value_or(std::string()));
    if (!assignee.empty()) comment += " \u00B7 " + assignee;
    const std::string label = friendly_email_reason(decision.reason);
    if (!(label == PROCESSED_LABEL && assignee.empty())) comment += " \u00B7 " + label;
    return comment;
}

std::string original_reply_target(const InboxMessage& message)
{
    if (!message.customer.empty()) return message.customer;
    return trim(message.sender_text());
}

std::vector<std::string> original_cc_list(const InboxMessage& message)
{
    return unique_addresses(message.cc);
}

std::string plain_text_to_html(std::string_view text)
{
    if (text.empty()) return {};
    // Escaping leaves every line-break byte alone, so the lines can be cut afterwards.
    const std::string escaped = html_escape(text);
    std::string out;
    out.reserve(escaped.size() + 16);
    bool first = true;
    size_t line_start = 0;
    auto emit = [&](size_t end) {
        if (!first) out += "<br>";
        out.append(escaped, line_start, end - line_start);
        first = false;
    };
    size_t i = 0;
    while (i < escaped.size()) {
        if (size_t n = line_break_length(escaped, i)) {
            emit(i);
            i += n;
            line_start = i;
        } else {
            ++i;
        }
    }
    if (line_start < escaped.size()) emit(escaped.size());
    return out;
}

std::string remove_rotate_markers(std::string_view html)
{
    // Removing only the markers found in one pass would let a customer smuggle one through: a
    // marker split around another ("SW-ROT" + marker + "ATE:" + token) closes up once the inner
    // one goes. So the text is rebuilt as a stack, and a marker is dropped the moment its last
    // digit arrives; whatever stays below it can never complete one later. Linear in the text.
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    auto ends_with_marker = [&](const std::string& out) {
        if (out.size() < ROTATE_MARKER_LENGTH) return false;
        const size_t start = out.size() - ROTATE_MARKER_LENGTH;
        for (size_t k = 0; k < ROTATE_MARKER_PREFIX.size(); ++k) {
            char c = out[start + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != ROTATE_MARKER_PREFIX[k]) return false;
        }
        for (size_t k = start + ROTATE_MARKER_PREFIX.size(); k < out.size(); ++k) {
            if (!is_hex(out[k])) return false;
        }
        return true;
    };
    std::string out;
    out.reserve(html.size());
    for (char c : html) {
        out.push_back(c);
        if (is_hex(c) && ends_with_marker(out)) out.resize(out.size() - ROTATE_MARKER_LENGTH);
    }
    return out;
}

std::string build_routed_email_html(const Decision& decision, const InboxMessage& message, const ConfigView& config)
{
    const bool show_note = config.routing_header_enabled;
    const std::string header = html_escape(format_forward_comment(decision));
    // A return decision carries the first customer message's sender, subject, reply target and CC.
    const ReturnOutcome none;
    const ReturnOutcome& first = decision.returned ? *decision.returned : none;
    const std::string reply_target = preferred(first.original_reply_target, original_reply_target(message));
    const std::string token = rotation_token(message);
    const std::string marker = token.empty() ? std::string() : std::string(ROTATE_MARKER_PREFIX) + token;

    const std::vector<std::string> cc = decision.returned ? unique_addresses(first.original_cc) : original_cc_list(message);
    const std::string cc_text = join_escaped(cc);

    const std::string sender = html_escape(preferred(first.original_sender, message.sender_text()));
    const std::string sent = html_escape(message.received_at.value_or(std::string()));
    const std::string to_text = join_escaped(message.to);
    const std::string subject = html_escape(preferred(first.original_subject, message.subject_text()));

    const std::string body = remove_rotate_markers(message.is_html() ? message.body_html
                                                                      : plain_text_to_html(message.body_text));

    // Every line is written with a leading line feed; the first one is dropped at the end.
    std::string html;
    if (show_note) {
        html += "\n<div>" + header + "</div>";
        if (!reply_target.empty()) html += "\n<div>Reply to: " + html_escape(reply_target) + "</div>";
        if (!cc.empty()) html += "\n<div>Original CC: " + cc_text + "</div>";
        html += "\n<hr>";
    }
    add_field(html, "From:", sender);
    add_field(html, "Sent:", sent);
    add_field(html, "To:", to_text);
    add_field(html, "CC:", cc_text);
    add_field(html, "Subject:", subject);
    html += "\n<br>";
    html += "\n" + body;
    if (!marker.empty()) {
        html += "\n<div style=\"";
        html += MARKER_STYLE;
        html += "\">" + html_escape(marker) + "</div>";
    }
    return html.substr(1);
}

}  // namespace sortwell::engine
