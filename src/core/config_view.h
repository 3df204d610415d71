#pragma once
// One typed reading of config.json. Every key's default and coercion lives here, so that the
// engine, the control panel's header and pages and the activity panel agree on what the user
// configured. The document itself stays the ordered_json that is loaded, changed and saved
// (unknown keys and key order kept); a view only reads it, and is built once per loaded
// document. Building a view never throws, whatever the document holds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/keyword_set.h"

namespace sortwell {

// --- the table of defaults ------------------------------------------------------------------

// A top-level switch: the truth of a present value, `when_absent` otherwise.
struct SwitchKey {
    std::string_view key;
    bool when_absent;
};

namespace config_keys {

inline constexpr SwitchKey dry_run{"dry_run", true};  // test mode unless the user chose live
inline constexpr SwitchKey move_to_allocated{"move_to_allocated", false};
inline constexpr SwitchKey colour_code_original{"colour_code_original", true};
inline constexpr SwitchKey routing_header_enabled{"routing_header_enabled", true};
inline constexpr SwitchKey prefer_cc_over_sticky{"prefer_cc_over_sticky", true};
inline constexpr SwitchKey special_overrides_sticky{"special_overrides_sticky", false};
// Three names for one switch; it is on when any of them is.
inline constexpr SwitchKey specialist_overrides_cc_names[] = {
    {"special_overrides_copied", false}, {"special_overrides_cc", false}, {"specialist_overrides_cc", false}};

// "cc_off_behaviour", read trimmed and lower-cased: "hold", anything else "ignore".
inline constexpr std::string_view cc_off_behaviour = "cc_off_behaviour";
inline constexpr std::string_view CC_OFF_HOLD = "hold";
inline constexpr std::string_view CC_OFF_IGNORE = "ignore";

// "sleep_seconds": a value that does not convert to an integer, or is below 1, gives this.
inline constexpr std::string_view sleep_seconds = "sleep_seconds";
inline constexpr int DEFAULT_POLL_SECONDS = 5;

// "master_control" "enabled" when absent; a missing "master_control" counts as an empty object.
inline constexpr bool SCHEDULE_ENABLED_WHEN_ABSENT = true;

// A sticky rule's "ttl_hours" that does not convert, or is below 1.
inline constexpr std::int64_t DEFAULT_STICKY_TTL_HOURS = 48;

// "extract_sticky" "enabled" when absent.
inline constexpr bool EXTRACTION_ENABLED_WHEN_ABSENT = false;

// The working day wherever hours are first set and none are stored: a person's "work_hours" (the
// People page's new person and its "Use schedule", the Work hours dialog, the setup wizard's
// team) and the routing schedule ("master_control" written by the wizard, its dialog's empty
// fields).
inline constexpr std::array<std::string_view, 5> DEFAULT_WORK_DAYS = {"mon", "tue", "wed", "thu", "fri"};
inline constexpr std::string_view DEFAULT_WORK_START = "09:00";
inline constexpr std::string_view DEFAULT_WORK_END = "17:30";

// What the standalone loader (router_config::check_config) fills in where the document lacks it,
// unlike the engine, which reads a missing key by the defaults above: live mode, and a schedule
// open on DEFAULT_WORK_DAYS all day.
inline constexpr bool LOADER_DRY_RUN = false;
inline constexpr std::string_view LOADER_SCHEDULE_START = "00:00";
inline constexpr std::string_view LOADER_SCHEDULE_END = "23:59";

// Names that stand in for blank ones in reason codes and prefixes.
inline constexpr std::string_view UNNAMED_FILTER = "JUNK";
inline constexpr std::string_view DEFAULT_FILTER_PREFIX = "[JUNK] ";
inline constexpr std::string_view UNNAMED_SPECIAL = "UNNAMED";

}  // namespace config_keys

// The truth of a top-level switch of `doc` by the table above.
bool switch_value(const ojson& doc, const SwitchKey& key);

// {"days": DEFAULT_WORK_DAYS, "start": DEFAULT_WORK_START, "end": DEFAULT_WORK_END}, in that order.
ojson default_work_hours();

// --- parts of the view ------------------------------------------------------------------------

// "master_control": the routing schedule.
struct ScheduleView {
    bool is_object = true;  // false: present but neither an object nor null (the engine refuses it)
    bool enabled = config_keys::SCHEDULE_ENABLED_WHEN_ABSENT;
    std::vector<std::string> days;  // string entries exactly as stored
    bool days_listed = false;       // the stored list is not empty; an empty or missing one means every day
    std::string start;              // as stored; "" when missing or not a string
    std::string end;
    std::optional<int> start_minutes;  // "HH:MM" read as the engine reads it (no range check)
    std::optional<int> end_minutes;
};

// A person's "work_hours".
struct WorkHoursView {
    bool is_object = false;
    std::vector<std::string> days;     // string entries exactly as stored
    std::optional<int> start_minutes;  // "start" read as a clock time; nullopt when missing or unreadable
    std::optional<int> end_minutes;
};

struct PersonView {
    std::string id;
    ojson record;          // the stored record; anything but an object counts as {}
    bool is_object = false;
    bool is_null = false;  // a null record counts as an empty one, not as a fault
    std::string name;      // as stored; "" when missing or not a string
    std::string display;   // the name, or the id when the name is empty
    std::string email;     // as stored; "" when missing or not a string
    bool has_email = false;  // "email" is a string: routed mail goes to it as stored
    std::string email_key; // trimmed, lower-cased
    std::string dot;       // trimmed
    // "availability" trimmed and lower-cased when it is "active", "available" or "off"; else "".
    std::string availability;
    bool active = false;   // the truth of the older "active" flag
    bool auto_hours_enabled = false;
    WorkHoursView work_hours;
};

// The reading of one person record, as ConfigView::people holds it.
PersonView person_view(std::string id, const ojson& record);

enum class RuleKind : std::uint8_t { direct_override, sticky_thread, round_robin, filter, special, category, unknown };

// How a special rule routes. `other` is a mode the engine does not know: the rule never routes.
enum class RouteMode : std::uint8_t { single, round_robin, other };

struct RuleView {
    std::size_t index = 0;     // position in "rules"
    bool is_object = false;
    std::string stored_type;   // as stored
    RuleKind kind = RuleKind::unknown;  // from the type trimmed and lower-cased, as the engine reads it
    bool exact_type = false;   // the stored type is exactly the lower-case word (the pages list only these)
    bool enabled = true;       // "enabled": absent true, else its truth
    std::string name;          // as stored
    // As reason codes and rotations name the rule: the trimmed name, or for a blank one
    // UNNAMED_FILTER (filters) or UNNAMED_SPECIAL (every other kind).
    std::string rule_name;

