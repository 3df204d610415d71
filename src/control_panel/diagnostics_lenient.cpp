/*
 * Turns data files and JSON values into a masked form that keeps their layout. A file entry picks
 * one of three ways by file name: a document is parsed, changed in place and written out indented,
 * a JSON log is scanned line by line, and anything else is masked as plain text. All three end in
 * the same pattern pass over text, and the two JSON ways also share the tests for sensitive and
 * kept member names. An entry must be opened before pieces are taken from it. The compiled
 * patterns are shared by the whole process, while the memory of harmless member names is kept per
 * thread.
 */
#include "control_panel/diagnostics_lenient.h"

#include <array>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "control_panel/diagnostics_files.h"
#include "control_panel/diagnostics_json_line.h"
#include "control_panel/diagnostics_member_names.h"
#include "control_panel/diagnostics_regex.h"
#include "control_panel/diagnostics_text.h"
#include "core/per_thread.h"

namespace sortwell::diagnostics::lenient {

namespace {

// The last two hold a routed mail's subject in the return registries of the state files.
constexpr std::array<std::string_view, 22> SENSITIVE_KEYS = {
    "cc",           "to",          "bcc",          "from",          "email",           "token",
    "secret",       "subject",     "auth_url",     "auth_code",     "forward_to",      "message_id",
    "access_token", "shared_inbox", "client_secret", "refresh_token", "conversationid", "conversation_id",
    "internetmessageid", "internet_message_id", "original_subject", "subject_key"};

// Sign-in and credential values, compared with everything but letters and digits removed.
constexpr std::array<std::string_view, 10> CREDENTIAL_KEYS = {"usercode", "devicecode", "password",   "passwd",
                                                              "pwd",      "authorization", "credential", "apikey",
                                                              "clientid", "tenantid"};


// The patterns run one after another on the same text, each seeing the marks the earlier ones
// left. The credential pattern's (?!"?\[redacted) keeps it from replacing a value that is already
// a mark, so pwd=[redacted-id] stays as it is.
struct Rules {
    Pattern email{R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"};
    Pattern id{R"(\b[A-Za-z0-9_-]{24,}\b)"};
    Pattern bearer{R"(bearer\s+[A-Za-z0-9._~+/=-]+)", true};
    // The device sign-in code as the engine prints it ("Enter code: X") and as the identity
    // service words it ("... and enter the code X to authenticate.").
    Pattern sign_in_code{R"((enter (?:the )?code:?[ \t]*)(?!\[redacted)([^\s.,;]+))", true};
    // Credential values written as text: key=value, key: value, "key": "value".
    Pattern credential{
        R"(((?:"[A-Za-z0-9_-]*(?:token|secret|passw(?:or)?d|pwd|credential|api[_-]?key|client[_-]?id|tenant[_-]?id|auth[_-]?code|user[_-]?code|device[_-]?code|authorization|subject|message[_-]?id|conversation[_-]?id)[A-Za-z0-9_-]*"|\b[A-Za-z0-9_-]*(?:token|secret|passw(?:or)?d|pwd|credential|api[_-]?key|client[_-]?id|tenant[_-]?id|auth[_-]?code|user[_-]?code|device[_-]?code|authorization|message[_-]?id|conversation[_-]?id)[A-Za-z0-9_-]*)[ \t]*[:=][ \t]*)(?!"?\[redacted)("(?:[^"\\\n]|\\.)*"|[^\s,;&"'}\]]+))",
        true};
    // The engine's console lines that carry a mail's subject.
    Pattern subject_line{
        "(?m)^((?:Subject: |SUBJECT UPDATED \xE2\x86\x92 |TEST MODE \xE2\x86\x92 would prefix as reply copy and mark "
        "read: ))[^\\n]+"};
};

// Compiled once, on the first call; a pattern that does not compile throws from there. The object
// can be shared between threads because searching is const and the match data belongs to the
// calling thread.
const Rules& rules()
{
    static const Rules r;
    return r;
}

// ASCII only and independent of the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The needle must already be in lower case, since only the text's side is folded; a capital in the
// needle would never match.
bool contains_ci(std::string_view text, std::string_view needle_lower)
{
    if (needle_lower.empty()) return true;
    // Written as a sum because text.size() - needle_lower.size() would wrap round for a text
    // shorter than the needle.
    for (std::size_t i = 0; i + needle_lower.size() <= text.size(); ++i) {
        if (ascii_lower(text[i]) != needle_lower[0]) continue;
        std::size_t k = 1;
        while (k < needle_lower.size() && ascii_lower(text[i + k]) == needle_lower[k]) ++k;
        if (k == needle_lower.size()) return true;
    }
    return false;
}

// The same set as the character class of Rules::id. The two must stay equal, or has_long_id_run
// would skip texts the pattern could match.
bool id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A cheap necessary condition for Rules::id: a match needs 24 of these characters in a row, so
// false means the search can be skipped. True promises nothing: 24 hyphens alone pass here, but
// the pattern's \b refuses them.
bool has_long_id_run(std::string_view text)
{
    std::size_t run = 0;
    for (char c : text) {
        if (id_char(c)) {
            if (++run >= 24) return true;
        } else {
            run = 0;
        }
    }
    return false;
}

// One rule over `text`; false when the search hit a limit.
bool apply(const Pattern& p, std::string& text, const std::function<void(const Match&, std::string&)>& replace)
{
    // The result is built apart because the matches are views into `text`, which must not change
    // during the replacement. When a limit stops the search, `text` keeps its old content and the
    // partial result is dropped.
    std::string out;
    if (!p.replace_all(text, out, replace)) return false;
    text.swap(out);
    return true;
}

// The members of "people" are person ids: names the office manager chose for the team, not
// customer data, and what support needs to follow a rotation. They are written as they are.
bool keeps_member_names(std::string_view key) { return key == "people"; }

// A member name masked like any text. The names of the log's records repeat on every line and
// almost all stay as they are: those are remembered (a bounded number, and never a name that
// masking changes, so no customer text is kept).
void redact_name_into(std::string_view name, std::string& out)
{
    // Together with std::equal_to<> this lets find() take the string_view directly, without
    // building a std::string for each lookup.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // With MAX_NAME this bounds the characters held per thread to 4096 * 64 bytes, 256 KiB. Once
    // the set is full, further names are still masked correctly, only without the shortcut.
    constexpr std::size_t MAX_REMEMBERED = 4096;
    constexpr std::size_t MAX_NAME = 64;
    static PerThread<std::unordered_set<std::string, Hash, std::equal_to<>>> remembered;
    auto& unchanged = remembered.get();
    if (name.size() <= MAX_NAME && unchanged.find(name) != unchanged.end()) {
        out.append(name);
        return;
    }
    // `out` may already hold earlier text, so only what was appended after this mark is compared
    // with the name.
    const std::size_t mark = out.size();
    redact_text_into(name, out);
    if (name.size() <= MAX_NAME && unchanged.size() < MAX_REMEMBERED &&
        std::string_view(out).substr(mark) == name)
        unchanged.emplace(name);
}

// The names an object's members get, each masked like any text (sticky, registry and other map
// members are named by addresses, conversation ids and tokens); empty when masking changes none.
std::vector<std::string> masked_member_names(const ojson& object)
{
    // All names are collected, changed or not, because numbering has to avoid the unchanged ones
    // too. Two addresses beside "count" give "[redacted-email]", "[redacted-email-2]" and "count",
    // in the object's order, so callers can index the result while walking the members.
    std::vector<MaskedName> names;
    names.reserve(object.size());
    bool any = false;
    for (const auto& [key, member] : object.items()) {
        MaskedName n;
        redact_name_into(key, n.text);
        n.changed = n.text != key;
        any = any || n.changed;
        names.push_back(std::move(n));
    }
    return any ? unique_member_names(names) : std::vector<std::string>{};
}

// Builds a masked copy. The outermost value has depth 1, and `keep_names` concerns only the names
// of this one object, not those of objects inside it.
ojson redact_at(const ojson& value, int depth, bool keep_names)
{
    // Tested before the type, so even a number one level below the limit is replaced by the mark.
    if (depth > MAX_DEPTH) return ojson(std::string(NESTED_TOO_DEEPLY));
    switch (value.type()) {
    case ojson::value_t::object: {
        const std::vector<std::string> names = keep_names ? std::vector<std::string>{} : masked_member_names(value);
        ojson out = ojson::object();
        std::size_t k = 0;
        for (const auto& [key, member] : value.items()) {
            const std::string& name = names.empty() ? key : names[k];
            ++k;
            // Sensitivity is judged by the original key, not the masked name: a long key
            // containing "token" may have become "[redacted-id]" and would no longer be
            // recognised. A sensitive value is replaced whole, whatever its type.
            out[name] = is_sensitive_key(key) ? ojson(std::string(REDACTED))
                                              : redact_at(member, depth + 1, keeps_member_names(key));
        }
        return out;
    }
    case ojson::value_t::array: {
        ojson out = ojson::array();
        for (const auto& member : value) out.push_back(redact_at(member, depth + 1, false));
        return out;
    }
    case ojson::value_t::string: return redact_text(value.get_ref<const std::string&>());
    default: return value;
    }
}

// In place, for the data files: no copy of the document.
void redact_in_place(ojson& value, int depth, bool keep_names)
{
    if (depth > MAX_DEPTH) {
        value = std::string(NESTED_TOO_DEEPLY);
        return;
    }
    switch (value.type()) {
    case ojson::value_t::object: {
        // Values come first, while the members still have their original names; renaming before
        // this loop would hide sensitive keys from is_sensitive_key.
        for (auto& [key, member] : value.items()) {
            if (is_sensitive_key(key)) member = std::string(REDACTED);
            else redact_in_place(member, depth + 1, keeps_member_names(key));
        }
        if (keep_names) break;
        const std::vector<std::string> names = masked_member_names(value);
        if (names.empty()) break;
        // A member cannot be renamed in place, so the values are moved into a new object. The new
        // names are all different, so no move overwrites an earlier member.
        ojson renamed = ojson::object();
        std::size_t k = 0;
        for (auto& [key, member] : value.items()) renamed[names[k++]] = std::move(member);
        value = std::move(renamed);
        break;
    }
    case ojson::value_t::array:
        for (auto& member : value) redact_in_place(member, depth + 1, false);
        break;
    case ojson::value_t::string: {
        auto& s = value.get_ref<std::string&>();
        s = redact_text(s);
        break;
    }
    default: break;
    }
}

// The line scanner is given the same functions the tree redaction calls, so a change to a rule
// takes effect in both.
const LineRules& line_rules()
{
    static const LineRules r{is_sensitive_key, redact_text_into, redact_name_into, keeps_member_names};
    return r;
}

// Changes `line` itself. Invalid UTF-8 goes first, so both the JSON scan and the text patterns see
// the cleaned bytes.
std::string redact_line(std::string& line, bool json_lines)
{
    drop_invalid_utf8(line);
    if (json_lines) {
        // Only JSON lines lose the carriage return of a CRLF ending; a plain text line keeps it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string out;
        switch (redact_json_line(line, line_rules(), MAX_DEPTH, out)) {
        case LineOutcome::Written: return out;
        case LineOutcome::TooDeep: return std::string(NESTED_TOO_DEEPLY);
        case LineOutcome::NotJson:
            // Deep bracket nesting is omitted whether or not the line is valid JSON, as for
            // documents. (A line that was written nests no deeper than the limit.)
            if (nested_deeper_than(line, MAX_DEPTH)) return std::string(NESTED_TOO_DEEPLY);
            // A broken JSON line is masked as text, where the credential pattern still finds pairs
            // such as "pwd": "x1".
            break;
        }
    }
    return redact_text(line);
}

// Produces one file's masked content in pieces: a document as a single piece, the other modes one
// line per call. open() must come first, then next() until it returns false.
class FileEntry final : public EntryProducer {
public:
    FileEntry(std::filesystem::path base, std::filesystem::path relative)
        : base_(std::move(base)), relative_(std::move(relative))
    {
        const std::string name = relative_.filename().string();
        // The extension is compared without regard to case. A ".jsonl" name does not end in
        // ".json", so the order of these tests does not matter.
        if (ends_with_ci(name, ".json")) mode_ = Mode::Document;
        else if (ends_with_ci(name, ".jsonl")) mode_ = Mode::JsonLines;
        else mode_ = Mode::Text;
    }

