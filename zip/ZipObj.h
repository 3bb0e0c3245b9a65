#pragma once

// The ZIP records as they lie on disk, the entry and end-of-directory records
// the engine keeps in memory, and the sorted list that orders entries.
// Everything read from an archive is outside input: the readers check every
// length against what is there and report failure with false.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Containers.h"
#include "GeneralFlags.h"
#include "Streams.h"

constexpr std::uint32_t CentralHeaderSig = 0x02014B50;
constexpr std::uint32_t LocalHeaderSig = 0x04034B50;
constexpr std::uint32_t EndCentralSig = 0x06054B50;
constexpr std::uint32_t Zip64EndSig = 0x06064B50;
constexpr std::uint32_t Zip64LocatorSig = 0x07064B50;
constexpr std::uint32_t DataDescriptorSig = 0x08074B50;
constexpr std::uint8_t LocalSigBytes[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::uint8_t EndSigFirstByte = 0x50;

constexpr std::uint16_t Zip64ExtraId = 0x0001;
constexpr std::uint16_t UnicodePathExtraId = 0x7075;
constexpr std::uint16_t AesExtraId = 0x9901;

// External attributes: the DOS folder bit, and the Unix file type in the
// high 16 bits of entries made on Unix.
constexpr std::uint32_t DosFolderAttribute = 0x10;
constexpr std::uint32_t UnixTypeMask = 0170000;
constexpr std::uint32_t UnixFolderType = 0040000;
constexpr std::uint32_t UnixLinkType = 0120000;

// Longest archive comment plus the end record: how far from the end it can lie.
constexpr std::int64_t MaxEndSearch = 22 + 65535;

inline std::uint16_t GetU16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
    return std::uint64_t(GetU32(p)) | std::uint64_t(GetU32(p + 4)) << 32;
}

// Each Parse takes exactly Size bytes.
// Reads until count bytes arrived or the stream has no more; returns the count.
std::int64_t ReadUpTo(TStream& stream, void* buffer, std::int64_t count);
// Letters a to z only: names and extensions compare this way, whatever the locale.

struct TLocalHeaderRec {
    static constexpr int Size = 30;
    std::uint32_t Signature = 0;
    std::uint16_t VersionNeeded = 0;
    std::uint16_t GeneralFlags = 0;
    std::uint16_t CompressionMethod = 0;
    std::uint16_t LastModTime = 0;
    std::uint16_t LastModDate = 0;
    std::uint32_t Crc32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
    std::uint16_t FileNameLength = 0;
    std::uint16_t ExtraFieldLength = 0;
    static TLocalHeaderRec Parse(const std::uint8_t* p);
};

struct TCentralHeaderRec {
    static constexpr int Size = 46;
    std::uint32_t Signature = 0;
    std::uint16_t VersionMadeBy = 0;
    std::uint16_t VersionNeeded = 0;
    std::uint16_t GeneralFlags = 0;
    std::uint16_t CompressionMethod = 0;
    std::uint16_t LastModTime = 0;
    std::uint16_t LastModDate = 0;
    std::uint32_t Crc32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
    std::uint16_t FileNameLength = 0;
    std::uint16_t ExtraFieldLength = 0;
    std::uint16_t FileCommentLength = 0;
    std::uint16_t DiskNumberStart = 0;
    std::uint16_t InternalAttributes = 0;
    std::uint32_t ExternalAttributes = 0;
    std::uint32_t LocalHeaderOffset = 0;
    static TCentralHeaderRec Parse(const std::uint8_t* p);
};

struct TEndOfCentralRec {
    static constexpr int Size = 22;
    std::uint32_t Signature = EndCentralSig;
    std::uint16_t ThisDisk = 0;
    std::uint16_t CentralStartDisk = 0;
    std::uint16_t EntriesOnDisk = 0;
    std::uint16_t EntryTotal = 0;
    std::uint32_t CentralSize = 0;
    std::uint32_t CentralOffset = 0;
    std::uint16_t CommentLength = 0;
    static TEndOfCentralRec Parse(const std::uint8_t* p);
};

struct TZip64LocatorRec {
    static constexpr int Size = 20;
    std::uint32_t Signature = Zip64LocatorSig;
    std::uint32_t Zip64EndDisk = 0;
    std::uint64_t Zip64EndOffset = 0;
    std::uint32_t TotalDisks = 1;
    static TZip64LocatorRec Parse(const std::uint8_t* p);
};

