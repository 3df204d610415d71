#pragma once
// UTF-8 text helpers shared by every layer: lower-casing and trimming that are right for
// non-ASCII text, so "RÜCKRUF" and "rückruf" compare equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sortwell {

// Lower-cases every code point (simple case mapping); ASCII takes a fast path.
// Invalid UTF-8 bytes are kept as they are.
std::string to_lower(std::string_view text);

// Removes leading and trailing white space, including the Unicode spaces
// (no-break space, ideographic space, line and paragraph separators).
std::string trim(std::string_view text);
std::string_view trim_view(std::string_view text);

// trim then to_lower: the form in which addresses and codes are compared.
std::string trim_lower(std::string_view text);

// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// Upper-casing, for the few places that compare upper-cased codes.
std::string to_upper(std::string_view text);

bool starts_with_ci(std::string_view text, std::string_view prefix_lower);

// The code point at text[i] into `cp` and its length in bytes; an invalid byte counts as one
// byte with cp = -1.
std::size_t decode_code_point(std::string_view text, std::size_t i, std::int32_t& cp);

// Appends the UTF-8 form of the code point `cp` (0 to U+10FFFF); nothing for other values.
void append_code_point(std::string& out, std::int32_t cp);

// & < > " ' as character references, as HTML attribute values and text both accept.
std::string html_escape(std::string_view text);

}  // namespace sortwell
