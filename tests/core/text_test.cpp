/*
 * Pins the exact results of the core text, JSON-value and clock helpers, mostly through tables of
 * inputs with their expected outputs. The white space test writes out its own set of code points
 * and holds four helpers to it, so they cannot drift apart. The JSON tests fix how loosely typed
 * values become a truth value, an integer or minutes after midnight, with nullopt for what cannot
 * be read. The clock tests parse local times and then swap the current clock through a guard that
 * ends with its scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/json_util.h"
#include "core/text.h"

using namespace sortwell;

TEST(Text, LowerAndTrimHandleNonAscii)
{
    EXPECT_EQ(to_lower("RÜCKRUF Straße ÉTÉ"), "rückruf straße été");
    EXPECT_EQ(trim("\u00a0\u3000 Amy \t\u2028"), "Amy");
    EXPECT_EQ(trim_lower("  Active "), "active");
    EXPECT_TRUE(is_blank(" \u00a0\n"));
    EXPECT_FALSE(is_blank(" x "));
    // Invalid bytes survive untouched rather than being dropped.
    EXPECT_EQ(to_lower(std::string("A\xff" "B")), std::string("a\xff" "b"));
}

// Trimming, blank tests and collapsing (space_length) share one set of white space.
TEST(Text, OneWhiteSpaceSet)
{
    // Written out by hand, not asked of the code under test. The range added below stops at
    // U+200A, so the zero width space U+200B must not count as space.
    std::set<std::int32_t> spaces = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x85, 0xa0,
                                     0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    for (std::int32_t cp = 0x2000; cp <= 0x200a; ++cp) spaces.insert(cp);
    for (std::int32_t cp = 1; cp < 0x10000; ++cp) {
        // Surrogates have no valid UTF-8 form, so there is no string to test for them.
        if (cp >= 0xd800 && cp <= 0xdfff) continue;
        std::string one;
        append_code_point(one, cp);
        const bool space = spaces.count(cp) > 0;
        SCOPED_TRACE(cp);
        ASSERT_EQ(is_space_code_point(cp), space);
        ASSERT_EQ(is_blank(one), space);
        ASSERT_EQ(trim(one + "x" + one), space ? "x" : one + "x" + one);
        // Offset 1 skips the "x". The result is a length in bytes, 2 for U+00A0 and 3 for U+3000,
        // while 0 means no space starts there.
        ASSERT_EQ(space_length("x" + one, 1), space ? one.size() : 0u);
    }
    // Broken and cut-off sequences are not space.
    EXPECT_EQ(space_length("\xe2\x80", 0), 0u);
    // 0xC2 is the first byte of U+0085 and U+00A0, which are both spaces, but alone it is neither.
    EXPECT_EQ(space_length("\xc2", 0), 0u);
    EXPECT_FALSE(is_blank("\xe3\x80"));
}

TEST(Text, CaseInsensitivePrefix)
{
    struct Row {
        const char* text;
        const char* prefix;
        bool starts;
    } rows[] = {
        {"HTTPS://example.com", "https://", true},
        {"Re: order", "re:", true},
        {"rE:", "re:", true},
        {"Fwd", "fwd:", false},      // shorter than the prefix
        {"", "", true},
        {"\u212Aey", "key", false},  // the Kelvin sign lower-cases to k, yet is no ASCII letter
        {"R\u00c9: x", "re:", false},
        {"Antwort: x", "antwort:", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.prefix);
        EXPECT_EQ(starts_with_ci(r.text, r.prefix), r.starts);
    }
}

TEST(Text, HexDigits)
{
    EXPECT_EQ(hex_of(""), "");
    // The length is given because the bytes start with a zero, where a plain C string would end.
    EXPECT_EQ(hex_of(std::string("\x00\x09\x0a\x7f\x80\xab\xff", 7)), "00090a7f80abff");
    std::string out = "%";
    append_hex(out, 0xab, true);
    // Without the third argument the digits are lower case. The leading zero stays, so one byte
    // always adds two characters.
    append_hex(out, 0x0c);
    EXPECT_EQ(out, "%AB0c");
}

TEST(JsonUtil, TruthOfValues)
{
    struct Row { const char* doc; bool truth; };
    const Row rows[] = {
        {"false", false}, {"null", false}, {"0", false}, {"0.0", false}, {"\"\"", false},
        {"[]", false}, {"{}", false}, {"true", true}, {"1", true}, {"-1", true}, {"0.5", true},
        {"\"false\"", true}, {"\" \"", true}, {"[0]", true}, {"{\"a\":0}", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.doc);
        EXPECT_EQ(truthy(json::parse(r.doc)), r.truth);
        EXPECT_EQ(truthy(ojson::parse(r.doc)), r.truth);
    }
}

TEST(JsonUtil, ConversionToInteger)
{
    // Fractions are cut towards zero, so -2.9 gives -2. Text must hold a whole number that fits 64
    // bits, after trimming.
    struct Row { const char* doc; std::optional<std::int64_t> value; };
    const Row rows[] = {
        {"7", 7}, {"-3", -3}, {"2.9", 2}, {"-2.9", -2}, {"true", 1}, {"false", 0},
        {"\"7\"", 7}, {"\" +12 \"", 12}, {"\"-4\"", -4}, {"\"1.5\"", std::nullopt},
        {"\"abc\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"+\"", std::nullopt}, {"null", std::nullopt},
        {"[1]", std::nullopt}, {"{}", std::nullopt}, {"\"99999999999999999999\"", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.doc);
        EXPECT_EQ(to_int(json::parse(r.doc)), r.value);
    }
}

TEST(JsonUtil, ClockTimes)
{
    // Hours have no upper limit of 24: "25:00" is 25 * 60 = 1500. One-digit parts are accepted, so
    // "9:5" is 9 * 60 + 5 = 545.
    struct Row { const char* text; std::optional<int> minutes; };
    const Row rows[] = {
        {"09:00", 540}, {"9:5", 545}, {"23:59", 1439}, {"00:00", 0}, {"25:00", 1500},
        {" 9 : 30 ", 570}, {"09:00:00", std::nullopt}, {"9", std::nullopt}, {"nine:00", std::nullopt},
        {"", std::nullopt}, {":", std::nullopt}, {"9am", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(clock_minutes(r.text), r.minutes);
    }
    EXPECT_EQ(clock_minutes_of(json(540)), std::nullopt);
}

TEST(Clock, DayCodesAreTheStoredLowerCaseWords)
{
    for (std::string_view code : DAY_KEYS) EXPECT_TRUE(is_day_code(code)) << code;
    for (const char* other : {"Mon", " mon", "mon ", "monday", "", "sun\n"}) EXPECT_FALSE(is_day_code(other)) << other;
}

TEST(Clock, FixedClockAndParsing)
{
    LocalDateTime l;
    ASSERT_TRUE(parse_local_datetime("2026-12-14T09:30", l));
    EXPECT_EQ(l.weekday, 0);  // a Monday
    EXPECT_EQ(l.day_code(), "mon");
    // Weekday 0 has to wrap round to the end of the week.
    EXPECT_EQ(l.yesterday_code(), "sun");
    EXPECT_EQ(l.minutes_of_day(), 570);
    ASSERT_TRUE(parse_local_datetime("2026-12-19 23:59:30", l));
    EXPECT_EQ(l.day_code(), "sat");
    EXPECT_FALSE(parse_local_datetime("2026-02-31T10:00", l));
    EXPECT_FALSE(parse_local_datetime("yesterday", l));
    EXPECT_FALSE(parse_local_datetime("2026-12-14T09:30x", l));

    auto fixed = std::make_shared<FixedClock>(FixedClock::at_local({2026, 12, 14, 9, 30, 0, 0}));
    {
        ScopedClock guard(fixed);
        EXPECT_EQ(current_clock().local_now().hour, 9);
        // Reads the minute by way of Unix time, so both views of the fixed clock must name the
        // same moment.
        EXPECT_EQ(local_from_unix(current_clock().unix_seconds()).minute, 30);
    }
    EXPECT_NE(&current_clock(), fixed.get());
}
