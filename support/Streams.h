#pragma once

// Seekable byte streams: an abstract base, a stream over one OS file, and the
// buffered stream every archive, part and extracted file goes through.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform.h"

enum class TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
    virtual ~TStream() = default;

    virtual std::int64_t GetSize();
    virtual void SetSize(std::int64_t newSize) = 0;
    virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
    virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
    // origin is 0, 1 or 2; others raise "Invalid seek origin (%d)".
    virtual std::int64_t Seek(std::int64_t offset, int origin) = 0;

    std::int64_t Position() { return Seek(0, 1); }
    void SetPosition(std::int64_t pos) { Seek(pos, 0); }
    std::int64_t Size() { return GetSize(); }

    // Reads exactly count bytes or returns false.
    bool ReadExact(void* buffer, std::int64_t count);
};

// A stream over one OS file handle that it owns.
class TFileStream : public TStream {
public:
    TFileStream(std::string_view fileName, Platform::TFileAccess access);  // EFCreateError/EFOpenError
    // Over a file the caller opened (its handle is taken); fileName names it
    // in messages.
    TFileStream(std::string_view fileName, Platform::TOSFile& opened);
    ~TFileStream() override = default;

    std::int64_t GetSize() override;
    void SetSize(std::int64_t newSize) override;  // EOSError on failure
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, int origin) override;

    int Handle() const { return FFile.Handle(); }
    bool Replaced() const { return FFile.Replaced(); }
    // A read at offset that leaves the position alone; safe from any thread.
    virtual std::int64_t ReadAt(void* buffer, std::int64_t count, std::int64_t offset) {
        return FFile.ReadAt(buffer, count, offset);
    }
    bool Commit() { return FFile.Commit(); }
    bool StartWriteback() { return FFile.StartWriteback(); }
    bool IsRegular() { return FFile.IsRegular(); }
    // The OS text of the last write that fell short ("No space left on device").
    const std::string& WriteError() const { return FWriteError; }
    const std::string& FileName() const { return FFileName; }  // as given

private:
    Platform::TOSFile FFile;
    std::string FFileName;
    std::string FWriteError;
    // Every transfer names its offset, so moving costs no call and the
    // handle's own position is never used.
    std::int64_t FPos = 0;
};

// Reads a file stream's file at a position of its own, through the same
// handle: threads that each hold one never share a position, and they read
// the very file that was opened, whatever happens to its name meanwhile.
class TFileReader : public TStream {
public:
    explicit TFileReader(TFileStream& file) : FFile(file) {}

    std::int64_t GetSize() override { return FFile.GetSize(); }
    void SetSize(std::int64_t newSize) override;                    // refuses
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;  // refuses
    std::int64_t Seek(std::int64_t offset, int origin) override;

private:
    TFileStream& FFile;  // not owned
    std::int64_t FPos = 0;
};

enum class TBufferMode : std::uint8_t { bufIdle, bufReading, bufWriting };

// A fixed buffer in front of any target stream. The logical position is always
// exact: read-ahead bytes and pending writes are accounted for in every seek.
class TS_BufferStream : public TStream {
public:
    using TBufferEvent = std::function<void(TS_BufferStream&)>;

    TS_BufferStream(TStream* target, std::int32_t capacity);  // target is not owned
    ~TS_BufferStream() override;  // drains, commits when asked, never throws
    TS_BufferStream(const TS_BufferStream&) = delete;
    TS_BufferStream& operator=(const TS_BufferStream&) = delete;

    void SetSize(std::int64_t newSize) override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, int origin) override;

    virtual bool Refill();
    virtual bool Drain();
    virtual void PutBack(std::uint8_t byte);  // EStreamError "Putback overflow"

    // Pending bytes reach the target now; false when the target took fewer.
    bool Flush();

    TBufferEvent OnRefill;
    TBufferEvent OnDrain;

    TBufferMode Mode() const { return FMode; }
    std::int32_t Capacity() const { return FCapacity; }

protected:
    virtual void DoRefilled();
    virtual void DoDrained();

    std::int64_t PendingDelta() const;
    std::int64_t LogicalSize();
    void FinishBuffer() noexcept;  // the destructor's drain and commit

    TStream* FTarget;
    std::unique_ptr<std::uint8_t[]> FBufStart;
    std::uint8_t* FCursor = nullptr;
    std::uint8_t* FLimit = nullptr;
    std::int32_t FCapacity;
    TBufferMode FMode = TBufferMode::bufIdle;
    bool FCommitOnFree = false;
    bool FWroteAny = false;
    bool FFinished = false;
};

enum TOpenMode : std::uint16_t {
    omCreate = 0xFFFF,         // create or truncate; read and write
    omCreateNew = 0xFFFE,      // create; fails when the name is taken, by a link too
    omReadDenyWrite = 0x20,    // existing file, read only
    omReadDenyNone = 0x40,     // existing file, read only
};

// The file of a TLFNFileStream, held in a base so that it is owned before the
// buffer over it is built and outlives that buffer.
struct TFileHolder {
    std::unique_ptr<TFileStream> FFile;
};

// A buffered stream that opens and owns its file.
class TLFNFileStream : private TFileHolder, public TS_BufferStream {
public:
    static constexpr std::int32_t DefaultBufSize = 8192;

    // EFCreateError (omCreate) or EFOpenError, with the full path and OS text.
    TLFNFileStream(std::string_view fileName, std::uint16_t mode, bool flushOnClose = false,
                   std::int32_t bufSize = DefaultBufSize);
    // Over a file already open for reading.
    TLFNFileStream(std::unique_ptr<TFileStream> file, std::int32_t bufSize = DefaultBufSize);
    ~TLFNFileStream() override;

    // Sets the length of the file itself; the logical position moves there.
    void SetSize(std::int64_t newSize) override;

    int FileHandle() const { return FFile->Handle(); }
    TFileStream& File() { return *FFile; }
    // omCreate truncated a file that was there.
    bool Replaced() const { return FFile->Replaced(); }
    const std::string& FileName() const { return FFile->FileName(); }
    bool IsRegularFile() { return FFile->IsRegular(); }
    const std::string& WriteError() const { return FFile->WriteError(); }

private:
    static std::unique_ptr<TFileStream> OpenFile(std::string_view fileName, std::uint16_t mode);
};
