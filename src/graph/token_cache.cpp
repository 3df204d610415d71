/*
 * Keeps sign-in credentials in one JSON object, kind by kind, and turns it into text and back.
 * deserialize() checks new text completely before it replaces the state, while find(), accounts()
 * and state() return copies that stay usable after the lock is released. put(), store() and an
 * upsert() that finds a match leave changed_ alone when the content would stay the same, so a
 * caller can skip a needless save. State and flag share one recursive mutex; a caller that needs
 * several calls to act as one holds mutex() around them.
 */
#include "graph/token_cache.h"

namespace sortwell::graph {
namespace {

std::string join_key(std::initializer_list<std::string_view> parts)
{
    std::string key;
    // A flag rather than key.empty(), because an empty first part still needs its separator. Empty
    // parts keep their place: "H", "E", "RefreshToken", "C", "", "T" give "h-e-refreshtoken-c--t".
    bool first = true;
    for (std::string_view p : parts) {
        if (!first) key += '-';
        key += p;
        first = false;
    }
    // Plain ASCII lower-casing: the libraries lower-case keys byte by byte as well.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// Recurses through objects and arrays and leaves keys and scalars to dump(), whose last argument
// escapes non-ASCII characters. The separators are written by hand because dump() without
// indentation puts no blanks after them: {"a":[1,2]} comes out as {"a": [1, 2]}.
void write_compact(const ojson& v, std::string& out)
{
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [k, m] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += ojson(k).dump(-1, ' ', true);
            out += ": ";
            write_compact(m, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& m : v) {
            if (!first) out += ", ";
            first = false;
            write_compact(m, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true);
    }
}

// Checks unknown kinds as strictly as known ones. The messages name neither kind nor key, since
// keys contain account ids.
void check_shape(const ojson& state)
{
    if (!state.is_object()) throw TokenCacheError("Invalid token cache");
    for (const auto& [kind, entries] : state.items()) {
        if (!entries.is_object()) throw TokenCacheError("Invalid token cache");
        for (const auto& [key, entry] : entries.items())
            if (!entry.is_object()) throw TokenCacheError("Invalid token cache");
    }
}

}  // namespace

std::string access_token_key(std::string_view home_account_id, std::string_view environment,
                             std::string_view client_id, std::string_view realm, std::string_view target)
{
    return join_key({home_account_id, environment, "AccessToken", client_id, realm, target});
}

std::string refresh_token_key(std::string_view home_account_id, std::string_view environment,
                              std::string_view client_id, std::string_view target)
{
    // A refresh token serves every tenant, so that part stays empty; the scopes it was granted
    // with still end the key.
    return join_key({home_account_id, environment, "RefreshToken", client_id, "", target});
}

std::string id_token_key(std::string_view home_account_id, std::string_view environment,
                         std::string_view client_id, std::string_view realm)
{
    // The empty last part stands where other credentials have their target, so the key ends in
    // "-".
    return join_key({home_account_id, environment, "IdToken", client_id, realm, ""});
}

std::string account_key(std::string_view home_account_id, std::string_view environment, std::string_view realm)
{
    return join_key({home_account_id, environment, realm});
}

std::string app_metadata_key(std::string_view environment, std::string_view client_id)
{
    // Built by hand because join_key() would lower-case the client id and environment.
    std::string key = "appmetadata-";
    key += environment;
    key += '-';
    key += client_id;
    return key;
}

std::string entry_key(std::string_view kind, const ojson& entry)
{
    // Returns strings by value; these temporaries live until the key function has returned, so the
    // views passed to it stay valid.
    auto m = [&entry](std::string_view name) {
        const ojson* v = member(entry, name);
        return v && !v->is_null() ? text_of(*v) : std::string();
    };
    if (kind == cache_kind::ACCESS_TOKEN)
        return access_token_key(m("home_account_id"), m("environment"), m("client_id"), m("realm"), m("target"));
    if (kind == cache_kind::REFRESH_TOKEN)
        return refresh_token_key(m("home_account_id"), m("environment"), m("client_id"), m("target"));
    if (kind == cache_kind::ID_TOKEN)
        return id_token_key(m("home_account_id"), m("environment"), m("client_id"), m("realm"));
    if (kind == cache_kind::ACCOUNT) return account_key(m("home_account_id"), m("environment"), m("realm"));
    if (kind == cache_kind::APP_METADATA) return app_metadata_key(m("environment"), m("client_id"));
    // store() files entries under this result, so it needs one of the five kinds above.
    return {};
}

std::string time_text(std::int64_t unix_seconds) { return std::to_string(unix_seconds); }

std::string serialize_cache_state(const ojson& state)
{
    std::string out;
    write_compact(state, out);
    return out;
}

// The mutex sits behind a pointer because a mutex cannot be moved, and the cache can. Starting
// from an object rather than null makes an unfilled cache serialise as "{}", which deserialize()
// accepts again.
TokenCache::TokenCache()
    : mutex_(std::make_unique<std::recursive_mutex>()), state_(ojson::object()), baseline_(ojson::object())
{
}

// Moving takes no lock and leaves the source without a mutex: no other thread may be using either
// cache, and the source must be assigned to before its next use.
TokenCache::TokenCache(TokenCache&&) noexcept = default;
TokenCache& TokenCache::operator=(TokenCache&&) noexcept = default;

void TokenCache::deserialize(std::string_view text)
{
    ojson parsed = ojson::object();
    if (!text.empty()) {
        // The parser's own message may quote the text, which holds secrets: say only what failed.
        parsed = parse_json_or_discarded<ojson>(text);
        if (parsed.is_discarded()) throw TokenCacheError("Token cache is not valid JSON");
        check_shape(parsed);
    }
    // Parsing and checking ran on a local value, so a throw above leaves the old state and flag as
    // they were, and other threads wait only for the swap.
    std::lock_guard lock(*mutex_);
    state_ = std::move(parsed);
    changed_ = false;
}

std::string TokenCache::serialize()
{
    // Flag and text are handled under one lock: a change from another thread is either in this
    // text or raises the flag again afterwards.
    std::lock_guard lock(*mutex_);
    changed_ = false;
    return serialize_cache_state(state_);
}

bool TokenCache::has_state_changed() const
{
    std::lock_guard lock(*mutex_);
    return changed_;
}

void TokenCache::mark_changed()
{
    std::lock_guard lock(*mutex_);
    changed_ = true;
}

std::vector<TokenCache::Entry> TokenCache::accounts() const
{
    std::vector<Entry> out;
    // Moves out of the copies find() returned, not out of the cache.
    for (auto& [key, entry] : find(cache_kind::ACCOUNT, [](const Entry&) { return true; }))
        out.push_back(std::move(entry));
    return out;
}

std::vector<std::pair<std::string, TokenCache::Entry>> TokenCache::find(std::string_view kind,
                                                                         const Match& match) const
{
    std::lock_guard lock(*mutex_);
    std::vector<std::pair<std::string, Entry>> out;
    const ojson* entries = member(state_, kind);
    if (!entries || !entries->is_object()) return out;
    // `match` runs with the lock held. The mutex is recursive, so it may read this cache, but it
    // must not change it during the loop.
    for (const auto& [key, entry] : entries->items())
        if (entry.is_object() && match(entry)) out.emplace_back(key, entry);
    return out;
}

void TokenCache::upsert(std::string_view kind, const Match& match, const std::string& new_key, const Entry& members)
{
    std::lock_guard lock(*mutex_);
    ojson& entries = state_[std::string(kind)];
    // operator[] has just created a kind not seen before as null; entries need an object.
    if (!entries.is_object()) entries = ojson::object();
    for (auto& [key, entry] : entries.items()) {
        if (!entry.is_object() || !match(entry)) continue;
        for (const auto& [name, value] : members.items()) {
            auto it = entry.find(name);
            // Compares member by member, so writing the same values again does not count as a
            // change. Members absent from `members` are left alone.
            if (it == entry.end() || *it != value) {
                entry[name] = value;
                changed_ = true;
            }
        }
        // Ends at the first match even if nothing differed; otherwise the entry would be inserted
        // a second time under new_key.
        return;
    }
    entries[new_key] = members;
    changed_ = true;
}

void TokenCache::put(std::string_view kind, const std::string& key, const Entry& entry)
{
    std::lock_guard lock(*mutex_);
    ojson& entries = state_[std::string(kind)];
    if (!entries.is_object()) entries = ojson::object();
    auto it = entries.find(key);
    // Compares the whole entry, since put() replaces it and keeps none of the old members.
    if (it != entries.end() && *it == entry) return;
    entries[key] = entry;
    changed_ = true;
}

void TokenCache::store(std::string_view kind, const Match& same, const Entry& members)
{
    std::lock_guard lock(*mutex_);
    ojson& entries = state_[std::string(kind)];
    if (!entries.is_object()) entries = ojson::object();
    std::optional<Entry> merged;
    // Keys are collected first because erasing inside the loop would invalidate the iteration.
    std::vector<std::string> matching;
    for (const auto& [key, entry] : entries.items()) {
        if (!entry.is_object() || !same(entry)) continue;
        matching.push_back(key);
        if (!merged) merged = entry;
    }
    if (!merged) merged = ojson::object();
    for (const auto& [name, value] : members.items()) (*merged)[name] = value;
    // Must follow the merge, as `members` may change a part of the key. If entries under k1 and k2
    // match and `members` brings a new target, the result starts from k1's members, gets a key
    // ending in that target, and k1 and k2 are both erased below.
    const std::string key = entry_key(kind, *merged);

    for (const auto& k : matching) {
        // An entry already under the right key stays, so it keeps its place and an identical
        // rewrite is no change.
        if (k == key) continue;
        entries.erase(k);
        changed_ = true;
    }
    // Looked up only after the erasing, which may invalidate iterators.
    auto it = entries.find(key);
    if (it != entries.end() && *it == *merged) return;
    entries[key] = std::move(*merged);
    changed_ = true;
}

std::size_t TokenCache::remove(std::string_view kind, const Match& match)
{
    std::lock_guard lock(*mutex_);
    // find() instead of operator[], so that removing from an absent kind does not create it.
    auto it = state_.find(kind);
    if (it == state_.end() || !it->is_object()) return 0;
    std::vector<std::string> gone;
    for (const auto& [key, entry] : it->items())
        if (entry.is_object() && match(entry)) gone.push_back(key);
    for (const auto& key : gone) it->erase(key);
    if (!gone.empty()) changed_ = true;
    return gone.size();
}

ojson TokenCache::state() const
{
    std::lock_guard lock(*mutex_);
    return state_;
}

}  // namespace sortwell::graph
