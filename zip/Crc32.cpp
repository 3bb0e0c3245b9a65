#include "Crc32.h"

#include <bit>
#include <cstring>

namespace {

// Slicing by 16: Tables[k][b] is the register step of byte b followed by k
// zero bytes, so sixteen input bytes fold in with sixteen independent lookups.
constexpr int Slices = 16;
using TSliceTables = std::array<std::array<std::uint32_t, 256>, Slices>;

constexpr TSliceTables MakeSliceTables() {
    TSliceTables t{};
    t[0] = Crc32Table;
    for (int k = 1; k < Slices; ++k)
        for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ Crc32Table[t[k - 1][b] & 0xFF];
    return t;
}

constexpr TSliceTables Tables = MakeSliceTables();

inline std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::uint32_t Crc32UpdateBuffer(std::uint32_t crc, const void* data, std::size_t n) {
    auto p = static_cast<const std::uint8_t*>(data);
    if constexpr (std::endian::native == std::endian::little) {
        while (n >= Slices) {
            const std::uint32_t a = Load32(p) ^ crc;
            const std::uint32_t b = Load32(p + 4);
            const std::uint32_t c = Load32(p + 8);
            const std::uint32_t d = Load32(p + 12);
            crc = Tables[15][a & 0xFF] ^ Tables[14][(a >> 8) & 0xFF] ^ Tables[13][(a >> 16) & 0xFF] ^
                  Tables[12][a >> 24] ^ Tables[11][b & 0xFF] ^ Tables[10][(b >> 8) & 0xFF] ^
                  Tables[9][(b >> 16) & 0xFF] ^ Tables[8][b >> 24] ^ Tables[7][c & 0xFF] ^
                  Tables[6][(c >> 8) & 0xFF] ^ Tables[5][(c >> 16) & 0xFF] ^ Tables[4][c >> 24] ^
                  Tables[3][d & 0xFF] ^ Tables[2][(d >> 8) & 0xFF] ^ Tables[1][(d >> 16) & 0xFF] ^
                  Tables[0][d >> 24];
            p += Slices;
            n -= Slices;
        }
    }
    while (n--) crc = Crc32Update(*p++, crc);
    return crc;
}
