/*
 * Supplies a decoder with one entry's bytes, refilling a buffer from the archive and deciphering
 * on the way. Two counters run side by side: FStoredLeft falls as bytes leave the archive,
 * FCompressedLeft as the decoder takes them, so the first can reach zero while bytes still wait in
 * the buffer. Start resets both, and ReadData carries every copying read across disk changes.
 */
#include "EntryInput.h"

#include <algorithm>

#include "Crypt.h"
#include "Helpers.h"
#include "ReadAhead.h"
#include "Streams.h"
#include "WinZipAes.h"
#include "ZipErrors.h"

TEntryInput::TEntryInput(TDecodeHooks& hooks) : FHooks(hooks), FBuf(new std::uint8_t[BufSize]) {
    FInPos = FBuf.get();
}

void TEntryInput::Start(TStream& input, std::int64_t compressedSize, const TEntryCipher& cipher) {
    FIn = &input;
    FCipher = cipher;
    // Encrypted data is deciphered in place, which needs the copy in FBuf, so it never borrows
    // from the read-ahead.
    FAhead = cipher.Keys ? nullptr : dynamic_cast<TReadAhead*>(&input);
    FBitBuf = 0;
    FBitCount = 0;
    FInputEnded = false;
    FLastByte = 0;
    FInPos = FBuf.get();
    FInCount = 0;
    FCompressedLeft = std::max<std::int64_t>(compressedSize, 0);
    FStoredLeft = FCompressedLeft;
}

void TEntryInput::ReadData(std::uint8_t* dest, std::int32_t n) {
    std::int32_t got = 0;
    while (got < n) {
        // A short read is continued, also across disks: of 1000 bytes, 300 may end one disk and
        // the next supplies 700.
        const std::int32_t r = FIn->Read(dest + got, n - got);
        if (r > 0) {
            got += r;
            continue;
        }
        if (!FHooks.MultiDisk) throw EFatalUnzipError("Premature end of file reached");
        TStream* next = FHooks.OnNextPart ? FHooks.OnNextPart() : nullptr;
        if (!next) throw EUserCanceled("User Aborted Operation");
        FIn = next;
    }
}

void TEntryInput::Refill() {
    Checkpoint();
    FInPos = FBuf.get();
    FInCount = 0;
    // Never reads beyond the entry: 300000 bytes come as 262144 and then 37856. At the end
    // FInCount stays 0, which callers take as the end of data.
    const auto n = static_cast<std::int32_t>(MinInt64(BufSize, FStoredLeft));
    if (n <= 0) return;
    // After a disk change FIn is another stream, and borrowing from the old read-ahead would
    // deliver the wrong bytes.
    if (FAhead && FIn == FAhead && FAhead->Size() - FAhead->Position() >= n) {
        // Data cut short or going on to the next disk: the copying read
        // reports or follows it.
        const std::uint8_t* data = nullptr;
        if (const std::int32_t got = FAhead->Borrow(data, n); got > 0) {
            FStoredLeft -= got;
            FInPos = data;
            FInCount = got;
            return;
        }
    }
    FStoredLeft -= n;
    ReadData(FBuf.get(), n);
    if (FCipher.Keys) {
        const auto size = static_cast<std::size_t>(n);
        // A handler for the traditional cipher knows nothing of AES.
        if (FCipher.Handler)
            FHooks.OnDecrypt(FBuf.get(), n);
        else if (FCipher.Aes)
            FCipher.Aes->Decrypt(FBuf.get(), size);
        else
            FCipher.Keys->DecryptBuffer(FBuf.get(), size);
    }
    FInCount = n;
}

void TEntryInput::FillBitsSlow() {
    FInputEnded = true;
    // With at most 24 bits held, one more byte still fits into the 32-bit buffer. The first byte
    // that arrives clears the end flag set above.
    while (FBitCount < 25 && ReadByte()) {
        FBitBuf |= std::uint32_t(FLastByte) << FBitCount;
        FBitCount += 8;
        FInputEnded = false;
    }
}

// The block points into the current buffer, so it has to be used before the next refill overwrites
// or replaces it.
TEntryInput::TBlock TEntryInput::TakeWaiting() {
    const TBlock b{FInPos, static_cast<std::size_t>(FInCount)};
    FInCount = 0;
    return b;
}

// Refill discards bytes still waiting, so a decoder that started with single bytes must call
// TakeWaiting first.
TEntryInput::TBlock TEntryInput::NextBlock() {
    Refill();
    FCompressedLeft -= FInCount;
    return TakeWaiting();
}

std::int32_t TEntryInput::ReadStored(std::uint8_t* dest, std::int32_t max) {
    if (FStoredLeft <= 0) return 0;
    Checkpoint();
    const auto n = static_cast<std::int32_t>(MinInt64(max, FStoredLeft));
    FStoredLeft -= n;
    FCompressedLeft -= n;
    ReadData(dest, n);
    // Stored data never passes the buffer, and no handler sees it.
    if (FCipher.Aes)
        FCipher.Aes->Decrypt(dest, static_cast<std::size_t>(n));
    else if (FCipher.Keys)
        FCipher.Keys->DecryptBuffer(dest, static_cast<std::size_t>(n));
    return n;
}

void TEntryInput::ReadRest(const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                           std::uint8_t* dest, std::int32_t n) {
    while (FStoredLeft > 0) {
        const auto piece = static_cast<std::int32_t>(MinInt64(BufSize, FStoredLeft));
        FStoredLeft -= piece;
        ReadData(FBuf.get(), piece);
        // The sink gets the bytes as stored, not deciphered.
        sink(FBuf.get(), static_cast<std::size_t>(piece));
    }
    FInPos = FBuf.get();
    FInCount = 0;
    // These bytes lie after the entry's data, so neither counter includes them.
    ReadData(dest, n);
}
