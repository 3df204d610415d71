#pragma once
// Small text, time and random helpers of the sandbox: ids, base64, ISO 8601 times, percent
// decoding and the HTML-to-text that Graph's bodyPreview needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sortwell::sandbox {

std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t bytes);
// A version 4 UUID, lower-case.
std::string new_guid();
// An opaque id in Graph's style. It always holds "/", "+" and "=", so a client that puts ids into
// a path without escaping them fails at once instead of by chance.
std::string new_item_id(std::string_view prefix);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // no padding
// Standard alphabet with padding; nullopt for anything else (white space is not allowed).
std::optional<std::string> base64_decode(std::string_view text);

// "2026-12-15T13:10:00Z"
std::string iso_utc(std::int64_t unix_seconds);
// "YYYY-MM-DDTHH:MM:SS" with optional fraction and "Z" or "+HH:MM"/"-HH:MM" (none means UTC).
std::optional<std::int64_t> parse_iso(std::string_view text);

// %XX escapes decoded; invalid escapes kept as written.
std::string percent_decode(std::string_view text, bool plus_as_space);
// "a=1&b=2" form or query text, decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// Visible text of an HTML body: head, style and script dropped, tags as spaces, common
// entities decoded, white space collapsed.
std::string html_to_text(std::string_view html);
// White space runs collapsed to one space, trimmed.
std::string collapse_space(std::string_view text);
// The first `n` code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t n);

bool iequals(std::string_view a, std::string_view b);

}  // namespace sortwell::sandbox
