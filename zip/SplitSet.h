#pragma once

// Archives cut by byte count (7-Zip's -v, split(1) and the like): a whole
// archive in pieces name.001, name.002, ... with nothing inside that marks the
// cuts. Its offsets count from the start of the first piece, so it reads only
// as the pieces joined into one stream.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Streams.h"

// When name is any piece of such a set, the names of all its pieces in order.
// Empty when name has no numbered extension, the first piece is missing, the
// set has a single piece, or the joined bytes do not end in an end record whose
// offsets fit them (a set with disk numbers is not cut by bytes).
std::vector<std::string> FindByteSplitSet(const std::string& name);

// When name is a piece "x.z01" of a set written by zip -s (or WinZip), the
// set's last piece "x.zip" that holds its directory; else empty.
std::string SpannedSetLastPiece(const std::string& name);

// What keeps the byte-split set of which name is a piece from being read
// whole: a missing piece, or one whose size differs from the others'.
struct TByteSplitFault {
    std::string Problem;              // "piece x.zip.003 of 5 is missing"
    std::vector<std::string> Before;  // the pieces up to the fault, which still read
};
std::optional<TByteSplitFault> FindByteSplitFault(const std::string& name);

// When name looks like a later piece of such a set whose first piece is not
// there, the first piece's name (for telling the user what is missing).
std::string MissingFirstPiece(const std::string& name);

// The pieces read as one file. Its handle is the last piece's (which holds the
// end record, so the file dates of the set are that piece's); it cannot be
// written.
class TJoinedFileStream : public TFileStream {
public:
    explicit TJoinedFileStream(const std::vector<std::string>& pieces);  // EFOpenError

    std::int64_t GetSize() override { return FSize; }
    void SetSize(std::int64_t newSize) override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, int origin) override;
    // Safe from any thread, like a file's; reads of all threads take turns.
    std::int64_t ReadAt(void* buffer, std::int64_t count, std::int64_t offset) override;

private:
    TFileStream& Piece(std::size_t index);

    // One piece is open at a time: a set of thousands must not run out of
    // file handles.
    std::vector<std::string> FNames;
    std::vector<std::int64_t> FStarts;  // of each piece in the joined stream
    std::mutex FLock;  // over the open piece
    std::unique_ptr<TFileStream> FOpen;
    std::size_t FOpenIndex = 0;
    std::int64_t FSize = 0;
    std::int64_t FPos = 0;
};
