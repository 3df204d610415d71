/*
 * Accepts connections, reads one request from each, and sends back what the handler or the refusal
 * callback returns, all from one poll() loop. listen() must succeed before run(), since it creates
 * the wake pipe and the listening socket the loop waits on. Received bytes go through the
 * connection's parser; a finished request is answered into an output buffer, which is sent as the
 * socket takes it. A connection moves from reading to writing to lingering, with a new deadline at
 * each step. Most closing is just a mark, and marked connections are erased between passes over
 * the poll entries.
 */
#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace sortwell::lockd {

namespace {

// Network deadlines follow the monotonic clock: a wall clock set back must not keep a client.
using Steady = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
// Sending to a client that has gone would otherwise raise SIGPIPE, which by default ends the
// process; with the flag, send() just fails with EPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SIGPIPE is ignored by the service
#endif

constexpr size_t READ_CHUNK = 16 * 1024;
// Accepted per loop turn, so a flood of connections cannot starve the ones already open.
constexpr int ACCEPTS_PER_TURN = 64;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

bool set_flags(int fd)
{
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
    int fd_fl = ::fcntl(fd, F_GETFD, 0);
    return fd_fl >= 0 && ::fcntl(fd, F_SETFD, fd_fl | FD_CLOEXEC) >= 0;
}

// EINTR counts as well: the read and write callers go back to the loop, and poll() reports the
// socket again if it is still ready.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

enum class Phase { reading, writing, lingering };

// Owns its descriptor and closes it when erased. A copy would close the same number twice, perhaps
// after the system had given it to another connection.
struct Connection {
    explicit Connection(int fd_, const HttpLimits& limits, Steady::time_point deadline_)
        : fd(fd_), deadline(deadline_), parser(limits)
    {
    }
    ~Connection()
    {
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    Phase phase = Phase::reading;
    // A fixed moment, not an idle timer: arriving bytes do not move it, so a client sending one
    // byte at a time still runs out of time.
    Steady::time_point deadline;
    RequestParser parser;
    std::string out;  // "100 Continue" while reading, then the answer
    size_t sent = 0;
    bool continue_sent = false;
    bool peer_closed = false;
    bool closed = false;
};

std::string format_response(const HttpResponse& r)
{
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += r.body;
    return out;
}

}  // namespace

const char* reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 300 ? "OK" : status < 500 ? "Client Error" : "Server Error";
    }
}

struct HttpServer::Loop {
    Handler handler;
    Refusal refusal;
    HttpServerOptions options;
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Connection>> connections;  // in the order they were accepted
    Steady::time_point accept_paused_until{};

    ~Loop()
    {
        for (int fd : {listen_fd, wake_read, wake_write}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Marks and does not erase, because callers still hold the reference and run() pairs
    // connections with poll entries by index.
    void close_connection(Connection& c) { c.closed = true; }

    void answer(Connection& c, const HttpResponse& response, Steady::time_point now)
    {
        // A "100 Continue" not yet fully sent goes out first.
        std::string pending = c.sent < c.out.size() ? c.out.substr(c.sent) : std::string();
        // If 10 of the 25 bytes of the "100 Continue" answer are out, the other 15 lead the new
        // buffer; replacing them would leave the client a broken status line.
        c.out = pending + format_response(response);
        c.sent = 0;
        c.phase = Phase::writing;
        c.deadline = now + options.write_deadline;
        write_some(c, now);
    }

    // The handler runs on the loop thread, so the other connections wait until it returns. A
    // std::exception from it becomes a 500 answer instead of ending the loop.
    void finish_request(Connection& c, Steady::time_point now)
    {
        const RequestParser& p = c.parser;
        HttpResponse response;
        try {
            response = p.state() == RequestParser::State::refused ? refusal(p.status(), p.problem()) : handler(p.request());
        } catch (const std::exception& e) {
            response = refusal(500, e.what());
        }
        answer(c, response, now);
    }

    void read_some(Connection& c, Steady::time_point now)
    {
        char buf[READ_CHUNK];
        // One read per call, at most 16 KiB, so a fast sender cannot keep the loop to itself;
        // poll() reports what is left on the next turn.
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (!would_block(errno)) close_connection(c);
            return;
        }
        if (n == 0) {
            // A client may close its sending side and still read the answer. The mark stops
            // events_of() asking for POLLIN while writing, which would otherwise report the end of
            // input on every turn.
            c.peer_closed = true;
            // A client that stops sending before its request is complete gets no answer.
            if (c.phase != Phase::writing) close_connection(c);
            return;
        }
        if (c.phase != Phase::reading) return;  // after the answer: read only to be dropped
        c.parser.feed(std::string_view(buf, static_cast<size_t>(n)));
        if (c.parser.done()) {
            finish_request(c, now);
        } else if (c.parser.expects_continue() && !c.continue_sent) {
            // expects_continue() stays true while the body is arriving, so without this mark each
            // further piece would send the line again.
            c.continue_sent = true;
            c.out = "HTTP/1.1 100 Continue\r\n\r\n";
            c.sent = 0;
            write_some(c, now);
        }
    }

    void write_some(Connection& c, Steady::time_point now)
    {
        while (c.sent < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, SEND_FLAGS);
            if (n < 0) {
                if (!would_block(errno)) close_connection(c);
                return;
            }
            c.sent += static_cast<size_t>(n);
        }
        c.out = std::string();
        c.sent = 0;
        // While still reading, the emptied buffer was the interim "100 Continue", and the body is
        // yet to come.
        if (c.phase != Phase::writing) return;
        if (c.peer_closed) {
            close_connection(c);
            return;
        }
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::lingering;
        c.deadline = now + options.linger;
    }

