#include "control_panel/activity_log_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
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

bool all_ascii(std::string_view s)
{
    unsigned char acc = 0;
    for (char c : s) acc |= static_cast<unsigned char>(c);
    return acc < 0x80;
}

// Code points whose lower-case form is ASCII (İ → i, the Kelvin sign → k): with them, a line
// can match an ASCII search without holding its letters.
bool folds_to_ascii(char32_t cp)
{
    return cp == 0x130 || cp == 0x212A;
}

// Well-formed UTF-8 with no code point that lower-cases to ASCII.
bool plain_utf8(std::string_view s)
{
    if (all_ascii(s)) return true;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = sequence_at(s, i, cp);
        if (n == 0 || folds_to_ascii(cp)) return false;
        i += n;
    }
    return true;
}

bool valid_utf8(std::string_view s)
{
    if (all_ascii(s)) return true;
    for (std::size_t i = 0; i < s.size();) {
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

void ascii_lower_into(std::string_view in, std::string& out)
{
    out.resize(in.size());
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = src[i];
        dst[i] = static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) ? 32 : 0));
    }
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

// Whether a top-level text field of the line ("subject", "summary", "matched_rule", "assignee",
// "forward_to") holds something other than a string or null. Conservative: any such key
// anywhere in the line followed by another kind of value counts.
bool has_non_text_field(std::string_view line)
{
    static constexpr std::array<std::string_view, 5> keys = {"\"subject\"", "\"summary\"", "\"matched_rule\"",
                                                             "\"assignee\"", "\"forward_to\""};
    auto skip_space = [&](std::size_t p) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r' || line[p] == '\n')) ++p;
        return p;
    };
    for (std::string_view key : keys) {
        for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
            std::size_t p = skip_space(at + key.size());
            if (p >= line.size() || line[p] != ':') continue;
            p = skip_space(p + 1);
            if (p < line.size() && line[p] != '"' && line[p] != 'n') return true;
        }
    }
    return false;
}

}  // namespace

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
    ojson entry = ojson::parse(line, nullptr, /*allow_exceptions=*/false);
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
    std::string best, best_numeric;
    std::size_t i = 0;
    while (i < needle_.size()) {
        while (i < needle_.size() && key_separator(static_cast<unsigned char>(needle_[i]))) ++i;
        const std::size_t start = i;
        while (i < needle_.size() && !key_separator(static_cast<unsigned char>(needle_[i]))) ++i;
        const std::string_view run = std::string_view(needle_).substr(start, i - start);
        // The sender reads "x via y": a run inside "via" may come from those words alone.
        if (run.empty() || std::string_view("via").find(run) != std::string_view::npos) continue;
        std::string& slot = numeric_only(run) ? best_numeric : best;
        if (run.size() > slot.size()) slot = std::string(run);
    }
    if (!best.empty()) {
        key_ = std::move(best);
    } else if (!best_numeric.empty()) {
        key_ = std::move(best_numeric);
        check_fields_ = true;
    }
}

bool SearchMatcher::may_match(std::string_view line) const
{
    if (key_.empty()) return true;
    ascii_lower_into(line, lowered_);
    if (lowered_.find(key_) != std::string::npos) return true;
    // Lines where a field's text may differ from its bytes in the line.
    if (line.find('\\') != std::string_view::npos) return true;
    if (!plain_utf8(line)) return true;
    return check_fields_ && has_non_text_field(line);
}

bool SearchMatcher::matches(const ojson& entry) const
{
    return needle_.empty() || entry_search_text(entry).find(needle_) != std::string::npos;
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

void LogTail::read_backwards(const LogFile& file, std::uint64_t size)
{
    Buffers& b = *buffers_;
    b.next_line();
    committed_ = 0;
    bool tail_seen = false;  // passed the last line break of the file
    std::uint64_t pos = size;
    while (pos > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_BYTES, pos));
        pos -= n;
        b.block.resize(n);
        if (file.read_at(pos, b.block.data(), n) != n) throw ShortRead{};
        std::string_view block(b.block);
        std::size_t end = n;  // block[0, end) is not yet assigned to a line
        for (std::size_t nl = block.substr(0, end).rfind('\n'); nl != std::string_view::npos;
             nl = nl == 0 ? std::string_view::npos : block.substr(0, nl).rfind('\n')) {
            const std::string_view part = block.substr(nl + 1, end - nl - 1);
            std::string_view line = part;
            if (!b.carry.empty() || b.overflow) {
                b.add(part, /*in_front=*/true);
                line = b.carry;
            }
            if (!tail_seen) {
                tail_seen = true;
                committed_ = pos + nl + 1;
                set_pending(line);
            } else if (!b.overflow) {
                if (auto entry = take(line)) {
                    kept_.push_front(std::move(*entry));
                    if (kept_.size() >= capacity_) return;
                }
            }
            b.next_line();
            end = nl;
        }
        b.add(block.substr(0, end), /*in_front=*/true);
    }
    // The first line of the file.
    if (!tail_seen) {
        set_pending(b.carry);
    } else if (!b.overflow && !b.carry.empty() && kept_.size() < capacity_) {
        if (auto entry = take(b.carry)) kept_.push_front(std::move(*entry));
    }
    b.next_line();
}

bool LogTail::read_forwards(const LogFile& file, std::uint64_t size)
{
    Buffers& b = *buffers_;
    b.next_line();
    bool taken = false;
    std::optional<ojson> pending_before = std::move(pending_);
    std::uint64_t pos = committed_;
    while (pos < size) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_BYTES, size - pos));
        b.block.resize(n);
        if (file.read_at(pos, b.block.data(), n) != n) throw ShortRead{};
        std::string_view block(b.block);
        std::size_t start = 0;
        for (std::size_t nl = block.find('\n'); nl != std::string_view::npos; nl = block.find('\n', start)) {
            const std::string_view part = block.substr(start, nl - start);
            std::string_view line = part;
            if (!b.carry.empty() || b.overflow) {
                b.add(part, /*in_front=*/false);
                line = b.carry;
            }
            if (!b.overflow) {
                if (auto entry = take(line)) {
                    kept_.push_back(std::move(*entry));
                    if (kept_.size() > capacity_) kept_.pop_front();
                    taken = true;
                }
            }
            b.next_line();
            start = nl + 1;
            committed_ = pos + start;
        }
        b.add(block.substr(start), /*in_front=*/false);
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
