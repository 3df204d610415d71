#pragma once
// Strict redaction for the support archive on Windows: only recognised fields with values of
// the expected type survive; customer-chosen names, map keys, error bodies and unrecognised
// text do not. Every considered file becomes a sanitised JSON document.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control_panel/zip_writer.h"
#include "core/json_util.h"

namespace sortwell::diagnostics::strict {

// The fixed content of a file that could not be read or parsed.
inline constexpr std::string_view OMITTED_CONTENT = "[omitted: unreadable or malformed]";

// Strict redaction of a parsed value (see the key vocabulary in diagnostics_strict.cpp).
ojson redact_json(const ojson& value);

// {"category": "graph_error", "http_status": N} for the engine's Graph error texts, else
// {"category": "details_omitted"}.
ojson error_summary(const ojson& value);

// The event a supervisor log line gives ({"timestamp", "event"}), nullopt for other lines.
std::optional<ojson> supervisor_event(std::string_view line);
// The event an engine console log line gives, nullopt for other lines.
std::optional<ojson> console_event(std::string_view line);

// The sanitised text of the data file base/relative, chosen by its name. Never fails: an
// unreadable or malformed file gives {"content": "[omitted: unreadable or malformed]"}.
std::string safe_file_text(const std::filesystem::path& base, const std::filesystem::path& relative);

// The same text as an archive entry, produced while the archive is written; logs are read
// line by line and never held whole.
std::unique_ptr<EntryProducer> file_entry(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace sortwell::diagnostics::strict
