#include "control_panel/diagnostics_strict.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "control_panel/diagnostics_files.h"
#include "control_panel/diagnostics_regex.h"
#include "control_panel/diagnostics_text.h"
#include "core/clock.h"

namespace sortwell::diagnostics::strict {

namespace {

constexpr std::int64_t NUMBER_BOUND = 1'000'000'000'000;

enum class Rule { Sensitive, Number, Boolean, Enumerated, Reason, Code, Error, Container, Map, Days, ClockTime };

struct KeyRule {
    std::string_view canonical;
    Rule rule;
    std::vector<std::string_view> allowed;  // Enumerated: the texts kept
};

std::vector<KeyRule> vocabulary()
{
    std::vector<KeyRule> v;
    for (auto k : {"auth_code", "user_code", "device_code", "access_token", "refresh_token", "id_token", "token", "secret",
                   "client_secret", "password", "passwd", "pwd", "authorization", "credential", "api_key", "subject",
                   "original_subject", "subject_key", "email", "from", "to", "cc", "bcc", "forward_to", "shared_inbox",
                   "message_id", "conversation_id", "internet_message_id", "body", "body_preview", "response",
                   "response_body", "payload", "summary", "engine_note", "auth_message", "name", "client_id",
                   "tenant_id", "assignee", "returned_by", "special_keyword", "prefix", "url", "auth_url"})
        v.push_back({k, Rule::Sensitive, {}});
    for (auto k : {"ts", "updated_ts", "started_ts", "stopped_ts", "stopping_ts", "last_checked_ts", "last_error_ts",
                   "created_ts", "expires_ts", "ptr", "ptr_before", "ptr_after", "state_revision", "schema_version",
                   "passes", "sleep_seconds", "ttl_hours", "pid", "status_code", "http_status"})
        v.push_back({k, Rule::Number, {}});
    for (auto k : {"dry_run", "enabled", "active", "auth_required", "return_to_rotation", "sticky_skipped_inactive",
                   "move_to_allocated", "colour_code_original", "special_overrides_sticky", "prefer_cc_over_sticky"})
        v.push_back({k, Rule::Boolean, {}});
    v.push_back({"engine_state", Rule::Enumerated, {"error", "running", "stopped", "starting", "stopping", "auth_required"}});
    v.push_back({"mode", Rule::Enumerated, {"live", "test"}});
    v.push_back({"type",
                 Rule::Enumerated,
                 {"domain", "filter", "sender", "special", "subject", "round_robin", "sticky_thread", "direct_override"}});
    v.push_back({"availability", Rule::Enumerated, {"off", "active", "available"}});
    v.push_back({"cc_off_behaviour", Rule::Enumerated, {"ignore", "hold"}});
    for (auto k : {"reason", "matched_rule", "original_reason"}) v.push_back({k, Rule::Reason, {}});
    v.push_back({"code", Rule::Code, {}});
    for (auto k : {"message", "last_error", "error_description"}) v.push_back({k, Rule::Error, {}});
    for (auto k : {"azure", "master_control", "rules", "extract_sticky", "details", "nested", "items", "decision", "error",
                   "warnings", "action_warnings"})
        v.push_back({k, Rule::Container, {}});
    for (auto k : {"people", "sticky", "rotate_registry", "direct_copy_registry"}) v.push_back({k, Rule::Map, {}});
    v.push_back({"days", Rule::Days, {}});
    v.push_back({"start", Rule::ClockTime, {}});
    v.push_back({"end", Rule::ClockTime, {}});
    return v;
}

constexpr std::array<std::string_view, 12> REASON_CATEGORIES = {
    "RR",           "FILTER",        "STICKY",        "SPECIAL",       "CC_DIRECT",          "CC_SHARED",
    "SPECIAL_RR",   "CC_OFF_HOLD",   "STICKY_SENDER", "STICKY_THREAD", "RETURN_TO_ROTATION", "SPECIAL_CC_OVERRIDE"};

constexpr std::array<std::string_view, 9> GRAPH_CODES = {
    "TooManyRequests",   "ErrorInvalidUser",          "ErrorAccessDenied",          "ErrorItemNotFound",
    "ErrorSendAsDenied", "ErrorIrresolvableConflict", "InvalidAuthenticationToken", "Authorization_RequestDenied",
    "ErrorMailboxNotEnabledForRESTAPI"};

constexpr std::array<std::string_view, 6> CONSOLE_EVENTS = {"Auth success",     "LOGIN REQUIRED",
                                                            "MARKED AS READ",   "No new emails.",
                                                            "Sortwell engine started.", "Sortwell engine stopped."};

// Lowercase, letters and digits only: "lastError", "last-error" and "last_error" are one key.
std::string normalise(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) && u < 0x80) out.push_back(static_cast<char>(std::tolower(u)));
    }
    return out;
}

