#pragma once

// The working state of Deflate64 decoding, kept for a whole run (see
// Inflate64.cpp).

#include <cstdint>
#include <memory>

#include "DecodeContext.h"

struct TInflate64Code {
    std::uint16_t Value;  // literal, base length or distance, or subtable start
    std::uint8_t Bits;    // code length; for a subtable link, its index bits
    std::uint8_t Op;      // one of the TInflate64Op values, or 16 + extra bits
};

struct TInflate64State : TDecoderState {
    static constexpr int Window = 65536;
    static constexpr int Chunk = 256 * 1024;
    // The longest match (65,538 bytes) may run past the chunk, plus a word.
    static constexpr int Slack = 65538 + 8;
    // Root tables of 2^10 and 2^8 entries, and at most one subtable (of up
    // to 2^5 and 2^7 entries) for each code longer than the root.
    static constexpr int LitRootBits = 10;
    static constexpr int DistRootBits = 8;
    static constexpr int LitTableSize = (1 << LitRootBits) + 288 * (1 << 5);
    static constexpr int DistTableSize = (1 << DistRootBits) + 32 * (1 << 7);

    // The last Window bytes of output before each chunk, then the chunk.
    std::unique_ptr<std::uint8_t[]> Buffer{new std::uint8_t[Window + Chunk + Slack]};
    TInflate64Code Lit[LitTableSize];
    TInflate64Code Dist[DistTableSize];
    TInflate64Code FixedLit[LitTableSize];
    TInflate64Code FixedDist[DistTableSize];
    bool FixedReady = false;
};