    // Resets what an earlier run left, so the entry can be opened again. A document is read and
    // masked here already; the line modes read only in next().
    void open() override
    {
        file_ = std::make_unique<SourceFile>(base_, relative_);
        reader_ = std::make_unique<LineReader>(*file_, MAX_LINE_BYTES);
        document_done_ = false;
        if (mode_ == Mode::Document) {
            std::string text;
            if (read_whole(*file_, MAX_DOCUMENT_BYTES, text)) {
                document_ = document_text(text);
            } else {
                // Too large to hold as one document: masked as text, line by line.
                mode_ = Mode::Text;
                // The attempt to read the whole file has moved the position, so line reading has
                // to start again from the beginning. The mode stays Text for later opens as well.
                file_->rewind();
            }
        }
    }

    bool next(std::string& out) override
    {
        if (mode_ == Mode::Document) {
            if (document_done_) return false;
            out.append(document_);
            document_.clear();
            document_done_ = true;
            return true;
        }
        bool had_newline = false;
        switch (reader_->next(line_, had_newline)) {
        case LineReader::Kind::End: return false;
        // The fixed mark stands in for the whole line, so none of an overlong line's content is
        // written.
        case LineReader::Kind::TooLong: out.append(LINE_TOO_LONG); break;
        case LineReader::Kind::Line: out.append(redact_line(line_, mode_ == Mode::JsonLines)); break;
        }
        // A text file whose last line has no newline keeps that ending, while each JSON record is
        // always closed with one.
        if (had_newline || mode_ == Mode::JsonLines) out.push_back('\n');
        return true;
    }

private:
    static std::string document_text(std::string& text)
    {
        drop_invalid_utf8(text);
        ojson doc;
        switch (parse_bounded(text, doc)) {
        case ParseOutcome::Parsed: redact_in_place(doc, 1, false); return indented_json(doc) + "\n";
        case ParseOutcome::TooDeep: return std::string(NESTED_TOO_DEEPLY) + "\n";
        case ParseOutcome::Malformed: break;
        }
        // The malformed document is searched as one text, not line by line; (?m) in the subject
        // pattern lets it match at the start of each line inside it.
        return redact_text(text);
    }

