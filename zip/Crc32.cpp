#include "Crc32.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define UNZ_CRC_CLMUL 1
#endif
#ifdef UNZ_CRC_ISAL
#include <isa-l/crc.h>
#endif

namespace {

// Slicing by 16: Tables[k][b] is the register step of byte b followed by k
// zero bytes, so sixteen input bytes fold in with sixteen independent lookups.
constexpr int Slices = 16;
using TSliceTables = std::array<std::array<std::uint32_t, 256>, Slices>;

// Row k is row k-1 pushed through one more zero byte, so row 0 has to be filled first.
constexpr TSliceTables MakeSliceTables() {
    TSliceTables t{};
    t[0] = Crc32Table;
    for (int k = 1; k < Slices; ++k)
        for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ Crc32Table[t[k - 1][b] & 0xFF];
    return t;
}

constexpr TSliceTables Tables = MakeSliceTables();

// memcpy reads from any alignment; the value comes out in the machine's own byte order.
inline std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::uint32_t Crc32UpdateBufferPortable(std::uint32_t crc, const void* data, std::size_t n) {
    auto p = static_cast<const std::uint8_t*>(data);
    // The lookups below take the lowest byte of each word as the earliest input byte, which holds
    // only on little-endian machines; others use the byte loop for everything.
    if constexpr (std::endian::native == std::endian::little) {
        while (n >= Slices) {
            const std::uint32_t a = Load32(p) ^ crc;
            const std::uint32_t b = Load32(p + 4);
            const std::uint32_t c = Load32(p + 8);
            const std::uint32_t d = Load32(p + 12);
            // The table number is the count of bytes that still follow in the block: the first
            // byte has 15 after it and uses Tables[15], the last uses Tables[0].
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

#ifdef UNZ_CRC_CLMUL
namespace {

// Lets these functions use the instructions while the rest is built for a plainer CPU, so they may
// run only after HasClmul has said yes.
#define UNZ_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

UNZ_CLMUL_TARGET inline __m128i Load(const std::uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x times the two halves of k, plus the next 16 bytes.
UNZ_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folding with carry-less multiplication: four 128-bit lanes fold 64 bytes a
// step, then one lane, then a Barrett reduction to 32 bits. The constants are
// powers of x modulo the reflected ZIP polynomial. Takes n >= 64, a multiple
// of 16.
UNZ_CLMUL_TARGET std::uint32_t FoldCrc(std::uint32_t crc,
                                                              const std::uint8_t* p,
                                                              std::size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    // The old register is combined with the first four bytes, just as the table version does with
    // its first word.
    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = Fold(x1, k1k2, Load(p));
        x2 = Fold(x2, k1k2, Load(p + 16));
        x3 = Fold(x3, k1k2, Load(p + 32));
        x4 = Fold(x4, k1k2, Load(p + 48));
        p += 64;
        n -= 64;
    }
    // The lanes are merged in input order, each fold carrying x1 forward by 16 bytes.
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    while (n >= 16) {
        x1 = Fold(x1, k3k4, Load(p));
        p += 16;
        n -= 16;
    }
    // 128 to 64 bits, then to 32, then Barrett.
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x1, 0x01), _mm_srli_si128(x1, 8));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), x2);
    x2 = x1;
    x1 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10), mask32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, poly, 0x00), x2);
    // The reduced register ends up in the second 32-bit element.
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HasClmul() {
    // The CPU is asked once; later calls reuse the answer.
    static const bool has = [] {
        __builtin_cpu_init();  // may run before the library's own constructors
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

}  // namespace
#endif

std::uint32_t Crc32UpdateBuffer(std::uint32_t crc, const void* data, std::size_t n) {
#ifdef UNZ_CRC_ISAL
    // ISA-L picks the widest carry-less multiply the CPU has: on AVX-512 four
    // times the speed of the 128-bit fold below, which is most of a big
    // entry's CRC. It takes and gives the complemented register.
    if (n >= 64) return ~crc32_gzip_refl(~crc, static_cast<const unsigned char*>(data), n);
#endif
#ifdef UNZ_CRC_CLMUL
    if (n >= 64 && HasClmul()) {
        auto p = static_cast<const std::uint8_t*>(data);
        const std::size_t bulk = n & ~std::size_t(15);
        crc = FoldCrc(crc, p, bulk);
        return Crc32UpdateBufferPortable(crc, p + bulk, n - bulk);
    }
#endif
    return Crc32UpdateBufferPortable(crc, data, n);
}
