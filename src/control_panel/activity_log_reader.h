#pragma once
// Reading the routing log for the activity panel. The log only ever grows (hundreds of entries
// a day, for years) and the panel looks at it every two seconds on the GUI thread, so nothing
// here reads the whole file more than once:
// - the recent entries are read backwards from the end, in blocks, until enough are found;
// - a search reads the file once (newest first, stopping as soon as it has enough matches),
//   then only what was appended since;
// - only as many entries are kept as a result list shows.
// Every reader skips blank and broken lines and manual action entries ("ui_action" true).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_panel/activity_log_file.h"
#include "core/json_util.h"

namespace sortwell::activity {

// A line longer than this is not an entry this system wrote; it is skipped like a broken one,
// so that one bad line cannot make the panel hold an unbounded amount of memory.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 8u << 20;

// The entry on one line of the log, when it is one the panel shows: the line (undecodable bytes
// dropped, trimmed) parses to an object whose "ui_action" is not true.
std::optional<ojson> parse_log_line(std::string_view line);

// The last `limit` entries the panel shows, in file order. A missing or unreadable log: none.
std::vector<ojson> read_recent_entries(std::size_t limit, const std::optional<std::filesystem::path>& path = {});
// Every entry the panel shows, in file order (reads the whole file).
std::vector<ojson> read_all_entries(const std::optional<std::filesystem::path>& path = {});

// Decides whether an entry matches a search, and rules out most lines of the log without
// parsing them. `needle` is compared with entry_search_text(), both lower-cased.
class SearchMatcher {
public:
    explicit SearchMatcher(std::string_view needle);

    const std::string& needle() const { return needle_; }
    // False only when the entry on this raw line cannot match (the line may still be broken).
    bool may_match(std::string_view line) const;
    bool matches(const ojson& entry) const;
    // Calls `visit` with each line of `lines` that may match, in file order or, with
    // `newest_first`, backwards, until it returns false. `lines` holds whole lines, each ending
    // in a line break. One pass over a block of lines, much quicker than a look at each line.
    void scan(std::string_view lines, bool newest_first, const std::function<bool(std::string_view)>& visit) const;

    // The part of the needle looked for in raw lines ("" when every line must be parsed).
    const std::string& key() const { return key_.text; }

private:
    // The key, found in raw text ignoring ASCII case; or, for a needle without ASCII, one of
    // its characters in every form that lower-cases to it.
    struct Key {
        std::string text;       // lower-case
        std::size_t anchor = 0;  // its least common byte
        char lower = 0, upper = 0;
        std::vector<std::string> variants;  // a character's forms, found as they are

        Key() = default;
        explicit Key(std::string text);
        // The first offset at or after `from` where the key stands, npos when none.
        std::size_t find(std::string_view hay, std::size_t from) const;
        bool at(std::string_view hay, std::size_t start) const;
    };

    std::string needle_;
    Key key_;
    bool numeric_key_ = false;  // the key could be part of a number's text
    bool via_key_ = false;      // the key could come from the " via " of a sender
    mutable std::vector<std::size_t> starts_;
};

// The newest entries of the log that match a search (all entries for an empty search), kept
// up to date by reading only what was appended. Starts over when the file shrinks or is
// replaced.
class LogTail {
public:
    // `capacity`: how many of the newest matches to keep. `path`: the routing log of the data
    // directory at each refresh when not given.
    LogTail(std::string_view needle, std::size_t capacity, std::optional<std::filesystem::path> path = {});
    ~LogTail();
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;

    // Looks at the file and reads what is new. Returns true when the kept entries changed.
    // A missing or unreadable log holds no entries.
    bool refresh();
    // The newest `n` kept entries (at most the capacity), in file order.
    std::vector<ojson> newest(std::size_t n) const;
    std::size_t size() const { return kept_.size() + (pending_ ? 1 : 0); }

    std::size_t capacity() const { return capacity_; }
    const SearchMatcher& matcher() const { return matcher_; }
    // The stamp of the log as last read.
    const LogStamp& stamp() const { return stamp_; }

private:
    struct Buffers;

    void reset();
    void read_backwards(const LogFile& file, std::uint64_t size);
    // Reads what was appended; returns true when the kept entries changed.
    bool read_forwards(const LogFile& file, std::uint64_t size);
    // The entry of a complete line when it matches.
    std::optional<ojson> take(std::string_view line) const;
    // The same for a line the matcher's scan already let through.
    std::optional<ojson> take_candidate(std::string_view line) const;
    void set_pending(std::string_view unterminated);
    void remember_tail(const LogFile& file);
    bool tail_unchanged(const LogFile& file) const;
    std::filesystem::path current_path() const;

    SearchMatcher matcher_;
    std::size_t capacity_;
    std::optional<std::filesystem::path> path_;

    bool started_ = false;
    LogStamp stamp_;
    std::uint64_t committed_ = 0;   // offset just after the last complete line read
    std::string tail_bytes_;        // the bytes just before `committed_`, to notice a rewrite
    std::deque<ojson> kept_;        // newest matches of complete lines, oldest first
    std::optional<ojson> pending_;  // a matching last line without its line break yet
    std::unique_ptr<Buffers> buffers_;
};

// The panel's view of the log: the entries to show for a search text and a limit, read
// incrementally. Asking again when the file has not changed costs one look at the file.
class ActivityLog {
public:
    explicit ActivityLog(std::optional<std::filesystem::path> path = {});
    ~ActivityLog();

    // Without a search: the last `limit` entries. With one: the last `limit` entries whose
    // search text contains it (trimmed and lower-cased here). In file order (oldest first).
    const std::vector<ojson>& entries(std::string_view search, std::size_t limit);
    // The last `limit` entries without a search (the count the panel shows while the user is
    // reading in the middle of the list).
    const std::vector<ojson>& recent(std::size_t limit) { return entries({}, limit); }

    // The stamp of the log as last read (file identity, size and time of the last write).
    LogStamp stamp() const;

private:
    struct View {
        std::unique_ptr<LogTail> tail;
        std::size_t limit = 0;
        std::vector<ojson> shown;
    };
    const std::vector<ojson>& serve(View& view, std::string_view needle, std::size_t limit);

    std::optional<std::filesystem::path> path_;
    View recent_;
    View search_;
    const LogTail* last_ = nullptr;
};

}  // namespace sortwell::activity
