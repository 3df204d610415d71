#pragma once
// OAuth 2.0 public client for the Microsoft identity platform (no client secret): the
// device-code flow and silent acquisition from the token cache. Requests are form posts to
// "{authority}/oauth2/v2.0/devicecode" and "{authority}/oauth2/v2.0/token"; no discovery.
//
// Result records are JSON objects: on success "access_token", "token_type", "expires_in",
// "scope" and the account's "home_account_id"; on failure only "error" and "error_description" as the service gave them. Neither
// tokens nor codes ever go into an error message.

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "graph/token_cache.h"

namespace sortwell::graph {

// The identity platform gave no usable answer (not JSON). Transport failures arrive as
// net::HttpError.
class SignInError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* DEFAULT_AUTHORITY_HOST = "https://login.microsoftonline.com";
// A cached access token must stay valid at least this long to be handed out.
inline constexpr int ACCESS_TOKEN_MARGIN_SECONDS = 300;

// SORTWELL_AUTHORITY_HOST, or DEFAULT_AUTHORITY_HOST; without a trailing "/".
std::string authority_host();
// "{authority host}/{tenant id}".
std::string authority_for_tenant(const std::string& tenant_id);

// Waits of the device-code poll go through this function, so tests (and a run loop that must
// stop at once) can replace it. An empty function restores the real sleep.
using SleepFunction = std::function<void(double seconds)>;
void set_sign_in_sleep(SleepFunction sleep);

class ScopedSignInSleep {
public:
    explicit ScopedSignInSleep(SleepFunction sleep) { set_sign_in_sleep(std::move(sleep)); }
    ~ScopedSignInSleep() { set_sign_in_sleep({}); }
    ScopedSignInSleep(const ScopedSignInSleep&) = delete;
    ScopedSignInSleep& operator=(const ScopedSignInSleep&) = delete;
};

class PublicClientApplication {
public:
    // `authority` is "{host}/{tenant}" (authority_for_tenant). The cache must outlive the client.
    PublicClientApplication(std::string client_id, std::string authority, TokenCache& cache);

    // The cache's accounts for this authority's cloud, one per home account id, cache order.
    std::vector<ojson> get_accounts() const;

    // A token without user interaction: a cached access token for this account, client, tenant
    // and scopes valid for ACCESS_TOKEN_MARGIN_SECONDS more, else the refresh-token grant with
    // the account's newest refresh token for this client (by "last_modification_time"), whose
    // entry then holds the new one. nullopt when the cache holds no refresh token for the
    // account; otherwise a result record.
    std::optional<ojson> acquire_token_silent(const std::vector<std::string>& scopes, const ojson& account);

    // Starts a device-code sign-in. The flow record holds the service's "user_code",
    // "device_code", "verification_uri", "expires_in", "interval" and "message", plus
    // "expires_at" (Unix time); when the service refused, it holds "error" and
    // "error_description" instead.
    ojson initiate_device_flow(const std::vector<std::string>& scopes);

    // Polls until the user completes or declines the sign-in, the code expires or `stop` is
    // requested (checked during every wait and after every poll; the result's "error" is then
    // "authorization_cancelled" and nothing is stored); stores the tokens in the cache on
    // success. Returns a result record.
    ojson acquire_token_by_device_flow(const ojson& flow, std::stop_token stop = {});

private:
    ojson post_form(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& fields);
    // Writes the answer's tokens with the keys and members MSAL for Python writes for the same
    // answer. `used_refresh_token`: the entry a refresh was made with; null for a sign-in.
    ojson store_tokens(const ojson& answer, const std::vector<std::string>& requested_scopes,
                       const std::string& known_home_account_id, const ojson* used_refresh_token);

    std::string client_id_;
    std::string authority_;
    std::string environment_;
    std::string realm_;
    TokenCache& cache_;
};

}  // namespace sortwell::graph
