#include "control_panel/activity_log_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <system_error>

#include "control_panel/activity_data.h"
#include "core/paths.h"
#include "core/text.h"

namespace sortwell::activity {

namespace {

// Read size; large enough that a backwards read of the recent entries is one or two reads.
constexpr std::size_t BLOCK_BYTES = 1u << 20;

// What the panel keeps per view: the largest limit it offers.
constexpr std::size_t VIEW_CAPACITY = 100;

// How many bytes before the end of what was read are compared to notice a rewritten file.
constexpr std::size_t TAIL_CHECK_BYTES = 64;

// The file changed under the reader (it became shorter while being read).
struct ShortRead {};

// --- UTF-8 ---------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there does not
// start one. `cp` receives the code point.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

std::string encode_utf8(char32_t cp)
{
    std::string out;
    append_code_point(out, static_cast<std::int32_t>(cp));
    return out;
}

// Every code point that to_lower() turns into `lower`, `lower` itself included. Worked out once,
// from the same lower-casing the search text uses.
std::vector<char32_t> lower_case_sources(char32_t lower)
{
    static const auto sources = [] {
        std::unordered_map<char32_t, std::vector<char32_t>> table;
        for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            const std::string text = encode_utf8(cp);
            const std::string low = to_lower(text);
            char32_t l = 0;
            if (low != text && sequence_at(low, 0, l) == low.size()) table[l].push_back(cp);
        }
        return table;
    }();
    std::vector<char32_t> out{lower};
    if (auto it = sources.find(lower); it != sources.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

// Whether the code point (not ASCII) lower-cases to ASCII (İ to i, the Kelvin sign to k): a line
// holding one can match an ASCII search without holding its letters.
bool folds_to_ascii(char32_t cp)
{
    static const std::vector<char32_t> folding = [] {
        std::vector<char32_t> out;
        for (char32_t c = 0; c < 0x80; ++c)
            for (char32_t source : lower_case_sources(c))
                if (source >= 0x80) out.push_back(source);
        std::sort(out.begin(), out.end());
        return out;
    }();
    return std::binary_search(folding.begin(), folding.end(), cp);
}

// The offset of the next byte at or after `i` that is not ASCII (s.size() when none).
std::size_t next_non_ascii(std::string_view s, std::size_t i)
{
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// The offset of the first sequence at or after `i` that is not well-formed UTF-8 or lower-cases
// to ASCII (s.size() when none).
std::size_t next_unplain(std::string_view s, std::size_t i)
{
    for (i = next_non_ascii(s, i); i < s.size(); i = next_non_ascii(s, i)) {
        char32_t cp = 0;
        const std::size_t n = sequence_at(s, i, cp);
        if (n == 0 || folds_to_ascii(cp)) return i;
        i += n;
    }
    return s.size();
}

// Well-formed UTF-8 with no code point that lower-cases to ASCII.
bool plain_utf8(std::string_view s)
{
    return next_unplain(s, 0) == s.size();
}

bool valid_utf8(std::string_view s)
{
    for (std::size_t i = next_non_ascii(s, 0); i < s.size(); i = next_non_ascii(s, i)) {
        char32_t cp = 0;
        const std::size_t n = sequence_at(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The text with every byte that is not part of a well-formed sequence dropped.
std::string drop_undecodable(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = sequence_at(s, i, cp);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(s.data() + i, n);
        i += n;
    }
    return out;
}

// --- search key ------------------------------------------------------------------------

// Bytes that never take part in a search key: blanks (the search text joins its parts with
// them), JSON punctuation (a value that is not a string is searched in its compact JSON form,
// which a log line may space differently) and anything not ASCII.
bool key_separator(unsigned char c)
{
    return c <= 0x20 || c >= 0x80 || c == ':' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Characters a number may be written with; a key made only of these could come from a number
// whose log form differs from its text (1e5 reads as 100000.0).
bool numeric_only(std::string_view s)
{
    return s.find_first_not_of("0123456789+-.e") == std::string_view::npos;
}

// The sender shown as "x via y" needs a customer address found in the body: the offset of the
// next "extracted_sender" at or after `from` whose value is not an empty string (npos when none).
std::size_t next_extracted_sender(std::string_view text, std::size_t from)
{
    static constexpr std::string_view key = "\"extracted_sender\"";
    for (std::size_t at = text.find(key, from); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t p = at + key.size();
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (p >= text.size() || text[p] != ':') continue;
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (text.substr(p, 2) != "\"\"") return at;
    }
    return std::string_view::npos;
}

// --- numbers whose text differs from the line ------------------------------------------
//
// A value that is not a string is searched in its compact JSON text. For a number that text
// is how the line writes it, except when the line writes it with an exponent, with sixteen
// digits or more, or as "0.0000…" (a reader prints those differently: 1e5 as 100000.0). A
// search made only of characters a number is written with must look at lines holding such a
// number; they are found eight bytes at a time.

constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

// 0x80 in every byte of `t` that is zero.
std::uint64_t zero_bytes(std::uint64_t t)
{
    return ~(((t & LOW7) + LOW7) | t | LOW7);
}

// 0x80 in every byte that is an ASCII digit.
std::uint64_t digit_bytes(std::uint64_t w)
{
    const std::uint64_t high = (w & 0xF0F0F0F0F0F0F0F0ull) ^ (ONES * 0x30);
    const std::uint64_t low = ((w & 0x0F0F0F0F0F0F0F0Full) + ONES * 0x06) & 0xF0F0F0F0F0F0F0F0ull;
    return zero_bytes(high | low);
}

std::uint64_t exponent_bytes(std::uint64_t w)
{
    return zero_bytes(w ^ (ONES * 'e')) | zero_bytes(w ^ (ONES * 'E'));
}

// Eight bytes at `p` in memory order: byte k of memory is byte k of the value.
std::uint64_t load_word(const char* p)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    } else {
        std::uint64_t w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(p[k]);
        return w;
    }
}

// Whether the byte at `at` (not a quote) lies outside strings, reading quotes from the start of
// its line (right for lines without a backslash).
bool outside_strings(std::string_view text, std::size_t at)
{
    const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    bool inside = false;
    for (std::size_t q = text.find('"', nl == std::string_view::npos ? 0 : nl + 1); q < at; q = text.find('"', q + 1))
        inside = !inside;
    return !inside;
}

bool digit_or_dot(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// Finds, from line starts onwards, the places where such a number may stand outside a string.
// The positions asked for only ever grow, so each byte is read a bounded number of times.
class NumberOddities {
public:
    explicit NumberOddities(std::string_view text) : text_(text) {}

    // The offset of the next place at or after `from` (a line start), npos when none.
    std::size_t next(std::size_t from)
    {
        const std::size_t limit = next_tiny(from);
        std::uint64_t carry = 0;  // 0x80 when the byte before the word is a digit
        // A number with sixteen digits or more is a run of at least sixteen digits and dots:
        // it always fills one of these eight-byte words, laid end to end from a line start.
        for (std::size_t i = from; i < limit; i += 8) {
            std::uint64_t w;
            if (i + 8 <= limit) {
                w = load_word(text_.data() + i);
            } else {
                char last[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
                std::memcpy(last, text_.data() + i, limit - i);
                w = load_word(last);
            }
            const std::uint64_t digits = digit_bytes(w);
            std::uint64_t exponents = ((digits << 8) | carry) & exponent_bytes(w);
            carry = digits >> 56;
            if ((digits | zero_bytes(w ^ (ONES * '.'))) == HIGHS) {
                std::size_t start = i, end = std::min(i + 8, limit), count = 0;
                while (start > from && digit_or_dot(text_[start - 1])) --start;
                while (end < text_.size() && digit_or_dot(text_[end])) ++end;
                for (std::size_t k = start; k < end; ++k) count += text_[k] != '.';
                if (count >= 16 && outside_strings(text_, start)) return start;
            }
            for (; exponents; exponents &= exponents - 1) {
                // The digit before the exponent letter.
                const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(exponents)) / 8 - 1;
                if (outside_strings(text_, at)) return at;
            }
        }
        return limit == text_.size() ? std::string_view::npos : limit;
    }

private:
    // The first "0.0000" outside strings at or after `from`, or the end of the text.
    std::size_t next_tiny(std::size_t from)
    {
        static constexpr std::string_view tiny = "0.0000";
        if (tiny_known_ && tiny_ >= from) return tiny_;
        tiny_known_ = true;
        for (tiny_ = text_.find(tiny, from); tiny_ != std::string_view::npos; tiny_ = text_.find(tiny, tiny_ + 1))
            if (outside_strings(text_, tiny_)) return tiny_;
        return tiny_ = text_.size();
    }

    std::string_view text_;
    std::size_t tiny_ = 0;
    bool tiny_known_ = false;
};

// How common a byte is in routing log lines, from JSON punctuation and English letters down to
// rare letters; bytes not listed are rarer still.
int commonness(unsigned char c)
{
    static constexpr std::string_view by_frequency = "\"e ta:oinsr,l1d0c2u.m@h3p59_b487g6yf-wv[]{}kxjqz";
    const auto at = by_frequency.find(static_cast<char>(c));
    return at == std::string_view::npos ? 0 : static_cast<int>(by_frequency.size() - at);
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

SearchMatcher::Key::Key(std::string text) : text(std::move(text))
{
    for (std::size_t i = 0; i < this->text.size(); ++i)
        if (commonness(static_cast<unsigned char>(this->text[i])) <
            commonness(static_cast<unsigned char>(this->text[anchor])))
            anchor = i;
    lower = this->text[anchor];
    upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 32) : lower;
}

bool SearchMatcher::Key::at(std::string_view hay, std::size_t start) const
{
    if (start + text.size() > hay.size()) return false;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (ascii_lower(hay[start + k]) != text[k]) return false;
    return true;
}

std::size_t SearchMatcher::Key::find(std::string_view hay, std::size_t from) const
{
    if (!variants.empty()) {
        std::size_t first = std::string_view::npos;
        for (const auto& v : variants) first = std::min(first, hay.find(v, from));
        return first;
    }
    // memchr for the key's least common byte (in either case) stops far less often than a
    // byte-by-byte search, and needs no lower-cased copy of the text.
    auto next = [&](char c, std::size_t p) -> std::size_t {
        if (p >= hay.size()) return std::string_view::npos;
        const void* hit = std::memchr(hay.data() + p, c, hay.size() - p);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
    };
    std::size_t lo = next(lower, from + anchor);
    std::size_t up = upper == lower ? std::string_view::npos : next(upper, from + anchor);
    while (lo != std::string_view::npos || up != std::string_view::npos) {
        const bool take_lo = up == std::string_view::npos || (lo != std::string_view::npos && lo < up);
        const std::size_t q = take_lo ? lo : up;
        if (at(hay, q - anchor)) return q - anchor;
        if (take_lo) lo = next(lower, q + 1);
        else up = next(upper, q + 1);
    }
    return std::string_view::npos;
}

// --- lines ------------------------------------------------------------------------------

std::optional<ojson> parse_log_line(std::string_view line)
{
    std::string cleaned;
    if (!valid_utf8(line)) {
        cleaned = drop_undecodable(line);
        line = cleaned;
    }
    line = trim_view(line);
    if (line.empty()) return std::nullopt;
    ojson entry = parse_json_or_discarded<ojson>(line);
    if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
    if (const ojson* manual = member(entry, "ui_action"); manual && truthy(*manual)) return std::nullopt;
    return entry;
}

// --- search ----------------------------------------------------------------------------

SearchMatcher::SearchMatcher(std::string_view needle) : needle_(to_lower(trim_view(needle)))
{
    // The key is a part of the needle that any matching line must hold as it is (ignoring
    // ASCII case): a run of the needle without blanks lies inside one field of the search
    // text, and fields are written into the line unchanged unless the line has escapes,
    // undecodable bytes or letters that lower-case to ASCII (those lines are always parsed).
    std::string best, best_numeric, best_via;
    std::size_t i = 0;
    while (i < needle_.size()) {
        while (i < needle_.size() && key_separator(static_cast<unsigned char>(needle_[i]))) ++i;
        const std::size_t start = i;
        while (i < needle_.size() && !key_separator(static_cast<unsigned char>(needle_[i]))) ++i;
        const std::string_view run = std::string_view(needle_).substr(start, i - start);
        if (run.empty()) continue;
        // The sender reads "x via y": a run inside "via" may come from those words alone.
        const bool in_via = std::string_view("via").find(run) != std::string_view::npos;
        std::string& slot = in_via ? best_via : numeric_only(run) ? best_numeric : best;
        if (run.size() > slot.size()) slot = std::string(run);
    }
    if (!best.empty()) {
        key_ = Key(std::move(best));
    } else if (!best_via.empty()) {
        key_ = Key(std::move(best_via));
        via_key_ = true;
    } else if (!best_numeric.empty()) {
        key_ = Key(std::move(best_numeric));
        numeric_key_ = true;
    } else if (const std::size_t at = next_non_ascii(needle_, 0); at < needle_.size()) {
        // Nothing in ASCII: one character of the needle, in every form that lower-cases to it.
        char32_t cp = 0;
        if (sequence_at(needle_, at, cp) > 0) {
            key_.text = encode_utf8(cp);
            for (char32_t source : lower_case_sources(cp)) key_.variants.push_back(encode_utf8(source));
        }
    }
}

bool SearchMatcher::may_match(std::string_view line) const
{
    if (key_.text.empty()) return true;
    if (key_.find(line, 0) != std::string_view::npos) return true;
    // Lines where a field's text may differ from its bytes in the line.
    if (line.find('\\') != std::string_view::npos) return true;
    if (!plain_utf8(line)) return true;
    if (via_key_ && next_extracted_sender(line, 0) != std::string_view::npos) return true;
    return numeric_key_ && NumberOddities(line).next(0) != std::string_view::npos;
}

bool SearchMatcher::matches(const ojson& entry) const
{
    return needle_.empty() || entry_search_text(entry).find(needle_) != std::string::npos;
}

void SearchMatcher::scan(std::string_view lines, bool newest_first,
                         const std::function<bool(std::string_view)>& visit) const
{
    // Offsets of the lines to look at; `lines` ends in a line break.
    std::vector<std::size_t>& starts = starts_;
    starts.clear();
    auto line_start = [&](std::size_t at) {
        const std::size_t nl = at == 0 ? std::string_view::npos : lines.rfind('\n', at - 1);
        return nl == std::string_view::npos ? 0 : nl + 1;
    };
    auto line_end = [&](std::size_t at) { return lines.find('\n', at); };
    // Marks the line holding `at`; returns the offset just past that line.
    auto mark = [&](std::size_t at) {
        starts.push_back(line_start(at));
        return line_end(at) + 1;
    };

    if (key_.text.empty()) {
        for (std::size_t at = 0; at < lines.size(); at = line_end(at) + 1) starts.push_back(at);
    } else {
        for (std::size_t at = key_.find(lines, 0); at != std::string_view::npos; at = key_.find(lines, mark(at)))
            ;
        // Lines whose fields may read differently from their bytes (see may_match).
        for (std::size_t at = lines.find('\\'); at != std::string_view::npos; at = lines.find('\\', mark(at)))
            ;
        for (std::size_t at = next_unplain(lines, 0); at < lines.size(); at = next_unplain(lines, mark(at)))
            ;
        if (via_key_) {
            for (std::size_t at = next_extracted_sender(lines, 0); at != std::string_view::npos;
                 at = next_extracted_sender(lines, mark(at)))
                ;
        }
        if (numeric_key_) {
            NumberOddities oddities(lines);
            for (std::size_t at = oddities.next(0); at != std::string_view::npos && at < lines.size();
                 at = oddities.next(mark(at)))
                ;
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    }

    auto line_from = [&](std::size_t start) { return lines.substr(start, line_end(start) - start); };
    if (newest_first) {
        for (auto it = starts.rbegin(); it != starts.rend(); ++it)
            if (!visit(line_from(*it))) return;
    } else {
        for (std::size_t start : starts)
            if (!visit(line_from(start))) return;
    }
}

// --- following the log -------------------------------------------------------------------

struct LogTail::Buffers {
    std::string block;
    std::string carry;  // the part of a line that lies in blocks already read
    bool overflow = false;  // the line being assembled is too long and is skipped

    // Adds `part` to the line being assembled, in front of or behind what is there.
    void add(std::string_view part, bool in_front)
    {
        if (overflow) return;
        if (carry.size() + part.size() > MAX_LOG_LINE_BYTES) {
            overflow = true;
            carry.clear();
            carry.shrink_to_fit();
            return;
        }
        if (in_front) carry.insert(0, part);
        else carry.append(part);
    }
    void next_line()
    {
        carry.clear();
        overflow = false;
    }
};

LogTail::LogTail(std::string_view needle, std::size_t capacity, std::optional<std::filesystem::path> path)
    : matcher_(needle), capacity_(capacity), path_(std::move(path)), buffers_(std::make_unique<Buffers>())
{
}

LogTail::~LogTail() = default;

std::filesystem::path LogTail::current_path() const
{
    return path_ ? *path_ : paths::routing_log();
}

void LogTail::reset()
{
    started_ = false;
    stamp_ = {};
    committed_ = 0;
    tail_bytes_.clear();
    kept_.clear();
    pending_.reset();
    buffers_->next_line();
}

std::optional<ojson> LogTail::take(std::string_view line) const
{
    if (!matcher_.may_match(line)) return std::nullopt;
    auto entry = parse_log_line(line);
    if (!entry || !matcher_.matches(*entry)) return std::nullopt;
    return entry;
}

void LogTail::set_pending(std::string_view unterminated)
{
    // A last line without its line break: shown when it is already a whole entry (a log that
    // does not end in a line break), otherwise read again once the rest of it is there.
    pending_.reset();
    if (!unterminated.empty() && !buffers_->overflow) pending_ = take(unterminated);
}

bool LogTail::refresh()
{
    const std::filesystem::path path = current_path();
    const bool had_any = started_ || !kept_.empty() || pending_;
    const LogStamp now = log_stamp(path);
    if (started_ && now.exists && now == stamp_) return false;

    std::optional<LogFile> file = now.exists ? LogFile::open(path) : std::nullopt;
    if (!file) {
        reset();
        return had_any;
    }
    const LogStamp current = file->stamp();
    if (!current.exists) {
        reset();
        return had_any;
    }
    bool changed = false;
    if (started_ && (!current.same_file(stamp_) || current.size < committed_ || !tail_unchanged(*file))) {
        reset();
        changed = true;
    }
    try {
        if (!started_) {
            read_backwards(*file, current.size);
            changed = true;
        } else if (read_forwards(*file, current.size)) {
            changed = true;
        }
        remember_tail(*file);
    } catch (const ShortRead&) {
        // Cut short while being read: start again at the next look.
        reset();
        return true;
    } catch (const std::system_error&) {
        // An unreadable log shows as an empty one.
        reset();
        return had_any;
    }
    started_ = true;
    stamp_ = current;
    return changed;
}

std::optional<ojson> LogTail::take_candidate(std::string_view line) const
{
    auto entry = parse_log_line(line);
    if (!entry || !matcher_.matches(*entry)) return std::nullopt;
    return entry;
}

void LogTail::read_backwards(const LogFile& file, std::uint64_t size)
{
    Buffers& b = *buffers_;
    b.next_line();
    committed_ = 0;
    bool tail_seen = false;  // passed the last line break of the file
    bool full = false;
    auto keep = [&](std::optional<ojson> entry) {
        if (!entry) return;
        kept_.push_front(std::move(*entry));
        full = kept_.size() >= capacity_;
    };
    std::uint64_t pos = size;
    while (pos > 0 && !full) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_BYTES, pos));
        pos -= n;
        b.block.resize(n);
        if (file.read_at(pos, b.block.data(), n) != n) throw ShortRead{};
        const std::string_view block(b.block);
        const std::size_t first_nl = block.find('\n');
        if (first_nl == std::string_view::npos) {
            b.add(block, /*in_front=*/true);
            continue;
        }
        const std::size_t last_nl = block.rfind('\n');

        // The line that begins after the block's last line break and ends in later blocks.
        std::string_view line = block.substr(last_nl + 1);
        if (!b.carry.empty() || b.overflow) {
            b.add(line, /*in_front=*/true);
            line = b.carry;
        }
        if (!tail_seen) {
            tail_seen = true;
            committed_ = pos + last_nl + 1;
            set_pending(line);
        } else if (!b.overflow) {
            keep(take(line));
        }
        b.next_line();
        if (full) return;

        // The lines wholly inside the block, newest first.
        matcher_.scan(block.substr(first_nl + 1, last_nl - first_nl), /*newest_first=*/true,
                      [&](std::string_view whole) {
                          keep(take_candidate(whole));
                          return !full;
                      });
        b.add(block.substr(0, first_nl), /*in_front=*/true);
    }
    if (full) return;
    // The first line of the file.
    if (!tail_seen) {
        set_pending(b.carry);
    } else if (!b.overflow && !b.carry.empty()) {
        keep(take(b.carry));
    }
    b.next_line();
}

bool LogTail::read_forwards(const LogFile& file, std::uint64_t size)
{
    Buffers& b = *buffers_;
    b.next_line();
    bool taken = false;
    std::optional<ojson> pending_before = std::move(pending_);
    auto keep = [&](std::optional<ojson> entry) {
        if (!entry) return;
        kept_.push_back(std::move(*entry));
        if (kept_.size() > capacity_) kept_.pop_front();
        taken = true;
    };
    std::uint64_t pos = committed_;
    while (pos < size) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_BYTES, size - pos));
        b.block.resize(n);
        if (file.read_at(pos, b.block.data(), n) != n) throw ShortRead{};
        const std::string_view block(b.block);
        const std::size_t first_nl = block.find('\n');
        if (first_nl == std::string_view::npos) {
            b.add(block, /*in_front=*/false);
            pos += n;
            continue;
        }
        const std::size_t last_nl = block.rfind('\n');

        // The line that began in earlier blocks (or at the start of this one).
        std::string_view line = block.substr(0, first_nl);
        if (!b.carry.empty() || b.overflow) {
            b.add(line, /*in_front=*/false);
            line = b.carry;
        }
        if (!b.overflow) keep(take(line));
        b.next_line();

        matcher_.scan(block.substr(first_nl + 1, last_nl - first_nl), /*newest_first=*/false,
                      [&](std::string_view whole) {
                          keep(take_candidate(whole));
                          return true;
                      });
        committed_ = pos + last_nl + 1;
        b.add(block.substr(last_nl + 1), /*in_front=*/false);
        pos += n;
    }
    set_pending(b.carry);
    b.next_line();
    return taken || pending_ != pending_before;
}

void LogTail::remember_tail(const LogFile& file)
{
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(TAIL_CHECK_BYTES, committed_));
    tail_bytes_.resize(n);
    if (n && file.read_at(committed_ - n, tail_bytes_.data(), n) != n) throw ShortRead{};
}