const KeyRule* rule_for(std::string_view key)
{
    static const std::vector<KeyRule> rules = vocabulary();
    static const std::unordered_map<std::string, const KeyRule*> by_key = [] {
        std::unordered_map<std::string, const KeyRule*> m;
        for (const auto& r : rules) m.emplace(normalise(r.canonical), &r);
        return m;
    }();
    auto it = by_key.find(normalise(key));
    return it == by_key.end() ? nullptr : it->second;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s)
{
    return std::find(set.begin(), set.end(), s) != set.end();
}

const ojson& redacted()
{
    static const ojson r = std::string(REDACTED);
    return r;
}

bool is_clock_time(const std::string& s)
{
    return s.size() == 5 && std::isdigit(static_cast<unsigned char>(s[0])) &&
           std::isdigit(static_cast<unsigned char>(s[1])) && s[2] == ':' &&
           std::isdigit(static_cast<unsigned char>(s[3])) && std::isdigit(static_cast<unsigned char>(s[4])) &&
           (s[0] - '0') * 10 + (s[1] - '0') <= 23 && s[3] <= '5';
}

ojson redact_at(const ojson& value, int depth);

ojson apply_rule(const KeyRule& rule, const ojson& value, int depth)
{
    switch (rule.rule) {
    case Rule::Sensitive: return redacted();
    case Rule::Number:
        if (value.is_number_integer()) {
            if (value.is_number_unsigned())
                return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(NUMBER_BOUND) ? value : redacted();
            const std::int64_t n = value.get<std::int64_t>();
            return n >= -NUMBER_BOUND && n <= NUMBER_BOUND ? value : redacted();
        }
        return redacted();
    case Rule::Boolean: return value.is_boolean() ? value : redacted();
    case Rule::Enumerated:
        if (value.is_string() &&
            std::find(rule.allowed.begin(), rule.allowed.end(), value.get_ref<const std::string&>()) != rule.allowed.end())
            return value;
        return redacted();
    case Rule::Reason: {
        if (!value.is_string()) return redacted();
        const std::string& text = value.get_ref<const std::string&>();
        const std::string category = text.substr(0, text.find_first_of(":|"));
        return one_of(REASON_CATEGORIES, category) ? ojson(category) : redacted();
    }
    case Rule::Code:
        return value.is_string() && one_of(GRAPH_CODES, value.get_ref<const std::string&>()) ? value : redacted();
    case Rule::Error: return error_summary(value);
    case Rule::Map:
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
        for (const auto& d : value)
            if (d.is_string() && std::find(DAY_KEYS.begin(), DAY_KEYS.end(), d.get_ref<const std::string&>()) != DAY_KEYS.end())
                out.push_back(d);
        return out;
    }
    case Rule::ClockTime:
        return value.is_string() && is_clock_time(value.get_ref<const std::string&>()) ? value : redacted();
    }
    return redacted();
}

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
        if (!rule) {
            ++omitted;
            continue;
        }
        out[std::string(rule->canonical)] = apply_rule(*rule, member, depth);
    }
    if (omitted > 0) out["omitted_fields"] = omitted;
    return out;
}

