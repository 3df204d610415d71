/*
 * Checks how a JSON configuration document becomes typed fields. Most tests parse a document
 * written inline, build a ConfigView from it and compare members, setting absent or oddly typed
 * values against the fallback expected in their place. person_view, extraction_view and
 * default_work_hours are also called directly, so one record or section can be checked apart from
 * the rest. The tests share no state and may run in any order.
 */
#include "core/config_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sortwell {
namespace {

using Strings = std::vector<std::string>;

// Each top-level setting: the value when the key is absent and after the document's coercion.
TEST(ConfigViewTest, TopLevelSettingsAndTheirDefaults)
{
    const ConfigView empty(ojson::object());
    EXPECT_TRUE(empty.dry_run);  // the engine routes in test mode until the user chooses live
    EXPECT_EQ(empty.poll_seconds, 5);
    EXPECT_FALSE(empty.move_to_allocated);
    EXPECT_TRUE(empty.colour_code_original);
    EXPECT_TRUE(empty.routing_header_enabled);
    EXPECT_TRUE(empty.prefer_cc_over_sticky);
    EXPECT_FALSE(empty.special_overrides_sticky);
    EXPECT_FALSE(empty.specialist_overrides_cc);
    EXPECT_FALSE(empty.cc_off_hold);
    EXPECT_EQ(empty.shared_inbox, "");
    EXPECT_TRUE(empty.schedule.enabled);
    EXPECT_FALSE(empty.schedule.start_minutes);
    EXPECT_TRUE(empty.people.empty());
    EXPECT_TRUE(empty.rules.empty());

    // Most values here have the wrong type on purpose. Flags follow truthiness: 1 and non-empty
    // text are true, 0 and an empty array are false. Three keys differ from the fields they fill:
    // sleep_seconds gives poll_seconds, special_overrides_cc gives specialist_overrides_cc, and
    // cc_off_behaviour gives cc_off_hold.
    const ConfigView set(ojson::parse(R"({
        "shared_inbox": "  Team@Firm.test ", "dry_run": "false", "sleep_seconds": " 7 ",
        "move_to_allocated": 1, "colour_code_original": 0, "routing_header_enabled": [],
        "prefer_cc_over_sticky": false, "special_overrides_sticky": "yes",
        "special_overrides_cc": true, "cc_off_behaviour": " HOLD "})"));
    EXPECT_EQ(set.shared_inbox, "Team@Firm.test");
    EXPECT_TRUE(set.dry_run);  // the truth of the text "false"
    // The text " 7 " is accepted as a number despite its type and the spaces around it.
    EXPECT_EQ(set.poll_seconds, 7);
    EXPECT_TRUE(set.move_to_allocated);
    EXPECT_FALSE(set.colour_code_original);
    EXPECT_FALSE(set.routing_header_enabled);
    EXPECT_FALSE(set.prefer_cc_over_sticky);
    EXPECT_TRUE(set.special_overrides_sticky);
    EXPECT_TRUE(set.specialist_overrides_cc);
    // " HOLD " counts as hold only because the value is trimmed and compared without regard to
    // case.
    EXPECT_TRUE(set.cc_off_hold);
}

TEST(ConfigViewTest, PollSecondsBelowOneOrUnreadableAreFive)
{
    // Each value is JSON text, so "\"7\"" is a string and "2.9" a number. Fractions are cut, 2.9
    // to 2, and true counts as 1. Values below one go back to the default 5; they are not raised
    // to 1.
    const struct {
        const char* value;
        std::int64_t seconds;
    } rows[] = {{"0", 5}, {"-3", 5}, {"\"abc\"", 5}, {"null", 5}, {"\"7\"", 7}, {"2.9", 2}, {"true", 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        // A fresh document for each row, with the key present even when its value is null, which
        // differs from the absent key tested above.
        ojson doc = ojson::object();
        doc["sleep_seconds"] = ojson::parse(row.value);
        EXPECT_EQ(ConfigView(doc).poll_seconds, row.seconds);
    }
}

TEST(ConfigViewTest, ScheduleIsReadAsTheEngineReadsIt)
{
    const ConfigView v(ojson::parse(
        R"({"master_control": {"enabled": true, "days": ["mon", 3, "Tue"], "start": "9:5", "end": "nine:00"}})"));
    // The number 3 is dropped from the list, while the entries that remain keep their order and
    // their case.
    EXPECT_EQ(v.schedule.days, (Strings{"mon", "Tue"}));
    EXPECT_TRUE(v.schedule.days_listed);
    // 9 * 60 + 5 = 545, so "9:5" is read without zero padding.
    EXPECT_EQ(v.schedule.start_minutes, 545);
    EXPECT_FALSE(v.schedule.end_minutes);
    // The text is kept even though no minutes could be read from it.
    EXPECT_EQ(v.schedule.end, "nine:00");

    // A null section still counts as an object while a string does not, so is_object tells a
    // wrongly typed schedule from one left null.
    EXPECT_FALSE(ConfigView(ojson::parse(R"({"master_control": "always"})")).schedule.is_object);
    EXPECT_TRUE(ConfigView(ojson::parse(R"({"master_control": null})")).schedule.is_object);
    EXPECT_FALSE(ConfigView(ojson::parse(R"({"master_control": {"enabled": false}})")).schedule.enabled);
}

TEST(ConfigViewTest, PeopleKeepDocumentOrderAndFallBackToTheirId)
{
    // The ids are out of alphabetical order, so a parser or container that sorted its keys would
    // fail the index checks below. The null record also keeps its place.
    const ConfigView v(ojson::parse(R"({"people": {
        "zed": {"name": "", "email": " Zed@X.test ", "dot": " 🔴 ", "auto_hours_enabled": 1},
        "amy": {"name": "Amy"},
        "gone": null}})"));
    ASSERT_EQ(v.people.size(), 3u);
    EXPECT_EQ(v.people[0].id, "zed");
    // An empty name is treated like a missing one, and the id is shown.
    EXPECT_EQ(v.people[0].display, "zed");
    EXPECT_EQ(v.people[0].email_key, "zed@x.test");
    EXPECT_EQ(v.people[0].dot, "🔴");
    EXPECT_TRUE(v.people[0].auto_hours_enabled);
    EXPECT_EQ(v.people[1].display, "Amy");
    EXPECT_TRUE(v.people[2].is_null);
    EXPECT_TRUE(v.people_error.empty());
    // Comparing addresses proves that the lookup returns the element inside people, not a copy, so
    // the pointer must not outlive the view.
    EXPECT_EQ(v.person("amy"), &v.people[1]);
    EXPECT_EQ(v.person("nobody"), nullptr);
    EXPECT_EQ(v.person_with_address(" ZED@x.test"), &v.people[0]);
    EXPECT_EQ(v.person_with_address(" "), nullptr) << "a blank address is nobody's, not a person's without one";

    // Either fault, a record that is not an object or a people section that is an array, is
    // reported through people_error, and the view is still built.
    EXPECT_FALSE(ConfigView(ojson::parse(R"({"people": {"amy": "Amy"}})")).people_error.empty());
    EXPECT_FALSE(ConfigView(ojson::parse(R"({"people": ["amy"]})")).people_error.empty());
}

// What availability reads of a person record.
TEST(ConfigViewTest, PersonRecordsAsAvailabilityReadsThem)
{
    const PersonView p = person_view("amy", ojson::parse(R"({"email": " Amy@X.test ", "availability": " Available ",
        "active": "yes", "work_hours": {"days": ["mon", 3, "TUE"], "start": "9:5", "end": "5pm"}})"));
    EXPECT_TRUE(p.has_email);
    // email keeps the text as written, spaces and capitals included, while availability is trimmed
    // and lower-cased. Matching by address needs email_key instead.
    EXPECT_EQ(p.email, " Amy@X.test ");
    EXPECT_EQ(p.availability, "available");
    EXPECT_TRUE(p.active);
    EXPECT_TRUE(p.work_hours.is_object);
    EXPECT_EQ(p.work_hours.days, (Strings{"mon", "TUE"}));
    EXPECT_EQ(p.work_hours.start_minutes, 545);
    EXPECT_FALSE(p.work_hours.end_minutes);

    // Wrong types and unknown words fall back to harmless values: a numeric email counts as none,
    // "busy" becomes empty, and an array is not taken as working hours.
    const PersonView odd = person_view("bob", ojson::parse(R"({"email": 5, "availability": "busy", "work_hours": []})"));
    EXPECT_FALSE(odd.has_email);
    EXPECT_EQ(odd.email, "");
    EXPECT_EQ(odd.availability, "");
    EXPECT_FALSE(odd.active);
    EXPECT_FALSE(odd.work_hours.is_object);
    EXPECT_FALSE(person_view("cat", ojson::object()).has_email);
}

// One working day wherever hours are first written: a person's and the routing schedule's.
TEST(ConfigViewTest, DefaultWorkHours)
{
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(default_work_hours().dump(),
              R"({"days":["mon","tue","wed","thu","fri"],"start":"09:00","end":"17:30"})");
    // Reading the default back through person_view shows that its times are in a form the parser
    // accepts: 09:00 gives 540 and 17:30 gives 1050.
    const PersonView p = person_view("amy", ojson{{"work_hours", default_work_hours()}});
    EXPECT_EQ(p.work_hours.start_minutes, 9 * 60);
    EXPECT_EQ(p.work_hours.end_minutes, 17 * 60 + 30);
}

TEST(ConfigViewTest, RulesAreReadByKindWithTheEnginesFallbacks)
{
    // The checks below address these rules by position, so a new case belongs at the end or the
    // indices must move with it.
    const ConfigView v(ojson::parse(R"({"rules": [
        {"type": " Filter ", "name": "News", "keywords": ["unsubscribe"], "forward_to": " desk@x.test "},
        {"type": "filter", "phrases": [], "keywords": ["a"], "enabled": 0},
        {"type": "special", "name": "VAT", "target_group": ["amy", "bob"], "special_only_members": ["bob", 7]},
        {"type": "special", "route_mode": " ROUND_ROBIN ", "target_group": []},
        {"type": "special", "route_mode": "group", "target_group": ["amy"]},
        {"type": "sticky_thread", "ttl_hours": "0"},
        {"type": "sticky_thread", "ttl_hours": 36},
        "not a rule",
        {"type": "category"}]})"));
    ASSERT_EQ(v.rules.size(), 9u);

