/*
 * Turns reason texts into values and back. parse_reason cuts a text at its first bar and first
 * colon, looks the code word up in WORDS and reads the hours of sticky codes. The builders compose
 * a text from the same table and pass it to parse_reason, so built and stored reasons get their
 * fields by one route. reason_text returns the written text, completed with the flag where needed.
 */
#include "core/reason_code.h"

#include <utility>

#include "core/json_util.h"
#include "core/text.h"

namespace sortwell {

namespace {

struct Word {
    std::string_view code;
    ReasonKind kind;
};

// Read in both directions, so a code and a kind may each appear only once. Codes must be in
// capitals, as the parsed word is. ReasonKind::sticky and ReasonKind::other have no row.
constexpr Word WORDS[] = {
    {"RR", ReasonKind::round_robin},
    {"FILTER", ReasonKind::filter},
    {"CC_DIRECT", ReasonKind::cc_direct},
    {"CC_SHARED", ReasonKind::cc_shared},
    {"CC_OFF_HOLD", ReasonKind::cc_off_hold},
    {"SPECIAL", ReasonKind::special},
    {"SPECIAL_RR", ReasonKind::special_round_robin},
    {"SPECIAL_CC_OVERRIDE", ReasonKind::special_cc_override},
    {"STICKY_THREAD", ReasonKind::sticky_thread},
    {"STICKY_SENDER", ReasonKind::sticky_sender},
    {"RETURN_TO_ROTATION", ReasonKind::return_to_rotation},
    {"RETURN_TO_ROTATION_NO_USERS", ReasonKind::return_to_rotation_no_users},
    {"NO_EFFECTIVE_ACTIVE_USERS", ReasonKind::no_effective_active_users},
    {"NO_GENERAL_RR_USERS", ReasonKind::no_general_rr_users},
    {"MASTER_INVALID_HOURS", ReasonKind::master_invalid_hours},
    {"MASTER_OFF_DAY", ReasonKind::master_off_day},
    {"MASTER_OFF_HOURS", ReasonKind::master_off_hours},
    {"STAFF_REPLY_COPY", ReasonKind::staff_reply_copy},
    {"STICKY_SKIPPED_INACTIVE", ReasonKind::owner_unavailable},
};

constexpr std::string_view SKIPPED_FLAG = "STICKY_SKIPPED_INACTIVE";

// Whether one of the parts after the first "|" is the skipped-owner flag.
bool has_skipped_flag(std::string_view reason)
{
    // In "STICKY_THREAD:48h|STICKY_SKIPPED_INACTIVE" the bar is at 17 and no other follows, so the
    // part from 18 to the end is compared.
    for (auto rest = reason.find('|'); rest != std::string_view::npos;) {
        const auto next = reason.find('|', rest + 1);
        if (to_upper(trim(reason.substr(rest + 1, next == std::string_view::npos ? next : next - rest - 1))) ==
            SKIPPED_FLAG)
            return true;
        rest = next;
    }
    return false;
}

}  // namespace

ReasonCode parse_reason(std::string_view reason)
{
    ReasonCode r;
    r.written = std::string(reason);
    r.primary = trim(reason.substr(0, reason.find('|')));
    r.code = to_upper(r.primary);
    r.sticky_skipped_inactive = has_skipped_flag(reason);

    const auto colon = r.primary.find(':');
    r.has_rule = colon != std::string::npos;
    if (r.has_rule) r.rule = trim(std::string_view(r.primary).substr(colon + 1));
    // The colon's position comes from `primary` but is used on `code`, so changing the case must
    // not move it. Without a colon the whole text is the word.
    const std::string_view word = trim_view(std::string_view(r.code).substr(0, colon));
    for (const Word& w : WORDS)
        if (word == w.code) r.kind = w.kind;
    if (r.kind == ReasonKind::other && word.starts_with("STICKY")) r.kind = ReasonKind::sticky;

    // A lone "h" has no number and is passed over; "48h" hands "48" to the parser.
    if (r.is_sticky() && r.rule.size() > 1 && (r.rule.back() == 'h' || r.rule.back() == 'H'))
        r.hours = parse_int_text(std::string_view(r.rule).substr(0, r.rule.size() - 1));
    return r;
}

namespace {

// Gives an empty word for a kind without a row; reason_of then builds a reason of kind `other`.
std::string_view word_of(ReasonKind kind)
{
    for (const Word& w : WORDS)
        if (w.kind == kind) return w.code;
    return {};
}

}  // namespace

ReasonCode reason_of(ReasonKind kind)
{
    return parse_reason(word_of(kind));
}

ReasonCode reason_of(ReasonKind kind, std::string_view rule)
{
    std::string text(word_of(kind));
    text.push_back(':');
    text.append(rule);
    ReasonCode r = parse_reason(text);
    r.sticky_skipped_inactive = false;  // a "|" in a rule name is part of the name here
    return r;
}

ReasonCode sticky_reason_of(ReasonKind kind, std::int64_t hours)
{
    return reason_of(kind, std::to_string(hours) + "h");
}

std::string reason_text(const ReasonCode& reason)
{
    // The flag is added at most once: a text that already carries it comes back unchanged.
    if (!reason.sticky_skipped_inactive || has_skipped_flag(reason.written)) return reason.written;
    std::string text = reason.written;
    text.push_back('|');
    text.append(SKIPPED_FLAG);
    return text;
}

}  // namespace sortwell