    // Filter rules.
    std::vector<std::string> phrases;  // "phrases", or "keywords" when "phrases" is missing or empty
    bool phrases_from_keywords = false;
    std::string prefix;                // as stored
    std::vector<std::string> forward_to;  // non-blank strings of a list, trimmed; a non-blank string alone

    // Special rules.
    std::vector<std::string> keywords;   // string entries as stored
    RouteMode route_mode = RouteMode::single;  // the engine's reading: missing or blank "route_mode" is single
    RouteMode shown_mode = RouteMode::single;  // the pages' reading: a valid mode, else round robin for a group
    bool route_mode_stored = false;            // "route_mode" holds "single" or "round_robin" as written
    std::string target;                        // as stored
    std::vector<std::string> target_group;     // string members as stored
    std::vector<std::string> special_only_members;

    // Filter phrases or special keywords, prepared once for matching many messages.
    KeywordSet matcher;

    // Sticky rules.
    std::int64_t ttl_hours = config_keys::DEFAULT_STICKY_TTL_HOURS;  // as the engine uses it
    std::optional<std::int64_t> stored_ttl_hours;  // the stored value when it converts to an integer
};

// "extract_sticky": finding the real customer address in web-form mail.
struct ExtractionView {
    bool is_object = false;
    bool enabled = config_keys::EXTRACTION_ENABLED_WHEN_ABSENT;
    std::vector<std::string> only_if_sender_contains;   // string entries as stored
    std::vector<std::string> only_if_subject_contains;
    std::vector<std::string> ignore_domains;
    std::string regex;

