/*
 * Builds archive entries from recognised content only: what no rule accepts is dropped and counted
 * or replaced by a fixed mark. Line logs are streamed as a summary that lists the accepted items
 * and ends with a count of the rest, while small files become one document. JSON values pass
 * through two functions that call each other, one walking objects and arrays, the other applying
 * the rule found for a key. Read errors do not reach the archive; they give a fixed document or
 * end the list early.
 */
#include "control_panel/diagnostics_strict.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "control_panel/diagnostics_files.h"
#include "control_panel/diagnostics_regex.h"
#include "control_panel/diagnostics_strict_record.h"
#include "control_panel/diagnostics_strict_vocabulary.h"
#include "control_panel/diagnostics_text.h"

namespace sortwell::diagnostics::strict {

namespace {

// Lines equal to one of these are written out word for word, so an entry must be fixed text
// without any variable part.
constexpr std::array<std::string_view, 6> CONSOLE_EVENTS = {"Auth success",     "LOGIN REQUIRED",
                                                            "MARKED AS READ",   "No new emails.",
                                                            "Sortwell engine started.", "Sortwell engine stopped."};

const ojson& redacted()
{
    static const ojson r = std::string(REDACTED);
    return r;
}

// Declared ahead because apply_rule and redact_at call each other.
ojson redact_at(const ojson& value, int depth);

// Each case checks the value's type before using it; a value that does not fit its rule becomes
// the mark. `depth` is that of the object holding the member, so nested values go on with depth +
// 1.
ojson apply_rule(const KeyRule& rule, const ojson& value, int depth)
{
    switch (rule.rule) {
    case Rule::Sensitive: return redacted();
    case Rule::Number:
        if (value.is_number_integer()) {
            // Unsigned values are compared as unsigned: 18446744073709551615 read as a signed
            // 64-bit number would be -1 and could slip under the bound. A fraction is not an
            // integer and is redacted below.
            if (value.is_number_unsigned())
                return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(NUMBER_BOUND) ? value : redacted();
            const std::int64_t n = value.get<std::int64_t>();
            return n >= -NUMBER_BOUND && n <= NUMBER_BOUND ? value : redacted();
        }
        return redacted();
    case Rule::Boolean: return value.is_boolean() ? value : redacted();
    case Rule::Enumerated:
        return value.is_string() && enumerated_allows(rule, value.get_ref<const std::string&>()) ? value : redacted();
    case Rule::Reason: {
        if (!value.is_string()) return redacted();
        const auto category = reason_category(value.get_ref<const std::string&>());
        // Only the category is written, never the reason's own wording.
        return category ? ojson(std::string(*category)) : redacted();
    }
    case Rule::Code:
        return value.is_string() && is_graph_code(value.get_ref<const std::string&>()) ? value : redacted();
    case Rule::Error: return error_summary(value);
    case Rule::Map:
        // A map's names are data, so they are replaced by position: members "a" and "b" become
        // "entry_1" and "entry_2". A value that is not an object takes the general path below.
        if (value.is_object()) {
            ojson out = ojson::object();
            std::size_t n = 0;
            for (const auto& [name, member] : value.items())
                out["entry_" + std::to_string(++n)] = redact_at(member, depth + 1);
            return out;
        }
        return redact_at(value, depth + 1);
    case Rule::Container: return redact_at(value, depth + 1);
    case Rule::Days: {
        if (!value.is_array()) return redacted();
        ojson out = ojson::array();
        // Elements that are not accepted days are left out without a mark or count, so the list
        // may come out shorter or empty.
        for (const auto& d : value)
            if (d.is_string() && is_day(d.get_ref<const std::string&>())) out.push_back(d);
        return out;
    }
    case Rule::ClockTime:
        return value.is_string() && is_clock_time(value.get_ref<const std::string&>()) ? value : redacted();
    }
    // Reached only if the rule holds none of the values handled above; the member is then still
    // blanked.
    return redacted();
}

// Handles values by structure alone. Numbers, strings and other scalars come out as the mark,
// including those in arrays, because only a member's key can supply a rule that lets them through.
ojson redact_at(const ojson& value, int depth)
{
    // Parsed documents are bounded before they get here; this guards direct callers.
    if (depth > MAX_DEPTH) return redacted();
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const auto& member : value) out.push_back(redact_at(member, depth + 1));
        return out;
    }
    if (!value.is_object()) return redacted();
    ojson out = ojson::object();
    std::int64_t omitted = 0;
    for (const auto& [key, member] : value.items()) {
        const KeyRule* rule = rule_for(key);
        // An unknown member is only counted: its name could itself be data, so it is not written
        // either.
        if (!rule) {
            ++omitted;
            continue;
        }
        // Written under the rule's own spelling, not the one found in the file.
        out[std::string(rule->canonical)] = apply_rule(*rule, member, depth);
    }
    if (omitted > 0) out["omitted_fields"] = omitted;
    return out;
}

