#pragma once
// The HTTP face of the sandbox: Microsoft Graph under "/v1.0", the identity platform under
// "/{tenant}/oauth2/v2.0/", and a control API under "/sandbox/" for tests and demos (a view of
// the mailboxes, request and connection counters, injected faults, new mail arriving). Requests are served on
// cpp-httplib's thread pool; one mutex keeps the store consistent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "sandbox_identity.h"
#include "sandbox_store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sortwell::sandbox {

// What a request addresses (defined with the routes).
struct Route;

struct SandboxOptions {
    int token_seconds = DEFAULT_TOKEN_SECONDS;
};

class Sandbox {
public:
    // Throws SeedError when the seed cannot be used.
    explicit Sandbox(const ojson& seed, SandboxOptions options = {});

    // Serves every route on `server`.
    void install(httplib::Server& server);
    // Releases requests held by a delay fault, so that stopping is not held up by them.
    void shutdown();

    // The control API's view, for callers in the same process.
    ojson snapshot();

private:
    struct Fault {
        int id = 0;
        std::string method;
        std::string path_contains;
        std::string body_contains;
        int status = 0;             // 0: answer normally after the delay
        std::string body;
        bool body_given = false;
        std::vector<std::pair<std::string, std::string>> headers;
        int remaining = 1;          // 0 with `unlimited`
        bool unlimited = false;
        int delay_ms = 0;
        int hits = 0;
    };

    void handle(const httplib::Request& req, httplib::Response& res);
    void serve(const Route& route, const httplib::Request& req, httplib::Response& res);
    void control(const std::vector<std::string>& segs, const httplib::Request& req, httplib::Response& res);
    std::optional<Fault> take_fault(const std::string& method, const std::string& raw_path,
                                    const std::string& decoded_path, const std::string& body);
    static ojson fault_view(const Fault& f);
    ojson requests_view() const;

    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Store store_;
    Identity identity_;
    std::vector<Fault> faults_;
    int next_fault_id_ = 1;
    std::uint64_t total_ = 0;
    std::map<std::string, std::uint64_t> by_route_;
    std::set<std::pair<std::string, int>> clients_;  // address and port of each connection served
    std::deque<ojson> recent_;
};

// A sandbox on its own cpp-httplib server.
class SandboxServer {
public:
    explicit SandboxServer(const ojson& seed, SandboxOptions options = {});
    ~SandboxServer();
    SandboxServer(const SandboxServer&) = delete;
    SandboxServer& operator=(const SandboxServer&) = delete;

    // Binds and listens (port 0 picks a free one); connections are accepted from the return on,
    // though served only once run() or start() is called. Returns the port, or -1.
    int bind(const std::string& host, int port);
    // Serves until stop(); false when serving could not start.
    bool run();
    // For tests in the same process: binds 127.0.0.1 on a free port and serves on a thread.
    bool start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    Sandbox& sandbox() { return sandbox_; }

private:
    Sandbox sandbox_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> serving_done_{false};
    std::string host_;
    int port_ = -1;
};

}  // namespace sortwell::sandbox
