#include "support/connections.h"

namespace sortwell::testing {

// Windows has no list of a process's open sockets to walk; a stopping server waits for its
// workers' idle time-out instead, kept short.
void shutdown_connections_to(int) {}

int kept_alive_idle_seconds()
{
    return 1;
}

}  // namespace sortwell::testing
