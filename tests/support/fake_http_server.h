#pragma once
// An HTTP server on 127.0.0.1 (a free port) for tests: it records every request and answers
// as the test tells it, per method and path or through a catch-all, with an optional delay or
// a dropped connection. It runs on a background thread from construction to destruction.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sortwell::testing {

struct RecordedRequest {
    std::string method;
    std::string raw_path;   // as sent, still percent-encoded, without the query
    std::string path;       // percent-decoded
    std::string raw_query;  // as sent, after "?" ("" when none)
    std::multimap<std::string, std::string> query;  // decoded names and values
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = -1;   // the client's port: equal ports mean one kept-alive connection

    // The first header of that name (any case), "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // The first query value of that (decoded) name, "" when absent.
    std::string query_value(const std::string& name) const;
};

struct FakeResponse {
    FakeResponse() = default;
    FakeResponse(int status, std::string body = {}) : status(status), body(std::move(body)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait before answering (cut short when the server stops)
    bool drop_connection = false;        // send the headers, then close without the promised body

    static FakeResponse json(int status, std::string body) { return FakeResponse{status, std::move(body)}; }
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;

    // Answers requests of `method` whose decoded path equals `path`. A later route for the same
    // method and path replaces the earlier one.
    void on(const std::string& method, const std::string& path, Handler handler);
    void on(const std::string& method, const std::string& path, FakeResponse response);
    // Answers everything no route took; by default 404 with an empty body.
    void otherwise(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // The last request recorded; fails the test when there is none.
    RecordedRequest last_request() const;
    void clear_requests();

    // Stops listening and waits for the background thread; idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace sortwell::testing
