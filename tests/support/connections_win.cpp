#include "support/connections.h"

namespace sortwell::testing {

// Windows has no list of a process's open sockets to walk; a stopping server waits for its
// workers' idle time-out instead.
void shutdown_connections_to(int) {}

}  // namespace sortwell::testing
