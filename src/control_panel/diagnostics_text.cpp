/*
 * Guards and formats the text of data files: it refuses JSON that nests too deeply before the
 * parser sees it, finds or removes bytes that are not UTF-8, and lays parsed JSON out on one line
 * or indented. The UTF-8 check and the repair share one decoder, so they agree on what is valid.
 * No state is kept between calls.
 */
#include "control_panel/diagnostics_text.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace sortwell::diagnostics {

bool nested_deeper_than(std::string_view text, int limit)
{
    // A negative limit counts as 0; cast directly to an unsigned size it would become a huge limit
    // and let everything through.
    return !json_depth_within(text, static_cast<std::size_t>(limit < 0 ? 0 : limit));
}

ParseOutcome parse_bounded(std::string_view text, ojson& out)
{
    if (nested_deeper_than(text, MAX_DEPTH)) return ParseOutcome::TooDeep;
    // With exceptions turned off, bad input comes back as a discarded value, so on Malformed `out`
    // holds that and not a document.
    out = ojson::parse(text.begin(), text.end(), nullptr, false);
    return out.is_discarded() ? ParseOutcome::Malformed : ParseOutcome::Parsed;
}

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when the bytes there do not decode.
std::size_t sequence_length(std::string_view text, std::size_t i)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    const std::size_t left = text.size() - i;
    if (c < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0. The
    // length is tested first, because b(i + 1) must not read past the end.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

std::size_t first_invalid(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // Mostly ASCII: eight bytes at a time.
        while (text.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order.
            // The code below then steps singly up to that byte.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The block loop may have used up the text exactly, and text[i] would then lie past the
        // end.
        if (i >= text.size()) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(text, i);
        if (n == 0) return i;
        i += n;
    }
    return text.size();
}

}  // namespace

bool valid_utf8(std::string_view text) { return first_invalid(text) == text.size(); }

void drop_invalid_utf8(std::string& text)
{
    std::size_t i = first_invalid(text);
    if (i == text.size()) return;
    std::size_t out = i;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            // Only one byte is dropped before decoding again, so a character after a broken
            // sequence survives: E2 41 keeps the "A".
            ++i;
            continue;
        }
        // Copying in place is sound because `out` never passes `i`.
        for (std::size_t k = 0; k < n; ++k) text[out++] = text[i + k];
        i += n;
    }
    text.resize(out);
}

std::string one_line_json(const ojson& value)
{
    const std::string compact = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
    std::string out;
    out.reserve(compact.size() + compact.size() / 8);
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        out.push_back(c);
        if (in_string) {
            // An escaped character is copied together with its backslash, so \" does not end the
            // string and commas after it stay unspaced.
            if (c == '\\' && i + 1 < compact.size()) out.push_back(compact[++i]);
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':') {
            out.push_back(' ');
        }
    }
    return out;
}

std::string indented_json(const ojson& value) { return value.dump(2, ' ', false, ojson::error_handler_t::replace); }

bool ends_with_ci(std::string_view text, std::string_view suffix_lower)
{
    if (text.size() < suffix_lower.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix_lower.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix_lower[i]) return false;
    return true;
}

}  // namespace sortwell::diagnostics
