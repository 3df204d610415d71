#pragma once
// Control panel backend: loading and saving config.json with validation and backups, the
// runtime status document.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json_util.h"
#include "core/paths.h"

namespace sortwell::backend {

// The configuration document is missing (and no template could stand in for it).
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The shipped template, config.template.json: in the installed data folder
// (<prefix>/share/sortwell) or, in a build tree, in <folder of the running program>/app.
std::filesystem::path config_template_path();

// Reads and validates the configuration document. A missing document is first copied from
// the template when there is one; otherwise ConfigError "Config not found: {path}". A parse
// failure (nlohmann::json::parse_error) and ConfigValidationError reach the caller unchanged.
ojson load_config(const std::filesystem::path& path = config_path());
// The same with another template location.
ojson load_config(const std::filesystem::path& path, const std::filesystem::path& template_path);

// Validates `cfg` (nothing is written when it fails), copies the current file into
// backups/config.json.bak.{YYYYMMDD-HHMMSS-ffffff}, then atomically replaces the file with the
// document (two-space indentation, key order kept, non-ASCII as \u escapes, no final line
// break). Returns the backup path, also when there was no file to copy.
std::filesystem::path save_config(const ojson& cfg, const std::filesystem::path& path = config_path());

// The runtime status document; an empty object when missing, unreadable or not an object.
ojson load_runtime_status();

}  // namespace sortwell::backend
