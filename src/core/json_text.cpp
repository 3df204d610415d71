/*
 * Writes JSON values as compact text appended to a caller's string. The compact template first
 * hands each value to scalar, which writes leaves and refuses objects and arrays; those it walks
 * itself, recursing into their elements. Keys and string values both go through
 * append_json_string, which copies unescaped stretches whole, checks non-ASCII bytes with
 * utf8_sequence and gives the entire string to the library if a sequence is invalid.
 */
#include "core/json_text.h"

#include "core/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace sortwell {

// Meant for a byte of 0x80 or more at s[i]: ASCII falls through to 0 as well. A sequence cut off
// by the end of the text is invalid, so E2 82 AC gives 3 but E2 82 alone gives 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = byte(k);
        return k < s.size() && b >= lo && b <= hi;
    };
    unsigned c = byte(i);
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    // After E0 the second byte starts at A0, since E0 80 to E0 9F would be overlong; F0 below has
    // the same kind of limit at 90.
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    // ED A0 and above would encode surrogates, hence the upper limit of 9F; for F4 the limit of 8F
    // stops at U+10FFFF.
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

void append_json_string(std::string& out, std::string_view s)
{
    // Kept so that the fallback for invalid UTF-8 can drop what this call has written, opening
    // quote included, without touching the caller's earlier text.
    const std::size_t start = out.size();
    out.push_back('"');
    std::size_t run = 0;  // start of the pending stretch of bytes that need no escape
    for (std::size_t i = 0; i < s.size();) {
        // Mostly plain ASCII: pass over it eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (needs_care(w)) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                // Not UTF-8: let the library write its replacement characters exactly as it does.
                out.resize(start);
                out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
                return;
            }
            i += n;
            continue;
        }
        // Flush the bytes before the one to be escaped. For a"b this appends a, then the escape,
        // and run moves to b, which the append after the loop writes.
        out.append(s.data() + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            // Only control characters without a short form get here; they are below 0x20, so the
            // first two hex digits are 00.
            out += "\\u00";
            append_hex(out, static_cast<unsigned char>(c));
        }
        }
        run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

namespace {

template <class J>
bool scalar(std::string& out, const J& v)
{
    switch (v.type()) {
    case J::value_t::null: out += "null"; return true;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: {
        // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the
        // conversion cannot run out of room.
        std::array<char, 24> buf{};
        auto res = v.is_number_unsigned()
                       ? std::to_chars(buf.data(), buf.data() + buf.size(), v.template get<std::uint64_t>())
                       : std::to_chars(buf.data(), buf.data() + buf.size(), v.template get<std::int64_t>());
        out.append(buf.data(), res.ptr);
        return true;
    }
    case J::value_t::number_float: {
        const double d = v.template get<double>();
        // JSON has no notation for infinity or NaN, and the conversion below accepts finite values
        // only.
        if (!std::isfinite(d)) {
            out += "null";
            return true;
        }
        // The library's own shortest round-trip form.
        std::array<char, 64> buf{};
        char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
        out.append(buf.data(), end);
        return true;
    }
    case J::value_t::string: append_json_string(out, v.template get_ref<const std::string&>()); return true;
    case J::value_t::object:
    case J::value_t::array: return false;
    default: out += v.dump(); return true;  // binary and discarded values never come from JSON text
    }
}

// Documents are read within MAX_JSON_DEPTH, and those built here are shallow, so the recursion
// is bounded as the library's own writer's is.
template <class J>
void compact(std::string& out, const J& v)
{
    if (scalar(out, v)) return;
    if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : v.template get_ref<const typename J::object_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, key);
            out.push_back(':');
            compact(out, value);
        }
        out.push_back('}');
        return;
    }
    // Only arrays are left here, because scalar and the object branch have dealt with the other
    // kinds.
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.template get_ref<const typename J::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        compact(out, item);
    }
    out.push_back(']');
}

}  // namespace

bool append_json_scalar(std::string& out, const json& v) { return scalar(out, v); }
bool append_json_scalar(std::string& out, const ojson& v) { return scalar(out, v); }
void append_compact_json(std::string& out, const json& v) { compact(out, v); }
void append_compact_json(std::string& out, const ojson& v) { compact(out, v); }

std::string compact_json(const ojson& v)
{
    std::string out;
    compact(out, v);
    return out;
}

}  // namespace sortwell
