#pragma once
// JSON text written fast, byte for byte as the library's own dump writes it (UTF-8 kept, bytes
// that are not UTF-8 replaced with U+FFFD), and the scanning helpers the fast reader and writer
// share. The library's writer goes through a UTF-8 decoder one byte at a time; routed copies,
// their records and request bodies are kilobytes of plain text each, so that cost is per message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace sortwell {

// Length of the valid UTF-8 sequence at s[i] (the rules of the library's own decoder: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

// Whether any of the eight bytes in `w` is a control character, '"', '\\' or not ASCII. It may
// say yes for a plain byte next to such a byte, never no when one is there.
inline bool needs_care(std::uint64_t w)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t low = (w - ones * 0x20) & ~w;
    const std::uint64_t is_quote = (quote - ones) & ~quote;
    const std::uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((low | is_quote | is_backslash | w) & highs) != 0;
}

// Appends `s` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

// Appends a value that is neither an object nor an array; false (nothing appended) for those.
bool append_json_scalar(std::string& out, const json& v);
bool append_json_scalar(std::string& out, const ojson& v);

// Appends the document as dump(-1, ' ', false, error_handler_t::replace) writes it.
void append_compact_json(std::string& out, const json& v);
void append_compact_json(std::string& out, const ojson& v);

// The same as a new string.
std::string compact_json(const ojson& v);

}  // namespace sortwell
