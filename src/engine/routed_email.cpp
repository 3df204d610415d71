#include "engine/routed_email.h"

#include <unordered_set>

#include "core/config_view.h"
#include "core/reason_code.h"
#include "core/text.h"
#include "engine/return_registry.h"
#include "graph/transform.h"

namespace sortwell::engine {
namespace {

constexpr std::string_view MARKER_STYLE =
    "font-size:1px; line-height:1px; height:1px; overflow:hidden; color:#f5f5f5;";
constexpr std::string_view PROCESSED_LABEL = "Processed by Sortwell";

std::string_view string_view_of(const ojson* value)
{
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// The decision's string member when non-empty, else `fallback`; trimmed.
std::string preferred(const ojson& decision, std::string_view key, std::string_view fallback)
{
    std::string_view chosen = string_view_of(member(decision, key));
    return trim(chosen.empty() ? fallback : chosen);
}

// String members of a list, trimmed, non-empty, first spelling of each address kept.
std::vector<std::string> unique_addresses(const ojson* list)
{
    std::vector<std::string> out;
    if (!list || !list->is_array()) return out;
    std::unordered_set<std::string> seen;
    for (const ojson& item : *list) {
        if (!item.is_string()) continue;
        std::string address = trim(item.get_ref<const std::string&>());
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

std::string friendly_email_reason(std::string_view reason)
{
    const ReasonCode r = parse_reason(reason);
    if (r.kind == ReasonKind::round_robin && !r.has_rule) return "General rotation";
    if (r.is_sticky()) return "Previous owner";
    if (r.is_special()) return "Special rule";
    if (r.kind == ReasonKind::return_to_rotation && !r.has_rule) return "Returned to general rotation";
    return std::string(PROCESSED_LABEL);
}

std::string format_forward_comment(const ojson& decision)
{
    std::string comment = "Sortwell";
    const std::string assignee = trim(string_view_of(member(decision, "assignee")));
    if (!assignee.empty()) comment += " \u00B7 " + assignee;
    const std::string label = friendly_email_reason(string_view_of(member(decision, "reason")));
    if (!(label == PROCESSED_LABEL && assignee.empty())) comment += " \u00B7 " + label;
    return comment;
}

std::string original_reply_target(const ojson& routed, const ojson& config)
{
    std::string customer = graph::extract_customer_address_from_routed(routed, config);
    if (!customer.empty()) return customer;
    return trim(string_view_of(member(routed, "from_email")));
}

std::vector<std::string> original_cc_list(const ojson& routed)
{
    return unique_addresses(member(routed, "cc"));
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

std::string build_routed_email_html(const ojson& decision, const ojson& routed, const ojson& config)
{
    const bool show_note = switch_value(config, config_keys::routing_header_enabled);
    const std::string header = html_escape(format_forward_comment(decision));
    const std::string reply_target = [&] {
        std::string_view own = string_view_of(member(decision, "original_reply_target"));
        return own.empty() ? trim(original_reply_target(routed, config)) : trim(own);
    }();
    const std::string token = rotation_token(routed);
    const std::string marker = token.empty() ? std::string() : std::string(ROTATE_MARKER_PREFIX) + token;

    const ojson* decision_cc = member(decision, "original_cc");
    const std::vector<std::string> cc = decision_cc && decision_cc->is_array() ? unique_addresses(decision_cc)
                                                                                 : original_cc_list(routed);
    const std::string cc_text = join_escaped(cc);

    const std::string sender =
        html_escape(preferred(decision, "original_sender", string_view_of(member(routed, "from_email"))));
    const std::string sent = html_escape(string_view_of(member(routed, "received_at")));
    std::vector<std::string> to;
    if (const ojson* list = member(routed, "to"); list && list->is_array()) {
        for (const ojson& address : *list) {
            if (address.is_string()) to.push_back(address.get<std::string>());
        }
    }
    const std::string to_text = join_escaped(to);
    const std::string subject =
        html_escape(preferred(decision, "original_subject", string_view_of(member(routed, "subject"))));

    std::string_view body_html = string_view_of(member(routed, "body_html"));
    const std::string body = remove_rotate_markers(
        body_html.empty() ? plain_text_to_html(string_view_of(member(routed, "body_text"))) : std::string(body_html));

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
