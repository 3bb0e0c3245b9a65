/*
 * Checks the password of a WinZip AES entry, decrypts its data in place and verifies its
 * authentication code, using OpenSSL. Start derives the keys and sets up the cipher and the MAC;
 * Decrypt and Absorb then take the data in order, and CheckAuthCode closes the entry. These calls
 * share the TState object, which holds the counter and the unused key stream, so data may arrive
 * in pieces of any size. A wrong password is reported as false, while a failing library call
 * throws.
 */
#include "WinZipAes.h"

// SHA1_Init and its kin are deprecated in OpenSSL 3 but stay: see Pbkdf2.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "Helpers.h"
#include "ZipErrors.h"

namespace {

constexpr int Rounds = 1000;
constexpr int BlockSize = 16;
// Counter blocks encrypted in one call: AES-NI works on several at once.
constexpr int BatchBlocks = 256;

[[noreturn]] void Fail() { throw EFatalUnzipError("AES decryption failed in the crypto library"); }

// PBKDF2-HMAC-SHA1. OpenSSL 3's own allocates and frees digest contexts in
// each of the 1000 rounds (1.3 ms an entry, twice 7-Zip's whole time on an
// archive of small files). Here the keyed inner and outer states are made
// once, and each round is two SHA-1 blocks on copies of them: the 20-byte
// message always fills one padded block, so the block is laid out once and
// only its first 20 bytes change.
void Pbkdf2(std::string_view password, const std::uint8_t* salt, int saltSize, std::uint8_t* out, int outSize) {
    std::uint8_t key[SHA_CBLOCK] = {};
    // HMAC replaces a key longer than one block by its digest: a 70-byte password becomes 20 bytes
    // followed by 44 zeros. One of exactly 64 bytes is used as it is.
    if (password.size() > SHA_CBLOCK)
        SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    else
        std::memcpy(key, password.data(), password.size());
    SHA_CTX inner, outer, c;
    std::uint8_t block[SHA_CBLOCK] = {};
    // 0x36 and 0x5C are HMAC's inner and outer pads. Each state has then taken in exactly one
    // block, so copying it restarts the HMAC without hashing the key again.
    for (int i = 0; i < SHA_CBLOCK; ++i) block[i] = key[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, block, SHA_CBLOCK);
    for (int i = 0; i < SHA_CBLOCK; ++i) block[i] = key[i] ^ 0x5C;
    SHA1_Init(&outer);
    SHA1_Update(&outer, block, SHA_CBLOCK);
    // A digest after the 64-byte key block: 84 bytes, 672 bits.
    std::memset(block, 0, sizeof block);
    // SHA-1 padding is a 0x80 byte right after the message, zeros, and the bit length big-endian
    // at the end: 672 is 0x02A0, so the last two bytes are 0x02 and 0xA0.
    block[SHA_DIGEST_LENGTH] = 0x80;
    block[SHA_CBLOCK - 2] = 672 >> 8;
    block[SHA_CBLOCK - 1] = 672 & 0xFF;
    // Reads the digest straight from the chaining words, big-endian, which is right only once the
    // padded block has been transformed. It writes just 20 bytes, so the padding behind them in
    // block survives for the next round.
    auto digestInto = [](const SHA_CTX& from, std::uint8_t* to) {
        const SHA_LONG h[5] = {from.h0, from.h1, from.h2, from.h3, from.h4};
        for (int i = 0; i < 5; ++i)
            for (int b = 0; b < 4; ++b) to[4 * i + b] = std::uint8_t(h[i] >> (24 - 8 * b));
    };
    std::uint8_t t[SHA_DIGEST_LENGTH];
    // Each pass yields 20 bytes, and the block index starts at 1. AES-256 needs 66 bytes, so four
    // passes give 20, 20, 20 and 6.
    for (std::uint32_t index = 1; outSize > 0; ++index) {
        const std::uint8_t be[4] = {std::uint8_t(index >> 24), std::uint8_t(index >> 16), std::uint8_t(index >> 8),
                                    std::uint8_t(index)};
        // The first inner message is the salt and the index, not a digest, so its length varies
        // and SHA1_Final has to do the padding. From the outer hash on, the prepared block fits.
        c = inner;
        SHA1_Update(&c, salt, std::size_t(saltSize));
        SHA1_Update(&c, be, 4);
        SHA1_Final(block, &c);
        c = outer;
        SHA1_Transform(&c, block);
        digestInto(c, block);
        std::memcpy(t, block, SHA_DIGEST_LENGTH);
        // Starts at 1 because the first round is already in t. Each round hashes the digest of the
        // one before, and t collects the XOR of them all.
        for (int round = 1; round < Rounds; ++round) {
            c = inner;
            SHA1_Transform(&c, block);
            digestInto(c, block);
            c = outer;
            SHA1_Transform(&c, block);
            digestInto(c, block);
            for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) t[i] ^= block[i];
        }
        const int n = std::min(outSize, SHA_DIGEST_LENGTH);
        std::memcpy(out, t, std::size_t(n));
        out += n;
        outSize -= n;
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace

struct TWinZipAes::TState {
    EVP_CIPHER_CTX* Cipher = nullptr;
    EVP_MAC* Mac = nullptr;
    EVP_MAC_CTX* MacCtx = nullptr;
    // The number of the last counter block made; it is raised before use, so the first block
    // carries 1.
    std::uint64_t Counter = 0;
    std::uint8_t Blocks[BatchBlocks * BlockSize];
    std::uint8_t KeyStream[BatchBlocks * BlockSize];
    // Unused bytes, which lie at the end of KeyStream; 0 makes Decrypt produce a new batch.
    std::size_t KeyStreamLeft = 0;

    // Also runs when the constructor of TWinZipAes throws halfway; the OpenSSL free functions
    // accept the handles that are still null.
    ~TState() {
        OPENSSL_cleanse(KeyStream, sizeof KeyStream);
        EVP_MAC_CTX_free(MacCtx);
        EVP_MAC_free(Mac);
        EVP_CIPHER_CTX_free(Cipher);
    }

    void NextKeyStream() {
        // WinZip's counter is little-endian, where OpenSSL's CTR mode counts
        // big-endian: the counter blocks are made here and encrypted as ECB.
        std::memset(Blocks, 0, sizeof Blocks);
        for (int i = 0; i < BatchBlocks; ++i) {
            // The counter fills the low 8 bytes of a block and the other 8 stay zero. Counter 1
            // gives 01 00 00 and so on, counter 256 gives 00 01 00.
            std::uint64_t c = ++Counter;
            for (int b = 0; b < 8; ++b) Blocks[i * BlockSize + b] = std::uint8_t(c >> (8 * b));
        }
        int len = 0;
        if (EVP_EncryptUpdate(Cipher, KeyStream, &len, Blocks, sizeof Blocks) != 1 ||
            len != int(sizeof Blocks))
            Fail();
        KeyStreamLeft = sizeof KeyStream;
    }
};

TWinZipAes::TWinZipAes() : FState(std::make_unique<TState>()) {
    FState->Cipher = EVP_CIPHER_CTX_new();
    FState->Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // A failed fetch leaves MacCtx null as well, so the test below covers both.
    FState->MacCtx = FState->Mac ? EVP_MAC_CTX_new(FState->Mac) : nullptr;
    if (!FState->Cipher || !FState->MacCtx) Fail();
}

TWinZipAes::~TWinZipAes() = default;

bool TWinZipAes::Start(std::string_view password, int strength, const std::uint8_t* salt,
                       const std::uint8_t* verifier) {
    // The strength must be 1 to 3, as the caller checks with ValidStrength; derived has room for
    // the largest case, 2 * 32 + 2 = 66 bytes.
    const int keySize = KeySize(strength);
    // Encryption key, authentication key, verifier.
    std::uint8_t derived[2 * 32 + VerifierSize];
    const int derivedSize = 2 * keySize + VerifierSize;
    Pbkdf2(password, salt, SaltSize(strength), derived, derivedSize);
    TScopeExit wipe([&derived] { OPENSSL_cleanse(derived, sizeof derived); });
    // For strength 1 the keys are bytes 0-15 and 16-31 and the verifier is bytes 32-33. Two bytes
    // match by chance for about one wrong password in 65536, so true is no proof; CheckAuthCode
    // has the last word.
    if (std::memcmp(derived + 2 * keySize, verifier, VerifierSize) != 0) return false;

    const EVP_CIPHER* cipher =
        strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    // A writable array because the parameter constructor takes a non-const pointer; the length 0
    // there tells it to measure the string.
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // The cipher is set to encrypt although the entry is being decrypted: counter mode only ever
    // encrypts counter blocks. Without padding, whole blocks come out at the size they went in.
    if (EVP_EncryptInit_ex(FState->Cipher, cipher, nullptr, derived, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(FState->Cipher, 0) != 1 ||
        EVP_MAC_init(FState->MacCtx, derived + keySize, std::size_t(keySize), params) != 1)
        Fail();
    // Key stream left from an earlier entry must not be used with the new key.
    FState->Counter = 0;
    FState->KeyStreamLeft = 0;
    return true;
}

// The key stream does not advance here, so data passed in this way cannot be followed by a Decrypt
// of later bytes of the same entry.
void TWinZipAes::Absorb(const std::uint8_t* data, std::size_t n) {
    if (EVP_MAC_update(FState->MacCtx, data, n) != 1) Fail();
}

void TWinZipAes::Decrypt(std::uint8_t* data, std::size_t n) {
    TState& s = *FState;
    // Must come before the loop: the code covers the encrypted bytes, which the loop overwrites.
    Absorb(data, n);
    while (n > 0) {
        if (s.KeyStreamLeft == 0) s.NextKeyStream();
        // After 100 bytes of a 4096-byte batch KeyStreamLeft is 3996, so ks starts at offset 100.
        const std::uint8_t* ks = s.KeyStream + (sizeof s.KeyStream - s.KeyStreamLeft);
        const std::size_t piece = std::min(n, s.KeyStreamLeft);
        std::size_t i = 0;
        // XORs eight bytes at a time; memcpy allows any alignment, and byte order does not matter
        // to XOR. The loop after it takes the last 0 to 7 bytes.
        for (; i + 8 <= piece; i += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, data + i, 8);
            std::memcpy(&b, ks + i, 8);
            a ^= b;
            std::memcpy(data + i, &a, 8);
        }
        for (; i < piece; ++i) data[i] ^= ks[i];
        data += piece;
        n -= piece;
        s.KeyStreamLeft -= piece;
    }
}

bool TWinZipAes::CheckAuthCode(const std::uint8_t* code) {
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // HMAC-SHA1 yields 20 bytes, of which the entry stores the first 10. This ends the MAC, so
    // another entry needs a new Start.
    if (EVP_MAC_final(FState->MacCtx, mac, &len, sizeof mac) != 1 || len < AuthCodeSize)
        Fail();
    return CRYPTO_memcmp(mac, code, AuthCodeSize) == 0;
}