    // As the extraction reads them. It runs only when enabled and some rule list is a non-empty
    // list (whatever its entries).
    bool has_rules = false;
    std::vector<std::string> sender_rules;   // trimmed, lower-cased, blanks dropped: parts of the sender
    std::vector<std::string> subject_rules;  // trimmed, lower-cased: whole subjects
    std::vector<std::string> ignored_domains;  // trimmed, lower-cased, blanks dropped
    // Sender rules that contain "@": the forwarding systems' own addresses, never a customer's,
    // and no sender for stickiness. Read even while extraction is off.
    std::vector<std::string> platform_senders;
    std::string pattern;  // the trimmed "regex", or "" for the built-in address pattern
};

// The reading of "extract_sticky" alone.
ExtractionView extraction_view(const ojson& doc);

// The schedule alone, for readers that need nothing else.
ScheduleView schedule_view(const ojson& doc);

// --- the view -------------------------------------------------------------------------------

class ConfigView {
public:
    explicit ConfigView(const ojson& doc);

    bool is_object = false;    // the document is a JSON object (the engine refuses anything else)
    std::string shared_inbox;  // trimmed; "" when missing, null or blank
    std::string azure_client_id;  // "azure" "client_id" and "tenant_id", trimmed; "" when missing
    std::string azure_tenant_id;
    bool dry_run = config_keys::dry_run.when_absent;
    std::int64_t poll_seconds = config_keys::DEFAULT_POLL_SECONDS;
    bool move_to_allocated = config_keys::move_to_allocated.when_absent;
    bool colour_code_original = config_keys::colour_code_original.when_absent;
    bool routing_header_enabled = config_keys::routing_header_enabled.when_absent;
    bool prefer_cc_over_sticky = config_keys::prefer_cc_over_sticky.when_absent;
    bool special_overrides_sticky = config_keys::special_overrides_sticky.when_absent;
    bool specialist_overrides_cc = false;
    bool cc_off_hold = false;  // "cc_off_behaviour" is "hold"

    ScheduleView schedule;
    ExtractionView extraction;
    std::vector<std::string> sticky_ignore;  // string entries as stored

    // "people" in document order. `people_error` is set when "people" or a record is of a
    // kind the engine refuses (it then fails every decision).
    std::vector<PersonView> people;
    std::string people_error;
    std::vector<RuleView> rules;

    const PersonView* person(std::string_view id) const;
    // The first person, in people order, whose trimmed, lower-cased "email" is the address
    // trimmed and lower-cased; nullptr when none or when the address is blank.
    const PersonView* person_with_address(std::string_view address) const;
    // The rules of one kind, in order; with `exact` only those whose type is stored exactly.
    std::vector<const RuleView*> rules_of(RuleKind kind, bool exact = false) const;
    // Whether any enabled special rule reserves `id` in its "special_only_members".
    bool special_only(std::string_view id) const;
};

// The lower-case word of a rule kind ("unknown" for none).
std::string_view rule_kind_name(RuleKind kind);
std::string_view route_mode_name(RouteMode mode);  // "single", "round_robin", "other"

// The rule kind of a stored type: trimmed and lower-cased unless `exact`.
RuleKind rule_kind_of(const ojson& rule, bool exact = false);

// The reading of one rule record, as ConfigView::rules holds it at `index`.
RuleView rule_view(const ojson& rule, std::size_t index = 0);

}  // namespace sortwell
