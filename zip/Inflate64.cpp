// Deflate64 (method 9): Deflate with a 64 KiB window, length code 285 taking
// 16 extra bits (lengths 3 to 65,538) and distance codes 30 and 31 (up to
// 65,536 bytes back). Bits are taken least significant first, Huffman codes
// most significant bit first, as in Deflate. Codes are looked up in two-level
// tables: 10 (lengths) and 8 (distances) bits at once, a subtable for longer
// codes. Output is built in one buffer that keeps the last 64 KiB in front of
// the chunk being made, so matches copy without wrapping.
//
// Corrupt input ends decoding with EDataError: an over-subscribed code, a
// code the block's tables do not hold, a distance before the entry's first
// byte, a stored block whose length check fails, or data that ends before
// the last block does. Output past the recorded size fails at the flush.

#include <algorithm>
#include <cstring>

#include "EntryDecoder.h"
#include "Inflate64.h"
#include "ZipErrors.h"

namespace {

enum TInflate64Op : std::uint8_t { opLiteral = 0, opEndOfBlock = 1, opInvalid = 2, opLink = 3, opBase = 16 };

constexpr int MaxCodeBits = 15;

constexpr std::uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                          15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint16_t DistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                        17,   25,   33,   49,    65,    97,    129,   193,
                                        257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                        4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t DistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which code length code lengths are sent.
constexpr std::uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                              11, 4, 12, 3, 13, 2, 14, 1, 15};

using TCode = TInflate64Code;

TCode LitSymbol(int s) {
    if (s < 256) return {std::uint16_t(s), 0, opLiteral};
    if (s == 256) return {0, 0, opEndOfBlock};
    if (s < 286) return {LengthBase[s - 257], 0, std::uint8_t(opBase + LengthExtra[s - 257])};
    return {0, 0, opInvalid};
}
TCode DistSymbol(int s) { return {DistBase[s], 0, std::uint8_t(opBase + DistExtra[s])}; }
TCode PlainSymbol(int s) { return {std::uint16_t(s), 0, opLiteral}; }

std::uint32_t Reverse(std::uint32_t code, int bits) {
    std::uint32_t r = 0;
    for (int i = 0; i < bits; ++i, code >>= 1) r = r << 1 | (code & 1);
    return r;
}

[[noreturn]] void Corrupt(const char* what) { throw EDataError(std::string("Deflate64 data error: ") + what); }
[[noreturn]] void Truncated() { throw EDataError("Deflate64 data is truncated"); }

// Fills table for the canonical code of lengths[0..n), root bits at once and
// one subtable per root entry that longer codes share. Codes no symbol has
// stay invalid, so an incomplete code only fails when such bits come.
template <typename TSymbolFn>
void BuildTable(const std::uint8_t* lengths, int n, int rootBits, TSymbolFn symbol, TCode* table) {
    int count[MaxCodeBits + 1] = {};
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int maxLen = 0, left = 1;
    for (int len = 1; len <= MaxCodeBits; ++len) {
        left = (left << 1) - count[len];
        if (left < 0) Corrupt("over-subscribed code");
        if (count[len]) maxLen = len;
    }
    std::uint32_t next[MaxCodeBits + 2] = {};
    std::uint32_t code = 0;
    for (int len = 1; len <= MaxCodeBits; ++len) {
        code = (code + std::uint32_t(count[len - 1])) << 1;
        next[len] = code;
    }
    const int rootSize = 1 << rootBits;
    const int subBits = std::max(0, maxLen - rootBits);
    const int subSize = 1 << subBits;
    std::fill(table, table + rootSize, TCode{0, 0, opInvalid});
    int used = rootSize;
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0) continue;
        const std::uint32_t rev = Reverse(next[len]++, len);
        TCode e = symbol(s);
        e.Bits = std::uint8_t(len);
        if (len <= rootBits) {
            for (std::uint32_t i = rev; i < std::uint32_t(rootSize); i += 1u << len) table[i] = e;
            continue;
        }
        TCode& link = table[rev & (rootSize - 1)];
        if (link.Op != opLink) {
            std::fill(table + used, table + used + subSize, TCode{0, 0, opInvalid});
            link = {std::uint16_t(used), std::uint8_t(subBits), opLink};
            used += subSize;
        }
        for (std::uint32_t i = rev >> rootBits; i < std::uint32_t(subSize); i += 1u << (len - rootBits))
            table[link.Value + i] = e;
    }
}

}  // namespace