    enum class Mode { Document, JsonLines, Text };
    std::filesystem::path base_;
    std::filesystem::path relative_;
    Mode mode_;
    std::unique_ptr<SourceFile> file_;
    std::unique_ptr<LineReader> reader_;
    std::string line_;
    std::string document_;
    bool document_done_ = false;
};

}  // namespace

// Three tests: "token" or "secret" anywhere in the lower-cased key, a listed key in full, or a
// credential name once everything but letters and digits is gone. "Device-Code" passes as
// "devicecode".
bool is_sensitive_key(std::string_view key)
{
    // The buffers below hold 64 bytes. A longer key gets only the substring test, on a heap copy.
    if (key.size() > 64) {
        std::string lowered(key);
        for (char& c : lowered) c = ascii_lower(c);
        return lowered.find("token") != std::string::npos || lowered.find("secret") != std::string::npos;
    }
    char lowered[64];
    char bare[64];
    std::size_t n_bare = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        lowered[i] = ascii_lower(key[i]);
        const char c = lowered[i];
        // At most one byte is added per input byte, so `bare` cannot overflow either.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) bare[n_bare++] = c;
    }
    const std::string_view k(lowered, key.size());
    if (k.find("token") != std::string_view::npos || k.find("secret") != std::string_view::npos) return true;
    // Compared in full, because short entries occur inside ordinary words: "account" contains "cc"
    // but is not blanked.
    for (auto s : SENSITIVE_KEYS)
        if (k == s) return true;
    const std::string_view b(bare, n_bare);
    for (auto s : CREDENTIAL_KEYS)
        if (b == s) return true;
    return false;
}

