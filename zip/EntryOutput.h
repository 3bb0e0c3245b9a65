#pragma once

// The output of one entry, whatever its decoder: every block is checked
// against the recorded size, written (or only counted, when testing: no
// stream), summed into the entry's CRC-32 and reported as progress. Block
// decoders hand over whole blocks (WriteBlock); the legacy decoders build
// their output byte by byte in a window (PutByte, the window routines) that
// goes out whenever WindowSize bytes wait. Into a write-behind stream, the
// block decoders fill its blocks themselves (Block, EmitBlock) and its
// thread sums the CRC; Finish takes the sum once everything is stored.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "DecodeHooks.h"

class TStream;
class TWriteBehind;

class TEntryOutput {
public:
    // The legacy decoders write their output out whenever this much waits.
    static constexpr std::int32_t WindowSize = 32768;
    // Buffer() is this large: a block decoder's output block.
    static constexpr std::int32_t BufSize = 256 * 1024;

    explicit TEntryOutput(TDecodeHooks& hooks);

    // Starts on an entry of size bytes written to out (null: test mode).
    void Start(TStream* out, std::int64_t size);
    // The decoder is done: waits until a write-behind stream stored and
    // summed everything. Crc() is the whole entry's only after this.
    void Finish();

    // Size check, write check, CRC, progress. Throws
    // EBiggerThanUncompressed or ECantWriteUCF.
    void WriteBlock(const std::uint8_t* data, std::int32_t count);
    // A block decoder's room for one block of output.
    std::uint8_t* Buffer() { return FBuf.get(); }
    // The room for the next block of a decoder that hands its blocks on
    // (BufSize bytes); it changes with every EmitBlock.
    std::uint8_t* Block();
    // The first count bytes of Block() are the next output: WriteBlock
    // without a copy where the stream takes blocks.
    void EmitBlock(std::int32_t count);

    void PutByte(std::uint8_t b) {
        FBuf[FCount++] = b;
        if (FCount >= WindowSize) Flush();
    }
    // Writes what waits in the output window.
    void Flush();
    // Moves the first count bytes of window into the output window, flushing
    // whenever WindowSize bytes wait.
    void PassWindow(const std::uint8_t* window, std::int64_t count);
    // Room for a decoder that appends to the waiting output itself: it may
    // write Waiting() up to WindowSize and then call Added. The buffer goes
    // on far past the window, so a few bytes written beyond are harmless.
    std::int32_t Waiting() const { return FCount; }
    std::uint8_t* WaitingEnd() { return FBuf.get() + FCount; }
    void Added(std::int32_t n) { FCount += n; }

    // ---- a decoder's own window (unreducing, exploding) -------------------

    // Stores b at position w of a window of size bytes, passing the window on
    // when it fills.
    void WindowPut(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap,
                   std::uint8_t b) {
        window[w++] = b;
        PassFullWindow(window, size, w, firstLap);
    }
    // A full window goes to the output and writing starts again at its start.
    void PassFullWindow(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap) {
        if (w != size) return;
        PassWindow(window, size);
        w = 0;
        firstLap = false;
    }
    // Copies n bytes from distance back within a window of size bytes (a power
    // of two) at position w, passing the window on each time it fills. During
    // the first lap, bytes before the entry's first output read as zeros.
    void WindowCopy(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap,
                    std::int32_t distance, std::int32_t n) {
        // Most matches are short and lie behind w without wrapping: copied in
        // words when they do not overlap by less than a word, a call spared.
        const std::int32_t s = w - distance;
        if (s >= 0 && distance > 0 && n > 0 && w + n < size) {
            std::uint8_t* dst = window + w;
            const std::uint8_t* src = window + s;
            std::int32_t i = 0;
            if (distance >= 8)
                for (; i + 8 <= n; i += 8) std::memcpy(dst + i, src + i, 8);
            for (; i < n; ++i) dst[i] = src[i];
            w += n;
            return;
        }
        WindowCopySlow(window, size, w, firstLap, distance, n);
    }

    // The recorded size, and the CRC-32 and count of what was written so far.
    std::int64_t Size() const { return FSize; }
    std::uint32_t Crc() const { return ~FCrc; }
    std::int64_t BytesWritten() const { return FWritten; }

private:
    void Progress(std::int32_t count);  // counts written bytes, raises the events
    void WindowCopySlow(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap,
                        std::int32_t distance, std::int32_t n);

    TDecodeHooks& FHooks;
    TStream* FOut = nullptr;
    TWriteBehind* FBehind = nullptr;  // FOut, when it takes blocks
    std::unique_ptr<std::uint8_t[]> FBuf;
    std::int32_t FCount = 0;
    std::int64_t FSize = 0;
    std::int64_t FWritten = 0;
    std::uint32_t FCrc = 0xFFFFFFFFu;
};

// Beside its callers, where the compiler can see it.
inline void TEntryOutput::WindowCopySlow(std::uint8_t* window, std::int32_t size, std::int32_t& w,
                                         bool& firstLap, std::int32_t distance, std::int32_t n) {
    std::int32_t s = (w - distance) & (size - 1);
    while (n > 0) {
        const std::int32_t chunk = std::min(size - std::max(s, w), n);
        if (firstLap && s >= w) {
            std::memset(window + w, 0, static_cast<std::size_t>(chunk));
        } else if (s > w || w - s >= chunk) {
            std::memmove(window + w, window + s, static_cast<std::size_t>(chunk));
        } else {
            // Overlapping: each byte may be one just written, repeating a run.
            for (std::int32_t i = 0; i < chunk; ++i) window[w + i] = window[s + i];
        }
        w += chunk;
        s = (s + chunk) & (size - 1);
        n -= chunk;
        PassFullWindow(window, size, w, firstLap);
    }
}
