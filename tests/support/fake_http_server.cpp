/*
 * Runs an httplib server on a background thread and passes its requests through one dispatcher,
 * which records the request, picks a handler by method and decoded path, and turns the handler's
 * FakeResponse into the real answer. Tests add handlers and read the records from their own
 * thread, so routes, fallback, records and the stopping flag share one mutex. Stopping wakes
 * delayed answers first, then ends the listener and the open connections, and joins the thread
 * last.
 */
#include "support/fake_http_server.h"

#include "support/connections.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace sortwell::testing {
namespace {

// Folds ASCII letters only, whatever the locale: 'A' (65) plus 32 gives 'a' (97), and other bytes
// are compared as they are.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// A header sent with an empty value also gives "", so only has_header() tells it from an absent
// one.
std::string RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return true;
    return false;
}

std::string RecordedRequest::query_value(const std::string& name) const
{
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

struct FakeHttpServer::Impl {
    httplib::Server server;
    std::thread thread;

    mutable std::mutex mu;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    Handler fallback;
    std::vector<RecordedRequest> recorded;

    void dispatch(const httplib::Request& req, httplib::Response& res)
    {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        // For "/a%20b?x=1" raw_path becomes "/a%20b" and raw_query "x=1", while path holds "/a b".
        // Without a "?" the position is npos and substr keeps the whole target.
        auto q = req.target.find('?');
        r.raw_path = req.target.substr(0, q);
        r.raw_query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) r.query.emplace(k, v);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.body = req.body;
        r.remote_port = req.remote_port;

        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Recorded before the handler runs, so a handler that calls requests() finds its own
            // request there too.
            recorded.push_back(r);
            auto it = routes.find({r.method, r.path});
            // Copied so that it can run after the lock is released: a handler may call on() or
            // requests(), which take the same mutex, and replacing its route meanwhile does not
            // destroy the running copy.
            handler = it != routes.end() ? it->second : fallback;
        }
        FakeResponse answer = handler ? handler(r) : FakeResponse{404, ""};

        if (answer.delay.count() > 0) {
            // The mutex is given up during the wait, so other requests go on; if stopping is
            // already set, the predicate ends the wait at once.
            std::unique_lock<std::mutex> lock(mu);
            stopping_cv.wait_for(lock, answer.delay, [this] { return stopping; });
        }
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        // The promised length is 16 bytes more than the body, so even an empty body leaves the
        // client waiting for bytes that never come.
        if (answer.drop_connection) {
            // Promise a body, then fail to provide it: the server closes the connection.
            res.set_content_provider(answer.body.size() + 16, answer.content_type,
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
        } else {
            res.set_content(answer.body, answer.content_type);
        }
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>())
{
    auto route = [this](const httplib::Request& req, httplib::Response& res) { impl_->dispatch(req, res); };
    const std::string any = ".*";
    impl_->server.Get(any, route);
    impl_->server.Post(any, route);
    impl_->server.Put(any, route);
    impl_->server.Patch(any, route);
    impl_->server.Delete(any, route);
    impl_->server.Options(any, route);
    impl_->server.set_keep_alive_max_count(1000);
    impl_->server.set_keep_alive_timeout(kept_alive_idle_seconds());
    impl_->server.set_tcp_nodelay(true);  // no 40 ms Nagle stall between headers and body

    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    // Thrown before the thread starts, so no joinable std::thread is destroyed, which would end
    // the process.
    if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind to 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer()
{
    stop();
}

void FakeHttpServer::stop()
{
    if (!impl_->thread.joinable()) return;
    {
        // Set under the mutex so that a dispatch about to sleep cannot check the flag just before
        // the change and then miss the notification.
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server.stop();
    // A worker holding a kept-alive connection only notices the stop when its idle time-out
    // passes; ending those connections makes stopping immediate.
    shutdown_connections_to(port_);
    impl_->thread.join();
}

std::string FakeHttpServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeResponse response)
{
    on(method, path, [response](const RecordedRequest&) { return response; });
}

void FakeHttpServer::otherwise(Handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->recorded;
}

std::size_t FakeHttpServer::request_count() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->recorded.size();
}

RecordedRequest FakeHttpServer::last_request() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The failure is not fatal: the test goes on with an empty request whose remote_port is -1.
    if (impl_->recorded.empty()) {
        ADD_FAILURE() << "no request reached the fake server";
        return {};
    }
    return impl_->recorded.back();
}

void FakeHttpServer::clear_requests()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->recorded.clear();
}

}  // namespace sortwell::testing
