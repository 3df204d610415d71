#include "engine/engine_mode.h"

#include "core/state_store.h"
#include "engine/run_loop.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sortwell::engine {

namespace {

// The console lines carry non-ASCII symbols. Redirected to router_errors.log the bytes pass
// through as written (UTF-8); a console is switched to UTF-8 so that they show. A console that
// cannot be switched is left as it is.
void utf8_console()
{
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

}  // namespace

int run_engine_mode()
{
    run_startup_guard();
    utf8_console();
    live_forward_safe();
    return 0;
}

}  // namespace sortwell::engine
