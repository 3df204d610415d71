// The lock service's request reader. The first byte chooses how the rest arrives (in pieces of
// 1 to 256 bytes); however it arrives, the outcome is the same and within the limits.

#include <string>

#include "fuzz_support.h"
#include "http_request.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const std::string_view text = fuzz::text_of(data + 1, size - 1);
    const lockd::HttpLimits limits;

    lockd::RequestParser whole(limits);
    whole.feed(text);
    lockd::RequestParser pieces(limits);
    for (size_t at = 0; at < text.size(); at += piece) pieces.feed(text.substr(at, piece));

    FUZZ_CHECK(whole.state() == pieces.state());
    FUZZ_CHECK(whole.status() == pieces.status());
    using State = lockd::RequestParser::State;
    if (whole.state() == State::refused) {
        const int s = whole.status();
        FUZZ_CHECK(s == 400 || s == 411 || s == 413 || s == 431 || s == 501 || s == 505);
    }
    if (whole.state() == State::complete) {
        const lockd::HttpRequest& a = whole.request();
        const lockd::HttpRequest& b = pieces.request();
        FUZZ_CHECK(a.method == b.method && a.target == b.target && a.headers == b.headers && a.body == b.body);
        FUZZ_CHECK(a.body.size() <= limits.max_body_bytes);
        FUZZ_CHECK(a.headers.size() <= limits.max_header_lines);
        FUZZ_CHECK(!a.path.empty() && a.path.front() == '/');
        FUZZ_CHECK(a.header("Transfer-Encoding") == nullptr);
    }
    return 0;
}
