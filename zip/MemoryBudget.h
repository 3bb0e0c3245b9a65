#pragma once

// Decoder memory shared by the workers of one run: a decoder takes what its
// entry needs before it allocates, and gives it back when the entry is done.
// An entry that does not fit while others hold their share is handed to the
// calling thread, which takes such entries one after another.

#include <atomic>
#include <cstdint>

class TMemoryBudget {
public:
    explicit TMemoryBudget(std::uint64_t bytes) : FLeft(bytes) {}
    TMemoryBudget(const TMemoryBudget&) = delete;
    TMemoryBudget& operator=(const TMemoryBudget&) = delete;

    bool TryTake(std::uint64_t bytes) {
        std::uint64_t left = FLeft.load(std::memory_order_relaxed);
        do {
            if (left < bytes) return false;
        } while (!FLeft.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
        return true;
    }
    void Give(std::uint64_t bytes) { FLeft.fetch_add(bytes, std::memory_order_relaxed); }

    // A fraction of physical memory, at most Cap.
    static std::uint64_t ForThisMachine();
    static constexpr std::uint64_t Cap = std::uint64_t(1) << 30;

private:
    std::atomic<std::uint64_t> FLeft;
};

// Thrown by a decoder whose entry does not fit the budget: the worker leaves
// the entry to the calling thread. No Exception, so that no handler of
// damaged data takes it for one.
struct EOverBudget {};
