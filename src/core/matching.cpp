/*
 * Turns incoming messages and keyword lists into a common normalised form, searches one for the
 * other, and derives addresses and sticky keys from a message. Text and keywords both pass through
 * normalise_for_matching and without_joiners, so a change to either function shifts both sides of
 * a match together. Address searches go through for_each_address_match, which picks a hand-written
 * scanner or PCRE2 and reports hits to a callback that can stop the search. message_identity comes
 * last in the chain: it reads the customer address already stored on the message and builds its
 * keys from the sender, conversation and subject helpers. The only state kept between calls is
 * lookup tables built on first use and a per-thread cache of compiled patterns.
 */
#include "core/matching.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

// Must come before the include: it makes the unsuffixed pcre2_ names below mean the 8-bit library,
// which takes text as bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include "core/config_view.h"
#include "core/per_thread.h"
#include "core/text.h"

namespace sortwell {
namespace {

// ---------------------------------------------------------------------------------------------
// Character classes

// White space is whatever trim() strips, so that collapsing and trimming agree on it. The ASCII
// answers are taken from trim() once; other code points ask it directly (they are rare).
const std::array<bool, 128>& ascii_space_table()
{
    // A function-local static is initialised once, even when several threads arrive together, and
    // is read-only afterwards, so callers need no lock.
    static const std::array<bool, 128> table = [] {
        std::array<bool, 128> t{};
        for (int c = 0; c < 128; ++c) {
            char ch = static_cast<char>(c);
            t[static_cast<size_t>(c)] = is_blank(std::string_view(&ch, 1));
        }
        return t;
    }();
    return table;
}

bool is_space_bytes(std::string_view code_point) { return is_blank(code_point); }

// Plain range tests keep the answer independent of the process locale, which isalnum would not.
bool is_ascii_word(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Letters and numbers of any script, and the underscore.
bool is_word_cp(utf8proc_int32_t cp)
{
    // A negative value is no word character, so it ends a word just as a space or punctuation
    // does.
    if (cp < 0) return false;
    if (cp < 0x80) return is_ascii_word(static_cast<unsigned char>(cp));
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

bool is_word_at(std::string_view text, size_t i)
{
    // The end of the text counts as a non-word position; this is what lets without_joiners accept
    // an "and" that closes the text.
    if (i >= text.size()) return false;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return is_ascii_word(c);
    utf8proc_int32_t cp;
    decode_code_point(text, i, cp);
    return is_word_cp(cp);
}

// Punctuation that only separates words. Characters left out, such as "@", "#" and "%", stay in
// the normalised text and must therefore match exactly. "&", "+" and "/" are missing because
// normalise_for_matching turns them into a word before asking here.
bool is_keyword_punctuation(unsigned char c)
{
    switch (c) {
    case '_': case '.': case ',': case ':': case ';': case '!': case '?': case '(': case ')':
    case '[': case ']': case '{': case '}': case '\'': case '"': case '\\': case '|': case '-':
        return true;
    default:
        return false;
    }
}

// Builds text in which every separator run becomes one space and nothing leads or trails.
class CollapsingWriter {
public:
    // The capacity is only a first guess: a lone "&" can grow to five bytes with its spaces, and
    // the string then reallocates.
    explicit CollapsingWriter(size_t capacity) { out_.reserve(capacity); }
    // Only notes that a space is due. Repeated calls therefore cost one space, and a separator at
    // the end is never written because no put() follows it.
    void separator() { pending_ = true; }
    void put(char c)
    {
        flush();
        out_.push_back(c);
    }
    void put(std::string_view bytes)
    {
        flush();
        out_.append(bytes);
    }
    // Moves the buffer out, so the writer is finished after this call.
    std::string take() { return std::move(out_); }

private:
    void flush()
    {
        // A separator before the first character is dropped here, since out_ is still empty. For
        // "(a) - b" the writer emits "a", then one space for the whole run, then "b".
        if (pending_ && !out_.empty()) out_.push_back(' ');
        pending_ = false;
    }
    std::string out_;
    bool pending_ = false;
};

// How common a byte is in mail text, higher meaning more common: letters by English frequency.
int byte_commonness(unsigned char c)
{
    // The fills run from general to specific, later ones overwriting the default of 10. Space gets
    // 250, "e" 242 and "z" 250 - 8 * 26 = 42, so the rarest letter still ranks above digits (20),
    // punctuation (10) and non-ASCII bytes (5). Only the order of these values matters.
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t{};
        for (auto& v : t) v = 10;  // punctuation and markup
        for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = 20;
        for (int c = 0x80; c < 0x100; ++c) t[static_cast<size_t>(c)] = 5;
        const std::string_view by_frequency = " etaoinsrhldcumfpgwybvkxjqz";
        for (size_t i = 0; i < by_frequency.size(); ++i) {
            t[static_cast<unsigned char>(by_frequency[i])] = static_cast<unsigned char>(250 - 8 * i);
        }
        return t;
    }();
    return table[c];
}

// Plain substring search. Scanning with memchr for the needle's rarest byte, then comparing,
// touches far fewer candidates than scanning for its first byte: keywords are searched through
// megabytes of HTML once per rule.
bool contains(std::string_view haystack, std::string_view needle)
{
    const size_t m = needle.size();
    if (m == 0) return true;
    if (haystack.size() < m) return false;
    // Index of the needle's least common byte; the strict comparison keeps the first one on a tie.
    // In "invoice" the "v" scores 82, below "c" at 154, so rare becomes 2.
    size_t rare = 0;
    for (size_t i = 1; i < m; ++i) {
        if (byte_commonness(static_cast<unsigned char>(needle[i])) <
            byte_commonness(static_cast<unsigned char>(needle[rare])))
            rare = i;
    }
    const char* p = haystack.data() + rare;
    // One past the last place the rare byte can sit with the rest of the needle still inside the
    // haystack. With 10 bytes of haystack, a needle of 7 and rare 2, end is offset 6: candidates
    // start at 0 to 3, and the comparison below cannot read outside the buffer.
    const char* const end = haystack.data() + haystack.size() - (m - 1 - rare);
    while (p < end) {
        auto q = static_cast<const char*>(std::memchr(p, needle[rare], static_cast<size_t>(end - p)));
        if (!q) return false;
        const char* candidate = q - rare;
        // Comparing the two end bytes first rejects most false candidates without a call to
        // memcmp.
        if (candidate[0] == needle[0] && candidate[m - 1] == needle[m - 1] &&
            std::memcmp(candidate, needle.data(), m) == 0)
            return true;
        // Moves on by one byte, not by the needle length, so overlapping candidates are not
        // missed.
        p = q + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Message texts

std::string rule_text(const InboxMessage& message, bool html_body)
{
    std::string joined;
    auto add = [&](std::string_view part) {
        part = trim_view(part);
        if (part.empty()) return;
        // The line break keeps the last word of one part from fusing with the first word of the
        // next.
        if (!joined.empty()) joined.push_back('\n');
        joined.append(part);
    };
    add(message.subject_text());
    add(message.preview_text());
    // The body of an HTML message is added only on request; a plain-text body is added in both
    // modes.
    if (html_body || !message.is_html()) add(message.body());
    return normalise_for_matching(joined);
}

// Compares byte for byte. Callers pass trimmed, lower-cased values, so a list entry has to be
// stored in that form to be found.
bool listed(const std::vector<std::string>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// ---------------------------------------------------------------------------------------------
// Address search

// A whole-match callback; returning false ends the search.
using MatchSink = std::function<bool(std::string_view)>;

// The built-in pattern by hand, in one linear pass. PCRE2's interpreter (all there is when JIT
// is unavailable) tries every start inside a long run of address characters and rescans the
// run each time: a body of 200 KB of letters then "@b.c" takes over a minute, and the match
// limit does not stop it because it counts per start. Here every start inside a run shares one
// outcome, so each run is read once.
// Case-insensitive letters include the two non-ASCII code points that fold onto ASCII ones
// (U+017F to s, U+212A to k), as the regex engine does.
enum class AddressClass { Local, Domain, Letter };

// Bit per class for each ASCII byte.
const std::array<unsigned char, 128>& address_class_table()
{
    static const std::array<unsigned char, 128> table = [] {
        std::array<unsigned char, 128> t{};
        // The enum values serve as bit positions: Local is 1, Domain 2 and Letter 4, so a letter
        // holds 7, a digit, dot or hyphen 3, and "_", "%" or "+" just 1.
        const unsigned char all = 1u << static_cast<int>(AddressClass::Local) |
                                  1u << static_cast<int>(AddressClass::Domain) |
                                  1u << static_cast<int>(AddressClass::Letter);
        const unsigned char local_domain = 1u << static_cast<int>(AddressClass::Local) |
                                           1u << static_cast<int>(AddressClass::Domain);
        // Upper-case ASCII letters lie 32 below their lower-case forms, so one pass fills both.
        for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = t[static_cast<size_t>(c - 32)] = all;
        for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = local_domain;
        t['.'] = t['-'] = local_domain;
        t['_'] = t['%'] = t['+'] = 1u << static_cast<int>(AddressClass::Local);
        return t;
    }();
    return table;
}

// Returns how many bytes the class member at i takes, or 0 when there is none, so callers can use
// the result both as the test and as the step.
size_t class_member_length(std::string_view t, size_t i, AddressClass cls)
{
    if (i >= t.size()) return 0;
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) return (address_class_table()[c] >> static_cast<int>(cls)) & 1u;
    // These are the UTF-8 bytes of the two folding code points, two bytes here and three below.
    // Both count as letters and so belong to every class.
    if (c == 0xC5 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xBF) return 2;
    if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x84 &&
        static_cast<unsigned char>(t[i + 2]) == 0xAA)
        return 3;
    return 0;
}

void scan_default_addresses(std::string_view t, const MatchSink& sink)
{
    const size_t n = t.size();
    size_t p = 0;
    while (p < n) {
        if (class_member_length(t, p, AddressClass::Local) == 0) {
            ++p;
            continue;
        }
        const size_t start = p;
        size_t at = p;
        while (size_t k = class_member_length(t, at, AddressClass::Local)) at += k;
        // A run that does not end at "@" cannot hold a match from any start inside it, so the
        // whole run is skipped.
        if (at >= n || t[at] != '@') {
            p = at;
            continue;
        }
        // The greedy domain part backs off to the last "." that two letters follow.
        const size_t domain = at + 1;
        size_t dot = std::string_view::npos;
        size_t q = domain;
        while (size_t k = class_member_length(t, q, AddressClass::Domain)) {
            // The dot needs at least one domain character before it, which is why a dot directly
            // after "@" is passed over.
            if (q > domain && t[q] == '.') {
                size_t l1 = class_member_length(t, q + 1, AddressClass::Letter);
                if (l1 && class_member_length(t, q + 1 + l1, AddressClass::Letter)) dot = q;
            }
            q += k;
        }
        if (dot == std::string_view::npos) {
            p = at;
            continue;
        }
        size_t end = dot + 1;
        while (size_t k = class_member_length(t, end, AddressClass::Letter)) end += k;
        if (!sink(t.substr(start, end - start))) return;
        // Continues behind the match, so reported addresses never overlap.
        p = end;
    }
}

// Backtracking limits for configured patterns: generous for an address pattern, small enough
// that a catastrophic one gives up quickly on a large body.
constexpr uint32_t REGEX_MATCH_LIMIT = 1'000'000;
// This limit and the heap limit bind the interpreter; JIT-compiled matching is held by the match
// limit and by the size of its own stack.
constexpr uint32_t REGEX_DEPTH_LIMIT = 10'000;
constexpr uint32_t REGEX_HEAP_LIMIT_KIB = 20'000;
constexpr size_t REGEX_CACHE_SIZE = 16;

// Owns both PCRE2 objects, hence no copying, which would free them twice. The free functions
// accept null, so a pattern that failed to compile is destroyed the same way.
struct CompiledPattern {
    pcre2_code* code = nullptr;  // null when the pattern does not compile
    pcre2_match_data* data = nullptr;
    CompiledPattern() = default;
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
    ~CompiledPattern()
    {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
};

// Per thread, so the match data and JIT stack are never shared.
class RegexCache {
public:
    RegexCache()
    {
        context_ = pcre2_match_context_create(nullptr);
        // Without a context pcre2_match still runs, with the library's default limits and stack.
        if (context_) {
            pcre2_set_match_limit(context_, REGEX_MATCH_LIMIT);
            pcre2_set_depth_limit(context_, REGEX_DEPTH_LIMIT);
            pcre2_set_heap_limit(context_, REGEX_HEAP_LIMIT_KIB);
            jit_stack_ = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
            // With a null callback the last argument is taken as the stack itself. Matches through
            // this context then share it, so one context must not serve two threads at once.
            if (jit_stack_) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
        }
    }
    RegexCache(const RegexCache&) = delete;
    RegexCache& operator=(const RegexCache&) = delete;
    ~RegexCache()
    {
        patterns_.clear();
        pcre2_jit_stack_free(jit_stack_);
        pcre2_match_context_free(context_);
    }

    // The reference stays valid until a later call empties the cache. Growing the map does not
    // disturb it, because the map holds pointers. A sink running under scan_regex must therefore
    // not start a search with a different pattern.
    const CompiledPattern& get(std::string_view pattern)
    {
        std::string key(pattern);
        auto it = patterns_.find(key);
        if (it != patterns_.end()) return *it->second;
        // A full cache is emptied as a whole instead of tracking use: the seventeenth distinct
        // pattern drops the sixteen before it.
        if (patterns_.size() >= REGEX_CACHE_SIZE) patterns_.clear();
        auto compiled = std::make_unique<CompiledPattern>();
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_MATCH_INVALID_UTF lets a body with broken UTF-8 be searched around the bad bytes,
        // where plain UTF mode would return an error for the text.
        compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                                       &error, &offset, nullptr);
        if (compiled->code) {
            pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);  // the interpreter serves if JIT is absent
            compiled->data = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
            // Without match data the pattern cannot be run, so it is treated like one that does
            // not compile.
            if (!compiled->data) {
                pcre2_code_free(compiled->code);
                compiled->code = nullptr;
            }
        }
        // Failed patterns are stored too, with a null code, so a bad pattern is not compiled again
        // for each message while it stays cached.
        return *patterns_.emplace(std::move(key), std::move(compiled)).first->second;
    }

    pcre2_match_context* context() const { return context_; }

private:
    std::unordered_map<std::string, std::unique_ptr<CompiledPattern>> patterns_;
    pcre2_match_context* context_ = nullptr;
    pcre2_jit_stack* jit_stack_ = nullptr;
};

RegexCache& regex_cache()
{
    static PerThread<RegexCache> cache;
    return cache.get();
}

void scan_regex(std::string_view t, std::string_view pattern, const MatchSink& sink)
{
    RegexCache& cache = regex_cache();
    const CompiledPattern& compiled = cache.get(pattern);
    if (!compiled.code) return;
    auto subject = reinterpret_cast<PCRE2_SPTR>(t.data());
    size_t offset = 0;
    // The bound is inclusive because a pattern may match the empty string at the very end of the
    // text.
    while (offset <= t.size()) {
        int rc = pcre2_match(compiled.code, subject, t.size(), offset, 0, compiled.data, cache.context());
        // No match, a limit reached or any other error: no further matches.
        if (rc < 0) return;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(compiled.data);
        size_t begin = ov[0], end = ov[1];
        // A pattern using \K inside a lookahead can report a start beyond its end; such a match is
        // not passed on, as the subtraction would wrap around.
        if (begin <= end && end <= t.size()) {
            if (!sink(t.substr(begin, end - begin))) return;
        }
        if (end > offset && end <= t.size()) {
            offset = end;
        } else {
            // An empty match: step over one character so the search moves on.
            ++offset;
            while (offset < t.size() && (static_cast<unsigned char>(t[offset]) & 0xC0) == 0x80) ++offset;
        }
    }
}

void for_each_address_match(std::string_view text, std::string_view pattern, const MatchSink& sink)
{
    // The built-in pattern is recognised by exact text. Changing it means changing
    // scan_default_addresses as well, and a configured pattern that differs by one character goes
    // to PCRE2.
    if (pattern.empty() || pattern == DEFAULT_ADDRESS_PATTERN) {
        scan_default_addresses(text, sink);
    } else {
        scan_regex(text, pattern, sink);
    }
}

// Subject-root helpers.
std::string_view without_leading_tag(std::string_view text)
{
    // "[x]" is the shortest tag, and an empty "[]" or an unclosed bracket is left in place. The
    // remainder is trimmed so that subject_root finds a reply prefix at its first character.
    if (text.size() < 3 || text[0] != '[') return text;
    size_t close = text.find(']', 1);
    if (close == std::string_view::npos || close == 1) return text;
    return trim_view(text.substr(close + 1));
}

}  // namespace

std::string sender_address(const InboxMessage& message)
{
    return trim_lower(message.sender_text());
}

std::unordered_set<std::string> recipient_addresses(const InboxMessage& message)
{
    std::unordered_set<std::string> out;
    // Iterating over pointers avoids copying the two lists. An address present in both ends up in
    // the set once.
    for (const auto* list : {&message.to, &message.cc}) {
        for (const auto& address : *list) {
            if (auto a = trim_lower(address); !a.empty()) out.insert(std::move(a));
        }
    }
    return out;
}

std::string normalise_for_matching(std::string_view text)
{
    // Lower-casing comes first because it may change the byte length; the loop and the capacity
    // then work on the final bytes. As a whole, "R&D, Q/A" becomes "r and d q and a".
    const std::string lowered = to_lower(text);
    const auto& space = ascii_space_table();
    CollapsingWriter out(lowered.size());
    const std::string_view t = lowered;
    size_t i = 0;
    while (i < t.size()) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
            // The sign becomes a word of its own even without spaces around it, so "a+b" and "a
            // and b" normalise alike.
            if (c == '&' || c == '+' || c == '/') {
                out.separator();
                out.put("and");
                out.separator();
            } else if (space[c] || is_keyword_punctuation(c)) {
                out.separator();
            } else {
                out.put(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        utf8proc_int32_t cp;
        size_t n = decode_code_point(t, i, cp);
        std::string_view bytes = t.substr(i, n);
        // Bytes with a negative cp are never taken for white space; they are copied through
        // unchanged.
        if (cp >= 0 && is_space_bytes(bytes)) {
            out.separator();
        } else {
            out.put(bytes);
        }
        i += n;
    }
    return out.take();
}

std::string without_joiners(std::string_view normalised)
{
    const std::string_view t = normalised;
    const auto& space = ascii_space_table();
    CollapsingWriter out(t.size());
    bool previous_is_word = false;
    size_t i = 0;
    while (i < t.size()) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        // Expects lower-cased input. Word characters on either side protect the letters, so
        // "brand" and "andes" stay whole while "terms and conditions" becomes "terms conditions".
        if (c == 'a' && !previous_is_word && t.compare(i, 3, "and") == 0 && !is_word_at(t, i + 3)) {
            out.separator();
            previous_is_word = true;
            i += 3;
            continue;
        }
        if (c < 0x80) {
            if (space[c]) {
                out.separator();
                previous_is_word = false;
            } else {
                out.put(static_cast<char>(c));
                previous_is_word = is_ascii_word(c);
            }
            ++i;
            continue;
        }
        utf8proc_int32_t cp;
        size_t n = decode_code_point(t, i, cp);
        std::string_view bytes = t.substr(i, n);
        if (cp >= 0 && is_space_bytes(bytes)) {
            out.separator();
            previous_is_word = false;
        } else {
            out.put(bytes);
            previous_is_word = is_word_cp(cp);
        }
        i += n;
    }
    return out.take();
}

std::string full_text(const InboxMessage& message) { return rule_text(message, true); }

std::string special_text(const InboxMessage& message) { return rule_text(message, false); }

PreparedText PreparedText::from_normalised(std::string normalised)
{
    PreparedText p;
    // Must run before the move on the next line, which leaves the parameter without its text.
    p.no_joiners = without_joiners(normalised);
    p.normalised = std::move(normalised);
    return p;
}

std::string matched_keyword(const PreparedText& text, const ojson& keywords)
{
    if (!keywords.is_array() || keywords.empty()) return {};
    // Whether dropping joiners changed the text; worked out only if a keyword needs it.
    std::optional<bool> texts_equal;
    // The order of the list decides, not the position in the text: the first keyword that matches
    // by either route is returned.
    for (const auto& keyword : keywords) {
        if (!keyword.is_string()) continue;
        std::string written = trim(keyword.get_ref<const std::string&>());
        std::string normalised = normalise_for_matching(written);
        if (normalised.empty()) continue;
        // A plain substring test with no word boundaries, so "art" is also found inside "party".
        if (contains(text.normalised, normalised)) return written;
        // The second route makes joiners optional on both sides: the keyword "terms & conditions"
        // finds the text "terms conditions", and the keyword "terms conditions" finds "terms and
        // conditions".
        std::string bare = without_joiners(normalised);
        // A keyword made only of joiners, such as "&", has nothing left here, and an empty needle
        // would match every text.
        if (bare.empty()) continue;
        if (bare == normalised) {
            // The same search over the same text cannot find it a second time.
            if (!texts_equal) texts_equal = text.normalised == text.no_joiners;
            if (*texts_equal) continue;
        }
        if (contains(text.no_joiners, bare)) return written;
    }
    return {};
}

std::string matched_keyword(std::string_view text, const ojson& keywords)
{
    // Checked here as well so that a long text is not normalised for an empty list.
    if (!keywords.is_array() || keywords.empty()) return {};
    return matched_keyword(PreparedText::from_normalised(normalise_for_matching(text)), keywords);
}

std::string subject_root(std::string_view subject)
{
    static constexpr std::string_view PREFIXES[] = {"re:", "fw:", "fwd:", "sv:", "wg:", "antwort:"};
    std::string_view text = without_leading_tag(trim_view(subject));
    // One round can remove several prefixes, since each is tried on what the previous one left.
    // "[Ext] Re: FW: Re: [T-1] Offer" loses its tag, then "Re:" and "FW:" in the first round and
    // "Re:" in the second; the third removes nothing and ends the loop, and the last tag goes
    // below, leaving "offer". The cap of six bounds the work on long chains.
    for (int round = 0; round < 6; ++round) {
        bool removed = false;
        for (std::string_view prefix : PREFIXES) {
            if (starts_with_ci(text, prefix)) {
                text = trim_view(text.substr(prefix.size()));
                removed = true;
            }
        }
        if (!removed) break;
    }
    return to_lower(without_leading_tag(text));
}

std::vector<std::string> address_matches(std::string_view text, std::string_view pattern)
{
    std::vector<std::string> out;
    for_each_address_match(text, pattern, [&](std::string_view m) {
        // Copies each match, so the results do not depend on the lifetime of text.
        out.emplace_back(m);
        return true;
    });
    return out;
}

std::optional<std::string> extract_customer_address(const ExtractionView& extraction, std::string_view sender,
                                                    std::string_view subject,
                                                    const std::vector<std::string_view>& texts)
{
    if (!extraction.is_object || !extraction.enabled || !extraction.has_rules) return std::nullopt;

    // Only the message side is lower-cased here. The rules are compared as they stand, so a rule
    // containing a capital would not match.
    const std::string from = trim_lower(sender);
    const std::string topic = trim_lower(subject);
    // The subject must be one of the rules, as the Sticky page promises ("exactly matches",
    // ignoring capitals and surrounding spaces); a sender need only contain one.
    const bool applies =
        std::any_of(extraction.sender_rules.begin(), extraction.sender_rules.end(),
                    [&](const std::string& r) { return from.find(r) != std::string::npos; }) ||
        listed(extraction.subject_rules, topic);
    if (!applies) return std::nullopt;

    // Holds views only; the caller's texts must outlive the search.
    std::vector<std::string_view> searched;
    for (std::string_view t : texts) {
        if (!is_blank(t)) searched.push_back(t);
    }
    if (searched.empty()) return std::nullopt;

    const std::string_view pattern =
        extraction.pattern.empty() ? DEFAULT_ADDRESS_PATTERN : std::string_view(extraction.pattern);
    std::optional<std::string> found;
    for (std::string_view t : searched) {
        for_each_address_match(t, pattern, [&](std::string_view m) {
            std::string candidate = trim_lower(m);
            // In this callback true means keep looking and false means stop with the address
            // found.
            if (candidate.empty()) return true;
            size_t at = candidate.rfind('@');
            // A configured pattern may match something without "@"; the whole match is then tested
            // as a domain. The test is for equality, so ignoring "example.com" does not ignore
            // "mail.example.com".
            std::string domain = at == std::string::npos ? candidate : candidate.substr(at + 1);
            if (listed(extraction.ignored_domains, domain) || candidate == from ||
                listed(extraction.platform_senders, candidate))
                return true;
            found = std::move(candidate);
            return false;
        });
        // Earlier texts win: a later one is searched only if those before it gave no acceptable
        // address.
        if (found) break;
    }
    return found;
}

std::string customer_address(const InboxMessage& message, const ExtractionView& extraction)
{
    return extract_customer_address(extraction, sender_address(message), message.subject_text(),
                                    {message.body(), message.preview_text()})
        .value_or(std::string());
}

bool sticky_exclusion_matches(std::string_view sender, const std::vector<std::string>& patterns)
{
    const std::string who = trim_lower(sender);
    if (who.empty()) return false;
    size_t at = who.rfind('@');
    // A view into who, which must stay alive and unchanged through the loop. It is empty when the
    // sender has no "@".
    const std::string_view domain = at == std::string::npos ? std::string_view() : std::string_view(who).substr(at + 1);
    for (const auto& entry : patterns) {
        const std::string p = trim_lower(entry);
        if (p.empty()) continue;
        const bool has_at = p.find('@') != std::string::npos;
        const bool begins = p.front() == '@';
        const bool ends = p.back() == '@';
        bool hit;
        if (has_at && !begins && !ends) {
            hit = p == who;
        } else if (begins) {
            hit = who.ends_with(p);
        } else if (ends) {
            hit = who.starts_with(p);
        } else {
            // p is not empty here, so a sender without a domain cannot match by accident.
            hit = p == domain;
        }
        if (hit) return true;
    }
    return false;
}

MessageIdentity message_identity(const InboxMessage& message, const ConfigView& config)
{
    MessageIdentity id;
    id.sender = sender_address(message);
    if (!message.customer.empty()) id.customer = message.customer;

    // A platform sender without an extracted customer leaves effective_sender empty. Such a
    // message gets no sender key, and a thread key only if it has a conversation id, so unrelated
    // customers writing through one platform are not tied together.
    if (id.customer) {
        id.effective_sender = *id.customer;
    } else if (!listed(config.extraction.platform_senders, id.sender)) {
        id.effective_sender = id.sender;
    }

    const std::string conversation = trim(message.conversation_id ? *message.conversation_id : std::string());
    if (id.customer) {
        id.thread_key = "thread:extracted:" + *id.customer;
    } else if (!conversation.empty()) {
        id.thread_key = "thread:" + conversation;
    } else if (!id.effective_sender.empty()) {
        id.thread_key = "thread:" + subject_root(message.subject_text()) + "|" + id.effective_sender;
    }
    if (!id.effective_sender.empty()) id.sender_key = "sender:" + id.effective_sender;

    // Falls back to the real sender so that an exclusion can still clear the conversation key of a
    // platform message.
    const std::string& tested = id.effective_sender.empty() ? id.sender : id.effective_sender;
    if (sticky_exclusion_matches(tested, config.sticky_ignore)) {
        // Only the keys are emptied; the sender, customer and effective sender remain for the
        // caller.
        id.thread_key.clear();
        id.sender_key.clear();
    }
    return id;
}

}  // namespace sortwell
