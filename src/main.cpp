// Entry point: engine mode when SORTWELL_RUN_ENGINE is exactly "1", else the control panel.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mailbox/engine_mode.h"

int main()
{
    const char* mode = std::getenv("SORTWELL_RUN_ENGINE");
    if (mode && std::string_view(mode) == "1") return sortwell::engine::run_engine_mode();
    // The control panel is wired in here when it lands.
    std::puts("Sortwell 1.0.2");
    return 0;
}