struct TZip64EndRec {
    static constexpr int Size = 56;  // the part we read
    std::uint32_t Signature = Zip64EndSig;
    std::uint64_t RecordSize = 44;
    std::uint16_t VersionMadeBy = 45;
    std::uint16_t VersionNeeded = 45;
    std::uint32_t ThisDisk = 0;
    std::uint32_t CentralStartDisk = 0;
    std::uint64_t EntriesOnDisk = 0;
    std::uint64_t EntryTotal = 0;
    std::uint64_t CentralSize = 0;
    std::uint64_t CentralOffset = 0;
    static TZip64EndRec Parse(const std::uint8_t* p);
};

// The Zip64 extra block with every value present.
struct TZip64InfoRec {
    static constexpr int Size = 32;
    std::uint16_t HeaderId = Zip64ExtraId;
    std::uint16_t DataSize = 0;
    std::uint64_t UncompressedSize = 0;
    std::uint64_t CompressedSize = 0;
    std::uint64_t LocalHeaderOffset = 0;
    std::uint32_t DiskStart = 0;
    static TZip64InfoRec Parse(const std::uint8_t* p);
};

struct TDataDescriptorRec {
    static constexpr int Size = 16;
    std::uint32_t Signature = DataDescriptorSig;
    std::uint32_t Crc32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
};

// The WinZip AES extra block (7 bytes after its header).
struct TAesExtraRec {
    static constexpr int Size = 7;
    std::uint16_t VendorVersion = 0;  // 1: AE-1 (with CRC), 2: AE-2 (without)
    std::uint16_t VendorId = 0;       // "AE"
    std::uint8_t Strength = 0;        // 1, 2, 3: 128, 192, 256-bit keys
    std::uint16_t Method = 0;         // the method of the data under the cipher
    static TAesExtraRec Parse(const std::uint8_t* p);
};
// The AES block of an extra field, when one is there whole.
std::optional<TAesExtraRec> FindAesExtra(const std::uint8_t* p, std::size_t n);

constexpr std::uint16_t NtfsExtraId = 0x000A;
constexpr std::uint16_t ExtendedTimeExtraId = 0x5455;
constexpr std::uint16_t InfoZipUnixExtraId = 0x5855;
// The modification time an extra field gives as an exact instant (seconds
// since 1970, UTC): the extended timestamp, else the NTFS times, else the
// old Info-ZIP Unix block.
// fromNtfs (if given) tells whether the time came from the NTFS block, which
// zipinfo does not show.
std::optional<std::int64_t> FindModTimeExtra(const std::uint8_t* p, std::size_t n, bool* fromNtfs = nullptr);

enum class TOEMConvert : std::uint8_t { oemAlways, oemNever, oemFlexible };

// A calendar-valid MS-DOS stamp (some writers store day 0 or month 13).
bool IsValidDosDateTime(std::uint32_t dosDateTime);

// One archive entry.
class TZipHeaderInfo : public TPersistent {
public:
    // Opens the next piece of a split archive and replaces the stream.
    using TNextPartFn = std::function<void(TZipHeaderInfo&, TStream*&)>;

    TZipHeaderInfo() { Clear(); }
    // A value like any other (the directory builds one when asked for an
    // entry); the reader settings (FOEMConvert, FOEMCodePage) are copied too.
    TZipHeaderInfo(const TZipHeaderInfo& other) : TPersistent() {
        Clear();
        FOEMConvert = other.FOEMConvert;
        FOEMCodePage = other.FOEMCodePage;
        Assign(other);
    }
    TZipHeaderInfo& operator=(const TZipHeaderInfo& other) {
        Assign(other);
        return *this;
    }
    ~TZipHeaderInfo() override = default;

    std::string ClassName() const override { return "TZipHeaderInfo"; }
    void Assign(const TPersistent& source) override;

    void Clear();

    std::int64_t CompressedSize() const;
    void SetCompressedSize(std::int64_t v);
    std::int64_t UncompressedSize() const;
    void SetUncompressedSize(std::int64_t v);
    std::int64_t LocalHeaderOffset() const;
    void SetLocalHeaderOffset(std::int64_t v);
    std::int64_t DiskStart() const;
    void SetDiskStart(std::int64_t v);

