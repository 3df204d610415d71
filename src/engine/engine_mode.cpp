#include "engine/engine_mode.h"

#include "core/platform.h"
#include "core/state_store.h"
#include "engine/run_loop.h"

namespace sortwell::engine {

int run_engine_mode()
{
    run_startup_guard();
    // The console lines carry non-ASCII symbols. Redirected to router_errors.log the bytes pass
    // through as written (UTF-8); a console is switched to UTF-8 so that they show.
    use_utf8_console();
    live_forward_safe();
    return 0;
}

}  // namespace sortwell::engine
