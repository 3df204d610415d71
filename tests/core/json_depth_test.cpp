/*
 * Checks the nesting limit on JSON text, first in the bracket counter and then through the readers
 * that apply it. nested() and nested_objects() build texts of a chosen depth, and MAX_JSON_DEPTH
 * is the last depth accepted. Text that is too deep must fail in the way each reader reports bad
 * JSON: an exception, a discarded value or an empty optional.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/state_json.h"

namespace sortwell {
namespace {

std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}; the innermost value is a number, so it adds no level.
std::string nested_objects(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings)
{
    // An unmatched closer must not earn credit: after ]]]] the count is still 0, so [[ reaches 2
    // and fits a limit of 2.
    struct Row {
        const char* name;
        std::string text;
        std::size_t limit;
        bool within;
    } rows[] = {
        {"flat", R"({"a": [1, 2], "b": {}})", 2, true},
        {"one too deep", R"({"a": [[1]]})", 2, false},
        {"brackets inside a string", R"({"a": "[[[[{{{{"})", 1, true},
        {"escaped quote keeps the string open", R"({"a": "\"[[[["})", 1, true},
        {"escaped backslash closes it", R"(["\\", [[1]]])", 2, false},
        {"closers never go below zero", "]]]][[", 2, true},
        {"at the limit", nested(MAX_JSON_DEPTH), MAX_JSON_DEPTH, true},
        {"past the limit", nested(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json_depth_within(row.text, row.limit), row.within);
    }
}

TEST(JsonDepth, DeepDocumentsAreRefusedLikeInvalidJsonByEveryReader)
{
    // The last text is only one level too deep: the object around MAX_JSON_DEPTH arrays counts as
    // a level too.
    for (const std::string& deep : {nested(100000), nested_objects(100000), "{\"k\": " + nested(MAX_JSON_DEPTH) + "}"}) {
        EXPECT_THROW(parse_json<ojson>(deep), ojson::parse_error);
        EXPECT_THROW(parse_json<json>(deep), json::parse_error);
        EXPECT_TRUE(parse_json_or_discarded<ojson>(deep).is_discarded());
        EXPECT_FALSE(parse_state_json(deep).has_value());
    }
    // The deepest accepted document can still be written and copied.
    const std::string deepest = nested(MAX_JSON_DEPTH);
    const ojson doc = parse_json<ojson>(deepest);
    EXPECT_EQ(ojson(doc).dump(), deepest);
    auto state = parse_state_json(deepest);
    ASSERT_TRUE(state.has_value());
    std::string out;
    dump_state_json(out, *state);
    EXPECT_EQ(json::parse(out), *state);
}

}  // namespace
}  // namespace sortwell