    bool Encrypted() const { return FGeneralFlags & FlagEncrypted; }
    bool HasDataDescriptor() const { return FGeneralFlags & FlagDataDescriptor; }
    bool HasComment() const { return FCommentLength != 0; }
    bool IsFolder() const { return FFileName.empty(); }
    std::uint8_t HostOS() const { return std::uint8_t(FVersionMadeBy >> 8); }
    // Made on Unix with the file type of a symbolic link: the data is its target.
    bool IsSymlink() const;

    const std::string& FileName() const { return FFileName; }
    void SetFileName(std::string_view name);
    const std::string& Directory() const { return FDirectory; }
    void SetDirectory(std::string_view dir);
    // FDirectory + FFileName, backslashes as stored.
    std::string StoredName() const { return FDirectory + FFileName; }
    // Splits at the last "\".
    void SetStoredName(std::string_view name);

    // Null until loaded or set.
    const std::string* Comment() const { return FComment ? &*FComment : nullptr; }
    void SetComment(std::optional<std::string_view> text);

    void SetFromCentral(const TCentralHeaderRec& rec, std::string_view name);
    void SetFromLocal(const TLocalHeaderRec& rec, std::string_view name);

    // Reads one header at the stream's position; leaves the stream just after
    // the name. On false the stream is back where the header began.
    bool ReadCentralHeader(TStream*& stream, const TNextPartFn& nextPart);
    bool ReadLocalHeader(TStream& stream);
    // Reads FCentralExtraLength bytes and takes the Zip64 values from them.
    void ReadZip64Extra(TStream& stream);
    void ConvertOEMName(std::string& name) const;

    // The stamp as a sortable value; 0 when it is no calendar date.
    std::uint32_t TimestampKey() const {
        return IsValidDosDateTime(FDosDateTime) ? FDosDateTime : 0;
    }
    std::int64_t Rate() const;

    std::uint16_t FVersionMadeBy;
    std::uint16_t FVersionNeeded;
    std::uint16_t FGeneralFlags;
    std::uint16_t FCompressionMethod;
    std::uint32_t FDosDateTime;
    std::uint32_t FCRC32;
    std::uint32_t FCompressedSize;
    std::uint32_t FUncompressedSize;
    std::uint16_t FNameLength;
    std::uint16_t FCentralExtraLength;
    std::uint16_t FLocalExtraLength;
    std::uint16_t FCommentLength;
    std::uint16_t FDiskStart;
    std::uint16_t FInternalAttributes;
    std::uint32_t FExternalAttributes;
    std::uint32_t FLocalHeaderOffset;
    std::int64_t FCentralHeaderPos;
    std::string FFileName;
    std::string FDirectory;
    std::unique_ptr<TZip64InfoRec> FZip64Info;
    std::optional<std::string> FComment;
    // From the central header (the local one after a recovery scan).
    std::optional<TAesExtraRec> FAes;
    // CRC-32 of the name's bytes as stored: the local header's are checked
    // against it.
    std::optional<std::uint32_t> FRawNameCrc;
    // The exact modification time from the extra field, when it has one.
    std::optional<std::int64_t> FUnixTime;
    bool FUnixTimeFromNtfs = false;  // no extended timestamp, an NTFS block
    // The modification time as a DOS stamp in local time: what the file gets.
    std::uint32_t LocalDosDateTime() const;
    bool FSelected;
    TOEMConvert FOEMConvert;
    std::int64_t FExtraFieldPos = 0;
    std::uint16_t FExtraFieldLength = 0;
    std::uint16_t FZip64ExtraLength = 0;
    // Legacy names convert from this iconv code page.
    std::string FOEMCodePage = "CP936";

private:
    TZip64InfoRec& Zip64();
    // A field at its all-ones value stands for its Zip64 value: the pair is
    // read and stored as one 64-bit value.
    template <class Narrow, class Wide>
    std::int64_t WideValue(Narrow narrow, Wide TZip64InfoRec::*wide) const;
    template <class Narrow, class Wide>
    void SetWideValue(Narrow& narrow, Wide TZip64InfoRec::*wide, std::int64_t v);
    void ParseCentralExtra(const std::uint8_t* p, std::size_t n);
    // The name a Unicode Path block gives for rawName, if one matches.
    static std::optional<std::string> UnicodePathName(const std::uint8_t* p, std::size_t n,
                                                      std::string_view rawName);
    // The raw name becomes the stored name, in place.
    void DecodeName(std::string& name, std::uint16_t flags, bool hostIsDos,
                    const std::optional<std::string>& unicodeName) const;
};

