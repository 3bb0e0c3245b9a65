#pragma once

// Traditional PKWARE encryption: three 32-bit keys advanced by each plain
// byte. This engine only reads archives, so only decryption is offered.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "GeneralFlags.h"

constexpr int EncryptionHeaderSize = 12;

class TZipKeys {
public:
    TZipKeys() { InitKeys({}); }

    // Keys from a password; its bytes are taken as they are.
    void InitKeys(std::string_view password);
    void UpdateKeys(std::uint8_t plain);
    // The next key-stream byte (does not advance the keys).
    std::uint8_t DecryptByte() const {
        const std::uint32_t t = (Key2 & 0xFFFF) | 2;
        return static_cast<std::uint8_t>(((t * (t ^ 1)) & 0xFFFF) >> 8);
    }
    // Decrypts n bytes in place, advancing the keys over the plain bytes.
    void DecryptBuffer(std::uint8_t* buffer, std::size_t n);

    std::uint32_t Key0 = 0;
    std::uint32_t Key1 = 0;
    std::uint32_t Key2 = 0;
};

// The byte the decrypted encryption header must end with: the high byte of the
// CRC-32, or, when general flag bit 3 says the CRC follows the data, the high
// byte of the DOS time (writers that stream cannot know the CRC up front).
constexpr std::uint8_t EncryptionCheckByte(std::uint16_t generalFlags, std::uint32_t crc32,
                                           std::uint32_t dosDateTime) {
    return (generalFlags & FlagDataDescriptor) ? static_cast<std::uint8_t>((dosDateTime >> 8) & 0xFF)
                                   : static_cast<std::uint8_t>(crc32 >> 24);
}
