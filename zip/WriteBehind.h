#pragma once

// A write-only stream that hands what it is given to a thread of its own,
// so that decoding the next block of a large entry overlaps the system call
// that stores this one. Writes go to the target in order; a failed one makes
// every later Write return 0 and Finish false, as a full disk would at once.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Streams.h"
#include "ThreadSafety.h"

class TWriteBehind : public TStream {
public:
    static constexpr std::int32_t BlockSize = 1 << 20;
    static constexpr int Blocks = 4;

    explicit TWriteBehind(TStream& target);
    // Waits for the writes under way; never throws.
    ~TWriteBehind() override;
    TWriteBehind(const TWriteBehind&) = delete;
    TWriteBehind& operator=(const TWriteBehind&) = delete;

    std::int32_t Write(const void* buffer, std::int32_t count) override;
    // Everything written to the target: true when every write succeeded.
    bool Finish();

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
    bool FFailed GUARDED_BY(FLock) = false;
    bool FEnd GUARDED_BY(FLock) = false;
    std::condition_variable FChanged;
    std::thread FWriter;
};