    const RuleView& f = v.rules[0];
    EXPECT_EQ(f.kind, RuleKind::filter);
    EXPECT_FALSE(f.exact_type);  // the engine reads it; the pages list only exact types
    EXPECT_EQ(f.phrases, Strings{"unsubscribe"});
    EXPECT_TRUE(f.phrases_from_keywords);
    // A single string is accepted where a list is expected and becomes a trimmed list of one.
    EXPECT_EQ(f.forward_to, Strings{"desk@x.test"});
    EXPECT_FALSE(v.rules[1].enabled);
    EXPECT_EQ(v.rules[1].phrases, Strings{"a"});  // an empty "phrases" falls back too

    const RuleView& vat = v.rules[2];
    EXPECT_EQ(vat.route_mode, RouteMode::single);       // the engine: no mode is single
    EXPECT_EQ(vat.shown_mode, RouteMode::round_robin);  // the pages: a group shows a rotation
    EXPECT_FALSE(vat.route_mode_stored);
    EXPECT_EQ(vat.special_only_members, Strings{"bob"});
    EXPECT_EQ(v.rules[3].route_mode, RouteMode::round_robin);
    EXPECT_EQ(v.rules[3].shown_mode, RouteMode::round_robin);
    // A stored but unrecognised mode becomes other, which keeps it apart from a missing mode, read
    // as single above.
    EXPECT_EQ(v.rules[4].route_mode, RouteMode::other);
    EXPECT_EQ(v.rules[4].shown_mode, RouteMode::round_robin);

