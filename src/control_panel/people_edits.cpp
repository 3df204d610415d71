/*
 * Works out what the People page shows and carries out its edits on the raw JSON configuration.
 * people_model reads the document through a ConfigView, asks shown_state, routing_status and the
 * schedule functions about each person, and returns sorted cards in three groups. The edits change
 * the document in place and throw EditRefused for input they will not take; those on an existing
 * person reach the record through person_record, which throws StaleEdit once that person is gone.
 * Adding, deleting and changing state also have to agree with the special rules, which refer to
 * people by id.
 */
#include "control_panel/people_edits.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "control_panel/config_edit.h"
#include "core/availability.h"
#include "core/text.h"

namespace sortwell::people {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Without "work_hours" the text is empty, which strict_time refuses, so callers need no test of
// their own for a missing schedule.
std::string stored_time_text(const ojson& person, std::string_view key)
{
    const ojson* hours = member(person, "work_hours");
    return hours ? trim(str_member(*hours, key)) : std::string();
}

// The record of `id` in "people", as an object to edit; StaleEdit when the person is gone.
ojson& person_record(ojson& doc, std::string_view id)
{
    ojson* people = doc.is_object() ? &doc["people"] : nullptr;
    if (!people || !people->is_object()) throw StaleEdit(PERSON_GONE);
    auto it = people->find(id);
    if (it == people->end()) throw StaleEdit(PERSON_GONE);
    // A null record counts as an empty one; it becomes a real record with this edit.
    if (!it->is_object()) *it = ojson::object();
    // The reference points into `doc` and holds only until somebody is added to or removed from
    // "people".
    return *it;
}

bool is_state(std::string_view state)
{
    return state == AVAILABILITY_ACTIVE || state == AVAILABILITY_AVAILABLE || state == AVAILABILITY_OFF;
}

// Whether a special rule routes to `id`, by the engine's reading of its mode.
bool routes_to(const RuleView& rule, std::string_view id)
{
    // Only the field belonging to the mode counts: a target_group left in a rule of single mode
    // routes to nobody.
    if (rule.route_mode == RouteMode::single) return rule.target == id;
    if (rule.route_mode == RouteMode::round_robin) return contains(rule.target_group, id);
    return false;
}

std::string day_text(const std::vector<std::string>& days)
{
    // Compares position by position, so `days` must be in DAY_KEYS order without repeats, as
    // schedule_days returns it. The "Every day" test by count and the label lookup below rest on
    // the same rule.
    auto same = [&](std::initializer_list<std::string_view> codes) {
        return std::equal(days.begin(), days.end(), codes.begin(), codes.end());
    };
    if (same({"mon", "tue", "wed", "thu", "fri"})) return "Mon–Fri";
    if (same({"sat", "sun"})) return "Sat–Sun";
    if (days.size() == DAY_KEYS.size()) return "Every day";
    std::string out;
    for (const std::string& code : days) {
        const auto at = std::find(DAY_KEYS.begin(), DAY_KEYS.end(), code) - DAY_KEYS.begin();
        if (!out.empty()) out += ", ";
        out += DAY_LABELS[static_cast<std::size_t>(at)];
    }
    return out;
}

}  // namespace

// --- new people -------------------------------------------------------------------------------

std::string normalise_name(std::string_view name)
{
    // White space is what trim() takes away, so trimming and collapsing agree.
    std::string out;
    // A gap is only remembered here and written as one space before the next visible character, so
    // leading and trailing white space leaves nothing: "  Ann   Lee " becomes "Ann Lee".
    bool gap = false;
    for (std::size_t i = 0; i < name.size();) {
        std::int32_t cp = 0;
        // Steps by whole code points, so white space of several bytes is recognised and other
        // characters are copied uncut.
        const std::size_t n = decode_code_point(name, i, cp);
        const std::string_view ch = name.substr(i, n);
        i += n;
        if (trim_view(ch).empty()) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.append(ch);
    }
    return out;
}

std::string normalise_email(std::string_view email)
{
    return trim(email);
}

std::string person_id_base(std::string_view name)
{
    // Each run of characters other than ASCII letters and digits becomes one underscore, and none
    // is left at either end: "Ann-Marie O'Neil" gives "ann_marie_o_neil". A name with no such
    // letter or digit gives "person".
    const std::string lower = to_lower(trim(name));
    std::string id;
    bool gap = false;
    for (char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !id.empty()) id.push_back('_');
            gap = false;
            id.push_back(c);
        } else {
            gap = true;
        }
    }
    return id.empty() ? std::string("person") : id;
}

