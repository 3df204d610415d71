#pragma once
// The engine's Microsoft sign-in: an access token for Graph on every poll, silently from the
// shared token cache when it can, else through a device-code sign-in whose code is published
// in the runtime status for the control panel to show. Also the cache's load and save, shared
// with the setup wizard.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "graph/token_cache.h"

namespace sortwell::graph::auth {

// Graph's ".default" scope: every permission already granted to the app registration.
inline const std::vector<std::string> DEFAULT_SCOPES{"https://graph.microsoft.com/.default"};

// TOKEN_CACHE_PATH: token_cache.json in the data directory.
std::filesystem::path token_cache_path();

// A bearer token for Graph. Blocks for as long as an interactive sign-in takes. Throws
// std::runtime_error with the message for the user when the configuration lacks the Azure ids
// or the sign-in fails; transport failures arrive as net::HttpError.
std::string get_access_token();

// A bearer token for Graph without any sign-in: the cached one, or one refreshed silently, for
// the Azure ids of `config` (the control panel's view of config.json). nullopt when none can be
// had that way: no ids, no account in the shared cache, or a refresh the service refused. Never
// starts a sign-in and never writes the runtime status. Transport failures arrive as
// net::HttpError.
std::optional<std::string> get_access_token_silently(const ojson& config);

// The token cache from TOKEN_CACHE_PATH (empty when there is none or it cannot be used), or
// from memory once this run could not protect it.
TokenCache load_cache();
// Writes the cache's changes to TOKEN_CACHE_PATH, merged with what another process saved
// meanwhile; into memory for the rest of the run once protection failed. Never fails; a save
// that failed otherwise is retried at the next one.
void save_cache(TokenCache& cache);

}  // namespace sortwell::graph::auth
