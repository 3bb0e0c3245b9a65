/*
 * Computes MD5 digests step by step: a context is initialised, fed any number of byte runs and
 * finished into 16 bytes, which can be turned into hex. Whole 64-byte blocks are hashed straight
 * from the caller's memory; only odd bytes wait in the context's buffer between calls, and its
 * fill level is the byte count modulo 64. Finishing feeds the padding through the same update
 * path. The file digest drives all these steps with one read buffer and has no separate error
 * result.
 */
#include "Md5.h"

#include <bit>
#include <cstring>
#include <memory>

#include "Platform.h"

namespace {

// Copied with memcpy because p may have any alignment: MD5Update passes the caller's pointer on as
// it is. The other branch builds the same value byte by byte.
inline std::uint32_t LoadLE32(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }
}

// 0x67452301 is stored as 01 23 45 67 whatever the machine's byte order.
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// The four rounds written out in full, with the boolean functions in forms
// that need fewer operations (F and G as selections, G's two terms added
// separately so they can run in parallel).
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements, so it cannot be the body of an if or a loop without braces. The
// callers rotate the roles of a, b, c and d from step to step instead of moving values between
// variables.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = std::rotl((a), (s)) + (b)
// Adding the two terms equals or-ing them, as no bit is set in both: with d=1100, b=1010 and
// c=0110 they are 1000 and 0010, sum 1010.
#define MD5_STEP_G(a, b, c, d, x, t, s)                 \
    (a) += ((d) & (b)) + (x) + (t) + (~(d) & (c));      \
    (a) = std::rotl((a), (s)) + (b)

// Reads exactly 64 * blocks bytes from p. state is loaded once and written back once; between
// blocks the chain lives in the local variables.
void Transform(std::uint32_t state[4], const std::uint8_t* p, std::size_t blocks) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks; --blocks, p += 64) {
        const std::uint32_t x0 = LoadLE32(p), x1 = LoadLE32(p + 4), x2 = LoadLE32(p + 8),
                            x3 = LoadLE32(p + 12), x4 = LoadLE32(p + 16), x5 = LoadLE32(p + 20),
                            x6 = LoadLE32(p + 24), x7 = LoadLE32(p + 28), x8 = LoadLE32(p + 32),
                            x9 = LoadLE32(p + 36), x10 = LoadLE32(p + 40), x11 = LoadLE32(p + 44),
                            x12 = LoadLE32(p + 48), x13 = LoadLE32(p + 52), x14 = LoadLE32(p + 56),
                            x15 = LoadLE32(p + 60);
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round 1 takes the words in order, x0 to x15.
        MD5_STEP(MD5_F, a, b, c, d, x0, 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x1, 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x2, 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x3, 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x4, 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x5, 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x6, 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x7, 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x8, 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x9, 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x10, 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x11, 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x12, 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x13, 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x14, 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x15, 0x49b40821, 22);

        // Round 2 steps the word index by 5 modulo 16, starting at 1: 1, 6, 11, 0.
        MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

        // Round 3 steps it by 3, starting at 5: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x5, 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x8, 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x11, 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x14, 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x1, 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x10, 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x13, 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x0, 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x3, 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x6, 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x9, 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x12, 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x2, 0xc4ac5665, 23);

        // Round 4 steps it by 7, starting at 0: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x0, 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x7, 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x14, 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x5, 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x12, 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x10, 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x1, 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x6, 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x13, 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x4, 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x11, 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x9, 0xeb86d391, 21);

        // The values from before the block are added back modulo 2^32; the sums are the starting
        // point of the next block.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_H
#undef MD5_I
#undef MD5_STEP
#undef MD5_STEP_G

// Reads of 64 KiB stay in the L2 cache between the kernel's copy and the
// transform, which runs straight on the read buffer: measured on 500 MB,
// 32-64 KiB took 0.80 s, 128 KiB to 1 MiB 0.95 s (md5sum 0.88 s).
constexpr std::size_t ReadBlock = 64 * 1024;

}  // namespace

void TMd5::MD5Init(TMd5Context& context) {
    context.State[0] = 0x67452301;
    context.State[1] = 0xefcdab89;
    context.State[2] = 0x98badcfe;
    context.State[3] = 0x10325476;
    context.Count = 0;
    std::memset(context.Buffer, 0, sizeof context.Buffer);
}

// With 60 bytes waiting and 100 more coming, 4 complete the buffered block, 64 are hashed in place
// and the last 32 are kept.
void TMd5::MD5Update(TMd5Context& context, const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t have = std::size_t(context.Count & 63);
    context.Count += length;
    if (have) {
        std::size_t take = 64 - have;
        if (length < take) {
            std::memcpy(context.Buffer + have, p, length);
            return;
        }
        std::memcpy(context.Buffer + have, p, take);
        Transform(context.State, context.Buffer, 1);
        p += take;
        length -= take;
    }
    if (length >= 64) {
        Transform(context.State, p, length / 64);
        p += length & ~std::size_t(63);
        length &= 63;
    }
    // Nothing is waiting in the buffer by now, so the rest goes to its start.
    if (length) std::memcpy(context.Buffer, p, length);
}

TMd5Digest TMd5::MD5Final(TMd5Context& context) {
    // Taken before the padding, because MD5Update adds that to Count too.
    const std::uint64_t bits = context.Count << 3;
    std::uint8_t tail[72] = {0x80};
    const std::size_t have = std::size_t(context.Count & 63);
    // The padding leaves 8 bytes of the last block for the length. 3 waiting bytes get 53 (3 + 53
    // + 8 = 64); 56 get 64 and run into a second block (56 + 64 + 8 = 128). The result lies
    // between 1, so the 0x80 byte is always fed, and 64, which tail can hold.
    const std::size_t pad = (have < 56 ? 56 : 120) - have;
    std::uint8_t length[8];
    StoreLE32(length, std::uint32_t(bits));
    StoreLE32(length + 4, std::uint32_t(bits >> 32));
    MD5Update(context, tail, pad);
    MD5Update(context, length, 8);

    TMd5Digest digest;
    for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, context.State[i]);
    // A finished context has to go through MD5Init before it is fed again, as zeros are not MD5's
    // starting state.
    std::memset(&context, 0, sizeof context);
    return digest;
}

std::string TMd5::DigestToHex(const TMd5Digest& digest) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    // High half first: 0xd4 becomes d4.
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = Digits[digest[i] >> 4];
        hex[2 * i + 1] = Digits[digest[i] & 15];
    }
    return hex;
}

std::string TMd5::MD5File(const std::string& fileName) {
    TMd5Context context;
    MD5Init(context);
    Platform::TOSFile file;
    // A file that does not open skips the loop, and the fresh context is finished as it is.
    if (file.Open(fileName, Platform::TFileAccess::faRead, nullptr)) {
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ReadBlock);
        for (;;) {
            std::int64_t n = file.Read(buffer.get(), std::int64_t(ReadBlock));
            if (n < 0) {
                // Half a file has no meaningful digest: report it as unreadable.
                MD5Init(context);
                break;
            }
            // Only a read of zero bytes ends the file; short reads do no harm, as MD5Update takes
            // any length.
            if (n == 0) break;
            MD5Update(context, buffer.get(), std::size_t(n));
            // A large package takes seconds: let the window repaint meanwhile.
            Platform::PumpMessages();
        }
    }
    return DigestToHex(MD5Final(context));
}
