/*
 * Builds one HTTP/1.x request from bytes that arrive in pieces of any size, or refuses it with a
 * status and a problem text. feed() gathers the header section and counts its lines; at the blank
 * line parse_head() checks it all and chooses the next state, and feed_body() then fills the body
 * up to the declared length. Once the request is complete or refused, further bytes are ignored.
 */
#include "http_request.h"

#include <algorithm>
#include <cctype>

namespace sortwell::lockd {

namespace {

// The casts matter: std::tolower is undefined for a negative char, which bytes above 0x7f can be.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool is_tchar(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool is_token(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

// Visible characters, spaces and tabs, and bytes of UTF-8 text; no other control characters.
bool is_field_value(std::string_view s)
{
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view strip_cr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// Gives the first match in arrival order; the pointer refers into `headers` and lasts only while
// that list is unchanged.
const std::string* HttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return &value;
    }
    return nullptr;
}

RequestParser::RequestParser(HttpLimits limits) : limits_(limits) {}

// Views into head_ are invalid after this, so callers must return at once.
void RequestParser::refuse(int status, std::string problem)
{
    state_ = State::refused;
    status_ = status;
    problem_ = std::move(problem);
    // Nothing more is read, so what was kept is no longer needed.
    head_ = std::string();
    request_.body = std::string();
}

void RequestParser::feed(std::string_view bytes)
{
    if (state_ == State::body) {
        feed_body(bytes);
        return;
    }
    while (state_ == State::head && !bytes.empty()) {
        size_t nl = bytes.find('\n');
        size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
        // Each append passes this test, so head_ never outgrows the limit and the subtraction
        // cannot wrap. Line endings count too.
        if (take > limits_.max_head_bytes - head_.size()) {
            refuse(431, "request header section larger than " + std::to_string(limits_.max_head_bytes) + " bytes");
            return;
        }
        head_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // The unfinished line stays in head_, and the next call continues it.
        if (nl == std::string_view::npos) return;

        // Cuts the newline, then the CR. After "GET / HTTP/1.1\r\n" (16 bytes), "Host: a\r\n"
        // makes 25, so 25 - 1 - 16 = 8 characters are taken and "Host: a" remains.
        std::string_view line = strip_cr(std::string_view(head_).substr(line_start_, head_.size() - 1 - line_start_));
        if (line.empty()) {
            if (lines_ == 0) {
                // Blank lines before the request line are allowed and skipped.
                head_.clear();
                line_start_ = 0;
                continue;
            }
            parse_head();
            // The same piece may already hold the start of the body, which would otherwise be
            // lost.
            if (state_ == State::body) feed_body(bytes);
            return;
        }
        // The extra one is for the request line, which lines_ counts as well.
        if (++lines_ > limits_.max_header_lines + 1) {
            refuse(431, "more than " + std::to_string(limits_.max_header_lines) + " header lines");
            return;
        }
        line_start_ = head_.size();
    }
}

void RequestParser::parse_head()
{
    // These are views into head_, so they must be used before it is released below. feed() calls
    // this only after at least one non-blank line and with head_ ending in a newline, so front()
    // exists and each find succeeds.
    std::vector<std::string_view> lines;
    std::string_view rest = head_;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = strip_cr(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
        if (line.empty()) break;
        lines.push_back(line);
    }

    // Request line: METHOD SP TARGET SP HTTP/1.x, single spaces.
    std::string_view first = lines.front();
    size_t sp1 = first.find(' ');
    // A missing first space carries over into sp2, so one test covers both. "GET /" has too few
    // spaces and "GET /a b HTTP/1.1" too many.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
        refuse(400, "malformed request line");
        return;
    }
    std::string_view method = first.substr(0, sp1);
    std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = first.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || target.front() != '/') {
        refuse(400, "malformed request line");
        return;
    }
    for (char c : target) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            refuse(400, "malformed request target");
            return;
        }
    }
    // The length is tested first so that indexes 5 to 7 exist. "HTTP/2.0" passes here and gets 505
    // below, while "HTTP/2" gets 400.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
        version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7]))) {
        refuse(400, "malformed request line");
        return;
    }
    if (version[5] != '1') {
        refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
        return;
    }
    request_.method = method;
    request_.target = target;
    // Without a '?' find gives npos and the whole target is the path; "/a?b=1" gives "/a".
    request_.path = target.substr(0, target.find('?'));

    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Folded continuation lines are obsolete; a colon must follow the name directly.
        size_t colon = line.find(':');
        // A space is no token character, so "Host : a" and a continuation line starting with a
        // space both fail here.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            refuse(400, "malformed header line");
            return;
        }
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (!is_field_value(value)) {
            refuse(400, "malformed header value");
            return;
        }
        request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // From here on only request_ may be read, as the views above no longer point at anything.
    head_ = std::string();

    // The service reads small bodies of a known size; a transfer coding would have it read an
    // unbounded stream.
    if (request_.header("Transfer-Encoding")) {
        refuse(501, "Transfer-Encoding is not supported; send Content-Length");
        return;
    }
    // Looks through the whole list because header() would hide a second length; even two equal
    // ones are refused.
    const std::string* length_text = nullptr;
    for (const auto& [key, value] : request_.headers) {
        if (!iequals(key, "Content-Length")) continue;
        if (length_text) {
            refuse(400, "more than one Content-Length");
            return;
        }
        length_text = &value;
    }
    if (!length_text) {
        if (request_.method == "POST") {
            refuse(411, "Content-Length required");
            return;
        }
        state_ = State::complete;
        return;
    }
    size_t length = 0;
    bool too_long = false;
    // An empty value would pass the digit loop and count as length 0.
    if (length_text->empty()) {
        refuse(400, "bad Content-Length");
        return;
    }
    // Runs to the end even when the number is too long, so a later non-digit still gives 400
    // rather than 413. With a limit of 1000, "99999" stops growing at 9999 and the fifth digit
    // sets too_long.
    for (char c : *length_text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            refuse(400, "bad Content-Length");
            return;
        }
        // Saturates instead of wrapping: any length past the limit is refused alike.
        if (length > limits_.max_body_bytes) too_long = true;
        else length = length * 10 + static_cast<size_t>(c - '0');
    }
    // The second test catches a length that passed the limit only on its last digit, such as 1001
    // against 1000.
    if (too_long || length > limits_.max_body_bytes) {
        refuse(413, "body larger than " + std::to_string(limits_.max_body_bytes) + " bytes");
        return;
    }
    if (length == 0) {
        state_ = State::complete;
        return;
    }
    body_length_ = length;
    // Reserved only after the limit check, so a huge declared length cannot ask for the memory.
    request_.body.reserve(length);
    const std::string* expect = request_.header("Expect");
    expects_continue_ = expect && iequals(*expect, "100-continue");
    state_ = State::body;
}

void RequestParser::feed_body(std::string_view bytes)
{
    // Bytes past the declared length are dropped: with 7 of 10 held and 5 arriving, 3 are taken.
    size_t take = std::min(bytes.size(), body_length_ - request_.body.size());
    request_.body.append(bytes.substr(0, take));
    if (request_.body.size() == body_length_) state_ = State::complete;
}

}  // namespace sortwell::lockd
