/*
 * Does the password check, in-place decryption and authentication of WinZip AES entries with
 * Windows CNG. The algorithm providers are shared by the whole process, while each TWinZipAes
 * object keeps its own key, hash, counter and key stream in TState. Start has to succeed before
 * Decrypt or Absorb; they feed the hash in data order, and CheckAuthCode then finishes it. A wrong
 * password makes Start return false, and a failing CNG call throws.
 */
#include "WinZipAes.h"

// The Windows build's primitives: CNG (bcrypt.dll, Windows 7 and later) for
// PBKDF2, AES and HMAC-SHA1, so that no crypto library ships beside the program.

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstring>

#include "Helpers.h"
#include "ZipErrors.h"

namespace {

constexpr int Rounds = 1000;
constexpr int BlockSize = 16;
constexpr ULONG Sha1Size = 20;
// Counter blocks encrypted in one call: AES-NI works on several at once.
constexpr int BatchBlocks = 256;

[[noreturn]] void Fail() { throw EFatalUnzipError("AES decryption failed in the crypto library"); }

void Check(NTSTATUS status) {
    if (!BCRYPT_SUCCESS(status)) Fail();
}

// The providers are opened once for the process; CNG lets threads share them.
struct TProviders {
    BCRYPT_ALG_HANDLE Aes = nullptr;
    BCRYPT_ALG_HANDLE Hmac = nullptr;
    // Set rather than throwing from the constructor, so that the destructor still closes whatever
    // was opened, and each later call of Providers reports the failure.
    bool Ok = false;

    TProviders() {
        // The chain stops at the first failure, leaving later handles null. ECB is set on the
        // provider, and keys made from it inherit the mode. The HMAC flag is needed both for
        // PBKDF2 and for the keyed hash.
        Ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&Aes, BCRYPT_AES_ALGORITHM, nullptr, 0)) &&
             BCRYPT_SUCCESS(::BCryptSetProperty(Aes, BCRYPT_CHAINING_MODE,
                                                reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                                sizeof BCRYPT_CHAIN_MODE_ECB, 0)) &&
             BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&Hmac, BCRYPT_SHA1_ALGORITHM, nullptr,
                                                          BCRYPT_ALG_HANDLE_HMAC_FLAG));
    }
    ~TProviders() {
        if (Hmac) ::BCryptCloseAlgorithmProvider(Hmac, 0);
        if (Aes) ::BCryptCloseAlgorithmProvider(Aes, 0);
    }
};

const TProviders& Providers() {
    // Initialised on the first call; C++ makes threads that arrive meanwhile wait for it.
    static const TProviders providers;
    if (!providers.Ok) Fail();
    return providers;
}

}  // namespace

struct TWinZipAes::TState {
    BCRYPT_KEY_HANDLE Key = nullptr;
    BCRYPT_HASH_HANDLE Mac = nullptr;
    // Raised before use, so the first block encrypted after Start carries 1.
    std::uint64_t Counter = 0;
    std::uint8_t Blocks[BatchBlocks * BlockSize];
    std::uint8_t KeyStream[BatchBlocks * BlockSize];
    // Counts down to 0 as Decrypt uses the batch from front to back.
    std::size_t KeyStreamLeft = 0;

    ~TState() {
        ::SecureZeroMemory(KeyStream, sizeof KeyStream);
        Release();
    }

    // Clears the handles as well: if Start throws between creating the key and the hash, a later
    // Release or the destructor must not destroy an old one twice.
    void Release() {
        if (Mac) ::BCryptDestroyHash(Mac);
        if (Key) ::BCryptDestroyKey(Key);
        Mac = nullptr;
        Key = nullptr;
    }

    void NextKeyStream() {
        // WinZip's counter is little-endian: the counter blocks are made here
        // and encrypted as ECB.
        std::memset(Blocks, 0, sizeof Blocks);
        for (int i = 0; i < BatchBlocks; ++i) {
            // Eight little-endian bytes of counter, then eight zeros: block number 258 starts 02
            // 01 00.
            std::uint64_t c = ++Counter;
            for (int b = 0; b < 8; ++b) Blocks[i * BlockSize + b] = std::uint8_t(c >> (8 * b));
        }
        ULONG done = 0;
        // No IV and no padding flag: ECB needs neither for whole blocks, and 4096 bytes in give
        // 4096 bytes out.
        Check(::BCryptEncrypt(Key, Blocks, sizeof Blocks, nullptr, nullptr, 0, KeyStream, sizeof KeyStream, &done, 0));
        if (done != sizeof KeyStream) Fail();
        KeyStreamLeft = sizeof KeyStream;
    }
};

