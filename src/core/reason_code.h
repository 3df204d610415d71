#pragma once
// The reason codes of decisions ("RR", "FILTER:Junk", "STICKY_THREAD:48h|STICKY_SKIPPED_INACTIVE",
// "SPECIAL_RR:Accounts", ...): made by the decision engine as values, written as text only where a
// decision is stored or sent (reason_text), and read back from that text in one place
// (parse_reason) for the routing log's summary, the activity panel's texts and the routed mail's
// note.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sortwell {

enum class ReasonKind : std::uint8_t {
    round_robin,                  // RR
    filter,                       // FILTER:{rule}
    cc_direct,                    // CC_DIRECT
    cc_shared,                    // CC_SHARED
    cc_off_hold,                  // CC_OFF_HOLD
    special,                      // SPECIAL:{rule}
    special_round_robin,          // SPECIAL_RR:{rule}
    special_cc_override,          // SPECIAL_CC_OVERRIDE:{rule}
    sticky_thread,                // STICKY_THREAD:{hours}h
    sticky_sender,                // STICKY_SENDER:{hours}h
    sticky,                       // any other STICKY… code
    owner_unavailable,            // STICKY_SKIPPED_INACTIVE standing alone
    return_to_rotation,           // RETURN_TO_ROTATION
    return_to_rotation_no_users,  // RETURN_TO_ROTATION_NO_USERS
    no_effective_active_users,    // NO_EFFECTIVE_ACTIVE_USERS
    no_general_rr_users,          // NO_GENERAL_RR_USERS
    master_invalid_hours,         // MASTER_INVALID_HOURS
    master_off_day,               // MASTER_OFF_DAY
    master_off_hours,             // MASTER_OFF_HOURS
    staff_reply_copy,             // STAFF_REPLY_COPY
    other,
};

struct ReasonCode {
    ReasonKind kind = ReasonKind::other;
    std::string written;  // the whole reason exactly as written (or as the engine gives it)
    std::string primary;  // the part before the first "|", trimmed, as written
    std::string code;     // `primary` in capitals
    bool has_rule = false;  // a ":" follows the code word
    std::string rule;     // the text after the first ":", trimmed ("48h" for sticky codes)
    std::optional<std::int64_t> hours;  // sticky codes: the hours of "{n}h"
    bool sticky_skipped_inactive = false;  // a "|STICKY_SKIPPED_INACTIVE" flag follows

    bool is_special() const
    {
        return kind == ReasonKind::special || kind == ReasonKind::special_round_robin ||
               kind == ReasonKind::special_cc_override;
    }
    bool is_sticky() const
    {
        return kind == ReasonKind::sticky_thread || kind == ReasonKind::sticky_sender || kind == ReasonKind::sticky ||
               kind == ReasonKind::owner_unavailable;
    }
};

// Reads a reason as stored in a decision or a routing log entry; case is ignored.
ReasonCode parse_reason(std::string_view reason);

// The reasons the engine gives: a code word alone ("RR"), with a rule name ("FILTER:{rule}", the
// name as given), and the sticky codes with their time to live ("STICKY_THREAD:{hours}h").
ReasonCode reason_of(ReasonKind kind);
ReasonCode reason_of(ReasonKind kind, std::string_view rule);
ReasonCode sticky_reason_of(ReasonKind kind, std::int64_t hours);

// The text of a reason: as it was written, followed by "|STICKY_SKIPPED_INACTIVE" when it carries
// that flag and its text does not say so yet. Paired with parse_reason: a text read and written
// again is the same text, and a reason written and read again has the same kind, rule, hours and
// flag.
std::string reason_text(const ReasonCode& reason);

}  // namespace sortwell
