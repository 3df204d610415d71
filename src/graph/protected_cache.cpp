#include "graph/protected_cache.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/platform.h"
#include "core/state_store.h"

namespace sortwell::graph::protected_cache {

struct CacheRun::Files {
    struct File {
        std::unique_ptr<DataProtector> protector;
        // Set once protection failed with a service present: the state of this run, in place
        // of the file.
        std::optional<ojson> held;
    };
    std::map<std::filesystem::path, File> by_path;

    File& at(const std::filesystem::path& path)
    {
        File& f = by_path[path];
        if (!f.protector) f.protector = make_data_protector(path.parent_path());
        return f;
    }
};

CacheRun::CacheRun() : files_(std::make_unique<Files>()) {}
CacheRun::~CacheRun() = default;

CacheRun& this_run()
{
    static CacheRun run;
    return run;
}

namespace {

constexpr const char* INVALID = "Invalid token cache";
constexpr const char* WARN_MIGRATION = "Token-cache migration could not be saved; will retry.";
constexpr const char* WARN_UNAVAILABLE = "Token cache unavailable; Microsoft sign-in may be required.";
constexpr const char* WARN_SAVE = "Token cache could not be saved; will retry.";
constexpr const char* WARN_PLAIN = "Token cache is not encrypted: no Secret Service is available.";

// Lock 1: serialises the threads of this process (re-entrant, so a save may run inside a load's
// caller that already holds it).
std::recursive_mutex& process_lock()
{
    static std::recursive_mutex m;
    return m;
}

void warn(const char* message)
{
    std::cerr << message << '\n' << std::flush;
}

void warn_plain_once()
{
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) warn(WARN_PLAIN);
}

// The file stays as it is for the rest of the run; `state` serves in its place. Said once,
// because this is the only time a file is held.
void hold(CacheRun::Files::File& file, ojson state, const char* failed, const ProtectionError& e)
{
    file.held = std::move(state);
    std::cerr << "Token cache could not be " << failed << ": " << e.what()
              << ". Its tokens are kept in memory until the next start.\n"
              << std::flush;
}

bool valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07;
        else return false;
        if (n - i <= static_cast<std::size_t>(extra)) return false;
        for (int k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Value equality that ignores member order: two libraries may write the same entry with its
// members in another order, and that is no change.
bool same_value(const ojson& a, const ojson& b)
{
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !same_value(v, *it)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

struct DiskState {
    ojson state;
    bool was_protected = false;
};

// Reads the file under the caller's locks. nullopt when it does not exist; CacheFormatError
// when its content is unusable; std::system_error for any other read failure.
std::optional<DiskState> read_cache_file(const std::filesystem::path& path, DataProtector& protector)
{
    std::string bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
    DiskState out;
    std::string text;
    if (std::string_view(bytes).starts_with(MAGIC)) {
        try {
            text = protector.unprotect(std::string_view(bytes).substr(MAGIC.size()));
        } catch (const ProtectionRefused&) {
            throw;  // the key is out of reach, not the data unusable
        } catch (const ProtectionError& e) {
            throw CacheFormatError(e.what());
        }
        out.was_protected = true;
    } else {
        text = std::move(bytes);
    }
    if (!valid_utf8(text)) throw CacheFormatError("Token cache is not UTF-8");
    out.state = parse_state(text);
    return out;
}

// Writes the state under the caller's locks: protected when this session can protect, else as
// plain text in a file only the user can read (the temporary file is created user-only).
void write_cache_file(const std::filesystem::path& path, const ojson& state, DataProtector& protector)
{
    validate_state(state);
    std::string text = serialize_cache_state(state);
    std::string bytes;
    if (protector.available()) {
        bytes.assign(MAGIC);
        bytes += protector.protect(text);
    } else {
        warn_plain_once();
        bytes = std::move(text);
    }
    replace_file_atomically(path, bytes, ".token_cache_", "");
}

bool is_text_or_null(const ojson* m) { return m == nullptr || m->is_null() || m->is_string(); }

}  // namespace

void validate_state(const ojson& state)
{
    static constexpr std::string_view TEXT_MEMBERS[] = {
        "home_account_id", "environment", "client_id", "realm", "target", "secret",
        "username", "authority_type", "local_account_id", "family_id", "ext_cache_key",
    };
    if (!state.is_object()) throw CacheFormatError(INVALID);
    for (const auto& [kind, entries] : state.items()) {
        if (!entries.is_object()) throw CacheFormatError(INVALID);
        for (const auto& [key, entry] : entries.items()) {
            if (!entry.is_object()) throw CacheFormatError(INVALID);
            for (std::string_view name : TEXT_MEMBERS)
                if (!is_text_or_null(member(entry, name))) throw CacheFormatError(INVALID);
            if (kind == cache_kind::ACCOUNT) {
                const ojson* t = member(entry, "authority_type");
                if (!t || !t->is_string()) throw CacheFormatError(INVALID);
            }
            if (kind == cache_kind::ACCESS_TOKEN) {
                const ojson* exp = member(entry, "expires_on");
                if (!exp || !to_int(*exp)) throw CacheFormatError(INVALID);
                for (std::string_view name : {"extended_expires_on", "refresh_on"}) {
                    const ojson* t = member(entry, name);
                    if (t && !to_int(*t)) throw CacheFormatError(INVALID);
                }
            }
        }
    }
}

ojson parse_state(std::string_view text)
{
    // The parser's own message may quote the text, and the text holds secrets.
    ojson state = parse_json_or_discarded<ojson>(text);
    if (state.is_discarded()) throw CacheFormatError("Token cache is not valid JSON");
    validate_state(state);
    return state;
}

ojson merge_states(ojson disk, const ojson& baseline, const ojson& current)
{
    static const ojson EMPTY = ojson::object();
    auto kind_of = [](const ojson& state, const std::string& kind) -> const ojson& {
        const ojson* m = member(state, kind);
        return m && m->is_object() ? *m : EMPTY;
    };
    std::vector<std::string> kinds;
    for (const ojson* s : {&current, &baseline})
        for (const auto& [kind, _] : s->items())
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);

    for (const std::string& kind : kinds) {
        const ojson& cur = kind_of(current, kind);
        const ojson& base = kind_of(baseline, kind);
        std::vector<std::string> keys;
        for (const ojson* s : {&cur, &base})
            for (const auto& [key, _] : s->items())
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        for (const std::string& key : keys) {
            auto in_cur = cur.find(key);
            auto in_base = base.find(key);
            if (in_cur == cur.end()) {
                // Removed by this process.
                ojson& target = disk[kind];
                if (!target.is_object()) target = ojson::object();
                target.erase(key);
            } else if (in_base == base.end() || !same_value(*in_cur, *in_base)) {
                // Added or changed by this process.
                ojson& target = disk[kind];
                if (!target.is_object()) target = ojson::object();
                target[key] = *in_cur;
            }
            // Untouched here: the disk's entry stands, with whatever the other process did.
        }
    }
    return disk;
}

TokenCache load(const std::filesystem::path& path, CacheRun& run)
{
    ojson state = ojson::object();
    try {
        std::lock_guard process(process_lock());
        CacheRun::Files::File& f = run.files().at(path);
        if (f.held) {
            state = *f.held;
        } else {
            FileLock file = state_file_lock(path);
            try {
                if (auto disk = read_cache_file(path, *f.protector)) {
                    state = std::move(disk->state);
                    if (!disk->was_protected) {
                        if (!f.protector->available()) {
                            warn_plain_once();
                        } else {
                            try {
                                write_cache_file(path, state, *f.protector);
                            } catch (const ProtectionError& e) {
                                hold(f, state, "saved", e);
                            } catch (...) {
                                warn(WARN_MIGRATION);
                            }
                        }
                    }
                }
            } catch (const ProtectionRefused& e) {
                hold(f, ojson::object(), "read", e);
            }
        }
    } catch (...) {
        warn(WARN_UNAVAILABLE);
        state = ojson::object();
    }
    TokenCache cache;
    cache.deserialize(serialize_cache_state(state));
    cache.set_baseline(std::move(state));
    return cache;
}

void save(const std::filesystem::path& path, TokenCache& cache, CacheRun& run)
{
    if (!cache.has_state_changed()) return;
    try {
        std::lock_guard process(process_lock());
        CacheRun::Files::File& f = run.files().at(path);
        std::optional<FileLock> file;
        if (!f.held) file.emplace(state_file_lock(path));
        std::lock_guard own(cache.mutex());
        ojson current = parse_state(cache.serialize());
        if (f.held) {
            f.held = merge_states(std::move(*f.held), cache.baseline(), current);
        } else {
            ojson disk = cache.baseline();
            try {
                try {
                    if (auto read = read_cache_file(path, *f.protector)) disk = std::move(read->state);
                } catch (const CacheFormatError&) {
                    // An unusable file is replaced, starting from what this process last knew.
                }
                write_cache_file(path, merge_states(disk, cache.baseline(), current), *f.protector);
            } catch (const ProtectionError& e) {
                hold(f, merge_states(std::move(disk), cache.baseline(), current), "saved", e);
            }
        }
        // The in-memory cache keeps its own content; only the merge base moves on.
        cache.set_baseline(std::move(current));
    } catch (...) {
        cache.mark_changed();
        warn(WARN_SAVE);
    }
}

}  // namespace sortwell::graph::protected_cache
