/*
 * Decides from the command line whether the program runs or only answers with its version or help,
 * and builds those two texts. Nothing is printed here: the caller acts on the returned choice and
 * prints the string. The defaults quoted in the help are inserted from constants and a path
 * lookup, so they follow changes made there.
 */
#include "control_panel/program_help.h"

#include <string_view>

#include "control_panel/router_lock.h"
#include "control_panel/vendor.h"
#include "control_panel/version.h"
#include "core/paths.h"
#include "graph/graph_client.h"
#include "graph/sign_in_client.h"

namespace sortwell {

// Starts at 1 because argv[0] is the program's name. Arguments must match exactly: "--help=1" is
// passed over, and "--version --help" gives Version.
ProgramRequest program_request(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        // A std::string_view must not be built from a null pointer, so a null entry counts as an
        // empty argument.
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "--help" || arg == "-h") return ProgramRequest::Help;
        if (arg == "--version") return ProgramRequest::Version;
    }
    return ProgramRequest::Run;
}

std::string version_text()
{
    return "Sortwell " + std::string(APP_VERSION) + "\n";
}

std::string help_text()
{
    std::string t;
    // The compiler joins neighbouring literals before any + applies, and two literals cannot be
    // added. A value inserted here must therefore be a std::string, like the version and the
    // folder.
    t += "Sortwell " + std::string(APP_VERSION) +
         ": shares out the mail that arrives in one shared Microsoft 365 mailbox\n"
         "among the members of a team.\n"
         "\n"
         "Usage: sortwell [--help | --version]\n"
         "\n"
         "Without arguments Sortwell opens its control panel, where the team and the routing\n"
         "rules are set up and routing is started and stopped. The routing itself runs in a\n"
         "background engine process that the control panel starts: the same program with\n"
         "SORTWELL_RUN_ENGINE=1.\n"
         "\n"
         "Options:\n"
         "  -h, --help   show this text and exit\n"
         "  --version    show the version and exit\n"
         "\n"
         "Environment:\n"
         "  SORTWELL_DATA_DIR         the data folder: configuration, routing state and logs\n"
         "                            (default " + get_app_data_dir().string() + ")\n"
         "  SORTWELL_RUN_ENGINE       \"1\": run the routing engine, without windows, instead of\n"
         "                            the control panel\n"
         "  SORTWELL_OK               \"1\": lets the routing engine start (the control panel sets\n"
         "                            it for the engine it starts)\n";
    t += "  SORTWELL_GRAPH_BASE       Microsoft Graph address\n"
         "                            (default " + std::string(graph::GRAPH_BASE) + ")\n";
    t += "  SORTWELL_AUTHORITY_HOST   Microsoft sign-in address\n"
         "                            (default " + std::string(graph::DEFAULT_AUTHORITY_HOST) + ")\n";
    // The same constant is the fallback in router_lock_base_url, so the help shows the address
    // really used.
    t += "  SORTWELL_ROUTER_LOCK_URL  router-lock service, which keeps two computers from routing\n"
         "                            one inbox (default " + std::string(DEFAULT_ROUTER_LOCK_URL) + ")\n";
    t += "  SORTWELL_UPDATE_FEED_URL  update feed address\n"
         "                            (default " + std::string(vendor::UPDATE_FEED_URL) + ")\n";
    return t;
}

}  // namespace sortwell
