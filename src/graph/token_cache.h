#pragma once
// The token cache in the unified JSON layout that Microsoft's own sign-in libraries write:
// credential kind ("AccessToken", "RefreshToken", "IdToken", "Account", "AppMetadata") →
// entry key → entry. A cache written by those libraries is read here and the other way round,
// so entries are found by their members (libraries form keys differently), and kinds and
// members this program does not know are kept as they are.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace sortwell::graph {

// A serialised cache that is not a JSON object of kinds holding objects of entries.
class TokenCacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace cache_kind {
inline constexpr std::string_view ACCESS_TOKEN = "AccessToken";
inline constexpr std::string_view REFRESH_TOKEN = "RefreshToken";
inline constexpr std::string_view ID_TOKEN = "IdToken";
inline constexpr std::string_view ACCOUNT = "Account";
inline constexpr std::string_view APP_METADATA = "AppMetadata";
}  // namespace cache_kind

// Entry keys as MSAL for Python forms them, so that a peer updating an entry this program wrote
// finds it under the key it computes itself: the members joined by "-", lower-cased (the app
// metadata key keeps its case).
std::string access_token_key(std::string_view home_account_id, std::string_view environment,
                             std::string_view client_id, std::string_view realm, std::string_view target);
std::string refresh_token_key(std::string_view home_account_id, std::string_view environment,
                              std::string_view client_id, std::string_view target);
std::string id_token_key(std::string_view home_account_id, std::string_view environment,
                         std::string_view client_id, std::string_view realm);
std::string account_key(std::string_view home_account_id, std::string_view environment, std::string_view realm);
std::string app_metadata_key(std::string_view environment, std::string_view client_id);
// The key of `entry` of `kind`, formed from its own members (missing or null ones count as
// empty); empty for a kind this program does not know.
std::string entry_key(std::string_view kind, const ojson& entry);

// Times are stored as decimal text of whole Unix seconds; readers accept numbers too.
std::string time_text(std::int64_t unix_seconds);

// The compact text form of a cache state: no indentation, a blank after every comma and colon,
// characters outside ASCII escaped, members in the state's own order.
std::string serialize_cache_state(const ojson& state);

class TokenCache {
public:
    using Entry = ojson;
    using Match = std::function<bool(const Entry&)>;

    TokenCache();
    TokenCache(TokenCache&&) noexcept;
    TokenCache& operator=(TokenCache&&) noexcept;
    TokenCache(const TokenCache&) = delete;
    TokenCache& operator=(const TokenCache&) = delete;

    // Fills the cache from serialised text (empty text: an empty cache). Throws TokenCacheError
    // and keeps the old content when the text is not a cache. Afterwards the cache is unchanged.
    void deserialize(std::string_view text);
    // The cache as text (serialize_cache_state). Afterwards the cache counts as unchanged.
    std::string serialize();
    // Whether the content changed since it was filled or last serialised.
    bool has_state_changed() const;
    // Flags the cache as changed (a save that failed and must be tried again).
    void mark_changed();

    // The cache's own lock: holding it keeps the content from changing.
    std::recursive_mutex& mutex() const { return *mutex_; }

    // The "Account" entries, in the order of the cache.
    std::vector<Entry> accounts() const;

    // Entries of `kind` for which `match` holds, with their keys, in cache order.
    std::vector<std::pair<std::string, Entry>> find(std::string_view kind, const Match& match) const;
    // Updates the first entry of `kind` for which `match` holds with `members` (its key and its
    // other members stay); inserts `members` under `new_key` when none matches.
    void upsert(std::string_view kind, const Match& match, const std::string& new_key, const Entry& members);
    // Sets the entry under `key`, replacing one held there.
    void put(std::string_view kind, const std::string& key, const Entry& entry);
    // Writes `members` over the first entry of `kind` for which `same` holds (its other members
    // stay; a new entry when none does) and keeps the result under its own key (entry_key);
    // every other entry for which `same` holds goes: they stood for the same credential.
    void store(std::string_view kind, const Match& same, const Entry& members);
    // Removes every entry of `kind` for which `match` holds; returns how many went.
    std::size_t remove(std::string_view kind, const Match& match);

    // A copy of the whole content.
    ojson state() const;

    // The state the cache was loaded with or last saved as (the protected file's merge base);
    // an empty object when there is none.
    const ojson& baseline() const { return baseline_; }
    void set_baseline(ojson state) { baseline_ = std::move(state); }

private:
    std::unique_ptr<std::recursive_mutex> mutex_;
    ojson state_;
    ojson baseline_;
    bool changed_ = false;
};

}  // namespace sortwell::graph
