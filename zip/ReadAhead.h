#pragma once

// A read-only stream over another one with a large buffer, a size read once
// and seeks that stay inside the buffer when they can: reading a directory of
// many small records costs a few big reads instead of several system calls
// per record. The target is not owned and must not change underneath.

#include <cstdint>
#include <functional>
#include <memory>

#include "Errors.h"
#include "Streams.h"

class TReadAhead : public TStream {
public:
    static constexpr std::int32_t DefaultCapacity = 256 * 1024;
    // First refill after a jump; reading on doubles it up to the capacity.
    static constexpr std::int32_t JumpRead = 16 * 1024;

    explicit TReadAhead(TStream* target, std::int32_t capacity = DefaultCapacity);

    // Reads from another stream from its current position on.
    void Retarget(TStream* target);
    TStream* Target() const { return FTarget; }

    // Moves forward by count, going on into the following targets when
    // OnExhausted supplies them; stops at the end of the last.
    void Skip(std::int64_t count);
    // Asked when a read or skip reaches the end of the target: retargets and
    // returns true, or returns false when nothing follows. Positions then
    // count within the new target.
    std::function<bool()> OnExhausted;

    std::int64_t GetSize() override { return FSize; }
    void SetSize(std::int64_t newSize) override;           // refuses
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // The next max bytes (at most the capacity) in one piece where they lie
    // in the buffer, refilled as needed, and the position moved past them: a
    // decoder reads them there instead of a copy. Fewer only at the end of
    // the target (OnExhausted is not asked). Valid until the next call on
    // this stream.
    std::int32_t Borrow(const std::uint8_t*& data, std::int32_t max);
    std::int32_t Write(const void* buffer, std::int32_t count) override;  // refuses
    std::int64_t Seek(std::int64_t offset, int origin) override;

private:
    // Refills the buffer so that it starts at FPos and holds at least want
    // bytes when the target has them; false when it holds none.
    bool Fetch(std::int32_t want);

    TStream* FTarget;
    std::unique_ptr<std::uint8_t[]> FBuf;
    std::int32_t FCapacity;
    std::int64_t FBufPos = 0;   // file position of FBuf[0]
    std::int32_t FBufLen = 0;
    std::int64_t FPos = 0;
    std::int64_t FSize = 0;
    std::int64_t FFetched = 0;  // target position after the last read from it
    std::int32_t FNextRead;     // size of the next refill
};