// Both patterns are anchored from ^ to \z, so extra text anywhere rejects the input. A supervisor
// line may go on with " | pid=12 | state=running" after its event, but a free-form remark there
// makes it fail.
struct Patterns {
    Pattern supervisor{
        "^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) \\| (START requested|START ok|STOP requested|STOP "
        "ok|STOP forced|STOP attempted but process still alive|RESTART requested)(?: \\| pid=(?:[0-9]+|None))?(?: \\| "
        "state=(?:running|stopped|crashed|starting|error))?\\z"};
    Pattern pid{"^[0-9]{1,10}\\s*\\z"};
};

const Patterns& patterns()
{
    static const Patterns p;
    return p;
}

// Stands for a file that could not be read or parsed; redacted_document stands for one whose kind
// or content is not accepted.
std::string omitted_document() { return indented_json(ojson{{"content", std::string(OMITTED_CONTENT)}}) + "\n"; }
std::string redacted_document() { return indented_json(ojson{{"content", std::string(REDACTED)}}) + "\n"; }

// What one call of a log summary hands to the archive, about.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

// A ".jsonl" log or a plain-text log as {"<list>": [...], "<count>": n}, one line at a time.
// The file is checked to be UTF-8 throughout before anything is written, as a malformed file
// gives the omitted content instead.
class LogSummary final : public EntryProducer {
public:
    enum class Kind { JsonLines, Supervisor, Console };

    LogSummary(std::filesystem::path base, std::filesystem::path relative, Kind kind)
        : base_(std::move(base)), relative_(std::move(relative)), kind_(kind)
    {
    }

    void open() override
    {
        // Stays Omitted until the whole file has passed the check, so both an early return and an
        // exception lead to the omitted document.
        stage_ = Stage::Omitted;
        list_written_ = false;
        omitted_ = 0;
        try {
            file_ = std::make_unique<SourceFile>(base_, relative_);
            reader_ = std::make_unique<LineReader>(*file_, MAX_LINE_BYTES);
            if (!all_utf8()) return;
            // The check has read to the end; the second pass that writes the items has to start
            // from the beginning.
            reader_->reset();
            stage_ = Stage::Head;
        } catch (const std::exception&) {
            stage_ = Stage::Omitted;
        }
    }

    // Moves through the stages: Omitted to Done, or Head to Items to Done. Each call before Done
    // returns true, and the first call after it ends the entry.
    bool next(std::string& out) override
    {
        switch (stage_) {
        case Stage::Omitted:
            out.append(omitted_document());
            stage_ = Stage::Done;
            return true;
        case Stage::Head:
            out.append("{\n  \"").append(list_name()).append("\": [");
            stage_ = Stage::Items;
            return true;
        case Stage::Items:
            // Many records a call: a call per record costs more than a small record does.
        {
            // The size is measured from here because `out` may already hold text. A piece can
            // exceed the limit by its last item.
            const std::size_t start = out.size();
            while (stage_ == Stage::Items && out.size() - start < PIECE_BYTES) next_item(out);
            return true;
        }
        case Stage::Done: return false;
        }
        return false;
    }

private:
    enum class Stage { Omitted, Head, Items, Done };

