// The People page's logic: ids, dots, grouping and sorting, routing status, the schedule
// lines, and the edits with the special-only coupling, over small documents.

#include "control_panel/people_edits.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_panel/config_edit.h"
#include "support/week_time.h"

namespace sortwell::people {
namespace {

using ::testing::ElementsAre;

// weekday: 0 = Monday .. 6 = Sunday
LocalDateTime at(int weekday, int hour, int minute)
{
    return testing::week_at(weekday, hour, minute);
}
constexpr int MON = 0, TUE = 1, WED = 2, THU = 3, FRI = 4, SAT = 5, SUN = 6;

// There is no "active" or "dot" key here, so the state comes from "availability" alone. Tests that
// need either key add it themselves.
ojson person(const char* name, const char* availability)
{
    return {{"name", name}, {"email", std::string(name) + "@example.com"}, {"availability", availability}};
}

// The record is taken by value and handed back changed, so one base person can serve many rows.
// Times go in exactly as written, which lets a row pass a malformed one such as "9.00".
ojson scheduled(ojson p, ojson days, const char* start, const char* end)
{
    p["auto_hours_enabled"] = true;
    p["work_hours"] = {{"days", std::move(days)}, {"start", start}, {"end", end}};
    return p;
}

ojson special_single(const char* target, ojson special_only = ojson::array(), bool enabled = true)
{
    return {{"type", "special"},        {"name", std::string("To ") + target}, {"enabled", enabled},
            {"keywords", {"invoice"}},  {"route_mode", "single"},             {"target", target},
            {"target_group", ojson::array()}, {"special_only_members", std::move(special_only)}};
}

// No "enabled" key is written, unlike in special_single. The routing table expects "General +
// Special" for a member of such a group, so a rule without the key counts as enabled.
ojson special_group(ojson group, ojson special_only = ojson::array())
{
    return {{"type", "special"},          {"name", "Group"},        {"keywords", {"vat"}},
            {"route_mode", "round_robin"}, {"target", ""},          {"target_group", std::move(group)},
            {"special_only_members", std::move(special_only)}};
}

// In the default, the innermost braces form a key and its value, the next pair makes the object,
// and the outer pair is the list of array elements. Dropping a level would change the shape of
// "rules".
ojson doc_with(ojson people, ojson rules = ojson::array({{{"type", "round_robin"}}}))
{
    return {{"shared_inbox", "shared@example.com"}, {"people", std::move(people)}, {"rules", std::move(rules)}};
}

const ojson WEEKDAYS = ojson::array({"mon", "tue", "wed", "thu", "fri"});

// --- new people -------------------------------------------------------------------------------

TEST(PersonId, FromTheNameAndMadeUnique)
{
    struct Row {
        const char* name;
        ojson doc;
        std::string expected;
    };
    const ojson front_desk = doc_with({{"front_desk", person("Front Desk", "active")}});
    // Letters are lower-cased, every run of other characters becomes one underscore, and
    // underscores at the ends go. In "Zoë 2" the ë and the blank form a single run, giving "zo_2";
    // "!!!" leaves nothing, so "person" steps in. A taken id gets a number counting from 2: with
    // front_desk and front_desk_2 both present the result is front_desk_3. Ids held by people and
    // ids named in rules are skipped together, which is why Fay becomes fay_3.
    const std::vector<Row> rows = {
        {"Front Desk", doc_with(ojson::object()), "front_desk"},
        {"  Ann-Marie  O'Neil ", doc_with(ojson::object()), "ann_marie_o_neil"},
        {"__Bob__", doc_with(ojson::object()), "bob"},
        {"Zoë 2", doc_with(ojson::object()), "zo_2"},
        {"!!!", doc_with(ojson::object()), "person"},
        {"", doc_with(ojson::object()), "person"},
        {"Front Desk", front_desk, "front_desk_2"},
        {"front desk", doc_with({{"front_desk", person("A", "active")}, {"front_desk_2", person("B", "active")}}),
         "front_desk_3"},
        // Deleted people still named by a rule keep their id: a newcomer of the same name must
        // not inherit their routing.
        {"Cara", doc_with(ojson::object(), {special_single("cara")}), "cara_2"},
        {"Dan", doc_with(ojson::object(), {special_group({"ann", "dan"})}), "dan_2"},
        {"Eve", doc_with(ojson::object(), {special_group({"ann"}, {"eve"})}), "eve_2"},
        {"Fay", doc_with(ojson::object(), {special_single("fay"), special_group({"fay_2"})}), "fay_3"},
        // Only a rule's routing keys reserve an id, not its name.
        {"Group", doc_with(ojson::object(), {special_group({"ann"})}), "group"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(new_person_id(ConfigView(row.doc), row.name), row.expected);
    }
}

TEST(PersonInput, NameAndEmailNormalised)
{
    // Tabs and line breaks count as blanks, and each inner run shrinks to one space, so names that
    // differ only in spacing are stored alike.
    EXPECT_EQ(normalise_name("  Ann \t  Marie\n Smith  "), "Ann Marie Smith");
    // A no-break space and an em space take several bytes in UTF-8, so a check that looks at
    // single bytes for ASCII blanks would miss them.
    EXPECT_EQ(normalise_name("\u00a0Ann\u2003Lee\u00a0"), "Ann Lee") << "Unicode spaces as trim() knows them";
    EXPECT_EQ(normalise_name(" \t "), "");
    // The case is kept in what is stored. Comparing an address with the shared inbox ignores case,
    // as the refusals of add_person show, so nothing depends on lower-casing here.
    EXPECT_EQ(normalise_email("  Ann@Example.com \n"), "Ann@Example.com") << "trimmed, stored as written";
}

TEST(Dots, NextFreeDotAndWhoUsesOne)
{
    // Builds people p0, p1 and so on, one for each entry. An empty string leaves the "dot" key
    // out, so the row with an empty dot exercises a record that has no such key.
    auto with_dots = [](std::vector<std::string> dots) {
        ojson people = ojson::object();
        for (std::size_t i = 0; i < dots.size(); ++i) {
            ojson p = person(("P" + std::to_string(i)).c_str(), "active");
            if (!dots[i].empty()) p["dot"] = dots[i];
            people["p" + std::to_string(i)] = p;
        }
        return doc_with(people);
    };
    struct Row {
        const char* name;
        std::vector<std::string> dots;
        std::string expected;
    };
    // The palette order is the one in the row with all eight. While a colour is free, the first
    // free one wins. After that the number of people with a dot, taken modulo eight, picks the
    // position: 8 gives 0 and red, 9 gives 1 and blue, 11 gives 3 and yellow. Repeats count too:
    // the nine-dot row has only eight different symbols, and counting those would give red again.
    const std::vector<Row> rows = {
        {"nobody", {}, "🔴"},
        {"first two taken", {"🔴", "🔵"}, "🟢"},
        {"a gap is filled first", {"🔵", "🟢"}, "🔴"},
        {"empty dots are ignored", {"", "🔴"}, "🔵"},
        {"seven used: the eighth", {"🔴", "🔵", "🟢", "🟡", "🟠", "🟣", "⚫"}, "⚪"},
        {"all eight used: wraps by the count", {"🔴", "🔵", "🟢", "🟡", "🟠", "🟣", "⚫", "⚪"}, "🔴"},
        {"nine in use", {"🔴", "🔵", "🟢", "🟡", "🟠", "🟣", "⚫", "⚪", "🔴"}, "🔵"},
        {"other symbols count for the wrap", {"🔴", "🔵", "🟢", "🟡", "🟠", "🟣", "⚫", "⚪", "x", "y", "z"}, "🟡"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(next_free_dot(ConfigView(with_dots(row.dots))), row.expected);
    }

    // Ann and Bob share a dot, and ann has no "name" key. The last argument of dot_user is the
    // person left out of the search, so passing "ann" moves the answer on to Bob, and passing "cy"
    // finds ann first.
    ojson doc = doc_with({{"ann", {{"dot", "🔴"}}}, {"bob", {{"name", "Bob"}, {"dot", "🔴"}}}, {"cy", person("Cy", "off")}});
    const ConfigView view(doc);
    EXPECT_EQ(dot_user(view, "🔴", "cy"), "ann") << "the id stands in for an empty name";
    EXPECT_EQ(dot_user(view, "🔴", "ann"), "Bob") << "the person being edited is skipped";
    EXPECT_EQ(dot_user(view, "🔵", "cy"), std::nullopt);
}

// --- what the page shows ----------------------------------------------------------------------

std::vector<std::string> ids_of(const std::vector<PersonCard>& cards)
{
    // The order of the cards is kept, so one ElementsAre check covers both who is in a group and
    // how the group is sorted.
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.id);
    return out;
}

TEST(PeopleModel, GroupsByAvailabilityNowSortedByNameThenId)
{
    // At Monday 08:00 Flo's hours have begun and Ed's have not, so the schedule overrides the
    // stored state in both directions. Record x has no "availability" and falls back on its
    // boolean "active".
    const ojson doc = doc_with(
        {
            {"zed", person("amy", "active")},           // sorts by name, not by id
            {"b2", person("Bea", "active")},
            {"b1", person("bea", "active")},            // same name lower-cased: by id
            {"x", {{"email", "x@example.com"}, {"active", true}}},  // no name: sorts first
            {"cal", person("Cal", "available")},
            {"dee", person("Dee", "off")},
            {"ed", scheduled(person("Ed", "active"), WEEKDAYS, "09:00", "17:00")},  // outside hours
            {"flo", scheduled(person("Flo", "off"), WEEKDAYS, "07:00", "12:00")},   // within: available
            {"gus", person("Gus", "active")},          // special-only: shown as available
            {"hal", person("Hal", "busy")},            // not a state, no "active": off
            {"ivy", nullptr},                          // a null record is an empty one: off
        },
        {special_single("gus", {"gus"}), {{"type", "round_robin"}}});
    const PeopleModel model = people_model(doc, at(MON, 8, 0));
    // Group 0 is Active, 1 is Available and 2 is Off. Sorting uses the stored name: x has none and
    // comes first as an empty string. If the id were filled in before sorting, x would land behind
    // both Beas.
    EXPECT_THAT(ids_of(model.groups[0]), ElementsAre("x", "zed", "b1", "b2"));
    EXPECT_THAT(ids_of(model.groups[1]), ElementsAre("cal", "flo", "gus"));
    // Ivy has no name and leads for the same reason as x. These four are the people that
    // routing_people leaves out: eleven records less four gives seven.
    EXPECT_THAT(ids_of(model.groups[2]), ElementsAre("ivy", "dee", "ed", "hal"));
    // Routing people count the effective state: gus is active and counts.
    EXPECT_EQ(model.routing_people, 7);

    // The stored availability of gus is "active", yet the card says "available", because being
    // special-only moves a person out of general routing.
    const PersonCard& gus = model.groups[1][2];
    EXPECT_EQ(gus.state, "available");
    EXPECT_EQ(gus.routing_status, "Special only");
    EXPECT_EQ(model.groups[0][0].name, "x") << "the id stands in for a missing name";
    EXPECT_EQ(model.groups[0][0].dot, "⚪") << "no dot is shown as the white one";

    // Schedule lines are there only while the schedule is on.
    const PersonCard& ed = model.groups[2][2];
    EXPECT_TRUE(ed.use_schedule);
    EXPECT_EQ(ed.schedule_summary, "Schedule • Mon–Fri • 09:00–17:00");
    // A start later today carries no day word. The state after the arrow is the stored one, which
    // Ed takes on when his hours begin.
    EXPECT_EQ(ed.schedule_status, "Starts 09:00 → Active");
    // Index 1 is dee, who has no schedule. The blank line comes from the page model, since
    // schedule_summary itself answers "Schedule on" for a person without work hours.
    EXPECT_FALSE(model.groups[2][1].use_schedule);
    EXPECT_EQ(model.groups[2][1].schedule_summary, "");
    EXPECT_EQ(model.groups[2][1].schedule_status, "");

    // The same document at the same time gives an equal model; the clock moving on does not.
    EXPECT_EQ(people_model(doc, at(MON, 8, 0)), model);
    // At 09:00 Ed's hours begin, so he moves from the Off group to Active. The document is the
    // same, which shows that the time is an input to the model in its own right.
    EXPECT_NE(people_model(doc, at(MON, 9, 0)), model);
}

TEST(RoutingStatus, Table)
{
    struct Row {
        const char* name;
        ojson person;
        ojson rules;
        std::string expected;
    };
    const ojson rr = {{"type", "round_robin"}};
    // The special-only check comes before the state: a special-only person who is off still reads
    // "Special only", while one merely named by a rule reads "Off". Otherwise the state decides,
    // and membership in an enabled special rule refines it. The row with the mode "group" names p
    // both as target and as member, and neither counts, because the mode decides which field is
    // read.
    const std::vector<Row> rows = {
        {"active, no special", person("P", "active"), {rr}, "General"},
        {"active, single target", person("P", "active"), {special_single("p")}, "General + Special"},
        {"active, group member", person("P", "active"), {special_group({"ann", "p"})}, "General + Special"},
        {"available, in special", person("P", "available"), {special_single("p")}, "Special"},
        {"available, no special", person("P", "available"), {rr}, "Available"},
        {"off, in special", person("P", "off"), {special_single("p")}, "Off"},
        {"special-only and available", person("P", "available"), {special_single("p", {"p"})}, "Special only"},
        {"special-only and active", person("P", "active"), {special_single("p", {"p"})}, "Special only"},
        {"special-only and off", person("P", "off"), {special_single("p", {"p"})}, "Special only"},
        {"a disabled rule counts for nothing", person("P", "active"), {special_single("p", {"p"}, false)}, "General"},
        {"no route_mode is single, even with a group", person("P", "active"),
         {{{"type", "special"}, {"name", "R"}, {"keywords", {"x"}}, {"target", "ann"}, {"target_group", {"p"}}}},
         "General"},
        {"a mode the engine does not know", person("P", "active"),
         {{{"type", "special"}, {"name", "R"}, {"keywords", {"x"}}, {"route_mode", "group"}, {"target", "p"},
           {"target_group", {"p"}}}},
         "General"},
        {"scheduled, within hours", scheduled(person("P", "off"), WEEKDAYS, "09:00", "17:00"), {special_single("p")},
         "Special"},
        {"scheduled, outside hours", scheduled(person("P", "active"), WEEKDAYS, "12:00", "17:00"), {rr}, "Off"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ojson doc = doc_with({{"ann", person("Ann", "active")}, {"p", row.person}}, row.rules);
        const ConfigView view(doc);
        // Every row is judged at Monday 10:00. Hours from 09:00 contain it and lift a stored "off"
        // to available; hours from 12:00 do not, so a stored "active" becomes Off.
        EXPECT_EQ(routing_status(view, *view.person("p"), at(MON, 10, 0)), row.expected);
    }
}

// --- schedule texts ---------------------------------------------------------------------------

TEST(StrictTime, Table)
{
    // The hour may have one or two digits, the minutes need exactly two, and the result is padded:
    // "9:00" becomes "09:00". Outer blanks are dropped. "+9:00" is here because common number
    // parsers accept a sign, and "24:00" because the last valid hour is 23. Bad text gives an
    // empty optional, not an exception.
    const std::vector<std::pair<const char*, std::optional<std::string>>> rows = {
        {"09:00", "09:00"}, {"9:00", "09:00"}, {" 17:30 ", "17:30"}, {"0:00", "00:00"}, {"23:59", "23:59"},
        {"9.00", std::nullopt}, {"9", std::nullopt}, {"9:0", std::nullopt}, {"009:00", std::nullopt},
        {"24:00", std::nullopt}, {"12:60", std::nullopt}, {"12:5a", std::nullopt}, {":30", std::nullopt},
        {"", std::nullopt}, {"09:00:00", std::nullopt}, {"+9:00", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(strict_time(text), expected);
    }
}

TEST(ScheduleSummary, Table)
{
    struct Row {
        ojson days;
        ojson start;
        ojson end;
        std::string expected;
    };
    // Days are trimmed, lower-cased, stripped of duplicates and unknown words, and put in week
    // order, so "fri", " WED ", "mon", "mon", "funday" reads "Mon, Wed, Fri". Ranges appear only
    // for the working week, the weekend and all seven days; Monday to Saturday is spelled out.
    // Times are trimmed but not padded, so "9:00" stays as it is. An empty day list, a blank or
    // null time, or days given as a plain string fall back to "Schedule on".
    const std::vector<Row> rows = {
        {WEEKDAYS, "09:00", "17:30", "Schedule • Mon–Fri • 09:00–17:30"},
        {{"sun", "sat"}, "10:00", "14:00", "Schedule • Sat–Sun • 10:00–14:00"},
        {{"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "08:00", "20:00", "Schedule • Every day • 08:00–20:00"},
        {{"fri", " WED ", "mon", "mon", "funday"}, "9:00", "17:00", "Schedule • Mon, Wed, Fri • 9:00–17:00"},
        {{"mon", "tue", "wed", "thu", "fri", "sat"}, "09:00", "17:00", "Schedule • Mon, Tue, Wed, Thu, Fri, Sat • 09:00–17:00"},
        {{"mon"}, " 09:00 ", "17:00  ", "Schedule • Mon • 09:00–17:00"},
        {ojson::array(), "09:00", "17:00", "Schedule on"},
        {WEEKDAYS, "", "17:00", "Schedule on"},
        {WEEKDAYS, "09:00", nullptr, "Schedule on"},
        {"mon", "09:00", "17:00", "Schedule on"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected + " " + row.days.dump());
        // The switch auto_hours_enabled is not set on this record. The summary describes the
        // stored hours whether or not the schedule is in use.
        ojson p = person("P", "active");
        p["work_hours"] = {{"days", row.days}, {"start", row.start}, {"end", row.end}};
        EXPECT_EQ(schedule_summary(p), row.expected);
    }
    EXPECT_EQ(schedule_summary(person("P", "active")), "Schedule on") << "no work_hours at all";
}

TEST(ScheduleStatus, Table)
{
    struct Row {
        const char* name;
        ojson person;
        LocalDateTime now;
        // Within hours this names the current state and the end of the shift; outside them it
        // gives the next start and the state that start brings.
        std::string status;
        // The next start is looked up within hours as well, so a person who is active now can
        // still have "Starts tomorrow 09:00" here.
        std::string next_start;
    };
    // A stored "off" is shown as Available during working hours, since the schedule itself
    // supplies the Off periods. Active and available show as themselves.
    const ojson active = person("P", "active");
    const ojson available = person("P", "available");
    const ojson off = person("P", "off");
    // The start belongs to the shift and the end does not: 09:00 is within, 17:30 is already
    // after. A next start must lie later than now, so at exactly 09:00 the answer is tomorrow.
    // Today's start has no day word, the next day's says "tomorrow", and others name the weekday.
    // With Wednesday as the only day and its shift over, the search reaches the same weekday a
    // week ahead and says "Wed".
    const std::vector<Row> rows = {
        {"Friday evening: Monday next", scheduled(active, WEEKDAYS, "09:00", "17:30"), at(FRI, 18, 0),
         "Starts Mon 09:00 → Active", "Starts Mon 09:00"},
        {"raw off starts as available", scheduled(off, WEEKDAYS, "09:00", "17:30"), at(FRI, 18, 0),
         "Starts Mon 09:00 → Available", "Starts Mon 09:00"},
        {"before today's start", scheduled(active, WEEKDAYS, "9:00", "17:30"), at(TUE, 7, 59),
         "Starts 09:00 → Active", "Starts 09:00"},
        {"after today's end: tomorrow", scheduled(available, WEEKDAYS, "09:00", "17:30"), at(TUE, 17, 30),
         "Starts tomorrow 09:00 → Available", "Starts tomorrow 09:00"},
        {"within hours, active", scheduled(active, WEEKDAYS, "09:00", "17:30"), at(WED, 9, 0), "Active until 17:30",
         "Starts tomorrow 09:00"},
        {"within hours, raw off shows available", scheduled(off, WEEKDAYS, "09:00", "7:30"), at(WED, 3, 0),
         "Available until 07:30", "Starts 09:00"},
        {"only today's weekday: a week ahead", scheduled(active, {"wed"}, "09:00", "10:00"), at(WED, 11, 0),
         "Starts Wed 09:00 → Active", "Starts Wed 09:00"},
        {"Saturday to Sunday's day", scheduled(active, {"sun"}, "09:00", "10:00"), at(SAT, 11, 0),
         "Starts tomorrow 09:00 → Active", "Starts tomorrow 09:00"},
        {"overnight, Monday 23:00 within", scheduled(active, {"mon"}, "22:00", "06:00"), at(MON, 23, 0),
         "Active until 06:00", "Starts Mon 22:00"},
        {"overnight, Tuesday 03:00 within", scheduled(active, {"mon"}, "22:00", "06:00"), at(TUE, 3, 0),
         "Active until 06:00", "Starts Mon 22:00"},
        {"overnight, Monday 03:00 outside", scheduled(active, {"mon"}, "22:00", "06:00"), at(MON, 3, 0),
         "Starts 22:00 → Active", "Starts 22:00"},
        {"start equal to end: never within", scheduled(active, WEEKDAYS, "09:00", "09:00"), at(MON, 9, 0),
         "Starts tomorrow 09:00 → Active", "Starts tomorrow 09:00"},
        {"no days: stays off", scheduled(active, ojson::array(), "09:00", "17:00"), at(MON, 10, 0), "Schedule on",
         "Schedule on"},
        {"a loose time is not a schedule", scheduled(active, WEEKDAYS, "9.00", "17:00"), at(MON, 10, 0),
         "Schedule on", "Schedule on"},
    };
    // An end earlier than the start means the shift runs past midnight and belongs to the day it
    // began. With only Monday chosen and hours 22:00 to 06:00, Tuesday 03:00 is within, while
    // Monday 03:00 would belong to Sunday's shift and is outside. For the weekday row ending at
    // "7:30", Wednesday 03:00 is still Tuesday's shift, and the end is shown padded as 07:30.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(schedule_status(row.person, row.now), row.status);
        EXPECT_EQ(next_start_label(row.person, row.now), row.next_start);
    }
}

// --- edits ------------------------------------------------------------------------------------

TEST(AddPerson, AppendedLastAsActiveWithDefaults)
{
    ojson doc = doc_with({{"front_desk", person("Front Desk", "active")}, {"ann", person("Ann", "off")}},
                         {special_single("bob")});
    // Name and email are normalised before use: the id comes from "Front Desk", which is taken, so
    // a number is added.
    const std::string id = add_person(doc, {"  Front   Desk ", " desk2@example.com ", "🟢"});
    EXPECT_EQ(id, "front_desk_2");
    const ojson& people = doc["people"];
    EXPECT_EQ(people.size(), 3u);
    EXPECT_EQ((--people.end()).key(), "front_desk_2") << "the newcomer joins the end of the rotation";
    // Comparing the whole record pins the defaults as well as the input: a newcomer starts active
    // with the schedule off, but with weekday hours already filled in, so the schedule can be
    // switched on without entering times first.
    EXPECT_EQ(people["front_desk_2"],
              ojson::parse(R"({"name": "Front Desk", "email": "desk2@example.com", "active": true,
                               "availability": "active", "dot": "🟢", "auto_hours_enabled": false,
                               "work_hours": {"days": ["mon", "tue", "wed", "thu", "fri"],
                                              "start": "09:00", "end": "17:30"}})"));
    EXPECT_EQ(add_person(doc, {"Bob", "bob@example.com", "🔴"}), "bob_2") << "bob is still named by a rule";

    // This document has no "people" key, so add_person must create the object before it can add to
    // it.
    ojson empty = {{"shared_inbox", "shared@example.com"}, {"rules", ojson::array()}};
    EXPECT_EQ(add_person(empty, {"Ann", "ann@example.com", "🔴"}), "ann") << "\"people\" is created";
    EXPECT_TRUE(empty["people"].contains("ann"));
}

TEST(AddPerson, Refusals)
{
    struct Row {
        const char* name;
        NewPerson person;
        std::string_view message;
    };
    const std::vector<Row> rows = {
        {"no name", {"  ", "a@example.com", "🔴"}, MISSING_DETAILS},
        {"no email", {"Ann", " ", "🔴"}, MISSING_DETAILS},
        {"the shared inbox", {"Desk", "shared@example.com", "🔴"}, SHARED_INBOX_ADDRESS},
        {"the shared inbox, other case and blanks", {"Desk", " Shared@Example.COM ", "🔴"}, SHARED_INBOX_ADDRESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ojson doc = doc_with({{"ann", person("Ann", "active")}});
        // The copy shows that a refusal comes before the first write; otherwise a half-made person
        // could remain in the document.
        const ojson before = doc;
        try {
            add_person(doc, row.person);
            // Reached only when nothing was thrown. The try block is spelled out, where
            // EXPECT_THROW would check the type alone, because each row also expects its own
            // message.
            ADD_FAILURE() << "not refused";
        } catch (const EditRefused& e) {
            EXPECT_EQ(e.what(), row.message);
        }
        EXPECT_EQ(doc, before);
    }
}

// The special-only lists of the rules after a state change of "p".
struct CouplingRow {
    const char* name;
    ojson rules;
    // Serves both as the argument of set_state and as the expected "availability" afterwards.
    std::string state;
    std::vector<ojson> special_only_after;  // one list per rule, null where the rule has none
};

TEST(SetState, WritesBothFieldsAndTheSpecialOnlyCoupling)
{
    const ojson filter = {{"type", "filter"}, {"name", "F"}, {"phrases", {"x"}}};
    // Going available adds the person at the end of the special-only list of each special rule
    // that routes to them, once, even if the rule is disabled. Going active removes every
    // occurrence: "p", "ann", "p" leaves "ann". Off touches no list. The last three rows separate
    // an empty list from no list: a rule that routes to p gets the key even when nothing is
    // removed, while one that does not route to p gains no key.
    const std::vector<CouplingRow> rows = {
        {"available joins the single rule's list", {special_single("p")}, "available", {ojson::array({"p"})}},
        {"available is not added twice", {special_single("p", {"p"})}, "available", {ojson::array({"p"})}},
        {"available joins a group rule's list", {special_group({"ann", "p"}, {"ann"})}, "available", {ojson::array({"ann", "p"})}},
        {"a disabled rule too", {special_single("p", ojson::array(), false)}, "available", {ojson::array({"p"})}},
        {"rules not routing to p are left alone", {special_single("ann"), special_group({"ann"})}, "available",
         {ojson::array(), ojson::array()}},
        {"active leaves every list", {special_single("p", {"p"}), special_group({"p", "ann"}, {"p", "ann", "p"})},
         "active", {ojson::array(), ojson::array({"ann"})}},
        {"off leaves the lists as they are", {special_single("p", {"p"}), special_group({"p"})}, "off",
         {ojson::array({"p"}), ojson::array()}},
        {"a list of the wrong kind is replaced", {{{"type", "special"}, {"name", "R"}, {"route_mode", "single"},
                                                   {"target", "p"}, {"special_only_members", "p"}}},
         "available", {ojson::array({"p"})}},
        {"the key is written even when nothing changes",
         {{{"type", "special"}, {"name", "R"}, {"route_mode", "single"}, {"target", "p"}}}, "active",
         {ojson::array()}},
        {"no route_mode is single: the group does not count",
         {{{"type", "special"}, {"name", "R"}, {"target", "ann"}, {"target_group", {"p"}}}}, "available", {nullptr}},
        {"other rule types are never touched", {filter}, "available", {nullptr}},
    };
    for (const CouplingRow& row : rows) {
        SCOPED_TRACE(row.name);
        ojson doc = doc_with({{"ann", person("Ann", "active")}, {"p", person("P", "off")}}, row.rules);
        set_state(doc, "p", row.state);
        EXPECT_EQ(doc["people"]["p"]["availability"], row.state);
        // The boolean is true only for "active". An available person is stored with false, so
        // reading the boolean alone cannot tell available from off.
        EXPECT_EQ(doc["people"]["p"]["active"], row.state == "active");
        EXPECT_EQ(doc["people"]["ann"], person("Ann", "active")) << "nobody else changes";
        // Must stop the test on a mismatch, because the loop below indexes the rules by the length
        // of the expected list.
        ASSERT_EQ(doc["rules"].size(), row.special_only_after.size());
        for (std::size_t i = 0; i < row.special_only_after.size(); ++i) {
            // Using operator[] for this key on a mutable document would insert it when missing and
            // hide the difference the rows check. The pointer is null when the rule has no such
            // key, and that is turned into a JSON null to match the row.
            const ojson* list = member(doc["rules"][i], "special_only_members");
            EXPECT_EQ(list ? *list : ojson(nullptr), row.special_only_after[i]) << "rule " << i;
        }
    }
}

// What the page shows after the change is what the engine reads: available + special-only
// is "Special only" in the Available group; back to Active is "General + Special".
TEST(SetState, CouplingShowsOnThePage)
{
    // The rule starts with an empty special-only list, so the status after the first change can
    // only come from what set_state wrote into the rule.
    ojson doc = doc_with({{"ann", person("Ann", "active")}, {"p", person("P", "active")}}, {special_single("p")});
    set_state(doc, "p", "available");
    PeopleModel model = people_model(doc, at(MON, 10, 0));
    // Fatal on failure, since the next line reads the first card of the group.
    ASSERT_THAT(ids_of(model.groups[1]), ElementsAre("p"));
    EXPECT_EQ(model.groups[1][0].routing_status, "Special only");
    set_state(doc, "p", "active");
    // set_state is given only the document, so the model has to be computed again to see the edit.
    model = people_model(doc, at(MON, 10, 0));
    ASSERT_THAT(ids_of(model.groups[0]), ElementsAre("ann", "p"));
    EXPECT_EQ(model.groups[0][1].routing_status, "General + Special");
}

TEST(SetState, Refusals)
{
    ojson doc = doc_with({{"p", scheduled(person("P", "active"), WEEKDAYS, "09:00", "17:00")}});
    const ojson before = doc;
    // With the schedule on, being off is derived from the hours, so it cannot be set by hand. The
    // words "available" and "active" stay meaningful because they decide what the person is during
    // working hours.
    EXPECT_THROW(set_state(doc, "p", "off"), EditRefused) << "Off belongs to the schedule";
    EXPECT_THROW(set_state(doc, "p", "busy"), EditRefused);
    EXPECT_EQ(doc, before);
    // Shows that the earlier refusals were about the requested state, not about editing a
    // scheduled person at all.
    set_state(doc, "p", "available");
    EXPECT_EQ(doc["people"]["p"]["availability"], "available");
}

TEST(UseSchedule, OnNeedsValidHoursOffSetsOff)
{
    struct Row {
        const char* name;
        ojson work_hours;  // null: no work_hours key
        bool refused;
    };
    // Both times must pass the strict check, but an empty day list is accepted; such a schedule
    // simply never starts and is described as "Schedule on".
    const std::vector<Row> rows = {
        {"weekday hours", {{"days", WEEKDAYS}, {"start", "09:00"}, {"end", "17:30"}}, false},
        {"one-digit hours pass", {{"days", WEEKDAYS}, {"start", "9:00"}, {"end", "17:30"}}, false},
        {"no days are allowed", {{"days", ojson::array()}, {"start", "09:00"}, {"end", "17:30"}}, false},
        {"a loose time is refused", {{"days", WEEKDAYS}, {"start", "9.00"}, {"end", "17:30"}}, true},
        {"a missing end is refused", {{"days", WEEKDAYS}, {"start", "09:00"}}, true},
        {"no work hours at all", nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ojson p = person("P", "off");
        // A null in the row means the key is left out altogether, which is a different document
        // from one that stores null under it.
        if (!row.work_hours.is_null()) p["work_hours"] = row.work_hours;
        ojson doc = doc_with({{"p", p}});
        const ojson before = doc;
        if (row.refused) {
            EXPECT_THROW(set_use_schedule(doc, "p", true), EditRefused);
            EXPECT_EQ(doc, before);
            continue;
        }
        set_use_schedule(doc, "p", true);
        EXPECT_EQ(doc["people"]["p"]["auto_hours_enabled"], true);
        EXPECT_EQ(doc["people"]["p"]["availability"], "off") << "switching on keeps the state";
        // Validation does not rewrite the hours: "9:00" passes and stays "9:00". Padding happens
        // in set_work_hours, when the hours are edited.
        EXPECT_EQ(doc["people"]["p"]["work_hours"], row.work_hours);
    }

    // Off sets the person Off; hours of the wrong kind get the default.
    ojson doc = doc_with({{"p", person("P", "active")}});
    // The switch is set directly, because set_use_schedule refuses to turn on a schedule with
    // unusable hours. Turning it off has to work from this state too, and it repairs the hours on
    // the way.
    doc["people"]["p"]["auto_hours_enabled"] = true;
    doc["people"]["p"]["work_hours"] = "nine to five";
    set_use_schedule(doc, "p", false);
    EXPECT_EQ(doc["people"]["p"]["auto_hours_enabled"], false);
    EXPECT_EQ(doc["people"]["p"]["availability"], "off");
    // Switching off must change both state fields, just as set_state does, or readers of either
    // one would disagree.
    EXPECT_EQ(doc["people"]["p"]["active"], false);
    EXPECT_EQ(doc["people"]["p"]["work_hours"], default_work_hours());
}

TEST(WorkHours, ReplacedInWeekOrderWithStrictTimes)
{
    ojson p = scheduled(person("P", "off"), WEEKDAYS, "09:00", "17:00");
    p["work_hours"]["note"] = "dropped: the object is replaced";
    ojson doc = doc_with({{"p", p}});
    // The days arrive as "sun", "mon" and are stored Monday first; "8:30" is stored as "08:30".
    // The extra "note" key must vanish, and the comparison of the whole object would reveal it if
    // it stayed.
    set_work_hours(doc, "p", {"sun", "mon"}, "8:30", "16:00");
    EXPECT_EQ(doc["people"]["p"]["work_hours"],
              ojson::parse(R"({"days": ["mon", "sun"], "start": "08:30", "end": "16:00"})"));
    // An empty list passes here as it does when the schedule is switched on, so clearing all the
    // days does not force the switch off.
    set_work_hours(doc, "p", {}, "08:30", "16:00");
    EXPECT_EQ(doc["people"]["p"]["work_hours"]["days"], ojson::array()) << "an empty day list is allowed";
    EXPECT_EQ(doc["people"]["p"]["auto_hours_enabled"], true) << "the switch is left alone";
    EXPECT_THROW(set_work_hours(doc, "p", {"mon"}, "8.30", "16:00"), EditRefused);
}

// Every edit of a person another process removed meanwhile fails and changes nothing.
TEST(PersonEdits, StaleWhenThePersonIsGone)
{
    // Apart from the missing id, each call has acceptable arguments, so the absent person is the
    // only reason to refuse. Switching the schedule off is chosen because switching it on would
    // also check the hours.
    const std::vector<std::pair<const char*, std::function<void(ojson&)>>> edits = {
        {"set state", [](ojson& d) { set_state(d, "gone", "active"); }},
        {"use schedule", [](ojson& d) { set_use_schedule(d, "gone", false); }},
        {"work hours", [](ojson& d) { set_work_hours(d, "gone", {"mon"}, "09:00", "17:00"); }},
        {"dot", [](ojson& d) { set_dot(d, "gone", "🔴"); }},
        {"delete", [](ojson& d) { delete_person(d, "gone"); }},
    };
    // The id can be missing in two ways: "people" exists but lacks it, or the document has no
    // "people" key at all. Both must give the same error.
    const std::vector<ojson> docs = {doc_with({{"ann", person("Ann", "active")}}),
                                     {{"shared_inbox", "s@example.com"}, {"rules", ojson::array()}}};
    for (const auto& [name, edit] : edits) {
        for (const ojson& original : docs) {
            SCOPED_TRACE(std::string(name) + " in " + original.dump());
            // Each edit works on its own copy, so no pairing of edit and document can influence
            // the next.
            ojson doc = original;
            try {
                edit(doc);
                ADD_FAILURE() << "not refused";
            } catch (const StaleEdit& e) {
                // Compares the characters of the two C strings; a plain equality check would
                // compare their addresses.
                EXPECT_STREQ(e.what(), PERSON_GONE);
            }
        }
    }
}

TEST(PersonEdits, DotAndDeleteTouchOnlyThePerson)
{
    // P sits between the other two, so the deletion leaves a gap that must close without
    // disturbing their order.
    ojson doc = doc_with({{"ann", person("Ann", "active")}, {"p", person("P", "active")}, {"zed", person("Zed", "off")}},
                         {special_single("p", {"p"})});
    // A key the edits do not know about must survive, so set_dot has to change the record in place
    // and not rebuild it from known fields.
    doc["people"]["p"]["custom"] = "kept";
    set_dot(doc, "p", "🟣");
    EXPECT_EQ(doc["people"]["p"]["dot"], "🟣");
    EXPECT_EQ(doc["people"]["p"]["custom"], "kept");

    const ojson rules_before = doc["rules"];
    delete_person(doc, "p");
    std::vector<std::string> ids;
    for (const auto& [id, record] : doc["people"].items()) ids.push_back(id);
    EXPECT_THAT(ids, ElementsAre("ann", "zed")) << "the others keep their order";
    EXPECT_EQ(doc["rules"], rules_before) << "rules keep naming the id";
    // The rule still routes to "p", so a new person called P must not get that id and with it the
    // old routing. This joins the two halves: delete_person leaves the reference, and
    // new_person_id steers around it.
    EXPECT_EQ(new_person_id(ConfigView(doc), "P"), "p_2");
}

}  // namespace
}  // namespace sortwell::people

