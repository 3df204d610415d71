/*
 * Plays an identity service by registering three routes on a FakeHttpServer: the device-code
 * answer, the token answers and the discovery document. The handlers run on server threads while
 * the test sets or queues answers, so both kinds of answer are guarded by one mutex. Static
 * builders make the JSON answers a test passes in, and the request lists are filtered from what
 * the server recorded. Queue token answers before the client asks, since the token route does not
 * wait for one.
 */
#include "support/fake_identity.h"

#include <cstdlib>

namespace sortwell::testing {
namespace {

// Decodes form encoding, where "+" is a space and a literal plus arrives as "%2B": "a%20b+c" gives
// "a b c". A "%" with fewer than two characters after it is kept as it is.
std::string percent_decode(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its value.
// "scope=a+b&x" gives scope "a b" and x "". When a name is repeated, the last value wins.
std::map<std::string, std::string> form_fields(const RecordedRequest& request)
{
    std::map<std::string, std::string> out;
    std::string_view body = request.body;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
        out[key] = value;
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

// Collects bytes in `bits` and emits a character for every 6 bits; the high bits shifted out were
// already written. "Ma" is 16 bits: 19 and 22 give "TW", and the 4 left over, 0001, are padded to
// 000100 for "E". The result is "TWE", with no "=" at the end.
std::string base64url(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 0x3F];
        }
    }
    if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

// The third part is the fixed text "sig", there only to give the token its three dot-separated
// parts.
std::string make_id_token(const ojson& claims)
{
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + ".sig";
}

FakeIdentity::FakeIdentity(std::string tenant) : tenant_(std::move(tenant)), device_code_(device_code_answer())
{
    server_.on("POST", devicecode_path(), [this](const RecordedRequest&) {
        std::lock_guard lock(mu_);
        return device_code_;
    });
    server_.on("POST", token_path(), [this](const RecordedRequest&) {
        std::lock_guard lock(mu_);
        if (token_answers_.empty()) return oauth_error("invalid_request", "No answer was queued for this request.");
        // Each queued answer serves one request, so a client that polls can be given an error
        // first and tokens next.
        FakeResponse r = token_answers_.front();
        token_answers_.pop_front();
        return r;
    });
    server_.on("GET", discovery_path(), [this](const RecordedRequest&) {
        const std::string base = https_authority();
        ojson doc = {
            {"authorization_endpoint", base + "/oauth2/v2.0/authorize"},
            {"token_endpoint", base + "/oauth2/v2.0/token"},
            {"device_authorization_endpoint", base + "/oauth2/v2.0/devicecode"},
        };
        return FakeResponse::json(200, doc.dump());
    });
}

void FakeIdentity::set_device_code_answer(FakeResponse answer)
{
    std::lock_guard lock(mu_);
    // Stays in force for every later device-code request until replaced, unlike a token answer,
    // which is used up.
    device_code_ = std::move(answer);
}

void FakeIdentity::queue_token_answer(FakeResponse answer)
{
    std::lock_guard lock(mu_);
    token_answers_.push_back(std::move(answer));
}

FakeResponse FakeIdentity::device_code_answer(const std::string& user_code, const std::string& device_code,
                                              long interval, long expires_in)
{
    ojson body = {
        {"user_code", user_code},
        {"device_code", device_code},
        {"verification_uri", "https://microsoft.com/devicelogin"},
        {"expires_in", expires_in},
        {"interval", interval},
        {"message", "To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code "
                        + user_code + " to authenticate."},
    };
    return FakeResponse::json(200, body.dump());
}

FakeResponse FakeIdentity::tokens(const TokenAnswer& a)
{
    ojson body = {
        {"token_type", "Bearer"},
        {"scope", a.scope},
        {"expires_in", a.expires_in},
        {"ext_expires_in", a.expires_in},
        {"access_token", a.access_token},
    };
    // Left out rather than sent as "", so the client meets an answer that has no such field.
    if (!a.refresh_token.empty()) body["refresh_token"] = a.refresh_token;
    // The ID token and client_info go together and must name the same account: oid equals uid, and
    // tid equals utid.
    if (a.with_id_token) {
        body["id_token"] = make_id_token({{"oid", a.uid}, {"tid", a.utid}, {"preferred_username", a.username},
                                          {"sub", "subject-" + a.uid}, {"name", "Office"}, {"aud", a.audience},
                                          {"exp", ID_TOKEN_EXPIRY}});
        body["client_info"] = base64url(ojson({{"uid", a.uid}, {"utid", a.utid}}).dump());
    }
    return FakeResponse::json(200, body.dump());
}

FakeResponse FakeIdentity::oauth_error(const std::string& error, const std::string& description, int status)
{
    ojson body = {{"error", error},
                  {"error_description", description},
                  {"error_codes", {70016}},
                  {"trace_id", "00000000-0000-0000-0000-000000000001"}};
    return FakeResponse::json(status, body.dump());
}

std::vector<RecordedRequest> FakeIdentity::token_requests() const
{
    // Selected by path alone, so requests that got an error because the queue was empty are listed
    // as well.
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path == token_path()) out.push_back(r);
    return out;
}

std::vector<RecordedRequest> FakeIdentity::device_code_requests() const
{
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path == devicecode_path()) out.push_back(r);
    return out;
}

}  // namespace sortwell::testing
