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

// The one set of white space that trimming, blank tests and collapsing use: ASCII 09-0D, 1C-1F
// and space, and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space_code_point(std::int32_t cp);

// Byte length of the white-space character that starts at text[i], 0 when there is none.
std::size_t space_length(std::string_view text, std::size_t i);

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

// Whether `text` begins with `prefix_lower` (ASCII, lower-case), ignoring the case of ASCII
// letters. Other bytes compare exactly: no character beyond ASCII is taken for an ASCII letter.
bool starts_with_ci(std::string_view text, std::string_view prefix_lower);

// The code point at text[i] into `cp` and its length in bytes; an invalid byte counts as one
// byte with cp = -1.
std::size_t decode_code_point(std::string_view text, std::size_t i, std::int32_t& cp);

// Appends the UTF-8 form of the code point `cp` (0 to U+10FFFF); nothing for other values.
void append_code_point(std::string& out, std::int32_t cp);

// Appends the two hex digits of `byte`, the high one first; lower-case letters unless `upper`.
void append_hex(std::string& out, unsigned char byte, bool upper = false);
// Every byte as two lower-case hex digits.
std::string hex_of(std::string_view bytes);

// & < > " ' as character references, as HTML attribute values and text both accept.
std::string html_escape(std::string_view text);

}  // namespace sortwell
