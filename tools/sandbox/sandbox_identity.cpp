/*
 * Answers the sandbox's device-code and token requests and judges bearer tokens, working from
 * three in-memory maps. device_code() stores a pending sign-in under a random code; token() looks
 * that code up and refuses it, keeps it pending or redeems it. A redeemed code and a known refresh
 * token both end in issue(), which records a new access token with its expiry and a new refresh
 * token with its grant. check() later consults the access-token map. A refusal is returned as an
 * ordinary Answer with an OAuth error body, not thrown.
 */
#include "sandbox_identity.h"

#include <cmath>

#include "core/clock.h"
#include "core/text.h"
#include "sandbox_util.h"

namespace sortwell::sandbox {
namespace {

constexpr const char* DEVICE_CODE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
// What the sandbox grants every sign-in: the delegated mail permissions the program asks for.
constexpr const char* GRANTED_SCOPES =
    "Mail.ReadWrite Mail.ReadWrite.Shared Mail.Send Mail.Send.Shared User.Read profile openid email";
// Tenant segments that name no directory; the token then carries the sandbox's own.
constexpr const char* TENANT_ALIASES[] = {"common", "organizations", "consumers"};

// Whole Unix seconds, rounded down (100.9 gives 100), so that issue times and expiries are
// compared in the same unit.
std::int64_t now() { return static_cast<std::int64_t>(std::floor(current_clock().unix_seconds())); }

// The first match wins when a key is repeated. An absent key and an empty value both come back as
// "", so callers report both as missing.
std::string field(const Identity::Form& form, const std::string& key)
{
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return {};
}

Identity::Answer oauth_error(int status, const std::string& error, int code, const std::string& description)
{
    ojson body = ojson::object();
    body["error"] = error;
    body["error_description"] = "AADSTS" + std::to_string(code) + ": " + description;
    body["error_codes"] = ojson::array({code});
    // Swaps the one character after the ten-character date for a space: 2025-01-31T08:00:00Z
    // becomes 2025-01-31 08:00:00Z.
    std::string stamp = iso_utc(now());
    body["timestamp"] = stamp.substr(0, 10) + " " + stamp.substr(11);
    body["trace_id"] = new_guid();
    body["correlation_id"] = new_guid();
    return {status, body};
}

Identity::Answer missing(const std::string& name)
{
    return oauth_error(400, "invalid_request", 900144,
                       "The request body must contain the following parameter: '" + name + "'.");
}

// Letters and digits without the look-alikes, as in the real codes.
std::string user_code()
{
    // There are exactly 32 characters, and 256 is a multiple of 32, so c % 32 picks each equally
    // often. Byte 37 gives index 5, "F". Changing the alphabet's length means changing the divisor
    // too.
    static constexpr char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string raw = random_bytes(9), out;
    for (unsigned char c : raw) out += letters[c % 32];
    return out;
}

}  // namespace

// `user` must also carry "tenant_id": issue() uses it when the tenant in the path is an alias.
Identity::Identity(ojson user, int token_seconds, SignInBehaviour sign_in)
    : user_(std::move(user)), token_seconds_(token_seconds), sign_in_(sign_in)
{
}

Identity::Answer Identity::device_code(const std::string& tenant, const Form& form, const std::string& base_url)
{
    (void)tenant;
    std::string client_id = field(form, "client_id");
    if (is_blank(client_id)) return missing("client_id");
    std::string scope = field(form, "scope");
    if (is_blank(scope)) return missing("scope");
    DeviceCode dc;
    dc.client_id = client_id;
    dc.scope = scope;
    dc.expires_at = now() + DEVICE_CODE_SECONDS;
    std::string code = user_code();
    std::string device = "SBXDC." + base64url_encode(random_bytes(48));
    // The map is keyed by the long device code that the client polls with. The short user code is
    // only shown in the answer and not kept, because no route takes it back.
    device_codes_[device] = dc;
    std::string uri = base_url + "/devicelogin";
    ojson body = ojson::object();
    body["user_code"] = code;
    body["device_code"] = device;
    body["verification_uri"] = uri;
    body["expires_in"] = DEVICE_CODE_SECONDS;
    body["interval"] = 1;
    body["message"] = "To sign in, use a web browser to open the page " + uri + " and enter the code " + code
                    + " to authenticate.";
    return {200, body};
}

Identity::Answer Identity::token(const std::string& tenant, const Form& form, const std::string& base_url)
{
    std::string grant_type = field(form, "grant_type");
    if (grant_type.empty()) return missing("grant_type");
    std::string client_id = field(form, "client_id");
    if (is_blank(client_id)) return missing("client_id");

    // The order of the tests decides which error a client sees: unknown code, redeemed, expired,
    // then pending. The pending test compares the old poll count: with pending_polls 2, the first
    // two polls see 0 and 1 and must wait, and the third sees 2 and goes on.
    if (grant_type == DEVICE_CODE_GRANT) {
        std::string code = field(form, "device_code");
        if (code.empty()) return missing("device_code");
        // A code belongs to the client that asked for it; another client_id gets the same answer
        // as an unknown code.
        auto it = device_codes_.find(code);
        if (it == device_codes_.end() || it->second.client_id != client_id)
            return oauth_error(400, "bad_verification_code", 70019, "Verification code is invalid.");
        if (it->second.redeemed)
            return oauth_error(400, "invalid_grant", 54005, "OAuth2 Authorization code was already redeemed.");
        if (now() >= it->second.expires_at)
            return oauth_error(400, "expired_token", 70020, "The provided value for the input parameter 'device_code' is not valid. This device code has expired.");
        // Nobody has to visit the verification page: the seed says how the user answers.
        if (it->second.polls++ < sign_in_.pending_polls)
            return oauth_error(400, "authorization_pending", 70016,
                               "OAuth 2.0 device flow error. Authorization is pending. Continue polling.");
        // Set before the declined test, so a declined sign-in uses up its code as well and the
        // next poll is told that it was already redeemed.
        it->second.redeemed = true;
        if (sign_in_.declined)
            return oauth_error(400, "authorization_declined", 70000,
                               "The user declined to authorize the application.");
        return issue(Grant{client_id, tenant}, base_url);
    }
    if (grant_type == "refresh_token") {
        std::string refresh = field(form, "refresh_token");
        if (refresh.empty()) return missing("refresh_token");
        auto it = refresh_tokens_.find(refresh);
        if (it == refresh_tokens_.end() || it->second.client_id != client_id)
            return oauth_error(400, "invalid_grant", 9002313, "Invalid request. Request is malformed or invalid.");
        // The old refresh token stays in the map and can be used again; issue() adds a new one
        // beside it. The tenant comes from this request, not from the stored grant.
        return issue(Grant{client_id, tenant}, base_url);
    }
    return oauth_error(400, "unsupported_grant_type", 70003,
                       "The app requested an unsupported grant type '" + grant_type + "'.");
}

Identity::Answer Identity::issue(const Grant& grant, const std::string& base_url)
{
    // The alias test ignores case, so "Common" also resolves to the user's own tenant. Any other
    // segment goes into the token as given.
    std::string tid = grant.tenant;
    for (const char* alias : TENANT_ALIASES)
        if (to_lower(tid) == alias) tid = str_member(user_, "tenant_id");
    const std::int64_t t = now();
    std::string access = "SBXAT." + base64url_encode(random_bytes(32));
    std::string refresh = "SBXRT." + base64url_encode(random_bytes(48));
    // Stored as an absolute time, which check() compares with now().
    access_tokens_[access] = t + token_seconds_;
    refresh_tokens_[refresh] = grant;

    const std::string oid = str_member(user_, "id");
    ojson header = {{"typ", "JWT"}, {"alg", "none"}};
    ojson claims = ojson::object();
    claims["aud"] = grant.client_id;
    claims["iss"] = base_url + "/" + tid + "/v2.0";
    claims["iat"] = t;
    claims["nbf"] = t;
    claims["exp"] = t + token_seconds_;
    claims["name"] = str_member(user_, "displayName");
    claims["oid"] = oid;
    claims["preferred_username"] = str_member(user_, "userPrincipalName");
    // Stable for one user and one client, and different when either changes.
    claims["sub"] = base64url_encode(oid + ":" + grant.client_id);
    claims["tid"] = tid;
    claims["ver"] = "2.0";
    // An unsigned token: the client reads the claims only.
    std::string id_token = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump()) + ".";

