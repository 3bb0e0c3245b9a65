#pragma once

// The downloaded package's digests, taken on a thread of their own while the
// bytes come in. On two cores the MD5 alone (about 700 MB/s) takes longer than
// a transfer over a fast network, so done in the transfer's callback it would
// stand between the download's end and the install.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Md5.h"
#include "Signature.h"

class TPackageDigest {
public:
    // SHA-256 too where withSha256 (signed packages).
    explicit TPackageDigest(bool withSha256);
    ~TPackageDigest();
    TPackageDigest(const TPackageDigest&) = delete;
    TPackageDigest& operator=(const TPackageDigest&) = delete;

    // Copies the bytes; waits while too many are still to be hashed.
    void Update(const char* data, std::size_t n);
    // Hashes what is left and ends the thread; then the digests of everything
    // given (Sha256 only with withSha256) are there.
    void Finish();
    const std::string& Md5() const { return FMd5Hex; }
    const std::optional<TSha256Digest>& Sha256() const { return FSha256Digest; }

private:
    using TBlock = std::vector<char>;
    void Hash();
    void Queue(TBlock block);

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TBlock> FQueued;
    std::vector<TBlock> FSpare;  // hashed blocks, to be filled again
    bool FEnded = false;
    TBlock FFilling;
    TMd5Context FMd5;
    std::optional<TSha256> FSha256;
    std::optional<TSha256Digest> FSha256Digest;
    std::string FMd5Hex;
    std::thread FThread;
};
