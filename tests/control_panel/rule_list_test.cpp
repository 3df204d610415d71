// Rules of one type addressed by their row among that type inside the shared "rules" list:
// where a new rule lands, duplicates, moves, deletes and patches, and the refusal of an edit
// whose rule is no longer where the page saw it.

#include "control_panel/rule_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control_panel/config_edit.h"

namespace sortwell::rule_list {
namespace {

// The rules as "type:name" (just the type when unnamed), for comparing whole lists at once.
std::vector<std::string> layout(const ojson& doc)
{
    std::vector<std::string> out;
    for (const auto& rule : doc.at("rules")) {
        // An entry that is not a record is written as its JSON in angle brackets, so a stray 3
        // would read "<3>". It still takes a place in the result, which keeps every position equal
        // to the position in the stored list.
        std::string text = rule.is_object() ? str_member(rule, "type", "?") : "<" + rule.dump() + ">";
        if (rule.is_object() && rule.contains("name")) text += ":" + text_of(rule.at("name"));
        out.push_back(text);
    }
    return out;
}

ojson rule(const char* type, const char* name)
{
    // The braces become an object because each inner pair starts with a string key. The type goes
    // in first, and the dumps compared further down depend on key order.
    return {{"type", type}, {"name", name}};
}

// The wizard's three rules.
ojson fresh()
{
    return ojson::parse(R"({"rules": [{"type": "direct_override"}, {"type": "sticky_thread", "ttl_hours": 48},
                                      {"type": "round_robin"}]})");
}

// Special and filter rules interleaved with the others, as a hand-edited document may hold them.
ojson mixed()
{
    // By position in the whole list, the special rules sit at 0, 3 and 5 and the filters at 2 and
    // 6. The tests below mix both ways of counting: special row 2 is "C" at list position 5.
    return ojson::parse(R"({"rules": [
        {"type": "special", "name": "A"}, {"type": "direct_override"}, {"type": "filter", "name": "F1"},
        {"type": "special", "name": "B"}, {"type": "sticky_thread"}, {"type": "special", "name": "C"},
        {"type": "filter", "name": "F2"}, {"type": "round_robin"}]})");
}

TEST(RuleListPositions, OnlyRecordsWhoseTypeIsExactlyTheWord)
{
    // Entries that are not records still use up a position, so "b" is found at 9, behind the
    // padded, capitalised, bare string, number, null, untyped and array-typed entries. The match
    // neither trims nor folds case.
    const ojson doc = ojson::parse(R"({"rules": [
        {"type": "special", "name": "a"}, {"type": " special"}, {"type": "Special"}, "special", 3, null,
        {"name": "no type"}, {"type": ["special"]}, {"type": "filter"}, {"type": "special", "name": "b"}]})");
    EXPECT_EQ(positions(doc, "special"), (std::vector<std::size_t>{0, 9}));
    EXPECT_EQ(positions(doc, "filter"), (std::vector<std::size_t>{8}));
    // With no "rules" key, or with a "rules" value that is an object instead of a list, the answer
    // is an empty set of positions and not an exception.
    EXPECT_TRUE(positions(ojson::object(), "special").empty());
    EXPECT_TRUE(positions(ojson::parse(R"({"rules": {"type": "special"}})"), "special").empty());

    // This has to be an ASSERT: the next line dereferences the pointer, and a null one must end
    // the test first. Row 1 is the second special rule, at list position 9; row 2 is past the last
    // and gives null.
    ASSERT_NE(nth(doc, "special", 1), nullptr);
    EXPECT_EQ(nth(doc, "special", 1)->at("name"), "b");
    EXPECT_EQ(nth(doc, "special", 2), nullptr);
}

