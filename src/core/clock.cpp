/*
 * Answers what time it is, and converts between Unix seconds and calendar fields. One process-wide
 * slot holds the clock in force: current_clock reads it, while set_clock and the ScopedClock guard
 * replace it. Local conversions go through the platform helpers, UTC ones through std::chrono
 * arithmetic. parse_local_datetime builds a FixedClock to check a date and find its weekday.
 */
#include "core/clock.h"

#include "core/platform.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace sortwell {
namespace {

// Returned by reference so that set_clock can assign to the slot itself; it is first filled on
// first use.
std::shared_ptr<const Clock>& current()
{
    static std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

LocalDateTime from_tm(const std::tm& t)
{
    LocalDateTime l;
    l.year = t.tm_year + 1900;
    l.month = t.tm_mon + 1;
    l.day = t.tm_mday;
    l.hour = t.tm_hour;
    l.minute = t.tm_min;
    l.second = t.tm_sec;
    // tm_wday counts from Sunday as 0; the shift makes Monday 0, so Sunday 0 becomes 6 and
    // Wednesday 3 becomes 2.
    l.weekday = (t.tm_wday + 6) % 7;
    return l;
}

}  // namespace

// The second modulo keeps the index in range for a negative weekday: -1 gives 6, "sun".
std::string_view LocalDateTime::day_code() const { return DAY_KEYS[((weekday % 7) + 7) % 7]; }
std::string_view LocalDateTime::yesterday_code() const { return DAY_KEYS[((weekday + 6) % 7 + 7) % 7]; }

double SystemClock::unix_seconds() const
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

LocalDateTime SystemClock::local_now() const { return local_from_unix(unix_seconds()); }

LocalDateTime local_from_unix(double unix_seconds)
{
    // Floor, not truncation, so -0.5 falls in second -1 rather than 0.
    std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
    return from_tm(local_calendar(t));
}

FixedClock FixedClock::at_local(const LocalDateTime& local)
{
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    // Negative means unknown, which leaves the conversion to work out daylight saving.
    tm.tm_isdst = -1;
    std::time_t t = unix_from_local_calendar(tm);
    // mktime normalises the fields and fills in the weekday.
    return FixedClock(static_cast<double>(t), from_tm(tm));
}

void FixedClock::advance(double seconds)
{
    unix_ += seconds;
    local_ = local_from_unix(unix_);
}

// The reference is only good while that clock stays installed or has another owner.
const Clock& current_clock() { return *current(); }

void set_clock(std::shared_ptr<const Clock> c)
{
    current() = c ? std::move(c) : std::make_shared<SystemClock>();
}

// The old clock is saved before the body replaces it, so nested guards must end in reverse order.
ScopedClock::ScopedClock(std::shared_ptr<const Clock> c) : previous_(current())
{
    set_clock(std::move(c));
}

ScopedClock::~ScopedClock() { set_clock(previous_); }

std::tm utc_calendar(std::int64_t unix_seconds)
{
    using namespace std::chrono;
    const sys_seconds moment{seconds{unix_seconds}};
    // Rounding down keeps the time of day non-negative: second -1 becomes 31 December 1969,
    // 23:59:59.
    const sys_days day = floor<days>(moment);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{moment - day};
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(time.hours().count());
    tm.tm_min = static_cast<int>(time.minutes().count());
    tm.tm_sec = static_cast<int>(time.seconds().count());
    tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    tm.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
    return tm;
}

std::int64_t unix_from_utc_calendar(int year, int month, int day, int hour, int minute, int second)
{
    using namespace std::chrono;
    // A date whose day is past the month's end converts as that many days after the first.
    const sys_days date{year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}}};
    return date.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second;
}

bool parse_local_datetime(std::string_view text, LocalDateTime& out)
{
    std::string s(text);
    int y, mo, d, h, mi, sec = 0;
    char sep, tail;
    // The count tells the forms apart: 6 without seconds, 7 with them, 8 when a character follows.
    int n = std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi, &sec, &tail);
    if (n == 8) return false;  // trailing garbage
    if (n != 6 && n != 7) return false;
    if (n == 6) {
        // Reject "HH:MM:" or other leftovers after the minutes.
        char extra;
        if (std::sscanf(s.c_str(), "%*4d-%*2d-%*2d%*c%*2d:%*2d%c", &extra) == 1) return false;
    }
    if (sep != 'T' && sep != ' ') return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 60)
        return false;
    out = LocalDateTime{y, mo, d, h, mi, sec, 0};
    // Fill the weekday (and reject dates such as 31 February).
    FixedClock c = FixedClock::at_local(out);
    // 31 February comes back as a day in March and fails the comparison, by which time `out` is
    // already overwritten.
    LocalDateTime l = c.local_now();
    if (l.year != y || l.month != mo || l.day != d) return false;
    out.weekday = l.weekday;
    return true;
}

}  // namespace sortwell
