/*
 * Runs the cipher's three keys: InitKeys feeds the password through UpdateKeys, and DecryptBuffer
 * carries on from there. Each key step depends on the plain byte before it, so data must be
 * decrypted in order, without gaps or repeats.
 */
#include "Crypt.h"

#include "Crc32.h"

void TZipKeys::InitKeys(std::string_view password) {
    Key0 = 0x12345678u;
    Key1 = 0x23456789u;
    Key2 = 0x34567890u;
    for (char c : password) UpdateKeys(static_cast<std::uint8_t>(c));
}

void TZipKeys::UpdateKeys(std::uint8_t plain) {
    Key0 = Crc32Update(plain, Key0);
    Key1 = (Key1 + (Key0 & 0xFF)) * 134775813u + 1;
    Key2 = Crc32Update(static_cast<std::uint8_t>(Key1 >> 24), Key2);
}

void TZipKeys::DecryptBuffer(std::uint8_t* buffer, std::size_t n) {
    // Local copies let the compiler keep the keys in registers.
    std::uint32_t k0 = Key0, k1 = Key1, k2 = Key2;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t t = (k2 & 0xFFFF) | 2;
        const std::uint8_t plain = buffer[i] ^ static_cast<std::uint8_t>(((t * (t ^ 1)) & 0xFFFF) >> 8);
        buffer[i] = plain;
        // Advances with the decrypted byte, not the one read.
        k0 = Crc32Update(plain, k0);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = Crc32Update(static_cast<std::uint8_t>(k1 >> 24), k2);
    }
    Key0 = k0;
    Key1 = k1;
    Key2 = k2;
}
