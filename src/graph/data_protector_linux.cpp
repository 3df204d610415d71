// The token cache on Linux (and other non-Windows systems): sealed with AES-256-GCM under a
// random 256-bit key that lives in the user's Secret Service keyring, one key per data
// directory. Blob: 12-byte nonce, ciphertext, 16-byte tag.
#ifndef _WIN32

#include "graph/data_protector.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <system_error>

namespace sortwell::graph {
namespace {

constexpr const char* PROTECTION_FAILED = "Token-cache protection failed";
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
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
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard()
    {
        if (error) g_error_free(error);
    }
};

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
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
        Key key;
        if (!lookup_key(key) && !create_key(key)) throw ProtectionError(PROTECTION_FAILED);

        std::string out(NONCE_BYTES + data.size() + TAG_BYTES, '\0');
        auto* nonce = reinterpret_cast<unsigned char*>(out.data());
        auto* body = nonce + NONCE_BYTES;
        if (RAND_bytes(nonce, static_cast<int>(NONCE_BYTES)) != 1) throw ProtectionError(PROTECTION_FAILED);
        CipherCtx c;
        int len = 0;
        int total = 0;
        if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1
            || EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size())) != 1)
            throw ProtectionError(PROTECTION_FAILED);
        total = len;
        if (EVP_EncryptFinal_ex(c.ctx, body + total, &len) != 1) throw ProtectionError(PROTECTION_FAILED);
        total += len;
        if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), body + total) != 1)
            throw ProtectionError(PROTECTION_FAILED);
        return out;
    }

    std::string unprotect(std::string_view data) override
    {
        if (data.size() < NONCE_BYTES + TAG_BYTES || data.size() > INT_MAX) throw ProtectionError(PROTECTION_FAILED);
        Key key;
        if (!lookup_key(key)) throw ProtectionError(PROTECTION_FAILED);

        const auto* nonce = reinterpret_cast<const unsigned char*>(data.data());
        const auto* body = nonce + NONCE_BYTES;
        const int body_len = static_cast<int>(data.size() - NONCE_BYTES - TAG_BYTES);
        std::array<unsigned char, TAG_BYTES> tag{};
        std::copy(body + body_len, body + body_len + TAG_BYTES, tag.begin());

        std::string out(static_cast<std::size_t>(body_len), '\0');
        CipherCtx c;
        int len = 0;
        int total = 0;
        if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1
            || EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, body, body_len) != 1
            || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) != 1) {
            OPENSSL_cleanse(out.data(), out.size());
            throw ProtectionError(PROTECTION_FAILED);
        }
        total = len;
        // The tag check: damaged data or another key never yields plain text.
        if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1) {
            OPENSSL_cleanse(out.data(), out.size());
            throw ProtectionError(PROTECTION_FAILED);
        }
        total += len;
        out.resize(static_cast<std::size_t>(total));
        return out;
    }

private:
    // The stored key, when there is one; a service error counts as failure, not as "no key".
    bool lookup_key(Key& key)
    {
        ErrorGuard err;
        gchar* hex = secret_password_lookup_sync(key_schema(), nullptr, &err.error, DATA_DIR_ATTRIBUTE,
                                                 data_dir_.c_str(), nullptr);
        if (err.error) {
            if (hex) secret_password_free(hex);
            throw ProtectionError(PROTECTION_FAILED);
        }
        if (!hex) return false;
        std::string_view text(hex);
        bool ok = text.size() == 2 * KEY_BYTES;
        for (std::size_t i = 0; ok && i < KEY_BYTES; ++i) {
            int hi = hex_value(text[2 * i]);
            int lo = hex_value(text[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            if (ok) key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        secret_password_free(hex);  // wipes the text as well
        if (!ok) throw ProtectionError(PROTECTION_FAILED);
        return true;
    }

    bool create_key(Key& key)
    {
        if (RAND_bytes(key.bytes.data(), static_cast<int>(KEY_BYTES)) != 1) return false;
        static constexpr char digits[] = "0123456789abcdef";
        std::array<char, 2 * KEY_BYTES + 1> hex{};
        for (std::size_t i = 0; i < KEY_BYTES; ++i) {
            hex[2 * i] = digits[key.bytes[i] >> 4];
            hex[2 * i + 1] = digits[key.bytes[i] & 0x0f];
        }
        ErrorGuard err;
        gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Sortwell token cache key", hex.data(), nullptr, &err.error,
                                                     DATA_DIR_ATTRIBUTE, data_dir_.c_str(), nullptr);
        OPENSSL_cleanse(hex.data(), hex.size());
        if (!stored || err.error) return false;
        // Use what the keyring holds now, so the data is sealed only with a key it can give back.
        Key stored_key;
        if (!lookup_key(stored_key) || stored_key.bytes != key.bytes) return false;
        return true;
    }

    std::string data_dir_;
};

}  // namespace

std::unique_ptr<DataProtector> make_platform_data_protector(const std::filesystem::path& data_dir)
{
    return std::make_unique<SecretServiceProtector>(key_attribute(data_dir));
}

}  // namespace sortwell::graph

#endif  // !_WIN32
