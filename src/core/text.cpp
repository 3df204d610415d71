/*
 * Handles UTF-8 text byte by byte where ASCII allows, and through utf8proc elsewhere. Case mapping
 * and trimming walk the text with decode_code_point, stepping by the length it returns; an
 * undecodable byte comes back as -1 with length 1, so these loops still advance. One white-space
 * test serves both trimming directions and space_length. No function keeps state between calls,
 * and trim_view returns a view into the caller's text, which must outlive it.
 */
#include "core/text.h"

#include <utf8proc.h>

namespace sortwell {
namespace {

template <class Map>
std::string map_case(std::string_view text, Map map_cp, char (*ascii)(char))
{
    std::string out;
    // Only an estimate, as mapping can change the byte count: U+1E9E takes three bytes, its
    // lower-case form U+00DF two.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(ascii(static_cast<char>(c)));
            ++i;
            continue;
        }
        utf8proc_int32_t cp;
        size_t n = decode_code_point(text, i, cp);
        if (cp < 0) {
            out.push_back(text[i]);
        } else {
            append_code_point(out, map_cp(cp));
        }
        i += n;
    }
    return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string to_lower(std::string_view text)
{
    return map_case(text, utf8proc_tolower, ascii_lower);
}

std::string to_upper(std::string_view text)
{
    return map_case(text, utf8proc_toupper, ascii_upper);
}

bool is_space_code_point(std::int32_t cp)
{
    // An undecodable byte (-1) is not white space, so trimming stops at it and keeps it.
    if (cp < 0) return false;
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f);
    switch (cp) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200a;
    }
}

std::size_t space_length(std::string_view text, std::size_t i)
{
    // Reads text[i] unchecked: the caller must pass i below text.size().
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return is_space_code_point(c) ? 1 : 0;
    // Every space beyond ASCII starts with one of these bytes; anything else needs no decoding.
    if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
    std::int32_t cp;
    const std::size_t n = decode_code_point(text, i, cp);
    return is_space_code_point(cp) ? n : 0;
}

std::string_view trim_view(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        utf8proc_int32_t cp;
        size_t n = decode_code_point(text, begin, cp);
        if (!is_space_code_point(cp)) break;
        begin += n;
    }
    // Text that is all white space leaves begin at the end, so this second pass never runs and the
    // view is empty.
    size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        utf8proc_int32_t cp;
        size_t n = decode_code_point(text, start, cp);
        // The decoded character must end exactly at end. With 61 C2 A0 80, start steps back to 1
        // and decoding gives length 2; 1 + 2 is not 4, so the stray 80 stays, along with the space
        // before it.
        if (start + n != end || !is_space_code_point(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

std::string trim_lower(std::string_view text) { return to_lower(trim_view(text)); }

bool is_blank(std::string_view text) { return trim_view(text).empty(); }

bool starts_with_ci(std::string_view text, std::string_view prefix_lower)
{
    if (text.size() < prefix_lower.size()) return false;
    for (std::size_t i = 0; i < prefix_lower.size(); ++i)
        if (ascii_lower(text[i]) != prefix_lower[i]) return false;
    return true;
}

size_t decode_code_point(std::string_view text, size_t i, std::int32_t& cp)
{
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    // Zero means no bytes were left, a negative value invalid UTF-8; returning 1 for both keeps
    // callers' loops moving.
    if (n <= 0) {
        cp = -1;
        return 1;
    }
    cp = c;
    return static_cast<size_t>(n);
}

void append_code_point(std::string& out, std::int32_t cp)
{
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

void append_hex(std::string& out, unsigned char byte, bool upper)
{
    static constexpr char LOWER[] = "0123456789abcdef";
    static constexpr char UPPER[] = "0123456789ABCDEF";
    const char* digits = upper ? UPPER : LOWER;
    // For byte C2 the high half is 12, giving "c", and the low half 2, giving "2".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
}

std::string hex_of(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes) append_hex(out, static_cast<unsigned char>(b));
    return out;
}

std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        // Each input character is replaced once in a single pass, so the ampersands of inserted
        // references are not escaped again.
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace sortwell
