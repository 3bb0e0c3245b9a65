/*
 * Checks that an archive spread over several files is read as one, in two forms: split sets, whose
 * records carry disk numbers, and byte-split sets, which are one archive cut at arbitrary places.
 * The Split tests mostly make their set with Info-ZIP's zip and then rename, remove or ask for
 * parts. The ByteSplit tests cut a ready archive with CutIntoPieces or let 7-Zip do so, and open
 * it through different pieces. Tests that need an outside tool are skipped where it is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "Platform.h"
#include "UnZipper.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

// A split set written by `zip -s 64k` whose directory spans parts; returns
// the stored names.
std::vector<std::string> MakeInfoZipSplit(const TempDir& dir, const std::string& name) {
    // The contents add up to 319400 bytes (400 * 200 plus 3 * 79800), against 65536 bytes per
    // part.
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        std::string n = "src/a-rather-long-folder-name-to-fill-the-directory/file" +
                        std::to_string(i) + ".txt";
        dir.Write(n, SomeBytes(std::size_t(200 + i * 3), unsigned(i)));
        names.push_back(n);
    }
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the names still come back, and the caller fails on the absent files.
    EXPECT_TRUE(RunIn(dir.Path(), "zip -q -r -s 64k '" + name + "' src"));
    return names;
}

// zip -r also adds entries for the folders, which the list of written files lacks; dropping names
// that end in a slash makes the two comparable. back() needs a non-empty name.
std::set<std::string> FileNames(const TUnZipper& zip) {
    std::set<std::string> out;
    for (const std::string& n : EntryNames(zip))
        if (n.back() != '/') out.insert(n);
    return out;
}

}  // namespace

TEST(Split, SharedInfoZipSetListsFromItsLastPart) {
    TempDir dir;
    // The parts get a new base name, so they can only be found from the name that was opened and
    // not from one they were created under.
    for (const char* ext : {".z01", ".z02", ".zip"})
        std::filesystem::copy_file(TestDataDir() + "/split/split_zip_created_by_zip" + std::string(ext),
                                   dir / ("set" + std::string(ext)));
    TUnZipper zip;
    ReadDirectory(zip, dir / "set.zip");
    EXPECT_EQ(zip.EntryCount(), 272);
    EXPECT_EQ(zip.PartMode(), TPartMode::pmFiles);
    EXPECT_EQ(zip.PartCount(), 3);
}

TEST(Split, EveryNamingSchemeOpensTheSameSet) {
    if (!HaveTool("zip")) GTEST_SKIP() << "needs Info-ZIP zip for split archives";
    TempDir dir;
    auto names = MakeInfoZipSplit(dir, "base.zip");
    ASSERT_TRUE(std::filesystem::exists(dir / "base.z03")) << "the set should have several parts";
    std::set<std::string> expected(names.begin(), names.end());
    int parts = 0;
    // Counts base.z01, base.z02 and so on up to the first gap, with the leading zero dropped from
    // the tenth on. base.zip is not counted, so the set has parts + 1 files.
    while (std::filesystem::exists(dir / ("base.z" + std::string(parts < 9 ? "0" : "") + std::to_string(parts + 1))))
        ++parts;
    auto partName = [](int n, const char* pattern) {
        char buf[64];
        std::snprintf(buf, sizeof buf, pattern, n);
        return std::string(buf);
    };
    struct Case {
        const char* what;
        const char* pattern;  // part n
        // Null where the last file is numbered like the rest: with five earlier parts the classic
        // scheme ends in base.006.
        const char* last;
        TBlockMode mode;
    } cases[] = {
        {"Info-ZIP names", "base.z%02d", "base.zip", TBlockMode::bmStandard},
        {"own standard names", "base.zip.z%02d", "base.zip", TBlockMode::bmStandard},
        {"classic names", "base.%03d", nullptr, TBlockMode::bmClassic},
        {"dotted base", "app-1.2.z%02d", "app-1.2.zip", TBlockMode::bmStandard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir set;
        // Only the names change; the bytes are the same in each case, so one expected list serves
        // them all.
        for (int n = 1; n <= parts; ++n)
            std::filesystem::copy_file(dir / partName(n, "base.z%02d"), set / partName(n, c.pattern));
        std::string last = c.last ? c.last : partName(parts + 1, c.pattern);
        std::filesystem::copy_file(dir / "base.zip", set / last);
        TUnZipper zip;
        // Set before the directory is read, because the other parts are looked for during that
        // read.
        zip.SetBlockMode(c.mode);
        ReadDirectory(zip, set / last);
        EXPECT_EQ(FileNames(zip), expected);
        EXPECT_EQ(zip.PartCount(), parts + 1);
        bool anyOnEarlierPart = false;
        // Disk numbers start at 0, so the last file is disk number parts and a smaller number
        // means an earlier one. Without such an entry the case would say little about the other
        // files.
        for (std::int32_t i = 0; i < zip.EntryCount(); ++i) anyOnEarlierPart |= zip.Entry(i).DiskStart() < parts;
        EXPECT_TRUE(anyOnEarlierPart);
    }
}

TEST(Split, HandlerNamesThePartsFromTheBaseName) {
    if (!HaveTool("zip")) GTEST_SKIP() << "needs Info-ZIP zip for split archives";
    TempDir dir;
    auto names = MakeInfoZipSplit(dir, "base.zip");
    std::vector<std::string> asked;
    TUnZipper zip;
    // The name arrives without its extension and the handler completes it in place: "base" becomes
    // "base.z03" for part 3 and "base.zip" for the last.
    zip.OnFileNameForSplitPart = [&](TUnZipper&, std::string& name, int part, TSplitPartType type) {
        asked.push_back(ExtractFileName(name));
        char buf[16];
        std::snprintf(buf, sizeof buf, ".z%02d", part);
        name += type == TSplitPartType::spLast ? ".zip" : buf;
    };
    ReadDirectory(zip, dir / "base.zip");
    EXPECT_EQ(FileNames(zip).size(), names.size());
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], "base");
}

TEST(Split, MissingPartFailsWithTheOpenError) {
    if (!HaveTool("zip")) GTEST_SKIP() << "needs Info-ZIP zip for split archives";
    TempDir dir;
    MakeInfoZipSplit(dir, "base.zip");
    // Removing a file that isn't there is no error, so the loop needs no part count.
    for (int n = 1; n <= 9; ++n)  // the directory starts on one of them
        std::filesystem::remove(dir / ("base.z0" + std::to_string(n)));
    TUnZipper zip;
    zip.SetZipName(dir / "base.zip");
    EXPECT_THROW(zip.LoadDirectory(), EFOpenError);
    // A failed load also drops the name, so the unzipper doesn't go on pointing at a set it
    // couldn't open.
    EXPECT_EQ(zip.ZipName(), "");
}

TEST(Split, DisksAreAskedForThroughTheQuestionOrTheHandler) {
    if (!HaveTool("zip")) GTEST_SKIP() << "needs Info-ZIP zip for split archives";
    TempDir dir;
    auto names = MakeInfoZipSplit(dir, "base.zip");
    {  // the built-in prompt; Cancel ends the read
        TUnZipper zip;
        zip.SetPartMode(TPartMode::pmDisks);
        std::vector<std::string> asked;
        // Puts the whole question into one string, so that text, caption and buttons can be
        // checked after the exception.
        zip.OnHandleMessage = [&](TUnZipper&, int id, const std::string& text, const std::string& caption,
                                  int buttons, int& answer) {
            asked.push_back(std::to_string(id) + "|" + text + "|" + caption + "|" + std::to_string(buttons));
            answer = Platform::mrCancel;
        };
        zip.SetZipName(dir / "base.zip");
        try {
            zip.LoadDirectory();
            // Reached only if the load went through in spite of the cancel.
            FAIL();
        } catch (const EUserCanceled& e) {
            EXPECT_STREQ(e.what(), "User canceled loading new disk.");
        }
        // One question only: a cancel is final and not followed by another try.
        ASSERT_EQ(asked.size(), 1u);
        // The 23 characters end just before the disk number, which depends on where zip placed the
        // directory.
        EXPECT_EQ(asked[0].substr(0, 23), "184|Please insert disk ");
        EXPECT_NE(asked[0].find(" of the multi-disk set.||1"), std::string::npos);
    }
    {  // a handler that knows where each disk is
        TUnZipper zip;
        zip.SetPartMode(TPartMode::pmDisks);
        std::vector<int> disks;
        zip.OnGetNextDisk = [&](TUnZipper&, int disk, std::string& name) {
            disks.push_back(disk);
            char buf[16];
            std::snprintf(buf, sizeof buf, "base.z%02d", disk);
            // Disk 2 gives base.z02; a number with no such file must be the last disk, which is
            // base.zip.
            name = std::filesystem::exists(dir / buf) ? dir / buf : dir / "base.zip";
        };
        ReadDirectory(zip, dir / "base.zip");
        EXPECT_EQ(FileNames(zip).size(), names.size());
        EXPECT_FALSE(disks.empty());
        EXPECT_EQ(zip.PartMode(), TPartMode::pmDisks);
    }
}

// A directory on the first piece and only the end record on the last: the
// first piece must get a first piece's name even while the count is new.
TEST(Split, DirectoryOnTheFirstPieceOfTwo) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a.txt", "alpha"));
    w.Add(ZipWriter::Deflated("b.txt", SomeBytes(2000, 1)));
    // Makes the end record say that it is on the second disk, while the directory stays on disk 0.
    w.thisDisk = 1;
    std::string bytes = w.Build();
    // Searching from the back finds the real end record even if the same four bytes occur in the
    // data. Cutting there leaves two.zip with nothing but that record.
    std::size_t end = bytes.rfind("PK\x05\x06");
    dir.Write("two.z01", bytes.substr(0, end));
    dir.Write("two.zip", bytes.substr(end));
    TUnZipper zip;
    ReadDirectory(zip, dir / "two.zip");
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"a.txt", "b.txt"}));
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    // Extracting shows that the first piece is found for the data as well, not just for the
    // directory.
    EXPECT_EQ(zip.UnZip(), 2);
    EXPECT_EQ(ReadFileBytes(dir / "out/b.txt"), SomeBytes(2000, 1));
}

namespace {

// Cuts bytes into pieces name.001, name.002, ... of size bytes each, as
// 7-Zip's -v and split(1) do.
std::vector<std::string> CutIntoPieces(const TempDir& dir, const std::string& name, const std::string& bytes,
                                       std::size_t size) {
    // The last piece takes what is left, as substr stops at the end: 10 bytes in pieces of 4 give
    // 4, 4 and 2. Empty input gives no pieces.
    std::vector<std::string> pieces;
    for (std::size_t at = 0, n = 1; at < bytes.size(); at += size, ++n) {
        char ext[8];
        std::snprintf(ext, sizeof ext, ".%03zu", n);
        pieces.push_back(dir.Write(name + ext, bytes.substr(at, size)));
    }
    return pieces;
}

ZipWriter SeveralEntries() {
    ZipWriter w;
    for (int i = 0; i < 6; ++i) w.Add(ZipWriter::Deflated("d/f" + std::to_string(i), SomeBytes(3000, unsigned(i))));
    // The comment belongs to the end record, so reading it back whole shows that the archive's
    // tail was joined properly.
    w.comment = "the set's comment";
    return w;
}

}  // namespace

// Before, any piece read alone: a directory recovered from that piece and a
// success for a fraction of the entries.
TEST(ByteSplit, ReadsTheWholeSetFromWhicheverPieceIsNamed) {
    TempDir dir;
    ZipWriter w = SeveralEntries();
    // Cuts inside data, inside a central header and inside the end record.
    auto pieces = CutIntoPieces(dir, "x.zip", w.Build(), 4000);
    // Guarantees inner pieces besides the first and the last, so the loop below also starts from
    // the middle.
    ASSERT_GE(pieces.size(), 4u);
    for (const std::string& named : pieces) {
        SCOPED_TRACE(named);
        TempDir out;
        TUnZipper zip;
        zip.SetZipName(named);
        zip.SetDoAll(true);
        zip.SetRecreateDirs(true);
        zip.SetDestDir(out.Path());
        EXPECT_EQ(zip.UnZip(), 6);
        // The directory was read from its place and not recovered by a scan, which could also have
        // found some entries in a single piece.
        EXPECT_FALSE(zip.Rebuilt());
        // A byte-split set has no disk numbers, so to the unzipper it counts as one undivided
        // archive.
        EXPECT_EQ(zip.PartMode(), TPartMode::pmNone);
        EXPECT_EQ(zip.ArchiveComment(), "the set's comment");
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(ReadFileBytes(out / ("d/f" + std::to_string(i))), SomeBytes(3000, unsigned(i)));
        // The name stays the one the caller gave, even though reading began at another piece.
        EXPECT_EQ(zip.ZipName(), named);
    }
}

TEST(ByteSplit, SevenZipVolumesExtract) {
    if (!HaveTool("7z")) GTEST_SKIP() << "needs 7-Zip for volumes";
    TempDir dir;
    dir.Write("src/big.bin", SomeBytes(200000, 7));
    dir.Write("src/small.txt", "small");
    // -mx=0 stores without compressing, so the sizes can be foreseen: 200000 bytes in volumes of
    // 51200 need four. cd src keeps folder names out of the entries.
    ASSERT_TRUE(RunIn(dir.Path(), "cd src && 7z a -tzip -mx=0 -v50k ../v.zip big.bin small.txt"));
    ASSERT_TRUE(std::filesystem::exists(dir / "v.zip.004"));
    // The first, an inner and the last volume.
    for (const char* named : {"v.zip.001", "v.zip.002", "v.zip.004"}) {
        SCOPED_TRACE(named);
        TempDir out;
        TUnZipper zip;
        zip.SetZipName(dir / named);
        zip.SetDoAll(true);
        zip.SetDestDir(out.Path());
        EXPECT_EQ(zip.UnZip(), 2);
        EXPECT_EQ(ReadFileBytes(out / "big.bin"), SomeBytes(200000, 7));
        EXPECT_EQ(ReadFileBytes(out / "small.txt"), "small");
    }
}

// Numbered names that are no byte-split set keep their old meaning.
TEST(ByteSplit, OtherNumberedFilesAreReadOnTheirOwn) {
    TempDir dir;
    ZipWriter a;
    a.Add(ZipWriter::Stored("a.txt", "first"));
    ZipWriter b;
    b.Add(ZipWriter::Stored("b.txt", "second"));
    // Two whole archives that happen to be numbered.
    a.WriteTo(dir / "two.001");
    // This file is a complete archive by itself, so the neighbour with the lower number must not
    // be joined to it.
    b.WriteTo(dir / "two.002");
    TUnZipper zip;
    ReadDirectory(zip, dir / "two.002");
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"b.txt"}));
    // A set missing its first piece is not joined: its last piece alone is
    // damaged, not an archive of what it happens to hold.
    auto pieces = CutIntoPieces(dir, "cut.zip", SeveralEntries().Build(), 4000);
    // The last piece still holds the end record, but the offsets in it count from the start of the
    // missing first piece. The read must therefore throw and not return a partial list.
    std::filesystem::remove(pieces[0]);
    TUnZipper last;
    EXPECT_THROW(ReadDirectory(last, pieces.back()), EBadZipFile);
}
