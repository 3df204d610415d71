#pragma once
// Why its own server and not cpp-httplib, which the sandbox and the tests' fakes use: the lock
// service is the one server here that faces whatever the network sends, and a claim must still
// be answered while some clients misbehave. A thread-per-connection library lets a few slow
// clients occupy its workers and reads requests by its own rules; this server's limits are all
// its own and fixed, and the protocol asks for little (three POST routes with small JSON bodies,
// one request per connection).
//
// A small HTTP/1.1 server for the lock service: one thread running a poll() loop over
// non-blocking sockets, so a slow or stalled client holds nothing but its own connection.
// Every connection answers one request and is closed. Its cost is bounded: a fixed number of
// open connections (the oldest is dropped for a new one beyond it), the request limits of
// RequestParser, and deadlines: the whole request must arrive within `request_deadline` of the
// accept, the answer must be taken within `write_deadline`.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http_request.h"

namespace sortwell::lockd {

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

struct HttpServerOptions {
    HttpLimits limits;
    size_t max_connections = 256;
    std::chrono::milliseconds request_deadline{5000};
    std::chrono::milliseconds write_deadline{5000};
    // After an answer, what the client still sends is read and dropped for this long, so that
    // closing does not reset the connection before the client has read the answer.
    std::chrono::milliseconds linger{2000};
};

// "200 OK" style reason phrase for the status line.
const char* reason_phrase(int status);

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // The answer to a request refused by the reader (status and problem from RequestParser).
    using Refusal = std::function<HttpResponse(int status, const std::string& problem)>;

    HttpServer(Handler handler, Refusal refusal, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port (port 0: any free port). The port, or -1 with the reason in
    // `problem`.
    int listen(const std::string& host, int port, std::string& problem);
    // Serves until stop(); false when the loop itself failed.
    bool run();
    // Ends run() soon; callable from any thread.
    void stop();

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
};

}  // namespace sortwell::lockd
