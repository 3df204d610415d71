/*
 * Checks what happens to a configuration document between the file and the router: two validators
 * that list problems in a fixed order, the clean-up of special rules, and the loaders that read
 * the file. The engine validator looks inside special and sticky rules, while the panel's stays at
 * the outer shape. The standalone loader checks the main keys, fills in defaults, normalises and
 * then validates, so some rules that fail the validator directly still load. The runtime loader
 * returns the document as it stands. The last test runs the forms that print and end the process.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/config.h"
#include "support/temp_dir.h"

using namespace sortwell;
using sortwell::testing::TempDir;
using sortwell::testing::read_file;
using sortwell::testing::write_file;
using Messages = std::vector<std::string>;

namespace {

// A small valid document; rows add or replace keys with merge_patch-style overrides.
ojson base_doc()
{
    // Valid for both validators, so a message in a row below comes from that row's change. The
    // people amy, bob and cat are the names that targets and groups may refer to.
    return ojson::parse(R"({
        "shared_inbox": "team@example.com",
        "people": {"amy": {"name": "Amy"}, "bob": {"name": "Bob"}, "cat": {"name": "Cat"}},
        "rules": [{"type": "direct_override"}, {"type": "sticky_thread", "ttl_hours": 48}, {"type": "round_robin"}]
    })");
}

// Replaces whole top-level values and does not merge inside them. Unlike in a JSON merge patch,
// null is stored as null and does not remove the key, which the rows for null people and null
// extract_sticky rely on.
ojson with(const char* patch)
{
    ojson doc = base_doc();
    const ojson changes = ojson::parse(patch);
    for (auto& [key, value] : changes.items()) doc[key] = value;
    return doc;
}

// Document whose only rule is the given one.
ojson with_rule(const char* rule)
{
    // The rule stands at index 0, so its messages begin with rules[0].
    ojson doc = base_doc();
    doc["rules"] = ojson::array({ojson::parse(rule)});
    return doc;
}

// Order of keys is not what these tests are about; compare as plain JSON.
json plain(const ojson& v) { return json::parse(v.dump()); }

// The engine's list has no category while the panel's does, so a category rule passes the panel
// and is refused by the engine.
const std::string kAllowed = "['direct_override', 'filter', 'round_robin', 'special', 'sticky_thread']";
const std::string kPanelAllowed =
    "['category', 'direct_override', 'filter', 'round_robin', 'special', 'sticky_thread']";

}  // namespace

// Compares the whole list, so a missing, extra or reordered message fails. The order is the
// validator's own: for extract_sticky it reports only_if_sender_contains before ignore_domains and
// regex, although the row writes regex first.
TEST(EngineValidator, MessagesInOrder)
{
    struct Row { const char* name; ojson doc; Messages expected; };
    // Types are trimmed and lower-cased before the comparison: "Bogus " is reported as 'bogus',
    // and " FILTER " passes. A missing, blank or null type is "required", while the number 7 is
    // turned into text and refused as '7'. Good rules still count in the index, so after rules[5]
    // the next message is for rules[7].
    const Row rows[] = {
        {"valid document", base_doc(), {}},
        {"empty document", ojson::object(), {"people must be a non-empty object", "rules must be a non-empty list"}},
        {"null people, object rules", with(R"({"people": null, "rules": {"a": 1}})"),
         {"people must be a non-empty object", "rules must be a non-empty list"}},
        {"people as list", with(R"({"people": ["amy"]})"), {"people must be a non-empty object"}},
        {"empty rules", with(R"({"rules": []})"), {"rules must be a non-empty list"}},
        {"extract_sticky not an object", with(R"({"extract_sticky": ["x"]})"),
         {"extract_sticky must be an object if provided"}},
        {"extract_sticky null is absent", with(R"({"extract_sticky": null})"), {}},
        {"extract_sticky bad members",
         with(R"({"extract_sticky": {"regex": " ", "ignore_domains": "x.com", "only_if_sender_contains": {},
                  "only_if_subject_contains": null}})"),
         {"extract_sticky.only_if_sender_contains must be a list if provided",
          "extract_sticky.ignore_domains must be a list if provided",
          "extract_sticky.regex must be a non-empty string if provided"}},
        {"extract_sticky regex number", with(R"({"extract_sticky": {"regex": 5}})"),
         {"extract_sticky.regex must be a non-empty string if provided"}},
        {"engine accepts enabled yes", with(R"({"extract_sticky": {"enabled": "yes", "regex": "a+"}})"), {}},
        {"rule kinds and types",
         with(R"({"rules": [5, {}, {"type": "  "}, {"type": null}, {"type": "Bogus "}, {"type": "category"},
                            {"type": " FILTER "}, {"type": 7}]})"),
         {"rules[0] must be an object", "rules[1].type is required", "rules[2].type is required",
          "rules[3].type is required", "rules[4].type 'bogus' is not supported (allowed: " + kAllowed + ")",
          "rules[5].type 'category' is not supported (allowed: " + kAllowed + ")",
          "rules[7].type '7' is not supported (allowed: " + kAllowed + ")"}},
        {"ttl_hours",
         with(R"({"rules": [{"type": "sticky_thread", "ttl_hours": 0}, {"type": "sticky_thread", "ttl_hours": "abc"},
                            {"type": "sticky_thread", "ttl_hours": " 12 "}, {"type": "sticky_thread", "ttl_hours": null},
                            {"type": "sticky_thread", "ttl_hours": 1.5}, {"type": "sticky_thread", "ttl_hours": [48]},
                            {"type": "Sticky_Thread", "ttl_hours": -4}]})"),
         {"rules[0].ttl_hours must be an int >= 1 if provided", "rules[1].ttl_hours must be an int >= 1 if provided",
          "rules[5].ttl_hours must be an int >= 1 if provided", "rules[6].ttl_hours must be an int >= 1 if provided"}},
        {"' Special ' is checked as special", with_rule(R"({"type": " Special "})"),
         {"rules[0] special requires name (non-empty string)",
          "rules[0] special must include non-empty keywords (list of strings)",
          "rules[0].target must be a non-empty string when route_mode='single'"}},
        {"single valid", with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "target": "amy",
                                       "special_only_members": ["amy"], "target_group": null})"),
         {}},
        {"blank keywords and name", with_rule(R"({"type": "special", "name": " ", "keywords": [" ", 3],
                                                  "target": "amy"})"),
         {"rules[0] special requires name (non-empty string)",
          "rules[0] special must include non-empty keywords (list of strings)"}},
        {"single reserved member mismatch",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "target": "amy",
                       "special_only_members": ["bob"]})"),
         {"rules[0].special_only_members[0] must match target when route_mode='single'"}},
        {"single problems",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": " SINGLE ",
                       "target": "zed", "target_group": ["amy"], "special_only_members": ["", "zed", " zed"]})"),
         {"rules[0].target 'zed' not found in people", "rules[0].target_group must be empty when route_mode='single'",
          "rules[0].special_only_members[0] must be a non-empty string",
          "rules[0].special_only_members[2] must match target when route_mode='single'"}},
        {"single without target, reserved member",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "target": 5,
                       "special_only_members": ["amy"]})"),
         {"rules[0].target must be a non-empty string when route_mode='single'",
          "rules[0].special_only_members[0] must match target when route_mode='single'"}},
        {"route_mode group without the loader",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": "group",
                       "target_group": ["amy", "bob"]})"),
         {"rules[0].route_mode must be 'single' or 'round_robin'"}},
        {"other mode still checks list kinds",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": 3,
                       "target_group": "amy", "special_only_members": {}})"),
         {"rules[0].route_mode must be 'single' or 'round_robin'", "rules[0].target_group must be a list",
          "rules[0].special_only_members must be a list"}},
        {"round robin valid",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": "round_robin",
                       "target": "", "target_group": ["amy", "bob"], "special_only_members": ["bob"]})"),
         {}},
        {"round robin with target and no group",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": "Round_Robin",
                       "target": " "})"),
         {"rules[0].target must be empty when route_mode='round_robin'",
          "rules[0].target_group must be a non-empty list when route_mode='round_robin'"}},
        {"round robin group not a list",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": "round_robin",
                       "target": null, "target_group": "amy"})"),
         {"rules[0].target_group must be a list",
          "rules[0].target_group must be a non-empty list when route_mode='round_robin'"}},
        {"round robin members",
         with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": "round_robin",
                       "target_group": ["amy", "", 5, "zed"], "special_only_members": ["cat", "zed", " ", "amy"]})"),
         {"rules[0].target_group[1] must be a non-empty string", "rules[0].target_group[2] must be a non-empty string",
          "rules[0].target_group 'zed' not found in people",
          "rules[0].special_only_members 'cat' must also be in target_group",
          "rules[0].special_only_members 'zed' not found in people",
          "rules[0].special_only_members[2] must be a non-empty string"}},
        {"index of a later rule",
         with(R"({"rules": [{"type": "round_robin"}, {"type": "filter"}, {"type": "special", "name": "n",
                            "keywords": ["k"], "target": "nobody"}]})"),
         {"rules[2].target 'nobody' not found in people"}},
    };
    // For ttl_hours the values 0, -4, "abc" and [48] are refused, while " 12 ", 1.5 and null pass.
    // In the special rows, a problem with one field does not hide the next: a target of 5 is
    // reported as missing, and the reserved member "amy" is still reported as not matching it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The validator compares names as written, without trimming. With target "zed", the
        // reserved member " zed" is a mismatch, and a round robin target of " " is not empty. In
        // round robin mode a reserved "cat" exists in people but not in the group, and gets the
        // message about the group; "zed" is in the group but not in people, and gets the other
        // one.
        EXPECT_EQ(router_config::engine_validation_messages(row.doc), row.expected);
    }
}

// The panel's validator accepts a special rule without a name and a sticky rule with ttl_hours 0,
// which the engine refuses. It is stricter about extract_sticky.enabled.
TEST(PanelValidator, MessagesInOrder)
{
    struct Row { const char* name; ojson doc; Messages expected; };
    // A given enabled has to be a real boolean: "yes" and null both fail, and a missing one
    // passes. Its message comes before those for ignore_domains and regex, whatever the order in
    // the document.
    const Row rows[] = {
        {"valid document", base_doc(), {}},
        {"empty document", ojson::object(), {"people must be a non-empty object", "rules must be a non-empty list"}},
        {"enabled yes fails only here", with(R"({"extract_sticky": {"enabled": "yes"}})"),
         {"extract_sticky.enabled must be true/false"}},
        {"enabled check comes before the lists",
         with(R"({"extract_sticky": {"ignore_domains": 1, "enabled": null, "regex": ""}})"),
         {"extract_sticky.enabled must be true/false", "extract_sticky.ignore_domains must be a list if provided",
          "extract_sticky.regex must be a non-empty string if provided"}},
        {"extract_sticky not an object", with(R"({"extract_sticky": "on"})"),
         {"extract_sticky must be an object if provided"}},
        {"nothing inside special or sticky rules",
         with(R"({"rules": [{"type": " Special "}, {"type": "sticky_thread", "ttl_hours": 0}, {"type": "category"}]})"),
         {}},
        {"rule kinds and types", with(R"({"rules": [[], {"type": ""}, {"type": "Weekly"}]})"),
         {"rules[0] must be an object", "rules[1].type is required",
          "rules[2].type 'weekly' is not supported (allowed: " + kPanelAllowed + ")"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(config_validation::panel_validation_messages(row.doc), row.expected);
    }
}

TEST(PanelValidator, ThrowsOneErrorWithJoinedMessages)
{
    // A valid document must pass without an exception, or the check below would prove little.
    EXPECT_NO_THROW(config_validation::validate_config(base_doc()));
    try {
        config_validation::validate_config(with(R"({"people": {}, "rules": [{"type": "x"}]})"));
        // Reached when nothing was thrown; without it the test would pass silently.
        FAIL() << "expected ConfigValidationError";
    } catch (const ConfigValidationError& e) {
        // The text of the exception holds the messages joined by a line break, while messages()
        // keeps them apart: here one for people and one for the rule, so 2.
        EXPECT_EQ(std::string(e.what()),
                  "people must be a non-empty object\nrules[0].type 'x' is not supported (allowed: " + kPanelAllowed + ")");
        EXPECT_EQ(e.messages().size(), 2u);
    }
}

TEST(Validators, SurviveOddDocuments)
{
    // Gives each field of a special rule the wrong kind, so that code which expects text or a list
    // is tried on all of them at once.
    const ojson odd_rule_fields = ojson::parse(R"({"type": "special", "name": 5, "keywords": {"a": 1},
        "route_mode": [], "target_group": {}, "special_only_members": "x", "target": {}, "exclude_from_main_rr": "y"})");
    // Invalid UTF-8 has to be put in from C++, because the JSON parser refuses such text. One
    // value sits inside an object used as the type, where turning the object into text meets the
    // bad bytes; the other is a word cut off in the middle of a two-byte character.
    ojson invalid_utf8_type = ojson::object();
    invalid_utf8_type["type"] = ojson::object({{"k", std::string("\xff\xfe")}});
    ojson invalid_utf8_word = ojson::object();
    invalid_utf8_word["type"] = std::string("sp\xc3");

    // Covers documents that are not objects, members of the wrong kind at various depths, and
    // hours too large for a 64-bit integer, both as the number 1e300 and as a text of twenty
    // nines.
    const ojson docs[] = {
        ojson(nullptr), ojson::array(), ojson("config"), ojson(42), ojson(true),
        ojson::parse(R"({"people": 5, "rules": "abc", "extract_sticky": 1})"),
        ojson::parse(R"({"people": {"amy": null}, "rules": [null, [], {"type": null}, {"type": {}},
                         {"type": ["special"]}, {"type": true}]})"),
        ojson::parse(R"({"people": [], "rules": [{"type": "special", "route_mode": "round_robin", "target_group": [null, [], {}],
                         "special_only_members": [null, 1.5, ["amy"]]}]})"),
        ojson::parse(R"({"people": {"": {}}, "rules": [{"type": "special", "target": "", "special_only_members": [""],
                         "keywords": [null]}], "extract_sticky": {"enabled": [], "regex": null}})"),
        ojson::parse(R"({"rules": [{"type": "sticky_thread", "ttl_hours": 1e300}, {"type": "sticky_thread",
                         "ttl_hours": "99999999999999999999"}, {"type": "sticky_thread", "ttl_hours": {}}]})"),
        ojson{{"rules", ojson::array({odd_rule_fields, invalid_utf8_type, invalid_utf8_word})}},
    };
    for (const auto& doc : docs) {
        // A plain dump() throws on invalid UTF-8, which would end the test at the last document
        // before a validator had seen it. The replace handler writes a substitute character
        // instead.
        SCOPED_TRACE(doc.dump(-1, ' ', false, ojson::error_handler_t::replace));
        Messages engine, panel;
        EXPECT_NO_THROW(engine = router_config::engine_validation_messages(doc));
        EXPECT_NO_THROW(panel = config_validation::panel_validation_messages(doc));
        // Every odd document is invalid somewhere; a validator that gave up would say nothing.
        EXPECT_FALSE(engine.empty());
        EXPECT_FALSE(panel.empty());
        // Normalising changes the document in place, so it gets a copy.
        ojson copy = doc;
        EXPECT_NO_THROW(router_config::normalise_special_rules(copy));
        // The loader validates after normalising, so the validator must also cope with what comes
        // out of that step.
        EXPECT_NO_THROW(router_config::engine_validation_messages(copy));
    }
}

// Each row gives a rule and the complete rule expected after the clean-up, so a field that is
// added, lost or wrongly kept shows up.
TEST(Normalisation, SpecialRules)
{
    struct Row { const char* name; const char* rule; const char* expected; };
    // A mode that is neither single nor round_robin is settled by the group: a filled list gives
    // round_robin and clears the target, anything else gives single and clears the group. Thus
    // "group" with ["amy", "bob"] becomes round robin, but with the text "amy" it becomes single.
    const Row rows[] = {
        {"single mode keeps the target and reserves it only when listed",
         R"({"type": "special", "route_mode": " Single", "target": " amy ", "target_group": ["bob"],
             "special_only_members": [" amy", "bob"]})",
         R"({"type": "special", "route_mode": "single", "target": " amy ", "target_group": [],
             "special_only_members": ["amy"]})"},
        {"single mode drops a reserved member that is not the target",
         R"({"type": "special", "target": "amy", "special_only_members": ["bob"]})",
         R"({"type": "special", "route_mode": "single", "target": "amy", "target_group": [], "special_only_members": []})"},
        {"missing everything",
         R"({"type": "special", "route_mode": "", "target": null})",
         R"({"type": "special", "route_mode": "single", "target": "", "target_group": [], "special_only_members": []})"},
        {"unknown mode with a group becomes round robin",
         R"({"type": "special", "route_mode": "group", "target": "amy", "target_group": ["amy", "bob"]})",
         R"({"type": "special", "route_mode": "round_robin", "target": "", "target_group": ["amy", "bob"],
             "special_only_members": []})"},
        {"unknown mode with an empty group becomes single",
         R"({"type": "special", "route_mode": "group", "target": "amy", "target_group": "amy"})",
         R"({"type": "special", "route_mode": "single", "target": "amy", "target_group": [], "special_only_members": []})"},
        {"round robin trims, drops blanks and repeats",
         R"({"type": "special", "route_mode": "ROUND_ROBIN ", "target": "amy",
             "target_group": [" amy", "bob", "", 5, "amy ", "bob", " "],
             "special_only_members": ["bob ", "zed", "bob", 7, " ", "amy"]})",
         R"({"type": "special", "route_mode": "round_robin", "target": "", "target_group": ["amy", "bob"],
             "special_only_members": ["bob", "amy"]})"},
        {"older flag, single mode",
         R"({"type": "special", "target": "amy", "exclude_from_main_rr": true})",
         R"({"type": "special", "route_mode": "single", "target": "amy", "target_group": [],
             "special_only_members": ["amy"], "exclude_from_main_rr": true})"},
        {"older flag, single mode without target",
         R"({"type": "special", "exclude_from_main_rr": true})",
         R"({"type": "special", "route_mode": "single", "target": "", "target_group": [],
             "special_only_members": [], "exclude_from_main_rr": true})"},
        {"older flag, round robin copies the group",
         R"({"type": "special", "route_mode": "round_robin", "target_group": [" amy", "amy", "cat"],
             "special_only_members": null, "exclude_from_main_rr": true})",
         R"({"type": "special", "route_mode": "round_robin", "target": "", "target_group": ["amy", "cat"],
             "special_only_members": ["amy", "cat"], "exclude_from_main_rr": true})"},
        {"older flag false reserves nobody",
         R"({"type": "special", "route_mode": "round_robin", "target_group": ["amy"], "exclude_from_main_rr": false})",
         R"({"type": "special", "route_mode": "round_robin", "target": "", "target_group": ["amy"],
             "special_only_members": [], "exclude_from_main_rr": false})"},
        {"an existing list wins over the older flag",
         R"({"type": "special", "route_mode": "round_robin", "target_group": ["amy", "bob"],
             "special_only_members": ["bob"], "exclude_from_main_rr": true})",
         R"({"type": "special", "route_mode": "round_robin", "target": "", "target_group": ["amy", "bob"],
             "special_only_members": ["bob"], "exclude_from_main_rr": true})"},
        {"type not exactly special is left alone",
         R"({"type": " Special ", "route_mode": "group", "target_group": ["amy"]})",
         R"({"type": " Special ", "route_mode": "group", "target_group": ["amy"]})"},
        {"other rules are left alone",
         R"({"type": "sticky_thread", "target": null})", R"({"type": "sticky_thread", "target": null})"},
    };
    // The older flag exclude_from_main_rr matters when special_only_members is missing or null: it
    // then reserves the target in single mode, or the cleaned group in round robin. From [" amy",
    // "amy", "cat"] it reserves amy and cat. An existing list wins, and the flag itself stays in
    // the rule.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The 5 and the null behind the rule check that entries which are not objects are skipped
        // and keep their place.
        ojson doc = {{"rules", ojson::array({ojson::parse(row.rule), 5, nullptr})}};
        // Group members are trimmed, and blanks, repeats and non-text are dropped: [" amy", "bob",
        // "", 5, "amy ", "bob", " "] leaves amy and bob. Reserved members get the same treatment
        // and must also be in the group, so "zed" goes, while bob stays ahead of amy as in their
        // own list. In single mode the target keeps its spaces, yet the reserved name is stored
        // trimmed: target " amy " with reserved " amy" gives "amy".
        router_config::normalise_special_rules(doc);
        ASSERT_EQ(doc["rules"].size(), 3u);
        // The clean-up may append keys in another order than the expected text has them, so both
        // sides lose their order first.
        EXPECT_EQ(plain(doc["rules"][0]), plain(ojson::parse(row.expected)));
        EXPECT_EQ(doc["rules"][1], 5);
        EXPECT_TRUE(doc["rules"][2].is_null());
    }
}

// Runs check_config on a real file. It returns either a document, or none together with the lines
// to print, so failures can be checked without ending the process.
class StandaloneLoader : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, which therefore has to be declared before it.
    std::filesystem::path path = dir / "config.json";

    // Takes raw text so that malformed JSON can be tried. A second call in the same test replaces
    // the file.
    router_config::StandaloneLoad load_text(const std::string& text)
    {
        write_file(path, text);
        return router_config::check_config(path);
    }
    // Writes the document out and reads it back, so the key order and values in the result have
    // been through the parser.
    router_config::StandaloneLoad load(const ojson& doc) { return load_text(doc.dump(2)); }
};

TEST_F(StandaloneLoader, FileAndParseFailures)
{
    // The fixture has a new directory for each test and nothing has been written yet, so the file
    // is missing.
    auto missing = router_config::check_config(path);
    EXPECT_FALSE(missing.document);
    EXPECT_EQ(missing.lines, Messages{"❌ Config missing: " + path.string()});

    auto bad = load_text("{\"shared_inbox\": ");
    EXPECT_FALSE(bad.document);
    ASSERT_EQ(bad.lines.size(), 1u);
    // Compares the beginning alone: rfind with position 0 finds the text at the very start or not
    // at all. The rest of the line is the JSON library's wording.
    EXPECT_EQ(bad.lines[0].rfind("❌ Config invalid JSON: [json.exception.parse_error", 0), 0u) << bad.lines[0];

    // The braces open 100000 levels. A second brace directly after the first is also a syntax
    // error, but the message has to be the one about depth, with its limit of 256.
    auto deep = load_text(R"({"shared_inbox": "a@b.c", "x": )" + std::string(100000, '{') + "}");
    EXPECT_FALSE(deep.document);
    ASSERT_EQ(deep.lines.size(), 1u);
    EXPECT_NE(deep.lines[0].find("nested more than 256 levels deep"), std::string::npos) << deep.lines[0];
}

// The inbox is checked first, then passes, sleep_seconds and dry_run, and the rules after them.
// Each row expects a single line.
TEST_F(StandaloneLoader, KeyChecksStopAtTheFirstProblem)
{
    const std::string missing_inbox = "❌ Config missing required key: shared_inbox";
    const std::string passes = "❌ Config key \"passes\" must be an integer >= 1";
    const std::string sleep = "❌ Config key \"sleep_seconds\" must be an integer >= 0";
    const std::string dry_run = "❌ Config key \"dry_run\" must be true or false";
    struct Row { const char* name; ojson doc; std::string line; };
    // Rows with two problems prove the order: passes 0 with sleep_seconds -1 reports passes, and
    // dry_run 0 with empty rules reports dry_run. Passes given as the text "2" is accepted, since
    // that row goes on to complain about sleep_seconds. A null counts as a wrong value and not as
    // a missing key, and dry_run takes neither text nor numbers.
    const Row rows[] = {
        {"not an object", ojson::array({1}), missing_inbox},
        {"no inbox", ojson::parse(R"({"passes": 0})"), missing_inbox},
        {"blank inbox", with(R"({"shared_inbox": " \t"})"), missing_inbox},
        {"null inbox", with(R"({"shared_inbox": null})"), missing_inbox},
        {"passes zero", with(R"({"passes": 0, "sleep_seconds": -1})"), passes},
        {"passes text", with(R"({"passes": "abc"})"), passes},
        {"passes null", with(R"({"passes": null})"), passes},
        {"sleep negative", with(R"({"passes": "2", "sleep_seconds": -3})"), sleep},
        {"sleep text", with(R"({"sleep_seconds": "abc", "dry_run": "no"})"), sleep},
        {"dry_run text", with(R"({"dry_run": "false"})"), dry_run},
        {"dry_run null", with(R"({"dry_run": null})"), dry_run},
        {"dry_run checked before rules", with(R"({"dry_run": 0, "rules": []})"), dry_run},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = load(row.doc);
        EXPECT_FALSE(result.document);
        // The key checks print their line without the "Config validation failed" heading that the
        // validator's messages get.
        EXPECT_EQ(result.lines, Messages{row.line});
    }
}

TEST_F(StandaloneLoader, FillsDefaults)
{
    auto plain_doc = load(base_doc());
    // Stops here when loading failed, because the document is dereferenced below; the printed
    // lines then tell why.
    ASSERT_TRUE(plain_doc.document) << ::testing::PrintToString(plain_doc.lines);
    EXPECT_TRUE(plain_doc.lines.empty());
    const ojson& doc = *plain_doc.document;
    // The small document has neither dry_run nor master_control, so both values come from the
    // defaults.
    EXPECT_EQ(doc["dry_run"], false);
    EXPECT_EQ(plain(doc["master_control"]),
              json::parse(R"({"enabled": true, "days": ["mon", "tue", "wed", "thu", "fri"],
                              "start": "00:00", "end": "23:59"})"));
    // People keep their order.
    EXPECT_EQ(doc["people"].begin().key(), "amy");

    auto partial = load(with(R"({"dry_run": true, "passes": "2", "sleep_seconds": 0, "shared_inbox": 5,
                                 "master_control": {"enabled": false, "start": "09:00", "days": null}})"));
    // Defaults fill in missing keys one by one inside master_control: "end" is added, while the
    // given start and the null days stay. An inbox of 5 also passes, since the check refuses a
    // missing, null or blank one but not a number.
    ASSERT_TRUE(partial.document) << ::testing::PrintToString(partial.lines);
    EXPECT_EQ((*partial.document)["dry_run"], true);
    EXPECT_EQ(plain((*partial.document)["master_control"]),
              json::parse(R"({"enabled": false, "start": "09:00", "days": null, "end": "23:59"})"));

    auto replaced = load(with(R"({"master_control": "always"})"));
    // A master_control that is not an object cannot be filled in, so the whole default takes its
    // place instead of an error.
    ASSERT_TRUE(replaced.document);
    EXPECT_EQ((*replaced.document)["master_control"]["start"], "00:00");
    EXPECT_EQ((*replaced.document)["master_control"]["enabled"], true);
}

TEST_F(StandaloneLoader, NormalisesBeforeValidating)
{
    // Both of these fail the engine validator on their own.
    auto group = load(with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "route_mode": "group",
                                    "target_group": ["amy", " bob"]})"));
    // "group" with a filled list becomes round_robin, and " bob" is trimmed to a name that people
    // contains. Without both steps the validator would refuse the rule.
    ASSERT_TRUE(group.document) << ::testing::PrintToString(group.lines);
    EXPECT_EQ((*group.document)["rules"][0]["route_mode"], "round_robin");
    EXPECT_EQ((*group.document)["rules"][0]["target_group"], ojson::parse(R"(["amy", "bob"])"));

    auto mismatch = load(with_rule(R"({"type": "special", "name": "VIP", "keywords": ["x"], "target": "amy",
                                       "special_only_members": ["bob"]})"));
    // In single mode the reserved "bob" is not the target "amy", so it is dropped, and the
    // validator's mismatch message does not arise.
    ASSERT_TRUE(mismatch.document) << ::testing::PrintToString(mismatch.lines);
    EXPECT_EQ((*mismatch.document)["rules"][0]["special_only_members"], ojson::array());

    // Not exactly "special": no normalisation, so the validator reports it.
    auto spaced = load(with_rule(R"({"type": " Special "})"));
    EXPECT_FALSE(spaced.document);
    // The validator's messages follow one heading line, each with " - " in front and in the
    // validator's order.
    EXPECT_EQ(spaced.lines, (Messages{"❌ Config validation failed:",
                                      " - rules[0] special requires name (non-empty string)",
                                      " - rules[0] special must include non-empty keywords (list of strings)",
                                      " - rules[0].target must be a non-empty string when route_mode='single'"}));
}

TEST(RuntimeConfig, ReadsWithoutTouching)
{
    TempDir dir;
    const auto path = dir / "config.json";
    // Here a missing file is an exception the caller can catch, unlike load_config, which ends the
    // process.
    EXPECT_THROW(router_config::load_runtime_config(path), std::runtime_error);

    // This document would fail the standalone loader, as it has no shared_inbox and its
    // sleep_seconds is text. Here it comes back unchanged, without defaults, and with zoe still
    // ahead of amy, so the keys are not sorted.
    write_file(path, R"({"people": {"zoe": {}, "amy": {}}, "name": "Zoë", "sleep_seconds": "abc"})");
    ojson doc = router_config::load_runtime_config(path);
    EXPECT_EQ(doc["people"].begin().key(), "zoe");
    EXPECT_EQ(doc["name"], "Zoë");
    EXPECT_EQ(doc["sleep_seconds"], "abc");
    EXPECT_FALSE(doc.contains("dry_run"));
    EXPECT_FALSE(doc.contains("master_control"));

    write_file(path, "{not json");
    try {
        router_config::load_runtime_config(path);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        // The JSON library's own error name has to survive in the message, so that a syntax error
        // can be told from a missing file.
        EXPECT_NE(std::string(e.what()).find("parse_error"), std::string::npos) << e.what();
    }
}

TEST(ExitForms, PrintExactlyAndExitWithOne)
{
    // The dying statement runs in a child process that, on Windows, runs this test again from
    // its start: a folder made here would be another one there, so the name is fixed. Opened
    // binary, so that Windows' text mode does not turn the line breaks into CR LF.
    const auto out = std::filesystem::temp_directory_path() / "sortwell-exit-forms-stdout.txt";
    // Deletes the output file at the end of the test, also when a failure leaves it early. The
    // child ends by exiting, which does not run the destructors of local objects, so its output is
    // still there for the parent to read.
    struct Remove {
        std::filesystem::path p;
        ~Remove() { std::filesystem::remove(p); }
    } remove{out};
    TempDir dir;
    // Has one fault in people and one inside a rule, so the output shows the heading and a line
    // for each.
    const ojson doc = with(R"({"people": {}, "rules": [{"type": "sticky_thread", "ttl_hours": 0}]})");

    // GoogleTest matches the child's stderr, and these messages go to stdout, so the child sends
    // stdout to a file first. Status 3 marks a failed redirect and cannot be taken for the
    // expected 1. The empty pattern accepts whatever stderr holds.
    EXPECT_EXIT(
        {
            if (!std::freopen(out.string().c_str(), "wb", stdout)) std::_Exit(3);
            router_config::validate_config(doc);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(out), "❌ Config validation failed:\n"
                              " - people must be a non-empty object\n"
                              " - rules[0].ttl_hours must be an int >= 1 if provided\n");

    // A fixed name again, so that parent and child work with the same path and the message can be
    // compared in full. The file is not created.
    const auto missing = std::filesystem::temp_directory_path() / "sortwell-exit-forms-nothing.json";
    EXPECT_EXIT(
        {
            if (!std::freopen(out.string().c_str(), "wb", stdout)) std::_Exit(3);
            router_config::load_config(missing);
        },
        ::testing::ExitedWithCode(1), "");
    // Opening with "wb" emptied the file, so nothing from the first child is left in it.
    EXPECT_EQ(read_file(out), "❌ Config missing: " + missing.string() + "\n");

    // A valid document returns normally.
    router_config::validate_config(base_doc());
    // This part runs in the parent after both children have ended, so the temporary directory can
    // be used here.
    write_file(dir / "config.json", base_doc().dump());
    EXPECT_EQ(router_config::load_config(dir / "config.json")["shared_inbox"], "team@example.com");
}
