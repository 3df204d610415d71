/*
 * Checks how a person's record and a local time turn into "active", "available" or "off". The
 * manual setting is tested first, then its combination with working hours, then the hours alone,
 * and last the count of people who can take work. Records are parsed from JSON text so that wrong
 * kinds and missing fields can be tried, and times are fixed dates, so no result depends on the
 * clock.
 */
#include "core/availability.h"

#include <gtest/gtest.h>

namespace sortwell {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. An unreadable text
// therefore fails the test but still returns a time.
LocalDateTime at(const char* text)
{
    LocalDateTime t;
    EXPECT_TRUE(parse_local_datetime(text, t)) << text;
    return t;
}

// 2024-01-01 is a Monday; 2024-01-04 a Thursday, 2024-01-05 a Friday, 2024-01-06 a Saturday.
TEST(RawAvailability, ReadsTheManualSetting)
{
    // A known word in "availability" decides after trimming and lower-casing, so "OFF" beats
    // active: true. Without a known word the truth of "active" decides: "busy" with active: true
    // gives active, "busy" alone gives off. A record that is not an object gives off.
    struct Row {
        const char* name;
        const char* person;
        const char* expected;
    } rows[] = {
        {"trimmed and lower-cased", R"({"availability": "Active "})", "active"},
        {"available", R"({"availability": "available", "active": true})", "available"},
        {"off wins over the older flag", R"({"availability": "OFF", "active": true})", "off"},
        {"no availability, active true", R"({"active": true})", "active"},
        {"no availability, no active", R"({})", "off"},
        {"unknown word falls back to active flag", R"({"availability": "busy", "active": true})", "active"},
        {"unknown word without flag", R"({"availability": "busy"})", "off"},
        {"active flag by truth", R"({"active": "yes"})", "active"},
        {"active flag 0", R"({"active": 0})", "off"},
        {"availability of the wrong kind", R"({"availability": 1, "active": true})", "active"},
        {"null record", "null", "off"},
        {"string record", R"("amy")", "off"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(raw_availability(ojson::parse(row.person)), row.expected);
    }
}

TEST(EffectiveAvailability, CombinesManualSettingWithWorkingHours)
{
    const char* weekday_hours = R"("work_hours": {"days": ["mon"], "start": "09:00", "end": "17:00"})";
    auto person = [](const std::string& fields) { return ojson::parse("{" + fields + "}"); };
    const std::string hours = weekday_hours;
    // The end lies before the start, so the shift runs past midnight and belongs to the day it
    // starts on. Saturday 05:59 counts because Friday is listed; Friday 05:00 does not, because it
    // would be Thursday's shift.
    const std::string night = R"("work_hours": {"days": ["fri"], "start": "22:00", "end": "06:00"})";
    // The two expected columns differ in how the day list is read. For ["MON", " mon", "funday"]
    // the cleaned list contains mon and gives active, while the stored list has no entry that is
    // exactly "mon" and gives off. With a plain "mon" in the list both agree.
    struct Row {
        const char* name;
        std::string person;
        const char* when;
        const char* normalised;
        const char* as_stored;
    } rows[] = {
        {"raw off inside hours becomes available", R"("availability": "off", "auto_hours_enabled": true, )" + hours,
         "2024-01-01T10:00", "available", "available"},
        {"start is inclusive", R"("availability": "off", "auto_hours_enabled": true, )" + hours, "2024-01-01T09:00",
         "available", "available"},
        {"end is exclusive", R"("availability": "off", "auto_hours_enabled": true, )" + hours, "2024-01-01T17:00", "off",
         "off"},
        {"seconds are ignored", R"("availability": "off", "auto_hours_enabled": true, )" + hours,
         "2024-01-01T16:59:59", "available", "available"},
        {"raw active inside hours", R"("availability": "active", "auto_hours_enabled": true, )" + hours,
         "2024-01-01T10:00", "active", "active"},
        {"raw available inside hours", R"("availability": "available", "auto_hours_enabled": true, )" + hours,
         "2024-01-01T10:00", "available", "available"},
        {"raw active outside the days", R"("availability": "active", "auto_hours_enabled": true, )" + hours,
         "2024-01-02T10:00", "off", "off"},
        {"day codes are cleaned for views only",
         R"("availability": "active", "auto_hours_enabled": true,
            "work_hours": {"days": ["MON", " mon", "funday"], "start": "09:00", "end": "17:00"})",
         "2024-01-01T10:00", "active", "off"},
        {"repeats and unknown codes do not matter",
         R"("availability": "active", "auto_hours_enabled": true,
            "work_hours": {"days": ["MON", "mon", "funday"], "start": "09:00", "end": "17:00"})",
         "2024-01-01T10:00", "active", "active"},
        {"empty day list", R"("active": true, "auto_hours_enabled": true, "work_hours": {"days": [], "start": "09:00", "end": "17:00"})",
         "2024-01-01T10:00", "off", "off"},
        {"start equals end", R"("active": true, "auto_hours_enabled": true, "work_hours": {"days": ["mon"], "start": "09:00", "end": "09:00"})",
         "2024-01-01T09:00", "off", "off"},
        {"unreadable start", R"("active": true, "auto_hours_enabled": true, "work_hours": {"days": ["mon"], "start": "9am", "end": "17:00"})",
         "2024-01-01T10:00", "off", "off"},
        {"missing end", R"("active": true, "auto_hours_enabled": true, "work_hours": {"days": ["mon"], "start": "09:00"})",
         "2024-01-01T10:00", "off", "off"},
        {"short clock time 9:5", R"("active": true, "auto_hours_enabled": true, "work_hours": {"days": ["mon"], "start": "9:5", "end": "9:10"})",
         "2024-01-01T09:05", "active", "active"},
        {"work_hours of the wrong kind", R"("active": true, "auto_hours_enabled": true, "work_hours": "9-5")",
         "2024-01-01T10:00", "off", "off"},
        {"days of the wrong kind", R"("active": true, "auto_hours_enabled": true, "work_hours": {"days": "mon", "start": "09:00", "end": "17:00"})",
         "2024-01-01T10:00", "off", "off"},
        {"night shift: Friday late", R"("active": true, "auto_hours_enabled": true, )" + night, "2024-01-05T23:30",
         "active", "active"},
        {"night shift: Saturday early belongs to Friday", R"("active": true, "auto_hours_enabled": true, )" + night,
         "2024-01-06T05:59", "active", "active"},
        {"night shift: Saturday 06:00 is over", R"("active": true, "auto_hours_enabled": true, )" + night,
         "2024-01-06T06:00", "off", "off"},
        {"night shift: Thursday late is not a shift", R"("active": true, "auto_hours_enabled": true, )" + night,
         "2024-01-04T23:30", "off", "off"},
        {"night shift: Friday early belongs to Thursday", R"("active": true, "auto_hours_enabled": true, )" + night,
         "2024-01-05T05:00", "off", "off"},
        {"night shift: Friday midday", R"("active": true, "auto_hours_enabled": true, )" + night, "2024-01-05T12:00",
         "off", "off"},
        {"automatic hours off ignores the hours", R"("availability": "active", "auto_hours_enabled": false, )" + hours,
         "2024-01-07T03:00", "active", "active"},
        {"automatic hours off keeps off", R"("availability": "off", )" + hours, "2024-01-01T10:00", "off", "off"},
        {"automatic hours by truth", R"("availability": "off", "auto_hours_enabled": "yes", )" + hours,
         "2024-01-01T10:00", "available", "available"},
    };
    // With automatic hours on, a moment inside the hours turns off into available and leaves
    // active and available as they are, while a moment outside gives off whatever the setting. The
    // window includes its start and excludes its end: 09:00 is in, 17:00 is out, and 16:59:59
    // counts as 16:59. Equal start and end leave an empty window. "9:5" is read as 09:05, so 09:05
    // is inside a window ending at "9:10".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson p = person(row.person);
        LocalDateTime now = at(row.when);
        // Leaving out the third argument gives the cleaned day list.
        EXPECT_EQ(effective_availability(p, now), row.normalised);
        EXPECT_EQ(effective_availability(p, now, DayList::AsStored), row.as_stored);
    }
}

