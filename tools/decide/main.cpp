// sortwell-decide --config FILE --state FILE --message FILE [--now YYYY-MM-DDTHH:MM[:SS]]
//
// Runs the decision engine once and prints {"decision": ..., "state": ...}: the decision record
// and the routing state after the call. --now fixes the local wall-clock time (and the Unix time
// that matches it in the local time zone); without it the real clock is used. Any failure
// prints one "error: " line on standard error and exits with status 2.

#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/decision_json.h"
#include "core/json_util.h"
#include "core/matching.h"
#include "core/message_json.h"
#include "core/routing_engine.h"

namespace {

using sortwell::json;
using sortwell::ojson;

constexpr const char* kUsage =
    "usage: sortwell-decide --config FILE --state FILE --message FILE [--now YYYY-MM-DDTHH:MM[:SS]]";

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return text.str();
}

template <class J>
J read_json(const std::string& path)
{
    std::string text = read_text(path);
    try {
        return sortwell::parse_json<J>(text);
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors and numbers out of range (1e999) alike name the file.
        throw std::runtime_error(path + " is not valid JSON: " + e.what());
    }
}

int run(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << "\n";
            return 0;
        }
        if (arg != "--config" && arg != "--state" && arg != "--message" && arg != "--now")
            throw std::runtime_error("unknown option " + arg);
        if (i + 1 >= argc) throw std::runtime_error("option " + arg + " needs a value");
        if (!options.emplace(arg, argv[++i]).second) throw std::runtime_error("option " + arg + " given twice");
    }
    for (const char* required : {"--config", "--state", "--message"})
        if (!options.count(required)) throw std::runtime_error(std::string("missing option ") + required);

    if (auto now = options.find("--now"); now != options.end()) {
        sortwell::LocalDateTime local;
        if (!sortwell::parse_local_datetime(now->second, local))
            throw std::runtime_error("cannot read --now '" + now->second + "' (expected YYYY-MM-DDTHH:MM[:SS])");
        sortwell::set_clock(std::make_shared<sortwell::FixedClock>(sortwell::FixedClock::at_local(local)));
    }

    ojson config = read_json<ojson>(options["--config"]);
    json state = read_json<json>(options["--state"]);
    const ojson message_file = read_json<ojson>(options["--message"]);

    sortwell::RoutingEngine engine(config);
    engine.check_config();  // a wrong configuration is named before a wrong message
    sortwell::InboxMessage message = sortwell::engine_message_from_json(message_file);
    message.customer = sortwell::customer_address(message, engine.config().extraction);
    const std::optional<sortwell::ReturnRotation> returned = sortwell::return_rotation_from_json(message_file);
    const sortwell::Decision decision = engine.process(message, state, returned ? &*returned : nullptr);

    ojson out = ojson::object();
    out["decision"] = sortwell::decision_json(decision);
    out["state"] = ojson(state);
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    std::cout.flush();
    return std::cout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    return 2;
}
