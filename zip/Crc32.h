#pragma once

// CRC-32 as ZIP uses it (reflected polynomial 0xEDB88320). The single-byte
// step also drives the traditional cipher's key schedule; the bulk update
// gives the same results several times faster and is what output windows use.

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc32_detail {
constexpr std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}
}  // namespace crc32_detail

inline constexpr std::array<std::uint32_t, 256> Crc32Table = crc32_detail::MakeTable();
static_assert(Crc32Table[1] == 0x77073096u && Crc32Table[2] == 0xEE0E612Cu &&
              Crc32Table[3] == 0x990951BAu);

// One byte into the running register (no pre- or post-inversion).
constexpr std::uint32_t Crc32Update(std::uint8_t b, std::uint32_t crc) {
    return Crc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// n bytes into the running register; equal to Crc32Update over each byte.
// Uses carry-less multiplication where the CPU has it.
std::uint32_t Crc32UpdateBuffer(std::uint32_t crc, const void* data, std::size_t n);
// The table-driven bulk update (slicing by 16) that serves every other CPU.
std::uint32_t Crc32UpdateBufferPortable(std::uint32_t crc, const void* data, std::size_t n);

// The finished CRC-32 of a whole buffer (register 0xFFFFFFFF in, complemented out).
inline std::uint32_t Crc32Of(const void* data, std::size_t n) {
    return ~Crc32UpdateBuffer(0xFFFFFFFFu, data, n);
}
