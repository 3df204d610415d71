#pragma once
// Lenient redaction for the support archive on systems other than Windows: documents keep
// their shape, sensitive members are blanked, and addresses, long identifiers, bearer tokens,
// sign-in codes, credential values written as text and mail subjects in the engine's console
// lines are masked in all remaining text, member names included (the person ids of "people"
// excepted).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "control_panel/zip_writer.h"
#include "core/json_util.h"

namespace sortwell::diagnostics::lenient {

// Whether a member's value is blanked whatever it holds.
bool is_sensitive_key(std::string_view key);

// The text with every masked part replaced. Fails closed: text the patterns could not finish
// searching becomes "[redacted]".
std::string redact_text(std::string_view text);
// The same, appended to `out`.
void redact_text_into(std::string_view text, std::string& out);

// A copy of `value` with sensitive members blanked and every text and member name redacted
// (names that come out equal numbered, see diagnostics_member_names.h); values nested deeper
// than the depth limit become "[omitted: nested too deeply]".
ojson redact_value(const ojson& value);

// The archive entry for the data file base/relative: a ".json" document redacted and indented,
// a ".jsonl" log line by line, anything else as text, line by line. Reading is done while the
// archive is written; an unreadable file (or a link, FIFO or other non-regular file at that
// path) fails the archive.
std::unique_ptr<EntryProducer> file_entry(const std::filesystem::path& base, const std::filesystem::path& relative);

// The whole text file_entry produces. Throws std::system_error when the file cannot be read.
std::string sanitised_file_text(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace sortwell::diagnostics::lenient
