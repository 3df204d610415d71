/*
 * Finds the process's own sockets by listing /proc/self/fd and shuts down those connected on a
 * given local IPv4 port.
 */
#include "support/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace sortwell::testing {

void shutdown_connections_to(int port)
{
    std::error_code ec;
    // Collected first, because the directory walk holds a descriptor of its own that is closed
    // again before the loop below.
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        try {
            fds.push_back(std::stoi(entry.path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    // Connections are shut down but not closed, since the descriptors still belong to the server
    // library. Descriptors that are not sockets fail getsockname and are skipped.
    for (int fd : fds) {
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        ::shutdown(fd, SHUT_RDWR);
    }
}

int kept_alive_idle_seconds()
{
    return 5;
}

}  // namespace sortwell::testing