// The end of the central directory with its Zip64 records.
class TEndCentral : public TPersistent {
public:
    TEndCentral() { Clear(); }
    ~TEndCentral() override = default;

    std::string ClassName() const override { return "TEndCentral"; }
    void Assign(const TPersistent& source) override;

    void Clear();

    std::int64_t ThisDisk() const;
    void SetThisDisk(std::int64_t v);
    std::int64_t CentralStartDisk() const;
    std::int64_t EntryTotal() const;
    void SetEntryTotal(std::int64_t v);
    std::int64_t CentralOffset() const;
    void SetCentralOffset(std::int64_t v);
    std::int64_t CentralSize() const;

    bool HasComment() const { return FEndRec.CommentLength != 0; }
    const std::string* Comment() const { return FComment ? &*FComment : nullptr; }
    void SetComment(std::string_view text);

    bool ReadEndRecord(TStream& stream);

    TEndOfCentralRec FEndRec;
    std::optional<std::string> FComment;
    std::int64_t FCommentPos = 0;
    bool FDirty = false;
    std::unique_ptr<TZip64EndRec> FZip64End;
    std::unique_ptr<TZip64LocatorRec> FZip64Locator;
    // Where the end record (or the Zip64 end record) begins: the directory
    // should end there, which reveals bytes put in front of the archive.
    std::int64_t FEndRecPos = 0;
    std::int64_t FZip64EndPos = -1;
    // Bytes after the record taken (and its comment) that hold a later end
    // record the directory disagrees with: not part of the archive.
    std::int64_t FSkippedBytes = 0;

private:
    TZip64EndRec& Zip64End();
    // The end record at buf[at] (buf read from bufPos); whether the
    // directory it describes can end where it lies.
    bool TakeEndRecord(TStream& stream, const std::vector<std::uint8_t>& buf, std::int64_t at,
                       std::int64_t bufPos);
};

enum class TZipSortMode : std::uint8_t {
    ByName,
    ByFileName,
    ByDirectoryName,
    ByDate,
    ByCompressedSize,
    ByUnCompressedSize,
    ByRate,
    ByNone
};

// part as a percentage of whole, halves to even, 0 to 100.
std::int64_t RateOf(std::int64_t part, std::int64_t whole);

// ASCII letters folded, other bytes unsigned, a prefix first.
int CompareFoldedText(std::string_view a, std::string_view b);

// One entry as the directory keeps it: fixed-size fields (the values of
// TZipHeaderInfo), the name in the directory's store, what few entries have
// (Zip64 values, AES, a comment) in a side record.
struct TZipEntryRec {
    static constexpr std::uint32_t NoExtras = 0xFFFFFFFF;
    enum : std::uint8_t { bSelected = 1, bRawNameCrc = 2, bUnixTime = 4, bNtfsTime = 8 };
    std::int64_t UnixTime;
    std::uint32_t NameAt;
    std::uint32_t NameSize;
    std::uint32_t DosDateTime;
    std::uint32_t Crc32;
    std::uint32_t CompressedSize;  // all ones: the Zip64 value is in the extras
    std::uint32_t UncompressedSize;
    std::uint32_t LocalHeaderOffset;
    std::uint32_t ExternalAttributes;
    std::uint32_t RawNameCrc;
    std::uint32_t ExtrasAt;
    std::uint16_t VersionMadeBy;
    std::uint16_t VersionNeeded;
    std::uint16_t GeneralFlags;
    std::uint16_t CompressionMethod;
    std::uint16_t NameLength;
    std::uint16_t CentralExtraLength;
    std::uint16_t LocalExtraLength;
    std::uint16_t CommentLength;
    std::uint16_t DiskStart;
    std::uint16_t InternalAttributes;
    std::uint8_t Bits;
};

