// The compact writer against the library's own dump(-1, ' ', false, replace), for both kinds of
// document: the routing log, the send records and Graph request bodies are written with it, and
// readers of those files compare what they find with what the library would have written.
#include "core/json_text.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace sortwell {
namespace {

template <class J>
std::string library(const J& v)
{
    return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

TEST(JsonTextTest, CompactFormIsByteForByteTheLibrarys)
{
    const std::string texts[] = {
        R"({"b": [], "a": {}, "c": [1, -2, 3.5, true, null, "x"], "d": {"e": {"f": [[], [{}]]}}})",
        R"({"ts": [1.0, 0.1, -0.0, 1e21, 1e-7, 1700000000.123456, 123456789012345.0, 1e15]})",
        R"([18446744073709551615, -9223372036854775808, 0, "", [], {}])",
        R"({"zoë": "日本語 🎉 ünïcödé", "html": "<p class=\"x\">a\\b\t\n\r\b\f\u0001\u001f\u007f</p>"})",
        R"("just a string")", "null", "false", "-12.5e-3",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto o = ojson::parse(text);
        const auto j = json::parse(text);
        EXPECT_EQ(compact_json(o), library(o));  // members in the order they came
        std::string out = "prefix:";
        append_compact_json(out, j);
        EXPECT_EQ(out, "prefix:" + library(j));
    }

    ojson odd = {{"nan", std::nan("")}, {"inf", -HUGE_VAL}, {std::string("nul\0key", 7), std::string(1, '\0')}};
    EXPECT_EQ(compact_json(odd), library(odd));
}

TEST(JsonTextTest, InvalidUtf8InKeysAndValuesIsReplacedAsTheLibraryReplacesIt)
{
    const std::string bad[] = {"\xff", "a\xc3", "\xc3\x28", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf",
                               "ok \xe2\x82\xac then \x80 end", "\xf0\x9f\x8e"};
    for (const auto& s : bad) {
        SCOPED_TRACE(::testing::PrintToString(s));
        // The bad string sits between good ones, so a fallback must replace only its own text.
        ojson doc = {{"before", "é"}, {s, {s, "after\n"}}, {"last", s}};
        EXPECT_EQ(compact_json(doc), library(doc));
    }
}

TEST(JsonTextTest, GeneratedDocumentsMatchTheLibrary)
{
    std::mt19937 rng(11);
    const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "é", "€", "🎉", "\x7f", "/", "\xff",
                                  std::string(9, 'w')};
    auto text = [&] {
        std::string s;
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % std::size(pieces)];
        return s;
    };
    auto value = [&](auto& self, int depth) -> ojson {
        switch (depth > 3 ? rng() % 4 : rng() % 6) {
        case 0: return text();
        case 1: return static_cast<std::int64_t>(rng()) - (1LL << 31);
        case 2: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40);
        case 3: return rng() % 2 ? ojson(nullptr) : ojson(rng() % 2 == 0);
        case 4: {
            ojson a = ojson::array();
            for (int n = static_cast<int>(rng() % 4); n > 0; --n) a.push_back(self(self, depth + 1));
            return a;
        }
        default: {
            ojson o = ojson::object();
            for (int n = static_cast<int>(rng() % 4); n > 0; --n) o[text()] = self(self, depth + 1);
            return o;
        }
        }
    };
    for (int round = 0; round < 300; ++round) {
        const ojson doc = value(value, 0);
        ASSERT_EQ(compact_json(doc), library(doc)) << round;
    }
}

}  // namespace
}  // namespace sortwell
