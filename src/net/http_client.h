#pragma once
// Blocking HTTP(S) requests over libcurl, shared by the Graph client, sign-in and the router-lock
// client. One curl handle per thread is kept between calls so consecutive requests to the same
// host reuse the connection. TLS is always verified.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sortwell::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds DEFAULT_TOTAL_TIMEOUT{60'000};
// Larger answers are refused: no legitimate answer comes near it, and a hostile one must not
// exhaust memory.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 64u * 1024u * 1024u;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;  // sent for every method but GET and HEAD when non-empty, and for POST always
    std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    std::chrono::milliseconds total_timeout = DEFAULT_TOTAL_TIMEOUT;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    Headers headers;  // of the final answer, names as the server wrote them

    // The first header of that name, compared without regard to case; "" when absent.
    std::string header(std::string_view name) const;
};

// A request that produced no HTTP answer. The message is curl's own text for transport
// failures ("Couldn't connect to server"), and says so for time-outs and aborts.
class HttpError : public std::runtime_error {
public:
    enum class Kind { Transport, Timeout, Aborted, TooLarge };
    HttpError(Kind kind, const std::string& message, std::string detail = {})
        : std::runtime_error(message), kind_(kind), detail_(std::move(detail))
    {
    }
    Kind kind() const { return kind_; }
    // curl's longer description when it gave one (host, port, elapsed time).
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

// Sends the request and returns the answer whatever its status. Throws HttpError when no
// answer arrived (or it was too large).
HttpResponse perform(const HttpRequest& request);

// Process-wide abort switch: while *flag is true every request in flight, and every request
// started, ends with HttpError(Kind::Aborted). nullptr removes it. The flag must outlive its use.
void set_abort_flag(const std::atomic<bool>* flag);

// RFC 3986 percent-encoding of one path segment or query value: everything but
// A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string url_encode_component(std::string_view text);

// application/x-www-form-urlencoded body: key=value pairs, both sides percent-encoded, joined by &.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace sortwell::net