// The entries of an archive: one packed record each in archive order, every
// name once in one store. A TZipHeaderInfo is built only when one is asked
// for; the hot fields are read straight from the records.
class TZipDirectory {
public:
    std::int32_t Count() const { return std::int32_t(FRecs.size()); }
    bool Empty() const { return FRecs.empty(); }
    // Room for entries and their names, so that a large directory is not
    // copied while it grows.
    void Reserve(std::size_t entries, std::size_t nameBytes);
    std::int32_t Add(const TZipHeaderInfo& h);
    // Builds entry i into h; the reader settings of h stay.
    void Get(std::int32_t i, TZipHeaderInfo& h) const;
    // Entry i takes the values of h.
    void Put(std::int32_t i, const TZipHeaderInfo& h);

    const TZipEntryRec& Rec(std::int32_t i) const { return FRecs[std::size_t(i)]; }
    // Backslashes as stored.
    std::string_view StoredName(std::int32_t i) const {
        const TZipEntryRec& r = Rec(i);
        return std::string_view(FNames).substr(r.NameAt, r.NameSize);
    }
    bool IsFolder(std::int32_t i) const {
        const std::string_view n = StoredName(i);
        return n.empty() || n.back() == '\\';
    }
    bool Selected(std::int32_t i) const { return Rec(i).Bits & TZipEntryRec::bSelected; }
    void SetSelected(std::int32_t i, bool v);
    void SetCentralExtraLength(std::int32_t i, std::uint16_t n) { FRecs[std::size_t(i)].CentralExtraLength = n; }
    std::int64_t CompressedSize(std::int32_t i) const;
    std::int64_t UncompressedSize(std::int32_t i) const;
    std::int64_t LocalHeaderOffset(std::int32_t i) const;
    std::int64_t DiskStart(std::int32_t i) const;
    bool AnyZip64() const { return FAnyZip64; }

    // Null until loaded or set.
    const std::string* Comment(std::int32_t i) const;
    void SetComment(std::int32_t i, std::optional<std::string_view> text);
    // Where the entry's central header lies (kept for entries with a comment).
    std::int64_t CentralHeaderPos(std::int32_t i) const;

    // Puts the records in archive order (disk, then local header offset),
    // equal keys as they came.
    void SortToArchiveOrder();
    // The entry at (disk, offset), if any; the records must be in archive order.
    std::optional<std::int32_t> FindAt(std::int64_t disk, std::int64_t offset) const;
    // The indexes of the entries in mode's order: what adding them one by
    // one to a TSortedZip of that mode (duplicates accepted) gives.
    std::vector<std::int32_t> Order(TZipSortMode mode) const;

private:
    struct TExtras {
        std::optional<TZip64InfoRec> Zip64;
        std::optional<TAesExtraRec> Aes;
        std::optional<std::string> Comment;
        std::int64_t CentralHeaderPos = 0;
    };
    void Pack(const TZipHeaderInfo& h, TZipEntryRec& r);
    TExtras& ExtrasOf(TZipEntryRec& r);
    const TExtras* ExtrasOf(const TZipEntryRec& r) const {
        return r.ExtrasAt == TZipEntryRec::NoExtras ? nullptr : &FExtras[r.ExtrasAt];
    }
    std::int64_t Wide(std::uint32_t narrow, std::uint64_t TZip64InfoRec::*wide, const TZipEntryRec& r) const;
    std::uint32_t StoreName(std::string_view dir, std::string_view file);

    std::vector<TZipEntryRec> FRecs;
    std::string FNames;
    std::vector<TExtras> FExtras;
    bool FAnyZip64 = false;
};

class TSortedZip : public TSortedObjectList {
public:
    explicit TSortedZip(TDuplicateRule rule) : TSortedObjectList(rule) {}

    std::string ClassName() const override { return "TSortedZip"; }

    std::int32_t Add(TPersistent* item) override;
    int Compare(const TPersistent* first, const TPersistent* second) const override;

    TZipHeaderInfo* Entry(std::int32_t index) const {
        return static_cast<TZipHeaderInfo*>(Items(index));
    }

    // Adds every item in the order that adding them one by one would give,
    // in n log n.
    void AddAll(const std::vector<TZipHeaderInfo*>& items);
    // Takes items already in this list's order (the caller checked).
    void AppendSorted(const std::vector<TZipHeaderInfo*>& items);
    void AppendSorted(std::vector<std::unique_ptr<TZipHeaderInfo>> items);

    TZipSortMode FSortBy = TZipSortMode::ByNone;
    bool FHasZip64 = false;
};
