#pragma once
// The few cryptographic primitives the program needs, one implementation per platform:
// OpenSSL's libcrypto (crypto_openssl.cpp) and Windows' CNG (crypto_win.cpp). Every function
// throws CryptoError when the platform's service fails.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sortwell::crypto {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t SHA1_BYTES = 20;
inline constexpr std::size_t AES256_KEY_BYTES = 32;
inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

using Sha1Digest = std::array<unsigned char, SHA1_BYTES>;

Sha1Digest sha1(std::string_view data);
// The digest as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view data);

// `size` bytes from the system's cryptographically secure generator.
void random_bytes(void* out, std::size_t size);
std::string random_bytes(std::size_t size);

// AES-256-GCM without associated data. seal gives the ciphertext followed by the 16-byte tag;
// open checks the tag and gives nullopt for data that is damaged or sealed under another key
// or nonce. `key` is 32 bytes and `nonce` 12 (CryptoError otherwise).
std::string aes256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain);
std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);

// Overwrites memory that held a secret, in a way the compiler does not drop.
void wipe(void* data, std::size_t size);

}  // namespace sortwell::crypto
