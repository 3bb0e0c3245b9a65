/*
 * Passes written data through a ring of blocks to a thread that sums and stores it. The calling
 * thread fills one block and queues it; FQueued and FStored only grow, and their difference is the
 * number of blocks the writer still owns. Finish must come before the result or the CRC is read,
 * since a failed write shows up later than the call that supplied its data.
 */
#include "WriteBehind.h"

#include <algorithm>
#include <cstring>

#include "Crc32.h"
#include "Errors.h"

TWriteBehind::TWriteBehind(TStream& target) : FTarget(target), FBlocks(Blocks) {
    for (TBlock& b : FBlocks) b.Data = std::make_unique_for_overwrite<std::uint8_t[]>(BlockSize);
    // Started last, when the blocks exist, since Run may use them at once.
    FWriter = std::thread([this] { Run(); });
}

TWriteBehind::~TWriteBehind() {
    {
        TLock guard(FLock);
        // The writer still stores what is queued before it ends. A partly filled block is not
        // queued here; that is for Finish.
        FEnd = true;
    }
    FWork.notify_one();
    FWriter.join();
}

void TWriteBehind::Run() {
    std::uint32_t crc = 0xFFFFFFFFu;  // the writer's alone until published
    for (;;) {
        TBlock* b = nullptr;
        {
            TLock guard(FLock);
            while (FStored == FQueued && !FEnd) {
                FWriterIdle = true;
                guard.Wait(FWork);
            }
            FWriterIdle = false;
            // Reached with nothing queued only when FEnd is set.
            if (FStored == FQueued) return;
            b = &FBlocks[FStored % Blocks];
        }
        // Done without the lock: the block stays the writer's until FStored moves. After a failed
        // write the remaining blocks still pass through, so a waiting caller is always released.
        crc = Crc32UpdateBuffer(crc, b->Data.get(), static_cast<std::size_t>(b->Used));
        const bool ok = FTarget.Write(b->Data.get(), b->Used) == b->Used;
        bool wake = false;
        {
            TLock guard(FLock);
            if (!ok) FFailed = true;
            FCrc = crc;
            ++FStored;
            wake = FCallerWaits;
        }
        if (wake) FSpace.notify_one();
    }
}

void TWriteBehind::Queue() {
    TLock guard(FLock);
    ++FQueued;
    if (FWriterIdle) FWork.notify_one();
    // The next block to fill must be free.
    while (FQueued - FStored >= Blocks) {
        FCallerWaits = true;
        guard.Wait(FSpace);
    }
    FCallerWaits = false;
    // With 16 queued and none stored the caller waits; once block 0 is stored, 16 % 16 = 0 makes
    // it the next to fill.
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
        // A full block leaves at once, so the one being filled has room and n is never 0.
        if (b.Used == BlockSize) Queue();
    }
    FWritten += count;
    return count;
}

std::uint8_t* TWriteBehind::Block() {
    // What Write left in the block goes first.
    if (FBlocks[FFill].Used > 0) Queue();
    return FBlocks[FFill].Data.get();
}

bool TWriteBehind::Hand(std::int32_t count) {
    {
        TLock guard(FLock);
        if (FFailed) return false;
    }
    if (count <= 0) return true;
    // Expects the caller to have filled the block got from Block, with count at most BlockSize.
    FBlocks[FFill].Used = count;
    FWritten += count;
    Queue();
    return true;
}

bool TWriteBehind::Finish() {
    if (FBlocks[FFill].Used > 0) Queue();
    TLock guard(FLock);
    while (FStored != FQueued) {
        FCallerWaits = true;
        guard.Wait(FSpace);
    }
    FCallerWaits = false;
    return !FFailed;
}

std::uint32_t TWriteBehind::CrcRegister() {
    TLock guard(FLock);
    return FCrc;
}

void TWriteBehind::SetSize(std::int64_t) { throw EStreamError("Stream is write-only"); }
std::int32_t TWriteBehind::Read(void*, std::int32_t) { throw EStreamError("Stream is write-only"); }

std::int64_t TWriteBehind::Seek(std::int64_t offset, int origin) {
    // Origin 1 is the current position, so only a move by 0 passes. The answer counts bytes
    // accepted, which may not be stored yet.
    if (offset != 0 || origin != 1) throw EStreamError("Stream is write-only");
    return FWritten;
}
