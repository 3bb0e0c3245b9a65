#pragma once

// An archive read as it arrives (a pipe, a FIFO): the bytes come once, in
// order. The stream keeps the last History bytes it delivered, so a reader
// may step back over what a decoder read ahead or over a header it looked
// at; anything older is gone. Seeking forward reads and drops.

#include <cstdint>
#include <functional>
#include <vector>

#include "Streams.h"

class TForwardStream : public TStream {
public:
    // Reads up to count bytes; 0 at the end of the input, -1 on a failure.
    using TSource = std::function<std::int64_t(void* buffer, std::int64_t count)>;

    // Far enough back for a decoder's block read ahead and a local header
    // with the longest name and extra field.
    static constexpr std::int64_t History = 1 << 20;

    explicit TForwardStream(TSource source);
    // Over a handle read from its position on (standard input, a FIFO).
    static TSource FileSource(Platform::TOSFile& file);

    // The bytes delivered so far: the rest is not known.
    std::int64_t GetSize() override { return FBase + std::int64_t(FBuf.size()); }
    void SetSize(std::int64_t newSize) override;                          // refuses
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;  // refuses
    // Back only as far as History ("cannot go back ..."); not from the end.
    std::int64_t Seek(std::int64_t offset, int origin) override;

    // Whether pos can still be read (it is not older than History).
    bool Holds(std::int64_t pos) const { return pos >= FBase; }
    std::int64_t Oldest() const { return FBase; }
    // While on, reads past the end of the input deliver zeros, at most
    // PadLimit of them: a decoder that reads ahead in whole blocks finds its
    // end even when the archive's last bytes are less than a block.
    void SetPadEnd(bool on) { FPadEnd = on; }
    static constexpr std::int64_t PadLimit = 1 << 20;
    // Where the input ended; -1 while it has not.
    std::int64_t EndOffset() const { return FEnded ? GetEnd() : -1; }
    // Keeps the bytes from pos on while they are at most PinLimit, for data
    // whose end is found only by looking for it; Unpin lets them go.
    void Pin(std::int64_t pos) { FPin = pos; }
    void Unpin() { FPin = -1; }
    static constexpr std::int64_t PinLimit = 32 << 20;
    // Reads and drops everything up to the end of the input.
    void Drain();

private:
    std::int64_t GetEnd() const { return FBase + std::int64_t(FBuf.size()); }
    // One more piece of the input after what is held; false at its end.
    bool Fill();

    TSource FSource;
    std::vector<std::uint8_t> FBuf;  // the input from FBase on
    std::int64_t FBase = 0;
    std::int64_t FPos = 0;
    std::int64_t FPin = -1;
    bool FEnded = false;
    bool FPadEnd = false;
};
