#include "core/availability.h"

#include <algorithm>
#include <array>
#include <vector>

namespace sortwell {
namespace {

constexpr std::array<std::string_view, 7> kDayCodes = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

bool is_day_code(std::string_view s)
{
    return std::find(kDayCodes.begin(), kDayCodes.end(), s) != kDayCodes.end();
}

// The day list of `work_hours`, read the way `mode` asks for.
std::vector<std::string> day_list(const ojson& work_hours, DayList mode)
{
    std::vector<std::string> out;
    const ojson* days = member(work_hours, "days");
    if (!days || !days->is_array()) return out;
    for (const auto& d : *days) {
        if (!d.is_string()) continue;
        const auto& raw = d.get_ref<const std::string&>();
        if (mode == DayList::AsStored) {
            out.push_back(raw);
            continue;
        }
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

std::string raw_availability(const ojson& person)
{
    if (const ojson* a = member(person, "availability"); a && a->is_string()) {
        std::string v = trim_lower(a->get_ref<const std::string&>());
        if (v == AVAILABILITY_ACTIVE || v == AVAILABILITY_AVAILABLE || v == AVAILABILITY_OFF) return v;
    }
    return std::string(truth_member(person, "active", false) ? AVAILABILITY_ACTIVE : AVAILABILITY_OFF);
}

bool within_working_hours(const ojson& person, const LocalDateTime& now, DayList mode)
{
    const ojson* hours = member(person, "work_hours");
    if (!hours || !hours->is_object()) return false;
    std::vector<std::string> days = day_list(*hours, mode);
    if (days.empty()) return false;

    const ojson* start_v = member(*hours, "start");
    const ojson* end_v = member(*hours, "end");
    if (!start_v || !end_v) return false;
    auto start = clock_minutes_of(*start_v);
    auto end = clock_minutes_of(*end_v);
    if (!start || !end || *start == *end) return false;

    const int minutes = now.minutes_of_day();
    if (*end > *start) return contains(days, now.day_code()) && *start <= minutes && minutes < *end;
    // Over midnight: the late part belongs to today, the early part to yesterday's shift.
    if (minutes >= *start) return contains(days, now.day_code());
    if (minutes < *end) return contains(days, now.yesterday_code());
    return false;
}

std::string effective_availability(const ojson& person, const LocalDateTime& now, DayList mode)
{
    std::string raw = raw_availability(person);
    if (!truth_member(person, "auto_hours_enabled", false)) return raw;
    if (!within_working_hours(person, now, mode)) return std::string(AVAILABILITY_OFF);
    if (raw == AVAILABILITY_OFF) return std::string(AVAILABILITY_AVAILABLE);
    return raw;
}

int routing_people_now(const ojson& people, const LocalDateTime& now, DayList mode)
{
    if (!people.is_object()) return 0;
    int n = 0;
    for (const auto& [id, person] : people.items()) {
        (void)id;
        if (effective_availability(person, now, mode) != AVAILABILITY_OFF) ++n;
    }
    return n;
}

}  // namespace sortwell
