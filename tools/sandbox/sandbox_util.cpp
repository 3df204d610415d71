/*
 * Converts between raw bytes and the text forms a mock web API exchanges: Base64, hex, GUIDs, ISO
 * 8601 times, percent-encoded forms, and HTML reduced to plain text. Random identifiers all draw
 * on one byte source and differ only in how the bytes are spelled. The strict parsers, for Base64
 * and times, answer nullopt on malformed input, while the lenient ones, for percent escapes and
 * entities, copy what they cannot decode unchanged. HTML is reduced in a fixed order: hidden
 * blocks, then tags, then entities, then white space. No function keeps state between calls.
 */
#include "sandbox_util.h"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/text.h"

namespace sortwell::sandbox {
namespace {

// A character's position is its 6-bit value, so the encoder indexes this table and the decoder
// searches it. Reordering it would break both directions.
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a non-hex character, so callers must test the sign before combining digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Zero, surrogates (D800 to DFFF) and values above 10FFFF are not usable characters, so each is
// replaced by U+FFFD before encoding. "&#0;" therefore yields a replacement character and not a
// NUL byte in the text.
void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_code_point(out, static_cast<std::int32_t>(cp));
}

// Position of `needle` in `hay` from `from`, ASCII letters compared without case.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from)
{
    // An empty needle counts as not found; otherwise it would match at every position.
    if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// Removes <name ...> ... </name> blocks whose text is never shown.
std::string drop_blocks(std::string_view html, std::string_view name)
{
    std::string out;
    std::string open = "<" + std::string(name);
    std::string close = "</" + std::string(name);
    // `pos` marks the first byte not yet copied or dropped. Each round copies the text before a
    // block and then moves `pos` past the block's closing tag.
    std::size_t pos = 0;
    for (;;) {
        std::size_t start = ifind(html, open, pos);
        // "<header" is not "<head".
        while (start != std::string_view::npos && start + open.size() < html.size()) {
            char next = html[start + open.size()];
            if (next == '>' || is_space(static_cast<unsigned char>(next)) || next == '/') break;
            start = ifind(html, open, start + 1);
        }
        if (start == std::string_view::npos) break;
        out.append(html.substr(pos, start - pos));
        std::size_t end = ifind(html, close, start);
        // A block that is not closed hides everything after it, so only the text already copied is
        // returned.
        if (end == std::string_view::npos) return out;
        std::size_t gt = html.find('>', end);
        pos = gt == std::string_view::npos ? html.size() : gt + 1;
        // The space keeps the words on either side of a removed block apart.
        out += ' ';
    }
    out.append(html.substr(pos));
    return out;
}

// Replaces numeric entities and the six named ones in a single pass. Decoded output is not scanned
// again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_entities(std::string_view text)
{
    static const std::pair<std::string_view, std::string_view> named[] = {
        {"nbsp", " "}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            std::size_t semi = text.find(';', i);
            // An entity spans at most 10 characters before its semicolon, enough for "&#x10FFFF;",
            // where the distance is 9. A stray "&" far from any semicolon stays plain text.
            if (semi != std::string_view::npos && semi - i <= 10) {
                std::string_view ent = text.substr(i + 1, semi - i - 1);
                bool done = false;
                if (ent.size() > 1 && ent[0] == '#') {
                    std::uint32_t cp = 0;
                    bool hex = ent[1] == 'x' || ent[1] == 'X';
                    // Requires at least one digit after "#" or "#x", so "&#x;" is left as written.
                    bool ok = ent.size() > (hex ? 2u : 1u);
                    for (std::size_t k = hex ? 2 : 1; ok && k < ent.size(); ++k) {
                        int v = hex ? hex_value(ent[k]) : (std::isdigit(static_cast<unsigned char>(ent[k])) ? ent[k] - '0' : -1);
                        // The bound is tested before multiplying, so `cp` is at most 10FFFF when
                        // scaled by 16 and cannot overflow 32 bits.
                        if (v < 0 || cp > 0x10FFFF) ok = false;
                        else cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
                    }
                    if (ok) {
                        append_utf8(out, cp);
                        done = true;
                    }
                } else {
                    for (const auto& [name, value] : named)
                        if (ent == name) {
                            out += value;
                            done = true;
                            break;
                        }
                }
                if (done) {
                    i = semi + 1;
                    continue;
                }
            }
        }
        // Reached for ordinary characters and for an "&" that starts no known entity; only that
        // one character is consumed, so the rest is examined as usual.
        out += text[i++];
    }
    return out;
}

}  // namespace

std::string random_bytes(std::size_t n)
{
    return crypto::random_bytes(n);
}

