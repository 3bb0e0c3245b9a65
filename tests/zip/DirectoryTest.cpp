/*
 * Builds small zip archives in temporary folders, damages some of them on purpose and checks what
 * TUnZipper reports once it has read their directory: names, order, sizes, offsets, comments, the
 * exception raised and whether the listing had to be rebuilt from local headers. The usual path is
 * to fill a ZipWriter, change its override fields, write the bytes through TempDir and pass the
 * path to ReadDirectory, or to SetZipName followed by LoadDirectory or OpenArchive where the steps
 * must be told apart. Platform hooks are not tied to one unzipper, so a test that installs one
 * sets it back to nullptr before the locals it captures go away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Platform.h"
#include "UnZipper.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

// Takes off one trailing slash, so that a folder compares equal whether its name is given as
// "dir/" or "dir". The empty test comes first because back() on an empty string is undefined.
std::string WithoutSlash(std::string s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The stock archive, returned by value so that each test spoils its own copy. Tests rely on the
// positions: 0 is the stored file, 1 the deflated file of 3000 bytes and 2 the folder. A
// reordering breaks the edits of w.entries[0] and the checks on Entry(1).
ZipWriter ThreeEntries() {
    ZipWriter w;
    w.Add(ZipWriter::Stored("a.txt", "alpha"));
    w.Add(ZipWriter::Deflated("dir/b.txt", SomeBytes(3000, 1)));
    w.Add(ZipWriter::Folder("dir/empty/"));
    return w;
}

// Runs f and returns the text of the E it raises. An exception of another type is not caught here
// and fails the test, and the closing text equals none of the expected messages, so a call that
// raises nothing fails the comparison as well.
template <class E>
std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing raised)";
}

}  // namespace

// Every shared archive lists with the names, sizes and CRCs its manifest states.
TEST(Directory, SharedArchivesMatchTheirManifest) {
    std::map<std::string, std::vector<ManifestRow>> byCase;
    // The manifest has one row per entry, so the rows of one case are gathered first and compared
    // with a single listing.
    for (const ManifestRow& r : ReadManifest()) byCase[r.caseId].push_back(r);
    // Without this an empty manifest would pass, the loop below having nothing to do.
    ASSERT_FALSE(byCase.empty());
    for (const auto& [caseId, rows] : byCase) {
        SCOPED_TRACE(caseId);
        std::string archives = rows[0].archives;
        // The archives field lists the parts separated by spaces, and the last one is opened:
        // "x.z01 x.zip" gives "x.zip". With a single name rfind returns npos, npos + 1 wraps to 0
        // and the whole field is taken.
        std::string last = archives.substr(archives.rfind(' ') + 1);
        TUnZipper zip;
        // A case counts as nocd by its tag or by its id. It needs izAssumeBad, the mode under
        // which the entries are recovered instead of the archive being refused.
        if (rows[0].tags.find("nocd") != std::string::npos || caseId.find("nocd") != std::string::npos)
            zip.SetIncompleteZipMode(TIncompleteZipMode::izAssumeBad);
        if (caseId == "name-utf8-flag-7zip") zip.SetOEMCodePage("CP437");  // 7-Zip's OEM names
        // This case must fail even with recovery allowed, and the failed read must also clear the
        // name. There is no listing to compare, hence the continue.
        if (caseId == "reject-invalid") {
            zip.SetIncompleteZipMode(TIncompleteZipMode::izAssumeBad);
            EXPECT_THROW(ReadDirectory(zip, TestDataDir() + "/" + last), EBadZipFile);
            EXPECT_EQ(zip.ZipName(), "");
            continue;
        }
        ReadDirectory(zip, TestDataDir() + "/" + last);
        // Keyed by name with "/" as separator and no trailing slash, the same form the rows are
        // looked up in. emplace keeps the first of two equal names, so a name listed twice shows
        // up as a wrong size below.
        std::map<std::string, TZipHeaderInfo> listed;
        for (std::int32_t i = 0; i < zip.EntryCount(); ++i)
            listed.emplace(WithoutSlash(BackslashesToSlashes(zip.Entry(i).StoredName())), zip.Entry(i));
        EXPECT_EQ(listed.size(), rows.size());
        for (const ManifestRow& r : rows) {
            SCOPED_TRACE(r.name);
            auto it = listed.find(WithoutSlash(r.name));
            // An ASSERT, since the iterator is dereferenced in the next lines.
            ASSERT_NE(it, listed.end());
            EXPECT_EQ(it->second.UncompressedSize(), r.uncompressed);
            EXPECT_EQ(it->second.CompressedSize(), r.compressed);
            // "-" stands for no recorded CRC and would make stoul throw; otherwise the field is
            // hexadecimal text.
            if (r.crc != "-") {
                EXPECT_EQ(it->second.FCRC32, std::stoul(r.crc, nullptr, 16));
            }
        }
    }
}

// Each read as nothing at all (or as endless zeros) and passed for an empty
// archive: nothing may be taken for one but a file that holds a ZIP record.
TEST(Directory, RefusesInputThatIsNoArchive) {
    TempDir dir;
#ifdef _WIN32
    // Windows has neither FIFOs in folders nor /dev/zero: its NUL device
    // stands for both.
    const std::string zero = "NUL", fifo = zero;
#else
    std::string fifo = dir / "fifo.zip";
    // Were the FIFO not created, the case below would test a path that does not exist.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = "/dev/zero";
#endif
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    };
    // The text case is over 70000 bytes long, more than the 22 + 65535 bytes at the end of a file
    // in which an end record with the longest possible comment has to lie.
    const Case cases[] = {
        {"empty file", dir.Write("empty.zip", ""), "not a zip archive (empty file)"},
        {"text", dir.Write("notes.txt", std::string(70000, 'x') + "\nno archive here\n"), "not a zip archive"},
        {"device", zero, "not a zip archive (not a regular file)"},
        // With no writer: refused at once, not waited on.
        {"fifo", fifo, "not a zip archive (not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUnZipper zip;
        // The comparison covers the exact type and text, so the reason in brackets counts too:
        // plain text gets the message without one.
        EXPECT_EQ(MessageOf<ENotAZipFile>([&] { ReadDirectory(zip, c.path); }), c.message);
        EXPECT_EQ(zip.ZipName(), "");
    }
    // The empty archive real tools write is one.
    TUnZipper zip;
    // A writer without entries still writes an end record, and that record is what separates this
    // file from the zero-byte one refused above.
    ReadDirectory(zip, dir.Write("none.zip", ZipWriter().Build()));
    EXPECT_EQ(zip.EntryCount(), 0);
}

TEST(Directory, NoEndRecordFollowsIncompleteZipMode) {
    TempDir dir;
    ZipWriter w = ThreeEntries();
    // One damaged file serves all the blocks below; just the mode or the handler differs between
    // them.
    w.writeEndRecord = false;
    std::string path = dir.Write("cut.zip", w.Build());

    {  // default: the read drops it, the next open raises it, the name stays
        TUnZipper zip;
        zip.SetZipName(path);
        EXPECT_NO_THROW(zip.LoadDirectory());
        // The error comes from OpenArchive and not from the LoadDirectory before it, which is why
        // the two steps are called apart here instead of through ReadDirectory.
        EXPECT_EQ(MessageOf<EIncompleteZip>([&] { zip.OpenArchive(); }), "Incomplete Zip File");
        EXPECT_EQ(zip.ZipName(), path);
    }
    {
        TUnZipper zip;
        zip.SetIncompleteZipMode(TIncompleteZipMode::izAssumeNotAZip);
        zip.SetZipName(path);
        // In this mode the read itself raises, and the name is cleared, while the default mode
        // keeps it.
        EXPECT_EQ(MessageOf<ENotAZipFile>([&] { zip.LoadDirectory(); }), "Not a valid zip file!");
        EXPECT_EQ(zip.ZipName(), "");
    }
    {
        TUnZipper zip;
        zip.SetIncompleteZipMode(TIncompleteZipMode::izAssumeBad);
        ReadDirectory(zip, path);
        // Rebuilt() tells that the listing came from scanning local headers. Names, order and
        // sizes must still be those of an intact archive.
        EXPECT_TRUE(zip.Rebuilt());
        EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/empty/"}));
        EXPECT_EQ(zip.Entry(1).UncompressedSize(), 3000);
    }
    {  // a handler may change the mode
        TUnZipper zip;
        int asked = 0;
        // The handler gets the mode by reference, and what it writes there decides how the read
        // goes on. Once it has chosen izAssumeBad it is not asked a second time.
        zip.OnInCompleteZip = [&](TUnZipper&, TIncompleteZipMode& mode) {
            ++asked;
            mode = TIncompleteZipMode::izAssumeBad;
        };
        ReadDirectory(zip, path);
        EXPECT_EQ(zip.EntryCount(), 3);
        EXPECT_EQ(asked, 1);
    }
    {  // a handler that changes nothing is asked again once, then left alone
        TUnZipper zip;
        int asked = 0;
        zip.OnInCompleteZip = [&](TUnZipper&, TIncompleteZipMode&) { ++asked; };
        zip.SetZipName(path);
        EXPECT_NO_THROW(zip.LoadDirectory());
        EXPECT_EQ(asked, 2);
    }
}

TEST(Directory, RecoveryOfSelfExtractorStartsAtByte14000) {
    TempDir dir;
    ZipWriter w;
    // early.txt has its header at 13000 and its data from 13000 + 30 + 9 = 13039 to 15039, where
    // late.txt begins. A scan that starts at 14000 lands inside the data of early.txt and finds
    // late.txt alone.
    w.prefix = std::string(13000, 'x');
    w.Add(ZipWriter::Stored("early.txt", SomeBytes(2000, 2)));  // ends past 14000
    w.Add(ZipWriter::Stored("late.txt", "late"));
    w.writeEndRecord = false;
    std::string bytes = w.Build();
    // The bytes are the same under both names, so the extension alone decides where the scan
    // starts: .exe skips the first 14000 bytes, .bin is scanned from the beginning.
    for (const char* name : {"sfx.exe", "sfx.bin"}) {
        SCOPED_TRACE(name);
        TUnZipper zip;
        zip.SetIncompleteZipMode(TIncompleteZipMode::izAssumeBad);
        ReadDirectory(zip, dir.Write(name, bytes));
        if (std::string(name) == "sfx.exe")
            EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"late.txt"}));
        else
            EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"early.txt", "late.txt"}));
    }
}

TEST(Directory, DeclaredButAbsentExtraFieldIsRetriedWithout) {
    TempDir dir;
    ZipWriter w = ThreeEntries();
    // The next central header follows at once, so a reader that believes this length looks for it
    // 9 bytes too far on.
    w.entries[0].declaredCentralExtraLength = 9;  // never written
    TUnZipper zip;
    ReadDirectory(zip, dir.Write("x.zip", w.Build()));
    EXPECT_FALSE(zip.Rebuilt());
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/empty/"}));
    // Zero shows that the declared length was dropped and not kept beside the entry.
    EXPECT_EQ(zip.Entry(0).FCentralExtraLength, 0);
}

TEST(Directory, LyingDirectoriesFallBackToLocalHeaders) {
    struct Case {
        const char* what;
        // Changes a fresh ThreeEntries writer before it is built, so no case sees the damage of
        // another. The huge entry total also switches on the Zip64 end record, as the classic one
        // holds just 16 bits for it.
        std::function<void(ZipWriter&)> spoil;
        // False for the last case: a name that differs between the two headers is no reason to
        // give up the central directory.
        bool rebuilt;
    } cases[] = {
        {"two central headers name one local header",
         [](ZipWriter& w) { w.duplicateCentral = {0}; }, true},
        {"central directory offset points at data",
         [](ZipWriter& w) { w.centralOffsetOverride = 40; w.centralSizeOverride = 1 << 20; }, true},
        {"entry total far beyond the headers",
         [](ZipWriter& w) { w.zip64End = true; w.entryTotalOverride = std::int64_t(1) << 62; }, true},
        {"a central name differs from its local one: the central one counts",
         [](ZipWriter& w) { w.entries[0].centralName = "a.txt"; w.entries[0].name = "zz"; }, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w = ThreeEntries();
        c.spoil(w);
        TUnZipper zip;
        ReadDirectory(zip, dir.Write("lie.zip", w.Build()));
        EXPECT_EQ(zip.Rebuilt(), c.rebuilt);
        EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/empty/"}));
        // No case touches entry 1, so its CRC in the writer is a fixed reference for rebuilt and
        // regular listings alike.
        EXPECT_EQ(zip.Entry(1).FCRC32, w.entries[1].crc);
    }
}

// An end record the directory cannot agree with (a stray empty one appended,
// `PK\5\6` and 18 zeros) never hides the archive in front of it.
TEST(Directory, StrayEndRecordAfterTheArchiveIsNotTaken) {
    // 4 + 18 = 22 bytes, a complete end record that claims no entries and no comment. The explicit
    // lengths are needed for the zero bytes.
    const std::string stray = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    ZipWriter headersOnly = ThreeEntries();
    headersOnly.writeEndRecord = false;
    ZipWriter empty;
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> names;
        bool rebuilt;
        // Bytes found behind the end record that was accepted: 22 for one stray record, 22 + 4 +
        // 22 = 48 for two with "junk" between them, and 0 where the listing is rebuilt or nothing
        // follows.
        std::int64_t skipped;
    } cases[] = {
        {"after a whole archive", ThreeEntries().Build() + stray,
         {"a.txt", "dir/b.txt", "dir/empty/"}, false, 22},
        {"two of them, and junk", ThreeEntries().Build() + stray + "junk" + stray,
         {"a.txt", "dir/b.txt", "dir/empty/"}, false, 48},
        {"after local headers alone: they are scanned", headersOnly.Build() + stray,
         {"a.txt", "dir/b.txt", "dir/empty/"}, true, 0},
        {"an empty archive is only its end record", empty.Build(), {}, false, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TUnZipper zip;
        ReadDirectory(zip, dir.Write("stray.zip", c.bytes));
        EXPECT_EQ(EntryNames(zip), c.names);
        EXPECT_EQ(zip.Rebuilt(), c.rebuilt);
        EXPECT_EQ(zip.EndRecord().FSkippedBytes, c.skipped);
    }
}

TEST(Directory, BytesInFrontOfTheArchiveShiftEveryOffset) {
    TempDir dir;
    ZipWriter w = ThreeEntries();
    w.prefix = std::string(5000, '#');  // `cat stub a.zip > b.zip`
    TUnZipper zip;
    ReadDirectory(zip, dir.Write("stub.zip", w.Build()));
    EXPECT_FALSE(zip.Rebuilt());
    ASSERT_EQ(zip.EntryCount(), 3);
    // Entry 0 would start at 0 without the stub. The offset reported is the real position in the
    // file, and getting there needs no rebuild.
    EXPECT_EQ(zip.Entry(0).LocalHeaderOffset(), 5000);
}

TEST(Directory, ReadsAgainOnlyWhenTheFileChanged) {
    TempDir dir;
    std::string path = dir / "x.zip";
    ThreeEntries().WriteTo(path);
    TUnZipper zip;
    ReadDirectory(zip, path);
    // A comment set in memory lives only as long as the directory read.
    zip.SetEntryComment(0, "kept");
    // OpenArchive decides whether the directory in memory still fits the file. Had it read again,
    // the comment set above would be gone.
    zip.OpenArchive();
    EXPECT_EQ(zip.EntryComment(0), "kept") << "an unchanged file keeps its directory";
    zip.CloseArchive();
    ZipWriter w;
    // The new file has one entry in place of three, so stale data shows in the names.
    w.Add(ZipWriter::Stored("only.txt", "1"));
    w.WriteTo(path);
    zip.OpenArchive();
    zip.CloseArchive();
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"only.txt"}));
    // Nothing of the end record read before may answer for the new file.
    ZipWriter().WriteTo(path);
    EXPECT_NO_THROW(zip.OpenArchive());
    zip.CloseArchive();
    EXPECT_EQ(zip.EntryCount(), 0);
}

TEST(Directory, QuestionMarkNameAsksTheFileDialog) {
    TempDir dir;
    std::string chosen = dir / "x.zip";
    ThreeEntries().WriteTo(chosen);
    std::string initial;
    // Stands in for the dialog: it records the folder the dialog would open in and answers with
    // the chosen file. It captures locals by reference, so it has to be removed before the test
    // ends.
    Platform::SetFileDialogHook([&](const std::string& title, const std::string&, const std::string& init,
                                    std::string& file) {
        EXPECT_EQ(title, "Open a Zip File");
        initial = init;
        file = chosen;
        return true;
    });
    TUnZipper zip;
    // A name whose last part is "?" opens the dialog, and the path in front of it becomes the
    // starting folder.
    zip.SetZipName(dir.Path() + "/?");
    EXPECT_EQ(initial, dir.Path() + "/");
    EXPECT_EQ(zip.ZipName(), chosen);
    // The folder does not exist, so the dialog starts in the current one.
    zip.SetZipName("/no/such/folder/?");
    EXPECT_EQ(initial, Platform::GetCurrentDir());
    // Without a hook the dialog counts as cancelled. SetZipName then raises and leaves the name
    // chosen earlier in place.
    Platform::SetFileDialogHook(nullptr);  // cancelled
    EXPECT_EQ(MessageOf<EUserCanceled>([&] { zip.SetZipName("?"); }),
              "User canceled setting zip file name.");
    EXPECT_EQ(zip.ZipName(), chosen);
}

TEST(Directory, CommentsLoadOnDemand) {
    TempDir dir;
    ZipWriter w = ThreeEntries();
    w.comment = "archive says hi";
    w.entries[1].comment = "entry note";
    TUnZipper zip;
    ReadDirectory(zip, dir.Write("c.zip", w.Build()));
    EXPECT_EQ(zip.ArchiveComment(), "archive says hi");
    EXPECT_EQ(zip.EntryComment(0), "");
    EXPECT_EQ(zip.EntryComment(1), "entry note");
    // Three entries make 2 the last valid index, so 3 is the first one out of range.
    EXPECT_EQ(MessageOf<EListError>([&] { zip.EntryComment(3); }), "Index 3 is out of range");
    EXPECT_FALSE(zip.EndRecord().FDirty);
    // Setting the text that is already there is no change and must not mark the end record dirty.
    // A different text, as below, does.
    zip.SetEntryComment(1, "entry note");
    EXPECT_FALSE(zip.EndRecord().FDirty);
    zip.SetArchiveComment("new");
    EXPECT_TRUE(zip.EndRecord().FDirty);
}

TEST(Directory, SortModeOrdersTheViewNotTheArchive) {
    TempDir dir;
    ZipWriter w;
    // "a.txt" and "A.txt" differ in case alone, and "a.txt" is added last yet has to sort first,
    // so archive position cannot be what breaks the tie. "c/a.txt" comes after "b.txt" because the
    // whole path is compared.
    for (const char* n : {"b.txt", "A.txt", "c/a.txt", "a.txt"}) w.Add(ZipWriter::Stored(n, n));
    TUnZipper zip;
    zip.SetSortMode(TZipSortMode::ByName);
    ReadDirectory(zip, dir.Write("s.zip", w.Build()));
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"a.txt", "A.txt", "b.txt", "c/a.txt"}));
    // Going back to ByNone must bring back the archive order, so sorting may not lose it.
    zip.ApplySortMode(TZipSortMode::ByNone);
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"b.txt", "A.txt", "c/a.txt", "a.txt"}));
}

TEST(Directory, ArchiveOrderIsByLocalHeaderWhateverTheDirectorySays) {
    TempDir dir;
    ZipWriter w = ThreeEntries();
    // Entry 0 is left out of its regular place and appended through duplicateCentral, so the
    // central directory runs b, empty, a while the local headers run a, b, empty. The listing has
    // to follow the local headers.
    w.entries[0].inCentral = false;
    w.duplicateCentral = {0};  // written last
    TUnZipper zip;
    ReadDirectory(zip, dir.Write("o.zip", w.Build()));
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/empty/"}));
}

TEST(Directory, CancelFromTheMessagePumpEndsTheRead) {
    TempDir dir;
    std::string path = dir.Write("x.zip", ThreeEntries().Build());
    TUnZipper zip;
    // The read calls the message pump, which is where a host gets the chance to cancel.
    Platform::SetMessagePumpHook([&] {
        zip.Cancel();
        return false;
    });
    zip.SetZipName(path);
    EXPECT_EQ(MessageOf<EUserCanceled>([&] { zip.LoadDirectory(); }), "User Aborted Operation");
    Platform::SetMessagePumpHook(nullptr);
    // A cancelled read drops the name, whereas a cancelled file dialog keeps the earlier one.
    EXPECT_EQ(zip.ZipName(), "");
}

TEST(Directory, CentralDirectoryFileStandsInForAMissingEnd) {
    TempDir dir;
    ZipWriter w = ThreeEntries();
    std::string whole = w.Build();
    // The archive without its directory, the directory and end record beside it.
    std::size_t centralAt = 0;
    // Finds the first central header by its signature. The bound keeps four bytes available for
    // the comparison, and centralAt stays 0 if there is none, which the ASSERT below catches.
    for (std::size_t i = 0; i + 4 <= whole.size(); ++i)
        if (whole.compare(i, 4, "PK\x01\x02") == 0) {
            centralAt = i;
            break;
        }
    ASSERT_GT(centralAt, 0u);
    std::string end = whole.substr(centralAt);
    // An end record without a comment ends with the 4-byte directory offset and the 2-byte comment
    // length, so the offset starts 6 bytes before the end. This holds while the writer's archive
    // comment is empty.
    end.replace(end.size() - 6, 4, std::string(4, '\0'));  // offset 0 within the .zfc
    dir.Write("split.zip", whole.substr(0, centralAt));
    dir.Write("split.zfc", end);
    TUnZipper zip;
    ReadDirectory(zip, dir / "split.zip");
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/empty/"}));
    EXPECT_EQ(zip.CurrentPart(), 0);
}

TEST(Directory, ManyEntriesSortExactlyByName) {
    TempDir dir;
    ZipWriter w;
    const int n = 20000;
    // 7919 shares no factor with 20000, so i * 7919 % n gives each number from 0 to 19999 once and
    // all names differ. The largest product, about 158 million, still fits an int.
    for (int i = 0; i < n; ++i)
        w.Add(ZipWriter::Stored("d" + std::to_string(i % 97) + "/F" + std::to_string(i * 7919 % n), ""));
    TUnZipper zip;
    zip.SetSortMode(TZipSortMode::ByName);
    ReadDirectory(zip, dir.Write("many.zip", w.Build()));
    ASSERT_EQ(zip.EntryCount(), n);
    // Since no two names are equal, each neighbour must be strictly smaller, which also exposes an
    // entry listed twice.
    for (std::int32_t i = 1; i < n; ++i)
        ASSERT_LT(CompareFoldedText(zip.Entry(i - 1).StoredName(), zip.Entry(i).StoredName()), 0);
}

TEST(Directory, ArchivesWrittenBy7zAndZip) {
    if (!HaveTool("zip") || !HaveTool("7z")) GTEST_SKIP() << "needs Info-ZIP zip and 7z";
    TempDir dir;
    dir.Write("src/a.txt", SomeBytes(5000, 3));
    dir.Write("src/sub/b.bin", SomeBytes(70000, 4));
    dir.Write("src/sub/c.txt", "c");
    dir.Write("src/\u4E2D\u6587-\u00D6lf\u00E4sser.txt", "u");  // UTF-8, however each tool marks it
    std::set<std::string> expected = {"src/", "src/a.txt", "src/sub/", "src/sub/b.bin", "src/sub/c.txt",
                                      "src/\u4E2D\u6587-\u00D6lf\u00E4sser.txt"};
    ASSERT_TRUE(RunIn(dir.Path(), "zip -qr info.zip src && zip -qr -fz big.zip src && 7z a -tzip seven.zip src"));
    for (const char* name : {"info.zip", "big.zip", "seven.zip"}) {
        SCOPED_TRACE(name);
        TUnZipper zip;
        ReadDirectory(zip, dir / name);
        auto names = EntryNames(zip);
        // Compared as a set because the tools need not write their entries in the same order.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        // StoredName() uses backslashes, unlike the names in the expected set. That b.bin is
        // present at all is already settled by that comparison.
        for (std::int32_t i = 0; i < zip.EntryCount(); ++i)
            if (zip.Entry(i).StoredName() == "src\\sub\\b.bin") {
                EXPECT_EQ(zip.Entry(i).UncompressedSize(), 70000);
            }
    }
}

TEST(Directory, PauseWaitsForTheHostAndCancelStillEndsIt) {
    TempDir dir;
    std::string path = dir.Write("x.zip", ThreeEntries().Build());
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        TUnZipper zip;
        int pumps = 0;
        // The first pump pauses the read and the third resumes or cancels it. The second and third
        // come while it is paused, so a pause that stopped pumping would never end.
        Platform::SetMessagePumpHook([&] {
            ++pumps;
            if (pumps == 1) zip.SetPaused(true);
            if (pumps == 3) cancel ? zip.Cancel() : zip.SetPaused(false);
            return false;
        });
        zip.SetZipName(path);
        if (cancel) {
            EXPECT_THROW(zip.LoadDirectory(), EUserCanceled);
        } else {
            zip.LoadDirectory();
            EXPECT_EQ(zip.EntryCount(), 3);
        }
        Platform::SetMessagePumpHook(nullptr);
        EXPECT_GE(pumps, 3);
    }
}

TEST(Directory, AssignCopiesSettingsAndHandlersAFormShares) {
    TUnZipper a;
    a.SetDestDir("/d");
    a.SetSortMode(TZipSortMode::ByDate);
    a.SetRecreateDirs(true);
    a.SetKeepZipOpen(true);
    // This and the OEM setting are given values other than the defaults, so the checks on b can
    // tell that Assign leaves both alone.
    a.SetBlockMode(TBlockMode::bmClassic);
    a.SetOEMConvert(TOEMConvert::oemNever);
    a.FilesList().push_back("*.txt");
    a.OnBadCRC = [](TUnZipper&, std::uint32_t, std::uint32_t, int) {};
    a.OnHandleMessage = [](TUnZipper&, int, const std::string&, const std::string&, int, int&) {};
    TUnZipper b;
    b.Assign(a);
    EXPECT_EQ(b.DestDir(), "/d");
    EXPECT_EQ(b.SortMode(), TZipSortMode::ByDate);
    EXPECT_TRUE(b.RecreateDirs());
    EXPECT_TRUE(b.KeepZipOpen());
    EXPECT_EQ(b.FilesList(), std::vector<std::string>{"*.txt"});
    EXPECT_TRUE(bool(b.OnBadCRC));
    // Assign passes on OnBadCRC but not OnHandleMessage, so a copy has to be given its own message
    // handler.
    EXPECT_FALSE(bool(b.OnHandleMessage));
    EXPECT_EQ(b.BlockMode(), TBlockMode::bmStandard);
    EXPECT_EQ(b.OEMConvert(), TOEMConvert::oemAlways);
    EXPECT_EQ(b.ThisVersion(), 310);
}