std::string new_person_id(const ConfigView& view, std::string_view name)
{
    // Ids that special rules mention count as taken even when no such person exists. delete_person
    // leaves those mentions in place, and a newcomer given the same id would inherit the routing.
    std::set<std::string, std::less<>> taken;
    for (const PersonView& p : view.people) taken.insert(p.id);
    for (const RuleView& r : view.rules) {
        if (r.kind != RuleKind::special) continue;
        taken.insert(r.target);
        taken.insert(r.target_group.begin(), r.target_group.end());
        taken.insert(r.special_only_members.begin(), r.special_only_members.end());
    }
    const std::string base = person_id_base(name);
    if (!taken.contains(base)) return base;
    // Numbering starts at 2: with "ann" and "ann_2" taken, the next Ann becomes "ann_3".
    for (int n = 2;; ++n) {
        std::string id = base + "_" + std::to_string(n);
        if (!taken.contains(id)) return id;
    }
}

bool is_shared_inbox(const ConfigView& view, std::string_view email)
{
    // Without a configured inbox no address matches, not even an empty one.
    return !view.shared_inbox.empty() && trim_lower(email) == to_lower(view.shared_inbox);
}

std::string next_free_dot(const ConfigView& view)
{
    std::vector<std::string> used;
    for (const PersonView& p : view.people)
        if (!p.dot.empty()) used.push_back(p.dot);
    for (std::string_view dot : DOTS)
        if (!contains(used, dot)) return std::string(dot);
    // All dots are in use, so they are shared out in turn. `used` has one entry per person with a
    // dot, repeats included: as many entries as DOTS gives the first dot, one more gives the
    // second.
    return std::string(DOTS[used.size() % DOTS.size()]);
}

std::optional<std::string> dot_user(const ConfigView& view, std::string_view dot, std::string_view except_id)
{
    // Skipping `except_id` keeps a person's own dot from being reported as taken; of several users
    // the first in the view is named.
    for (const PersonView& p : view.people)
        if (p.id != except_id && p.dot == dot) return p.display;
    return std::nullopt;
}

// --- schedule texts ---------------------------------------------------------------------------

std::optional<std::string> strict_time(std::string_view text)
{
    const std::string_view t = trim_view(text);
    const std::size_t colon = t.find(':');
    // One or two hour digits and exactly two minute digits: "9:05" has its colon at 1 and length
    // 4, and comes out as "09:05"; "9:5" is refused.
    if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3) return std::nullopt;
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view hh = t.substr(0, colon);
    const std::string_view mm = t.substr(colon + 1);
    // Checked before std::stoi, which would throw on text without digits and accept a sign.
    if (!digits(hh) || !digits(mm)) return std::nullopt;
    const int hours = std::stoi(std::string(hh));
    const int minutes = std::stoi(std::string(mm));
    if (hours > 23 || minutes > 59) return std::nullopt;
    std::string out = hh.size() == 1 ? "0" + std::string(hh) : std::string(hh);
    return out + ":" + std::string(mm);
}

std::vector<std::string> schedule_days(const ojson& person)
{
    // Entries that are not strings are skipped, the rest compared trimmed and in lower case.
    // Walking DAY_KEYS then gives week order, drops unknown codes and removes repeats: [" Fri",
    // "mon", "fri"] gives mon, fri.
    std::vector<std::string> listed;
    if (const ojson* hours = member(person, "work_hours"))
        if (const ojson* days = member(*hours, "days"); days && days->is_array())
            for (const ojson& d : *days)
                if (d.is_string()) listed.push_back(trim_lower(d.get_ref<const std::string&>()));
    std::vector<std::string> out;
    for (std::string_view code : DAY_KEYS)
        if (contains(listed, code)) out.emplace_back(code);
    return out;
}

bool schedule_can_start(const ojson& person)
{
    // Only the two times decide. A schedule without days can be switched on, and schedule_summary
    // then falls back to SCHEDULE_ON.
    return strict_time(stored_time_text(person, "start")) && strict_time(stored_time_text(person, "end"));
}

std::string schedule_summary(const ojson& person)
{
    const std::vector<std::string> days = schedule_days(person);
    const std::string start = stored_time_text(person, "start");
    const std::string end = stored_time_text(person, "end");
    if (days.empty() || start.empty() || end.empty()) return std::string(SCHEDULE_ON);
    // Shows the times as stored, so "9:00" keeps its form here while the labels built with
    // strict_time say "09:00".
    return "Schedule • " + day_text(days) + " • " + start + "–" + end;
}