// Opens the providers now, so a system without them fails here and not in the middle of an entry.
TWinZipAes::TWinZipAes() : FState(std::make_unique<TState>()) { Providers(); }

TWinZipAes::~TWinZipAes() = default;

bool TWinZipAes::Start(std::string_view password, int strength, const std::uint8_t* salt,
                       const std::uint8_t* verifier) {
    const int keySize = KeySize(strength);
    // Encryption key, authentication key, verifier.
    std::uint8_t derived[2 * 32 + VerifierSize];
    const int derivedSize = 2 * keySize + VerifierSize;
    // Set up before the derivation, because Check may throw and the keys must be wiped on that
    // path too.
    TScopeExit wipe([&derived] { ::SecureZeroMemory(derived, sizeof derived); });
    const TProviders& p = Providers();
    // Strength 2, for example, takes a 16-byte salt and asks for 24 + 24 + 2 = 50 bytes.
    Check(::BCryptDeriveKeyPBKDF2(p.Hmac, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
                                  ULONG(password.size()), const_cast<PUCHAR>(salt), ULONG(SaltSize(strength)), Rounds,
                                  derived, ULONG(derivedSize), 0));
    if (std::memcmp(derived + 2 * keySize, verifier, VerifierSize) != 0) return false;

    // The handles belong to one entry's keys, so those of the previous entry go first. This
    // happens only after the verifier matched; a wrong password leaves them as they were.
    FState->Release();
    // With no buffer given for the key object, CNG allocates it itself and frees it with the
    // handle; the same holds for the hash.
    Check(::BCryptGenerateSymmetricKey(p.Aes, &FState->Key, nullptr, 0, derived, ULONG(keySize), 0));
    Check(::BCryptCreateHash(p.Hmac, &FState->Mac, nullptr, 0, derived + keySize, ULONG(keySize), 0));
    FState->Counter = 0;
    FState->KeyStreamLeft = 0;
    return true;
}

void TWinZipAes::Absorb(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB
        // makes three calls.
        const ULONG piece = ULONG(std::min<std::size_t>(n, 1u << 30));
        Check(::BCryptHashData(FState->Mac, const_cast<PUCHAR>(data), piece, 0));
        data += piece;
        n -= piece;
    }
}

void TWinZipAes::Decrypt(std::uint8_t* data, std::size_t n) {
    TState& s = *FState;
    // Hash first: the loop below replaces the encrypted bytes that the code covers.
    Absorb(data, n);
    while (n > 0) {
        if (s.KeyStreamLeft == 0) s.NextKeyStream();
        const std::uint8_t* ks = s.KeyStream + (sizeof s.KeyStream - s.KeyStreamLeft);
        // Stops at the end of the data or of the batch, whichever is nearer: 5000 bytes after a
        // fresh Start take 4096, then 904 from the next batch.
        const std::size_t piece = std::min(n, s.KeyStreamLeft);
        for (std::size_t i = 0; i < piece; ++i) data[i] ^= ks[i];
        data += piece;
        n -= piece;
        s.KeyStreamLeft -= piece;
    }
}

bool TWinZipAes::CheckAuthCode(const std::uint8_t* code) {
    std::uint8_t mac[Sha1Size];
    // CNG wants room for the full 20-byte digest although only 10 bytes are compared. The hash is
    // finished after this, and Start makes the next one.
    Check(::BCryptFinishHash(FState->Mac, mac, Sha1Size, 0));
    // In constant time: the code is a secret until it matches.
    std::uint8_t diff = 0;
    // Gathers every differing bit without leaving the loop early, so diff is 0 only if all 10
    // bytes agree.
    for (int i = 0; i < AuthCodeSize; ++i) diff |= std::uint8_t(mac[i] ^ code[i]);
    return diff == 0;
}
