// sortwell-check: starts the routing core by itself, as a quick check of a data directory.
// It holds the single-instance lock while it loads config.json through the standalone loader
// (whose problems end it with status 1), then releases the lock and ends with status 0.

#include <cstdio>

#include "core/config.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/state_store.h"

int main()
{
    sortwell::run_startup_guard();
    sortwell::acquire_lock();
    sortwell::router_config::load_config(sortwell::config_path());
    std::printf("✅ loaded config OK\nSortwell start | pid=%lld\n", static_cast<long long>(sortwell::current_pid()));
    std::fflush(stdout);
    sortwell::release_lock();
    return 0;
}
