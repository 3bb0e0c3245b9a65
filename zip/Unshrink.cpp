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

#include "DecodeContext.h"

namespace {

constexpr int MaxCode = 8192;  // codes are 13 bits at most
constexpr int FirstFree = 257;
constexpr int MaxCodeSize = 13;
constexpr std::int16_t FreeCode = -1;
constexpr std::uint16_t MarkBit = 0x8000;
static_assert(TEntryOutput::BufSize >= TEntryOutput::WindowSize + 16);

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

// The decoder of one entry: the code tables and where decoding stands.
class TUnshrinker {
public:
    TUnshrinker(TEntryInput& in, TEntryOutput& out, TWorkArea& wa)
        : FIn(in), FOut(out), FParent(wa.CodeParent), FSuffix(wa.CodeSuffix), FStack(wa.DecodeStack),
          FStackEnd(wa.DecodeStack + sizeof wa.DecodeStack) {}

    void Run() {
        ResetTables();
        FPrevCode = static_cast<int>(FIn.GetBits(FCodeSize));
        if (FIn.InputEnded()) {
            FOut.Flush();
            return;
        }
        FFirstByte = static_cast<std::uint8_t>(FPrevCode);
        FOut.PutByte(FFirstByte);
        for (;;) {
            const int code = NextCode();
            if (code < 0) break;
            const std::uint8_t* top = Expand(code);
            if (!top) break;
            Emit(top, static_cast<std::int32_t>(FStackEnd - top));
            AddString();
            FPrevCode = code;
        }
        FOut.Flush();
    }

private:
    void ResetTables() {
        for (int c = 0; c < 256; ++c) {
            FParent[c] = 0;
            FSuffix[c] = static_cast<std::uint8_t>(c);
        }
        for (int c = 256; c <= MaxCode; ++c) FParent[c] = FreeCode;
        FSuffix[256] = 0;
    }

    // The next code after the escapes before it; -1 at the end of the data
    // or on corrupt data.
    int NextCode() {
        int code = static_cast<int>(FIn.GetBits(FCodeSize));
        if (FIn.InputEnded()) return -1;
        while (code == 256) {
            const int sub = static_cast<int>(FIn.GetBits(FCodeSize));
            if (sub == 1) {
                if (++FCodeSize > MaxCodeSize) return -1;
            } else if (sub == 2) {
                PartialClear(FParent, FNextFree);
                FNextFree = FirstFree;
                while (FNextFree < MaxCode && FParent[FNextFree] != FreeCode) ++FNextFree;
            }
            code = static_cast<int>(FIn.GetBits(FCodeSize));
            if (FIn.InputEnded()) return -1;
        }
        return code < MaxCode ? code : -1;
    }

    // Builds the string of code on the stack and returns its start; null on
    // corrupt data.
    const std::uint8_t* Expand(int code) {
        std::uint8_t* top = FStackEnd;
        // A code not yet defined stands for the previous string plus its own
        // first byte (the encoder used it the moment it made it).
        if (FParent[code] == FreeCode) {
            *--top = FFirstByte;
            code = FPrevCode;
        }
        while (code >= FirstFree && top > FStack) {
            if (FParent[code] == FreeCode) {
                *--top = FFirstByte;
                code = FPrevCode;
            } else {
                *--top = FSuffix[code];
                code = FParent[code];
            }
        }
        // Only a cycle of prefixes can fill the stack.
        if (top == FStack || code >= MaxCode || code < 0) return nullptr;
        FFirstByte = FSuffix[code];
        *--top = FFirstByte;
        return top;
    }

    void Emit(const std::uint8_t* top, std::int32_t len) {
        if (FOut.Waiting() + len >= TEntryOutput::WindowSize) {
            FOut.PassWindow(top, len);
            return;
        }
        // Most strings are a few bytes: words beat a memcpy call. The output
        // buffer is far larger than its window, so the few bytes written past
        // the string are harmless.
        std::uint8_t* dst = FOut.WaitingEnd();
        if (len <= 16) {
            std::memcpy(dst, top, 8);
            if (len > 8) std::memcpy(dst + 8, top + 8, 8);
        } else {
            std::memcpy(dst, top, static_cast<std::size_t>(len));
        }
        FOut.Added(len);
    }

    // The previous string plus the first byte of this one takes the lowest
    // free code.
    void AddString() {
        if (FNextFree >= MaxCode) return;
        FParent[FNextFree] = static_cast<std::int16_t>(FPrevCode);
        FSuffix[FNextFree] = FFirstByte;
        while (++FNextFree < MaxCode && FParent[FNextFree] != FreeCode) {
        }
    }

    TEntryInput& FIn;
    TEntryOutput& FOut;
    std::int16_t* const FParent;
    std::uint8_t* const FSuffix;
    std::uint8_t* const FStack;
    std::uint8_t* const FStackEnd;
    int FCodeSize = 9;
    int FNextFree = FirstFree;
    int FPrevCode = 0;
    std::uint8_t FFirstByte = 0;
};

}  // namespace

void UnshrinkEntry(TDecodeContext& c) { TUnshrinker(c.In, c.Out, c.Scratch.WorkArea()).Run(); }