// Gives two lowercase digits per byte, high half first: the byte A5 becomes "a5", and 16 bytes
// make 32 characters.
std::string random_hex(std::size_t bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string raw = random_bytes(bytes), out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string new_guid()
{
    std::string b = random_bytes(16);
    // These two lines set the version 4 and variant bits of a random UUID. A byte FF at index 6
    // becomes 4F, and at index 8 becomes BF; the remaining bits stay random.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        auto c = static_cast<unsigned char>(b[i]);
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// The three parts encode to 16, 8 and 12 characters, so an id is the prefix plus 38 characters
// with its separators. "/", "+" and "=" all have to be escaped in a URL, so every id exercises
// that path.
std::string new_item_id(std::string_view prefix)
{
    // 7 bytes end in "=" padding; the separators make the escaping test certain.
    return std::string(prefix) + base64_encode(random_bytes(12)) + "/" + base64_encode(random_bytes(6)) + "+"
         + base64_encode(random_bytes(7));
}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    // Rounds up to whole groups: 7 bytes give 9 / 3 * 4 = 12 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
                        | static_cast<unsigned char>(bytes[i + 2]);
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += B64[v & 63];
    }
    // One or two bytes are left over. The missing low bits are zero and "=" fills the group: the
    // single byte "M" (4D) splits into 19 and 16, giving "TQ==".
    if (i < bytes.size()) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        bool two = i + 1 < bytes.size();
        if (two) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += two ? B64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Swaps the two characters that have a meaning in URLs and drops the padding, so `base64_decode`
// does not accept the result in general.
std::string base64url_encode(std::string_view bytes)
{
    std::string s = base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

// Strict decoding: white space, foreign characters and a missing "=" all give nullopt, while empty
// input gives an empty string.
std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int d;
            if (c == '=') {
                // Padding only in the last group, only at its end.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                ++pad;
                d = 0;
            } else {
                // Data after a "=" within the group is malformed, as in "TQ=A".
                if (pad) return std::nullopt;
                const char* p = nullptr;
                for (const char* q = B64; *q; ++q)
                    if (*q == c) {
                        p = q;
                        break;
                    }
                if (!p) return std::nullopt;
                d = static_cast<int>(p - B64);
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Each "=" drops one output byte. "TQ==" assembles to 4D0000 with `pad` 2, so only 4D is
        // written.
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string iso_utc(std::int64_t unix_seconds)
{
    const std::tm tm = utc_calendar(unix_seconds);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Accepts a date and time separated by "T" or a space, then an optional fraction and an optional
// zone. Fractions are checked but discarded, and a time without a zone is read as UTC.
std::optional<std::int64_t> parse_iso(std::string_view s)
{
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    // The length test comes first because the separator checks index up to position 16.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
        return std::nullopt;
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
        if (pos == start) return std::nullopt;
    }
    int offset = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' || s[pos] == 'z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
            if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
            // The offset is subtracted at the end, since local time is ahead of UTC for "+".
            // "12:00:00+02:00" gives 7200 seconds and so 10:00:00 UTC.
            offset = (*oh * 60 + *om) * 60 * (s[pos] == '-' ? -1 : 1);
            pos += 6;
        }
    }
    // Whatever follows the zone makes the whole value invalid.
    if (pos != s.size()) return std::nullopt;
    return unix_from_utc_calendar(*y, *mo, *d, *h, *mi, *se) - offset;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A "%" without two hex digits after
// it is kept literally.
std::string percent_decode(std::string_view text, bool plus_as_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // Only a literal "+" becomes a space; "%2B" was handled above and stays a plus sign.
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

// Splits on "&" and the first "=" before decoding, so escaped separators remain part of the data.
// Order and repeated keys are kept: "a=1&&b" gives ("a", "1") and ("b", ""), the empty part being
// skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view part = text.substr(pos, amp - pos);
        if (!part.empty()) {
            std::size_t eq = part.find('=');
            std::string_view key = part.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
            out.emplace_back(percent_decode(key, true), percent_decode(value, true));
        }
        pos = amp + 1;
    }
    return out;
}

// Tags are stripped before entities are decoded, so "&lt;b&gt;" survives as the visible text "<b>"
// and is not taken for a tag.
std::string html_to_text(std::string_view html)
{
    std::string s = drop_blocks(html, "head");
    s = drop_blocks(s, "style");
    s = drop_blocks(s, "script");
    std::string text;
    bool in_tag = false;
    for (char c : s) {
        if (in_tag) {
            if (c == '>') {
                in_tag = false;
                // A tag counts as a gap, so "one<br>two" does not run together; surplus spaces are
                // collapsed at the end.
                text += ' ';
            }
        } else if (c == '<') {
            in_tag = true;
        } else {
            text += c;
        }
    }
    return collapse_space(decode_entities(text));
}

std::string collapse_space(std::string_view text)
{
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (is_space(static_cast<unsigned char>(c))) {
            gap = true;
            continue;
        }
        // A gap is written only when another character follows and something precedes it, which
        // trims both ends without a separate step.
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

// Returns at most `n` code points without splitting one: for "aéb" and 2, the cut falls at byte 3,
// before "b", keeping both bytes of "é".
std::string utf8_prefix(std::string_view text, std::size_t n)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

bool iequals(std::string_view a, std::string_view b)
{
    // Equal lengths are required first, which also lets the loop index both strings with `i`.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace sortwell::sandbox
