/*
 * Finds the files that belong to an archive cut into numbered pieces, names what is wrong with
 * such a set, and reads the pieces as one stream. The byte-split functions take a name apart with
 * SplitPieceName and test the disk for the names PieceName builds from it. FindByteSplitSet
 * accepts a set only after parsing its end record through TJoinedFileStream; FindByteSplitFault
 * looks for a cause only when that gave nothing. The stream maps a joined offset to a piece and
 * keeps the piece it reads open under a lock.
 */
#include "SplitSet.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Errors.h"
#include "Helpers.h"
#include "ZipObj.h"

namespace {

// "x.zip.002" -> stem "x.zip", 3 digits; false without a numbered extension.
bool SplitPieceName(const std::string& name, std::string& stem, std::size_t& digits) {
    // Only the file name is searched, so a dot in a folder cannot pass for the extension; the stem
    // still keeps the folder. In "x.zip.002" the dot is at 5, which leaves 9 - 5 - 1 = 3 digits.
    std::string file = ExtractFileName(name);
    auto dot = file.rfind('.');
    if (dot == std::string::npos || file.size() - dot - 1 < 3) return false;
    for (std::size_t i = dot + 1; i < file.size(); ++i)
        if (file[i] < '0' || file[i] > '9') return false;
    digits = file.size() - dot - 1;
    stem = name.substr(0, name.size() - digits - 1);
    return true;
}

std::string PieceName(const std::string& stem, std::size_t digits, std::size_t n) {
    char buf[32];
    // The width is a minimum: with three digits 2 gives ".002", but 1000 gives ".1000".
    std::snprintf(buf, sizeof buf, ".%0*zu", int(digits), n);
    return stem + buf;
}

}  // namespace

std::vector<std::string> FindByteSplitSet(const std::string& name) {
    std::string stem;
    std::size_t digits = 0;
    if (!SplitPieceName(name, stem, digits)) return {};
    std::vector<std::string> pieces;
    // A set longer than the digits can count is not one.
    for (std::size_t n = 1; n < 100000; ++n) {
        std::string piece = PieceName(stem, digits, n);
        // With three digits, piece 1000 comes out one character too long and ends the count at
        // 999. A gap ends it too, so pieces behind a missing one are not listed.
        if (piece.size() != stem.size() + digits + 1 || !FileExists(piece)) break;
        pieces.push_back(piece);
    }
    if (pieces.size() < 2 || std::find(pieces.begin(), pieces.end(), name) == pieces.end()) return {};
    try {
        TJoinedFileStream joined(pieces);
        TEndCentral end;
        if (!end.ReadEndRecord(joined) || end.ThisDisk() != 0) return {};
        // The directory ends where the end records begin, counted across
        // every piece.
        std::int64_t endAt = end.FZip64End ? end.FZip64EndPos : end.FEndRecPos;
        // The directory must end exactly at endAt: offset 900 and size 100 fit only end records
        // that begin at 1000. The test by subtraction comes first so that the sum after it cannot
        // overflow.
        if (end.CentralOffset() < 0 || end.CentralSize() < 0 ||
            end.CentralOffset() > endAt - end.CentralSize() ||
            end.CentralOffset() + end.CentralSize() != endAt)
            return {};
    } catch (const Exception&) {
        return {};
    }
    return pieces;
}

std::string SpannedSetLastPiece(const std::string& name) {
    const std::string file = ExtractFileName(name);
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || file.size() - dot != 4 || (file[dot + 1] != 'z' && file[dot + 1] != 'Z') ||
        !std::isdigit(static_cast<unsigned char>(file[dot + 2])) ||
        !std::isdigit(static_cast<unsigned char>(file[dot + 3])))
        return {};
    for (const char* ext : {".zip", ".ZIP"}) {
        // The test above fixed the extension at four characters with its dot, so "x.z01" loses
        // ".z01" and becomes "x.zip".
        std::string last = name.substr(0, name.size() - 4) + ext;
        if (FileExists(last)) return last;
    }
    return {};
}

