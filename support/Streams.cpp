/*
 * Implements byte streams over files and a single-buffer layer that can sit on another stream. The
 * file streams keep their own position and pass it to every positioned read or write, so seeking
 * only changes a number. The buffered stream uses one block for both reading and writing, and its
 * mode says which of the two the block currently serves. Its real position is the target's
 * position corrected by what lies unread or unwritten in the block, so switching direction,
 * seeking and resizing must first settle the block. The last class opens a file from numeric mode
 * bits and owns it beneath such a buffer.
 */
#include "Streams.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Errors.h"

namespace {

// Makes a relative name absolute for error messages. If the current directory can't be determined,
// the name is returned as given.
std::string FullPath(std::string_view name) {
    if (!name.empty() && name.front() == Platform::PathDelim) return std::string(name);
    std::string cwd = Platform::GetCurrentDir();
    return cwd.empty() ? std::string(name) : cwd + Platform::PathDelim + std::string(name);
}

void CheckOrigin(int origin) {
    if (origin < 0 || origin > 2)
        throw Exception("Invalid seek origin (" + std::to_string(origin) + ")");
}

}  // namespace

// ---- TStream ------------------------------------------------------------

std::int64_t TStream::GetSize() {
    // Measures by seeking to the end, so the old position is saved first and restored afterwards.
    std::int64_t pos = Seek(0, 1);
    std::int64_t size = Seek(0, 2);
    Seek(pos, 0);
    return size;
}

// Repeats Read until count bytes have arrived, because one call may deliver fewer. On false, the
// bytes read so far are already in the buffer and the stream has moved past them. A count of zero
// or less succeeds at once.
bool TStream::ReadExact(void* buffer, std::int64_t count) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        // Read takes a 32-bit count, so large requests are split: 3 GiB needs at least three
        // calls.
        auto chunk = std::int32_t(std::min<std::int64_t>(count, 1 << 30));
        std::int32_t n = Read(p, chunk);
        if (n <= 0) return false;
        p += n;
        count -= n;
    }
    return true;
}

// ---- TFileStream --------------------------------------------------------

TFileStream::TFileStream(std::string_view fileName, Platform::TFileAccess access)
    : FFileName(fileName) {
    std::string err;
    if (!FFile.Open(FFileName, access, &err)) {
        if (access == Platform::TFileAccess::faCreate || access == Platform::TFileAccess::faCreateNew)
            throw EFCreateError("Cannot create file \"" + FullPath(FFileName) + "\". " + err);
        throw EFOpenError("Cannot open file \"" + FullPath(FFileName) + "\". " + err);
    }
}

TFileStream::TFileStream(std::string_view fileName, Platform::TOSFile& opened) : FFileName(fileName) {
    FFile.TakeFrom(opened);
}

std::int64_t TFileStream::GetSize() {
    std::int64_t size = FFile.Size();
    return size >= 0 ? size : TStream::GetSize();
}

void TFileStream::SetSize(std::int64_t newSize) {
    if (!FFile.Truncate(newSize)) throw EOSError(Platform::LastErrorText());
    FPos = newSize;
}

std::int32_t TFileStream::Read(void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
    // A failed read is clamped to 0, so callers see it as end of data and FPos stays put.
    auto n = std::int32_t(std::max<std::int64_t>(FFile.ReadAt(buffer, count, FPos), 0));
    FPos += n;
    return n;
}

std::int32_t TFileStream::Write(const void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
    std::int64_t done = FFile.WriteAt(buffer, count, FPos);
    // The error text is captured right here, before another system call can replace it.
    if (done < count) FWriteError = Platform::LastErrorText();
    auto n = std::int32_t(std::max<std::int64_t>(done, 0));
    FPos += n;
    return n;
}

namespace {

// Moves a position that a stream keeps itself; -1 where the OS would fail.
std::int64_t SeekOwnPosition(TStream& stream, std::int64_t& pos, std::int64_t offset, int origin) {
    CheckOrigin(origin);
    std::int64_t base = origin == 0 ? 0 : origin == 1 ? pos : stream.GetSize();
    // The sum is tested before it is computed, since signed overflow is undefined. A negative
    // offset can't overflow because base is at least 0 by then.
    if (base < 0 || offset > INT64_MAX - base) return -1;
    std::int64_t to = base + offset;
    if (to < 0) return -1;
    // pos changes only on success: from 10, an offset of -4 gives 6, while -11 returns -1 and
    // leaves 10. Positions beyond the end are accepted.
    pos = to;
    return to;
}

}  // namespace

std::int64_t TFileStream::Seek(std::int64_t offset, int origin) { return SeekOwnPosition(*this, FPos, offset, origin); }

// ---- TFileReader ----------------------------------------------------------

void TFileReader::SetSize(std::int64_t) { throw EStreamError("Stream is read-only"); }
std::int32_t TFileReader::Write(const void*, std::int32_t) { throw EStreamError("Stream is read-only"); }

std::int32_t TFileReader::Read(void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
    auto n = std::int32_t(std::max<std::int64_t>(FFile.ReadAt(buffer, count, FPos), 0));
    FPos += n;
    return n;
}