TEST(WithinWorkingHours, IgnoresTheManualSetting)
{
    // The person is off and has no auto_hours_enabled, yet noon on Monday is within hours: neither
    // field matters here. A null person has no hours and gives false.
    ojson p = ojson::parse(R"({"availability": "off", "work_hours": {"days": ["mon"], "start": "09:00", "end": "17:00"}})");
    EXPECT_TRUE(within_working_hours(p, at("2024-01-01T12:00")));
    EXPECT_FALSE(within_working_hours(p, at("2024-01-01T08:59")));
    EXPECT_FALSE(within_working_hours(ojson(nullptr), at("2024-01-01T12:00")));
}

TEST(RoutingPeopleNow, CountsActiveAndAvailable)
{
    ojson people = ojson::parse(R"({
        "amy": {"availability": "active"},
        "bob": {"availability": "available"},
        "cat": {"availability": "off"},
        "dan": {"availability": "off", "auto_hours_enabled": true,
                "work_hours": {"days": ["mon"], "start": "09:00", "end": "17:00"}},
        "eve": null
    })");
    // At 10:00 amy and bob count by their setting and dan by his hours, which makes 3. At 18:00
    // dan's window has closed and 2 remain. Cat is off, and eve's null record counts as off
    // instead of failing.
    EXPECT_EQ(routing_people_now(people, at("2024-01-01T10:00")), 3);
    EXPECT_EQ(routing_people_now(people, at("2024-01-01T18:00")), 2);
    // A list instead of an object of people counts as nobody.
    EXPECT_EQ(routing_people_now(ojson::array(), at("2024-01-01T10:00")), 0);
}

}  // namespace
}  // namespace sortwell