std::optional<TByteSplitFault> FindByteSplitFault(const std::string& name) {
    std::string stem;
    std::size_t digits = 0;
    if (!SplitPieceName(name, stem, digits) || !FindByteSplitSet(name).empty()) return std::nullopt;
    // The highest piece there tells how long the set is.
    const std::string folder = ExtractFilePath(name), prefix = ExtractFileName(stem) + ".";
    std::vector<Platform::TDirEntry> entries;
    if (!Platform::ListDirectory(folder.empty() ? "." : folder, entries)) return std::nullopt;
    std::size_t count = 0;
    for (const Platform::TDirEntry& e : entries) {
        if (e.Name.size() != prefix.size() + digits || !e.Name.starts_with(prefix)) continue;
        std::size_t n = 0;
        bool numbered = true;
        for (std::size_t i = prefix.size(); i < e.Name.size() && numbered; ++i) {
            numbered = e.Name[i] >= '0' && e.Name[i] <= '9';
            // A character that is no digit spoils n, but numbered is then false and n is dropped.
            n = n * 10 + std::size_t(e.Name[i] - '0');
        }
        if (numbered && n < 100000) count = std::max(count, n);
    }
    // A lone piece gives nothing to compare, and a missing first piece is left to
    // MissingFirstPiece.
    if (count < 2 || !FileExists(PieceName(stem, digits, 1))) return std::nullopt;
    TByteSplitFault fault;
    std::vector<std::int64_t> sizes;
    for (std::size_t n = 1; n <= count; ++n) {
        const std::string piece = PieceName(stem, digits, n);
        if (!FileExists(piece)) {
            fault.Problem = "piece " + ExtractFileName(piece) + " of " + std::to_string(count) + " is missing";
            return fault;
        }
        fault.Before.push_back(piece);
        sizes.push_back(Platform::FileSize(piece));
    }
    // Every piece but the last has the set's size: the one most of them have.
    std::int64_t common = sizes[0];
    std::size_t most = 0;
    for (std::int64_t size : sizes) {
        // The last piece is not counted, as it may be shorter. Sizes 100, 100, 60, 100, 40 give
        // 100 three times, so piece 3 is reported as cut short and the last one passes. On a tie
        // the earliest size stays, because only a larger count replaces it.
        const auto n = std::size_t(std::count(sizes.begin(), sizes.end() - 1, size));
        if (n > most) most = n, common = size;
    }
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        if (sizes[k] == common || (k + 1 == sizes.size() && sizes[k] < common)) continue;
        fault.Problem = "piece " + ExtractFileName(fault.Before[k]) + " has " + std::to_string(sizes[k]) +
                        " bytes where the others have " + std::to_string(common) +
                        (sizes[k] < common ? " (cut short)" : " (too long)");
        // The faulty piece itself stays in the list, while a missing piece ends the list before
        // it.
        fault.Before.resize(k + 1);
        return fault;
    }
    return std::nullopt;
}

std::string MissingFirstPiece(const std::string& name) {
    std::string stem;
    std::size_t digits = 0;
    if (!SplitPieceName(name, stem, digits)) return {};
    std::string first = PieceName(stem, digits, 1);
    return first != name && !Platform::PathExists(first) ? first : std::string();
}

// Needs at least one piece, since the base class opens the last. Sizes 100, 100, 40 give the
// starts 0, 100, 200 and a total of 240.
TJoinedFileStream::TJoinedFileStream(const std::vector<std::string>& pieces)
    : TFileStream(pieces.back(), Platform::TFileAccess::faRead), FNames(pieces) {
    for (const std::string& p : pieces) {
        FStarts.push_back(FSize);
        std::int64_t size = Platform::FileSize(p);
        if (size < 0) throw EFOpenError("Cannot open file \"" + p + "\". " + Platform::LastErrorText());
        FSize += size;
    }
}

// Call with FLock held: the returned piece is closed as soon as another index is asked for.
TFileStream& TJoinedFileStream::Piece(std::size_t index) {
    if (!FOpen || FOpenIndex != index) {
        // Closed first, so two pieces are not open at once; if the open below throws, FOpen stays
        // empty and the next call tries again.
        FOpen.reset();
        FOpen = std::make_unique<TFileStream>(FNames[index], Platform::TFileAccess::faRead);
        FOpenIndex = index;
    }
    return *FOpen;
}

void TJoinedFileStream::SetSize(std::int64_t) { throw EStreamError("Stream write error"); }

std::int32_t TJoinedFileStream::Write(const void*, std::int32_t) { return 0; }

std::int32_t TJoinedFileStream::Read(void* buffer, std::int32_t count) {
    // FPos is read and moved outside FLock, so Read and Seek need a single caller at a time,
    // unlike ReadAt.
    auto n = std::int32_t(ReadAt(buffer, count, FPos));
    FPos += n;
    return n;
}

std::int64_t TJoinedFileStream::ReadAt(void* buffer, std::int64_t count, std::int64_t offset) {
    std::lock_guard<std::mutex> guard(FLock);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t total = 0;
    while (count > 0 && offset >= 0 && offset < FSize) {
        // The piece is the last one starting at or before offset. With starts 0, 100, 200, offset
        // 150 gives piece 1, 50 bytes left in it and a read at its own offset 50. An empty piece
        // shares its start with the next and is passed over.
        auto at = std::size_t(std::upper_bound(FStarts.begin(), FStarts.end(), offset) - FStarts.begin() - 1);
        std::int64_t left = (at + 1 < FStarts.size() ? FStarts[at + 1] : FSize) - offset;
        std::int64_t n = Piece(at).ReadAt(out + total, std::min(count, left), offset - FStarts[at]);
        if (n <= 0) break;  // a piece shrank under us
        offset += n;
        total += n;
        count -= n;
    }
    return total;
}

std::int64_t TJoinedFileStream::Seek(std::int64_t offset, int origin) {
    if (origin < 0 || origin > 2) throw Exception("Invalid seek origin (" + std::to_string(origin) + ")");
    std::int64_t base = origin == 0 ? 0 : origin == 1 ? FPos : FSize;
    // A target that overflows or is negative leaves the position alone. One past the end is
    // accepted, and Read then returns 0.
    if (offset > INT64_MAX - base || base + offset < 0) return -1;
    FPos = base + offset;
    return FPos;
}