std::string next_start_label(const ojson& person, const LocalDateTime& now)
{
    const std::vector<std::string> days = schedule_days(person);
    const auto start = strict_time(stored_time_text(person, "start"));
    const auto end = strict_time(stored_time_text(person, "end"));
    if (days.empty() || !start || !end) return std::string(SCHEDULE_ON);
    const int start_minutes = *clock_minutes(*start);
    // Today counts only while its start is still ahead; from the start minute on, the search moves
    // to the following days.
    if (contains(days, now.day_code()) && now.minutes_of_day() < start_minutes) return "Starts " + *start;
    // Runs to 7 so that it comes round to today's weekday: a schedule for that day alone, asked
    // after its start, is found at 7.
    for (int ahead = 1; ahead <= 7; ++ahead) {
        const auto day = static_cast<std::size_t>((now.weekday + ahead) % 7);
        if (!contains(days, DAY_KEYS[day])) continue;
        if (ahead == 1) return "Starts tomorrow " + *start;
        return "Starts " + std::string(DAY_LABELS[day]) + " " + *start;
    }
    return std::string(SCHEDULE_ON);  // not reached: the list holds at least one day
}

std::string schedule_status(const ojson& person, const LocalDateTime& now)
{
    const auto start = strict_time(stored_time_text(person, "start"));
    const auto end = strict_time(stored_time_text(person, "end"));
    if (!start || !end) return std::string(SCHEDULE_ON);
    const std::string effective = effective_availability(person, now);
    if (effective == AVAILABILITY_ACTIVE) return "Active until " + *end;
    if (effective == AVAILABILITY_AVAILABLE) return "Available until " + *end;
    const std::string label = next_start_label(person, now);
    // The fallback text names no start, so no state is added to it.
    if (!label.starts_with("Starts")) return label;
    // Off hours hide the chosen state, so the raw one tells what the start will bring, as in
    // "Starts tomorrow 09:00 → Active".
    return label + " → " + (raw_availability(person) == AVAILABILITY_ACTIVE ? "Active" : "Available");
}

// --- what the page shows ----------------------------------------------------------------------

std::string shown_state(const ConfigView& view, const PersonView& person, const LocalDateTime& now)
{
    std::string state = effective_availability(person.record, now);
    // A special-only member gets no general mail, so the page shows Available although the record
    // says Active.
    if (state == AVAILABILITY_ACTIVE && view.special_only(person.id)) return std::string(AVAILABILITY_AVAILABLE);
    return state;
}

std::string routing_status(const ConfigView& view, const PersonView& person, const LocalDateTime& now)
{
    // Comes before the availability, so a special-only person keeps this status even while off.
    if (view.special_only(person.id)) return std::string(STATUS_SPECIAL_ONLY);
    bool in_special = false;
    for (const RuleView& r : view.rules)
        if (r.kind == RuleKind::special && r.enabled && routes_to(r, person.id)) in_special = true;
    // Unlike set_state, the loop above counted only enabled rules, because this text tells what
    // happens now.
    const std::string effective = effective_availability(person.record, now);
    if (effective == AVAILABILITY_ACTIVE) return std::string(in_special ? STATUS_GENERAL_AND_SPECIAL : STATUS_GENERAL);
    if (effective == AVAILABILITY_AVAILABLE) return std::string(in_special ? STATUS_SPECIAL : STATUS_AVAILABLE);
    return std::string(STATUS_OFF);
}

PeopleModel people_model(const ojson& doc, const LocalDateTime& now)
{
    const ConfigView view(doc);
    PeopleModel model;
    struct Keyed {
        std::string name_key;
        std::string id_key;
        PersonCard card;
    };
    std::array<std::vector<Keyed>, 3> groups;
    for (const PersonView& p : view.people) {
        PersonCard card;
        card.id = p.id;
        card.name = p.display;
        card.dot = p.dot.empty() ? std::string(DOT_WHEN_ABSENT) : p.dot;
        card.state = shown_state(view, p, now);
        card.routing_status = routing_status(view, p, now);
        card.use_schedule = p.auto_hours_enabled;
        if (card.use_schedule) {
            card.schedule_summary = schedule_summary(p.record);
            card.schedule_status = schedule_status(p.record, now);
        }
        if (effective_availability(p.record, now) != AVAILABILITY_OFF) ++model.routing_people;
        // Grouped by the shown state, which puts an active special-only person under Available.
        // The Group values serve as indexes into both arrays.
        const Group group = card.state == AVAILABILITY_ACTIVE      ? Group::active
                            : card.state == AVAILABILITY_AVAILABLE ? Group::available
                                                                   : Group::off;
        groups[static_cast<std::size_t>(group)].push_back({to_lower(p.name), to_lower(p.id), std::move(card)});
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Sorts by lower-case name, then lower-case id; people equal in both keep their order in
        // the document.
        std::stable_sort(groups[g].begin(), groups[g].end(), [](const Keyed& a, const Keyed& b) {
            return std::tie(a.name_key, a.id_key) < std::tie(b.name_key, b.id_key);
        });
        for (Keyed& k : groups[g]) model.groups[g].push_back(std::move(k.card));
    }
    return model;
}

// --- edits ------------------------------------------------------------------------------------

