#pragma once
// The one clock every time-dependent rule reads. Tests and the decision tool install a fixed
// clock; everything else sees the system clock.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace sortwell {

// Day codes as documents store them and their labels, Monday to Sunday.
inline constexpr std::array<std::string_view, 7> DAY_KEYS = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
inline constexpr std::array<std::string_view, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Whether `text` is one of DAY_KEYS, exactly as written.
constexpr bool is_day_code(std::string_view text)
{
    for (std::string_view code : DAY_KEYS)
        if (code == text) return true;
    return false;
}

struct LocalDateTime {
    int year = 1970;
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 3;  // 0 = Monday .. 6 = Sunday

    int minutes_of_day() const { return hour * 60 + minute; }
    // "mon" .. "sun"
    std::string_view day_code() const;
    std::string_view yesterday_code() const;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch, with fraction.
    virtual double unix_seconds() const = 0;
    // Local wall-clock date and time.
    virtual LocalDateTime local_now() const = 0;
};

class SystemClock final : public Clock {
public:
    double unix_seconds() const override;
    LocalDateTime local_now() const override;
};

// A clock that stands still at a chosen moment (tests, the decision tool, replays).
class FixedClock final : public Clock {
public:
    FixedClock(double unix_seconds, LocalDateTime local) : unix_(unix_seconds), local_(local) {}
    // The local time `local` in the process's time zone, and the Unix time that matches it.
    static FixedClock at_local(const LocalDateTime& local);
    double unix_seconds() const override { return unix_; }
    LocalDateTime local_now() const override { return local_; }
    void advance(double seconds);

private:
    double unix_;
    LocalDateTime local_;
};

// The clock in force for this process.
const Clock& current_clock();
// Installs a clock; nullptr restores the system clock. Not thread-safe: set it at start-up or
// in a test's set-up.
void set_clock(std::shared_ptr<const Clock> c);

// Installs a clock for the lifetime of the guard.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<const Clock> c);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<const Clock> previous_;
};

// Local date and time of a Unix time in the process's time zone.
LocalDateTime local_from_unix(double unix_seconds);
// The UTC calendar time of a Unix time, weekday and day of the year included.
std::tm utc_calendar(std::int64_t unix_seconds);
// The Unix time of a UTC calendar date and time; a day past the month's end carries over into
// the next month, as timegm does.
std::int64_t unix_from_utc_calendar(int year, int month, int day, int hour, int minute, int second);

// Parses "YYYY-MM-DDTHH:MM[:SS]" (also with a space for "T"); nullopt-like false on failure.
bool parse_local_datetime(std::string_view text, LocalDateTime& out);

}  // namespace sortwell
