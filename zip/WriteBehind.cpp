#include "WriteBehind.h"

#include <algorithm>
#include <cstring>

#include "Errors.h"

TWriteBehind::TWriteBehind(TStream& target) : FTarget(target), FBlocks(Blocks) {
    for (TBlock& b : FBlocks) b.Data = std::make_unique_for_overwrite<std::uint8_t[]>(BlockSize);
    FWriter = std::thread([this] { Run(); });
}

TWriteBehind::~TWriteBehind() {
    {
        TLock guard(FLock);
        FEnd = true;
    }
    FChanged.notify_all();
    FWriter.join();
}

void TWriteBehind::Run() {
    for (;;) {
        TBlock* b = nullptr;
        {
            TLock guard(FLock);
            while (FStored == FQueued && !FEnd) guard.Wait(FChanged);
            if (FStored == FQueued) return;
            b = &FBlocks[FStored % Blocks];
        }
        const bool ok = FTarget.Write(b->Data.get(), b->Used) == b->Used;
        {
            TLock guard(FLock);
            if (!ok) FFailed = true;
            ++FStored;
        }
        FChanged.notify_all();
    }
}

void TWriteBehind::Queue() {
    TLock guard(FLock);
    ++FQueued;
    FChanged.notify_all();
    // The next block to fill must be free.
    while (FQueued - FStored >= Blocks) guard.Wait(FChanged);
    FFill = FQueued % Blocks;
    FBlocks[FFill].Used = 0;
}

std::int32_t TWriteBehind::Write(const void* buffer, std::int32_t count) {
    {
        TLock guard(FLock);
        if (FFailed) return 0;
    }
    auto p = static_cast<const std::uint8_t*>(buffer);
    std::int32_t left = count;
    while (left > 0) {
        TBlock& b = FBlocks[FFill];
        const std::int32_t n = std::min(left, BlockSize - b.Used);
        std::memcpy(b.Data.get() + b.Used, p, static_cast<std::size_t>(n));
        b.Used += n;
        p += n;
        left -= n;
        if (b.Used == BlockSize) Queue();
    }
    FWritten += count;
    return count;
}

bool TWriteBehind::Finish() {
    if (FBlocks[FFill].Used > 0) Queue();
    TLock guard(FLock);
    while (FStored != FQueued) guard.Wait(FChanged);
    return !FFailed;
}

void TWriteBehind::SetSize(std::int64_t) { throw EStreamError("Stream is write-only"); }
std::int32_t TWriteBehind::Read(void*, std::int32_t) { throw EStreamError("Stream is write-only"); }

std::int64_t TWriteBehind::Seek(std::int64_t offset, int origin) {
    if (offset != 0 || origin != 1) throw EStreamError("Stream is write-only");
    return FWritten;
}
