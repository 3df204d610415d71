#pragma once
// Whether a team member takes part in routing right now: the manual setting combined with
// optional automatic working hours. One rule for the engine, the activity panel and the views.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell {

inline constexpr std::string_view AVAILABILITY_ACTIVE = "active";
inline constexpr std::string_view AVAILABILITY_AVAILABLE = "available";
inline constexpr std::string_view AVAILABILITY_OFF = "off";

// How a working-hours day list is read. The views clean it (trim, lower-case, keep only day
// codes); the decision engine compares today's and yesterday's codes against the entries
// exactly as stored. The two agree for documents the program writes.
enum class DayList { Normalised, AsStored };

enum class Availability : std::uint8_t { active, available, off };

// "active", "available" or "off".
std::string_view availability_word(Availability a);

// The manual setting: `availability` when it is one of the three words (trimmed, lower-cased),
// else "active" when `active` is truthy, else "off". A non-object record counts as empty.
Availability raw_availability(const PersonView& person);
std::string raw_availability(const ojson& person);

// Whether now falls inside the person's `work_hours`; hours whose end is before the start run
// over midnight, the early part belonging to the day before.
bool within_working_hours(const WorkHoursView& hours, const LocalDateTime& now, DayList days = DayList::Normalised);
bool within_working_hours(const ojson& person, const LocalDateTime& now, DayList days = DayList::Normalised);

// "active", "available" or "off" now: with automatic hours on, off outside the hours and at
// least "available" inside them. The record forms read the record as ConfigView does.
Availability effective_availability(const PersonView& person, const LocalDateTime& now,
                                    DayList days = DayList::Normalised);
std::string effective_availability(const ojson& person, const LocalDateTime& now,
                                   DayList days = DayList::Normalised);

// The number of people whose effective availability now is "active" or "available".
int routing_people_now(const ojson& people, const LocalDateTime& now, DayList days = DayList::Normalised);

}  // namespace sortwell
