// The platform's cryptography (OpenSSL or CNG) against published test vectors.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/crypto.h"

namespace sortwell::crypto {
namespace {

// Decodes two digits at a time, so "da" becomes the byte 0xda. The bound i + 1 < size ignores an
// odd last digit, and empty input gives an empty string. std::stoi throws on a pair such as "zz".
std::string from_hex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Writes lower-case digits because the expected values are lower case and are compared as text.
// The loop variable must be unsigned: a negative char shifted right would index before HEX. For
// 0xda the indices are 13 and 10, giving "da".
std::string to_hex(std::string_view bytes)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

TEST(Crypto, Sha1MatchesPublishedDigests)
{
    struct Case {
        const char* name;
        std::string input;
        const char* digest;
    };
    // The 56-byte input needs a second 64-byte block, since the padding adds at least 9 bytes and
    // 56 + 9 = 65. The million bytes fill exactly 15625 blocks, which leaves the padding in a
    // block of its own.
    const Case cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha1_hex(c.input), c.digest);
        // The raw digest is checked through to_hex against the same text, so sha1 and sha1_hex
        // cannot disagree unnoticed.
        const Sha1Digest raw = sha1(c.input);
        EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.digest);
    }
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer)
{
    EXPECT_EQ(random_bytes(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string r = random_bytes(16);
        ASSERT_EQ(r.size(), 16u);
        seen.insert(r);
    }
    // The set merges equal strings, so a size of 8 means that no draw repeated. With 128 random
    // bits in each, a chance repeat is negligible.
    EXPECT_EQ(seen.size(), 8u);
}

// The AES-256 cases of the GCM specification (McGrew and Viega), without associated data.
TEST(Crypto, AesGcmMatchesPublishedVectorsAndRoundTrips)
{
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        const char* plain;
        const char* sealed;  // ciphertext then tag
    };
    // Keys are 64 hex digits (32 bytes), nonces 24 (12 bytes), and the last 32 digits of sealed
    // are the 16-byte tag. In test case 14, 16 bytes of plaintext therefore give 32 sealed bytes.
    const Case cases[] = {
        {"test case 13: nothing to encrypt", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"test case 14: one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"test case 15: four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
         "b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
         "c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = from_hex(c.key), nonce = from_hex(c.nonce), plain = from_hex(c.plain);
        EXPECT_EQ(to_hex(aes256_gcm_seal(key, nonce, plain)), c.sealed);
        auto opened = aes256_gcm_open(key, nonce, from_hex(c.sealed));
        // This must stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, plain);
    }
}

TEST(Crypto, AesGcmOpenRefusesWhatWasNotSealedSo)
{
    const std::string key(32, 'k'), nonce(12, 'n');
    const std::string sealed = aes256_gcm_seal(key, nonce, "refresh token");
    std::string flipped_body = sealed, flipped_tag = sealed;
    // The ciphertext comes first and the tag last, so changing one bit at each end damages one
    // part at a time.
    flipped_body[0] ^= 1;
    flipped_tag.back() ^= 1;
    EXPECT_FALSE(aes256_gcm_open(key, nonce, flipped_body).has_value());
    EXPECT_FALSE(aes256_gcm_open(key, nonce, flipped_tag).has_value());
    EXPECT_FALSE(aes256_gcm_open(std::string(32, 'x'), nonce, sealed).has_value());
    EXPECT_FALSE(aes256_gcm_open(key, std::string(12, 'm'), sealed).has_value());
    // Fifteen bytes are fewer than the tag alone; such input is refused with an empty result, not
    // an exception.
    EXPECT_FALSE(aes256_gcm_open(key, nonce, sealed.substr(0, 15)).has_value());
    // Keys or nonces of the wrong length throw, unlike data that fails authentication, which gives
    // an empty optional. Callers have to handle both outcomes.
    EXPECT_THROW(aes256_gcm_seal(std::string(16, 'k'), nonce, "x"), CryptoError);
    EXPECT_THROW(aes256_gcm_open(key, std::string(8, 'n'), sealed), CryptoError);
}

}  // namespace
}  // namespace sortwell::crypto