struct Patterns {
    Pattern graph_error{"^(?:\xE2\x9A\xA0\xEF\xB8\x8F Engine issue: )?Graph(?: forward| sendMail| patch subject| "
                        "mark-as-read| move| attachments)? error: ([1-5][0-9][0-9])(?:\\s|\\z)"};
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

std::string omitted_document() { return indented_json(ojson{{"content", std::string(OMITTED_CONTENT)}}) + "\n"; }
std::string redacted_document() { return indented_json(ojson{{"content", std::string(REDACTED)}}) + "\n"; }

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
        stage_ = Stage::Omitted;
        list_written_ = false;
        omitted_ = 0;
        try {
            file_ = std::make_unique<SourceFile>(base_, relative_);
            reader_ = std::make_unique<LineReader>(*file_, MAX_LINE_BYTES);
            if (!all_utf8()) return;
            reader_->reset();
            stage_ = Stage::Head;
        } catch (const std::exception&) {
            stage_ = Stage::Omitted;
        }
    }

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
        case Stage::Items: {
            std::optional<ojson> item;
            bool had_newline = false;
            LineReader::Kind k;
            try {
                k = reader_->next(line_, had_newline);
            } catch (const std::exception&) {
                // The archive must not fail on one file: the list ends where reading stopped.
                ++omitted_;
                k = LineReader::Kind::End;
            }
            if (k == LineReader::Kind::End) {
                out.append(list_written_ ? "\n  ]" : "]");
                out.append(",\n  \"").append(count_name()).append("\": ").append(std::to_string(omitted_)).append("\n}\n");
                stage_ = Stage::Done;
                return true;
            }
            if (k == LineReader::Kind::Line) item = item_of(line_);
            if (!item) {
                ++omitted_;
                return true;
            }
            std::string text = indented_json(*item);
            out.append(list_written_ ? ",\n    " : "\n    ");
            list_written_ = true;
            for (char c : text) {
                out.push_back(c);
                if (c == '\n') out.append("    ");
            }
            return true;
        }
        case Stage::Done: return false;
        }
        return false;
    }

private:
    enum class Stage { Omitted, Head, Items, Done };

    std::string_view list_name() const { return kind_ == Kind::JsonLines ? "records" : "events"; }
    std::string_view count_name() const { return kind_ == Kind::JsonLines ? "omitted_records" : "omitted_lines"; }

    bool all_utf8()
    {
        bool had_newline = false;
        for (;;) {
            switch (reader_->next(line_, had_newline)) {
            case LineReader::Kind::End: return true;
            case LineReader::Kind::TooLong: break;  // counted as omitted later, whatever its bytes
            case LineReader::Kind::Line:
                if (!valid_utf8(line_)) return false;
                break;
            }
        }
    }

    std::optional<ojson> item_of(std::string& line) const
    {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        switch (kind_) {
        case Kind::JsonLines: {
            ojson doc;
            if (parse_bounded(line, doc) != ParseOutcome::Parsed) return std::nullopt;
            return redact_json(doc);
        }
        case Kind::Supervisor: return supervisor_event(line);
        case Kind::Console: return console_event(line);
        }
        return std::nullopt;
    }

    std::filesystem::path base_;
    std::filesystem::path relative_;
    Kind kind_;
    Stage stage_ = Stage::Omitted;
    std::unique_ptr<SourceFile> file_;
    std::unique_ptr<LineReader> reader_;
    std::string line_;
    bool list_written_ = false;
    std::int64_t omitted_ = 0;
};

// Small files: read whole, the document made at once.
std::string small_file_text(const std::filesystem::path& base, const std::filesystem::path& relative)
{
    const std::string name = relative.filename().string();
    if (!name.ends_with(".json") && name != "router.pid") return redacted_document();
    try {
        SourceFile file(base, relative);
        std::string text;
        if (!read_whole(file, MAX_DOCUMENT_BYTES, text) || !valid_utf8(text)) return omitted_document();
        if (name == "router.pid") {
            Match m;
            if (patterns().pid.search(text, 0, m) != Pattern::Result::Found) return redacted_document();
            return indented_json(ojson{{"pid", std::stoll(text)}}) + "\n";
        }
        ojson doc;
        if (parse_bounded(text, doc) != ParseOutcome::Parsed) return omitted_document();
        return indented_json(redact_json(doc)) + "\n";
    } catch (const std::exception&) {
        return omitted_document();
    }
}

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

ojson error_summary(const ojson& value)
{
    if (value.is_string()) {
        Match m;
        if (patterns().graph_error.search(value.get_ref<const std::string&>(), 0, m) == Pattern::Result::Found)
            return ojson{{"category", "graph_error"}, {"http_status", std::stoi(std::string(m.groups[0]))}};
    }
    return ojson{{"category", "details_omitted"}};
}

std::optional<ojson> supervisor_event(std::string_view line)
{
    Match m;
    if (patterns().supervisor.search(line, 0, m) != Pattern::Result::Found) return std::nullopt;
    return ojson{{"timestamp", std::string(m.groups[0])}, {"event", std::string(m.groups[1])}};
}

std::optional<ojson> console_event(std::string_view line)
{
    if (one_of(CONSOLE_EVENTS, line)) return ojson{{"event", std::string(line)}};
    ojson summary = error_summary(ojson(std::string(line)));
    if (summary["category"] == "graph_error") return summary;
    return std::nullopt;
}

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
        return omitted_document();
    }
    return out;
}

}  // namespace sortwell::diagnostics::strict
