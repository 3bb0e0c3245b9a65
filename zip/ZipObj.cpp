/*
 * Turns the on-disk records of a ZIP archive into entry objects and keeps those entries in lists
 * that can be sorted. Raw bytes go through the Parse functions into plain records, which
 * TZipHeaderInfo takes over together with the decoded name and the values found in the extra
 * field. TEndCentral searches backwards for the end record that tells where the directory lies.
 * TSortedZip orders header objects, while TZipDirectory packs the same data into compact records
 * with shared name storage and unpacks them with Get. Throughout, a narrow field at its all-ones
 * value means that the real number sits in a Zip64 record, so the narrow fields must be set before
 * the Zip64 values are parsed.
 */
#include "ZipObj.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "Crc32.h"
#include "Helpers.h"
#include "Platform.h"

namespace {

// Zip64 values are 64-bit unsigned; ours are signed and get added to
// positions, so a lying value is held far below the overflow.
constexpr std::int64_t MaxZipValue = std::int64_t(1) << 62;

// The comparison is made unsigned, before the cast. A stored value of 0xFFFFFFFFFFFFFFFF would
// turn into -1 if it were cast first; here it becomes 2^62 and still reads as "very large".
std::int64_t Clamp64(std::uint64_t v) {
    return v > std::uint64_t(MaxZipValue) ? MaxZipValue : std::int64_t(v);
}

// s becomes v: within its capacity a plain copy, which names of a few dozen
// bytes, copied for every entry, notice.
void AssignBytes(std::string& s, std::string_view v) {
    s.resize(v.size());
    // An empty view may carry a null pointer, which memmove must not be given even for zero bytes.
    if (!v.empty()) std::memmove(s.data(), v.data(), v.size());  // v may lie in s
}

// The loop variable is unsigned on purpose: where char is signed, a byte such as 0xE9 would be
// negative and the test against 0x80 would miss it. An empty text counts as ASCII.
bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Compares the texts a1+a2 and b1+b2 without building them.
int CompareFoldedPair(std::string_view a1, std::string_view a2, std::string_view b1,
                      std::string_view b2) {
    // Index i runs over the joined texts, moving into the second part once the first is used up,
    // so "a\" + "b" equals "A\b" + "". Folded bytes are compared unsigned, which puts non-ASCII
    // bytes behind ASCII ones. If one text is the beginning of the other, the shorter comes first.
    std::size_t na = a1.size() + a2.size();
    std::size_t nb = b1.size() + b2.size();
    std::size_t n = std::min(na, nb);
    for (std::size_t i = 0; i < n; ++i) {
        auto ca = std::uint8_t(UpperAscii(i < a1.size() ? a1[i] : a2[i - a1.size()]));
        auto cb = std::uint8_t(UpperAscii(i < b1.size() ? b1[i] : b2[i - b1.size()]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// Reduces a 64-bit difference to -1, 0 or 1. A plain cast to int could lose the high bits, so that
// a difference of 2^32 would read as equal.
int SignOf(std::int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

// Gives part as a whole percentage of whole. An empty or negative whole gives 0, and a part at
// least as large as the whole gives 100, so data that grew when compressed does not exceed 100.
std::int64_t RateOf(std::int64_t part, std::int64_t whole) {
    if (whole <= 0) return 0;
    if (part >= whole) return 100;
    // part * 100 / whole, halves to even; sizes beyond 2^56 (lying ones) are
    // scaled down first so that nothing overflows.
    while (whole >= (std::int64_t(1) << 56)) {
        // Shifting both numbers by the same amount keeps their ratio: a whole of 2^62 becomes 2^54
        // in one pass. Once whole is below 2^56, part is too, and part * 100 stays below 2^63.
        part >>= 8;
        whole >>= 8;
    }
    std::int64_t num = part * 100;
    std::int64_t q = num / whole;
    // Doubling the remainder compares it with one half without fractions. For 1 of 8, 100 / 8 is
    // 12 with remainder 4: an exact half, and 12 is even, so it stays. For 3 of 8, 300 / 8 is 37
    // with remainder 4: 37 is odd, so the result is 38.
    std::int64_t twice = (num % whole) * 2;
    if (twice > whole || (twice == whole && (q & 1))) ++q;
    return std::min<std::int64_t>(q, 100);
}

// Keeps asking until count bytes have arrived, because one Read may deliver fewer than requested.
// A result of zero or less ends the loop, so the end of the data and a failed read look alike;
// callers detect both by comparing the returned number with the one they wanted.
std::int64_t ReadUpTo(TStream& stream, void* buffer, std::int64_t count) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::int64_t got = 0;
    while (got < count) {
        // Read works with 32-bit counts, so a larger request is split into pieces of at most 1
        // GiB.
        std::int32_t n = stream.Read(p + got, std::int32_t(std::min<std::int64_t>(count - got, 1 << 30)));
        if (n <= 0) break;
        got += n;
    }
    return got;
}

// ---- on-disk records -------------------------------------------------------

TLocalHeaderRec TLocalHeaderRec::Parse(const std::uint8_t* p) {
    // p must offer 30 bytes. Fields are read one by one at fixed offsets because the disk layout
    // has no padding, for example a 32-bit CRC at offset 14. The signature is stored but not
    // checked here; ReadLocalHeader compares it before parsing.
    TLocalHeaderRec r;
    r.Signature = GetU32(p);
    r.VersionNeeded = GetU16(p + 4);
    r.GeneralFlags = GetU16(p + 6);
    r.CompressionMethod = GetU16(p + 8);
    r.LastModTime = GetU16(p + 10);
    r.LastModDate = GetU16(p + 12);
    r.Crc32 = GetU32(p + 14);
    r.CompressedSize = GetU32(p + 18);
    r.UncompressedSize = GetU32(p + 22);
    r.FileNameLength = GetU16(p + 26);
    r.ExtraFieldLength = GetU16(p + 28);
    return r;
}

// Needs 46 readable bytes. The lengths at 28, 30 and 32 describe the name, extra field and comment
// that follow the fixed part in that order. As with the other Parse functions, the bytes are taken
// over without any judgement of their values.
TCentralHeaderRec TCentralHeaderRec::Parse(const std::uint8_t* p) {
    TCentralHeaderRec r;
    r.Signature = GetU32(p);
    r.VersionMadeBy = GetU16(p + 4);
    r.VersionNeeded = GetU16(p + 6);
    r.GeneralFlags = GetU16(p + 8);
    r.CompressionMethod = GetU16(p + 10);
    r.LastModTime = GetU16(p + 12);
    r.LastModDate = GetU16(p + 14);
    r.Crc32 = GetU32(p + 16);
    r.CompressedSize = GetU32(p + 20);
    r.UncompressedSize = GetU32(p + 24);
    r.FileNameLength = GetU16(p + 28);
    r.ExtraFieldLength = GetU16(p + 30);
    r.FileCommentLength = GetU16(p + 32);
    r.DiskNumberStart = GetU16(p + 34);
    r.InternalAttributes = GetU16(p + 36);
    r.ExternalAttributes = GetU32(p + 38);
    r.LocalHeaderOffset = GetU32(p + 42);
    return r;
}

// Needs 22 readable bytes; the archive comment of CommentLength bytes comes directly behind them.
// The 16-bit counts and 32-bit positions may hold all ones, which TEndCentral's getters resolve
// through the Zip64 end record.
TEndOfCentralRec TEndOfCentralRec::Parse(const std::uint8_t* p) {
    TEndOfCentralRec r;
    r.Signature = GetU32(p);
    r.ThisDisk = GetU16(p + 4);
    r.CentralStartDisk = GetU16(p + 6);
    r.EntriesOnDisk = GetU16(p + 8);
    r.EntryTotal = GetU16(p + 10);
    r.CentralSize = GetU32(p + 12);
    r.CentralOffset = GetU32(p + 16);
    r.CommentLength = GetU16(p + 20);
    return r;
}

// Needs 20 readable bytes. Zip64EndOffset is a position taken from the archive itself, so
// TakeEndRecord compares it with the stream size before seeking there.
TZip64LocatorRec TZip64LocatorRec::Parse(const std::uint8_t* p) {
    TZip64LocatorRec r;
    r.Signature = GetU32(p);
    r.Zip64EndDisk = GetU32(p + 4);
    r.Zip64EndOffset = GetU64(p + 8);
    r.TotalDisks = GetU32(p + 16);
    return r;
}

// Needs 56 readable bytes. TakeEndRecord passes a zero-filled buffer, so a record that is cut
// short parses to zeros in the part that did not arrive.
TZip64EndRec TZip64EndRec::Parse(const std::uint8_t* p) {
    TZip64EndRec r;
    r.Signature = GetU32(p);
    r.RecordSize = GetU64(p + 4);
    r.VersionMadeBy = GetU16(p + 12);
    r.VersionNeeded = GetU16(p + 14);
    r.ThisDisk = GetU32(p + 16);
    r.CentralStartDisk = GetU32(p + 20);
    r.EntriesOnDisk = GetU64(p + 24);
    r.EntryTotal = GetU64(p + 32);
    r.CentralSize = GetU64(p + 40);
    r.CentralOffset = GetU64(p + 48);
    return r;
}

// Expects the block in its full form, with all four values at fixed places, and reads 32 bytes.
// Central headers may leave values out, so they go through ParseCentralExtra instead.
TZip64InfoRec TZip64InfoRec::Parse(const std::uint8_t* p) {
    TZip64InfoRec r;
    r.HeaderId = GetU16(p);
    r.DataSize = GetU16(p + 2);
    r.UncompressedSize = GetU64(p + 4);
    r.CompressedSize = GetU64(p + 12);
    r.LocalHeaderOffset = GetU64(p + 20);
    r.DiskStart = GetU32(p + 28);
    return r;
}

// The date fills the high 16 bits and the time the low 16. 0x00210000 passes as the first of
// January 1980 at midnight, while 0 fails because its month is 0. Seconds are stored halved: 29
// means 58, and 30 would mean 60, which is refused.
bool IsValidDosDateTime(std::uint32_t v) {
    unsigned day = (v >> 16) & 0x1F;
    unsigned month = (v >> 21) & 0x0F;
    unsigned year = 1980 + ((v >> 25) & 0x7F);
    unsigned sec = (v & 0x1F) * 2;
    unsigned min = (v >> 5) & 0x3F;
    unsigned hour = (v >> 11) & 0x1F;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return false;
    static constexpr unsigned DaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Seven bits of year reach from 1980 to 2107, so the century rules matter here: 2000 has a
    // 29th of February and 2100 has none.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= DaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Needs 7 readable bytes, a size FindAesExtra checks before calling. The single Strength byte puts
// Method at the odd offset 5.
TAesExtraRec TAesExtraRec::Parse(const std::uint8_t* p) {
    TAesExtraRec r;
    r.VendorVersion = GetU16(p);
    r.VendorId = GetU16(p + 2);
    r.Strength = p[4];
    r.Method = GetU16(p + 5);
    return r;
}

namespace {

// Calls found(id, data, size) for each whole block of an extra field until
// it returns true; a block that runs past the field ends the walk.
template <typename TFound>
void FindExtraBlock(const std::uint8_t* p, std::size_t n, TFound found) {
    std::size_t off = 0;
    // off cannot pass n, because a block's size is compared with the remaining bytes before it is
    // added; the unsigned subtraction therefore does not wrap. Fewer than 4 leftover bytes cannot
    // hold an id and a size and are ignored.
    while (n - off >= 4) {
        const std::uint16_t id = GetU16(p + off);
        const std::size_t size = GetU16(p + off + 2);
        off += 4;
        // The size test stands first, so found is called just for blocks that lie wholly inside
        // the field and may read size bytes without a further check.
        if (size > n - off || found(id, p + off, size)) return;
        off += size;
    }
}

}  // namespace

// The first AES block of sufficient size wins; a shorter one is passed over and the walk goes on.
// With n equal to 0 the pointer is not read, so the data pointer of an empty vector will do.
std::optional<TAesExtraRec> FindAesExtra(const std::uint8_t* p, std::size_t n) {
    std::optional<TAesExtraRec> aes;
    FindExtraBlock(p, n, [&](std::uint16_t id, const std::uint8_t* data, std::size_t size) {
        if (id == AesExtraId && size >= std::size_t(TAesExtraRec::Size)) aes = TAesExtraRec::Parse(data);
        return aes.has_value();
    });
    return aes;
}

// ---- TZipHeaderInfo --------------------------------------------------------

void TZipHeaderInfo::Clear() {
    FVersionMadeBy = 45;
    FVersionNeeded = 20;
    FGeneralFlags = 0;
    FCompressionMethod = 8;
    // Zero is no valid DOS date, since its month and day are 0; IsValidDosDateTime rejects it.
    FDosDateTime = 0;
    FCRC32 = 0xFFFFFFFF;
    FCompressedSize = 0;
    FUncompressedSize = 0;
    FNameLength = 0;
    FCentralExtraLength = 0;
    FLocalExtraLength = 0;
    FCommentLength = 0;
    FDiskStart = 0;
    FInternalAttributes = 1;
    FExternalAttributes = 0x20;
    FLocalHeaderOffset = 0;
    FCentralHeaderPos = 0;
    FFileName.clear();
    FDirectory.clear();
    // The optional values have to go as well, or a reused object would answer with the Zip64
    // sizes, comment or time of the entry it held before.
    FZip64Info.reset();
    FComment.reset();
    FAes.reset();
    FRawNameCrc.reset();
    FUnixTime.reset();
    FUnixTimeFromNtfs = false;
    FSelected = false;
    FOEMConvert = TOEMConvert::oemNever;
}

// Creates the record on first use, so merely calling this marks the entry as Zip64: TSortedZip and
// TZipDirectory test whether FZip64Info is set. Code that just wants to read has to look at
// FZip64Info itself.
TZip64InfoRec& TZipHeaderInfo::Zip64() {
    if (!FZip64Info) FZip64Info = std::make_unique<TZip64InfoRec>();
    return *FZip64Info;
}

// An all-ones field without a Zip64 value reads as all ones.
template <class Narrow, class Wide>
std::int64_t TZipHeaderInfo::WideValue(Narrow narrow, Wide TZip64InfoRec::*wide) const {
    // With a Zip64 record, a 32-bit size of 0xFFFFFFFF reads as the wide value, say 5368709120 for
    // 5 GiB. A size of 1000 is returned as it stands, even if the Zip64 record holds something
    // else.
    if (narrow != std::numeric_limits<Narrow>::max() || !FZip64Info) return narrow;
    return Clamp64((*FZip64Info).*wide);
}

template <class Narrow, class Wide>
void TZipHeaderInfo::SetWideValue(Narrow& narrow, Wide TZip64InfoRec::*wide, std::int64_t v) {
    constexpr Narrow AllOnes = std::numeric_limits<Narrow>::max();
    // The limit itself belongs to the wide branch: a size of exactly 0xFFFFFFFF cannot be kept in
    // the narrow field, where that value is the mark. It is stored in the Zip64 record and the
    // narrow field gets the mark.
    if (v >= AllOnes) {
        Zip64().*wide = Wide(v);
        narrow = AllOnes;
    } else {
        // An existing Zip64 record keeps its old number, but WideValue ignores it because the
        // narrow field no longer holds the mark.
        narrow = Narrow(v);
    }
}

std::int64_t TZipHeaderInfo::CompressedSize() const {
    return WideValue(FCompressedSize, &TZip64InfoRec::CompressedSize);
}

void TZipHeaderInfo::SetCompressedSize(std::int64_t v) {
    SetWideValue(FCompressedSize, &TZip64InfoRec::CompressedSize, v);
}

std::int64_t TZipHeaderInfo::UncompressedSize() const {
    return WideValue(FUncompressedSize, &TZip64InfoRec::UncompressedSize);
}

void TZipHeaderInfo::SetUncompressedSize(std::int64_t v) {
    SetWideValue(FUncompressedSize, &TZip64InfoRec::UncompressedSize, v);
}

std::int64_t TZipHeaderInfo::LocalHeaderOffset() const {
    return WideValue(FLocalHeaderOffset, &TZip64InfoRec::LocalHeaderOffset);
}

void TZipHeaderInfo::SetLocalHeaderOffset(std::int64_t v) {
    SetWideValue(FLocalHeaderOffset, &TZip64InfoRec::LocalHeaderOffset, v);
}

std::int64_t TZipHeaderInfo::DiskStart() const {
    return WideValue(FDiskStart, &TZip64InfoRec::DiskStart);
}

// The narrow field has 16 bits here, so the mark is 0xFFFF: disk 65534 is stored directly, disk
// 65535 goes into the Zip64 record.
void TZipHeaderInfo::SetDiskStart(std::int64_t v) {
    SetWideValue(FDiskStart, &TZip64InfoRec::DiskStart, v);
}

// An unchanged name returns early and leaves FNameLength alone. That matters for folders
// recognised by their attribute, whose length does not count the backslash added in memory.
void TZipHeaderInfo::SetFileName(std::string_view name) {
    if (name == FFileName) return;
    FFileName = name;
    FNameLength = std::uint16_t(FDirectory.size() + FFileName.size());
}

// Keeps the rule that FDirectory is either empty or ends in a backslash, so that FDirectory +
// FFileName is the full name. "a\b" becomes "a\b\", and an empty text stays empty instead of
// turning into a lone backslash.
void TZipHeaderInfo::SetDirectory(std::string_view dir) {
    std::string d(dir);
    if (!d.empty() && d.back() != '\\') d += '\\';
    if (d == FDirectory) return;
    FDirectory = std::move(d);
    FNameLength = std::uint16_t(FDirectory.size() + FFileName.size());
}

void TZipHeaderInfo::SetStoredName(std::string_view name) {
    // Names are UTF-8 here, where no trail byte can look like a separator.
    // A colon is an ordinary character ("x 10:00/"); a drive goes later.
    std::size_t cut = name.rfind('\\');
    // The backslash stays with the directory: "a\b.txt" is cut at 1 and split at 2, giving "a\"
    // and "b.txt". "a\" leaves the file name empty, and a name without a backslash leaves the
    // directory empty.
    std::size_t split = cut == std::string_view::npos ? 0 : cut + 1;
    AssignBytes(FDirectory, name.substr(0, split));
    AssignBytes(FFileName, name.substr(split));
    FNameLength = std::uint16_t(name.size());
}

// No text and an empty text differ: the first drops the comment, the second keeps an empty one as
// present. A text beyond 65535 bytes is held whole, but the length field, which has 16 bits, stops
// at 0xFFFF.
void TZipHeaderInfo::SetComment(std::optional<std::string_view> text) {
    if (text) {
        FComment = std::string(*text);
        FCommentLength = std::uint16_t(std::min<std::size_t>(text->size(), 0xFFFF));
    } else {
        FComment.reset();
        FCommentLength = 0;
    }
}

// Expects a name that DecodeName has already treated, with backslashes as separators. Narrow sizes
// and offsets are copied with their marks; the Zip64 values behind them come from
// ParseCentralExtra, which has to run afterwards.
void TZipHeaderInfo::SetFromCentral(const TCentralHeaderRec& rec, std::string_view name) {
    FVersionMadeBy = rec.VersionMadeBy;
    FVersionNeeded = rec.VersionNeeded;
    FGeneralFlags = rec.GeneralFlags;
    FCompressionMethod = rec.CompressionMethod;
    // With the date in the high half, comparing two of these numbers compares the dates first and
    // then the times.
    FDosDateTime = ClampDosDateTime(std::uint32_t(rec.LastModDate) << 16 | rec.LastModTime);
    FCRC32 = rec.Crc32;
    FCompressedSize = rec.CompressedSize;
    FUncompressedSize = rec.UncompressedSize;
    FCentralExtraLength = rec.ExtraFieldLength;
    FCommentLength = rec.FileCommentLength;
    FDiskStart = rec.DiskNumberStart;
    FInternalAttributes = rec.InternalAttributes;
    FExternalAttributes = rec.ExternalAttributes;
    FLocalHeaderOffset = rec.LocalHeaderOffset;
    FCentralHeaderPos = 0;
    // Old DOS and Windows tools mark a folder by its attribute alone ("def",
    // not "def/"); an entry that holds data or says it is a Unix file is none.
    const std::uint32_t unixType = (rec.ExternalAttributes >> 16) & UnixTypeMask;
    // The upper half of the external attributes carries a Unix mode when the host is 3. Such an
    // entry counts as a folder here if its type bits are empty or say folder; a regular file or a
    // link with the DOS bit set keeps its name.
    if ((rec.ExternalAttributes & DosFolderAttribute) && rec.CompressedSize == 0 && rec.UncompressedSize == 0 &&
        !name.empty() && name.back() != '\\' && (HostOS() != 3 || unixType == 0 || unixType == UnixFolderType))
    {
        SetStoredName(std::string(name) + '\\');
        // SetStoredName has just counted the added backslash. "def" is held as the directory
        // "def\", but its length goes back to 3.
        FNameLength = std::uint16_t(name.size());
    } else
        SetStoredName(name);
}

// The mode bits mean a file type for Unix hosts, so the host is tested first. An entry that counts
// as a folder is not treated as a link, whatever its mode says.
bool TZipHeaderInfo::IsSymlink() const {
    return HostOS() == 3 && ((FExternalAttributes >> 16) & UnixTypeMask) == UnixLinkType && !IsFolder();
}

void TZipHeaderInfo::SetFromLocal(const TLocalHeaderRec& rec, std::string_view name) {
    // A local header has no host, attributes, comment or disk number. These fields are set to zero
    // so that nothing remains of an entry the object described before.
    FVersionMadeBy = 0;
    FVersionNeeded = rec.VersionNeeded;
    FGeneralFlags = rec.GeneralFlags;
    FCompressionMethod = rec.CompressionMethod;
    FDosDateTime = ClampDosDateTime(std::uint32_t(rec.LastModDate) << 16 | rec.LastModTime);
    FCRC32 = rec.Crc32;
    FCompressedSize = rec.CompressedSize;
    FUncompressedSize = rec.UncompressedSize;
    FLocalExtraLength = rec.ExtraFieldLength;
    FCommentLength = 0;
    FDiskStart = 0;
    FInternalAttributes = 0;
    FExternalAttributes = 0;
    FLocalHeaderOffset = 0;
    FCentralHeaderPos = 0;
    SetStoredName(name);
}

// Leaves the name as it is when conversion is off, when it is pure ASCII, or, in flexible mode,
// when the bits 0x0B00 are all set in FVersionMadeBy. The test masks bits and does not compare the
// whole host byte, so any host number that includes those bits matches.
void TZipHeaderInfo::ConvertOEMName(std::string& name) const {
    if (FOEMConvert == TOEMConvert::oemNever) return;
    if (FOEMConvert == TOEMConvert::oemFlexible && (FVersionMadeBy & 0x0B00) == 0x0B00) return;
    if (IsAscii(name)) return;
    std::string out;
    // Converting into a separate string keeps the raw bytes in name if the code page conversion
    // fails.
    if (Platform::ConvertToUtf8(name, FOEMCodePage, out)) name = std::move(out);
}

std::optional<std::string> TZipHeaderInfo::UnicodePathName(const std::uint8_t* p, std::size_t n,
                                                           std::string_view rawName) {
    // rawName must be the bytes as stored, before DecodeName changes them, since the block's CRC
    // was taken over those. A block whose CRC does not match was made for a different name and is
    // skipped. The 5 bytes in front of the text are the version and the CRC.
    std::optional<std::string> name;
    FindExtraBlock(p, n, [&](std::uint16_t id, const std::uint8_t* data, std::size_t size) {
        // Info-ZIP, 7-Zip and WinZip: version 1, CRC-32 of the raw name, UTF-8 name.
        if (id != UnicodePathExtraId || size < 5 || data[0] != 1) return false;
        const auto nameCrc = std::uint32_t(
            crc32(0, reinterpret_cast<const Bytef*>(rawName.data()), uInt(rawName.size())));
        if (GetU32(data + 1) == nameCrc) name = std::string(reinterpret_cast<const char*>(data + 5), size - 5);
        return name.has_value();
    });
    return name;
}

void TZipHeaderInfo::DecodeName(std::string& name, std::uint16_t flags, bool convert,
                                const std::optional<std::string>& unicodeName) const {
    // The order of the tests is the order of precedence: a name flagged as UTF-8 stays as it is,
    // then a matching Unicode name replaces the stored one, and conversion from the OEM code page
    // comes last.
    if (flags & FlagUtf8) {
    } else if (unicodeName) {
        name = *unicodeName;
    } else if (convert) {
        ConvertOEMName(name);
    }
    // A name ends at its first zero byte, as every file system sees it.
    if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    // Slashes are replaced at the end so that this also covers a name taken from the Unicode
    // block. If the last byte is a slash, p reaches end and memchr searches zero bytes, which
    // yields null and ends the loop.
    for (char* p = name.data(), *end = p + name.size(); (p = static_cast<char*>(std::memchr(p, '/', std::size_t(end - p))));)
        *p++ = '\\';
}

// Returns seconds since 1970 from the best source present: the extended timestamp ends the search
// at once, otherwise an NTFS time is preferred to an Info-ZIP Unix time, wherever they stand in
// the field. fromNtfs may be null, and is cleared first so that the early return leaves it false.
std::optional<std::int64_t> FindModTimeExtra(const std::uint8_t* p, std::size_t n, bool* fromNtfs) {
    std::optional<std::int64_t> ntfs, unix1;
    if (fromNtfs) *fromNtfs = false;
    for (std::size_t off = 0; n - off >= 4;) {
        const std::uint16_t id = GetU16(p + off);
        const std::size_t size = GetU16(p + off + 2);
        off += 4;
        if (size > n - off) break;
        const std::uint8_t* b = p + off;
        off += size;
        if (id == ExtendedTimeExtraId) {
            // Flags, then the times they announce, modification first.
            if (size >= 5 && (b[0] & 1)) return std::int64_t(std::int32_t(GetU32(b + 1)));
        } else if (id == NtfsExtraId && !ntfs) {
            // 4 reserved bytes, then tagged attributes; tag 1 holds the
            // modification, access and creation FILETIMEs (100 ns from 1601).
            for (std::size_t at = 4; at + 4 <= size;) {
                const std::uint16_t tag = GetU16(b + at);
                const std::size_t tagSize = GetU16(b + at + 2);
                at += 4;
                if (tagSize > size - at) break;
                if (tag == 1 && tagSize >= 24) {
                    constexpr std::uint64_t TicksPerSecond = 10000000, Epoch1601 = 11644473600;
                    // 116444736000000000 ticks divide to 11644473600 seconds, and the subtraction
                    // gives 0, the start of 1970. Dividing first drops fractions of a second and
                    // makes the number small enough to be signed; earlier times come out negative.
                    ntfs = std::int64_t(GetU64(b + at) / TicksPerSecond) - std::int64_t(Epoch1601);
                    break;
                }
                at += tagSize;
            }
        } else if (id == InfoZipUnixExtraId && size >= 8 && !unix1) {
            // The cast through a signed 32-bit number keeps times before 1970 negative instead of
            // moving them past 2038.
            unix1 = std::int64_t(std::int32_t(GetU32(b + 4)));  // access time, then modification time
        }
    }
    if (fromNtfs) *fromNtfs = ntfs.has_value();
    return ntfs ? ntfs : unix1;
}

// A time from the extra field takes precedence over the DOS one; the platform converts it, so the
// result can differ from the date stored in the header.
std::uint32_t TZipHeaderInfo::LocalDosDateTime() const {
    return FUnixTime ? Platform::DosDateTimeOfUnixTime(*FUnixTime) : FDosDateTime;
}

void TZipHeaderInfo::ParseCentralExtra(const std::uint8_t* p, std::size_t n) {
    // Needs the narrow fields of this entry to be set already, since they decide which values the
    // Zip64 block holds. Unlike FindExtraBlock, it tests the block's size after taking the values,
    // so a block that claims more bytes than the field has still yields those that are there.
    std::size_t off = 0;
    while (n - off >= 4) {
        std::uint16_t id = GetU16(p + off);
        std::size_t size = GetU16(p + off + 2);
        off += 4;
        if (id == Zip64ExtraId) {
            FZip64ExtraLength = std::uint16_t(size + 4);
            std::size_t at = off;
            // Values have no tags and those that are absent leave no gap, so at advances just for
            // a value that was taken. If the offset alone is marked, it is in the first 8 bytes;
            // if both sizes are marked too, it is at byte 16.
            auto take8 = [&](bool wanted, std::uint64_t& into) {
                if (!wanted || n - at < 8) return;
                into = GetU64(p + at);
                at += 8;
            };
            // Zip64() is evaluated as an argument even if the value is not wanted. An entry with a
            // Zip64 block therefore has a Zip64 record afterwards in any case.
            take8(FUncompressedSize == 0xFFFFFFFF, Zip64().UncompressedSize);
            take8(FCompressedSize == 0xFFFFFFFF, Zip64().CompressedSize);
            take8(FLocalHeaderOffset == 0xFFFFFFFF, Zip64().LocalHeaderOffset);
            if (FDiskStart == 0xFFFF && n - at >= 4) {
                Zip64().DiskStart = GetU32(p + at);
                at += 4;
            }
        }
        // Some writers put every value in the block: its declared size, not
        // the values taken, says where the next block starts.
        if (size > n - off) break;
        off += size;
    }
}

// Reads one header from the current position. On success the stream stands at the start of the
// extra field, so the caller still has to pass over extra field and comment. On failure it returns
// false after seeking to the position where reading began. nextPart may replace the stream through
// the reference.
bool TZipHeaderInfo::ReadCentralHeader(TStream*& stream, const TNextPartFn& nextPart) {
    std::int64_t start = stream->Position();
    std::uint8_t raw[TCentralHeaderRec::Size];
    std::int64_t got = ReadUpTo(*stream, raw, sizeof raw);
    // A header can be split between two parts of a multi-part archive. If 20 of its 46 bytes
    // arrive and begin with the right signature, the other 26 are read from the next part into raw
    // + 20. A remainder without the signature is not a header and does not ask for a part.
    bool runsOn = got == 0 || (got < std::int64_t(sizeof raw) && got >= 4 &&
                               GetU32(raw) == CentralHeaderSig);
    if (runsOn && nextPart) {
        nextPart(*this, stream);
        got += ReadUpTo(*stream, raw + got, std::int64_t(sizeof raw) - got);
    }
    if (got < std::int64_t(sizeof raw) || GetU32(raw) != CentralHeaderSig) {
        stream->Seek(start, 0);
        return false;
    }
    TCentralHeaderRec rec = TCentralHeaderRec::Parse(raw);
    // One directory read decodes every header through the same buffers.
    static thread_local std::string name;
    // The contents last until the next call on the same thread; whatever has to outlive it is
    // copied into the object's own fields below.
    static thread_local std::vector<std::uint8_t> extra;
    name.resize(rec.FileNameLength);
    if (ReadUpTo(*stream, name.data(), rec.FileNameLength) < rec.FileNameLength) {
        stream->Seek(start, 0);
        return false;
    }
    std::int64_t extraPos = stream->Position();
    // Zeros are harmless to the block walks, where they read as blocks with id 0 and no data.
    extra.assign(rec.ExtraFieldLength, 0);  // a short read leaves zeros
    if (!extra.empty()) {
        ReadUpTo(*stream, extra.data(), std::int64_t(extra.size()));
        stream->Seek(extraPos, 0);
    }
    auto unicodeName = extra.empty() ? std::nullopt : UnicodePathName(extra.data(), extra.size(), name);
    // Both the Unicode name lookup and this CRC need the name as stored, so they come before
    // DecodeName, which changes it in place.
    const std::uint32_t nameCrc = Crc32Of(name.data(), name.size());
    // Conversion from the OEM code page is considered just for host 0, the high byte of
    // VersionMadeBy.
    DecodeName(name, rec.GeneralFlags, (rec.VersionMadeBy >> 8) == 0, unicodeName);
    // Nothing of the header read before may answer for this one.
    FZip64Info.reset();
    FComment.reset();
    SetFromCentral(rec, name);
    FRawNameCrc = nameCrc;
    FAes = extra.empty() ? std::nullopt : FindAesExtra(extra.data(), extra.size());
    FUnixTime = extra.empty() ? std::nullopt : FindModTimeExtra(extra.data(), extra.size(), &FUnixTimeFromNtfs);
    if (extra.empty()) FUnixTimeFromNtfs = false;
    // SetFromCentral has set the position to 0, so it must be filled in after that call.
    FCentralHeaderPos = start;
    FExtraFieldPos = 0;
    FExtraFieldLength = 0;
    FZip64ExtraLength = 0;
    if (FCentralExtraLength != 0) {
        FExtraFieldPos = extraPos;
        FExtraFieldLength = FCentralExtraLength;
        // Comes after SetFromCentral because the marks in the narrow fields tell which Zip64
        // values to expect, and after FZip64Info was reset so that the values land in a fresh
        // record.
        ParseCentralExtra(extra.data(), extra.size());
    }
    return true;
}

// The stream must stand at the start of the extra field, where ReadCentralHeader leaves it. It is
// not moved back afterwards, and the bytes a short read misses count as zeros.
void TZipHeaderInfo::ReadZip64Extra(TStream& stream) {
    std::vector<std::uint8_t> extra(FCentralExtraLength, 0);
    ReadUpTo(stream, extra.data(), std::int64_t(extra.size()));
    ParseCentralExtra(extra.data(), extra.size());
}

bool TZipHeaderInfo::ReadLocalHeader(TStream& stream) {
    std::int64_t start = stream.Position();
    std::uint8_t raw[TLocalHeaderRec::Size];
    if (ReadUpTo(stream, raw, sizeof raw) < std::int64_t(sizeof raw) ||
        GetU32(raw) != LocalHeaderSig) {
        stream.Seek(start, 0);
        return false;
    }
    TLocalHeaderRec rec = TLocalHeaderRec::Parse(raw);
    std::string name(rec.FileNameLength, '\0');
    if (ReadUpTo(stream, name.data(), rec.FileNameLength) < rec.FileNameLength) {
        stream.Seek(start, 0);
        return false;
    }
    std::int64_t extraPos = stream.Position();
    std::vector<std::uint8_t> extra;
    if (rec.ExtraFieldLength != 0) {
        extra.resize(rec.ExtraFieldLength, 0);
        // Cuts the buffer to the bytes that really arrived, so a truncated extra field is searched
        // as a shorter one and is not a failure of the whole header.
        extra.resize(std::size_t(ReadUpTo(stream, extra.data(), std::int64_t(extra.size()))));
        stream.Seek(extraPos, 0);
    }
    auto unicodeName = UnicodePathName(extra.data(), extra.size(), name);
    const std::uint32_t nameCrc = Crc32Of(name.data(), name.size());
    // A local header does not name the host that wrote it, so conversion is left open here and
    // ConvertOEMName decides by its mode.
    DecodeName(name, rec.GeneralFlags, true, unicodeName);
    FZip64Info.reset();
    FComment.reset();
    SetFromLocal(rec, name);
    FRawNameCrc = nameCrc;
    FAes = FindAesExtra(extra.data(), extra.size());
    FUnixTime = FindModTimeExtra(extra.data(), extra.size(), &FUnixTimeFromNtfs);
    // The header does not record its own place; it is taken from the position where reading began.
    SetLocalHeaderOffset(start);
    // Looks for Zip64 values just when that block is the first one. The copy into a zeroed buffer
    // of full size lets Parse read its fixed layout even if the extra field is shorter.
    if (extra.size() >= 4 && GetU16(extra.data()) == Zip64ExtraId) {
        std::uint8_t block[TZip64InfoRec::Size] = {};
        std::memcpy(block, extra.data(), std::min<std::size_t>(extra.size(), sizeof block));
        FZip64Info = std::make_unique<TZip64InfoRec>(TZip64InfoRec::Parse(block));
    }
    return true;
}

// A source of another type is passed to the base class. FOEMConvert and the place of the extra
// field in the stream are not taken over and stay as they were in this object.
void TZipHeaderInfo::Assign(const TPersistent& source) {
    const auto* src = dynamic_cast<const TZipHeaderInfo*>(&source);
    if (!src) {
        TPersistent::Assign(source);
        return;
    }
    if (src == this) return;
    FVersionMadeBy = src->FVersionMadeBy;
    FVersionNeeded = src->FVersionNeeded;
    FGeneralFlags = src->FGeneralFlags;
    FCompressionMethod = src->FCompressionMethod;
    FDosDateTime = src->FDosDateTime;
    FCRC32 = src->FCRC32;
    FCompressedSize = src->FCompressedSize;
    FUncompressedSize = src->FUncompressedSize;
    FNameLength = src->FNameLength;
    FCentralExtraLength = src->FCentralExtraLength;
    FLocalExtraLength = src->FLocalExtraLength;
    FCommentLength = src->FCommentLength;
    FDiskStart = src->FDiskStart;
    FInternalAttributes = src->FInternalAttributes;
    FExternalAttributes = src->FExternalAttributes;
    FLocalHeaderOffset = src->FLocalHeaderOffset;
    FCentralHeaderPos = src->FCentralHeaderPos;
    SetFileName(src->FFileName);
    SetDirectory(src->FDirectory);
    // A copy that kept Zip64 values of an earlier entry would read them
    // wherever this entry announces a value it does not supply.
    if (src->FZip64Info)
        Zip64() = *src->FZip64Info;
    else
        FZip64Info.reset();
    if (src->FCommentLength != 0 && src->FComment) {
        FComment = src->FComment;
    } else {
        FComment.reset();
    }
    // The length is copied even if the source has no text loaded. A length above zero without text
    // means that the comment has yet to be read.
    FCommentLength = src->FCommentLength;
    FAes = src->FAes;
    FRawNameCrc = src->FRawNameCrc;
    FUnixTime = src->FUnixTime;
    FUnixTimeFromNtfs = src->FUnixTimeFromNtfs;
    FSelected = src->FSelected;
}

// Compressed size as a percentage of the uncompressed size, so smaller is better: 25 bytes for 100
// gives 25. An entry without data gives 0.
std::int64_t TZipHeaderInfo::Rate() const { return RateOf(CompressedSize(), UncompressedSize()); }

// ---- TEndCentral -----------------------------------------------------------

void TEndCentral::Clear() {
    FEndRec = TEndOfCentralRec{};
    FComment.reset();
    FCommentPos = 0;
    FDirty = false;
    FEndRecPos = 0;
    FSkippedBytes = 0;
}

// Like TZipHeaderInfo::Zip64, creates the record when asked. The getters test FZip64End directly
// so that reading a value does not create one.
TZip64EndRec& TEndCentral::Zip64End() {
    if (!FZip64End) FZip64End = std::make_unique<TZip64EndRec>();
    return *FZip64End;
}

// 0xFFFF is the mark for "see the Zip64 end record". Without such a record the mark is returned as
// the number itself, and the other getters of this class follow the same rule.
std::int64_t TEndCentral::ThisDisk() const {
    if (FEndRec.ThisDisk != 0xFFFF || !FZip64End) return FEndRec.ThisDisk;
    return FZip64End->ThisDisk;
}

void TEndCentral::SetThisDisk(std::int64_t v) {
    // 0xFFFE is the largest number the short field can hold itself, because 0xFFFF is the mark;
    // disk 65535 already needs the Zip64 record.
    if (v > 0xFFFE) {
        Zip64End().ThisDisk = std::uint32_t(v);
        FEndRec.ThisDisk = 0xFFFF;
    } else {
        FEndRec.ThisDisk = std::uint16_t(v);
    }
}

std::int64_t TEndCentral::CentralStartDisk() const {
    if (FEndRec.CentralStartDisk != 0xFFFF || !FZip64End) return FEndRec.CentralStartDisk;
    return FZip64End->CentralStartDisk;
}

std::int64_t TEndCentral::EntryTotal() const {
    if (FEndRec.EntryTotal != 0xFFFF || !FZip64End) return FEndRec.EntryTotal;
    return Clamp64(FZip64End->EntryTotal);
}

void TEndCentral::SetEntryTotal(std::int64_t v) {
    if (v > 0xFFFE) {
        Zip64End().EntryTotal = std::uint64_t(v);
        FEndRec.EntryTotal = 0xFFFF;
    } else {
        FEndRec.EntryTotal = std::uint16_t(v);
        // An existing Zip64 record gets the small number too, so that the two records agree on the
        // count.
        if (FZip64End) FZip64End->EntryTotal = std::uint64_t(v);
    }
}

std::int64_t TEndCentral::CentralOffset() const {
    if (FEndRec.CentralOffset != 0xFFFFFFFF || !FZip64End) return FEndRec.CentralOffset;
    return Clamp64(FZip64End->CentralOffset);
}

void TEndCentral::SetCentralOffset(std::int64_t v) {
    // Offsets from 0xFFFFFFFF up, including that value itself, go into the Zip64 record, since the
    // short field uses it as the mark.
    if (v >= 0xFFFFFFFF) {
        Zip64End().CentralOffset = std::uint64_t(v);
        FEndRec.CentralOffset = 0xFFFFFFFF;
    } else {
        FEndRec.CentralOffset = std::uint32_t(v);
    }
}

std::int64_t TEndCentral::CentralSize() const {
    if (FEndRec.CentralSize != 0xFFFFFFFF || !FZip64End) return FEndRec.CentralSize;
    return Clamp64(FZip64End->CentralSize);
}

// Here an empty text means no comment at all. A longer text is kept whole while the length in the
// record stops at 0xFFFF.
void TEndCentral::SetComment(std::string_view text) {
    if (text.empty())
        FComment.reset();
    else
        FComment = std::string(text);
    FEndRec.CommentLength = std::uint16_t(std::min<std::size_t>(text.size(), 0xFFFF));
}

bool TEndCentral::ReadEndRecord(TStream& stream) {
    std::int64_t size = stream.Size();
    FSkippedBytes = 0;
    // An empty stream counts as success, being an archive yet to be written; a stream with some
    // bytes but too few for an end record does not.
    if (size < TEndOfCentralRec::Size) return size == 0;
    std::int64_t window = std::min(MaxEndSearch, size);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(window));
    stream.Seek(size - window, 0);
    if (ReadUpTo(stream, buf.data(), window) < window) return false;
    // An end record appended to an archive (a stray empty one, or one inside
    // the comment) says nothing of the directory in front of it: the last
    // record the directory agrees with counts, else the last one.
    std::int64_t last = -1;
    // Starts where a whole record still fits in the buffer and moves towards the front. Index at
    // in the buffer stands for the stream position size - window + at.
    for (std::int64_t at = window - TEndOfCentralRec::Size; at >= 0; --at) {
        if (buf[std::size_t(at)] != EndSigFirstByte || GetU32(&buf[std::size_t(at)]) != EndCentralSig) continue;
        // The search runs backwards, so the first signature it meets is the last one in the
        // stream.
        if (last < 0) last = at;
        if (TakeEndRecord(stream, buf, at, size - window)) {
            // Counts what follows the accepted record and its comment. With a stream of 1000
            // bytes, a record at 900 and no comment, FCommentPos is 922 and 78 bytes were skipped.
            if (at != last) FSkippedBytes = size - FCommentPos - FEndRec.CommentLength;
            return true;
        }
    }
    if (last < 0) return false;
    // Each candidate overwrites the fields of this object, so after a search without agreement the
    // last record has to be taken again.
    TakeEndRecord(stream, buf, last, size - window);
    return true;
}

bool TEndCentral::TakeEndRecord(TStream& stream, const std::vector<std::uint8_t>& buf, std::int64_t at,
                                std::int64_t bufPos) {
    // Loads the record at buffer index at, plus the Zip64 records if there are any, and tells
    // whether the directory it describes fits in front of it. The fields are changed even when the
    // answer is false; ReadEndRecord relies on calling it again to settle on another record.
    const std::int64_t size = stream.Size();
    FEndRec = TEndOfCentralRec::Parse(&buf[std::size_t(at)]);
    FEndRecPos = bufPos + at;
    FCommentPos = FEndRecPos + TEndOfCentralRec::Size;
    // -1 means that there is no known position of a Zip64 end record; 0 would be a valid place in
    // the stream.
    FZip64EndPos = -1;
    if (at >= TZip64LocatorRec::Size &&
        GetU32(&buf[std::size_t(at - TZip64LocatorRec::Size)]) == Zip64LocatorSig) {
        FZip64Locator = std::make_unique<TZip64LocatorRec>(
            TZip64LocatorRec::Parse(&buf[std::size_t(at - TZip64LocatorRec::Size)]));
        // Starts as zeros, so an offset beyond the stream or a short read gives a record of zeros
        // in place of stray bytes.
        std::uint8_t rec[TZip64EndRec::Size] = {};
        if (FZip64Locator->Zip64EndOffset < std::uint64_t(size)) {
            FZip64EndPos = std::int64_t(FZip64Locator->Zip64EndOffset);
            stream.Seek(FZip64EndPos, 0);
            ReadUpTo(stream, rec, sizeof rec);
        }
        FZip64End = std::make_unique<TZip64EndRec>(TZip64EndRec::Parse(rec));
        return true;
    }
    // Values of an earlier archive must not answer for this one.
    FZip64Locator.reset();
    FZip64End.reset();
    // The directory ends where its end record begins (sooner only by bytes
    // in front of the archive); an empty archive is the end record alone.
    if (FEndRec.ThisDisk != FEndRec.CentralStartDisk) return true;
    // From here on the directory starts on the same disk as the end record, so its offset can be
    // compared with the record's position. An archive without entries that starts at 0 has its end
    // record at 0 and must say offset 0 and size 0.
    if (FEndRec.EntryTotal == 0) return FEndRec.CentralSize == 0 && FEndRec.CentralOffset == FEndRecPos;
    // The sum is made in 64 bits, as two 32-bit numbers could wrap. For a record at 900, offset
    // 800 and size 100 agree; offset 850 with size 100 would reach into the record and is refused.
    return std::uint64_t(FEndRec.CentralOffset) + FEndRec.CentralSize <= std::uint64_t(FEndRecPos);
}

void TEndCentral::Assign(const TPersistent& source) {
    const auto* src = dynamic_cast<const TEndCentral*>(&source);
    if (!src) {
        TPersistent::Assign(source);
        return;
    }
    if (src == this) return;
    FEndRec = src->FEndRec;
    FCommentPos = src->FCommentPos;
    if (src->FEndRec.CommentLength != 0 && src->FComment) {
        FComment = src->FComment;
        FEndRec.CommentLength = std::uint16_t(std::min<std::size_t>(FComment->size(), 0xFFFF));
    }
}

// ---- TSortedZip ------------------------------------------------------------

int CompareFoldedText(std::string_view a, std::string_view b) {
    return CompareFoldedPair(a, {}, b, {});
}

// FHasZip64 goes from false to true and is not cleared here, so the test is skipped once it is
// set. Items must be TZipHeaderInfo objects, as the cast is not checked.
std::int32_t TSortedZip::Add(TPersistent* item) {
    std::int32_t r = TSortedObjectList::Add(item);
    if (!FHasZip64) {
        const auto* h = static_cast<const TZipHeaderInfo*>(item);
        if (h->FZip64Info) FHasZip64 = true;
    }
    return r;
}

// Texts sort upwards without regard to ASCII case; dates, sizes and rates sort downwards, largest
// first. With 200 bytes in first and 500 in second, the size rule returns 1 and puts second in
// front.
int TSortedZip::Compare(const TPersistent* first, const TPersistent* second) const {
    const auto* x = static_cast<const TZipHeaderInfo*>(first);
    const auto* y = static_cast<const TZipHeaderInfo*>(second);
    using enum TZipSortMode;
    switch (FSortBy) {
    case ByName:
        return CompareFoldedPair(x->FDirectory, x->FFileName, y->FDirectory, y->FFileName);
    case ByFileName:
        return CompareFoldedText(x->FFileName, y->FFileName);
    case ByDirectoryName:
        return CompareFoldedText(x->FDirectory, y->FDirectory);
    case ByDate:
        // Two equal dates give -1, not 0, and the size rules do the same. These rules therefore do
        // not report items as equal, which AddAll and TZipDirectory::Order take into account.
        return y->TimestampKey() > x->TimestampKey() ? 1 : -1;
    case ByCompressedSize:
        return y->CompressedSize() > x->CompressedSize() ? 1 : -1;
    case ByUnCompressedSize:
        return y->UncompressedSize() > x->UncompressedSize() ? 1 : -1;
    case ByRate:
        return SignOf(y->Rate() - x->Rate());
    case ByNone:
        // The order in the archive: by disk first, then by position on that disk. The same disk
        // and offset count as equal.
        if (x->DiskStart() != y->DiskStart()) return SignOf(x->DiskStart() - y->DiskStart());
        if (y->LocalHeaderOffset() < x->LocalHeaderOffset()) return 1;
        return y->LocalHeaderOffset() == x->LocalHeaderOffset() ? 0 : -1;
    }
    return -1;
}

namespace {

template <class Items>
bool AnyZip64(const Items& items) {
    return std::any_of(items.begin(), items.end(), [](const auto& h) { return h->FZip64Info != nullptr; });
}

}  // namespace

void TSortedZip::AppendSorted(const std::vector<TZipHeaderInfo*>& items) {
    // The caller vouches for the order: the items must already follow the current sort rule, as
    // they do when AddAll calls this.
    std::vector<TPersistent*> raw(items.begin(), items.end());
    AppendInOrder(raw);
    if (!FHasZip64) FHasZip64 = AnyZip64(items);
}

void TSortedZip::AppendSorted(std::vector<std::unique_ptr<TZipHeaderInfo>> items) {
    // The Zip64 test has to come before the move, which leaves items without its contents.
    bool zip64 = AnyZip64(items);
    AppendInOrder(std::move(items));
    if (zip64) FHasZip64 = true;
}

// Sorts a whole batch at once and ends in the same order that single Adds would give. That works
// just for an empty list that accepts duplicates; otherwise the items go in one by one, so that
// Add can place them among those present.
void TSortedZip::AddAll(const std::vector<TZipHeaderInfo*>& items) {
    if (Count() != 0 || FDuplicateRule != TDuplicateRule::drAccept) {
        for (TZipHeaderInfo* h : items) Add(h);
        return;
    }
    using enum TZipSortMode;
    // Inserting one by one puts a new item before the equal keys already
    // there when the rule can say "equal", and after them when it never does.
    bool canBeEqual = FSortBy == ByName || FSortBy == ByFileName || FSortBy == ByDirectoryName ||
                      FSortBy == ByRate || FSortBy == ByNone;
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // If A and B have equal keys, inserting A and then B gives B, A. Reversing the indexes first
    // and sorting stably gives the same result.
    if (canBeEqual) std::reverse(order.begin(), order.end());

    std::vector<std::string> texts;
    std::vector<std::int64_t> numbers;
    std::function<bool(std::size_t, std::size_t)> before;
    switch (FSortBy) {
    case ByName:
    case ByFileName:
    case ByDirectoryName:
        texts.reserve(items.size());
        for (const TZipHeaderInfo* h : items) {
            std::string t = FSortBy == ByName       ? h->FDirectory + h->FFileName
                            : FSortBy == ByFileName ? h->FFileName
                                                    : h->FDirectory;
            // Folding the text once per item spares the sort from folding it again in each
            // comparison. The strings then compare as unsigned bytes, the order CompareFoldedPair
            // uses.
            for (char& c : t) c = UpperAscii(c);
            texts.push_back(std::move(t));
        }
        before = [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; };
        break;
    case ByDate:
    case ByCompressedSize:
    case ByUnCompressedSize:
    case ByRate:
        numbers.reserve(items.size());
        for (const TZipHeaderInfo* h : items)
            numbers.push_back(FSortBy == ByDate             ? std::int64_t(h->TimestampKey())
                              : FSortBy == ByCompressedSize ? h->CompressedSize()
                              : FSortBy == ByUnCompressedSize ? h->UncompressedSize()
                                                              : h->Rate());
        // "Greater" puts the largest first, matching the downward order of Compare for these
        // modes.
        before = [&](std::size_t a, std::size_t b) { return numbers[a] > numbers[b]; };
        break;
    case ByNone:
        before = [&](std::size_t a, std::size_t b) {
            return Compare(items[a], items[b]) < 0;
        };
        break;
    default:
        // An unknown mode treats all items as equal, so the stable sort leaves their order as it
        // is.
        before = [](std::size_t, std::size_t) { return false; };
    }
    std::stable_sort(order.begin(), order.end(), before);
    std::vector<TZipHeaderInfo*> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) sorted.push_back(items[i]);
    AppendSorted(sorted);
}

// ---- TZipDirectory ---------------------------------------------------------

void TZipDirectory::Reserve(std::size_t entries, std::size_t nameBytes) {
    FRecs.reserve(entries);
    FNames.reserve(nameBytes);
}

// Directory and file name are stored as one run of bytes without a separator or end mark; the
// record keeps offset and size. Offsets have 32 bits, so the limit is tested before anything is
// appended.
std::uint32_t TZipDirectory::StoreName(std::string_view dir, std::string_view file) {
    const std::size_t at = FNames.size();
    // Names of more than 4 GiB in all are no directory this engine can hold.
    if (at + dir.size() + file.size() > std::numeric_limits<std::uint32_t>::max())
        throw EListError("The directory's names exceed 4 GiB");
    FNames.append(dir);
    FNames.append(file);
    return std::uint32_t(at);
}

// Rare data lives in a side list so that ordinary records stay small. The record refers to it by
// index, which remains right while the list grows.
TZipDirectory::TExtras& TZipDirectory::ExtrasOf(TZipEntryRec& r) {
    if (r.ExtrasAt == TZipEntryRec::NoExtras) {
        r.ExtrasAt = std::uint32_t(FExtras.size());
        FExtras.emplace_back();
    }
    return FExtras[r.ExtrasAt];
}

// The presence bits are needed because 0 is also a real time and a possible CRC: value_or(0) alone
// could not tell a missing value from one that is 0.
void TZipDirectory::Pack(const TZipHeaderInfo& h, TZipEntryRec& r) {
    r.UnixTime = h.FUnixTime.value_or(0);
    r.NameAt = StoreName(h.FDirectory, h.FFileName);
    r.NameSize = std::uint32_t(h.FDirectory.size() + h.FFileName.size());
    r.DosDateTime = h.FDosDateTime;
    r.Crc32 = h.FCRC32;
    r.CompressedSize = h.FCompressedSize;
    r.UncompressedSize = h.FUncompressedSize;
    r.LocalHeaderOffset = h.FLocalHeaderOffset;
    r.ExternalAttributes = h.FExternalAttributes;
    r.RawNameCrc = h.FRawNameCrc.value_or(0);
    r.VersionMadeBy = h.FVersionMadeBy;
    r.VersionNeeded = h.FVersionNeeded;
    r.GeneralFlags = h.FGeneralFlags;
    r.CompressionMethod = h.FCompressionMethod;
    r.NameLength = h.FNameLength;
    r.CentralExtraLength = h.FCentralExtraLength;
    r.LocalExtraLength = h.FLocalExtraLength;
    r.CommentLength = h.FCommentLength;
    r.DiskStart = h.FDiskStart;
    r.InternalAttributes = h.FInternalAttributes;
    r.Bits = std::uint8_t((h.FSelected ? TZipEntryRec::bSelected : 0) |
                          (h.FRawNameCrc ? TZipEntryRec::bRawNameCrc : 0) |
                          (h.FUnixTime ? TZipEntryRec::bUnixTime : 0) |
                          (h.FUnixTimeFromNtfs ? TZipEntryRec::bNtfsTime : 0));
    // A comment not loaded yet is read from the central header when asked for.
    if (h.FZip64Info || h.FAes || h.FComment || h.FCommentLength != 0) {
        TExtras& x = ExtrasOf(r);
        x.Zip64 = h.FZip64Info ? std::optional<TZip64InfoRec>(*h.FZip64Info) : std::nullopt;
        x.Aes = h.FAes;
        x.Comment = h.FComment;
        x.CentralHeaderPos = h.FCentralHeaderPos;
        if (h.FZip64Info) FAnyZip64 = true;
    } else if (r.ExtrasAt != TZipEntryRec::NoExtras) {
        // The record keeps its slot when an entry no longer needs extras; emptying it stops the
        // old Zip64 values or comment from answering for the new contents.
        FExtras[r.ExtrasAt] = TExtras{};
    }
}

std::int32_t TZipDirectory::Add(const TZipHeaderInfo& h) {
    if (FRecs.size() >= std::size_t(TObjectList::MaxListSize))
        throw EListError("List capacity out of bounds (" + std::to_string(FRecs.size()) + ")");
    TZipEntryRec& r = FRecs.emplace_back();
    // Must be set before Pack, which goes by this field to decide whether the record already has
    // extras.
    r.ExtrasAt = TZipEntryRec::NoExtras;
    Pack(h, r);
    return std::int32_t(FRecs.size() - 1);
}

// Replaces the record at i, which must exist. Pack appends the name anew and leaves the old bytes
// in FNames, so repeated calls use up the 4 GiB the names may take.
void TZipDirectory::Put(std::int32_t i, const TZipHeaderInfo& h) { Pack(h, FRecs[std::size_t(i)]); }

// Fills h from the packed record, reusing its strings and its Zip64 record, so one object can
// serve a loop over many entries. The selection is included, FOEMConvert is not touched, and
// changes to h reach the directory when it is handed to Put.
void TZipDirectory::Get(std::int32_t i, TZipHeaderInfo& h) const {
    const TZipEntryRec& r = Rec(i);
    const TExtras* x = ExtrasOf(r);
    h.FVersionMadeBy = r.VersionMadeBy;
    h.FVersionNeeded = r.VersionNeeded;
    h.FGeneralFlags = r.GeneralFlags;
    h.FCompressionMethod = r.CompressionMethod;
    h.FDosDateTime = r.DosDateTime;
    h.FCRC32 = r.Crc32;
    h.FCompressedSize = r.CompressedSize;
    h.FUncompressedSize = r.UncompressedSize;
    h.FNameLength = r.NameLength;
    h.FCentralExtraLength = r.CentralExtraLength;
    h.FLocalExtraLength = r.LocalExtraLength;
    h.FCommentLength = r.CommentLength;
    h.FDiskStart = r.DiskStart;
    h.FInternalAttributes = r.InternalAttributes;
    h.FExternalAttributes = r.ExternalAttributes;
    h.FLocalHeaderOffset = r.LocalHeaderOffset;
    // Positions are kept just for entries with extras; for the others 0 means "not known".
    h.FCentralHeaderPos = x ? x->CentralHeaderPos : 0;
    const std::string_view name = StoredName(i);
    const std::size_t cut = name.rfind('\\');
    const std::size_t split = cut == std::string_view::npos ? 0 : cut + 1;
    // The two parts are assigned directly because SetStoredName would recompute FNameLength. A
    // folder stored as "def" and held as "def\" has to keep its length of 3.
    AssignBytes(h.FDirectory, name.substr(0, split));
    AssignBytes(h.FFileName, name.substr(split));
    if (x && x->Zip64) {
        if (!h.FZip64Info) h.FZip64Info = std::make_unique<TZip64InfoRec>();
        *h.FZip64Info = *x->Zip64;
    } else {
        h.FZip64Info.reset();
    }
    if (x && x->Comment)
        h.FComment = x->Comment;
    else
        h.FComment.reset();
    h.FAes = x ? x->Aes : std::nullopt;
    h.FRawNameCrc = r.Bits & TZipEntryRec::bRawNameCrc ? std::optional<std::uint32_t>(r.RawNameCrc) : std::nullopt;
    h.FUnixTime = r.Bits & TZipEntryRec::bUnixTime ? std::optional<std::int64_t>(r.UnixTime) : std::nullopt;
    h.FUnixTimeFromNtfs = r.Bits & TZipEntryRec::bNtfsTime;
    h.FSelected = r.Bits & TZipEntryRec::bSelected;
    h.FExtraFieldPos = 0;
    h.FExtraFieldLength = 0;
    h.FZip64ExtraLength = 0;
}

void TZipDirectory::SetSelected(std::int32_t i, bool v) {
    std::uint8_t& bits = FRecs[std::size_t(i)].Bits;
    bits = std::uint8_t(v ? bits | TZipEntryRec::bSelected : bits & ~TZipEntryRec::bSelected);
}

namespace {

// A field at its all-ones value stands for its Zip64 value; without one it
// reads as all ones.
template <class Narrow, class Wide>
std::int64_t WideOf(Narrow narrow, const std::optional<TZip64InfoRec>* zip64, Wide TZip64InfoRec::*wide) {
    // zip64 is null for a record without extras, and the optional may be empty when the extras
    // exist for a comment or AES data. In both cases the mark is returned as the value.
    if (narrow != std::numeric_limits<Narrow>::max() || !zip64 || !*zip64) return narrow;
    return Clamp64(std::uint64_t((**zip64).*wide));
}

}  // namespace

std::int64_t TZipDirectory::CompressedSize(std::int32_t i) const {
    const TExtras* x = ExtrasOf(Rec(i));
    return WideOf(Rec(i).CompressedSize, x ? &x->Zip64 : nullptr, &TZip64InfoRec::CompressedSize);
}

std::int64_t TZipDirectory::UncompressedSize(std::int32_t i) const {
    const TExtras* x = ExtrasOf(Rec(i));
    return WideOf(Rec(i).UncompressedSize, x ? &x->Zip64 : nullptr, &TZip64InfoRec::UncompressedSize);
}

std::int64_t TZipDirectory::LocalHeaderOffset(std::int32_t i) const {
    const TExtras* x = ExtrasOf(Rec(i));
    return WideOf(Rec(i).LocalHeaderOffset, x ? &x->Zip64 : nullptr, &TZip64InfoRec::LocalHeaderOffset);
}

std::int64_t TZipDirectory::DiskStart(std::int32_t i) const {
    const TExtras* x = ExtrasOf(Rec(i));
    return WideOf(Rec(i).DiskStart, x ? &x->Zip64 : nullptr, &TZip64InfoRec::DiskStart);
}

// Null means that no text is held, which can also be the case for an entry whose CommentLength is
// above zero and whose comment was not loaded.
const std::string* TZipDirectory::Comment(std::int32_t i) const {
    const TExtras* x = ExtrasOf(Rec(i));
    return x && x->Comment ? &*x->Comment : nullptr;
}

void TZipDirectory::SetComment(std::int32_t i, std::optional<std::string_view> text) {
    TZipEntryRec& r = FRecs[std::size_t(i)];
    // Removing a comment that was not there must not create extras for the record.
    if (!text && r.ExtrasAt == TZipEntryRec::NoExtras) {
        r.CommentLength = 0;
        return;
    }
    TExtras& x = ExtrasOf(r);
    x.Comment = text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
    r.CommentLength = text ? std::uint16_t(std::min<std::size_t>(text->size(), 0xFFFF)) : 0;
}

std::int64_t TZipDirectory::CentralHeaderPos(std::int32_t i) const {
    const TExtras* x = ExtrasOf(Rec(i));
    return x ? x->CentralHeaderPos : 0;
}

// Moves the records themselves, so an index obtained earlier may refer to another entry
// afterwards. Names and extras stay in place, since the records find them by their own offsets.
void TZipDirectory::SortToArchiveOrder() {
    auto key = [this](const TZipEntryRec& r) {
        const TExtras* x = ExtrasOf(r);
        const std::optional<TZip64InfoRec>* z = x ? &x->Zip64 : nullptr;
        // Pairs compare disk first: disk 0 at offset 500 comes before disk 1 at offset 0.
        return std::pair(WideOf(r.DiskStart, z, &TZip64InfoRec::DiskStart),
                         WideOf(r.LocalHeaderOffset, z, &TZip64InfoRec::LocalHeaderOffset));
    };
    auto before = [&key](const TZipEntryRec& a, const TZipEntryRec& b) { return key(a) < key(b); };
    // Writers almost always keep this order: the sort is usually a check.
    if (!std::is_sorted(FRecs.begin(), FRecs.end(), before)) std::stable_sort(FRecs.begin(), FRecs.end(), before);
}

// A binary search, so the records must be in the order SortToArchiveOrder makes. It narrows down
// to the first entry not below the wanted place; with duplicates that is the first of them, and an
// empty directory gives no result.
std::optional<std::int32_t> TZipDirectory::FindAt(std::int64_t disk, std::int64_t offset) const {
    std::int32_t lo = 0, hi = Count();
    const std::pair want(disk, offset);
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (std::pair(DiskStart(mid), LocalHeaderOffset(mid)) < want)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < Count() && std::pair(DiskStart(lo), LocalHeaderOffset(lo)) == want) return lo;
    return std::nullopt;
}

// Returns indexes in the wanted order and leaves the records where they are. The rules and the
// treatment of equal keys match those of TSortedZip, so both ways of listing an archive show the
// same order.
std::vector<std::int32_t> TZipDirectory::Order(TZipSortMode mode) const {
    using enum TZipSortMode;
    std::vector<std::int32_t> order(FRecs.size());
    std::iota(order.begin(), order.end(), 0);
    // Inserting one by one puts a new item before the equal keys already
    // there when the rule can say "equal", and after them when it never does.
    const bool canBeEqual = mode == ByName || mode == ByFileName || mode == ByDirectoryName || mode == ByRate ||
                            mode == ByNone;
    if (canBeEqual) std::reverse(order.begin(), order.end());
    // The directory keeps its backslash, so "a\b.txt" gives "a\" here and "b.txt" in filePart.
    // Both are views into the stored name and copy nothing.
    auto dirPart = [this](std::int32_t i) {
        const std::string_view n = StoredName(i);
        const std::size_t cut = n.rfind('\\');
        return cut == std::string_view::npos ? std::string_view() : n.substr(0, cut + 1);
    };
    auto filePart = [this, &dirPart](std::int32_t i) { return StoredName(i).substr(dirPart(i).size()); };
    std::vector<std::int64_t> numbers;
    // These keys are worked out once per entry, because rates and Zip64 lookups would otherwise be
    // repeated in each comparison.
    if (mode == ByDate || mode == ByCompressedSize || mode == ByUnCompressedSize || mode == ByRate) {
        numbers.reserve(FRecs.size());
        for (std::int32_t i = 0; i < Count(); ++i) {
            const std::uint32_t dos = Rec(i).DosDateTime;
            // An invalid DOS date counts as 0 and, with the largest first, ends up behind all
            // valid dates.
            numbers.push_back(mode == ByDate             ? std::int64_t(IsValidDosDateTime(dos) ? dos : 0)
                              : mode == ByCompressedSize ? CompressedSize(i)
                              : mode == ByUnCompressedSize ? UncompressedSize(i)
                                                           : RateOf(CompressedSize(i), UncompressedSize(i)));
        }
    }
    switch (mode) {
    case ByName:
        std::stable_sort(order.begin(), order.end(), [this](std::int32_t a, std::int32_t b) {
            return CompareFoldedText(StoredName(a), StoredName(b)) < 0;
        });
        break;
    case ByFileName:
        std::stable_sort(order.begin(), order.end(), [&filePart](std::int32_t a, std::int32_t b) {
            return CompareFoldedText(filePart(a), filePart(b)) < 0;
        });
        break;
    case ByDirectoryName:
        std::stable_sort(order.begin(), order.end(), [&dirPart](std::int32_t a, std::int32_t b) {
            return CompareFoldedText(dirPart(a), dirPart(b)) < 0;
        });
        break;
    case ByDate:
    case ByCompressedSize:
    case ByUnCompressedSize:
    case ByRate:
        std::stable_sort(order.begin(), order.end(),
                         [&numbers](std::int32_t a, std::int32_t b) { return numbers[a] > numbers[b]; });
        break;
    case ByNone:
        std::stable_sort(order.begin(), order.end(), [this](std::int32_t a, std::int32_t b) {
            return std::pair(DiskStart(a), LocalHeaderOffset(a)) < std::pair(DiskStart(b), LocalHeaderOffset(b));
        });
        break;
    }
    return order;
}
