// Reading one member of a large answer without taking the whole answer apart.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_request.h"

namespace {

using sortwell::graph::detail::top_level_text;

TEST(TopLevelText, FindsTheAnswersOwnMemberAndNothingElse)
{
    // The brackets open 100,000 levels and close them all again, so a scan of the row using this
    // text must come back to the outermost object before "id" counts as its member. One stack
    // frame per bracket could exhaust the stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Row {
        const char* name;
        std::string body;
        std::optional<std::string> id;
    };
    // The row whose body stops in the middle of "content" still yields d3, so the result has to be
    // known before the end of the input. A fault ahead of the member, as in "subject": , yields
    // nothing instead.
    const std::vector<Row> rows = {
        {"first", R"({"id": "d1", "subject": "S"})", "d1"},
        {"after nested ones", R"({"from": {"id": "x"}, "list": [{"id": "y"}, "id"], "id": "d2"})", "d2"},
        {"escaped", R"({"id": "a\"b\u00e9"})", "a\"b\xc3\xa9"},
        {"the rest of the answer is not read", R"({"id": "d3", "body": {"content": )", "d3"},
        {"after deep nesting", R"({"x": )" + deep + R"(, "id": "d4"})", "d4"},
        {"not text", R"({"id": 7})", std::nullopt},
        {"missing", R"({"subject": "S"})", std::nullopt},
        {"a list", R"([{"id": "d5"}])", std::nullopt},
        {"text", R"("id")", std::nullopt},
        {"broken before it", R"({"subject": , "id": "d6"})", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Optionals are compared here, so a result holding an empty string would not pass for
        // std::nullopt.
        EXPECT_EQ(top_level_text(row.body, "id"), row.id);
    }
}

}  // namespace
