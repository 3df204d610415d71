// The lock service's HTTP request reader: request texts and what becomes of them.

#include <string>

#include <gtest/gtest.h>

#include "http_request.h"

namespace sortwell::lockd {
namespace {

using State = RequestParser::State;

// Header lines with distinct names: lines("X-H", 2) gives "X-H0: x" and "X-H1: x", each ended by
// CRLF. No blank line follows, so the caller decides whether the head ends.
std::string lines(const std::string& name, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += name + std::to_string(i) + ": x\r\n";
    return out;
}

// One request text and the outcome expected of it. Rows for unfinished requests stop after the
// state, since check compares the status only for refused rows and the path and body only for
// complete ones.
struct Row {
    const char* name;
    std::string text;
    State state;
    int status = 0;          // when refused
    std::string path = "";   // when complete
    std::string body = "";   // when complete
};

// The length matches the body exactly: {"a":1} is 7 bytes.
const std::string kClaim = "POST /claim HTTP/1.1\r\nHost: lockd\r\nContent-Length: 7\r\n\r\n{\"a\":1}";

// The limit rows sit right at the edge: 63 generated lines plus Content-Length make 64 and pass,
// 64 plus one make 65 and are refused. A length of 65537 is 64 KiB plus one byte. Two oversized
// rows never finish their head, so the parser has to refuse while still reading instead of storing
// input until a line or head ends.
std::vector<Row> rows()
{
    // The NUL row is joined from pieces because a string built from a plain literal would stop at
    // the NUL. In the control character row the escape ends before "z", which is not a hex digit.
    return {
        {"well-formed claim", kClaim, State::complete, 0, "/claim", "{\"a\":1}"},
        {"query is not part of the path", "POST /claim?x=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", State::complete, 0,
         "/claim", "{}"},
        {"bare LF line ends", "POST /release HTTP/1.0\nContent-Length: 2\n\n{}", State::complete, 0, "/release", "{}"},
        {"blank lines before the request line", "\r\n\r\nPOST /claim HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         State::complete, 0, "/claim", ""},
        {"GET needs no length", "GET /claim HTTP/1.1\r\n\r\n", State::complete, 0, "/claim", ""},
        {"bytes past the body are not kept", "POST /claim HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET / HTTP/1.1\r\n\r\n",
         State::complete, 0, "/claim", "{}"},
        {"64 header lines", "POST /claim HTTP/1.1\r\n" + lines("X-H", 63) + "Content-Length: 0\r\n\r\n", State::complete,
         0, "/claim", ""},

        {"head not finished", "POST /claim HTTP/1.1\r\nContent-Length: 2\r\n", State::head},
        {"body not finished", "POST /claim HTTP/1.1\r\nContent-Length: 20\r\n\r\n{\"a\":", State::body},

        {"POST without length", "POST /claim HTTP/1.1\r\nHost: lockd\r\n\r\n{}", State::refused, 411},
        {"chunked body", "POST /claim HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", State::refused, 501},
        {"chunked with a length", "POST /claim HTTP/1.1\r\nContent-Length: 5\r\ntransfer-encoding: chunked\r\n\r\n",
         State::refused, 501},
        {"body over the limit", "POST /claim HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", State::refused, 413},
        {"length past any integer", "POST /claim HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
         State::refused, 413},
        {"negative length", "POST /claim HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::refused, 400},
        {"length with an exponent", "POST /claim HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", State::refused, 400},
        {"empty length", "POST /claim HTTP/1.1\r\nContent-Length:\r\n\r\n", State::refused, 400},
        {"two lengths", "POST /claim HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", State::refused, 400},
        {"65 header lines", "POST /claim HTTP/1.1\r\n" + lines("X-H", 64) + "Content-Length: 0\r\n\r\n", State::refused,
         431},
        {"10,000 header lines, unfinished", "POST /claim HTTP/1.1\r\n" + lines("X-Header-", 10000), State::refused, 431},
        {"one header line over 8 KB", "POST /claim HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         State::refused, 431},
        {"endless request line", "POST /" + std::string(9000, 'a'), State::refused, 431},
        {"request line without version", "POST /claim\r\n\r\n", State::refused, 400},
        {"two spaces in the request line", "POST  /claim HTTP/1.1\r\n\r\n", State::refused, 400},
        {"absolute target", "POST http://x/claim HTTP/1.1\r\nContent-Length: 0\r\n\r\n", State::refused, 400},
        {"HTTP/2.0", "POST /claim HTTP/2.0\r\nContent-Length: 0\r\n\r\n", State::refused, 505},
        {"bad version", "POST /claim HTTP/1.1x\r\n\r\n", State::refused, 400},
        {"folded header line", "POST /claim HTTP/1.1\r\nX-A: a\r\n  b\r\nContent-Length: 0\r\n\r\n", State::refused, 400},
        {"space before the colon", "POST /claim HTTP/1.1\r\nContent-Length : 0\r\n\r\n", State::refused, 400},
        {"control character in a value", std::string("POST /claim HTTP/1.1\r\nX-A: a\x01z\r\nContent-Length: 0\r\n\r\n"),
         State::refused, 400},
        {"NUL in the target", std::string("POST /cl") + '\0' + "aim HTTP/1.1\r\nContent-Length: 0\r\n\r\n", State::refused, 400},
    };
}

void check(const Row& row, const RequestParser& p)
{
    // A fatal assertion leaves only this function, so the caller goes on with its next check. A
    // wrong state makes the remaining comparisons pointless.
    ASSERT_EQ(p.state(), row.state) << p.problem();
    if (row.state == State::refused) {
        EXPECT_EQ(p.status(), row.status) << p.problem();
        EXPECT_FALSE(p.problem().empty());
    }
    if (row.state == State::complete) {
        EXPECT_EQ(p.request().path, row.path);
        EXPECT_EQ(p.request().body, row.body);
    }
}

TEST(LockdHttpRequest, RequestTextsAndWhatBecomesOfThem)
{
    for (const Row& row : rows()) {
        // Names the row in each failure message, since all rows share the same assertions.
        SCOPED_TRACE(row.name);
        RequestParser whole;
        whole.feed(row.text);
        check(row, whole);

        // Arriving a byte at a time changes nothing.
        RequestParser bytewise;
        // Splits the text at every possible point, inside line ends and numbers too. Feeding goes
        // on after a refusal or a complete request, so the later bytes must leave that outcome as
        // it was.
        for (char c : row.text) bytewise.feed(std::string_view(&c, 1));
        check(row, bytewise);
    }
}

TEST(LockdHttpRequest, HeadersAreKeptAndFoundWhateverTheirCase)
{
    RequestParser p;
    // Host has two spaces before its value and one after, which must not be part of it. The names
    // are sent in one case and looked up in another.
    p.feed("POST /heartbeat HTTP/1.1\r\nHost:  lockd.example \r\ncontent-length: 2\r\nX-Empty:\r\n\r\n{}");
    ASSERT_EQ(p.state(), State::complete);
    const HttpRequest& r = p.request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/heartbeat");
    ASSERT_NE(r.header("HOST"), nullptr);
    EXPECT_EQ(*r.header("host"), "lockd.example");
    // A header sent with an empty value is found and gives "", while one that was not sent gives a
    // null pointer.
    ASSERT_NE(r.header("x-empty"), nullptr);
    EXPECT_EQ(*r.header("x-empty"), "");
    EXPECT_EQ(r.header("Transfer-Encoding"), nullptr);
}

TEST(LockdHttpRequest, ExpectContinueIsSeenOnlyWhileTheBodyIsAwaited)
{
    RequestParser p;
    // The head is complete but none of the 2 body bytes has come, the one point where a client
    // waits for the go-ahead.
    p.feed("POST /claim HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_TRUE(p.expects_continue());
    p.feed("{}");
    EXPECT_EQ(p.state(), State::complete);
    EXPECT_FALSE(p.expects_continue());

    RequestParser refused;
    // 70000 is over the default body limit, so the refusal comes from the head alone, before any
    // body byte.
    refused.feed("POST /claim HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 70000\r\n\r\n");
    EXPECT_EQ(refused.status(), 413);
    EXPECT_FALSE(refused.expects_continue()) << "the client must not be invited to send a refused body";
}

TEST(LockdHttpRequest, LimitsAreTheOnesGiven)
{
    HttpLimits small;
    small.max_head_bytes = 64;
    small.max_header_lines = 2;
    small.max_body_bytes = 4;
    // Each case crosses at most one limit. The first uses exactly 2 header lines and 4 body bytes
    // and passes; the second has 5 body bytes. The third has 3 header lines in a head of only 51
    // bytes, so the line count is what refuses it. The last has a single header line, but that
    // line alone is 63 characters and takes the head past 64 bytes.
    const struct {
        std::string text;
        State state;
        int status;
    } cases[] = {
        {"POST /c HTTP/1.1\r\nA: 1\r\nContent-Length: 4\r\n\r\nabcd", State::complete, 0},
        {"POST /c HTTP/1.1\r\nA: 1\r\nContent-Length: 5\r\n\r\nabcde", State::refused, 413},
        {"POST /c HTTP/1.1\r\nA: 1\r\nB: 2\r\nContent-Length: 1\r\n\r\na", State::refused, 431},
        {"POST /c HTTP/1.1\r\nA: " + std::string(60, 'x') + "\r\n\r\n", State::refused, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RequestParser p(small);
        p.feed(c.text);
        EXPECT_EQ(p.state(), c.state);
        // Also checked for the complete case, where the status stays 0 because nothing was
        // refused.
        EXPECT_EQ(p.status(), c.status);
    }
}

}  // namespace
}  // namespace sortwell::lockd
