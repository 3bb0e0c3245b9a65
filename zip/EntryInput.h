#pragma once

// The compressed data of one entry as a decoder reads it: bytes, bits (least
// significant first) or whole blocks. Encrypted data is decrypted as it is
// read; an entry that goes on past the end of a disk continues on the next
// one. A decoder may read a few bytes past the data: they read as zeros (the
// bit routines) or repeat the last byte (NeedBits), and CompressedLeft goes
// below zero.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "DecodeHooks.h"

class TReadAhead;
class TStream;
class TZipKeys;
class TWinZipAes;

// How the data of an entry is deciphered.
struct TEntryCipher {
    // The traditional cipher's keys; null for data that is not encrypted.
    TZipKeys* Keys = nullptr;
    // Set for a WinZip AES entry: it deciphers instead of Keys.
    TWinZipAes* Aes = nullptr;
    // The caller's OnDecrypt replaces the cipher for compressed data.
    bool Handler = false;
};

class TEntryInput {
public:
    // Data moves from the archive in blocks this large.
    static constexpr std::int32_t BufSize = 256 * 1024;

    explicit TEntryInput(TDecodeHooks& hooks);

    // Starts on an entry of compressedSize bytes at input's position.
    void Start(TStream& input, std::int64_t compressedSize, const TEntryCipher& cipher);

    // Delivers the next compressed byte in LastByte; 8 when one came, 0 when
    // the entry's data is used up (LastByte then keeps its value).
    int ReadByte() {
        if (FCompressedLeft-- <= 0) return 0;
        if (FInCount == 0) {
            Refill();
            if (FInCount == 0) return 0;
        }
        FLastByte = *FInPos++;
        --FInCount;
        return 8;
    }
    // Tops the bit buffer up to at least 25 bits while bytes remain;
    // InputEnded tells whether it could add nothing.
    void FillBits() {
        // Taking the bytes in one go is what the byte loop would do, as long
        // as neither the buffer nor the entry can run out on the way.
        if (FBitCount < 25 && FInCount >= 4 && FCompressedLeft >= 4) {
            const int k = (32 - FBitCount) >> 3;
            const std::uint8_t* p = FInPos;
            const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
            const int count = FBitCount + 8 * k;
            FBitBuf = static_cast<std::uint32_t>(
                (FBitBuf | std::uint64_t(v) << FBitCount) & ((std::uint64_t(1) << count) - 1));
            FBitCount = count;
            FLastByte = p[k - 1];
            FInPos += k;
            FInCount -= k;
            FCompressedLeft -= k;
            FInputEnded = false;
            return;
        }
        FillBitsSlow();
    }
    // The next n (0..16) bits, least significant first. Bits past the end of
    // the data read as 0, and InputEnded is set when not all n came.
    std::uint32_t GetBits(int n) {
        if (n > FBitCount) {
            FillBits();
            if (n > FBitCount) {
                FInputEnded = true;
                const std::uint32_t v = FBitBuf & ((1u << n) - 1);
                FBitBuf = 0;
                FBitCount = 0;
                return v;
            }
        }
        const std::uint32_t v = FBitBuf & ((1u << n) - 1);
        FBitBuf >>= n;
        FBitCount -= n;
        return v;
    }
    // Bit buffer held by the caller (exploding): ensures count >= n (at most
    // 16), past the end repeating the last byte.
    void NeedBits(int n, std::uint32_t& buf, int& count) {
        // Reading ahead while 4 real bytes are left delivers the same bits, and
        // the first read past the end brings the byte count back in step.
        if (count < n && FInCount >= 4 && FCompressedLeft >= 4) {
            const int k = (32 - count) >> 3;
            const std::uint8_t* p = FInPos;
            const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
            const int total = count + 8 * k;
            buf = static_cast<std::uint32_t>((buf | std::uint64_t(v) << count) &
                                             ((std::uint64_t(1) << total) - 1));
            count = total;
            FLastByte = p[k - 1];
            FInPos += k;
            FInCount -= k;
            FCompressedLeft -= k;
            return;
        }
        while (count < n) {
            ReadByte();
            buf |= std::uint32_t(FLastByte) << count;
            count += 8;
        }
    }
    static void DumpBits(int n, std::uint32_t& buf, int& count) {
        buf >>= n;
        count -= n;
    }

    std::uint8_t LastByte() const { return FLastByte; }
    bool InputEnded() const { return FInputEnded; }
    int BitCount() const { return FBitCount; }
    std::uint32_t BitBuf() const { return FBitBuf; }
    std::int64_t CompressedLeft() const { return FCompressedLeft; }
    // A valid stream never reads more than a few bytes past its end; a legacy
    // decoder that is this far past it stops instead of making up the rest of
    // a recorded size that may be huge.
    bool FarPastInput() const { return FCompressedLeft < -64; }

    // ---- whole blocks, for decoders that take bytes in bulk ----------------

    struct TBlock {
        const std::uint8_t* Data;
        std::size_t Size;
    };
    // What the byte routines left in the buffer (a header reader's rest).
    TBlock TakeWaiting();
    // The next block of the entry's data, empty once it is used up.
    TBlock NextBlock();
    // Stored data, read straight into dest (at most max bytes) and
    // deciphered there; 0 once the entry's data is used up.
    std::int32_t ReadStored(std::uint8_t* dest, std::int32_t max);
    // Passes what no decoder read of the entry's data to sink, then reads n
    // bytes after the data into dest (an authentication code).
    void ReadRest(const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                  std::uint8_t* dest, std::int32_t n);

    // The stream the data was last read from (changes on multi-disk archives).
    TStream* Stream() const { return FIn; }

private:
    void FillBitsSlow();
    void Refill();
    void Checkpoint() {
        if (FHooks.OnCheckpoint) FHooks.OnCheckpoint();
    }
    // Reads exactly n bytes of entry data into dest, switching disks on a
    // multi-disk archive; throws on a truncated archive.
    void ReadData(std::uint8_t* dest, std::int32_t n);

    TDecodeHooks& FHooks;
    TStream* FIn = nullptr;
    TEntryCipher FCipher;

    std::unique_ptr<std::uint8_t[]> FBuf;
    // Plain data is read where the read-ahead holds it, not copied into FBuf.
    TReadAhead* FAhead = nullptr;
    const std::uint8_t* FInPos = nullptr;
    std::int32_t FInCount = 0;

    std::uint32_t FBitBuf = 0;
    int FBitCount = 0;
    bool FInputEnded = false;
    std::uint8_t FLastByte = 0;

    std::int64_t FCompressedLeft = 0;  // what ReadByte may still take
    std::int64_t FStoredLeft = 0;      // what is not yet read from the archive
};
