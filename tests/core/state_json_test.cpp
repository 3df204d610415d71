#include "core/state_json.h"

#include <random>

#include <gtest/gtest.h>

namespace sortwell {
namespace {

std::string dumped(const json& doc)
{
    std::string out;
    dump_state_json(out, doc);
    return out;
}

// Documents whose writing must match the library's dump(2) byte for byte.
TEST(StateJsonTest, WritesExactlyWhatTheLibraryWrites)
{
    const json docs[] = {
        json::object(),
        json::array(),
        nullptr,
        json::parse(R"({"b": [], "a": {}, "c": [1, -2, 3.5, true, null, "x"], "d": {"e": {"f": [[], [{}]]}}})"),
        json::parse(R"({"ts": [1.0, 0.1, -0.0, 1e21, 1e-7, 1700000000.123456, 123456789012345.0, 1e15]})"),
        json{{"big", 18446744073709551615ULL}, {"small", -9223372036854775807LL - 1}},
        json{{"nan", std::nan("")}, {"inf", HUGE_VAL}},
        json{{"quote\"back\\slash", "tab\tnl\ncr\rbs\bff\fnul" + std::string(1, '\0') + "\x01\x1f\x7f"}},
        json{{"zoë", "日本語 🎉 ünïcödé"}, {"sender:ÅSA@EXAMPLE.com", {{"assignee", "Åsa"}, {"ts", 1.25}}}},
    };
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.dump());
        EXPECT_EQ(dumped(doc), doc.dump(2));
    }
}

// Plain text is passed over eight bytes at a time: a byte that needs care must be seen at every
// place in such a word, next to the plain bytes closest to it in value.
TEST(StateJsonTest, EveryByteThatNeedsCareIsSeenWhereverItStands)
{
    const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "é", "🎉", "\xff"};
    const std::string plain[] = {std::string(19, 'a'), std::string(19, ' '), std::string(19, '!'), std::string(19, '#'),
                                 std::string(19, '['), std::string(19, ']'), std::string(19, '\x7f')};
    for (const auto& base : plain) {
        for (const auto& special : specials) {
            for (std::size_t at = 0; at <= base.size(); ++at) {
                std::string s = base;
                s.insert(at, special);
                SCOPED_TRACE(::testing::PrintToString(s));
                json doc = {{"v", s}, {s, 1}};
                EXPECT_EQ(dumped(doc), doc.dump(2, ' ', false, json::error_handler_t::replace));
            }
        }
    }
}

TEST(StateJsonTest, InvalidUtf8IsReplacedAsTheLibraryReplacesIt)
{
    const std::string bad[] = {"\xff", "a\xc3", "\xc3\x28", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\xc0\xaf", "ok \xe2\x82\xac then \x80 end", "\xf0\x9f\x8e"};
    for (const auto& s : bad) {
        SCOPED_TRACE(::testing::PrintToString(s));
        json doc = {{"k", s}, {s, 1}};
        EXPECT_EQ(dumped(doc), doc.dump(2, ' ', false, json::error_handler_t::replace));
    }
}

TEST(StateJsonTest, RandomTextRoundTrips)
{
    std::mt19937 rng(7);
    const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "é", "€", "🎉", "\x7f", "/", "\xff"};
    for (int round = 0; round < 500; ++round) {
        std::string s;
        for (int n = rng() % 12; n > 0; --n) s += pieces[rng() % std::size(pieces)];
        json doc = {{"v", s}, {s, {1, s}}};
        EXPECT_EQ(dumped(doc), doc.dump(2, ' ', false, json::error_handler_t::replace));
    }
}

TEST(StateJsonTest, ParsesLikeTheLibrary)
{
    const char* texts[] = {
        R"({"z": 1, "a": {"y": [1, 2, {"k": "v"}], "b": null}, "m": "\u00e9\ud83c\udf89"})",
        R"([1, 2.5, -3, 18446744073709551615, "x", true, false, null, [], {}])",
        R"("just text")",
        "  {\"unsorted\": 1, \"keys\": 2, \"a\": 3}  ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto doc = parse_state_json(text);
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(*doc, json::parse(text));
    }
    auto repeated = parse_state_json(R"({"ptr": 1, "x": {"a": 1}, "ptr": 2, "x": [3]})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(*repeated, json::parse(R"({"ptr": 2, "x": [3]})"));
    for (const char* broken : {"", "{", "{\"a\": }", "[1,]", "{\"a\": 1} extra", "\"\xff\"", "nul"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(parse_state_json(broken).has_value());
    }
}

TEST(StateJsonTest, TopLevelOverridesWithoutTouchingTheDocument)
{
    const json doc = {{"ptr", 1}, {"sticky", {{"k", {{"assignee", "amy"}}}}}, {"zzz", true}};
    std::string out;
    dump_state_json(out, doc, {{"state_revision", 9}, {"ptr", 4}, {"a_first", "x"}});
    json expected = doc;
    expected["state_revision"] = 9;
    expected["ptr"] = 4;
    expected["a_first"] = "x";
    EXPECT_EQ(out, expected.dump(2));
    EXPECT_EQ(doc["ptr"], 1);

    std::string empty;
    dump_state_json(empty, json::object(), {{"state_revision", 1}});
    EXPECT_EQ(empty, json({{"state_revision", 1}}).dump(2));
}

}  // namespace
}  // namespace sortwell
