#pragma once
// The People page's logic over the configuration document: person ids, colour dots, what the
// page shows for each person right now (group, routing status, schedule lines) and the edits it
// makes. The page only puts these results on screen and hands the edits to the change
// pipeline. No Qt.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell::people {

// --- fixed texts and values -------------------------------------------------------------------

// The colour dots, in the order a free one is picked.
inline constexpr std::array<std::string_view, 8> DOTS = {"🔴", "🔵", "🟢", "🟡", "🟠", "🟣", "⚫", "⚪"};
// Shown for a person without a dot.
inline constexpr std::string_view DOT_WHEN_ABSENT = "⚪";

// Routing status texts.
inline constexpr std::string_view STATUS_SPECIAL_ONLY = "Special only";
inline constexpr std::string_view STATUS_GENERAL_AND_SPECIAL = "General + Special";
inline constexpr std::string_view STATUS_GENERAL = "General";
inline constexpr std::string_view STATUS_SPECIAL = "Special";
inline constexpr std::string_view STATUS_AVAILABLE = "Available";
inline constexpr std::string_view STATUS_OFF = "Off";

// A schedule line that has nothing more precise to say.
inline constexpr std::string_view SCHEDULE_ON = "Schedule on";

// Why an edit is refused before anything is saved.
inline constexpr std::string_view MISSING_DETAILS = "Please enter a name and email.";
inline constexpr std::string_view SHARED_INBOX_ADDRESS =
    "This is the shared inbox's own address: mail routed to it would come back as a return. "
    "Please enter the person's own email.";
inline constexpr std::string_view OFF_BY_SCHEDULE = "Off is controlled by this person's schedule";
inline constexpr std::string_view SCHEDULE_NEEDS_HOURS =
    "Please set valid working times before turning this person's schedule on.";
inline constexpr std::string_view INVALID_TIME = "Please enter times in HH:MM format.";
inline constexpr std::string_view UNKNOWN_STATE = "A person's state is Active, Available or Off.";

// An edit that cannot be made as asked (the text says why); nothing is saved.
class EditRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- new people -------------------------------------------------------------------------------

// Trimmed, inner runs of white space as one space.
std::string normalise_name(std::string_view name);
// Trimmed; no format check.
std::string normalise_email(std::string_view email);

// The id a name gives before it is made unique: lower-cased, every run of characters other
// than a-z and 0-9 as one "_", "_" stripped from both ends, "person" when nothing is left.
std::string person_id_base(std::string_view name);
// The first of base, base_2, base_3 … that no person has and no special rule still names in its
// "target", "target_group" or "special_only_members": a newcomer must not inherit the routing
// of a deleted person of the same name.
std::string new_person_id(const ConfigView& view, std::string_view name);

// Whether `email` is the shared inbox (compared trimmed and lower-cased).
bool is_shared_inbox(const ConfigView& view, std::string_view email);

// The first dot of DOTS that nobody uses; when all are used, the one at (dots in use) mod 8.
std::string next_free_dot(const ConfigView& view);
// The display name of the first person other than `except_id` whose dot is `dot`.
std::optional<std::string> dot_user(const ConfigView& view, std::string_view dot, std::string_view except_id);

// --- schedule texts ---------------------------------------------------------------------------

// A stored time as "HH:MM" when it is one or two digits, ":", two digits, within 00:00–23:59
// (surrounding white space ignored); stricter than the time field's loose reading.
std::optional<std::string> strict_time(std::string_view text);
// "work_hours" "days": trimmed, lower-cased, day codes only, once each, Monday to Sunday.
std::vector<std::string> schedule_days(const ojson& person);
// Whether the stored start and end pass the strict check (days are not needed).
bool schedule_can_start(const ojson& person);
// "Schedule • Mon–Fri • 09:00–17:30", or SCHEDULE_ON when days or hours are missing.
std::string schedule_summary(const ojson& person);
// "Starts 09:00", "Starts tomorrow 09:00", "Starts Mon 09:00", or SCHEDULE_ON.
std::string next_start_label(const ojson& person, const LocalDateTime& now);
// "Active until 17:30", "Available until 17:30", "Starts Mon 09:00 → Active", or SCHEDULE_ON.
std::string schedule_status(const ojson& person, const LocalDateTime& now);

// --- what the page shows ----------------------------------------------------------------------

enum class Group : std::uint8_t { active, available, off };
inline constexpr std::array<std::string_view, 3> GROUP_HEADINGS = {"Active now", "Available now", "Off now"};

// One card, as shown. The page compares these to rebuild only the cards that changed.
struct PersonCard {
    std::string id;
    std::string name;            // the display name: the id when the name is empty
    std::string dot;             // DOT_WHEN_ABSENT when none
    std::string state;           // the checked state button: "active", "available" or "off"
    std::string routing_status;
    bool use_schedule = false;   // "auto_hours_enabled"
    std::string schedule_summary;  // both empty while the schedule is off
    std::string schedule_status;
    bool operator==(const PersonCard&) const = default;
};

struct PeopleModel {
    int routing_people = 0;
    // Active now, Available now, Off now; each sorted by name, then id, lower-cased.
    std::array<std::vector<PersonCard>, 3> groups;
    bool operator==(const PeopleModel&) const = default;
};

// The shown state: the effective availability now, except that a special-only person who is
// active shows as available (the general round robin leaves them out).
std::string shown_state(const ConfigView& view, const PersonView& person, const LocalDateTime& now);
// "Special only", "General + Special", "General", "Special", "Available" or "Off".
std::string routing_status(const ConfigView& view, const PersonView& person, const LocalDateTime& now);
PeopleModel people_model(const ojson& doc, const LocalDateTime& now);

// --- edits ------------------------------------------------------------------------------------
// Mutators for the change pipeline. Each works on the document freshly loaded from disk and
// throws StaleEdit(PERSON_GONE) when the person it addresses is no longer there, so nothing is
// saved.

struct NewPerson {
    std::string name;
    std::string email;
    std::string dot;
};

// Adds an active person at the end of "people" (the end of every rotation) and returns the
// new id. Refuses (EditRefused) a missing name or e-mail and the shared inbox's address.
std::string add_person(ojson& doc, const NewPerson& person);

// Writes "availability" and "active" together. "available" also reserves the person for every
// special rule that routes to them (adds them to its "special_only_members"), "active" takes
// them out of those lists again; "off" leaves the lists alone. "off" is refused while the
// person's schedule is on.
void set_state(ojson& doc, std::string_view id, std::string_view state);

// Switches the person's schedule. On needs valid stored hours (EditRefused otherwise); off
// also sets the person Off.
void set_use_schedule(ojson& doc, std::string_view id, bool on);

// Replaces "work_hours"; the times must pass the strict check. The schedule switch is left as
// it is.
void set_work_hours(ojson& doc, std::string_view id, const std::vector<std::string>& days, std::string_view start,
                    std::string_view end);

void set_dot(ojson& doc, std::string_view id, std::string_view dot);

// Removes the person's record only: rules that name them keep the id (and new_person_id keeps
// it reserved).
void delete_person(ojson& doc, std::string_view id);

}  // namespace sortwell::people
