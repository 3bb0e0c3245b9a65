/*
 * Computes single AES blocks, PBKDF2 and HMAC-SHA1 with OpenSSL, returning raw bytes in strings;
 * calls share no state.
 */
#include "AesPrimitives.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string AesEncryptBlock(const std::string& key, const std::string& block) {
    // Any length other than 16 or 24 selects AES-256, which reads 32 key bytes, so the key must be
    // exactly one of the three sizes.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, Bytes(key), nullptr);
    // Without padding the one full block is the whole message, so EVP_EncryptUpdate alone yields
    // all 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(16, '\0');
    int len = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(block), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::string Pbkdf2HmacSha1(const std::string& password, const std::string& salt, int rounds, std::size_t size) {
    std::string out(size, '\0');
    PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()), Bytes(salt), int(salt.size()), rounds, int(size),
                           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string HmacSha1(const std::string& key, const std::string& data) {
    unsigned char mac[20];
    unsigned len = 0;
    // HMAC sets len to the digest's size, 20 for SHA-1, which fills mac exactly.
    HMAC(EVP_sha1(), key.data(), int(key.size()), Bytes(data), data.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}
