/*
 * Works out whether a person is active, available or off at a given moment, and counts those who
 * are not off. raw_availability reads the stored setting, within_working_hours tests the clock
 * against the person's hours, and effective_availability combines the two. The JSON overloads
 * convert through person_view and use the same logic, so a rule changed in the view versions holds
 * for both.
 */
#include "core/availability.h"

#include <algorithm>
#include <array>
#include <vector>

namespace sortwell {
namespace {

// The day list of working hours, read the way `mode` asks for.
std::vector<std::string> day_list(const std::vector<std::string>& stored, DayList mode)
{
    // Stored entries stay as they are, so one with different case or stray spaces will not match a
    // day code. The other mode trims, lowercases, and drops unknown and repeated codes.
    if (mode == DayList::AsStored) return stored;
    std::vector<std::string> out;
    for (const auto& raw : stored) {
        std::string code = trim_lower(raw);
        if (is_day_code(code) && std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
    }
    return out;
}

bool contains(const std::vector<std::string>& days, std::string_view code)
{
    return std::find(days.begin(), days.end(), code) != days.end();
}

}  // namespace

std::string_view availability_word(Availability a)
{
    switch (a) {
    case Availability::active: return AVAILABILITY_ACTIVE;
    case Availability::available: return AVAILABILITY_AVAILABLE;
    case Availability::off: break;
    }
    return AVAILABILITY_OFF;
}

// A stored word counts only on an exact match; with anything else the older-style active flag
// decides, and that can give active or off but not available.
Availability raw_availability(const PersonView& person)
{
    if (person.availability == AVAILABILITY_ACTIVE) return Availability::active;
    if (person.availability == AVAILABILITY_AVAILABLE) return Availability::available;
    if (person.availability == AVAILABILITY_OFF) return Availability::off;
    return person.active ? Availability::active : Availability::off;
}

std::string raw_availability(const ojson& person)
{
    return std::string(availability_word(raw_availability(person_view({}, person))));
}

bool within_working_hours(const WorkHoursView& hours, const LocalDateTime& now, DayList mode)
{
    if (!hours.is_object) return false;
    // The stored list is compared as it is where possible: no copy per decision.
    std::vector<std::string> cleaned;
    if (mode == DayList::Normalised) cleaned = day_list(hours.days, mode);
    const std::vector<std::string>& days = mode == DayList::Normalised ? cleaned : hours.days;
    if (days.empty()) return false;

    const auto& start = hours.start_minutes;
    const auto& end = hours.end_minutes;
    // Equal start and end mean no hours at all, not a full day.
    if (!start || !end || *start == *end) return false;

    const int minutes = now.minutes_of_day();
    // The end minute is excluded: with 09:00 to 17:30 (540 to 1050), 17:29 is inside and 17:30 is
    // not.
    if (*end > *start) return contains(days, now.day_code()) && *start <= minutes && minutes < *end;
    // Over midnight: the late part belongs to today, the early part to yesterday's shift.
    if (minutes >= *start) return contains(days, now.day_code());
    // With 22:00 to 06:00, 02:00 on Tuesday (120 < 360) counts only if Monday is listed.
    if (minutes < *end) return contains(days, now.yesterday_code());
    return false;
}

bool within_working_hours(const ojson& person, const LocalDateTime& now, DayList mode)
{
    return within_working_hours(person_view({}, person).work_hours, now, mode);
}

// Without automatic hours the stored setting stands. With them, being outside the hours overrides
// even active, and inside them off is raised to available while active and available stay.
Availability effective_availability(const PersonView& person, const LocalDateTime& now, DayList mode)
{
    const Availability raw = raw_availability(person);
    if (!person.auto_hours_enabled) return raw;
    if (!within_working_hours(person.work_hours, now, mode)) return Availability::off;
    if (raw == Availability::off) return Availability::available;
    return raw;
}

std::string effective_availability(const ojson& person, const LocalDateTime& now, DayList mode)
{
    return std::string(availability_word(effective_availability(person_view({}, person), now, mode)));
}

int routing_people_now(const ojson& people, const LocalDateTime& now, DayList mode)
{
    if (!people.is_object()) return 0;
    int n = 0;
    for (const auto& [id, person] : people.items())
        if (effective_availability(person_view(id, person), now, mode) != Availability::off) ++n;
    return n;
}

}  // namespace sortwell
