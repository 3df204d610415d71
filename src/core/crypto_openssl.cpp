// OpenSSL's libcrypto: every system but Windows. The Windows twin is crypto_win.cpp.
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <climits>

namespace sortwell::crypto {
namespace {

// Owns one cipher context and frees it on every way out, throws included. A failed allocation
// leaves `ctx` null, so users test it before the first EVP call; freeing null does nothing.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The EVP init calls take key and nonce as bare pointers without lengths, so a shorter view would
// be read past its end. Both seal and open call this first.
void check_key(std::string_view key, std::string_view nonce)
{
    if (key.size() != AES256_KEY_BYTES || nonce.size() != GCM_NONCE_BYTES)
        throw CryptoError("AES-GCM needs a 32-byte key and a 12-byte nonce");
}

}  // namespace

Sha1Digest sha1(std::string_view data)
{
    // Looked up once: OpenSSL 3 otherwise fetches the algorithm again at every call, which costs
    // many times the digest of a short id.
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
#else
    static const EVP_MD* const md = EVP_sha1();
#endif
    Sha1Digest digest{};
    unsigned int length = 0;
    // `md` is set once, so a failed lookup leaves it null for the rest of the process and every
    // later call throws here.
    if (!md || EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1
        || length != digest.size())
        throw CryptoError("SHA-1 digest failed");
    return digest;
}

void random_bytes(void* out, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // RAND_bytes takes an int count, so a larger request is filled in pieces of at most
        // INT_MAX bytes. A size of zero never enters the loop.
        const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(p, chunk) != 1) throw CryptoError("no random bytes available");
        p += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

std::string aes256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain)
{
    check_key(key, nonce);
    // EVP lengths are ints; keeping room for the tag means the sealed result also stays within the
    // INT_MAX limit that open sets.
    if (plain.size() > INT_MAX - GCM_TAG_BYTES) throw CryptoError("AES-GCM input too large");
    // One buffer holds both parts: 10 bytes of plain text give 26 bytes, ciphertext at 0 to 9 and
    // the tag at 10 to 25.
    std::string out(plain.size() + GCM_TAG_BYTES, '\0');
    auto* body = reinterpret_cast<unsigned char*>(out.data());
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_EncryptUpdate(c.ctx, body, &len, bytes(plain), static_cast<int>(plain.size())) != 1)
        throw CryptoError("AES-GCM encryption failed");
    int total = len;
    // GCM adds no padding, so this writes no further bytes, but it completes the tag and must run
    // before the tag is fetched.
    if (EVP_EncryptFinal_ex(c.ctx, body + total, &len) != 1) throw CryptoError("AES-GCM encryption failed");
    total += len;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES), body + total) != 1)
        throw CryptoError("AES-GCM encryption failed");
    return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed)
{
    check_key(key, nonce);
    // Too short to hold a tag, so treated as damaged data. Exactly 16 bytes is the sealed form of
    // an empty text and goes on to the tag check.
    if (sealed.size() < GCM_TAG_BYTES) return std::nullopt;
    if (sealed.size() > INT_MAX) throw CryptoError("AES-GCM input too large");
    const int body_len = static_cast<int>(sealed.size() - GCM_TAG_BYTES);
    // A copy, because the control call takes a non-const pointer and `sealed` is a read-only view.
    // The tag has to be set before the final step, which compares it.
    std::string tag(sealed.substr(static_cast<std::size_t>(body_len)));
    std::string out(static_cast<std::size_t>(body_len), '\0');
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_DecryptUpdate(c.ctx, plain, &len, bytes(sealed), body_len) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES), tag.data()) != 1) {
        // The update step writes plain text before the tag has been checked, so the buffer is
        // cleared before leaving.
        wipe(out.data(), out.size());
        throw CryptoError("AES-GCM decryption failed");
    }
    int total = len;
    // The tag check: damaged data or another key never yields plain text.
    if (EVP_DecryptFinal_ex(c.ctx, plain + total, &len) != 1) {
        wipe(out.data(), out.size());
        return std::nullopt;
    }
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

void wipe(void* data, std::size_t size)
{
    OPENSSL_cleanse(data, size);
}

}  // namespace sortwell::crypto