TEST(RuleListInsert, NewRulesLandWhereTheirPageAddsThem)
{
    struct Row {
        const char* name;
        ojson doc;
        std::vector<ojson> added;  // inserted one after the other
        Placement where;
        // What each insert returns, in order: the new rule's row among rules of its own type, not
        // its position in the list.
        std::vector<std::size_t> rows;
        std::vector<std::string> expected;
    };
    // In the mixed document the first sticky rule is at list position 4, with "A" and "B" before
    // it. "N" therefore takes position 4 and special row 2, and "C" moves from row 2 to row 3.
    // Without a sticky rule the same placement falls back to the end of the list, and a missing
    // list is created.
    const Row rows[] = {
        {"first special between direct_override and sticky_thread, the second right after it", fresh(),
         {rule("special", "S1"), rule("special", "S2")}, Placement::before_first_sticky, {0, 1},
         {"direct_override", "special:S1", "special:S2", "sticky_thread", "round_robin"}},
        {"before the first of two sticky rules", ojson::parse(R"({"rules": [{"type": "sticky_thread", "name": "x"},
                                                                     {"type": "sticky_thread", "name": "y"}]})"),
         {rule("special", "S")}, Placement::before_first_sticky, {0},
         {"special:S", "sticky_thread:x", "sticky_thread:y"}},
        {"a special rule already after the sticky one keeps its row after the new one", mixed(),
         {rule("special", "N")}, Placement::before_first_sticky, {2},
         {"special:A", "direct_override", "filter:F1", "special:B", "special:N", "sticky_thread", "special:C",
          "filter:F2", "round_robin"}},
        {"no sticky rule: at the end", ojson::parse(R"({"rules": [{"type": "round_robin"}]})"),
         {rule("special", "S")}, Placement::before_first_sticky, {0}, {"round_robin", "special:S"}},
        {"a sticky type in other case is not a sticky rule", ojson::parse(R"({"rules": [{"type": "Sticky_Thread"}]})"),
         {rule("special", "S")}, Placement::before_first_sticky, {0}, {"Sticky_Thread", "special:S"}},
        {"filters go to the end", fresh(), {rule("filter", "F1"), rule("filter", "F2")}, Placement::at_end, {0, 1},
         {"direct_override", "sticky_thread", "round_robin", "filter:F1", "filter:F2"}},
        {"missing rules list", ojson::object(), {rule("special", "S")}, Placement::before_first_sticky, {0},
         {"special:S"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ojson doc = row.doc;
        std::vector<std::size_t> got;
        // The inserts share one document, so the second sees the first. In the fresh list S1 goes
        // to position 1 and returns row 0; the sticky rule is then at 2, so S2 goes there and
        // returns row 1.
        for (const ojson& r : row.added) got.push_back(insert(doc, r, row.where));
        EXPECT_EQ(got, row.rows);
        EXPECT_EQ(layout(doc), row.expected);
    }
}

TEST(RuleListEdit, DuplicateDeleteAndPatchByRow)
{
    ojson doc = mixed();
    // The steps of this test build on one document, so their order matters. "B" is special row 1
    // at list position 3; the copy goes to position 4, ahead of the sticky rule, and its row is 2.
    EXPECT_EQ(insert_after(doc, ref_of(doc, "special", 1), rule("special", "B Copy")), 2u);
    EXPECT_EQ(layout(doc), (std::vector<std::string>{"special:A", "direct_override", "filter:F1", "special:B",
                                                     "special:B Copy", "sticky_thread", "special:C", "filter:F2",
                                                     "round_robin"}));

    remove(doc, ref_of(doc, "special", 0));
    EXPECT_EQ(layout(doc), (std::vector<std::string>{"direct_override", "filter:F1", "special:B", "special:B Copy",
                                                     "sticky_thread", "special:C", "filter:F2", "round_robin"}));

    // A patch overwrites only its keys; the others and their order stay.
    doc["rules"][5]["keywords"] = {"x"};
    // After the duplicate and the delete, the special rules are "B", "B Copy" and "C", so row 2 is
    // "C" at list position 5, the record that was just given keywords.
    patch(doc, ref_of(doc, "special", 2), {{"name", "C2"}, {"enabled", false}});
    // Comparing the dump checks key order as well as values: "name" is replaced in its old slot,
    // while "enabled", which the rule did not have, is appended at the end.
    EXPECT_EQ(doc["rules"][5].dump(), R"({"type":"special","name":"C2","keywords":["x"],"enabled":false})");
    EXPECT_EQ(doc["rules"][6]["name"], "F2");
}