std::string add_person(ojson& doc, const NewPerson& person)
{
    const std::string name = normalise_name(person.name);
    const std::string email = normalise_email(person.email);
    if (name.empty() || email.empty()) throw EditRefused(std::string(MISSING_DETAILS));
    // Read before the newcomer is inserted, so the address check and the new id see only what was
    // there already.
    const ConfigView view(doc);
    if (is_shared_inbox(view, email)) throw EditRefused(std::string(SHARED_INBOX_ADDRESS));
    const std::string id = new_person_id(view, name);
    ojson record = {{"name", name},
                    {"email", email},
                    {"active", true},
                    {"availability", AVAILABILITY_ACTIVE},
                    {"dot", person.dot},
                    {"auto_hours_enabled", false},
                    {"work_hours", sortwell::default_work_hours()}};
    ojson& people = doc["people"];
    // A document without "people" gets an empty object here.
    if (people.is_null()) people = ojson::object();
    // ordered_json appends: the newcomer joins the end of every rotation.
    people[id] = std::move(record);
    return id;
}

void set_state(ojson& doc, std::string_view id, std::string_view state)
{
    if (!is_state(state)) throw EditRefused(std::string(UNKNOWN_STATE));
    ojson& record = person_record(doc, id);
    // While the schedule is on, the hours decide when the person is off, so Off by hand is
    // refused; set_use_schedule with false is the way there.
    if (state == AVAILABILITY_OFF && truth_member(record, "auto_hours_enabled", false))
        throw EditRefused(std::string(OFF_BY_SCHEDULE) + ".");
    record["availability"] = state;
    // "active" repeats the state as a boolean and must change together with "availability".
    record["active"] = state == AVAILABILITY_ACTIVE;
    // Off leaves the special_only_members lists as they are.
    if (state == AVAILABILITY_OFF) return;

    // Available reserves the person for the special rules that route to them; Active gives
    // them back to the general round robin. Disabled rules too, so enabling one later agrees.
    const ConfigView view(doc);
    for (const RuleView& r : view.rules) {
        if (r.kind != RuleKind::special || !routes_to(r, id)) continue;
        // The view is only read; the change goes to the raw rule, found by its index in "rules".
        ojson& rule = doc["rules"][r.index];
        const ojson* stored = member(rule, "special_only_members");
        // Works on a copy, with an empty list standing in for a missing or malformed one, and
        // writes it back even if unchanged.
        ojson members = stored && stored->is_array() ? *stored : ojson::array();
        if (state == AVAILABILITY_AVAILABLE) {
            if (std::find(members.begin(), members.end(), ojson(id)) == members.end()) members.push_back(id);
        } else {
            members.erase(std::remove(members.begin(), members.end(), ojson(id)), members.end());
        }
        rule["special_only_members"] = std::move(members);
    }
}

void set_use_schedule(ojson& doc, std::string_view id, bool on)
{
    ojson& record = person_record(doc, id);
    // Checked before anything is switched on, since a schedule without two valid times could not
    // say when to start.
    if (on && !schedule_can_start(record)) throw EditRefused(std::string(SCHEDULE_NEEDS_HOURS));
    // Matters when switching off: the record then gets the default hours in place of missing or
    // malformed ones.
    if (const ojson* hours = member(record, "work_hours"); !hours || !hours->is_object())
        record["work_hours"] = sortwell::default_work_hours();
    record["auto_hours_enabled"] = on;
    if (!on) {
        // The person stays off until a state is chosen again; the state held before is not kept.
        record["availability"] = AVAILABILITY_OFF;
        record["active"] = false;
    }
}

void set_work_hours(ojson& doc, std::string_view id, const std::vector<std::string>& days, std::string_view start,
                    std::string_view end)
{
    // Both times are parsed before the record is looked up, so a refused time leaves the document
    // untouched.
    const auto strict_start = strict_time(start);
    const auto strict_end = strict_time(end);
    if (!strict_start || !strict_end) throw EditRefused(std::string(INVALID_TIME));
    ojson& record = person_record(doc, id);
    ojson day_list = ojson::array();
    // Stores the days in week order and once each. Codes must match exactly here, so "Mon" would
    // be dropped, while schedule_days accepts it when reading.
    for (std::string_view code : DAY_KEYS)
        if (contains(days, code)) day_list.push_back(code);
    // Replaces the whole object, so other keys under "work_hours" do not survive.
    record["work_hours"] = ojson{{"days", std::move(day_list)}, {"start", *strict_start}, {"end", *strict_end}};
}

void set_dot(ojson& doc, std::string_view id, std::string_view dot)
{
    person_record(doc, id)["dot"] = dot;
}

void delete_person(ojson& doc, std::string_view id)
{
    // Called only for its check: it throws StaleEdit when the person is gone, so the find below
    // has a record to erase.
    person_record(doc, id);
    doc["people"].erase(doc["people"].find(id));
}

}  // namespace sortwell::people
