/*
 * Holds the state JSON writer and reader to the behaviour of the JSON library, which serves as the
 * oracle. dump_state_json must produce the bytes of dump(2), and parse_state_json must accept,
 * refuse and build what json::parse does. The writing tests go through dumped() and compare text.
 * The larger reading tests go through parses_like_library(), which compares the two verdicts first
 * and then the built values with difference(). DocumentMaker feeds that same check with seeded
 * random documents, whole and damaged. Nesting deeper than MAX_JSON_DEPTH is a deliberate
 * departure: the reader refuses it however well formed the text is.
 */
#include "core/state_json.h"

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace sortwell {
namespace {

// The writer starts on an empty string, so the result is its output alone whether it appends or
// assigns.
std::string dumped(const json& doc)
{
    std::string out;
    dump_state_json(out, doc);
    return out;
}

// Documents whose writing must match the library's dump(2) byte for byte.
TEST(StateJsonTest, WritesExactlyWhatTheLibraryWrites)
{
    // NaN and infinity have no JSON form; the library writes null for them and the writer has to
    // follow. The smallest signed value is spelled as a subtraction because 9223372036854775808
    // does not fit a long long before the minus sign is applied.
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
        // Plain dump() throws on invalid UTF-8, so documents in this list must hold valid text.
        // Bad bytes belong in the tests below, which pass the replacing error handler.
        SCOPED_TRACE(doc.dump());
        EXPECT_EQ(dumped(doc), doc.dump(2));
    }
}

// Plain text is passed over eight bytes at a time: a byte that needs care must be seen at every
// place in such a word, next to the plain bytes closest to it in value.
TEST(StateJsonTest, EveryByteThatNeedsCareIsSeenWhereverItStands)
{
    // The NUL is built with a length, since the literal "\0" converted to a string would come out
    // empty. Together the entries cover the quote, the backslash, control bytes, multi-byte
    // characters and a byte that is not UTF-8 at all.
    const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "é", "🎉", "\xff"};
    // Neighbours in value catch range checks that are off by one: space (0x20) lies just above
    // 0x1f, '!' and '#' enclose the quote (0x22), '[' and ']' enclose the backslash (0x5c), and
    // 0x7f is the last byte below the non-ASCII range. Nineteen bytes make two words of eight and
    // a rest of three.
    const std::string plain[] = {std::string(19, 'a'), std::string(19, ' '), std::string(19, '!'), std::string(19, '#'),
                                 std::string(19, '['), std::string(19, ']'), std::string(19, '\x7f')};
    for (const auto& base : plain) {
        for (const auto& special : specials) {
            // The upper bound is inclusive so that the special also lands after the last plain
            // byte. That gives 20 places: 0 to 7 cover the first word, and the last ones fall in
            // the short rest.
            for (std::size_t at = 0; at <= base.size(); ++at) {
                std::string s = base;
                s.insert(at, special);
                SCOPED_TRACE(::testing::PrintToString(s));
                // The text is used both as a value and as a key, because both are written as
                // strings and both need escaping.
                json doc = {{"v", s}, {s, 1}};
                // With the default handler the library would throw on "\xff"; replacing gives an
                // expected text for each input.
                EXPECT_EQ(dumped(doc), doc.dump(2, ' ', false, json::error_handler_t::replace));
            }
        }
    }
}