    // The text "0" is readable but gives no usable lifetime, so the effective value is 48 while
    // stored_ttl_hours still reports 0. The 36 of the next rule passes unchanged.
    EXPECT_EQ(v.rules[5].ttl_hours, 48);
    EXPECT_EQ(v.rules[5].stored_ttl_hours, 0);
    EXPECT_EQ(v.rules[6].ttl_hours, 36);
    // An entry that is not an object keeps its slot, so positions in rules match positions in the
    // document, and the category rule is still at 8.
    EXPECT_FALSE(v.rules[7].is_object);
    EXPECT_EQ(v.rules[8].kind, RuleKind::category);

    EXPECT_EQ(f.rule_name, "News");
    // The fallback name depends on the kind: JUNK for a filter, UNNAMED for a special rule.
    EXPECT_EQ(v.rules[1].rule_name, "JUNK");
    EXPECT_EQ(vat.rule_name, "VAT");
    EXPECT_EQ(v.rules[3].rule_name, "UNNAMED");
    EXPECT_FALSE(f.matcher.empty());

    // " Filter " and "filter" are both of this kind after normalising, but exact matching accepts
    // only the second, so the count falls from 2 to 1.
    EXPECT_EQ(v.rules_of(RuleKind::filter).size(), 2u);
    EXPECT_EQ(v.rules_of(RuleKind::filter, /*exact=*/true).size(), 1u);
    // Being in special_only_members reserves bob. amy is only in target groups, which reserves
    // nobody.
    EXPECT_TRUE(v.special_only("bob"));
    EXPECT_FALSE(v.special_only("amy"));
}

