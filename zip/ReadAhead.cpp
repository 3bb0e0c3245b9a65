#include "ReadAhead.h"

#include <algorithm>
#include <cstring>

TReadAhead::TReadAhead(TStream* target, std::int32_t capacity)
    : FTarget(target), FBuf(new std::uint8_t[std::size_t(capacity)]), FCapacity(capacity),
      FNextRead(capacity) {
    Retarget(target);
}

void TReadAhead::Retarget(TStream* target) {
    FTarget = target;
    FPos = target->Position();
    FSize = target->Size();
    FBufPos = FPos;
    FBufLen = 0;
    // Equal to FPos, so the first refill from a new target counts as reading on and not as a jump.
    FFetched = FPos;
}

void TReadAhead::SetSize(std::int64_t) { throw EStreamError("Stream is read-only"); }

std::int32_t TReadAhead::Write(const void*, std::int32_t) { return 0; }

std::int32_t TReadAhead::Read(void* buffer, std::int32_t count) {
    auto* dest = static_cast<std::uint8_t*>(buffer);
    std::int32_t total = 0;
    while (count > 0) {
        if (FPos >= FSize) {
            if (!OnExhausted || !OnExhausted()) break;
            continue;
        }
        if (FPos < FBufPos || FPos >= FBufPos + FBufLen) {
            // Entries taken out of archive order jump about: a whole buffer
            // for each small one would read the archive many times over.
            FNextRead = FPos == FFetched ? std::min(FNextRead * 2, FCapacity) : std::min(JumpRead, FCapacity);
            FTarget->Seek(FPos, 0);
            FBufPos = FPos;
            FBufLen = 0;
            // A read larger than the buffer goes straight through.
            if (count >= FCapacity) {
                std::int32_t n = FTarget->Read(dest, count);
                if (n <= 0) break;
                FPos += n;
                FFetched = FPos;
                total += n;
                break;
            }
            std::int32_t n = FTarget->Read(FBuf.get(), FNextRead);
            if (n <= 0) break;
            FBufLen = n;
            FFetched = FPos + n;
        }
        auto at = std::int32_t(FPos - FBufPos);
        std::int32_t n = std::min(count, FBufLen - at);
        std::memcpy(dest, FBuf.get() + at, std::size_t(n));
        dest += n;
        total += n;
        count -= n;
        FPos += n;
    }
    return total;
}

bool TReadAhead::Fetch(std::int32_t want) {
    // A short rest of the buffer from FPos on moves to its front rather than
    // being read again. A long one is read again: moving it would copy
    // nearly every block of a large entry, which then straddles each buffer
    // by its header's few bytes.
    std::int32_t keep = 0;
    if (FPos >= FBufPos && FPos < FBufPos + FBufLen && FBufPos + FBufLen - FPos <= FCapacity / 4) {
        keep = std::int32_t(FBufPos + FBufLen - FPos);
        std::memmove(FBuf.get(), FBuf.get() + (FPos - FBufPos), std::size_t(keep));
    }
    const std::int64_t from = FPos + keep;
    FNextRead = from == FFetched ? std::min(FNextRead * 2, FCapacity) : std::min(JumpRead, FCapacity);
    const std::int32_t ask = std::min(FCapacity - keep, std::max(FNextRead, want - keep));
    FTarget->Seek(from, 0);
    FBufPos = FPos;
    FBufLen = keep;
    const std::int32_t n = FTarget->Read(FBuf.get() + keep, ask);
    if (n > 0) {
        FBufLen += n;
        FFetched = from + n;
    }
    return FBufLen > 0;
}

std::int32_t TReadAhead::Borrow(const std::uint8_t*& data, std::int32_t max) {
    max = std::min(max, FCapacity);
    if (max <= 0 || FPos >= FSize) return 0;
    // A piece that runs past the buffer starts a new one (what the target
    // still has of it, when that is less).
    const std::int64_t want = std::min<std::int64_t>(max, FSize - FPos);
    if ((FPos < FBufPos || FPos + want > FBufPos + FBufLen) && !Fetch(max)) return 0;
    const auto at = std::int32_t(FPos - FBufPos);
    const std::int32_t n = std::min(max, FBufLen - at);
    data = FBuf.get() + at;
    FPos += n;
    return n;
}

void TReadAhead::Skip(std::int64_t count) {
    // Each round takes off what is left of the current target. With 10 bytes left and a count of
    // 30, the other 20 are skipped in the stream that follows.
    while (count > FSize - FPos && OnExhausted) {
        count -= std::max<std::int64_t>(FSize - FPos, 0);
        FPos = FSize;
        if (!OnExhausted()) return;
    }
    FPos += std::min(count, std::max<std::int64_t>(FSize - FPos, 0));
}

std::int64_t TReadAhead::Seek(std::int64_t offset, int origin) {
    switch (origin) {
    case 0: FPos = offset; break;
    case 1: FPos += offset; break;
    case 2: FPos = FSize + offset; break;
    default: throw EStreamError("Invalid seek origin (" + std::to_string(origin) + ")");
    }
    if (FPos < 0) FPos = 0;
    return FPos;
}
