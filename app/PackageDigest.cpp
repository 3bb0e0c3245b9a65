#include "PackageDigest.h"

#include <algorithm>
#include <utility>

namespace {

// Large enough that a hand-over costs nothing beside the hashing, small
// enough that the last block after the transfer's end is quick.
constexpr std::size_t BlockSize = std::size_t(256) << 10;
constexpr std::size_t MaxQueued = 8;

}  // namespace

TPackageDigest::TPackageDigest(bool withSha256) {
    TMd5::MD5Init(FMd5);
    if (withSha256) FSha256.emplace();
    FThread = std::thread([this] { Hash(); });
}

TPackageDigest::~TPackageDigest() { Finish(); }

void TPackageDigest::Update(const char* data, std::size_t n) {
    while (n > 0) {
        if (FFilling.capacity() < BlockSize) FFilling.reserve(BlockSize);
        const std::size_t take = std::min(n, BlockSize - FFilling.size());
        FFilling.insert(FFilling.end(), data, data + take);
        data += take;
        n -= take;
        if (FFilling.size() == BlockSize) Queue(std::exchange(FFilling, {}));
    }
}

void TPackageDigest::Queue(TBlock block) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return FQueued.size() < MaxQueued; });
    FQueued.push_back(std::move(block));
    if (!FSpare.empty()) {
        FFilling = std::move(FSpare.back());
        FSpare.pop_back();
        FFilling.clear();
    }
    FChanged.notify_all();
}

void TPackageDigest::Hash() {
    for (;;) {
        TBlock block;
        {
            std::unique_lock lock(FLock);
            FChanged.wait(lock, [this] { return !FQueued.empty() || FEnded; });
            if (FQueued.empty()) return;
            block = std::move(FQueued.front());
            FQueued.pop_front();
            FChanged.notify_all();
        }
        TMd5::MD5Update(FMd5, block.data(), block.size());
        if (FSha256) FSha256->Update(block.data(), block.size());
        std::lock_guard lock(FLock);
        FSpare.push_back(std::move(block));
    }
}

void TPackageDigest::Finish() {
    if (!FThread.joinable()) return;
    if (!FFilling.empty()) Queue(std::exchange(FFilling, {}));
    {
        std::lock_guard lock(FLock);
        FEnded = true;
    }
    FChanged.notify_all();
    FThread.join();
    FMd5Hex = TMd5::DigestToHex(TMd5::MD5Final(FMd5));
    if (FSha256) FSha256Digest = FSha256->Final();
}
