// Unreducing (methods 2-5, compression factors 1-4): every symbol is 8 bits
// raw or, after a 0 bit, a short index into the follower set of the symbol
// before it; the sets (up to 63 bytes for each byte value) open the stream.
// Bits are taken least significant first. Over the decoded symbols, 0x90
// starts a repeat: 0x90 0x00 is a literal 0x90, otherwise a length byte (its
// low bits the length, an all-ones length taking one more byte) and a
// distance byte follow. Repeats reach back within a 16 KiB window. Decoding
// stops after the recorded size; data that runs out reads as zero bits, and
// decoding gives up once it is well past the end, so a corrupt entry ends with
// wrong or short output for the CRC check to reject.

#include <cstring>

#include "DecodeContext.h"

namespace {

constexpr std::int32_t ReduceWindow = 16384;
constexpr std::int32_t SetSize = 64;

// Bits that index a follower set of n bytes.
constexpr int FollowerIndexBits(int n) {
    if (n <= 2) return 1;
    int bits = 0;
    for (int v = n - 1; v; v >>= 1) ++bits;
    return bits;
}

}  // namespace

void UnreduceEntry(TDecodeContext& c) {
    TEntryInput& in = c.In;
    TEntryOutput& out = c.Out;
    const int factor = c.Entry.Method - 1;
    const int lengthMask = 0xFF >> factor;
    const int distShift = 8 - factor;
    const int distMask = (1 << factor) - 1;

    TWorkArea& wa = c.Scratch.WorkArea();
    std::uint8_t* const window = wa.Window;
    std::uint8_t* const sets = wa.Window + ReduceWindow;
    std::uint8_t count[256];
    std::uint8_t indexBits[256];

    for (int x = 255; x >= 0; --x) {
        count[x] = static_cast<std::uint8_t>(in.GetBits(6));
        indexBits[x] = static_cast<std::uint8_t>(FollowerIndexBits(count[x]));
        std::uint8_t* row = sets + x * SetSize;
        for (int i = 0; i < count[x]; ++i) row[i] = static_cast<std::uint8_t>(in.GetBits(8));
        // Indices past the set (corrupt data) read zeros, not an older entry.
        std::memset(row + count[x], 0, static_cast<std::size_t>(SetSize - count[x]));
    }

    std::int64_t left = out.Size();
    std::int32_t w = 0;
    bool firstLap = true;
    int prev = 0;
    int state = 0;
    int v = 0;
    int len = 0;
    while (left > 0 && !in.FarPastInput()) {
        int sym;
        if (count[prev] == 0 || in.GetBits(1))
            sym = static_cast<int>(in.GetBits(8));
        else
            sym = sets[prev * SetSize + static_cast<int>(in.GetBits(indexBits[prev]))];
        switch (state) {
            case 0:
                if (sym == 0x90) {
                    state = 1;
                } else {
                    out.WindowPut(window, ReduceWindow, w, firstLap, static_cast<std::uint8_t>(sym));
                    --left;
                }
                break;
            case 1:
                if (sym == 0) {
                    out.WindowPut(window, ReduceWindow, w, firstLap, 0x90);
                    --left;
                    state = 0;
                } else {
                    v = sym;
                    len = v & lengthMask;
                    state = len == lengthMask ? 2 : 3;
                }
                break;
            case 2:
                len += sym;
                state = 3;
                break;
            default: {
                const int n = len + 3;
                left -= n;
                out.WindowCopy(window, ReduceWindow, w, firstLap, ((v >> distShift) & distMask) * 256 + sym + 1, n);
                state = 0;
                break;
            }
        }
        prev = sym;
    }
    out.PassWindow(window, w);
    out.Flush();
}
