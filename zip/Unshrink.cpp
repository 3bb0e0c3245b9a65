// Unshrinking (method 1): LZW with codes of 9 to 13 bits, read least
// significant bit first. Code 256 escapes a subcode: 1 widens the codes by one
// bit, 2 frees every table entry that is no other entry's prefix. Literals are
// the codes 0-255; new strings take the lowest free code from 257 up. There is
// no window: each code's string is rebuilt from the parent and suffix tables.
// Decoding ends when no whole code is left in the entry's data; corrupt input
// (a fifth widening, past 13 bits; a code of 8192 or more; a string longer
// than the stack) ends it in the same way, and the CRC check then rejects the
// entry.

#include <cstring>

#include "EntryDecoder.h"

namespace {

constexpr int MaxCode = 8192;  // codes are 13 bits at most
constexpr int FirstFree = 257;
constexpr int MaxCodeSize = 13;
constexpr std::int16_t FreeCode = -1;
constexpr std::uint16_t MarkBit = 0x8000;
static_assert(TEntryDecoder::OutBufSize >= TEntryDecoder::OutWindowSize + 16);

// Frees the codes from 257 below nextFree that no other code uses as prefix.
void PartialClear(std::int16_t* parent, int nextFree) {
    for (int c = FirstFree; c < nextFree; ++c)
        parent[c] = static_cast<std::int16_t>(static_cast<std::uint16_t>(parent[c]) | MarkBit);
    for (int c = FirstFree; c < nextFree; ++c) {
        const int p = static_cast<std::uint16_t>(parent[c]) & ~MarkBit;
        // Only marked codes may lose their mark: unmarking a free code above
        // the range (corrupt data) would turn it into a bogus parent.
        if (p >= FirstFree && p < nextFree)
            parent[p] = static_cast<std::int16_t>(static_cast<std::uint16_t>(parent[p]) & ~MarkBit);
    }
    for (int c = FirstFree; c < nextFree; ++c)
        if (static_cast<std::uint16_t>(parent[c]) & MarkBit) parent[c] = FreeCode;
}

}  // namespace

void TEntryDecoder::UnshrinkEntry() {
    TWorkArea& wa = WorkArea();
    std::int16_t* parent = wa.CodeParent;
    std::uint8_t* suffix = wa.CodeSuffix;
    std::uint8_t* stack = wa.DecodeStack;
    std::uint8_t* const stackEnd = stack + sizeof wa.DecodeStack;

    for (int c = 0; c < 256; ++c) {
        parent[c] = 0;
        suffix[c] = static_cast<std::uint8_t>(c);
    }
    for (int c = 256; c <= MaxCode; ++c) parent[c] = FreeCode;
    suffix[256] = 0;

    int codeSize = 9;
    int nextFree = FirstFree;

    int prevCode = static_cast<int>(GetBits(codeSize));
    if (InputEnded()) {
        FlushOutput();
        return;
    }
    std::uint8_t firstByte = static_cast<std::uint8_t>(prevCode);
    PutByte(firstByte);

    for (;;) {
        int code = static_cast<int>(GetBits(codeSize));
        if (InputEnded()) break;
        bool corrupt = false;
        while (code == 256) {
            const int sub = static_cast<int>(GetBits(codeSize));
            if (sub == 1) {
                if (++codeSize > MaxCodeSize) {
                    corrupt = true;
                    break;
                }
            } else if (sub == 2) {
                PartialClear(parent, nextFree);
                nextFree = FirstFree;
                while (nextFree < MaxCode && parent[nextFree] != FreeCode) ++nextFree;
            }
            code = static_cast<int>(GetBits(codeSize));
            if (InputEnded()) {
                corrupt = true;
                break;
            }
        }
        if (corrupt || code >= MaxCode) break;

        const int inCode = code;
        std::uint8_t* top = stackEnd;
        // A code not yet defined stands for the previous string plus its own
        // first byte (the encoder used it the moment it made it).
        if (parent[code] == FreeCode) {
            *--top = firstByte;
            code = prevCode;
        }
        while (code >= FirstFree && top > stack) {
            if (parent[code] == FreeCode) {
                *--top = firstByte;
                code = prevCode;
            } else {
                *--top = suffix[code];
                code = parent[code];
            }
        }
        // Only a cycle of prefixes can fill the stack.
        if (top == stack || code >= MaxCode || code < 0) break;
        firstByte = suffix[code];
        *--top = firstByte;

        const auto len = static_cast<std::int32_t>(stackEnd - top);
        if (FOutCount + len < OutWindowSize) {
            // Most strings are a few bytes: words beat a memcpy call. The
            // output buffer is far larger than its window, so the few bytes
            // written past the string are harmless.
            std::uint8_t* dst = FOutBuf + FOutCount;
            if (len <= 16) {
                std::memcpy(dst, top, 8);
                if (len > 8) std::memcpy(dst + 8, top + 8, 8);
            } else {
                std::memcpy(dst, top, static_cast<std::size_t>(len));
            }
            FOutCount += len;
        } else {
            PassWindowToOutput(top, len);
        }

        if (nextFree < MaxCode) {
            parent[nextFree] = static_cast<std::int16_t>(prevCode);
            suffix[nextFree] = firstByte;
            while (++nextFree < MaxCode && parent[nextFree] != FreeCode) {
            }
        }
        prevCode = inCode;
    }
    FlushOutput();
}