    // Reads one line and writes what it gives: a record or event, or nothing (counted); at the
    // end of the file, the close of the document.
    void next_item(std::string& out)
    {
        std::string_view line;
        bool had_newline = false;
        LineReader::Kind k;
        try {
            k = reader_->next(line, had_newline);
        } catch (const std::exception&) {
            // The archive must not fail on one file: the list ends where reading stopped.
            ++omitted_;
            // The head of the document is already handed over and cannot be taken back, so a read
            // error is treated as the end of the file and the JSON is still closed properly.
            k = LineReader::Kind::End;
        }
        if (k == LineReader::Kind::End) {
            // Without items the list closes on the same line. A console log of three unrecognised
            // lines gives "events": [] and "omitted_lines": 3.
            out.append(list_written_ ? "\n  ]" : "]");
            out.append(",\n  \"").append(count_name()).append("\": ").append(std::to_string(omitted_)).append("\n}\n");
            stage_ = Stage::Done;
            return;
        }
        if (k == LineReader::Kind::TooLong) {
            ++omitted_;
            return;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The separator is written before it is known whether the line gives an item. On failure,
        // cutting back to this mark removes it along with anything write_item had appended.
        const std::size_t mark = out.size();
        out.append(list_written_ ? ",\n    " : "\n    ");
        if (write_item(line, out)) {
            list_written_ = true;
        } else {
            out.resize(mark);
            ++omitted_;
        }
    }

    // Appends the item of one line, indented as a member of the list; false for a line that
    // gives none.
    bool write_item(std::string_view line, std::string& out)
    {
        std::optional<ojson> item;
        switch (kind_) {
        case Kind::JsonLines: return records_.write(line, 4, out);
        case Kind::Supervisor: item = supervisor_event(line); break;
        case Kind::Console: item = console_event(line); break;
        }
        if (!item) return false;
        // Shifts the item's later lines by four spaces to fit the list. Newlines inside JSON
        // strings are escaped, so each '\n' met here is layout.
        for (char c : indented_json(*item)) {
            out.push_back(c);
            if (c == '\n') out.append("    ");
        }
        return true;
    }

    std::string_view list_name() const { return kind_ == Kind::JsonLines ? "records" : "events"; }
    std::string_view count_name() const { return kind_ == Kind::JsonLines ? "omitted_records" : "omitted_lines"; }

    // Reads the whole file once without writing anything; an empty file passes.
    bool all_utf8()
    {
        std::string_view line;
        bool had_newline = false;
        for (;;) {
            switch (reader_->next(line, had_newline)) {
            case LineReader::Kind::End: return true;
            case LineReader::Kind::TooLong: break;  // counted as omitted later, whatever its bytes
            case LineReader::Kind::Line:
                if (!valid_utf8(line)) return false;
                break;
            }
        }
    }

    std::filesystem::path base_;
    std::filesystem::path relative_;
    Kind kind_;
    Stage stage_ = Stage::Omitted;
    std::unique_ptr<SourceFile> file_;
    std::unique_ptr<LineReader> reader_;
    RecordWriter records_;
    // Whether an item has been written: decides between a leading comma and none, and how the list
    // is closed.
    bool list_written_ = false;
    // Lines that gave no item, plus one if reading broke off.
    std::int64_t omitted_ = 0;
};

// Small files: read whole, the document made at once.
std::string small_file_text(const std::filesystem::path& base, const std::filesystem::path& relative)
{
    const std::string name = relative.filename().string();
    // Decided by name before the file is opened, so a file of another kind is not read at all.
    if (!name.ends_with(".json") && name != "router.pid") return redacted_document();
    try {
        SourceFile file(base, relative);
        std::string text;
        if (!read_whole(file, MAX_DOCUMENT_BYTES, text) || !valid_utf8(text)) return omitted_document();
        if (name == "router.pid") {
            Match m;
            if (patterns().pid.search(text, 0, m) != Pattern::Result::Found) return redacted_document();
            // The pattern allows at most ten digits, so std::stoll cannot overflow; it stops at
            // the trailing white space.
            return indented_json(ojson{{"pid", std::stoll(text)}}) + "\n";
        }
        ojson doc;
        // Too deep and malformed are treated alike here; there is no fallback to masking the raw
        // text.
        if (parse_bounded(text, doc) != ParseOutcome::Parsed) return omitted_document();
        return indented_json(redact_json(doc)) + "\n";
    } catch (const std::exception&) {
        return omitted_document();
    }
}

// Reads the file in next(), not in open(), and gives its document as one piece.
class SmallFile final : public EntryProducer {
public:
    SmallFile(std::filesystem::path base, std::filesystem::path relative)
        : base_(std::move(base)), relative_(std::move(relative))
    {
    }
    void open() override { done_ = false; }
    bool next(std::string& out) override
    {
        if (done_) return false;
        out.append(small_file_text(base_, relative_));
        done_ = true;
        return true;
    }

private:
    std::filesystem::path base_;
    std::filesystem::path relative_;
    bool done_ = false;
};

}  // namespace

