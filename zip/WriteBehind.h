#pragma once

// A write-only stream that hands what it is given to a thread of its own,
// so that decoding the next block of a large entry overlaps the system call
// that stores this one. That thread also sums the CRC-32 of everything it
// stores, so the decoding thread only decodes. Writes go to the target in
// order; a failed one makes every later Write return 0 and Finish false, as
// a full disk would at once.
//
// A block decoder fills Block() itself and hands it over with Hand: no copy.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Streams.h"
#include "ThreadSafety.h"

class TWriteBehind : public TStream {
public:
    // The block decoders' own block size, so that they raise their progress
    // events at the same points with or without a writer.
    static constexpr std::int32_t BlockSize = 256 * 1024;
    // 4 MiB in flight: with 1 MiB a writer held up by the disk or the
    // scheduler stalled the decoder on a busy machine.
    static constexpr int Blocks = 16;

    explicit TWriteBehind(TStream& target);
    // Waits for the writes under way; never throws.
    ~TWriteBehind() override;
    TWriteBehind(const TWriteBehind&) = delete;
    TWriteBehind& operator=(const TWriteBehind&) = delete;

    std::int32_t Write(const void* buffer, std::int32_t count) override;
    // A free block of BlockSize bytes, the caller's until Hand.
    std::uint8_t* Block();
    // Hands over the first count bytes of Block(); false once a write failed.
    bool Hand(std::int32_t count);
    // Everything written to the target: true when every write succeeded.
    bool Finish();
    // After Finish: the CRC-32 register (not complemented) over all bytes.
    std::uint32_t CrcRegister() EXCLUDES(FLock);

    std::int64_t GetSize() override { return FWritten; }
    void SetSize(std::int64_t newSize) override;          // refuses
    std::int32_t Read(void* buffer, std::int32_t count) override;  // refuses
    std::int64_t Seek(std::int64_t offset, int origin) override;   // tells the position only

private:
    struct TBlock {
        std::unique_ptr<std::uint8_t[]> Data;
        std::int32_t Used = 0;
    };
    void Queue() EXCLUDES(FLock);  // hands the block being filled to the writer
    void Run() EXCLUDES(FLock);

    TStream& FTarget;
    // A block is the writer's from its queueing until it is stored, else the
    // caller's.
    std::vector<TBlock> FBlocks;
    std::size_t FFill = 0;  // the block being filled
    std::int64_t FWritten = 0;
    TMutex FLock;
    std::size_t FQueued GUARDED_BY(FLock) = 0;  // blocks handed over so far
    std::size_t FStored GUARDED_BY(FLock) = 0;  // blocks the writer is through with
    std::uint32_t FCrc GUARDED_BY(FLock) = 0xFFFFFFFFu;  // over the blocks stored
    bool FFailed GUARDED_BY(FLock) = false;
    bool FEnd GUARDED_BY(FLock) = false;
    // Who sleeps: a wake-up per block costs the decoding thread more than
    // the CRC it hands over, so each side wakes the other only when it waits.
    bool FWriterIdle GUARDED_BY(FLock) = false;
    bool FCallerWaits GUARDED_BY(FLock) = false;
    std::condition_variable FWork;   // to the writer
    std::condition_variable FSpace;  // to the caller
    std::thread FWriter;
};
