/*
 * Checks perform() against a fake server running in the test process, and the two URL encoding
 * functions on their own. A test scripts the server's answers with on() or otherwise(), sends a
 * request, and compares both the response and what the server recorded. Where a failure is
 * expected, expect_http_error turns the thrown HttpError into a value whose kind and message can
 * be compared. The abort flag is set through a free function and so outlives a fixture, which is
 * why the fixture resets it after each test.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::net;
using sortwell::testing::FakeHttpServer;
using sortwell::testing::FakeResponse;

namespace {

// GoogleTest builds a new fixture object for each test, so scripted answers and recorded requests
// do not carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
protected:
    // The abort test gives the client the address of a local variable. Resetting it here, rather
    // than at the end of that test, also covers a test that ends early on a failed ASSERT.
    void TearDown() override { set_abort_flag(nullptr); }

    // The path is appended to the base URL unchanged, so it has to bring its own leading slash and
    // any escaping.
    HttpRequest request(std::string method, const std::string& path)
    {
        HttpRequest r;
        r.method = std::move(method);
        r.url = server.base_url() + path;
        return r;
    }

    FakeHttpServer server;
};

// When perform() returns normally this records a non-fatal failure and still returns an error, of
// kind Transport with an empty message, so the caller can run on to its cleanup. Exceptions of
// other types pass through to GoogleTest.
HttpError expect_http_error(const HttpRequest& request)
{
    try {
        perform(request);
    } catch (const HttpError& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpError for " << request.method << " " << request.url;
    return HttpError(HttpError::Kind::Transport, "");
}

}  // namespace

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheAnswer)
{
    // The rows pair methods with and without a body, including a POST whose body is empty.
    struct Row { const char* method; std::string body; };
    const Row rows[] = {
        {"GET", ""},
        {"POST", R"({"a":1})"},
        {"POST", ""},
        {"PATCH", R"({"subject":"Hi"})"},
        {"PUT", "x=1"},
        {"DELETE", ""},
    };
    // The "echo:" prefix keeps the answer's body non-empty even for an empty request, and 207 is a
    // status that a default would hardly produce.
    server.otherwise([](const auto& r) {
        FakeResponse a{207, "echo:" + r.body};
        a.headers = {{"X-Trace", "t-1"}};
        return a;
    });
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " body '" + row.body + "'");
        // Without this the count of one below would hold for the first row alone.
        server.clear_requests();
        HttpRequest req = request(row.method, "/v1/thing");
        req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
        req.body = row.body;

        HttpResponse res = perform(req);
        EXPECT_EQ(res.status, 207);
        EXPECT_EQ(res.body, "echo:" + row.body);
        // The server sends X-Trace; asking for x-trace checks that the lookup ignores case.
        EXPECT_EQ(res.header("x-trace"), "t-1");

        // Fatal on purpose: last_request() below needs a recorded request.
        ASSERT_EQ(server.request_count(), 1u);
        auto seen = server.last_request();
        EXPECT_EQ(seen.method, row.method);
        EXPECT_EQ(seen.raw_path, "/v1/thing");
        EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
        EXPECT_EQ(seen.body, row.body);
    }
}

// A 404 or 503 is a complete answer, so perform() returns it with status and body, and the caller
// has to look at the status.
TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotExceptions)
{
    server.on("GET", "/missing", FakeResponse{404, R"({"error":"nope"})"});
    server.on("GET", "/broken", FakeResponse{503, "down"});
    auto missing = perform(request("GET", "/missing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"nope"})");
    EXPECT_EQ(perform(request("GET", "/broken")).status, 503);
}

// The server records the client's port for each request. A second connection open beside the first
// would need another port, so equal ports show that one connection was kept, also across the
// change from GET to POST and back.
TEST_F(HttpClientTest, ConsecutiveRequestsReuseOneConnection)
{
    server.otherwise([](const auto&) { return FakeResponse{200, "{}"}; });
    perform(request("GET", "/a"));
    perform(request("POST", "/b"));
    perform(request("GET", "/c"));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
    EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// curl by itself adds an Expect header to large HTTP/1.1 uploads and waits for the server's
// go-ahead. The body here is 3 * 1024 * 1024 = 3145728 bytes, and the server answers with the size
// it received, so a truncated upload would show as a smaller number.
TEST_F(HttpClientTest, ALargeBodyIsSentAtOnceWithoutExpectContinue)
{
    server.otherwise([](const auto& r) { return FakeResponse{200, std::to_string(r.body.size())}; });
    HttpRequest req = request("POST", "/upload");
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body.assign(3 * 1024 * 1024, 'b');
    auto res = perform(req);
    EXPECT_EQ(res.body, std::to_string(req.body.size()));
    EXPECT_FALSE(server.last_request().has_header("Expect"));
}

// The answer is held back for 5 seconds against a limit of 300 milliseconds, a gap wide enough
// that a slow machine does not change the outcome.
TEST_F(HttpClientTest, ATimeOutIsAnErrorThatSaysSo)
{
    FakeResponse slow{200, "{}"};
    slow.delay = std::chrono::seconds(5);
    server.on("GET", "/slow", slow);
    HttpRequest req = request("GET", "/slow");
    req.total_timeout = std::chrono::milliseconds(300);
    auto e = expect_http_error(req);
    EXPECT_EQ(e.kind(), HttpError::Kind::Timeout);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
}

// The expected texts are curl's own descriptions of its error codes, so they are compared whole:
// one for a connection dropped during the answer, one for a port where nobody listens.
TEST_F(HttpClientTest, TransportFailuresCarryCurlsOwnMessage)
{
    FakeResponse dropped{200, R"({"value":[]})"};
    dropped.drop_connection = true;
    server.on("GET", "/drop", dropped);
    auto e = expect_http_error(request("GET", "/drop"));
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
    EXPECT_STREQ(e.what(), "Transferred a partial file");

    // The handle survives a failed transfer: the next request works.
    server.on("GET", "/ok", FakeResponse{200, "fine"});
    EXPECT_EQ(perform(request("GET", "/ok")).body, "fine");

    // The inner server lives just long enough to be given a port. Once its block ends, the URL
    // points at a port that has no listener.
    std::string closed_url;
    {
        FakeHttpServer gone;
        closed_url = gone.base_url() + "/x";
    }
    HttpRequest refused;
    refused.url = closed_url;
    auto r = expect_http_error(refused);
    EXPECT_EQ(r.kind(), HttpError::Kind::Transport);
    EXPECT_STREQ(r.what(), "Couldn't connect to server");
    EXPECT_FALSE(r.detail().empty());
}

// curl can read file URLs when built with that support, so the error shows that the client
// restricts the protocols itself.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken)
{
    HttpRequest req;
    req.url = "file:///etc/passwd";
    auto e = expect_http_error(req);
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
    EXPECT_STREQ(e.what(), "Unsupported protocol");
}

// The body is one byte over the limit, the smallest size that has to be refused.
TEST_F(HttpClientTest, AnOversizedAnswerIsRefused)
{
    // One answer goes out compressed (only the decoded size can tell), one with its true length.
    const char* types[] = {"application/json", "application/octet-stream"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        FakeResponse huge{200, std::string(MAX_RESPONSE_BYTES + 1, 'x')};
        huge.content_type = type;
        server.on("GET", "/huge", huge);
        auto e = expect_http_error(request("GET", "/huge"));
        EXPECT_EQ(e.kind(), HttpError::Kind::TooLarge);
        EXPECT_STREQ(e.what(), "Response too large (over 64 MB)");
    }
}

TEST_F(HttpClientTest, TheAbortFlagEndsARequestInFlight)
{
    FakeResponse slow{200, "{}"};
    slow.delay = std::chrono::seconds(20);
    server.on("GET", "/slow", slow);
    std::atomic<bool> stop{false};
    set_abort_flag(&stop);

    // Raising the flag only after the server has counted the request makes sure that the transfer
    // is under way, inside its 20 second delay, rather than stopped before it starts.
    std::thread trigger([&] {
        while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    auto e = expect_http_error(request("GET", "/slow"));
    // The thread refers to the local flag and has to be joined before that goes out of scope.
    trigger.join();
    EXPECT_EQ(e.kind(), HttpError::Kind::Aborted);
    EXPECT_STREQ(e.what(), "Request aborted");

    // Once raised, no new request leaves; cleared, requests flow again.
    server.clear_requests();
    server.on("GET", "/ok", FakeResponse{200, "{}"});
    EXPECT_EQ(expect_http_error(request("GET", "/ok")).kind(), HttpError::Kind::Aborted);
    // The count was cleared above, so zero shows that the refusal came before anything was sent.
    EXPECT_EQ(server.request_count(), 0u);
    stop = false;
    EXPECT_EQ(perform(request("GET", "/ok")).status, 200);
}

// A CR LF inside a value would end the header and begin another one. The request is rejected with
// std::invalid_argument, not HttpError, and the server sees nothing.
TEST_F(HttpClientTest, HeaderValuesCannotSmuggleLines)
{
    HttpRequest req = request("GET", "/x");
    req.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
    EXPECT_THROW(perform(req), std::invalid_argument);
    EXPECT_EQ(server.request_count(), 0u);
}

// Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 of one letter become %C3%A9.
// A space becomes %20, not a plus sign, in form_encode as well.
TEST(UrlEncoding, PercentEncodesAllButUnreservedCharacters)
{
    struct Row { const char* in; const char* out; };
    const Row rows[] = {
        {"shared@contoso.com", "shared%40contoso.com"},
        {"AAMkAD/+x==", "AAMkAD%2F%2Bx%3D%3D"},
        {"a b&c?d#e", "a%20b%26c%3Fd%23e"},
        {"Az09-._~", "Az09-._~"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(url_encode_component(r.in), r.out);
    }
    // The separators = and & stay as they are, while the slash inside a value becomes %2F.
    EXPECT_EQ(form_encode({{"grant_type", "device_code"}, {"scope", "a b/.default"}}),
              "grant_type=device_code&scope=a%20b%2F.default");
}
