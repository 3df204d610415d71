#pragma once
// The lenient redaction of one JSON line in a single pass, without building a document: the
// routing log can hold a million lines, and parsing each into a tree and serialising it again
// costs several times what compressing it does. The text is checked against the JSON grammar as
// it is copied; sensitive members' values are replaced, and every string and member name goes
// through the text rules (names that become equal are numbered, see diagnostics_member_names.h).
// The result equals lenient::redact_value on the parsed line written as one line of JSON
// (numbers are kept as written).

#include <functional>
#include <string>
#include <string_view>

namespace sortwell::diagnostics {

enum class LineOutcome { Written, NotJson, TooDeep };

struct LineRules {
    std::function<bool(std::string_view key)> sensitive_key;
    std::function<void(std::string_view text, std::string& out)> redact_text;  // appends
    std::function<void(std::string_view name, std::string& out)> redact_name;  // appends
    // Whether the object under this member keeps its member names as they are.
    std::function<bool(std::string_view key)> keeps_member_names;
};

// Appends the redacted line to `out` when `line` is one JSON value (surrounding white space
// allowed); otherwise leaves `out` as it was.
LineOutcome redact_json_line(std::string_view line, const LineRules& rules, int max_depth, std::string& out);

}  // namespace sortwell::diagnostics