void TEntryDecoder::Inflate64Entry() {
    if (!FInflate64) FInflate64 = std::make_unique<TInflate64State>();
    TInflate64State& st = *FInflate64;
    using S = TInflate64State;
    if (!st.FixedReady) {
        std::uint8_t lengths[288 + 32];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        std::fill(lengths + 288, lengths + 320, 5);
        BuildTable(lengths, 288, S::LitRootBits, LitSymbol, st.FixedLit);
        BuildTable(lengths + 288, 32, S::DistRootBits, DistSymbol, st.FixedDist);
        st.FixedReady = true;
    }

    std::uint8_t* const buffer = st.Buffer.get();
    std::uint8_t* const chunkStart = buffer + S::Window;
    std::uint8_t* const chunkEnd = chunkStart + S::Chunk;
    std::uint8_t* out = chunkStart;
    std::int64_t produced = 0;  // bytes of this entry before the chunk

    // The bit buffer holds at least 56 bits after a refill. Bits above the
    // count are the next input bytes (or zero), so whole words can be loaded.
    std::uint64_t bits = 0;
    int count = 0;
    int padding = 0;  // zero bytes made up past the end of the data
    const std::uint8_t* in = FInPos;
    std::int32_t inLeft = FInCount;

    // The next block of the entry's data; false when it is used up.
    auto nextInput = [&] {
        RefillInput();
        FCompressedLeft -= FInCount;
        in = FInPos;
        inLeft = FInCount;
        FInCount = 0;
        return inLeft > 0;
    };
    auto refill = [&] {
        if (inLeft >= 8) {
            std::uint64_t v;
            std::memcpy(&v, in, 8);
            bits |= v << count;
            const int k = (63 - count) >> 3;
            in += k;
            inLeft -= k;
            count |= 56;
            return;
        }
        while (count <= 56) {
            if (inLeft == 0 && !nextInput()) {
                // A valid stream never needs more than the bit buffer's worth
                // beyond its last byte.
                if (++padding > 16) Truncated();
                count += 8;
                continue;
            }
            bits |= std::uint64_t(*in++) << count;
            --inLeft;
            count += 8;
        }
    };
    auto take = [&](int n) {
        const auto v = static_cast<std::uint32_t>(bits & ((std::uint64_t(1) << n) - 1));
        bits >>= n;
        count -= n;
        return v;
    };
    auto flush = [&] {
        WriteBlock(chunkStart, static_cast<std::int32_t>(out - chunkStart));
        produced += out - chunkStart;
        std::memmove(buffer, out - S::Window, S::Window);
        out = chunkStart;
    };
    auto decode = [&](const TCode* table, int rootBits) {
        TCode e = table[bits & ((1u << rootBits) - 1)];
        if (e.Op == opLink) e = table[e.Value + ((bits >> rootBits) & ((1u << e.Bits) - 1))];
        if (e.Op == opInvalid) {
            // Bits past the end of the data are made up, not invalid.
            if (count - 8 * padding < MaxCodeBits) Truncated();
            Corrupt("invalid code");
        }
        bits >>= e.Bits;
        count -= e.Bits;
        return e;
    };

    FInCount = 0;
    try {
        bool last = false;
        while (!last) {
            refill();
            last = take(1) != 0;
            const std::uint32_t type = take(2);
            const TCode* lit = st.FixedLit;
            const TCode* dist = st.FixedDist;
            if (type == 0) {
                take(count & 7);
                const std::uint32_t len = take(16);
                if ((take(16) ^ 0xFFFF) != len) Corrupt("stored block length check failed");
                std::uint32_t left = len;
                // Whole bytes still in the bit buffer come first.
                while (left > 0 && count >= 8) {
                    if (count - 8 * padding < 8) Truncated();
                    *out++ = static_cast<std::uint8_t>(take(8));
                    --left;
                    if (out >= chunkEnd) flush();
                }
                if (left > 0) {
                    // The bit buffer is empty: the rest comes straight from the input.
                    bits = 0;
                    count = 0;
                }
                while (left > 0) {
                    if (inLeft == 0 && !nextInput()) Truncated();
                    const auto n = static_cast<std::int32_t>(
                        std::min<std::int64_t>({left, inLeft, chunkEnd - out}));
                    std::memcpy(out, in, static_cast<std::size_t>(n));
                    out += n;
                    in += n;
                    inLeft -= n;
                    left -= std::uint32_t(n);
                    if (out >= chunkEnd) flush();
                }
                continue;
            }
            if (type == 3) Corrupt("invalid block type");
            if (type == 2) {
                const int nLit = int(take(5)) + 257;
                const int nDist = int(take(5)) + 1;
                const int nCodeLen = int(take(4)) + 4;
                if (nLit > 286) Corrupt("too many length codes");
                std::uint8_t codeLens[19] = {};
                for (int i = 0; i < nCodeLen; ++i) {
                    refill();
                    codeLens[CodeLengthOrder[i]] = std::uint8_t(take(3));
                }
                TCode clTable[1 << 7];
                BuildTable(codeLens, 19, 7, PlainSymbol, clTable);
                std::uint8_t lengths[288 + 32] = {};
                const int total = nLit + nDist;
                for (int i = 0; i < total;) {
                    refill();
                    const TCode e = decode(clTable, 7);
                    const int sym = e.Value;
                    if (sym < 16) {
                        lengths[i++] = std::uint8_t(sym);
                        continue;
                    }
                    int repeat;
                    std::uint8_t value = 0;
                    if (sym == 16) {
                        if (i == 0) Corrupt("repeat with no length before it");
                        value = lengths[i - 1];
                        repeat = 3 + int(take(2));
                    } else if (sym == 17) {
                        repeat = 3 + int(take(3));
                    } else {
                        repeat = 11 + int(take(7));
                    }
                    if (repeat > total - i) Corrupt("too many code lengths");
                    std::fill(lengths + i, lengths + i + repeat, value);
                    i += repeat;
                }
                if (lengths[256] == 0) Corrupt("no end-of-block code");
                // Distances start right after the literal/length lengths.
                std::uint8_t distLengths[32] = {};
                std::copy(lengths + nLit, lengths + total, distLengths);
                BuildTable(lengths, nLit, S::LitRootBits, LitSymbol, st.Lit);
                BuildTable(distLengths, 32, S::DistRootBits, DistSymbol, st.Dist);
                lit = st.Lit;
                dist = st.Dist;
            }
            for (;;) {
                refill();
                const TCode e = decode(lit, S::LitRootBits);
                if (e.Op == opLiteral) {
                    *out++ = static_cast<std::uint8_t>(e.Value);
                    if (out >= chunkEnd) flush();
                    continue;
                }
                if (e.Op == opEndOfBlock) break;
                const std::uint32_t length = e.Value + take(e.Op - opBase);
                refill();
                const TCode d = decode(dist, S::DistRootBits);
                const std::uint32_t distance = d.Value + take(d.Op - opBase);
                if (distance > produced + (out - chunkStart)) Corrupt("distance too far back");
                const std::uint8_t* from = out - distance;
                if (distance >= 8) {
                    // Word copies may write up to 7 bytes past the match: the
                    // slack after the chunk takes them.
                    for (std::uint32_t i = 0; i < length; i += 8) std::memcpy(out + i, from + i, 8);
                } else if (distance == 1) {
                    std::memset(out, *from, length);
                } else {
                    for (std::uint32_t i = 0; i < length; ++i) out[i] = from[i];
                }
                out += length;
                if (out >= chunkEnd) flush();
            }
        }
    } catch (const EDataError&) {
        // Whatever made-up bits past the end of the data seemed to say, the
        // stream was cut short.
        if (count < 8 * padding) Truncated();
        throw;
    }
    if (count < 8 * padding) Truncated();
    if (out > chunkStart) WriteBlock(chunkStart, static_cast<std::int32_t>(out - chunkStart));
}