std::int64_t TFileReader::Seek(std::int64_t offset, int origin) { return SeekOwnPosition(*this, FPos, offset, origin); }

// ---- TS_BufferStream ----------------------------------------------------

TS_BufferStream::TS_BufferStream(TStream* target, std::int32_t capacity)
    : FTarget(target),
      FBufStart(new std::uint8_t[std::size_t(std::max(capacity, 1))]),
      FCapacity(std::max(capacity, 1)) {
    FLimit = FBufStart.get() + FCapacity;
}

TS_BufferStream::~TS_BufferStream() { FinishBuffer(); }

void TS_BufferStream::FinishBuffer() noexcept {
    if (FFinished) return;
    // Set before draining, so a second call, such as the base destructor's after a derived one,
    // does nothing even if the first attempt threw.
    FFinished = true;
    try {
        if (FMode == TBufferMode::bufWriting) Drain();
        if (FCommitOnFree && FWroteAny)
            if (auto* file = dynamic_cast<TFileStream*>(FTarget)) file->Commit();
    } catch (...) {
        // A failed final drain is not reported; Flush() is the way to learn of it.
    }
}

// Distance from the target's position to the logical one. After a refill of 100 bytes with 30
// consumed it is -70, because the target is already 70 bytes ahead; with 20 bytes waiting to be
// written it is +20.
std::int64_t TS_BufferStream::PendingDelta() const {
    switch (FMode) {
    case TBufferMode::bufReading: return FCursor - FLimit;
    case TBufferMode::bufWriting: return FCursor - FBufStart.get();
    default: return 0;
    }
}

// Pending writes may reach past the target's present end: size 100, target at 95 and 20 bytes
// pending give 115.
std::int64_t TS_BufferStream::LogicalSize() {
    std::int64_t end = FTarget->Seek(0, 1) + PendingDelta();
    return std::max(end, FTarget->GetSize());
}

// Overwrites the block from its start, so call it only when nothing is unread.
bool TS_BufferStream::Refill() {
    std::int32_t n = FTarget->Read(FBufStart.get(), FCapacity);
    if (n < 0) n = 0;
    FCursor = FBufStart.get();
    FLimit = FBufStart.get() + n;
    FMode = n > 0 ? TBufferMode::bufReading : TBufferMode::bufIdle;
    DoRefilled();
    return n > 0;
}

bool TS_BufferStream::Drain() {
    // FCursor is null after a seek or resize, which counts as nothing pending.
    std::int64_t pending = FCursor ? FCursor - FBufStart.get() : 0;
    std::int32_t written = pending > 0 ? FTarget->Write(FBufStart.get(), std::int32_t(pending)) : 0;
    FCursor = FBufStart.get();
    FLimit = FBufStart.get() + FCapacity;
    // The block is emptied even after a short write, so the false result is the only sign that
    // bytes were not stored.
    FMode = TBufferMode::bufIdle;
    DoDrained();
    return written == pending;
}

bool TS_BufferStream::Flush() { return FMode != TBufferMode::bufWriting || Drain(); }

void TS_BufferStream::DoRefilled() {
    if (OnRefill) OnRefill(*this);
}

void TS_BufferStream::DoDrained() {
    if (OnDrain) OnDrain(*this);
}

std::int32_t TS_BufferStream::Read(void* buffer, std::int32_t count) {
    // Pending bytes go out first, because a refill would reuse the same block.
    if (FMode == TBufferMode::bufWriting) Drain();
    auto* dest = static_cast<std::uint8_t*>(buffer);
    std::int32_t total = 0;
    while (count > 0) {
        std::int64_t unread = FMode == TBufferMode::bufReading ? FLimit - FCursor : 0;
        if (unread == 0) {
            // A big read with nothing buffered goes straight to the target.
            if (count >= FCapacity) {
                // A null cursor makes PutBack refuse, as the block no longer holds the bytes just
                // before the position.
                FCursor = nullptr;
                FMode = TBufferMode::bufIdle;
                std::int32_t n = FTarget->Read(dest, count);
                if (n > 0) total += n;
                break;
            }
            if (!Refill()) break;
            unread = FLimit - FCursor;
        }
        // With capacity 4096 and 1000 bytes unread, a request for 5000 copies 1000, refills, then
        // copies up to 4000. A request for 6000 would read its remaining 5000 directly.
        auto n = std::int32_t(std::min<std::int64_t>(unread, count));
        std::memcpy(dest, FCursor, std::size_t(n));
        FCursor += n;
        dest += n;
        total += n;
        count -= n;
    }
    return total;
}

