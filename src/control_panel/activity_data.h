#pragma once
// What the activity panel shows of a routing log entry: the sender, time, prefix, rule and
// warnings of a row, the text a search looks in, and the fields of the detail dialog. Plain
// functions over the entry as read from the log; no Qt.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json_util.h"

namespace sortwell::activity {

// How long the rotation card flashes, and how long Skip stays disabled after a click.
inline constexpr int RR_FLASH_MS = 200;
inline constexpr int SKIP_DISABLE_MS = 300;

// How many entries the panel can show; the first is where it starts.
inline constexpr std::array<int, 4> LIMIT_CHOICES = {15, 30, 50, 100};
inline constexpr int DEFAULT_LIMIT = 15;

// The member `key` as text: "" when missing or null, strings as they are, other values as
// compact JSON.
std::string entry_text(const ojson& entry, std::string_view key);

// Who sent the message: the customer address found in the body (with " via " and the raw
// sender when they differ), else display_sender, else the address in "from".
std::string clean_sender(const ojson& entry);

// The entry's non-blank string warnings, trimmed.
std::vector<std::string> action_warnings(const ojson& entry);

// Everything a search looks in, lower-cased: sender, subject, summary, rule, assignee, every
// forward_to address and the warnings, joined by blanks.
std::string entry_search_text(const ojson& entry);

// A plain-words reading of a matched rule (reason code), e.g. "Assigned by general rotation".
std::string friendly_rule(std::string_view matched_rule);

// "DD/MM | HH:MM": a number as local time from Unix seconds, a string as an ISO 8601 date and
// time shown as written (every "Z" removed first). "" for anything else.
std::string format_time(const ojson& value);

// "[🔴 Amy] Re: order" → ("[🔴 Amy]", "Re: order"); no leading bracketed tag → ("", text).
std::pair<std::string, std::string> split_prefix(std::string_view subject);

// Whether the entry was made in test mode.
bool is_simulated(const ojson& entry);
// Whether the message was held because nobody was available (no badge, a status line instead).
bool is_held(const ojson& entry);

// One row of the list.
struct ActivityRow {
    std::string sender;
    std::string time;      // "" when the entry has no readable time
    bool held = false;
    std::string status;    // held rows only: "Held — waiting for availability" (+ " · 🧪 Simulated")
    std::string headline;  // other rows: prefix, rule text and "🧪 Simulated" joined; "" for none
    std::string subject;   // the subject without its prefix
    bool needs_attention = false;  // the "⚠ Needs attention" badge: warnings on a row that is not held

    bool operator==(const ActivityRow&) const = default;
};
ActivityRow activity_row(const ojson& entry);

// A team member as the dialog names them: the first person whose name, email or id equals
// `owner` (ignoring case) gives their name (or `owner` when they have none); else `owner`.
std::string owner_display_name(const ojson& cfg, std::string_view owner);

struct DetailField {
    std::string label;
    std::string value;
    bool operator==(const DetailField&) const = default;
};

// The detail dialog of one entry.
struct ActivityDetail {
    std::string why;                    // "Why this was assigned"; "" hides the section
    std::vector<std::string> warnings;  // "Needs attention"; empty hides the section
    std::vector<DetailField> fields;    // only fields with a value, in display order
};
ActivityDetail activity_detail(const ojson& cfg, const ojson& entry);

}  // namespace sortwell::activity
