#pragma once
// A stand-in for the Microsoft identity platform on 127.0.0.1: the device-code and token
// endpoints of one tenant, answering what the test queues, and the tenant's OpenID discovery
// document. Point SORTWELL_AUTHORITY_HOST at host() (ScopedEnv does that for a test's lifetime).

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace sortwell::testing {

inline constexpr const char* TEST_TENANT = "7f3c1d2e-0a4b-4c5d-8e9f-112233445566";
inline constexpr const char* TEST_CLIENT = "0b1c2d3e-4f50-4a6b-9c8d-aabbccddeeff";

// What a successful token answer carries.
struct TokenAnswer {
    std::string access_token = "at-1";
    std::string refresh_token = "rt-1";  // empty: the answer holds none
    std::string scope = "Mail.ReadWrite User.Read";
    long expires_in = 3600;
    std::string uid = "uid-1";
    std::string utid = TEST_TENANT;
    std::string username = "office@contoso.example";
    std::string audience = TEST_CLIENT;  // the ID token's "aud": the client it was issued to
    bool with_id_token = true;
};

// The ID token's expiry: far ahead, since libraries that check it use the real time.
inline constexpr long ID_TOKEN_EXPIRY = 4102444800;  // 2100-01-01

// The decoded fields of a form-encoded request body.
std::map<std::string, std::string> form_fields(const RecordedRequest& request);

std::string base64url(std::string_view bytes);
// An unsigned ID token carrying `claims`.
std::string make_id_token(const ojson& claims);

class FakeIdentity {
public:
    explicit FakeIdentity(std::string tenant = TEST_TENANT);

    // For SORTWELL_AUTHORITY_HOST: "http://127.0.0.1:{port}".
    std::string host() const { return server_.base_url(); }
    std::string authority() const { return host() + "/" + tenant_; }
    std::string devicecode_path() const { return "/" + tenant_ + "/oauth2/v2.0/devicecode"; }
    std::string token_path() const { return "/" + tenant_ + "/oauth2/v2.0/token"; }
    std::string discovery_path() const { return "/" + tenant_ + "/v2.0/.well-known/openid-configuration"; }
    // The authority as a library that accepts only https sees it: "https://127.0.0.1:{port}/{tenant}".
    // The discovery document names its endpoints under this address; such a library reaches this
    // server through an HTTP client that sends those addresses here in plain HTTP.
    std::string https_authority() const { return "https://127.0.0.1:" + std::to_string(server_.port()) + "/" + tenant_; }

    // The device-code endpoint's answer (by default device_code_answer() with its defaults).
    void set_device_code_answer(FakeResponse answer);
    // Token endpoint answers, used in order; when none is left it answers 400 "invalid_request".
    void queue_token_answer(FakeResponse answer);

    static FakeResponse device_code_answer(const std::string& user_code = "ABCD-EFGH",
                                           const std::string& device_code = "device-code-secret-1",
                                           long interval = 5, long expires_in = 900);
    static FakeResponse tokens(const TokenAnswer& answer = {});
    static FakeResponse oauth_error(const std::string& error, const std::string& description, int status = 400);

    std::vector<RecordedRequest> token_requests() const;
    std::vector<RecordedRequest> device_code_requests() const;
    FakeHttpServer& server() { return server_; }
    const FakeHttpServer& server() const { return server_; }

private:
    std::string tenant_;
    FakeHttpServer server_;
    mutable std::mutex mu_;
    FakeResponse device_code_;
    std::deque<FakeResponse> token_answers_;
};

}  // namespace sortwell::testing
