/*
 * Scans text by hand for integers, clock times and JSON nesting depth, reporting failure by return
 * value; clock_minutes builds on parse_int_text, so its parts may carry signs and white space.
 */
#include "core/json_util.h"

#include <charconv>

namespace sortwell {

std::optional<std::int64_t> parse_int_text(std::string_view text)
{
    std::string_view t = trim_view(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    if (t.front() == '+' || t.front() == '-') {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may be one larger in magnitude: 9223372036854775808 passes only with a
    // minus sign.
    if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    // That value has no positive int64 counterpart to negate, so the minimum is returned directly.
    if (negative) return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

bool json_depth_within(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            // A surplus closing bracket is ignored, which keeps the unsigned depth from wrapping
            // below zero.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

std::optional<int> clock_minutes(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    auto h = parse_int_text(text.substr(0, colon));
    auto m = parse_int_text(text.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    // Bounds both parts so that the result fits an int: at most 1000000 * 60 + 1000000 = 61000000.
    if (*h < -1000000 || *h > 1000000 || *m < -1000000 || *m > 1000000) return std::nullopt;
    return static_cast<int>(*h * 60 + *m);
}

}  // namespace sortwell