    ojson body = ojson::object();
    body["token_type"] = "Bearer";
    body["scope"] = GRANTED_SCOPES;
    body["expires_in"] = token_seconds_;
    body["ext_expires_in"] = token_seconds_;
    body["access_token"] = access;
    body["refresh_token"] = refresh;
    body["id_token"] = id_token;
    body["client_info"] = base64url_encode(ojson{{"uid", oid}, {"utid", tid}}.dump());
    return {200, body};
}

// Entries are not removed when they expire, which is what lets this tell an expired token from one
// that was never issued.
Identity::Check Identity::check(const std::string& authorization) const
{
    std::string value = trim(authorization);
    if (value.empty()) return Check::missing;
    // "bearer " is seven characters. The header is trimmed first, so a bare "Bearer" has six and
    // counts as invalid, not missing.
    if (value.size() < 7 || !starts_with_ci(value, "bearer ")) return Check::invalid;
    std::string token = trim(std::string_view(value).substr(7));
    if (token.empty()) return Check::missing;
    auto it = access_tokens_.find(token);
    if (it == access_tokens_.end()) return Check::invalid;
    // The expiry second itself is already too late: a token issued at 1000 for 3599 seconds works
    // at 4598 and is expired at 4599.
    return now() >= it->second ? Check::expired : Check::ok;
}

}  // namespace sortwell::sandbox