TEST(StateJsonTest, InvalidUtf8IsReplacedAsTheLibraryReplacesIt)
{
    // Decoders differ most in how many bytes one replacement character stands for, so the cases
    // vary that: a byte that can start nothing, a lead byte cut off or followed by ASCII, an
    // encoded surrogate (ED A0 80), a value above U+10FFFF (F4 90 80 80), an overlong slash (C0
    // AF), and a stray continuation byte after a valid euro sign.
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
    // The fixed seed makes a failing round repeatable. Written bytes are compared here; nothing is
    // parsed back.
    std::mt19937 rng(7);
    const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "é", "€", "🎉", "\x7f", "/", "\xff"};
    for (int round = 0; round < 500; ++round) {
        std::string s;
        // Draws 0 to 11 pieces, so an empty string turns up as value and key too. A "\xff" may
        // land beside any other piece, which mixes replacement with escaping.
        for (int n = rng() % 12; n > 0; --n) s += pieces[rng() % std::size(pieces)];
        // The inner {1, s} starts with a number, so the library builds an array from it and not an
        // object, and s is written once more one level deeper.
        json doc = {{"v", s}, {s, {1, s}}};
        EXPECT_EQ(dumped(doc), doc.dump(2, ' ', false, json::error_handler_t::replace));
    }
}

