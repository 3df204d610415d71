#pragma once
// Runs the real decision tool (sortwell-decide) on a configuration file, so that a test of a
// settings page can check that the engine's next decision follows what the page saved.

#include <filesystem>
#include <string>

#include "core/json_util.h"

namespace sortwell::testing {

struct DecideRun {
    int exit_code = -1;
    std::string output;  // standard output and error
    ojson decision;      // the "decision" of the answer; null when there was none
    json state;          // the "state" after it
};

// Decides `message` with the configuration at `config` and the routing state `state`, at the
// local time `now` ("YYYY-MM-DDTHH:MM", "" for the real clock).
DecideRun decide(const std::filesystem::path& config, const ojson& message, const json& state = json::object(),
                 const std::string& now = "2026-12-16T10:00");

// A plain incoming message: sender, subject, text body, optional copied address.
ojson incoming_message(const std::string& from, const std::string& subject, const std::string& body,
                       const std::string& cc = "", const std::string& conversation = "");

}  // namespace sortwell::testing