TEST(RuleListMove, SwapsTwoRowsOfTheTypeAndLeavesTheOthers)
{
    struct Row {
        const char* name;
        std::size_t row;
        int delta;
        // Holds the row after the move, or nothing when there is no neighbour of the same type in
        // that direction and the list must stay as it was.
        std::optional<std::size_t> new_row;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> unchanged = layout(mixed());
    // A move trades places with the nearest rule of the same type, not with the adjacent list
    // entry. Moving "A" down swaps list positions 0 and 3, so direct_override and F1 between them
    // keep their places.
    const Row rows[] = {
        {"down across other types", 0, +1, 1,
         {"special:B", "direct_override", "filter:F1", "special:A", "sticky_thread", "special:C", "filter:F2",
          "round_robin"}},
        {"up across the sticky rule", 2, -1, 1,
         {"special:A", "direct_override", "filter:F1", "special:C", "sticky_thread", "special:B", "filter:F2",
          "round_robin"}},
        {"the first up does nothing", 0, -1, std::nullopt, unchanged},
        {"the last down does nothing", 2, +1, std::nullopt, unchanged},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ojson doc = mixed();
        EXPECT_EQ(move(doc, ref_of(doc, "special", row.row), row.delta), row.new_row);
        EXPECT_EQ(layout(doc), row.expected);
    }
    ojson filters = mixed();
    // Rows are counted per type: filter row 1 is F2 at list position 6, and going up it trades
    // with F1 at position 2, past two special rules and the sticky one.
    EXPECT_EQ(move(filters, ref_of(filters, "filter", 1), -1), 0u);
    EXPECT_EQ(layout(filters)[2], "filter:F2");
    EXPECT_EQ(layout(filters)[6], "filter:F1");
}

TEST(RuleListStale, AnEditToARuleNoLongerThereChangesNothing)
{
    using Op = std::function<void(ojson&, const RuleRef&)>;
    // Each edit is wrapped to the same signature so that all can run against every change below;
    // their return values do not matter here, only that they throw.
    const std::pair<const char*, Op> ops[] = {
        {"patch", [](ojson& d, const RuleRef& r) { patch(d, r, {{"enabled", false}}); }},
        {"remove", [](ojson& d, const RuleRef& r) { remove(d, r); }},
        {"move", [](ojson& d, const RuleRef& r) { move(d, r, -1); }},
        {"duplicate", [](ojson& d, const RuleRef& r) { insert_after(d, r, rule("special", "copy")); }},
        {"checked", [](ojson& d, const RuleRef& r) { checked(d, r); }},
    };
    // What the page saw: "C" at row 2. Meanwhile the stored document changed.
    const RuleRef seen{"special", 2, "C"};
    struct Change {
        const char* name;
        std::function<void(ojson&)> apply;
    };
    // Each change breaks the reference differently. Deleting position 5 or retyping it leaves only
    // "A" and "B", so row 2 is gone. Deleting position 0 shifts "C" to row 1. Inserting "Z" in
    // front makes row 2 "B", and only the name comparison can notice that.
    const Change changes[] = {
        {"the rule was deleted", [](ojson& d) { d["rules"].erase(5); }},
        {"an earlier special rule was deleted, so row 2 is out of range", [](ojson& d) { d["rules"].erase(0); }},
        {"a rule was inserted before it, so row 2 holds another",
         [](ojson& d) { d["rules"].insert(d["rules"].begin(), rule("special", "Z")); }},
        {"its type changed", [](ojson& d) { d["rules"][5]["type"] = "filter"; }},
        {"no rules at all", [](ojson& d) { d.erase("rules"); }},
    };
    for (const auto& change : changes) {
        for (const auto& [op_name, op] : ops) {
            SCOPED_TRACE(std::string(change.name) + " / " + op_name);
            ojson doc = mixed();
            change.apply(doc);
            // Taken after the change and before the edit, so the comparison at the end of the loop
            // shows that a refused edit wrote nothing, not even part of its work.
            const ojson before = doc;
            try {
                op(doc, seen);
                // Reached only if the edit returned normally, because the exception would have
                // skipped it.
                ADD_FAILURE() << "no StaleEdit";
            } catch (const StaleEdit& e) {
                EXPECT_STREQ(e.what(), RULE_GONE);
            }
            EXPECT_EQ(doc, before);
        }
    }
    // Building a reference fails in the same way as using a stale one: the mixed document has
    // special rows 0 to 2, so row 3 does not exist.
    EXPECT_THROW(ref_of(mixed(), "special", 3), StaleEdit);
    // A rule without a name is addressed by its row alone.
    ojson unnamed = ojson::parse(R"({"rules": [{"type": "special"}]})");
    patch(unnamed, ref_of(unnamed, "special", 0), {{"enabled", false}});
    EXPECT_EQ(unnamed["rules"][0]["enabled"], false);
}

TEST(RuleListCopyName, OldNameWithCopyOrRuleCopy)
{
    // The fallback word depends on the name being absent or null, not on it being blank: an empty
    // string is still a name and gives " Copy" with its leading space.
    EXPECT_EQ(copy_name(ojson::parse(R"({"name": "VIP"})")), "VIP Copy");
    EXPECT_EQ(copy_name(ojson::parse(R"({"name": ""})")), " Copy");
    EXPECT_EQ(copy_name(ojson::parse(R"({"type": "special"})")), "Rule Copy");
    EXPECT_EQ(copy_name(ojson::parse(R"({"name": null})")), "Rule Copy");
}

}  // namespace
}  // namespace sortwell::rule_list
