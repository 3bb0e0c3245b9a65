#pragma once

// WinZip AES encryption (AE-1 and AE-2), for reading: keys from the password
// by PBKDF2-HMAC-SHA1 (1000 rounds, salt of the entry), AES in counter mode
// with a little-endian counter that starts at 1, and HMAC-SHA1 over the
// encrypted bytes, of which the first 10 bytes follow the data. OpenSSL's
// libcrypto does the primitives; nothing of it shows outside this unit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class TWinZipAes {
public:
    static constexpr int VerifierSize = 2;
    static constexpr int AuthCodeSize = 10;
    // Strength 1, 2, 3: AES-128, -192, -256.
    static constexpr bool ValidStrength(int strength) { return strength >= 1 && strength <= 3; }
    static constexpr int SaltSize(int strength) { return 4 + 4 * strength; }
    static constexpr int KeySize(int strength) { return 8 + 8 * strength; }
    // What an entry's data holds besides the encrypted data itself.
    static constexpr int Overhead(int strength) {
        return SaltSize(strength) + VerifierSize + AuthCodeSize;
    }

    TWinZipAes();
    ~TWinZipAes();
    TWinZipAes(const TWinZipAes&) = delete;
    TWinZipAes& operator=(const TWinZipAes&) = delete;

    // Derives the keys of one entry; true when verifier matches the one the
    // password gives. The cipher and the code then start over.
    bool Start(std::string_view password, int strength, const std::uint8_t* salt,
               const std::uint8_t* verifier);
    // Decrypts n bytes in place, the code taking them as they were.
    void Decrypt(std::uint8_t* data, std::size_t n);
    // Takes n encrypted bytes into the code without decrypting them.
    void Absorb(const std::uint8_t* data, std::size_t n);
    // Whether the stored code is the one of everything decrypted since Start.
    bool CheckAuthCode(const std::uint8_t* code);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
