/*
 * Gets a bearer token for Graph, silently from an account in the token cache or, for the engine,
 * through a device-code sign-in. Both token functions take the same path at first: read the two
 * Azure ids, load the cache, hand it to the client application, try the first account and save the
 * cache once a token is in hand. When that yields nothing, get_access_token publishes a code and
 * blocks on the device flow, while get_access_token_silently returns nullopt.
 */
#include "graph/graph_auth.h"

#include <iostream>
#include <stdexcept>

#include "core/config_view.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "core/platform.h"
#include "graph/protected_cache.h"
#include "graph/runtime_status.h"
#include "graph/sign_in_client.h"

namespace sortwell::graph::auth {
namespace {

constexpr const char* SIGN_IN_REQUIRED = "Microsoft sign-in required";

ojson read_config()
{
    const std::filesystem::path path = config_path();
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as missing instead of
    // raising a filesystem error.
    if (!std::filesystem::exists(path, ec)) throw std::runtime_error("Config not found: " + path.string());
    try {
        return parse_json<ojson>(read_whole_file(path));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Could not read config.json: ") + e.what());
    }
}

}  // namespace

std::filesystem::path token_cache_path() { return paths::token_cache(); }

TokenCache load_cache() { return protected_cache::load(token_cache_path()); }

void save_cache(TokenCache& cache) { protected_cache::save(token_cache_path(), cache); }

std::string get_access_token()
{
    // The file is read again on each call, so changed Azure ids take effect at the next one.
    const ConfigView config(read_config());
    const std::string& client_id = config.azure_client_id;
    const std::string& tenant_id = config.azure_tenant_id;
    if (client_id.empty()) throw std::runtime_error("Missing Azure client_id in app/config.json under azure.client_id");
    if (tenant_id.empty()) throw std::runtime_error("Missing Azure tenant_id in app/config.json under azure.tenant_id");

    TokenCache cache = load_cache();
    PublicClientApplication app(client_id, authority_for_tenant(tenant_id), cache);

    const std::vector<ojson> accounts = app.get_accounts();
    if (!accounts.empty()) {
        // Only the first account is tried. If it gives no token, the device flow follows even when
        // the cache holds others.
        std::optional<ojson> result = app.acquire_token_silent(DEFAULT_SCOPES, accounts.front());
        if (result && member(*result, "access_token")) {
            save_cache(cache);
            return str_member(*result, "access_token");
        }
    }

    const ojson flow = app.initiate_device_flow(DEFAULT_SCOPES);
    const std::string user_code = str_member(flow, "user_code");
    // Checked before the status is written, so the panel is never told to show an empty code.
    if (user_code.empty()) throw std::runtime_error("Failed to create device flow");
    const std::string address = str_member(flow, "verification_uri");

    ojson waiting = ojson::object();
    waiting["auth_required"] = true;
    waiting["auth_url"] = address;
    waiting["auth_code"] = user_code;
    waiting["auth_message"] = SIGN_IN_REQUIRED;
    waiting["engine_state"] = "auth_required";
    waiting["engine_note"] = SIGN_IN_REQUIRED;
    // This has to come before acquire_token_by_device_flow, which blocks until the sign-in ends:
    // the user needs the code while that call waits.
    write_runtime_status(waiting);

    std::cout << "\nLOGIN REQUIRED\nGo to: " << address << "\nEnter code: " << user_code << "\n\n" << std::flush;

    const ojson result = app.acquire_token_by_device_flow(flow);
    const std::string token = str_member(result, "access_token");
    if (token.empty()) {
        if (current_platform() == Platform::Windows)
            throw std::runtime_error("Microsoft sign-in failed. Please try again.");
        // The record holds only the service's "error" and "error_description".
        throw std::runtime_error("Auth failed: " + result.dump());
    }

    std::cout << "Auth success\n\n" << std::flush;
    // Sets every key of the waiting record again, with blanks for the address, code and message,
    // so the used code does not linger.
    ojson done = ojson::object();
    done["auth_required"] = false;
    done["auth_url"] = "";
    done["auth_code"] = "";
    done["auth_message"] = "";
    done["engine_state"] = "running";
    done["engine_note"] = "Authenticated";
    write_runtime_status(done);
    // Keeps the account just signed in, which lets the next call take the silent path.
    save_cache(cache);
    return token;
}

std::optional<std::string> get_access_token_silently(const ojson& config)
{
    const ConfigView view(config);
    const std::string& client_id = view.azure_client_id;
    const std::string& tenant_id = view.azure_tenant_id;
    if (client_id.empty() || tenant_id.empty()) return std::nullopt;
    TokenCache cache = load_cache();
    PublicClientApplication app(client_id, authority_for_tenant(tenant_id), cache);
    const std::vector<ojson> accounts = app.get_accounts();
    if (accounts.empty()) return std::nullopt;
    std::optional<ojson> result = app.acquire_token_silent(DEFAULT_SCOPES, accounts.front());
    // Turns a refused refresh and a record without a token into the same empty string, so one test
    // covers both.
    const std::string token = result ? str_member(*result, "access_token") : std::string();
    if (token.empty()) return std::nullopt;
    // A refreshed token is shared with the engine, as the engine shares its own.
    save_cache(cache);
    return token;
}

}  // namespace sortwell::graph::auth