std::int32_t TS_BufferStream::Write(const void* buffer, std::int32_t count) {
    if (FMode != TBufferMode::bufWriting) {
        if (FMode == TBufferMode::bufReading) {
            // Read-ahead left the target beyond the logical position, so it is moved back before
            // any byte is written.
            FTarget->Seek(FTarget->Seek(0, 1) + PendingDelta(), 0);
            FMode = TBufferMode::bufIdle;
        }
        FCursor = FBufStart.get();
        FLimit = FBufStart.get() + FCapacity;
    }
    auto* src = static_cast<const std::uint8_t*>(buffer);
    std::int64_t accepted = 0;
    while (count > 0) {
        if (FCursor == FBufStart.get() && count >= FCapacity) {
            // Nothing pending: a big block needs no copy through the buffer.
            std::int32_t n = FTarget->Write(src, count);
            accepted += std::max(n, 0);
            break;
        }
        auto n = std::int32_t(std::min<std::int64_t>(FLimit - FCursor, count));
        std::memcpy(FCursor, src, std::size_t(n));
        FCursor += n;
        src += n;
        count -= n;
        accepted += n;
        // A full block is written at once, so there is always free room when the loop comes round
        // again.
        if (FCursor == FLimit) {
            std::int64_t pending = FLimit - FBufStart.get();
            std::int32_t written = FTarget->Write(FBufStart.get(), std::int32_t(pending));
            FCursor = FBufStart.get();
            FMode = TBufferMode::bufIdle;
            DoDrained();
            if (written != pending) {
                // Lost bytes may include some accepted by earlier calls. With capacity 8 and 6
                // pending, a write of 10 copies 2; if only 5 of the 8 are stored, accepted becomes
                // 2 - 3 = -1, which the return clamps to 0.
                accepted -= pending - std::max(written, 0);
                break;
            }
        }
    }
    if (FCursor != FBufStart.get()) FMode = TBufferMode::bufWriting;
    FWroteAny = true;
    return std::int32_t(std::max<std::int64_t>(accepted, 0));
}

std::int64_t TS_BufferStream::Seek(std::int64_t offset, int origin) {
    CheckOrigin(origin);
    std::int64_t current = FTarget->Seek(0, 1) + PendingDelta();
    std::int64_t pos;
    switch (origin) {
    case 0: pos = offset; break;
    case 1: pos = current + offset; break;
    // From the end, either sign steps backwards: with size 100, both 10 and -10 lead to 90.
    default: pos = LogicalSize() - (offset < 0 ? -offset : offset); break;
    }
    // Asking for the current position, as Seek(0, 1) does, keeps the block intact; a real move
    // discards it.
    if (pos == current) return current;
    // Must precede the target's seek, or the pending bytes would land at the new position.
    if (FMode == TBufferMode::bufWriting && !Drain()) throw Exception("Seek error");
    FTarget->Seek(pos, 0);
    FCursor = nullptr;
    FMode = TBufferMode::bufIdle;
    return pos;
}

void TS_BufferStream::SetSize(std::int64_t newSize) {
    // Pending bytes belong to the old layout and go out before the target is resized.
    if (!Flush()) throw Exception("Seek error");
    FTarget->SetSize(newSize);
    FCursor = nullptr;
    FMode = TBufferMode::bufIdle;
}

void TS_BufferStream::PutBack(std::uint8_t byte) {
    // Only room before the cursor can be reused: after one byte is read from a fresh block, one
    // PutBack works and a second throws. The target itself is not changed.
    if (!FCursor || FCursor <= FBufStart.get()) throw EStreamError("Putback overflow");
    --FCursor;
    *FCursor = byte;
}

// ---- TLFNFileStream -----------------------------------------------------

std::unique_ptr<TFileStream> TLFNFileStream::OpenFile(std::string_view fileName, std::uint16_t mode) {
    using Platform::TFileAccess;
    // The create modes are compared as whole values before the rest is taken apart as bits.
    if (mode == omCreate) return std::make_unique<TFileStream>(fileName, TFileAccess::faCreate);
    if (mode == omCreateNew) return std::make_unique<TFileStream>(fileName, TFileAccess::faCreateNew);
    int access = mode & 3;
    int share = mode & 0xF0;
    // Rejects access 3, share values above 0x40 and any bit outside 0xF3. So 0x42 opens for
    // reading and writing, while 0x50 and 0x04 throw.
    if (access == 3 || share > 0x40 || (mode & ~0xF3) != 0)
        throw EFOpenError("Cannot open file \"" + FullPath(fileName) + "\". Invalid access mode");
    TFileAccess a = access == 0   ? TFileAccess::faRead
                    : access == 1 ? TFileAccess::faWrite
                                  : TFileAccess::faReadWrite;
    return std::make_unique<TFileStream>(fileName, a);
}

// The buffer gets a raw pointer to the file the holder owns, so the holder must be built first and
// outlive it.
TLFNFileStream::TLFNFileStream(std::string_view fileName, std::uint16_t mode, bool flushOnClose,
                               std::int32_t bufSize)
    : TFileHolder{OpenFile(fileName, mode)}, TS_BufferStream(FFile.get(), bufSize) {
    FCommitOnFree = flushOnClose && (mode & 3) != 0;
}

TLFNFileStream::TLFNFileStream(std::unique_ptr<TFileStream> file, std::int32_t bufSize)
    : TFileHolder{std::move(file)}, TS_BufferStream(FFile.get(), bufSize) {}

TLFNFileStream::~TLFNFileStream() {
    // Pending bytes must reach the file before it closes.
    FinishBuffer();
}

void TLFNFileStream::SetSize(std::int64_t newSize) { FFile->SetSize(newSize); }