void redact_text_into(std::string_view input, std::string& out)
{
    // These tests must cover each condition under which redact_text runs a pattern. A new pattern
    // there needs its trigger here too, or matching text would be appended unmasked.
    bool may_match = has_long_id_run(input) || contains_ci(input, "bearer") || contains_ci(input, "code") ||
                     contains_ci(input, "subject") || contains_ci(input, "test mode");
    for (char c : input)
        if (c == '@' || c == ':' || c == '=') may_match = true;
    if (may_match) out.append(redact_text(input));
    else out.append(input);
}

std::string redact_text(std::string_view input)
{
    const Rules& r = rules();
    std::string text(input);
    // The lambda holds only a view of the replacement, so the argument must outlive the search;
    // the string literals passed below do.
    auto fixed = [](std::string_view replacement) {
        return [replacement](const Match&, std::string& out) { out.append(replacement); };
    };
    // groups[0] is the pattern's first capture group, the label before the value, which stays
    // readable.
    auto keep_prefix = [](const Match& m, std::string& out) {
        out.append(m.groups[0]);
        out.append(REDACTED);
    };
    // After one search hits its limit, the remaining steps are skipped and the whole text is
    // replaced at the end.
    bool ok = true;
    // Addresses go before ids: a local part of 24 or more characters would otherwise become
    // "[redacted-id]" first, the address pattern would no longer match, and the domain would stay
    // visible.
    if (ok && text.find('@') != std::string::npos) ok = apply(r.email, text, fixed("[redacted-email]"));
    if (ok && has_long_id_run(text)) ok = apply(r.id, text, fixed("[redacted-id]"));
    // Must run before the credential pattern. "Authorization: Bearer x1" becomes "Authorization:
    // Bearer [redacted-token]" here and "Authorization: [redacted] [redacted-token]" below. In the
    // other order only the word "Bearer" would be replaced and x1 would remain.
    if (ok && contains_ci(text, "bearer")) ok = apply(r.bearer, text, fixed("Bearer [redacted-token]"));
    if (ok && contains_ci(text, "code")) ok = apply(r.sign_in_code, text, keep_prefix);
    if (ok && (text.find(':') != std::string::npos || text.find('=') != std::string::npos))
        ok = apply(r.credential, text, [](const Match& m, std::string& out) {
            out.append(m.groups[0]);
            // A quoted value stays quoted: "pwd": "x1" becomes "pwd": "[redacted]", while pwd=x1
            // becomes pwd=[redacted].
            if (!m.groups[1].empty() && m.groups[1].front() == '"') {
                out.push_back('"');
                out.append(REDACTED);
                out.push_back('"');
            } else {
                out.append(REDACTED);
            }
        });
    if (ok && (contains_ci(text, "subject") || contains_ci(text, "test mode")))
        ok = apply(r.subject_line, text, keep_prefix);
    return ok ? text : std::string(REDACTED);
}

ojson redact_value(const ojson& value) { return redact_at(value, 1, false); }

// Only stores the paths and picks the mode; the file is first touched in open().
std::unique_ptr<EntryProducer> file_entry(const std::filesystem::path& base, const std::filesystem::path& relative)
{
    return std::make_unique<FileEntry>(base, relative);
}

std::string sanitised_file_text(const std::filesystem::path& base, const std::filesystem::path& relative)
{
    FileEntry entry(base, relative);
    entry.open();
    std::string out;
    // Each call appends its piece to `out`, so the loop needs no body.
    while (entry.next(out)) {
    }
    return out;
}

}  // namespace sortwell::diagnostics::lenient
