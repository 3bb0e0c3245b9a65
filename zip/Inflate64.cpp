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

void BuildFixedTables(TInflate64State& st) {
    using S = TInflate64State;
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

// One entry's decoding. It lives on the stack of Inflate64Entry and every
// step is inlined there, so its fields stay in registers as plain locals
// would.
class TInflate64Run {
public:
    using S = TInflate64State;

    TInflate64Run(TDecodeContext& c, TInflate64State& st)
        : FIn(c.In), FOut(c.Out), FState(st), FBuffer(st.Buffer.get()), FChunkStart(FBuffer + S::Window),
          FChunkEnd(FChunkStart + S::Chunk), FPos(FChunkStart) {
        const TEntryInput::TBlock waiting = FIn.TakeWaiting();
        FNext = waiting.Data;
        FNextLeft = static_cast<std::int32_t>(waiting.Size);
    }

    void Run() {
        try {
            bool last = false;
            while (!last) {
                Refill();
                last = Take(1) != 0;
                const std::uint32_t type = Take(2);
                if (type == 0) {
                    StoredBlock();
                } else if (type == 3) {
                    Corrupt("invalid block type");
                } else if (type == 2) {
                    ReadDynamicTables();
                    CodedBlock(FState.Lit, FState.Dist);
                } else {
                    CodedBlock(FState.FixedLit, FState.FixedDist);
                }
            }
        } catch (const EDataError&) {
            // Whatever made-up bits past the end of the data seemed to say, the
            // stream was cut short.
            if (FCount < 8 * FPadding) Truncated();
            throw;
        }
        if (FCount < 8 * FPadding) Truncated();
        if (FPos > FChunkStart) FOut.WriteBlock(FChunkStart, static_cast<std::int32_t>(FPos - FChunkStart));
    }

private:
    // The next block of the entry's data; false when it is used up.
    bool NextInput() {
        const TEntryInput::TBlock b = FIn.NextBlock();
        FNext = b.Data;
        FNextLeft = static_cast<std::int32_t>(b.Size);
        return FNextLeft > 0;
    }

    // The bit buffer holds at least 56 bits after a refill. Bits above the
    // count are the next input bytes (or zero), so whole words can be loaded.
    void Refill() {
        if (FNextLeft >= 8) {
            std::uint64_t v;
            std::memcpy(&v, FNext, 8);
            FBits |= v << FCount;
            const int k = (63 - FCount) >> 3;
            FNext += k;
            FNextLeft -= k;
            FCount |= 56;
            return;
        }
        while (FCount <= 56) {
            if (FNextLeft == 0 && !NextInput()) {
                // A valid stream never needs more than the bit buffer's worth
                // beyond its last byte.
                if (++FPadding > 16) Truncated();
                FCount += 8;
                continue;
            }
            FBits |= std::uint64_t(*FNext++) << FCount;
            --FNextLeft;
            FCount += 8;
        }
    }

    std::uint32_t Take(int n) {
        const auto v = static_cast<std::uint32_t>(FBits & ((std::uint64_t(1) << n) - 1));
        FBits >>= n;
        FCount -= n;
        return v;
    }

    // The chunk goes out; the window before it keeps the last 64 KiB.
    void Flush() {
        FOut.WriteBlock(FChunkStart, static_cast<std::int32_t>(FPos - FChunkStart));
        FProduced += FPos - FChunkStart;
        std::memmove(FBuffer, FPos - S::Window, S::Window);
        FPos = FChunkStart;
    }

    TCode Decode(const TCode* table, int rootBits) {
        TCode e = table[FBits & ((1u << rootBits) - 1)];
        if (e.Op == opLink) e = table[e.Value + ((FBits >> rootBits) & ((1u << e.Bits) - 1))];
        if (e.Op == opInvalid) {
            // Bits past the end of the data are made up, not invalid.
            if (FCount - 8 * FPadding < MaxCodeBits) Truncated();
            Corrupt("invalid code");
        }
        FBits >>= e.Bits;
        FCount -= e.Bits;
        return e;
    }

    void StoredBlock() {
        Take(FCount & 7);
        const std::uint32_t len = Take(16);
        if ((Take(16) ^ 0xFFFF) != len) Corrupt("stored block length check failed");
        std::uint32_t left = len;
        // Whole bytes still in the bit buffer come first.
        while (left > 0 && FCount >= 8) {
            if (FCount - 8 * FPadding < 8) Truncated();
            *FPos++ = static_cast<std::uint8_t>(Take(8));
            --left;
            if (FPos >= FChunkEnd) Flush();
        }
        if (left > 0) {
            // The bit buffer is empty: the rest comes straight from the input.
            FBits = 0;
            FCount = 0;
        }
        while (left > 0) {
            if (FNextLeft == 0 && !NextInput()) Truncated();
            const auto n = static_cast<std::int32_t>(std::min<std::int64_t>({left, FNextLeft, FChunkEnd - FPos}));
            std::memcpy(FPos, FNext, static_cast<std::size_t>(n));
            FPos += n;
            FNext += n;
            FNextLeft -= n;
            left -= std::uint32_t(n);
            if (FPos >= FChunkEnd) Flush();
        }
    }

    // A dynamic block's code lengths, themselves coded, into its tables.
    void ReadDynamicTables() {
        const int nLit = int(Take(5)) + 257;
        const int nDist = int(Take(5)) + 1;
        const int nCodeLen = int(Take(4)) + 4;
        if (nLit > 286) Corrupt("too many length codes");
        std::uint8_t codeLens[19] = {};
        for (int i = 0; i < nCodeLen; ++i) {
            Refill();
            codeLens[CodeLengthOrder[i]] = std::uint8_t(Take(3));
        }
        TCode clTable[1 << 7];
        BuildTable(codeLens, 19, 7, PlainSymbol, clTable);
        std::uint8_t lengths[288 + 32] = {};
        const int total = nLit + nDist;
        for (int i = 0; i < total;) {
            Refill();
            const int sym = Decode(clTable, 7).Value;
            if (sym < 16) {
                lengths[i++] = std::uint8_t(sym);
                continue;
            }
            int repeat;
            std::uint8_t value = 0;
            if (sym == 16) {
                if (i == 0) Corrupt("repeat with no length before it");
                value = lengths[i - 1];
                repeat = 3 + int(Take(2));
            } else if (sym == 17) {
                repeat = 3 + int(Take(3));
            } else {
                repeat = 11 + int(Take(7));
            }
            if (repeat > total - i) Corrupt("too many code lengths");
            std::fill(lengths + i, lengths + i + repeat, value);
            i += repeat;
        }
        if (lengths[256] == 0) Corrupt("no end-of-block code");
        // Distances start right after the literal/length lengths.
        std::uint8_t distLengths[32] = {};
        std::copy(lengths + nLit, lengths + total, distLengths);
        BuildTable(lengths, nLit, S::LitRootBits, LitSymbol, FState.Lit);
        BuildTable(distLengths, 32, S::DistRootBits, DistSymbol, FState.Dist);
    }

    // Literals and matches up to the end of the block.
    void CodedBlock(const TCode* lit, const TCode* dist) {
        for (;;) {
            Refill();
            const TCode e = Decode(lit, S::LitRootBits);
            if (e.Op == opLiteral) {
                *FPos++ = static_cast<std::uint8_t>(e.Value);
                if (FPos >= FChunkEnd) Flush();
                continue;
            }
            if (e.Op == opEndOfBlock) return;
            const std::uint32_t length = e.Value + Take(e.Op - opBase);
            Refill();
            const TCode d = Decode(dist, S::DistRootBits);
            const std::uint32_t distance = d.Value + Take(d.Op - opBase);
            if (distance > FProduced + (FPos - FChunkStart)) Corrupt("distance too far back");
            CopyMatch(distance, length);
            if (FPos >= FChunkEnd) Flush();
        }
    }

    void CopyMatch(std::uint32_t distance, std::uint32_t length) {
        std::uint8_t* const out = FPos;
        const std::uint8_t* from = out - distance;
        if (distance >= 8) {
            // Word copies may write up to 7 bytes past the match: the slack
            // after the chunk takes them.
            for (std::uint32_t i = 0; i < length; i += 8) std::memcpy(out + i, from + i, 8);
        } else if (distance == 1) {
            std::memset(out, *from, length);
        } else {
            for (std::uint32_t i = 0; i < length; ++i) out[i] = from[i];
        }
        FPos = out + length;
    }

    TEntryInput& FIn;
    TEntryOutput& FOut;
    TInflate64State& FState;
    std::uint8_t* const FBuffer;
    std::uint8_t* const FChunkStart;
    std::uint8_t* const FChunkEnd;
    std::uint8_t* FPos;              // where the next output byte goes
    std::int64_t FProduced = 0;      // bytes of this entry before the chunk
    std::uint64_t FBits = 0;
    int FCount = 0;
    int FPadding = 0;                // zero bytes made up past the end of the data
    const std::uint8_t* FNext = nullptr;
    std::int32_t FNextLeft = 0;
};

}  // namespace

void Inflate64Entry(TDecodeContext& c) {
    auto& st = c.Scratch.StateOf<TInflate64State>(ZipMethod::Deflate64);
    if (!st.FixedReady) BuildFixedTables(st);
    TInflate64Run run(c, st);
    run.Run();
}