    short events_of(const Connection& c) const
    {
        switch (c.phase) {
        // POLLOUT is asked for just while output is pending; an idle socket is nearly always
        // writable and would make poll() return at once.
        case Phase::reading: return static_cast<short>(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0));
        case Phase::writing: return static_cast<short>(POLLOUT | (c.peer_closed ? 0 : POLLIN));
        case Phase::lingering: return POLLIN;
        }
        return POLLIN;
    }

    // Room for a new connection: what is answered goes first, then the oldest still reading,
    // then the oldest being answered.
    void drop_one()
    {
        for (Phase phase : {Phase::lingering, Phase::reading, Phase::writing}) {
            auto it = std::find_if(connections.begin(), connections.end(),
                                   [&](const auto& c) { return c->phase == phase; });
            if (it != connections.end()) {
                // Erasing at once disturbs no indexes here: accept_new() runs after the pass over
                // the poll entries, which are rebuilt on the next turn.
                connections.erase(it);
                return;
            }
        }
    }

    void accept_new(Steady::time_point now)
    {
        for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                int err = errno;
                if (err == EINTR || err == ECONNABORTED) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) return;
                // Out of descriptors or memory: make room and try again on a later turn.
                if (!connections.empty()) drop_one();
                // The waiting connection keeps the listening socket readable, so without a pause
                // the loop would spin on the same failure.
                accept_paused_until = now + ACCEPT_PAUSE;
                return;
            }
            if (!set_flags(fd)) {
                ::close(fd);
                continue;
            }
            if (connections.size() >= options.max_connections) drop_one();
            connections.push_back(std::make_unique<Connection>(fd, options.limits, now + options.request_deadline));
        }
    }

    bool run()
    {
        std::vector<pollfd> fds;
        while (!stopping.load()) {
            auto now = Steady::now();
            for (auto& c : connections) {
                // Too slow to send its request, to take its answer, or done lingering.
                if (now >= c->deadline) c->closed = true;
            }
            std::erase_if(connections, [](const auto& c) { return c->closed; });

            fds.clear();
            fds.push_back({wake_read, POLLIN, 0});
            bool accepting = now >= accept_paused_until;
            // poll() skips a negative descriptor and sets its revents to 0. The slot stays, so
            // that connection i is at fds[i + 2] whether or not accepting is paused.
            fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
            Steady::time_point next = accepting ? Steady::time_point::max() : accept_paused_until;
            for (const auto& c : connections) {
                fds.push_back({c->fd, events_of(*c), 0});
                next = std::min(next, c->deadline);
            }
            int timeout = -1;
            if (next != Steady::time_point::max()) {
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the
                // loop would spin until the deadline.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
            }
            int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (ready == 0) continue;
            now = Steady::now();
            if (fds[0].revents) {
                char drain[64];
                while (::read(wake_read, drain, sizeof drain) > 0) {
                }
            }
            for (size_t i = 0; i < connections.size(); ++i) {
                Connection& c = *connections[i];
                short rev = fds[i + 2].revents;
                if (!rev) continue;
                if (rev & (POLLERR | POLLNVAL)) {
                    c.closed = true;
                    continue;
                }
                if (rev & (POLLIN | POLLHUP)) read_some(c, now);
                if (!c.closed && (rev & POLLOUT) && c.sent < c.out.size()) write_some(c, now);
            }
            // Done before accepting, so that places just freed count and no open connection is
            // dropped needlessly.
            std::erase_if(connections, [](const auto& c) { return c->closed; });
            if (fds[1].revents & POLLIN) accept_new(now);
        }
        return true;
    }
};

HttpServer::HttpServer(Handler handler, Refusal refusal, HttpServerOptions options) : loop_(std::make_unique<Loop>())
{
    loop_->handler = std::move(handler);
    loop_->refusal = std::move(refusal);
    loop_->options = options;
}

// Defined here because unique_ptr needs the complete Loop to delete it, and the header only
// declares it.
HttpServer::~HttpServer() = default;

int HttpServer::listen(const std::string& host, int port, std::string& problem)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        problem = std::strerror(errno);
        return -1;
    }
    loop_->wake_read = pipe_fds[0];
    loop_->wake_write = pipe_fds[1];
    if (!set_flags(pipe_fds[0]) || !set_flags(pipe_fds[1])) {
        problem = std::strerror(errno);
        return -1;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) {
        problem = ::gai_strerror(gai);
        return -1;
    }
    // A starting value: each address that fails below overwrites it, so the caller sees the last
    // failure.
    problem = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            problem = std::strerror(errno);
            continue;
        }
        // Lets a restarted service bind while connections of its previous run are still in
        // TIME_WAIT.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (!set_flags(fd) || ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            problem = std::strerror(errno);
            ::close(fd);
            continue;
        }
        loop_->listen_fd = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (loop_->listen_fd < 0) return -1;

    // With port 0 the system picks the port, so it is read back from the socket.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(loop_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        problem = std::strerror(errno);
        return -1;
    }
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return port;
}

bool HttpServer::run()
{
    if (loop_->listen_fd < 0) return false;
    bool ok = loop_->run();
    loop_->connections.clear();
    return ok;
}

void HttpServer::stop()
{
    // Set before the byte is written, so the woken loop sees it. The byte stays in the pipe, so a
    // stop() between the loop's check and poll() still wakes it.
    loop_->stopping.store(true);
    if (loop_->wake_write >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(loop_->wake_write, &byte, 1);
    }
}

}  // namespace sortwell::lockd
