#pragma once

// MD5 (RFC 1321) of byte runs and of whole files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct TMd5Context {
    std::uint32_t State[4];
    std::uint64_t Count;  // bytes fed so far
    std::uint8_t Buffer[64];
};

using TMd5Digest = std::array<std::uint8_t, 16>;

class TMd5 {
public:
    TMd5() = delete;

    // 32 lower-case hex digits; a file that is missing or cannot be read to
    // its end yields the digest of empty input.
    static std::string MD5File(const std::string& fileName);

    static void MD5Init(TMd5Context& context);
    static void MD5Update(TMd5Context& context, const void* data, std::size_t length);
    // The context is wiped afterwards.
    static TMd5Digest MD5Final(TMd5Context& context);
    static std::string DigestToHex(const TMd5Digest& digest);
};
