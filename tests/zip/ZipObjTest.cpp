/*
 * Checks how zip entry headers, end records and the directory built from headers take in, hold and
 * give back their values. The reading tests build an archive with ZipWriter, write it to a
 * temporary folder and parse it from a file stream; the end record is read first, because it tells
 * where the central directory starts. Other tests set values on an object and compare raw fields
 * with getters, which differ once a value has moved to a Zip64 record. The ZipDirectory tests
 * compare it with the headers it was filled from and with a TSortedZip.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>

#include "ZipObj.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

// The header as the central reader makes it from one written entry.
std::unique_ptr<TZipHeaderInfo> ReadFirstCentral(const TempDir& dir, const ZipWriter& w,
                                                 TOEMConvert convert = TOEMConvert::oemAlways,
                                                 const std::string& codePage = "CP936") {
    // The name is the same on each call, so cases that share a folder replace each other's
    // archive.
    std::string path = dir / "one.zip";
    w.WriteTo(path);
    TLFNFileStream stream(path, omReadDenyNone);
    TEndCentral end;
    // EXPECT and not ASSERT, because gtest's fatal checks return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(end.ReadEndRecord(stream));
    stream.Seek(end.CentralOffset(), 0);
    auto h = std::make_unique<TZipHeaderInfo>();
    // The mode and the code page have to be in place before ReadCentralHeader, since the name is
    // decoded by them.
    h->FOEMConvert = convert;
    h->FOEMCodePage = codePage;
    TStream* s = &stream;
    EXPECT_TRUE(h->ReadCentralHeader(s, nullptr));
    return h;
}

}  // namespace

TEST(ZipHeaderInfo, SplitsStoredNameAtLastSeparator) {
    // The backslash stays with the directory, so "docs/" gives "docs\" and an empty file name. A
    // colon does not split: "c:x.txt" is a file name as a whole.
    struct Case {
        const char* stored;
        const char* dir;
        const char* file;
    } cases[] = {
        {"docs/readme.txt", "docs\\", "readme.txt"},
        {"docs/", "docs\\", ""},
        {"readme.txt", "", "readme.txt"},
        {"a/b/c.txt", "a\\b\\", "c.txt"},
        {"c:x.txt", "", "c:x.txt"},
        {"x 10:00/y", "x 10:00\\", "y"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ZipWriter w;
        w.Add(ZipWriter::Stored(c.stored, "x"));
        auto h = ReadFirstCentral(dir, w);
        EXPECT_EQ(h->Directory(), c.dir);
        EXPECT_EQ(h->FileName(), c.file);
        // Turning "/" into "\" swaps one byte for another, so the length stays that of the stored
        // name, 15 for "docs/readme.txt".
        EXPECT_EQ(h->FNameLength, std::strlen(c.stored));
    }
}

// Old DOS and Windows tools wrote "def" with the folder attribute: it became
// a file, and "def/foo" could not be created.
TEST(ZipHeaderInfo, DosFolderAttributeMarksAFolderThatHoldsNothing) {
    // The high byte of madeBy is the host system, and a Unix host keeps its file mode in the upper
    // half of attributes. There the mode decides: 0x81A4 is a regular file, so it stays one
    // although the DOS folder bit 0x10 is set. On the DOS host the bit counts only while the entry
    // has no data.
    struct Case {
        const char* what;
        std::uint16_t madeBy;
        std::uint32_t attributes;
        const char* data;
        bool folder;
    } cases[] = {
        {"DOS folder", 0x0014, 0x10, "", true},
        {"NTFS folder", 0x0A14, 0x30, "", true},
        {"Unix folder mode", 0x031E, 0x41ED0010, "", true},
        {"Unix file with a stray bit", 0x031E, 0x81A40010, "", false},
        {"folder bit on data", 0x0014, 0x10, "data", false},
        {"plain file", 0x0014, 0x20, "", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        auto& e = w.Add(ZipWriter::Stored("def", c.data));
        e.versionMadeBy = c.madeBy;
        e.externalAttributes = c.attributes;
        auto h = ReadFirstCentral(dir, w);
        EXPECT_EQ(h->IsFolder(), c.folder);
        // An entry taken for a folder gains the trailing backslash that its stored name lacks, so
        // it looks like one that was stored as "def/".
        EXPECT_EQ(h->StoredName(), c.folder ? "def\\" : "def");
    }
}

TEST(ZipHeaderInfo, SettersKeepNameLengthAndTrailingBackslash) {
    TZipHeaderInfo h;
    h.SetDirectory("a");
    EXPECT_EQ(h.Directory(), "a\\");
    h.SetFileName("b.txt");
    // "a\" is 2 characters and "b.txt" is 5. Clearing the directory below must take its 2 off
    // again and add no lone backslash.
    EXPECT_EQ(h.FNameLength, 7);
    h.SetDirectory("");
    EXPECT_EQ(h.Directory(), "");
    EXPECT_EQ(h.FNameLength, 5);
}

TEST(ZipHeaderInfo, LargeValuesMoveToZip64Record) {
    TZipHeaderInfo h;
    // In a 32-bit size field 0xFFFFFFFF is the marker for "see the Zip64 record", so 0xFFFFFFFE is
    // the largest size the field can hold itself. One more moves the value to the record and
    // leaves the marker behind.
    h.SetCompressedSize(0xFFFFFFFE);
    EXPECT_EQ(h.FCompressedSize, 0xFFFFFFFEu);
    EXPECT_EQ(h.FZip64Info, nullptr);
    h.SetCompressedSize(0xFFFFFFFF);
    EXPECT_EQ(h.FCompressedSize, 0xFFFFFFFFu);
    ASSERT_NE(h.FZip64Info, nullptr);
    EXPECT_EQ(h.CompressedSize(), 0xFFFFFFFF);
    // The disk number has 16 bits, so its marker is 0xFFFF and any number from there on needs the
    // record.
    h.SetDiskStart(70000);
    EXPECT_EQ(h.FDiskStart, 0xFFFF);
    EXPECT_EQ(h.DiskStart(), 70000);
    h.SetLocalHeaderOffset(std::int64_t(1) << 40);
    EXPECT_EQ(h.LocalHeaderOffset(), std::int64_t(1) << 40);
}

TEST(ZipHeaderInfo, AllOnesWithoutZip64RecordReadsAsAllOnes) {
    TZipHeaderInfo h;
    // Written past the setter, so no Zip64 record comes into being. The getter then has nothing to
    // follow the marker to and returns 4294967295 as the size.
    h.FUncompressedSize = 0xFFFFFFFF;
    EXPECT_EQ(h.UncompressedSize(), 0xFFFFFFFF);
}

TEST(ZipHeaderInfo, Zip64BlockHoldsOnlyTheAllOnesFields) {
    TempDir dir;
    ZipWriter w;
    auto& e = w.Add(ZipWriter::Stored("big.bin", "data"));
    e.zip64Compressed = true;  // only the compressed size is in the block
    auto h = ReadFirstCentral(dir, w);
    EXPECT_EQ(h->FCompressedSize, 0xFFFFFFFFu);
    EXPECT_EQ(h->CompressedSize(), 4);
    EXPECT_EQ(h->UncompressedSize(), 4);
    // The block is 2 bytes of id, 2 of length and one 8-byte value. Its values have no labels: a
    // reader must go by which header fields hold the marker, or it would take this one for the
    // uncompressed size, which comes first when present.
    EXPECT_EQ(h->FZip64ExtraLength, 12);
}

TEST(ZipHeaderInfo, Zip64OffsetAndSizesTogether) {
    TempDir dir;
    ZipWriter w;
    auto& e = w.Add(ZipWriter::Stored("a", "hello"));
    e.zip64Uncompressed = e.zip64Compressed = e.zip64Offset = true;
    // More than 32 bits, so an offset cut short would show as 0x23456789. Nothing is read at that
    // place, as only the central header is parsed.
    e.localOffsetOverride = 0x123456789;
    auto h = ReadFirstCentral(dir, w);
    EXPECT_EQ(h->UncompressedSize(), 5);
    EXPECT_EQ(h->CompressedSize(), 5);
    EXPECT_EQ(h->LocalHeaderOffset(), 0x123456789);
}

TEST(ZipHeaderInfo, NamesDecodeByFlagUnicodePathOrCodePage) {
    const std::string gbk = "\xD6\xD0\xCE\xC4.txt";  // 中文.txt in GBK
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87.txt";
    // Builds an Info-ZIP Unicode Path block: id, length, version 1, CRC of the raw name, then the
    // name in UTF-8. The 5 covers the version byte and the CRC, so an 8-byte name gives a length
    // of 13. The CRC ties the block to the raw name; a tool that renames the entry but leaves the
    // block alone makes the two disagree, as in the stale case below.
    auto unicodePath = [](const std::string& raw, const std::string& name) {
        std::string b;
        ZipWriter::Put16(b, 0x7075);
        ZipWriter::Put16(b, std::uint16_t(5 + name.size()));
        b += char(1);
        ZipWriter::Put32(b, ZipWriter::Crc(raw));
        return b + name;
    };
    // No row names a code page, so all run with ReadFirstCentral's default of CP936. Separators
    // are turned in a name from the block too: "x/" comes back as "x\".
    struct Case {
        const char* what;
        std::string raw;
        std::uint16_t flags;
        std::uint16_t madeBy;
        std::string extra;
        TOEMConvert convert;
        std::string expected;
    } cases[] = {
        {"DOS name converts from CP936", gbk, 0, 0x0014, "", TOEMConvert::oemAlways, utf8},
        {"oemNever keeps the bytes", gbk, 0, 0x0014, "", TOEMConvert::oemNever, gbk},
        {"Unix host is not converted", gbk, 0, 0x031E, "", TOEMConvert::oemAlways, gbk},
        {"UTF-8 flag is kept", utf8, 0x0800, 0x0014, "", TOEMConvert::oemAlways, utf8},
        {"Unicode Path block wins", gbk, 0, 0x0014, unicodePath(gbk, "x/\xC3\xA9.txt"),
         TOEMConvert::oemAlways, "x\\\xC3\xA9.txt"},
        {"stale Unicode Path block ignored", gbk, 0, 0x0014, unicodePath("other", "zzz"),
         TOEMConvert::oemAlways, utf8},
        {"bytes that do not convert stay", "\xFF\xFF.txt", 0, 0x0014, "", TOEMConvert::oemAlways,
         "\xFF\xFF.txt"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        auto& e = w.Add(ZipWriter::Stored(c.raw, "x"));
        e.flags = c.flags;
        e.versionMadeBy = c.madeBy;
        e.centralExtra = c.extra;
        auto h = ReadFirstCentral(dir, w, c.convert);
        EXPECT_EQ(h->StoredName(), c.expected);
    }
}

TEST(ZipHeaderInfo, AssignCopiesEntryButNotConversionMode) {
    TZipHeaderInfo a;
    a.SetDirectory("d");
    a.SetFileName("f");
    a.FCRC32 = 0x1234;
    // Too large for the 32-bit field, so the copy is right only if the Zip64 record comes along
    // with the plain fields.
    a.SetCompressedSize(0x100000000);
    a.FSelected = true;
    a.SetComment(std::string_view("note"));
    a.FOEMConvert = TOEMConvert::oemAlways;
    TZipHeaderInfo b;
    b.FOEMConvert = TOEMConvert::oemFlexible;
    b.Assign(a);
    EXPECT_EQ(b.StoredName(), "d\\f");
    EXPECT_EQ(b.FCRC32, 0x1234u);
    EXPECT_EQ(b.CompressedSize(), 0x100000000);
    EXPECT_TRUE(b.FSelected);
    ASSERT_NE(b.Comment(), nullptr);
    EXPECT_EQ(*b.Comment(), "note");
    EXPECT_EQ(b.FOEMConvert, TOEMConvert::oemFlexible);
    // A later entry without Zip64 values must not keep the earlier ones.
    TZipHeaderInfo c;
    b.Assign(c);
    EXPECT_EQ(b.FZip64Info, nullptr);
    // Assign accepts objects of other classes when compiled; the mismatch shows only at run time,
    // as EConvertError.
    TEndCentral notAHeader;
    EXPECT_THROW(b.Assign(notAHeader), EConvertError);
}

TEST(ZipHeaderInfo, RateIsCompressedShareRoundedHalfToEven) {
    struct Case {
        // Halves go to the even neighbour: 1/8 is 12.5% and gives 12, 3/8 is 37.5% and gives 38.
        // An uncompressed size of 0 gives 0 instead of a division by zero, and 10/5 is held at
        // 100. In the last case 2^61 times 100 would overflow 64 bits, so the rate cannot be had
        // by multiplying first in integers.
        std::int64_t c, u, rate;
    } cases[] = {{0, 0, 0}, {5, 0, 0}, {1, 8, 12}, {3, 8, 38}, {1, 200, 0},
                 {3, 200, 2}, {10, 5, 100}, {std::int64_t(1) << 61, std::int64_t(1) << 62, 50}};
    for (const Case& c : cases) {
        TZipHeaderInfo h;
        h.SetCompressedSize(c.c);
        h.SetUncompressedSize(c.u);
        EXPECT_EQ(h.Rate(), c.rate) << c.c << "/" << c.u;
    }
}

TEST(EndCentral, FindsRecordInShortAndLongFiles) {
    TempDir dir;
    auto read = [&](const std::string& bytes, TEndCentral& end) {
        std::string path = dir.Write("e.zip", bytes);
        TLFNFileStream s(path, omReadDenyNone);
        return end.ReadEndRecord(s);
    };
    // The same object serves all reads of this test, so each has to replace what the one before
    // left.
    TEndCentral end;
    EXPECT_TRUE(read("", end)) << "an empty file is an empty archive";
    EXPECT_EQ(end.EntryTotal(), 0);
    // One byte short of the 22 that an end record takes without its comment. The 1000 bytes after
    // it have the room but no signature.
    EXPECT_FALSE(read(std::string(21, 'x'), end));
    EXPECT_FALSE(read(std::string(1000, 'x'), end));

    // The longest comment still leaves the record inside the searched window.
    ZipWriter w;
    w.Add(ZipWriter::Stored("a", "1"));
    // The most a 16-bit comment length can say; the record then starts 22 + 65535 = 65557 bytes
    // before the end of the file.
    w.comment = std::string(65535, 'c');
    ASSERT_TRUE(read(w.Build(), end));
    EXPECT_EQ(end.EntryTotal(), 1);
    EXPECT_EQ(end.FEndRec.CommentLength, 65535);
}

// An end record inside the comment cannot be the archive's: its directory
// would not end where it lies. The comment holds the bytes after the real one.
TEST(EndCentral, SignatureInsideCommentLosesToTheRecordTheDirectoryAgreesWith) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a", "1"));
    std::string fake;
    ZipWriter::Put32(fake, 0x06054B50);
    fake += std::string(18, '\0');  // an end record with no entries
    // The parts add up to the full 65535: 65503 bytes of filler, the 22-byte fake and 10 bytes
    // behind it. A search from the end of the file meets the fake first, so it must go on past a
    // signature that does not fit.
    w.comment = std::string(65535 - fake.size() - 10, 'c') + fake + std::string(10, 'c');
    std::string path = dir.Write("e.zip", w.Build());
    TLFNFileStream s(path, omReadDenyNone);
    TEndCentral end;
    ASSERT_TRUE(end.ReadEndRecord(s));
    EXPECT_EQ(end.EntryTotal(), 1);
    EXPECT_EQ(end.FEndRec.CommentLength, 65535);
    EXPECT_EQ(end.FSkippedBytes, 0);
}

TEST(EndCentral, Zip64RecordsReplaceAllOnesFields) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a", "1"));
    w.Add(ZipWriter::Stored("b", "2"));
    w.zip64End = true;
    std::string path = dir.Write("e.zip", w.Build());
    TLFNFileStream s(path, omReadDenyNone);
    TEndCentral end;
    ASSERT_TRUE(end.ReadEndRecord(s));
    ASSERT_NE(end.FZip64End, nullptr);
    EXPECT_EQ(end.FEndRec.EntryTotal, 0xFFFF);
    EXPECT_EQ(end.EntryTotal(), 2);
    // Each entry takes a 30-byte local header, 1 byte of name and 1 of data, so the central
    // directory starts at 64.
    EXPECT_EQ(end.CentralOffset(), 2 * (30 + 1 + 1));
    // The next archive without Zip64 records does not see these.
    ZipWriter plain;
    plain.Add(ZipWriter::Stored("a", "1"));
    std::string p2 = dir.Write("f.zip", plain.Build());
    TLFNFileStream s2(p2, omReadDenyNone);
    ASSERT_TRUE(end.ReadEndRecord(s2));
    EXPECT_EQ(end.FZip64End, nullptr);
}

TEST(EndCentral, SettersMoveLargeValuesToZip64) {
    TEndCentral end;
    // The largest count the 16-bit field can hold itself, as 0xFFFF is the marker for the Zip64
    // record.
    end.SetEntryTotal(0xFFFE);
    EXPECT_EQ(end.FEndRec.EntryTotal, 0xFFFE);
    EXPECT_EQ(end.FZip64End, nullptr);
    end.SetEntryTotal(0xFFFF);
    EXPECT_EQ(end.FEndRec.EntryTotal, 0xFFFF);
    EXPECT_EQ(end.EntryTotal(), 0xFFFF);
    end.SetCentralOffset(0x100000000);
    EXPECT_EQ(end.CentralOffset(), 0x100000000);
    // The offset above has already brought in the Zip64 record; a small number set after it must
    // still read back as itself.
    end.SetThisDisk(3);
    EXPECT_EQ(end.ThisDisk(), 3);
    end.SetComment("hi");
    EXPECT_EQ(end.FEndRec.CommentLength, 2);
    end.Clear();
    EXPECT_EQ(end.Comment(), nullptr);
    EXPECT_EQ(end.FEndRec.Signature, 0x06054B50u);
}

// What the directory keeps of an entry comes back whole, the rare values
// (Zip64, AES, a comment) included, and a changed entry keeps its new values.
TEST(ZipDirectory, GivesBackEveryValueOfAnEntry) {
    TZipHeaderInfo plain;
    plain.SetStoredName("docs\\readme.txt");
    plain.FCRC32 = 0xCAFEF00D;
    plain.FDosDateTime = 0x5A8C6000;
    plain.FExternalAttributes = 0x81A40000;
    plain.FVersionMadeBy = 0x031E;
    plain.FRawNameCrc = 0x1234;
    // A time before 1970, so a store that dropped the sign would be noticed.
    plain.FUnixTime = -5;
    plain.SetCompressedSize(10);
    plain.SetUncompressedSize(20);
    plain.SetLocalHeaderOffset(300);
    TZipHeaderInfo wide;
    wide.SetStoredName("big.bin");
    // The low 32 bits of these three values are zero, so any of them cut to 32 bits would come
    // back as 0.
    wide.SetCompressedSize(std::int64_t(5) << 32);
    wide.SetUncompressedSize(std::int64_t(6) << 32);
    wide.SetLocalHeaderOffset(std::int64_t(7) << 32);
    wide.SetDiskStart(70000);
    wide.FAes = TAesExtraRec{2, 0x4541, 3, 8};
    wide.FGeneralFlags = FlagEncrypted;
    wide.SetComment(std::string_view("note"));
    wide.FCentralHeaderPos = 12345;
    wide.FSelected = true;
    // An old DOS folder: its stored name has a backslash its recorded length lacks.
    TZipHeaderInfo folder;
    folder.SetStoredName("old\\");
    // Set after the name so that it stands. "old\" has four characters, so a length worked out
    // again from the name would come back as 4.
    folder.FNameLength = 3;

    // Sizes, offset and disk go through the getters, so it does not matter whether a value sits in
    // the plain field or in the Zip64 record. A missing comment is compared as "-", which avoids
    // following a null pointer.
    auto same = [](const TZipHeaderInfo& a, const TZipHeaderInfo& b) {
        EXPECT_EQ(a.Directory(), b.Directory());
        EXPECT_EQ(a.FileName(), b.FileName());
        EXPECT_EQ(a.FNameLength, b.FNameLength);
        EXPECT_EQ(a.FCRC32, b.FCRC32);
        EXPECT_EQ(a.FDosDateTime, b.FDosDateTime);
        EXPECT_EQ(a.FExternalAttributes, b.FExternalAttributes);
        EXPECT_EQ(a.FVersionMadeBy, b.FVersionMadeBy);
        EXPECT_EQ(a.FGeneralFlags, b.FGeneralFlags);
        EXPECT_EQ(a.FRawNameCrc, b.FRawNameCrc);
        EXPECT_EQ(a.FUnixTime, b.FUnixTime);
        EXPECT_EQ(a.CompressedSize(), b.CompressedSize());
        EXPECT_EQ(a.UncompressedSize(), b.UncompressedSize());
        EXPECT_EQ(a.LocalHeaderOffset(), b.LocalHeaderOffset());
        EXPECT_EQ(a.DiskStart(), b.DiskStart());
        EXPECT_EQ(a.FAes.has_value(), b.FAes.has_value());
        if (a.FAes && b.FAes) {
            EXPECT_EQ(a.FAes->Strength, b.FAes->Strength);
        }
        EXPECT_EQ(a.Comment() ? *a.Comment() : "-", b.Comment() ? *b.Comment() : "-");
        EXPECT_EQ(a.FCommentLength, b.FCommentLength);
        EXPECT_EQ(a.FSelected, b.FSelected);
        EXPECT_EQ(a.IsFolder(), b.IsFolder());
    };
    TZipDirectory dir;
    for (const TZipHeaderInfo* h : {&plain, &wide, &folder}) dir.Add(*h);
    ASSERT_EQ(dir.Count(), 3);
    TZipHeaderInfo got;
    for (std::int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        dir.Get(i, got);  // the same header each time: nothing of the one before stays
        same(got, i == 0 ? plain : i == 1 ? wide : folder);
    }
    EXPECT_EQ(dir.StoredName(0), "docs\\readme.txt");
    EXPECT_TRUE(dir.IsFolder(2));
    EXPECT_EQ(dir.UncompressedSize(1), std::int64_t(6) << 32);
    EXPECT_EQ(dir.CentralHeaderPos(1), 12345);
    EXPECT_TRUE(dir.AnyZip64());

    // The new name is longer than the old one and the size now needs 64 bits, so the entry cannot
    // simply keep its former room. Entry 1 is read again afterwards to see that the change did not
    // reach its neighbour.
    plain.SetStoredName("elsewhere\\other.txt");
    plain.SetUncompressedSize(std::int64_t(9) << 32);
    dir.Put(0, plain);
    dir.SetComment(1, std::nullopt);
    wide.SetComment(std::nullopt);
    dir.Get(0, got);
    same(got, plain);
    dir.Get(1, got);
    same(got, wide);
}

// The directory's orders are the sorted list's, equal keys included.
TEST(ZipDirectory, OrdersAsTheSortedListDoes) {
    // The fixed seed gives the same 200 entries on each run. With eight names, some differing only
    // in case, and a handful of sizes and dates, equal keys are plentiful, which is where two
    // sorts would part.
    std::mt19937 rng(7);
    const char* names[] = {"a\\x.txt", "A\\x.txt", "b\\y.txt", "a\\", "z.txt", "b\\Y.TXT", "\xe4\\k", "a\\x.txt2"};
    std::vector<std::unique_ptr<TZipHeaderInfo>> headers;
    TZipDirectory dir;
    for (int i = 0; i < 200; ++i) {
        auto h = std::make_unique<TZipHeaderInfo>();
        h->SetStoredName(names[rng() % std::size(names)]);
        h->SetCompressedSize(rng() % 5);
        h->SetUncompressedSize(rng() % 7);
        h->FDosDateTime = rng() % 3 ? 0x5A8C6000 + rng() % 4 : 0x00FF0000;  // some invalid dates
        h->SetLocalHeaderOffset(i * 100);
        dir.Add(*h);
        headers.push_back(std::move(h));
    }
    using enum TZipSortMode;
    for (TZipSortMode mode : {ByName, ByFileName, ByDirectoryName, ByDate, ByCompressedSize, ByUnCompressedSize,
                              ByRate, ByNone}) {
        SCOPED_TRACE(int(mode));
        TSortedZip list(TDuplicateRule::drAccept);
        list.FSortBy = mode;
        // The unique_ptrs in headers own the entries. A list that owned them too would free them
        // at the end of the first mode, while the next modes still need them.
        list.SetOwnsItems(false);
        for (const auto& h : headers) list.Add(h.get());
        const std::vector<std::int32_t> order = dir.Order(mode);
        ASSERT_EQ(order.size(), headers.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            ASSERT_EQ(headers[std::size_t(order[k])].get(), list.Entry(std::int32_t(k))) << k;
    }
}