bool LogTail::tail_unchanged(const LogFile& file) const
{
    std::string now(tail_bytes_.size(), '\0');
    if (now.empty()) return true;
    try {
        return file.read_at(committed_ - now.size(), now.data(), now.size()) == now.size() && now == tail_bytes_;
    } catch (const std::system_error&) {
        return false;
    }
}

std::vector<ojson> LogTail::newest(std::size_t n) const
{
    std::vector<ojson> out;
    const std::size_t total = size();
    const std::size_t count = std::min(n, total);
    out.reserve(count);
    const std::size_t from_kept = pending_ ? (count == 0 ? 0 : count - 1) : count;
    for (std::size_t i = kept_.size() - std::min(from_kept, kept_.size()); i < kept_.size(); ++i) out.push_back(kept_[i]);
    if (pending_ && count > 0) out.push_back(*pending_);
    return out;
}

// --- whole-file helpers ----------------------------------------------------------------

std::vector<ojson> read_recent_entries(std::size_t limit, const std::optional<std::filesystem::path>& path)
{
    if (limit == 0) return {};
    LogTail tail({}, limit, path);
    tail.refresh();
    return tail.newest(limit);
}

std::vector<ojson> read_all_entries(const std::optional<std::filesystem::path>& path)
{
    LogTail tail({}, static_cast<std::size_t>(-1), path);
    tail.refresh();
    return tail.newest(static_cast<std::size_t>(-1));
}

// --- the panel's view -----------------------------------------------------------------

ActivityLog::ActivityLog(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

ActivityLog::~ActivityLog() = default;

const std::vector<ojson>& ActivityLog::entries(std::string_view search, std::size_t limit)
{
    // The two views are kept side by side: the panel counts the recent entries while a search
    // is on show, and must not read the whole log again for the search afterwards.
    const std::string needle = to_lower(trim_view(search));
    return serve(needle.empty() ? recent_ : search_, needle, limit);
}

const std::vector<ojson>& ActivityLog::serve(View& view, std::string_view needle, std::size_t limit)
{
    if (!view.tail || view.tail->matcher().needle() != needle || view.tail->capacity() < limit) {
        view.tail = std::make_unique<LogTail>(needle, std::max(limit, VIEW_CAPACITY), path_);
        view.shown.clear();
        view.limit = static_cast<std::size_t>(-1);
    }
    last_ = view.tail.get();
    const bool changed = view.tail->refresh();
    if (changed || view.limit != limit) {
        view.shown = view.tail->newest(limit);
        view.limit = limit;
    }
    return view.shown;
}

LogStamp ActivityLog::stamp() const
{
    return last_ ? last_->stamp() : LogStamp{};
}

}  // namespace sortwell::activity
