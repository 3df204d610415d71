#pragma once
// Defensive readers for JSON-shaped documents: a member of the wrong kind falls back to the
// default instead of throwing. They work on both json (state) and ordered_json (config, decisions).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sortwell {

using json = nlohmann::json;                 // maps that grow (state), order irrelevant
using ojson = nlohmann::ordered_json;        // documents whose key order is part of the format

// The truth of a value: false, null, 0, "", [] and {} are false, everything else true.
template <class J>
bool truthy(const J& v)
{
    switch (v.type()) {
    case J::value_t::null: return false;
    case J::value_t::boolean: return v.template get<bool>();
    case J::value_t::number_integer: return v.template get<std::int64_t>() != 0;
    case J::value_t::number_unsigned: return v.template get<std::uint64_t>() != 0;
    case J::value_t::number_float: return v.template get<double>() != 0.0;
    case J::value_t::string: return !v.template get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object:
    case J::value_t::binary: return !v.empty();
    default: return false;
    }
}

// Deepest nesting of arrays and objects accepted in any document read from a file, a peer or
// the network. Far beyond any real document, yet shallow enough that the library's recursive
// writing and copying cannot exhaust the call stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Whether no array or object of the JSON text nests deeper than `limit` (strings skipped). A
// text that is not JSON may pass; the parser then refuses it.
bool json_depth_within(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// json::parse that refuses a document nested beyond MAX_JSON_DEPTH as it refuses invalid JSON:
// with J::parse_error (throwing form) or a discarded value (the other).
template <class J>
J parse_json(std::string_view text)
{
    if (!json_depth_within(text))
        throw J::parse_error::create(101, 0, "document nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep",
                                     nullptr);
    return J::parse(text);
}

template <class J>
J parse_json_or_discarded(std::string_view text)
{
    if (!json_depth_within(text)) return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}

// Parses a decimal integer with an optional sign and surrounding white space.
std::optional<std::int64_t> parse_int_text(std::string_view text);

// Conversion to an integer: an integer; a number with a fraction cut towards zero; a boolean;
// or a string of decimal digits with optional sign and white space. Anything else: nullopt.
template <class J>
std::optional<std::int64_t> to_int(const J& v)
{
    switch (v.type()) {
    case J::value_t::boolean: return v.template get<bool>() ? 1 : 0;
    case J::value_t::number_integer: return v.template get<std::int64_t>();
    case J::value_t::number_unsigned: {
        auto u = v.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case J::value_t::number_float: {
        double d = v.template get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    case J::value_t::string: return parse_int_text(v.template get_ref<const std::string&>());
    default: return std::nullopt;
    }
}

// A clock time "HH:MM" as minutes since midnight: exactly two colon-separated parts, each
// converting to an integer; no range check ("9:5" is 545).
std::optional<int> clock_minutes(std::string_view text);

template <class J>
std::optional<int> clock_minutes_of(const J& v)
{
    if (!v.is_string()) return std::nullopt;
    return clock_minutes(v.template get_ref<const std::string&>());
}

// The member `key` of `obj`, or nullptr when obj is not an object or has no such member.
template <class J>
const J* member(const J& obj, std::string_view key)
{
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A string member, or `fallback` when missing or not a string.
template <class J>
std::string str_member(const J& obj, std::string_view key, std::string_view fallback = {})
{
    const J* m = member(obj, key);
    if (m && m->is_string()) return m->template get<std::string>();
    return std::string(fallback);
}

// The truth of a member, or `fallback` when the member is missing.
template <class J>
bool truth_member(const J& obj, std::string_view key, bool fallback)
{
    const J* m = member(obj, key);
    return m ? truthy(*m) : fallback;
}

// "missing or true": the way rules read `enabled` (the truth of a present value).
template <class J>
bool enabled_member(const J& obj, std::string_view key = "enabled")
{
    return truth_member(obj, key, true);
}

// The text form of a value, as a person would write it: strings as they are, other values
// as compact JSON ("null" for null).
template <class J>
std::string text_of(const J& v)
{
    if (v.is_string()) return v.template get<std::string>();
    return v.dump();
}

}  // namespace sortwell