ojson redact_json(const ojson& value) { return redact_at(value, 1); }

// At most the HTTP status leaves the error; its text does not. A value that is not a string, or a
// string without a recognised status, gives "details_omitted".
ojson error_summary(const ojson& value)
{
    if (value.is_string())
        if (const auto status = graph_error_status(value.get_ref<const std::string&>()))
            return ojson{{"category", "graph_error"}, {"http_status", *status}};
    return ojson{{"category", "details_omitted"}};
}

std::optional<ojson> supervisor_event(std::string_view line)
{
    Match m;
    if (patterns().supervisor.search(line, 0, m) != Pattern::Result::Found) return std::nullopt;
    // Only the time and the event are kept, and the event is one of the pattern's fixed phrases;
    // pid and state are checked but not written.
    return ojson{{"timestamp", std::string(m.groups[0])}, {"event", std::string(m.groups[1])}};
}

std::optional<ojson> console_event(std::string_view line)
{
    if (std::find(CONSOLE_EVENTS.begin(), CONSOLE_EVENTS.end(), line) != CONSOLE_EVENTS.end()) return ojson{{"event", std::string(line)}};
    // A line that is no known event may still count as an error with a recognised status. Any
    // other line gives nothing, and the log summary counts it as omitted.
    ojson summary = error_summary(ojson(std::string(line)));
    if (summary["category"] == "graph_error") return summary;
    return std::nullopt;
}

// Names are compared exactly, including case. Whatever matches none of these tests goes to
// SmallFile, which does its own check of the name.
std::unique_ptr<EntryProducer> file_entry(const std::filesystem::path& base, const std::filesystem::path& relative)
{
    const std::string name = relative.filename().string();
    if (name.ends_with(".jsonl"))
        return std::make_unique<LogSummary>(base, relative, LogSummary::Kind::JsonLines);
    if (name == "supervisor.log") return std::make_unique<LogSummary>(base, relative, LogSummary::Kind::Supervisor);
    if (name == "router_errors.log") return std::make_unique<LogSummary>(base, relative, LogSummary::Kind::Console);
    return std::make_unique<SmallFile>(base, relative);
}

std::string safe_file_text(const std::filesystem::path& base, const std::filesystem::path& relative)
{
    std::unique_ptr<EntryProducer> entry = file_entry(base, relative);
    std::string out;
    try {
        entry->open();
        while (entry->next(out)) {
        }
    } catch (const std::exception&) {
        // Whatever `out` had collected before the failure is dropped, so the caller gets either
        // the full text or the omitted document.
        return omitted_document();
    }
    return out;
}

}  // namespace sortwell::diagnostics::strict
