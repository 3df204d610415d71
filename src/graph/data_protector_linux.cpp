// The token cache on Linux (and other non-Windows systems): sealed with AES-256-GCM under a
// random 256-bit key that lives in the user's Secret Service keyring, one key per data
// directory. Blob: 12-byte nonce, ciphertext, 16-byte tag. A locked keyring (or none) is
// unlocked (or made) through the user's prompt at most once per protector.
#ifndef _WIN32

#include "graph/data_protector.h"

#include <libsecret/secret.h>

#include <array>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

#include "core/crypto.h"

namespace sortwell::graph {
namespace {

constexpr const char* PROTECTION_FAILED = "token-cache protection failed";
constexpr const char* KEYRING_NOT_UNLOCKED = "the keyring is locked and was not unlocked";
constexpr const char* KEYRING_LOCKED = "the keyring is locked";
constexpr const char* NO_KEYRING = "there is no keyring";
constexpr const char* NO_KEYRING_MADE = "there is no keyring and none was made";
constexpr const char* KEY_NOT_STORED = "the keyring did not store the key";
constexpr const char* SERVICE_FAILED = "the Secret Service failed";
constexpr std::size_t KEY_BYTES = crypto::AES256_KEY_BYTES;
constexpr std::size_t NONCE_BYTES = crypto::GCM_NONCE_BYTES;
constexpr std::size_t TAG_BYTES = crypto::GCM_TAG_BYTES;
constexpr const char* DATA_DIR_ATTRIBUTE = "data_dir";

const SecretSchema* key_schema()
{
    static const SecretSchema schema = {
        "org.sortwell.TokenCacheKey",
        SECRET_SCHEMA_NONE,
        {
            {DATA_DIR_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Wipes the key from memory when it goes out of scope.
struct Key {
    std::array<unsigned char, KEY_BYTES> bytes{};
    ~Key() { crypto::wipe(bytes.data(), bytes.size()); }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard()
    {
        if (error) g_error_free(error);
    }
};

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string key_attribute(const std::filesystem::path& data_dir)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec) p = std::filesystem::absolute(data_dir, ec).lexically_normal();
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Owns one reference of a GLib object.
template <typename T>
struct Ref {
    T* p = nullptr;
    ~Ref()
    {
        if (p) g_object_unref(p);
    }
};

// Owns a list of GLib objects.
struct ObjectList {
    GList* items = nullptr;
    ~ObjectList() { g_list_free_full(items, g_object_unref); }
};

class SecretServiceProtector final : public DataProtector {
public:
    explicit SecretServiceProtector(std::string data_dir) : data_dir_(std::move(data_dir)) {}

    bool available() override
    {
        ErrorGuard err;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
        if (!service) return false;
        g_object_unref(service);
        return true;
    }

    std::string protect(std::string_view data) override
    {
        if (data.size() > INT_MAX - 64) throw ProtectionError(PROTECTION_FAILED);
        Ref<SecretService> service{connect()};
        Key key;
        if (!lookup_key(service.p, key)) create_key(service.p, key);

        try {
            const std::string nonce = crypto::random_bytes(NONCE_BYTES);
            return nonce + crypto::aes256_gcm_seal(key.view(), nonce, data);
        } catch (const crypto::CryptoError&) {
            throw ProtectionError(PROTECTION_FAILED);
        }
    }

    std::string unprotect(std::string_view data) override
    {
        if (data.size() < NONCE_BYTES + TAG_BYTES || data.size() > INT_MAX) throw ProtectionError(PROTECTION_FAILED);
        Ref<SecretService> service{connect()};
        Key key;
        if (!lookup_key(service.p, key)) throw ProtectionError(PROTECTION_FAILED);

        // The tag check: damaged data or another key never yields plain text.
        std::optional<std::string> plain;
        try {
            plain = crypto::aes256_gcm_open(key.view(), data.substr(0, NONCE_BYTES), data.substr(NONCE_BYTES));
        } catch (const crypto::CryptoError&) {
            throw ProtectionError(PROTECTION_FAILED);
        }
        if (!plain) throw ProtectionError(PROTECTION_FAILED);
        return std::move(*plain);
    }

private:
    // No service at all is not a refusal: the data cannot be opened in this session.
    static SecretService* connect()
    {
        ErrorGuard err;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
        if (!service) throw ProtectionError(PROTECTION_FAILED);
        return service;
    }

    // Unlocking shows the user the keyring's password prompt. libsecret's own lookup and store
    // would each show it again on every call, so unlocking happens here, once.
    void unlock(SecretService* service, gpointer object)
    {
        if (asked_) throw ProtectionRefused(KEYRING_LOCKED);
        asked_ = true;
        GList one{object, nullptr, nullptr};
        ErrorGuard err;
        ObjectList unlocked;
        const gint count = secret_service_unlock_sync(service, &one, nullptr, &unlocked.items, &err.error);
        if (err.error || count < 1) throw ProtectionRefused(KEYRING_NOT_UNLOCKED);
    }

    // The stored key, when there is one. A locked keyring is unlocked first; a service error
    // counts as failure, not as "no key".
    bool lookup_key(SecretService* service, Key& key)
    {
        ErrorGuard err;
        GHashTable* attributes = secret_attributes_build(key_schema(), DATA_DIR_ATTRIBUTE, data_dir_.c_str(), nullptr);
        ObjectList found;
        found.items = secret_service_search_sync(service, key_schema(), attributes, SECRET_SEARCH_ALL, nullptr,
                                                 &err.error);
        g_hash_table_unref(attributes);
        if (err.error) throw ProtectionRefused(SERVICE_FAILED);
        if (!found.items) return false;
        auto* item = static_cast<SecretItem*>(found.items->data);
        for (GList* i = found.items; i; i = i->next)
            if (!secret_item_get_locked(static_cast<SecretItem*>(i->data))) {
                item = static_cast<SecretItem*>(i->data);
                break;
            }
        if (secret_item_get_locked(item)) unlock(service, item);
        if (!secret_item_load_secret_sync(item, nullptr, &err.error)) throw ProtectionRefused(SERVICE_FAILED);
        SecretValue* value = secret_item_get_secret(item);
        if (!value) throw ProtectionRefused(SERVICE_FAILED);
        const gchar* hex = secret_value_get_text(value);
        std::string_view text(hex ? hex : "");
        bool ok = text.size() == 2 * KEY_BYTES;
        for (std::size_t i = 0; ok && i < KEY_BYTES; ++i) {
            int hi = hex_value(text[2 * i]);
            int lo = hex_value(text[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            if (ok) key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        secret_value_unref(value);
        if (!ok) throw ProtectionError(PROTECTION_FAILED);
        return true;
    }

    void create_key(SecretService* service, Key& key)
    {
        ErrorGuard err;
        Ref<SecretCollection> collection{secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error)};
        if (err.error) throw ProtectionRefused(SERVICE_FAILED);
        if (!collection.p) {
            // No keyring yet: making one asks the user for its password, which counts as the
            // one question too.
            if (asked_) throw ProtectionRefused(NO_KEYRING);
            asked_ = true;
            collection.p = secret_collection_create_sync(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_CREATE_NONE, nullptr, &err.error);
            if (!collection.p || err.error) throw ProtectionRefused(NO_KEYRING_MADE);
        } else if (secret_collection_get_locked(collection.p)) {
            unlock(service, collection.p);
        }

        try {
            crypto::random_bytes(key.bytes.data(), KEY_BYTES);
        } catch (const crypto::CryptoError&) {
            throw ProtectionError(PROTECTION_FAILED);
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::array<char, 2 * KEY_BYTES + 1> hex{};
        for (std::size_t i = 0; i < KEY_BYTES; ++i) {
            hex[2 * i] = digits[key.bytes[i] >> 4];
            hex[2 * i + 1] = digits[key.bytes[i] & 0x0f];
        }
        SecretValue* value = secret_value_new(hex.data(), -1, "text/plain");
        crypto::wipe(hex.data(), hex.size());
        GHashTable* attributes = secret_attributes_build(key_schema(), DATA_DIR_ATTRIBUTE, data_dir_.c_str(), nullptr);
        Ref<SecretItem> item{secret_item_create_sync(collection.p, key_schema(), attributes, "Sortwell token cache key",
                                                     value, SECRET_ITEM_CREATE_REPLACE, nullptr, &err.error)};
        g_hash_table_unref(attributes);
        secret_value_unref(value);
        if (!item.p || err.error) throw ProtectionRefused(KEY_NOT_STORED);
        // Use what the keyring holds now, so the data is sealed only with a key it can give back.
        Key stored_key;
        if (!lookup_key(service, stored_key) || stored_key.bytes != key.bytes) throw ProtectionError(PROTECTION_FAILED);
    }

    std::string data_dir_;
    bool asked_ = false;
};

}  // namespace

std::unique_ptr<DataProtector> make_platform_data_protector(const std::filesystem::path& data_dir)
{
    return std::make_unique<SecretServiceProtector>(key_attribute(data_dir));
}

}  // namespace sortwell::graph

#endif  // !_WIN32
