#pragma once
// The sandbox's stand-in for the Microsoft identity platform: the device-code and token
// endpoints of any tenant, which approve a device-code sign-in at the first poll (or after
// some pending polls, or decline it, as the seed says) and honour the refresh tokens they
// issued. Access tokens are opaque random strings remembered here. Not
// thread-safe: the routes serialise access.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json_util.h"

namespace sortwell::sandbox {

inline constexpr int DEFAULT_TOKEN_SECONDS = 3599;
inline constexpr int DEVICE_CODE_SECONDS = 900;

// How the user answers a device-code sign-in.
struct SignInBehaviour {
    int pending_polls = 0;  // polls answered "authorization_pending" first
    bool declined = false;  // then "authorization_declined" instead of tokens
};

class Identity {
public:
    using Form = std::vector<std::pair<std::string, std::string>>;
    struct Answer {
        int status = 200;
        ojson body;
    };
    enum class Check { ok, missing, invalid, expired };

    // `user` is the signed-in user ({"id", "displayName", "mail", "userPrincipalName"}).
    Identity(ojson user, int token_seconds = DEFAULT_TOKEN_SECONDS, SignInBehaviour sign_in = {});

    // `base_url` is "http://host:port" as the client reached the sandbox; it forms the
    // verification address and the token issuer.
    Answer device_code(const std::string& tenant, const Form& form, const std::string& base_url);
    Answer token(const std::string& tenant, const Form& form, const std::string& base_url);

    // The value of an "Authorization" header ("" when absent).
    Check check(const std::string& authorization) const;

private:
    struct DeviceCode {
        std::string client_id;
        std::string scope;
        std::int64_t expires_at = 0;
        bool redeemed = false;
        int polls = 0;
    };
    struct Grant {
        std::string client_id;
        std::string tenant;
    };
    Answer issue(const Grant& grant, const std::string& base_url);

    ojson user_;
    int token_seconds_;
    SignInBehaviour sign_in_;
    std::map<std::string, DeviceCode> device_codes_;
    std::map<std::string, Grant> refresh_tokens_;
    std::map<std::string, std::int64_t> access_tokens_;  // token -> expiry (Unix seconds)
};

}  // namespace sortwell::sandbox
