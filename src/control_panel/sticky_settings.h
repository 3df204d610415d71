#pragma once
// The Sticky page's reading and changes of the configuration: sticky ownership on or off and
// for how long (every "sticky_thread" rule, the first one shown), and the lists that find the
// real customer address in web-form mail and keep senders from becoming sticky. The page never
// reads the routing state: its cost does not depend on how many owners the engine remembers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell::sticky_settings {

struct DurationEntry {
    std::string label;
    std::int64_t hours = 0;
    bool operator==(const DurationEntry&) const = default;
};

// "4 hours" 4 … "30 days" 720.
const std::vector<DurationEntry>& standard_durations();

// The drop-down's entries: the standard ones, with `shown_hours` added in order when it is not
// one of them ("36 hours"), so a stored duration is shown as it is and not as another one.
std::vector<DurationEntry> duration_entries(std::int64_t shown_hours);

// The extraction lists' keys under "extract_sticky".
inline constexpr std::string_view SENDER_LIST = "only_if_sender_contains";
inline constexpr std::string_view SUBJECT_LIST = "only_if_subject_contains";
inline constexpr std::string_view IGNORED_DOMAINS = "ignore_domains";

struct StickySettings {
    bool enabled = true;                   // the first sticky rule's; on when there is none
    std::int64_t ttl_hours = config_keys::DEFAULT_STICKY_TTL_HOURS;  // as the engine reads it
    std::vector<std::string> sender_contains;
    std::vector<std::string> subject_matches;
    std::vector<std::string> ignored_domains;
    std::vector<std::string> exclusions;   // "sticky_ignore"

    bool operator==(const StickySettings&) const = default;
};
StickySettings sticky_settings(const ConfigView& config);

// Mutators for the change pipeline. The switch and the duration apply to every sticky rule, so
// that no second rule keeps routing by stickiness after the page switched it off; when there is
// none, one is made ("enabled" true, "ttl_hours" 48) before the first "round_robin" rule, or at
// the end.
void set_enabled(ojson& doc, bool on);
void set_ttl_hours(ojson& doc, std::int64_t hours);
// Sets one extraction list; "extract_sticky" becomes an object first when it is not one.
void set_extraction_list(ojson& doc, std::string_view key, const std::vector<std::string>& items);
void set_exclusions(ojson& doc, const std::vector<std::string>& items);

}  // namespace sortwell::sticky_settings