TEST(StateJsonTest, ParsesLikeTheLibrary)
{
    // Covers unsorted keys, escapes including a surrogate pair, scalars as whole documents, and
    // white space around the document.
    const char* texts[] = {
        R"({"z": 1, "a": {"y": [1, 2, {"k": "v"}], "b": null}, "m": "\u00e9\ud83c\udf89"})",
        R"([1, 2.5, -3, 18446744073709551615, "x", true, false, null, [], {}])",
        R"("just text")",
        "  {\"unsorted\": 1, \"keys\": 2, \"a\": 3}  ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto doc = parse_state_json(text);
        // ASSERT and not EXPECT: going on would dereference an empty optional.
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(*doc, json::parse(text));
    }
    // The last of several equal keys counts, and it replaces the earlier value whole: "x" ends as
    // [3] with nothing left of {"a": 1}.
    auto repeated = parse_state_json(R"({"ptr": 1, "x": {"a": 1}, "ptr": 2, "x": [3]})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(*repeated, json::parse(R"({"ptr": 2, "x": [3]})"));
    // Reading is stricter than writing: the "\xff" that the writer replaces makes the reader
    // refuse the document.
    for (const char* broken : {"", "{", "{\"a\": }", "[1,]", "{\"a\": 1} extra", "\"\xff\"", "nul"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(parse_state_json(broken).has_value());
    }
}

// Where `a` and `b` differ, or "" when they are the same. Unlike json's operator==, the kind of
// number counts (1u, 1 and 1.0 differ) and doubles compare bit for bit (0.0 and -0.0 differ).
// Walks on a stack of its own: documents may be nested very deeply.
std::string difference(const json& a, const json& b)
{
    // Pairs still to be compared. The pointers lead into `a` and `b`, so both must outlive the
    // walk unchanged. Work is taken from the back, so the difference reported is not necessarily
    // the first in document order.
    std::vector<std::pair<const json*, const json*>> todo{{&a, &b}};
    while (!todo.empty()) {
        // Copies the pair before it is popped; a reference into the vector would dangle after
        // pop_back().
        const auto [x, y] = todo.back();
        todo.pop_back();
        // Signed, unsigned and floating numbers are separate types in the library, so this line
        // already tells 1u, 1 and 1.0 apart. It also makes the casts of `y` below valid, since
        // from here both sides have one type.
        if (x->type() != y->type()) return std::string("type ") + x->type_name() + " vs " + y->type_name();
        switch (x->type()) {
        case json::value_t::object: {
            const auto& xo = x->get_ref<const json::object_t&>();
            const auto& yo = y->get_ref<const json::object_t&>();
            // Equal sizes must be settled first, because the loop below tests only `i` against its
            // end and moves `j` along unchecked.
            if (xo.size() != yo.size())
                return "object sizes " + std::to_string(xo.size()) + " vs " + std::to_string(yo.size());
            // Walking in step works because the objects keep their keys sorted: equal key sets
            // meet at equal positions, whatever order the text had them in.
            for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
                if (i->first != j->first) return "keys " + json(i->first).dump() + " vs " + json(j->first).dump();
                todo.emplace_back(&i->second, &j->second);
            }
            break;
        }
        case json::value_t::array: {
            const auto& xa = x->get_ref<const json::array_t&>();
            const auto& ya = y->get_ref<const json::array_t&>();
            if (xa.size() != ya.size())
                return "array sizes " + std::to_string(xa.size()) + " vs " + std::to_string(ya.size());
            for (std::size_t i = 0; i < xa.size(); ++i) todo.emplace_back(&xa[i], &ya[i]);
            break;
        }
        case json::value_t::number_float: {
            // With == the values 0.0 and -0.0 would pass as equal although their sign bits differ;
            // memcmp sees the sign bit.
            const double dx = x->get<double>(), dy = y->get<double>();
            if (std::memcmp(&dx, &dy, sizeof dx) != 0) return "doubles " + x->dump() + " vs " + y->dump();
            break;
        }
        default:
            // Strings, booleans, integers and null end up here, where the types are known to match
            // and the library's comparison is exact. The replacing handler keeps the message from
            // throwing on bad text.
            if (*x != *y) return x->dump(-1, ' ', false, json::error_handler_t::replace) + " vs " +
                                 y->dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    // The stack ran empty without a mismatch.
    return {};
}

// Checks parse_state_json against the library on `text`; whether the library accepted it.
bool parses_like_library(const std::string& text)
{
    // The false turns exceptions off, so a refused text gives a discarded value to test for.
    const json expected = json::parse(text, nullptr, false);
    const auto got = parse_state_json(text);
    if (expected.is_discarded()) {
        EXPECT_FALSE(got.has_value()) << "accepted what the library rejects";
        return false;
    }
    // EXPECT is used throughout because ASSERT cannot stand in a function that returns a value;
    // the `if` below therefore protects the dereference.
    EXPECT_TRUE(got.has_value()) << "rejected what the library accepts";
    if (got) {
        EXPECT_EQ(difference(*got, expected), "");
    }
    // The result is the library's verdict even when the reader disagreed; the disagreement has
    // been recorded as a failure by then.
    return true;
}

// Checks the checker: if difference() lost one of these distinctions, the comparisons built on it
// would pass without proving anything. The fourth row hides 2 against 2.0 inside an array and an
// object, so the walk has to descend to find it.
TEST(StateJsonTest, TheTypeAwareComparisonSeesWhatOperatorEqualsDoesNot)
{
    const std::pair<json, json> differing[] = {
        {json(1u), json(1)},
        {json(1), json(1.0)},
        {json(0.0), json(-0.0)},
        {json::parse(R"({"a": [1, {"b": 2}]})"), json::parse(R"({"a": [1, {"b": 2.0}]})")},
        {json::parse(R"({"a": 1})"), json::parse(R"({"b": 1})")},
        {json::parse("[[]]"), json::parse("[[null]]")},
    };
    for (const auto& [a, b] : differing) {
        SCOPED_TRACE(a.dump() + " / " + b.dump());
        EXPECT_NE(difference(a, b), "");
    }
    // The counterpart: equal documents with several kinds of value must yield no difference.
    EXPECT_EQ(difference(json::parse(R"({"a": [1, -2, 2.5, "x", null, {}]})"),
                         json::parse(R"({"a": [1, -2, 2.5, "x", null, {}]})")),
              "");
}

TEST(StateJsonTest, AcceptsAndBuildsExactlyWhatTheLibraryDoes)
{
    using namespace std::string_literals;
    // `valid` is written by hand and compared with the library's verdict, so a row whose text does
    // not do what its name says fails as well. `text` is a std::string because some rows contain
    // NUL bytes, which a plain C string would cut off.
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    };
    // Enough zeros to leave the range of double in either direction: "1" with 400 zeros is 1e400,
    // above the largest double of about 1.8e308, and "0." with 400 zeros and a 1 is 1e-401, which
    // rounds to zero.
    const std::string zeros(400, '0');
    // Some number rows sit on exact borders. 9007199254740993 is 2^53 + 1, halfway between two
    // doubles, and rounds to the even one, 9007199254740992. The two 2.47...e-324 rows lie just
    // above and just below half the smallest subnormal, so one rounds up to it and the other to
    // zero. In 0.000001e315 the exponent alone passes for large, but the value is 1e309 and
    // overflows.
    const Row rows[] = {
        // numbers: grammar, kinds and rounding
        {"zero is unsigned", "0", true},
        {"minus zero is a signed integer", "-0", true},
        {"minus zero with fraction is a double", "-0.0", true},
        {"capital exponent with plus", "1E+2", true},
        {"negative exponent", "25e-1", true},
        {"exponent with leading zeros", "1e007", true},
        {"largest unsigned", "18446744073709551615", true},
        {"one past the largest unsigned becomes a double", "18446744073709551616", true},
        {"largest signed without sign is unsigned", "9223372036854775807", true},
        {"smallest signed", "-9223372036854775808", true},
        {"one below the smallest signed becomes a double", "-9223372036854775809", true},
        {"thirty digits", "123456789012345678901234567890", true},
        {"halfway between doubles", "9007199254740993.0", true},
        {"one tenth", "0.1", true},
        {"smallest normal, rounded", "2.2250738585072011e-308", true},
        {"smallest subnormal", "4.9e-324", true},
        {"rounds up to the smallest subnormal", "2.4703282292062328e-324", true},
        {"rounds down to zero", "2.4703282292062327e-324", true},
        {"underflow is zero", "1e-400", true},
        {"negative underflow is minus zero", "-1e-400", true},
        {"long underflow without exponent", "0." + zeros + "1", true},
        {"underflow with a long integer part", "12345678901e-400", true},
        {"long mantissa scaled back to one", "1" + zeros + "e-400", true},
        {"largest double", "1.7976931348623157e308", true},
        {"overflow", "1e400", false},
        {"negative overflow", "-1e400", false},
        {"rounds up to infinity", "1.7976931348623159e308", false},
        {"integer too long for a double", "1" + zeros, false},
        {"tiny mantissa scaled up to overflow", "0.000001e315", false},
        {"huge exponent", "1e99999999999999999999999", false},
        {"huge negative exponent", "1e-99999999999999999999999", true},
        {"zero with huge exponent", "0e99999999999999999999999", true},
        {"numbers in an array", "[0,-0,1.5,-2,3e2]", true},
        {"trailing point", "1.", false},
        {"leading point", ".5", false},
        {"plus sign", "+1", false},
        {"leading zero", "01", false},
        {"negative leading zero", "-01", false},
        {"sign alone", "-", false},
        {"exponent without digits", "1e", false},
        {"signed exponent without digits", "1e+", false},
        {"point then exponent", "1.e5", false},
        {"hex", "0x10", false},
        {"two points", "1.5.3", false},
        {"two signs", "--1", false},
        {"sign then point", "-.5", false},
        {"infinity", "Infinity", false},
        {"nan", "NaN", false},
        {"number then digit after space", "1 2", false},
        // literals
        {"literals", "[true,false,null]", true},
        {"short literal", "nul", false},
        {"capital literal", "True", false},
        {"literal with tail", "truex", false},
        {"literal with an extra letter", "nulll", false},
        // strings and escapes
        {"empty string", R"("")", true},
        {"every short escape", R"("\" \\ \/ \b \f \n \r \t")", true},
        {"escaped NUL", R"("a\u0000b")", true},
        {"unicode escapes in both cases", R"("\u00e9\u20AC\uD83C\uDF89\u007f")", true},
        {"highest surrogate pair", R"("\uDBFF\uDFFF")", true},
        {"escapes among long plain runs", R"("abcdefghijkl\nmnopqrstuvwx\u00e9yz0123456789\"")", true},
        {"lone high surrogate", R"("\uD800")", false},
        {"high surrogate then text", R"("\uD800xyzwv")", false},
        {"high surrogate then a plain escape", R"("\uD800\u0041")", false},
        {"two high surrogates", R"("\uD800\uDBFF")", false},
        {"lone low surrogate", R"("\uDC00")", false},
        {"low then high surrogate", R"("\uDC00\uD800")", false},
        {"high surrogate then a short escape", R"("\uD800\n")", false},
        {"unknown escape", R"("\x41")", false},
        {"capital U escape", R"("\U0041")", false},
        {"short unicode escape", R"("\u12")", false},
        {"non-hex unicode escape", R"("\u12G4")", false},
        {"escaped apostrophe", R"("\'")", false},
        {"backslash at the end", "\"abc\\", false},
        {"raw control byte", "\"a\x01\"", false},
        {"raw tab", "\"a\tb\"", false},
        {"raw line feed", "\"a\nb\"", false},
        {"raw unit separator after a long run", "\"abcdefghijklmnop\x1f\"", false},
        {"raw NUL", "\"a\0b\""s, false},
        {"DEL is plain", "\"\x7f\"", true},
        {"unterminated", "\"abc", false},
        {"unterminated after a long run", "\"abcdefghijklmnopqrstuvwxyz", false},
        // UTF-8 inside strings
        {"two, three and four bytes", "\"é € 🎉\"", true},
        {"highest code point", "\"\xF4\x8F\xBF\xBF\"", true},
        {"last before the surrogates", "\"\xED\x9F\xBF\"", true},
        {"overlong two bytes", "\"\xC0\xAF\"", false},
        {"overlong two bytes, highest", "\"\xC1\xBF\"", false},
        {"overlong three bytes", "\"\xE0\x9F\xBF\"", false},
        {"overlong four bytes", "\"\xF0\x8F\xBF\xBF\"", false},
        {"encoded surrogate", "\"\xED\xA0\x80\"", false},
        {"above the highest code point", "\"\xF4\x90\x80\x80\"", false},
        {"lead byte F5", "\"\xF5\x80\x80\x80\"", false},
        {"lone continuation byte", "\"\x80\"", false},
        {"truncated sequence", "\"\xE2\x82\"", false},
        {"truncated at the end of input", "\"\xE2\x82", false},
        {"byte FF after a long run", "\"abcdefgh\xFF\"", false},
        {"non-UTF-8 in a key", "{\"\xC3\":1}", false},
        {"not UTF-8 outside strings", "[1]\xC3\xA9", false},
        // byte-order mark and white space
        {"byte-order mark", "\xEF\xBB\xBF{}", true},
        {"byte-order mark then space", "\xEF\xBB\xBF \n1", true},
        {"byte-order mark alone", "\xEF\xBB\xBF", false},
        {"broken byte-order mark", "\xEF\xBB{}", false},
        {"byte-order mark after space", " \xEF\xBB\xBF{}", false},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
        {"byte-order mark inside a string", "\"\xEF\xBB\xBF\"", true},
        {"all four spaces around tokens", " \t\r\n{ \"a\" \t: [ 1 ,\t2 \r]\n,\n\"b\"\t:\rnull } \t\r\n", true},
        {"form feed", "\f1", false},
        {"vertical tab", "1\v", false},
        {"no-break space", "\xC2\xA0 1", false},
        {"empty", "", false},
        {"only space", " \n\t ", false},
        // NUL ends the library's input
        {"NUL then garbage after the document", "{}\0garbage"s, true},
        {"NUL right after a number", "12\0"s, true},
        {"space and NUL after the document", " [] \0 \x01"s, true},
        {"NUL inside an array", "[1\0]"s, false},
        {"NUL alone", "\0"s, false},
        {"NUL before the document", "\0{}"s, false},
        {"NUL inside a literal", "tr\0ue"s, false},
        // nesting and punctuation
        {"nested", R"({"a":{"b":{"c":[{},[[]],{"d":[1,{"e":"f"}]}]}}})", true},
        {"unclosed array", "[[]", false},
        {"extra close", "[]]", false},
        {"wrong close", R"({"a":[})", false},
        {"array closed as object", "[}", false},
        {"object closed as array", "{]", false},
        {"trailing comma in array", "[1,]", false},
        {"leading comma in array", "[,1]", false},
        {"trailing comma in object", R"({"a":1,})", false},
        {"comma alone in object", "{,}", false},
        {"missing colon", R"({"a" 1})", false},
        {"missing value", R"({"a":})", false},
        {"number as key", "{1:2}", false},
        {"missing comma between members", R"({"a":1 "b":2})", false},
        {"missing comma between elements", "[1 2]", false},
        {"single quotes", "{'a':1}", false},
        {"two colons", R"({"a"::1})", false},
        {"comment", "[1 /* x */]", false},
        // repeated and unsorted keys
        {"repeated key", R"({"a":1,"a":2})", true},
        {"repeated key changes kind", R"({"b":1,"a":2,"b":[3]})", true},
        {"repeated object key is replaced, not merged", R"({"a":{"x":1},"a":{"y":2}})", true},
        {"unsorted keys", R"({"c":1,"a":2,"b":3,"":4})", true},
        {"escaped keys", R"({"a\nb":1,"\u00e9":2,"é":3})", true},
        // trailing data
        {"two objects", "{} {}", false},
        {"garbage after an array", "[] x", false},
        {"two numbers", "1 1", false},
        {"two strings", R"("a""b")", false},
        {"two literals", "truefalse", false},
        {"trailing comma", "{},", false},
        {"trailing close", "null]", false},
    };
    for (const auto& row : rows) {
        // PrintToString escapes control and NUL bytes, so the failing row can be read from the
        // log.
        SCOPED_TRACE(std::string(row.name) + ": " + ::testing::PrintToString(row.text));
        // Two checks in one: the helper compares reader and library, and this line compares the
        // library with the table.
        EXPECT_EQ(parses_like_library(row.text), row.valid);
    }
}

// Random documents written with every kind of token, escape and spacing, then broken a byte at
// a time: both readers must agree on every one of them.
class DocumentMaker {
public:
    // Holds a reference, so the generator must outlive the maker. The test draws its damage from
    // the same generator, which means one more draw anywhere shifts all that follows.
    explicit DocumentMaker(std::mt19937& rng) : rng_(rng) {}

    // The result has at least one byte, since each branch of value() yields some text; the test
    // relies on that when it takes a position modulo the size.
    std::string document() { return space() + value(0) + space(); }

private:
    // Gives 0 to n - 1; n must not be zero.
    std::size_t pick(std::size_t n) { return rng_() % n; }

    std::string space()
    {
        // The empty string stands three times among seven entries, so roughly three draws in seven
        // add no space.
        static const char* spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
        return spaces[pick(std::size(spaces))];
    }

    std::string number()
    {
        // Values at the borders between number kinds and at the edges of double. With 1e400 in the
        // list, a document can be refused before any damage is done to it.
        static const char* tricky[] = {"0", "-0", "-0.0", "1E+2", "18446744073709551615", "18446744073709551616",
                                       "-9223372036854775808", "-9223372036854775809", "4.9e-324", "1e-400",
                                       "1.7976931348623157e308", "1e400", "0.1", "9007199254740993"};
        if (pick(4) == 0) return tricky[pick(std::size(tricky))];
        std::string n = pick(3) == 0 ? "-" : "";
        auto digits = [&](std::size_t count) {
            std::string d;
            for (std::size_t i = 0; i < count; ++i) d.push_back(static_cast<char>('0' + pick(10)));
            return d;
        };
        // A leading zero stands alone, as the grammar refuses 01. Otherwise one digit from 1 to 9
        // is followed by 0 to 21 more, which goes past the 20 digits of the largest unsigned
        // integer and so reaches the switch to double.
        if (pick(5) == 0) n += "0";
        else n += static_cast<char>('1' + pick(9)) + digits(pick(22));
        // At least one digit must follow the point; 1 + pick(20) gives 1 to 20.
        if (pick(3) == 0) n += "." + digits(1 + pick(20));
        if (pick(3) == 0) {
            n += pick(2) ? "e" : "E";
            static const char* signs[] = {"", "+", "-"};
            n += signs[pick(3)];
            // One to two digits usually, and up to three in one draw out of eight. Three-digit
            // exponents can overflow and get the whole document refused, so they are kept rare.
            n += digits(1 + pick(pick(8) == 0 ? 3 : 2));
        }
        return n;
    }

    std::string string()
    {
        // The doubled backslashes put escapes into the JSON text itself. The surrogate pair is one
        // piece, so half a pair can arise only from later damage.
        static const char* pieces[] = {"a", "Zq", " ", "é", "€", "🎉", "\\n", "\\\"", "\\\\", "\\/",
                                       "\\b\\f\\r\\t", "\\u00e9", "\\u20AC", "\\uD83C\\uDF89", "\\u0000", "\x7f",
                                       "abcdefghijklmnopq", "sender:customer1@example.com"};
        std::string s = "\"";
        for (std::size_t n = pick(8); n > 0; --n) s += pieces[pick(std::size(pieces))];
        return s + "\"";
    }

    std::string value(int depth)
    {
        // Choices 0 to 4 are scalars, 5 to 7 containers. From depth 4 on only the scalars can be
        // picked, which ends the recursion after at most four nested containers.
        switch (pick(depth < 4 ? 8 : 5)) {
        case 0: return number();
        case 1: return string();
        case 2: {
            static const char* literals[] = {"true", "false", "null"};
            return literals[pick(3)];
        }
        case 3:
        case 4: return number();
        case 5:
        case 6: {
            static const char* keys[] = {"\"a\"", "\"b\"", "\"ptr\"", "\"\"", "\"\\u00e9\"", "\"é\""};
            std::string s = "{" + space();
            for (std::size_t n = pick(5), i = 0; i < n; ++i) {
                if (i) s += "," + space();
                s += (pick(2) ? std::string(keys[pick(std::size(keys))]) : string()) + space() + ":" + space() +
                     value(depth + 1) + space();
            }
            return s + "}";
        }
        default: {
            std::string s = "[" + space();
            for (std::size_t n = pick(5), i = 0; i < n; ++i) {
                if (i) s += "," + space();
                s += value(depth + 1) + space();
            }
            return s + "]";
        }
        }
    }

    std::mt19937& rng_;
};

TEST(StateJsonTest, AgreesWithTheLibraryOnGeneratedAndBrokenDocuments)
{
    using namespace std::string_literals;
    std::mt19937 rng(20240611);
    DocumentMaker maker(rng);
    // Bytes that mean something to a JSON or UTF-8 reader: punctuation, number parts, escape
    // letters, control bytes, lead and continuation bytes. Damage drawn from here hits grammar
    // borders far more often than uniformly random bytes do.
    const std::string bytes = "\"\\{}[],:0-.eE+ \nu/tnf\x01\x1f\x7f\x80\xbf\xc3\xed\xf0\xf4\xff"s;
    int accepted = 0, rejected = 0;
    auto check = [&](const std::string& text) {
        SCOPED_TRACE(::testing::PrintToString(text));
        (parses_like_library(text) ? accepted : rejected)++;
    };
    // Stops after the first round with a failure, to keep one defect from filling the log.
    for (int round = 0; round < 2500 && !HasFailure(); ++round) {
        const std::string doc = maker.document();
        check(doc);
        for (int m = 0; m < 4; ++m) {
            std::string broken = doc;
            // An index of an existing byte, as each edit below needs. At 0 the resize leaves an
            // empty input, which is a case worth having.
            const std::size_t at = rng() % broken.size();
            switch (rng() % 5) {
            case 0: broken[at] = bytes[rng() % bytes.size()]; break;
            case 1: broken[at] = static_cast<char>(rng() % 256); break;
            case 2: broken.erase(at, 1); break;
            case 3: broken.insert(at, 1, bytes[rng() % bytes.size()]); break;
            default: broken.resize(at); break;
            }
            check(broken);
        }
    }
    // Both outcomes must be well represented (broken documents among the accepted ones too), or
    // the comparison proves little.
    EXPECT_GT(accepted, 3000);
    // A full run makes 12,500 checks: 2,500 documents and four damaged copies of each. More than
    // 3,000 accepted therefore takes over 500 damaged copies that still parse.
    EXPECT_GT(rejected, 5000);
}

TEST(StateJsonTest, NestingUpToTheLimitReadsLikeTheLibraryAndDeeperIsRefused)
{
    // arrays(3) is [[[]]], three levels with the innermost empty; objects(2) is {"k":{"k":1}}.
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
        return text + "1" + std::string(depth, '}');
    };
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The last two cases fail only at the far end, after the reader has gone down to the full
    // permitted depth: one is never closed, the other swaps its final brace for a bracket.
    const Case within[] = {
        {"arrays", arrays(MAX_JSON_DEPTH), true},
        {"objects", objects(MAX_JSON_DEPTH), true},
        {"arrays left open", std::string(MAX_JSON_DEPTH, '['), false},
        {"objects closed as arrays", objects(MAX_JSON_DEPTH).substr(0, objects(MAX_JSON_DEPTH).size() - 1) + "]", false},
    };
    for (const auto& c : within) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parses_like_library(c.text), c.valid);
    }
    const auto doc = parse_state_json(arrays(MAX_JSON_DEPTH));
    ASSERT_TRUE(doc.has_value());
    std::size_t levels = 0;
    // Follows first elements with a loop, not recursion. The break matters, because the innermost
    // array is empty and has no element 0 to step into.
    for (const json* node = &*doc; node->is_array(); node = &(*node)[0]) {
        ++levels;
        if (node->empty()) break;
    }
    EXPECT_EQ(levels, MAX_JSON_DEPTH);

    // Far deeper documents are refused before anything recursive could meet them, and reading
    // them needs no deep stack either.
    for (const std::string& deep : {arrays(MAX_JSON_DEPTH + 1), arrays(100000), objects(100000)}) {
        // Checked against the reader alone: these texts are well formed, so parses_like_library()
        // would demand that they be accepted.
        EXPECT_FALSE(parse_state_json(deep).has_value());
    }
}

TEST(StateJsonTest, TopLevelOverridesWithoutTouchingTheDocument)
{
    const json doc = {{"ptr", 1}, {"sticky", {{"k", {{"assignee", "amy"}}}}}, {"zzz", true}};
    std::string out;
    // "ptr" exists and is replaced in place; the other two are new and must be merged in key
    // order, "a_first" before "ptr" and "state_revision" between "ptr" and "sticky".
    dump_state_json(out, doc, {{"state_revision", 9}, {"ptr", 4}, {"a_first", "x"}});
    json expected = doc;
    expected["state_revision"] = 9;
    expected["ptr"] = 4;
    expected["a_first"] = "x";
    EXPECT_EQ(out, expected.dump(2));
    EXPECT_EQ(doc["ptr"], 1);

    // With no members in the document the output consists of the overrides alone, so separators
    // and braces must come out right without any neighbour.
    std::string empty;
    dump_state_json(empty, json::object(), {{"state_revision", 1}});
    EXPECT_EQ(empty, json({{"state_revision", 1}}).dump(2));
}

}  // namespace
}  // namespace sortwell
