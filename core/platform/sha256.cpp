/*
 * Hashes a byte string in one pass through OpenSSL's digest interface and spells the result as
 * hex, throwing if a step fails.
 */
#include "core/platform/sha256.h"

#include "core/platform/c_handles.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

std::string hash_sha256(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, digest_deleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1
        || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1
        || EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw std::runtime_error("could not compute a SHA-256 hash");
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two characters, high half first: 0xa7 becomes "a7" and 0x05 keeps its
    // leading zero, so 32 bytes make 64 characters.
    for (unsigned int index = 0; index < length; ++index) {
        hex += hex_digits[digest[index] >> 4];
        hex += hex_digits[digest[index] & 0xf];
    }
    return hex;
}
