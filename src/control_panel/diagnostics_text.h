#pragma once
// What both redaction variants need from the text of a data file: bounds that keep any input
// safe to process (nesting depth, line and document size), UTF-8 checks, and JSON layout.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace sortwell::diagnostics {

// Deeper documents are never parsed: the redaction walks them recursively.
inline constexpr int MAX_DEPTH = 200;
// A longer line is skipped, so reading a log costs at most this much memory per line.
inline constexpr std::size_t MAX_LINE_BYTES = 8u << 20;
// A longer ".json" file is not parsed as one document.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 32u << 20;

inline constexpr std::string_view REDACTED = "[redacted]";
inline constexpr std::string_view NESTED_TOO_DEEPLY = "[omitted: nested too deeply]";
inline constexpr std::string_view LINE_TOO_LONG = "[omitted: line too long]";

// True when arrays and objects in `text` (outside strings) nest deeper than `limit`.
bool nested_deeper_than(std::string_view text, int limit);

enum class ParseOutcome { Parsed, Malformed, TooDeep };
// Parses JSON text, refusing documents nested deeper than MAX_DEPTH before any parsing.
ParseOutcome parse_bounded(std::string_view text, ojson& out);

bool valid_utf8(std::string_view text);
// Removes the bytes that do not decode as UTF-8.
void drop_invalid_utf8(std::string& text);

// One line of JSON with a blank after each comma and colon, non-ASCII unescaped.
std::string one_line_json(const ojson& value);
// JSON with two-space indentation, non-ASCII unescaped.
std::string indented_json(const ojson& value);

bool ends_with_ci(std::string_view text, std::string_view suffix_lower);

}  // namespace sortwell::diagnostics
