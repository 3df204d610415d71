#pragma once
// config.json: the engine's raw reader, the standalone loader with its normalisation of
// special rules, and the two validators (the engine's, which ends the process, and the
// control panel's, which throws).

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace sortwell {

// Raised by the control panel's validator; what() is every problem joined by "\n".
class ConfigValidationError : public std::runtime_error {
public:
    explicit ConfigValidationError(std::vector<std::string> messages);
    const std::vector<std::string>& messages() const { return messages_; }

private:
    std::vector<std::string> messages_;
};

namespace router_config {

// The engine's reader: parse the file as it is, no defaults, no validation. A missing or
// unreadable file or invalid JSON throws std::runtime_error (the parser's text for bad JSON).
ojson load_runtime_config(const std::filesystem::path& path);

// The engine validator's problems, in the order found; empty when the document is valid.
// Never throws, whatever the document holds.
std::vector<std::string> engine_validation_messages(const ojson& doc);

// Prints "❌ Config validation failed:" and one " - {message}" line per problem to standard
// output and ends the process with status 1; returns when the document is valid.
void validate_config(const ojson& doc);

// Rewrites every rule whose type is exactly "special" into its canonical form: a definite
// route mode, a target or a clean target group, and reserved members that fit them.
void normalise_special_rules(ojson& doc);

// Outcome of the standalone loader: the document when everything passed, else no document
// and the lines the loader prints before ending the process.
struct StandaloneLoad {
    std::optional<ojson> document;
    std::vector<std::string> lines;
};

// The standalone loader without the exit: checks, fills defaults, normalises, validates.
StandaloneLoad check_config(const std::filesystem::path& path);

// The standalone loader: returns the checked document, or prints its lines and exits with 1.
ojson load_config(const std::filesystem::path& path);

}  // namespace router_config

namespace config_validation {

// The control panel validator's problems, in the order found. Never throws.
std::vector<std::string> panel_validation_messages(const ojson& doc);

// Throws ConfigValidationError when there is any problem.
void validate_config(const ojson& doc);

}  // namespace config_validation

}  // namespace sortwell
