#pragma once
// The strict redaction's vocabulary: which member names are known, what each keeps, and the
// tests a kept value must pass. Shared by the redaction of parsed documents and the single-pass
// writer of routing log records, which must agree byte for byte.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sortwell::diagnostics::strict {

// Numbers of larger magnitude could be anything (phone numbers, ids) and are not kept.
inline constexpr std::int64_t NUMBER_BOUND = 1'000'000'000'000;

enum class Rule { Sensitive, Number, Boolean, Enumerated, Reason, Code, Error, Container, Map, Days, ClockTime };

struct KeyRule {
    std::string_view canonical;              // the name written
    Rule rule;
    std::vector<std::string_view> allowed;  // Enumerated: the texts kept
};

// The rule of a member name, compared lowercased with everything but letters and digits removed
// ("lastError", "last-error" and "last_error" are one name); null for a name not in the
// vocabulary.
const KeyRule* rule_for(std::string_view key);

bool enumerated_allows(const KeyRule& rule, std::string_view text);
// The category of a reason text (the part before the first ":" or "|") when it is a known one.
std::optional<std::string_view> reason_category(std::string_view text);
bool is_graph_code(std::string_view text);
bool is_day(std::string_view text);
// A 24-hour time "HH:MM".
bool is_clock_time(std::string_view text);
// The HTTP status of one of the engine's Graph error texts.
std::optional<int> graph_error_status(std::string_view text);

}  // namespace sortwell::diagnostics::strict
