// Windows' Cryptography API: Next Generation (bcrypt.dll). The twin elsewhere is
// crypto_openssl.cpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bcrypt.h>

#include "core/crypto.h"

#include <climits>
#include <string>

namespace sortwell::crypto {
namespace {

// Not in every SDK's headers: the status BCryptDecrypt gives when the GCM tag does not match.
constexpr NTSTATUS AUTH_TAG_MISMATCH = static_cast<NTSTATUS>(0xC000A002L);

// An algorithm provider, opened once per process: opening costs far more than one short hash.
// Provider handles may be shared by threads; hash and key objects are made per call.
class Provider {
public:
    // A failure is kept as a null handle instead of thrown. The providers are function-local
    // statics, so construction runs once and each later use reports the failure through get().
    Provider(const wchar_t* algorithm, const wchar_t* chaining_mode)
    {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
            handle_ = nullptr;
            return;
        }
        if (chaining_mode) {
            // The property size is in bytes and includes the terminating null: the 15 characters
            // of the GCM mode name give 16 * 2 = 32.
            const auto size = static_cast<ULONG>((std::char_traits<wchar_t>::length(chaining_mode) + 1) * sizeof(wchar_t));
            auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode));
            if (!BCRYPT_SUCCESS(::BCryptSetProperty(handle_, BCRYPT_CHAINING_MODE, mode, size, 0))) {
                ::BCryptCloseAlgorithmProvider(handle_, 0);
                // Clearing the handle stops the destructor from closing it a second time, and
                // makes get() throw rather than hand out a provider that is not in the requested
                // mode.
                handle_ = nullptr;
            }
        }
    }
    ~Provider()
    {
        if (handle_) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    // A copy would close the same handle twice.
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // `failure` becomes the message of the CryptoError, so each caller names the algorithm it
    // could not get.
    BCRYPT_ALG_HANDLE get(const char* failure) const
    {
        if (!handle_) throw CryptoError(failure);
        return handle_;
    }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Destroys the hash on every way out, throws included. The handle starts null, so a failed
// creation leaves nothing to destroy.
class HashObject {
public:
    ~HashObject()
    {
        if (handle) ::BCryptDestroyHash(handle);
    }
    BCRYPT_HASH_HANDLE handle = nullptr;
};

// The same ownership for a key handle, which make_gcm_key fills in and which must live until the
// encrypt or decrypt call returns.
class KeyObject {
public:
    ~KeyObject()
    {
        if (handle) ::BCryptDestroyKey(handle);
    }
    BCRYPT_KEY_HANDLE handle = nullptr;
};

// CNG declares its input buffers non-const. The cast is only for buffers that CNG reads; anything
// it writes to needs memory of its own.
PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

void check_size(std::size_t size)
{
    // CNG lengths are ULONG. Leaving room for the tag keeps plain text plus tag within that range,
    // so the later casts lose nothing.
    if (size > ULONG_MAX - GCM_TAG_BYTES) throw CryptoError("AES-GCM input too large");
}

// A key of the AES provider in GCM mode; the nonce and tag travel in `info`.
void make_gcm_key(std::string_view key, std::string_view nonce, KeyObject& out)
{
    if (key.size() != AES256_KEY_BYTES || nonce.size() != GCM_NONCE_BYTES)
        throw CryptoError("AES-GCM needs a 32-byte key and a 12-byte nonce");
    // The chaining mode is set on the provider, and keys generated from it take that mode over.
    // The null buffer and zero size in the next call let CNG allocate the key object itself.
    static const Provider aes(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
    if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(aes.get("AES-GCM is not available"), &out.handle, nullptr, 0,
                                                     bytes(key), static_cast<ULONG>(key.size()), 0)))
        throw CryptoError("AES-GCM key setup failed");
}

void init_auth_info(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info, std::string_view nonce, PUCHAR tag)
{
    // The macro zeroes the structure and sets its size and version, so it has to come before the
    // fields are filled in. The structure then holds pointers, not copies: the nonce and tag
    // buffers must outlive the cipher call.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = bytes(nonce);
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(GCM_TAG_BYTES);
}

}  // namespace

Sha1Digest sha1(std::string_view data)
{
    static const Provider sha1_provider(BCRYPT_SHA1_ALGORITHM, nullptr);
    BCRYPT_ALG_HANDLE alg = sha1_provider.get("SHA-1 is not available");
    HashObject hash;
    Sha1Digest digest{};
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash.handle, nullptr, 0, nullptr, 0, 0)))
        throw CryptoError("SHA-1 digest failed");
    const char* p = data.data();
    std::size_t left = data.size();
    // The body runs at least once, so empty input makes one zero-length call and still gets its
    // digest. Longer input is fed in pieces that fit a ULONG.
    do {
        const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash.handle, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0)))
            throw CryptoError("SHA-1 digest failed");
        p += chunk;
        left -= chunk;
    } while (left > 0);
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        throw CryptoError("SHA-1 digest failed");
    return digest;
}

void random_bytes(void* out, std::size_t size)
{
    auto* p = static_cast<PUCHAR>(out);
    while (size > 0) {
        const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        // With the system-preferred flag the algorithm handle must be null, so no Provider is
        // needed here.
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw CryptoError("no random bytes available");
        p += chunk;
        size -= chunk;
    }
}

std::string aes256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain)
{
    check_size(plain.size());
    KeyObject k;
    make_gcm_key(key, nonce, k);
    std::string out(plain.size() + GCM_TAG_BYTES, '\0');
    auto* body = reinterpret_cast<PUCHAR>(out.data());
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // The tag pointer aims just past the ciphertext, so BCryptEncrypt writes the tag straight into
    // the result: for 10 bytes of plain text, at offset 10 of 26.
    init_auth_info(info, nonce, body + plain.size());
    ULONG written = 0;
    // The separate IV arguments stay empty because the nonce travels in `info`. GCM output is as
    // long as its input, so any other count is a failure.
    if (!BCRYPT_SUCCESS(::BCryptEncrypt(k.handle, bytes(plain), static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                                        body, static_cast<ULONG>(plain.size()), &written, 0))
        || written != plain.size())
        throw CryptoError("AES-GCM encryption failed");
    return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed)
{
    KeyObject k;
    make_gcm_key(key, nonce, k);
    // The key is made first, so a key or nonce of the wrong size throws even when the data is too
    // short to hold a tag.
    if (sealed.size() < GCM_TAG_BYTES) return std::nullopt;
    check_size(sealed.size());
    const std::size_t body_len = sealed.size() - GCM_TAG_BYTES;
    // A copy, since `info` wants a non-const tag pointer and `sealed` is a read-only view.
    std::string tag(sealed.substr(body_len));
    std::string out(body_len, '\0');
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    init_auth_info(info, nonce, reinterpret_cast<PUCHAR>(tag.data()));
    ULONG written = 0;
    const NTSTATUS status = ::BCryptDecrypt(k.handle, bytes(sealed), static_cast<ULONG>(body_len), &info, nullptr, 0,
                                            reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(body_len),
                                            &written, 0);
    // Only a tag mismatch means damaged data or another key or nonce; every other bad status
    // throws below. Both ways clear the output first, as it may already hold decrypted bytes.
    if (status == AUTH_TAG_MISMATCH) {
        wipe(out.data(), out.size());
        return std::nullopt;
    }
    if (!BCRYPT_SUCCESS(status) || written != body_len) {
        wipe(out.data(), out.size());
        throw CryptoError("AES-GCM decryption failed");
    }
    return out;
}

void wipe(void* data, std::size_t size)
{
    ::SecureZeroMemory(data, size);
}

}  // namespace sortwell::crypto
