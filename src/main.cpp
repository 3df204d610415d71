// Entry point: --help or --version answer and end; then engine mode when SORTWELL_RUN_ENGINE
// is exactly "1", else the control panel. The engine branch never creates a Qt application,
// window or timer.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "control_panel/program_help.h"
#include "control_panel/version.h"
#include "engine/engine_mode.h"

#ifdef SORTWELL_WITH_CONTROL_PANEL
#include "ui/panel_entry.h"
#endif

int main(int argc, char** argv)
{
    switch (sortwell::program_request(argc, argv)) {
    case sortwell::ProgramRequest::Help: std::cout << sortwell::help_text() << std::flush; return 0;
    case sortwell::ProgramRequest::Version: std::cout << sortwell::version_text() << std::flush; return 0;
    case sortwell::ProgramRequest::Run: break;
    }
    const char* mode = std::getenv("SORTWELL_RUN_ENGINE");
    if (mode && std::string_view(mode) == "1") return sortwell::engine::run_engine_mode();
#ifdef SORTWELL_WITH_CONTROL_PANEL
    // The arguments go to the Qt application unchanged; --help and --version are the only ones
    // of the program's own.
    return sortwell::ui::run_control_panel(argc, argv);
#else
    (void)argc;
    (void)argv;
    std::cerr << "Sortwell " << sortwell::APP_VERSION
              << ": this build has no control panel; set SORTWELL_RUN_ENGINE=1 for the engine.\n";
    return 1;
#endif
}
