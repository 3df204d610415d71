/*
 * Sends blocking HTTP requests through libcurl and turns each outcome into a response or an
 * exception. perform() takes the calling thread's handle, sets its options afresh and runs the
 * transfer, while on_header and on_body fill the response through a Transfer on its stack and
 * on_progress watches the abort flag. Failures inside curl become an HttpError of the matching
 * kind; an HTTP error status is returned like any other answer. The abort flag is the state shared
 * between threads, hence the atomics.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include "core/per_thread.h"

#include <mutex>

#include "core/text.h"

namespace sortwell::net {
namespace {

// The outer atomic lets the pointer be swapped while requests run; the inner one is the switch
// itself. Not owned here.
std::atomic<const std::atomic<bool>*> g_abort_flag{nullptr};

bool abort_requested()
{
    const std::atomic<bool>* flag = g_abort_flag.load();
    return flag != nullptr && flag->load();
}

void global_init()
{
    // curl_global_init is not thread-safe; do it once before the first handle exists.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The thread's easy handle. curl_easy_reset between calls clears the options but keeps the
// live connections, so the next request to the same host goes over the same socket.
struct ThreadHandle {
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    // Global setup comes first, because curl_easy_init would otherwise run it itself, outside the
    // once_flag. A failed init leaves curl null, which perform() checks.
    ThreadHandle()
    {
        global_init();
        curl = curl_easy_init();
    }
    ~ThreadHandle()
    {
        if (curl) curl_easy_cleanup(curl);
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
};

ThreadHandle& thread_handle()
{
    static PerThread<ThreadHandle> handles;
    return handles.get();
}

// Links the callbacks to perform(). too_large tells an oversized body apart from other write
// errors, which curl reports with the same code.
struct Transfer {
    HttpResponse* response = nullptr;
    bool too_large = false;
};

// curl delivers the body in pieces, so the limit is checked against the running total. Exactly
// 67,108,864 bytes pass; one more is refused, and the piece that crosses the limit is not stored.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->response->body.size() + n > MAX_RESPONSE_BYTES) {
        t->too_large = true;
        return 0;  // a short write makes curl stop with CURLE_WRITE_ERROR
    }
    t->response->body.append(data, n);
    return n;
}

// Receives one header line per call and splits it at the first colon, so "X-Time: 10:30\r\n" is
// stored as "X-Time" and "10:30". A line without a colon, such as the blank one ending the
// headers, is skipped but still reported as consumed, or curl would fail the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue", say): only the final answer's headers count.
        t->response->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto strip = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
            s.remove_suffix(1);
        return s;
    };
    t->response->headers.emplace_back(std::string(strip(line.substr(0, colon))),
                                      std::string(strip(line.substr(colon + 1))));
    return n;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return abort_requested() ? 1 : 0;
}

bool has_line_break(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

long to_ms(std::chrono::milliseconds d, std::chrono::milliseconds fallback)
{
    // Every request has a limit: a zero or negative one falls back to the default.
    return static_cast<long>((d.count() > 0 ? d : fallback).count());
}

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
};

// Clears the options (and the pointers into this call's stack) once the call is over,
// keeping the connection cache.
struct ResetGuard {
    CURL* curl;
    ~ResetGuard() { curl_easy_reset(curl); }
};

}  // namespace

// An empty result can also mean that the header is there with an empty value.
std::string HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return {};
}

// Does not wait for requests in flight: a thread that has already loaded the old pointer may still
// read through it, so the old flag must stay alive until those requests have ended.
void set_abort_flag(const std::atomic<bool>* flag)
{
    g_abort_flag.store(flag);
}

HttpResponse perform(const HttpRequest& request)
{
    if (abort_requested()) throw HttpError(HttpError::Kind::Aborted, "Request aborted");

    ThreadHandle& th = thread_handle();
    if (!th.curl) throw HttpError(HttpError::Kind::Transport, curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* curl = th.curl;
    curl_easy_reset(curl);
    ResetGuard reset{curl};

    HttpResponse response;
    Transfer transfer{&response};
    // Drops the text of this thread's previous request, which could otherwise be reported as the
    // detail of a new failure.
    th.error[0] = '\0';

    SlistGuard headers;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        // A line break would let a value smuggle in further headers.
        if (name.empty() || has_line_break(name) || has_line_break(value))
            throw std::invalid_argument("invalid HTTP header: " + name);
        if (iequals(name, "Expect")) has_expect = true;
        // In curl's list syntax "Name;" sends a header with an empty value, while "Name:" removes
        // the header. The "Expect:" line below uses the second form.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers.list = curl_slist_append(headers.list, line.c_str());
    }
    // curl would otherwise wait for "100 Continue" before sending a larger body.
    if (!has_expect) headers.list = curl_slist_append(headers.list, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is handed back as the answer, with its 3xx status and Location header, for the
    // caller to decide on.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout, DEFAULT_CONNECT_TIMEOUT));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, to_ms(request.total_timeout, DEFAULT_TOTAL_TIMEOUT));
    // Refuses at once when the server declares a larger length; on_body catches answers whose
    // length is not known beforehand. Both end as Kind::TooLarge.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_RESPONSE_BYTES));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, th.error);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    // curl calls on_progress only while this is 0; without it, setting the abort flag would not
    // stop a running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const std::string& m = request.method;
    if (m == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        // Set as a custom verb instead, HEAD would leave curl waiting for a body that does not
        // come.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        // POSTFIELDS below makes curl send a POST, so other verbs need their name put over it. A
        // DELETE without a body gets just the name.
        if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
        if (m == "POST" || m == "PUT" || m == "PATCH" || !request.body.empty()) {
            // With the size given, curl does not look for a terminating NUL, so binary bodies go
            // out whole. It does not copy the data either: request.body must stay unchanged until
            // the transfer ends.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        std::string detail = th.error;
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            throw HttpError(HttpError::Kind::Timeout,
                            "Request timed out" + (detail.empty() ? std::string() : " (" + detail + ")"), detail);
        case CURLE_ABORTED_BY_CALLBACK:
            throw HttpError(HttpError::Kind::Aborted, "Request aborted", detail);
        case CURLE_FILESIZE_EXCEEDED:
            throw HttpError(HttpError::Kind::TooLarge, "Response too large (over 64 MB)", detail);
        case CURLE_WRITE_ERROR:
            if (transfer.too_large)
                throw HttpError(HttpError::Kind::TooLarge, "Response too large (over 64 MB)", detail);
            [[fallthrough]];
        default:
            throw HttpError(HttpError::Kind::Transport, curl_easy_strerror(rc), detail);
        }
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space becomes
// %20, not '+': "a b" gives "a%20b".
std::string url_encode_component(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            append_hex(out, c, true);
        }
    }
    return out;
}

// Fields keep their order: {"a","1"}, {"b","x y"} gives "a=1&b=x%20y". Even an empty pair writes
// "=", so the test for a non-empty result puts '&' before each later field.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out.push_back('&');
        out += url_encode_component(key);
        out.push_back('=');
        out += url_encode_component(value);
    }
    return out;
}

}  // namespace sortwell::net
