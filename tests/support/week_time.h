#pragma once
// A local time in the week of Monday 1 January 2024, for tables of schedule cases.

#include "core/clock.h"

namespace sortwell::testing {

// weekday: 0 = Monday .. 6 = Sunday
inline LocalDateTime week_at(int weekday, int hour, int minute)
{
    LocalDateTime t;
    t.year = 2024;
    t.month = 1;
    t.day = 1 + weekday;  // 1 January 2024 was a Monday
    t.hour = hour;
    t.minute = minute;
    t.weekday = weekday;
    return t;
}

}  // namespace sortwell::testing
