/*
 * Platform-neutral helpers over the primitives that each platform's own file supplies: a SHA-1
 * digest as hexadecimal text, and random bytes returned as a string.
 */
#include "core/crypto.h"

namespace sortwell::crypto {

std::string sha1_hex(std::string_view data)
{
    static constexpr char HEX[] = "0123456789abcdef";
    const Sha1Digest digest = sha1(data);
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0f]);
    }
    return out;
}

std::string random_bytes(std::size_t size)
{
    std::string out(size, '\0');
    if (size) random_bytes(out.data(), size);
    return out;
}

}  // namespace sortwell::crypto