TEST(ConfigViewTest, ADisabledRuleReservesNobody)
{
    // amy is both the target and a listed member, so the disabled flag alone decides the answer.
    const ConfigView v(ojson::parse(
        R"({"rules": [{"type": "special", "enabled": false, "target": "amy", "special_only_members": ["amy"]}]})"));
    EXPECT_FALSE(v.special_only("amy"));
}

TEST(ConfigViewTest, ExtractionSettings)
{
    const ConfigView absent(ojson::object());
    EXPECT_FALSE(absent.extraction.is_object);
    EXPECT_FALSE(absent.extraction.enabled);
    const ConfigView v(ojson::parse(R"({"extract_sticky": {"only_if_sender_contains": ["forms@x.test"],
        "ignore_domains": "x.test"}, "sticky_ignore": ["@noreply.test", 5]})"));
    EXPECT_TRUE(v.extraction.is_object);
    EXPECT_FALSE(v.extraction.enabled);  // extraction runs only when switched on
    EXPECT_EQ(v.extraction.only_if_sender_contains, Strings{"forms@x.test"});
    // Unlike forward_to in a rule, a bare string here is not turned into a list of one.
    EXPECT_TRUE(v.extraction.ignore_domains.empty());
    EXPECT_EQ(v.sticky_ignore, Strings{"@noreply.test"});
    EXPECT_TRUE(v.extraction.has_rules);
    EXPECT_EQ(v.extraction.platform_senders, Strings{"forms@x.test"});

    // As the extraction reads the lists: trimmed, lower-cased; blank subject rules kept as written.
    const ExtractionView e = extraction_view(ojson::parse(R"({"extract_sticky": {"enabled": true,
        "only_if_sender_contains": [" WebForm ", "  ", 3, " Forms@Site.TEST "], "only_if_subject_contains": [" New ", " "],
        "ignore_domains": [" Ours.Test ", ""], "regex": "  x@y  "}})"));
    // Of the four entries the blank one and the number are dropped, and the other two are
    // normalised.
    EXPECT_EQ(e.sender_rules, (Strings{"webform", "forms@site.test"}));
    EXPECT_EQ(e.subject_rules, (Strings{"new", ""}));
    EXPECT_EQ(e.ignored_domains, Strings{"ours.test"});
    // "webform" is a sender rule but not a platform sender; the entry that is a full address is
    // both.
    EXPECT_EQ(e.platform_senders, Strings{"forms@site.test"});
    EXPECT_EQ(e.pattern, "x@y");
    // A list with entries of other kinds still counts as rules being given.
    EXPECT_TRUE(extraction_view(ojson::parse(R"({"extract_sticky": {"only_if_subject_contains": [1]}})")).has_rules);
    EXPECT_FALSE(extraction_view(ojson::parse(R"({"extract_sticky": {"only_if_subject_contains": "x"}})")).has_rules);
}

TEST(ConfigViewTest, AzureIdsTrimmed)
{
    // The number 5 is not converted to text; an id of the wrong type reads as empty, as does each
    // id when the whole section is a string.
    const ConfigView v(ojson::parse(R"({"azure": {"client_id": " abc ", "tenant_id": 5}})"));
    EXPECT_EQ(v.azure_client_id, "abc");
    EXPECT_EQ(v.azure_tenant_id, "");
    EXPECT_EQ(ConfigView(ojson::parse(R"({"azure": "x"})")).azure_client_id, "");
}

TEST(ConfigViewTest, OddDocumentsNeverThrow)
{
    // The first four texts are not objects at all; the last two hold sections of the wrong type.
    // Parsing happens inside the assertion, so each text must itself be valid JSON.
    for (const char* text : {"null", "[]", "\"text\"", "42", R"({"rules": {"a": 1}, "people": 3})",
                             R"({"master_control": [], "extract_sticky": 1, "sticky_ignore": {}})"}) {
        SCOPED_TRACE(text);
        EXPECT_NO_THROW(ConfigView(ojson::parse(text)));
    }
}

}  // namespace
}  // namespace sortwell
