/*
 * Computes AES blocks, PBKDF2, HMAC-SHA1 and MD5 digests with the Windows CNG library. Each
 * function opens its own algorithm provider, lets CNG write into a buffer sized beforehand, and
 * closes its handles before it returns, so calls share no state.
 */
#include "AesPrimitives.h"

#include <cstdio>

#include <windows.h>
#include <bcrypt.h>

namespace {
// CNG takes input through non-const pointers, hence the const_cast. The same helper gives the
// output pointer, so a string passed for output must already have its full size.
PUCHAR Bytes(const std::string& s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
}  // namespace

// ECB is set on the provider before the key is made, as the key takes its mode from there. With
// one block, no IV and no padding flag, 16 bytes go in and 16 come out; the key's length picks the
// AES variant.
std::string AesEncryptBlock(const std::string& key, const std::string& block) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE k = nullptr;
    ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0);
    ::BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                        sizeof BCRYPT_CHAIN_MODE_ECB, 0);
    ::BCryptGenerateSymmetricKey(alg, &k, nullptr, 0, Bytes(key), ULONG(key.size()), 0);
    std::string out(16, '\0');
    ULONG done = 0;
    ::BCryptEncrypt(k, Bytes(block), 16, nullptr, nullptr, 0, Bytes(out), 16, &done, 0);
    ::BCryptDestroyKey(k);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return out;
}

// The HMAC flag makes SHA-1 the keyed function that PBKDF2 repeats for each round.
std::string Pbkdf2HmacSha1(const std::string& password, const std::string& salt, int rounds, std::size_t size) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    std::string out(size, '\0');
    ::BCryptDeriveKeyPBKDF2(alg, Bytes(password), ULONG(password.size()), Bytes(salt), ULONG(salt.size()),
                            ULONGLONG(rounds), Bytes(out), ULONG(size), 0);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return out;
}

std::string HmacSha1(const std::string& key, const std::string& data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE h = nullptr;
    ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    ::BCryptCreateHash(alg, &h, nullptr, 0, Bytes(key), ULONG(key.size()), 0);
    ::BCryptHashData(h, Bytes(data), ULONG(data.size()), 0);
    std::string out(20, '\0');
    ::BCryptFinishHash(h, Bytes(out), 20, 0);
    ::BCryptDestroyHash(h);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return out;
}

std::string Md5Of(const std::string& data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE h = nullptr;
    ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    ::BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0);
    ::BCryptHashData(h, Bytes(data), ULONG(data.size()), 0);
    unsigned char digest[16];
    ::BCryptFinishHash(h, digest, 16, 0);
    ::BCryptDestroyHash(h);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    char hex[33];
    // Each pass writes two digits and a terminator that the next pass overwrites; the last one
    // lands in hex[32]. A byte of 10 gives "0a".
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}
