#pragma once
// One HTTP/1.1 request read from a connection as its bytes arrive, held to fixed limits: the
// request line and headers to a size and a number of lines, the body to a size given up front by
// Content-Length. What the service has no use for (chunked or other transfer codings, folded
// header lines) is refused rather than read, so no request can make the reader grow.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sortwell::lockd {

struct HttpLimits {
    size_t max_head_bytes = 8 * 1024;  // request line and header lines, line ends included
    size_t max_header_lines = 64;
    size_t max_body_bytes = 64 * 1024;
};

struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
    std::string body;

    // The first header of that name (compared case-insensitively); nullptr when there is none.
    const std::string* header(std::string_view name) const;
};

class RequestParser {
public:
    enum class State { head, body, complete, refused };

    explicit RequestParser(HttpLimits limits = {});

    // Takes the next bytes from the connection. Once the request is complete or refused further
    // bytes are ignored: a connection carries one request.
    void feed(std::string_view bytes);

    State state() const { return state_; }
    bool done() const { return state_ == State::complete || state_ == State::refused; }
    // When refused: the status to answer (400, 411, 413, 431, 501, 505) and why, for the answer.
    int status() const { return status_; }
    const std::string& problem() const { return problem_; }
    const HttpRequest& request() const { return request_; }
    // The client sent "Expect: 100-continue" and waits for "100 Continue" before its body.
    bool expects_continue() const { return state_ == State::body && expects_continue_; }

private:
    void parse_head();
    void feed_body(std::string_view bytes);
    void refuse(int status, std::string problem);

    HttpLimits limits_;
    State state_ = State::head;
    std::string head_;
    size_t line_start_ = 0;
    size_t lines_ = 0;
    size_t body_length_ = 0;
    bool expects_continue_ = false;
    int status_ = 0;
    std::string problem_;
    HttpRequest request_;
};

}  // namespace sortwell::lockd
