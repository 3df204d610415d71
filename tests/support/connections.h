#pragma once
// The test servers' kept-alive connections, ended from outside the server library.

namespace sortwell::testing {

// Shuts down every accepted connection of this process whose local port is `port` (the
// listening socket has no peer and is left alone), so that a worker waiting on one ends now
// rather than at its idle time-out. Where connections cannot be found, nothing happens.
void shutdown_connections_to(int port);

// How long a test server keeps an idle connection open: where connections cannot be shut down
// from outside, a stop waits this long for each.
int kept_alive_idle_seconds();

}  // namespace sortwell::testing
