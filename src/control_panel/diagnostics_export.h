#pragma once
// The support archive: a zip of the data files in a form that can be sent to support without
// mail content, addresses or credentials. Strict on Windows (only recognised fields survive, with
// a manifest), lenient elsewhere (documents keep their shape, sensitive parts masked). Only the
// named data files and the regular files below "logs" are read, never through a link; the token
// cache, backups, earlier exports, lock and stop files never reach the archive.

#include <ctime>
#include <filesystem>
#include <string>

namespace sortwell::diagnostics {

enum class Variant { Strict, Lenient };

// Strict on Windows, Lenient elsewhere.
Variant default_variant();

// "Sortwell_Support_Diagnostics_SAFE_{%Y-%m-%d_%H-%M-%S}.zip" for the given local time.
std::string archive_name(const std::tm& local_time);

// Writes the archive for `data_dir` to exactly `zip_path`. Throws std::runtime_error on failure;
// a partially written archive is removed, never left looking complete. The strict variant never
// fails because of a single file; the lenient one fails when any file it takes cannot be read.
void write_archive(const std::filesystem::path& data_dir, const std::filesystem::path& zip_path, Variant variant);

// Creates data_dir/"exports" when needed, names the archive from the current local time (a name
// already taken gets a suffix " (2)", " (3)"... before ".zip"), writes it and returns its path.
std::filesystem::path export_to_exports_dir(const std::filesystem::path& data_dir, Variant variant);

}  // namespace sortwell::diagnostics
