/*
 * Holds the fixed lists that decide what may appear in a redacted record: the known field names
 * with their rules, and the accepted values for reasons, codes, days, times and Graph errors.
 * rule_for reduces a field name to lower-case letters and digits and looks it up in tables built
 * at the first call. The remaining functions check one text each and return a yes or no, or the
 * part that may be kept. The tables do not change after they are built, so callers may keep and
 * compare the returned rule pointers.
 */
#include "control_panel/diagnostics_strict_vocabulary.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "control_panel/diagnostics_regex.h"
#include "core/clock.h"

namespace sortwell::diagnostics::strict {

namespace {

// Each entry gives the spelling used in the output, the rule, and the allowed texts, which only
// Enumerated fields have. Spellings here use lower-case letters, digits and underscores, because
// rule_for strips only underscores when it builds its table.
std::vector<KeyRule> vocabulary()
{
    std::vector<KeyRule> v;
    // These fields are recognised, so their names stay in the output while their values are
    // replaced. A name missing from every list loses its name too and is only counted.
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
    // The allowed texts are compared exactly, including case, and any other value is redacted.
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
    // The value is walked, and the fields inside it are judged by their own names.
    for (auto k : {"azure", "master_control", "rules", "extract_sticky", "details", "nested", "items", "decision", "error",
                   "warnings", "action_warnings"})
        v.push_back({k, Rule::Container, {}});
    // The keys inside these objects are data and not field names, so they are replaced by numbered
    // entries.
    for (auto k : {"people", "sticky", "rotate_registry", "direct_copy_registry"}) v.push_back({k, Rule::Map, {}});
    v.push_back({"days", Rule::Days, {}});
    v.push_back({"start", Rule::ClockTime, {}});
    v.push_back({"end", Rule::ClockTime, {}});
    return v;
}

// A reason is reduced to one of these words. They must match the text before the first separator
// exactly.
constexpr std::array<std::string_view, 12> REASON_CATEGORIES = {
    "RR",           "FILTER",        "STICKY",        "SPECIAL",       "CC_DIRECT",          "CC_SHARED",
    "SPECIAL_RR",   "CC_OFF_HOLD",   "STICKY_SENDER", "STICKY_THREAD", "RETURN_TO_ROTATION", "SPECIAL_CC_OVERRIDE"};

constexpr std::array<std::string_view, 9> GRAPH_CODES = {
    "TooManyRequests",   "ErrorInvalidUser",          "ErrorAccessDenied",          "ErrorItemNotFound",
    "ErrorSendAsDenied", "ErrorIrresolvableConflict", "InvalidAuthenticationToken", "Authorization_RequestDenied",
    "ErrorMailboxNotEnabledForRESTAPI"};

// Longer normalised names are in no list.
constexpr std::size_t MAX_NORMALISED = 32;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s)
{
    return std::find(set.begin(), set.end(), s) != set.end();
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const KeyRule* rule_for(std::string_view key)
{
    static const std::vector<KeyRule> rules = vocabulary();
    // The order of the three statics matters: names is built from rules, and by_name holds views
    // into names and pointers into rules. Changing either vector later would leave those dangling.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& r : rules) {
            std::string s;
            for (char c : r.canonical)
                if (c != '_') s.push_back(c);
            n.push_back(std::move(s));
        }
        return n;
    }();
    static const std::unordered_map<std::string_view, const KeyRule*> by_name = [] {
        std::unordered_map<std::string_view, const KeyRule*> m;
        // emplace keeps the first entry if two spellings reduce to the same name.
        for (std::size_t i = 0; i < rules.size(); ++i) m.emplace(names[i], &rules[i]);
        return m;
    }();
    // Normalised on the stack: this runs for every member of every record of the routing log.
    char buffer[MAX_NORMALISED];
    std::size_t n = 0;
    // Everything except ASCII letters and digits is skipped, so message_id, messageId and
    // Message-ID all become messageid. A name with nothing left is looked up as an empty text,
    // which no entry has.
    for (char c : key) {
        char lower;
        if (c >= 'A' && c <= 'Z') lower = static_cast<char>(c + 32);
        else if ((c >= 'a' && c <= 'z') || digit(c)) lower = c;
        else continue;
        // Only kept characters count towards the limit, and the 33rd ends the search. A new key
        // must therefore have at most 32 characters without its underscores.
        if (n == MAX_NORMALISED) return nullptr;
        buffer[n++] = lower;
    }
    const auto it = by_name.find(std::string_view(buffer, n));
    return it == by_name.end() ? nullptr : it->second;
}

bool enumerated_allows(const KeyRule& rule, std::string_view text)
{
    return std::find(rule.allowed.begin(), rule.allowed.end(), text) != rule.allowed.end();
}

std::optional<std::string_view> reason_category(std::string_view text)
{
    // Without a separator find_first_of returns npos and the whole text is compared. STICKY:abc
    // gives STICKY, and the detail after the colon is dropped. The result is a view into the given
    // text.
    const std::string_view category = text.substr(0, text.find_first_of(":|"));
    if (one_of(REASON_CATEGORIES, category)) return category;
    return std::nullopt;
}

bool is_graph_code(std::string_view text) { return one_of(GRAPH_CODES, text); }

bool is_day(std::string_view text) { return std::find(DAY_KEYS.begin(), DAY_KEYS.end(), text) != DAY_KEYS.end(); }

// Accepts 00:00 to 23:59 with two digits in each part. 24:00 fails because 24 is above 23, 12:60
// because of the 6, and 9:30 because it has four characters. The size is tested first, so the
// indexing stays in range.
bool is_clock_time(std::string_view s)
{
    return s.size() == 5 && digit(s[0]) && digit(s[1]) && s[2] == ':' && digit(s[3]) && digit(s[4]) &&
           (s[0] - '0') * 10 + (s[1] - '0') <= 23 && s[3] <= '5';
}

std::optional<int> graph_error_status(std::string_view text)
{
    // The text must start with one of the listed forms, and the status must be followed by white
    // space or the end, so 4290 is not taken for 429. The first digit limits the status to 100 to
    // 599.
    static const Pattern graph_error{
        "^(?:\xE2\x9A\xA0\xEF\xB8\x8F Engine issue: )?Graph(?: forward| sendMail| patch subject| "
        "mark-as-read| move| attachments)? error: ([1-5][0-9][0-9])(?:\\s|\\z)"};
    Match m;
    if (graph_error.search(text, 0, m) != Pattern::Result::Found) return std::nullopt;
    const std::string_view s = m.groups[0];
    // The group holds exactly three digits: Graph sendMail error: 429 gives 4 * 100 + 2 * 10 + 9.
    // Whatever follows the status is dropped.
    return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
}

}  // namespace sortwell::diagnostics::strict
