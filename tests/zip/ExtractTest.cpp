/*
 * Runs TUnZipper over archives built by ZipWriter, taken from the shared test data or made by zip
 * and 7z, and checks what lands on disk, which events come in which order and how a run ends.
 * TFixture joins the parts: it aims the unzipper at an "out" folder, attaches a TEventLog and
 * extracts a ZipWriter in one call, so options and handlers are set between its construction and
 * Extract. Assertions index the log by position: the info line comes first, an ordinary entry then
 * gives a start line followed by its outcome, and the complete line closes the run. A handler
 * assigned by a test replaces the logging one, whose lines then stay out of the log.
 */
#include <gtest/gtest.h>

#include "Crc32.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Crc32.h"
#include "Crypt.h"
#ifdef _WIN32
#include "DecoderFixtures.h"  // Md5Of
#endif
#include "Platform.h"
#include "UnZipper.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// Records every event as one line, in order.
struct TEventLog {
    std::vector<std::string> lines;
    // The handlers capture this, so the log must stay at its address for as long as the unzipper
    // can raise events. They leave the bool and name references untouched, so logging does not
    // alter a run.
    void Attach(TUnZipper& zip) {
        zip.OnStartUnZipInfo = [this](TUnZipper&, int n, std::int64_t total, bool&) {
            lines.push_back("info " + std::to_string(n) + " " + std::to_string(total));
        };
        zip.OnStartUnZip = [this](TUnZipper&, int i, std::string& name, bool&) {
            lines.push_back("start " + std::to_string(i) + " " + Rel(name));
        };
        zip.OnEndUnZip = [this](TUnZipper&, int i, const std::string& name) {
            lines.push_back("end " + std::to_string(i) + " " + Rel(name));
        };
        zip.OnSkippingFile = [this](TUnZipper&, TSkipReason r, const std::string& name, int i, bool&) {
            lines.push_back("skip " + std::to_string(int(r)) + " " + std::to_string(i) + " " + Rel(name));
        };
        zip.OnBadCRC = [this](TUnZipper&, std::uint32_t calc, std::uint32_t stored, int i) {
            char buf[64];
            // Both sums are written as eight hex digits, the computed one first. Tests build their
            // expected line with the same format.
            std::snprintf(buf, sizeof buf, "badcrc %08x %08x %d", unsigned(calc), unsigned(stored), i);
            lines.push_back(buf);
        };
        zip.OnEntryFailed = [this](TUnZipper&, int i, const std::string& name, const std::string& reason) {
            lines.push_back("failed " + std::to_string(i) + " " + Rel(name) + ": " + reason);
        };
        zip.OnUnZipComplete = [this](TUnZipper&, int n) { lines.push_back("complete " + std::to_string(n)); };
    }
    // Paths below the destination, to keep the expectations short.
    std::string base;
    // rfind(base, 0) == 0 is a prefix test: with base "/t/out/" the path "/t/out/d/a.txt" becomes
    // "d/a.txt". A path outside the base, or one met while base is empty, is returned whole and so
    // stands out in the log.
    std::string Rel(const std::string& p) const {
        return !base.empty() && p.rfind(base, 0) == 0 ? p.substr(base.size()) : p;
    }
};

// The order of the members matters: dest is initialised from dir, and dir is destroyed last, after
// the unzipper that works inside it.
struct TFixture {
    TempDir dir;
    std::string dest = dir / "out";
    TUnZipper zip;
    TEventLog log;

    TFixture() {
        // The slash at the end keeps logged names free of a leading one.
        log.base = dest + "/";
        zip.SetDestDir(dest);
        zip.SetDoAll(true);
        zip.SetRecreateDirs(true);
        log.Attach(zip);
    }
    // Writes the archive beside "out", not in it, so that a listing of the destination shows
    // extracted entries alone. Returns the count UnZip gives.
    int Extract(const ZipWriter& w, const std::string& name = "a.zip") {
        w.WriteTo(dir / name);
        zip.SetZipName(dir / name);
        return zip.UnZip();
    }
    std::string Out(const std::string& rel) const { return ReadFileBytes(dest + "/" + rel); }
    bool Has(const std::string& rel) const { return fs::exists(dest + "/" + rel); }
};

// Gives the text of an E raised by f. Other exception types pass through and fail the test, and
// the text returned when nothing is raised matches no expected message.
template <class E>
std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing raised)";
}

// The event log's line for a skipped entry.
std::string SkipLine(TSkipReason reason, int index, const std::string& name) {
    // Has to produce exactly what the OnSkippingFile handler of TEventLog writes.
    return "skip " + std::to_string(int(reason)) + " " + std::to_string(index) + " " + name;
}

// Every file below root with its content, paths relative and with "/".
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).generic_string();
        // Folders get a trailing "/" and no content, so a folder "x/" and an empty file "x" remain
        // different keys.
        out[rel + (e.is_directory() ? "/" : "")] = e.is_directory() ? "" : ReadFileBytes(e.path().string());
    }
    return out;
}

}  // namespace

TEST(Extract, EventsComeInOrderWithTheirParameters) {
    TFixture f;
    ZipWriter w;
    w.Add(ZipWriter::Folder("d/"));
    w.Add(ZipWriter::Stored("d/a.txt", "alpha"));
    auto& bad = w.Add(ZipWriter::Deflated("b.txt", "bravo bravo bravo"));
    // Spoils the recorded CRC while the data stays intact, so the entry extracts in full and fails
    // at its check.
    bad.crc ^= 1;
    w.Add(ZipWriter::Stored("c.txt", "charlie"));
    fs::create_directories(f.dest);
    f.dir.Write("out/c.txt", "old");
    f.zip.SetOverwriteMode(TUZOverwriteMode::Never);
    bool keptOpenAtEnd = false;
    // The initialiser copies the logging handler before the assignment replaces it. The event is
    // thus still logged, after the setting has been looked at.
    f.zip.OnUnZipComplete = [&, logged = f.zip.OnUnZipComplete](TUnZipper& z, int n) {
        keptOpenAtEnd = z.KeepZipOpen();
        logged(z, n);
    };
    EXPECT_EQ(f.Extract(w), 2);
    EXPECT_TRUE(keptOpenAtEnd) << "the run's settings last until its last event";
    EXPECT_FALSE(f.zip.KeepZipOpen());
    char crcs[64];
    // The computed sum comes first and the recorded one second, and flipping the bit back gives
    // the true sum.
    std::snprintf(crcs, sizeof crcs, "badcrc %08x %08x 2", bad.crc ^ 1, bad.crc);
    // 29 is 0 + 5 + 17 + 7 bytes over four entries. The folder at index 0 raises no start event
    // but counts as extracted, so with d/a.txt the run ends at 2. c.txt is skipped because it
    // already exists.
    EXPECT_EQ(f.log.lines, (std::vector<std::string>{
                               "info 4 29", "start 1 d/a.txt", "end 1 d/a.txt", "start 2 b.txt", crcs,
                               "start 3 c.txt", "skip 1 3 c.txt", "complete 2"}));
    EXPECT_EQ(f.Out("d/a.txt"), "alpha");
    EXPECT_FALSE(f.Has("b.txt")) << "a file that failed its check is deleted";
    EXPECT_EQ(f.Out("c.txt"), "old");
}

TEST(Extract, ArchivesWrittenByRealTools) {
    if (!HaveTool("zip") || !HaveTool("7z")) GTEST_SKIP() << "needs Info-ZIP zip and 7z";
    TempDir src;
    src.Write("in/small.txt", "hello\n");
    src.Write("in/big.bin", SomeBytes(300000, 5));
    src.Write("in/sub/empty.txt", "");
    src.Write("in/sub/deeper/x.txt", SomeBytes(40000, 6));
    fs::create_directories(src / "in/emptydir");
    struct Case {
        const char* what;
        const char* command;
        const char* password;
        bool folders;  // the archive holds folder entries
    } cases[] = {
        {"stored", "zip -q -r -0 a.zip in", nullptr, true},
        {"deflated", "zip -q -r -9 a.zip in", nullptr, true},
        {"encrypted", "zip -q -r -P s3cret a.zip in", "s3cret", true},
        {"zip64 records", "zip -q -r -fz a.zip in", nullptr, true},
        {"7-Zip", "7z a -tzip a.zip in", nullptr, true},
        {"7-Zip encrypted", "7z a -tzip -pk3y -mem=ZipCrypto a.zip in", "k3y", true},
        {"streamed with data descriptors", "cat in/big.bin | zip -q a.zip - && cp in/big.bin in/-", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own copy of the tree, since the commands create a.zip inside the
        // working folder.
        TempDir work;
        fs::copy(src / "in", work / "in", fs::copy_options::recursive);
        ASSERT_TRUE(RunIn(work.Path(), c.command));
        TUnZipper zip;
        zip.SetZipName(work / "a.zip");
        zip.SetDestDir(work / "out");
        zip.SetDoAll(true);
        zip.SetRecreateDirs(true);
        zip.SetOverwriteMode(TUZOverwriteMode::Always);
        if (c.password) zip.SetPassword(c.password);
        int n = zip.UnZip();
        // This archive was made from standard input, so it holds one entry named "-" and no tree
        // to compare.
        if (!c.folders) {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(ReadFileBytes(work / "out/-"), ReadFileBytes(work / "in/big.bin"));
            continue;
        }
        // Four files and four folders: in, in/sub, in/sub/deeper and in/emptydir.
        EXPECT_EQ(n, 8);
        EXPECT_EQ(Tree(work / "out/in"), Tree(work / "in"));
    }
}

TEST(Extract, SharedArchivesGiveTheirManifestContent) {
    std::map<std::string, std::vector<ManifestRow>> byCase;
    for (const ManifestRow& r : ReadManifest()) {
        // Rows without an MD5 have nothing to compare with, and the nocd cases are left to the
        // directory tests.
        if (r.md5 == "-" || r.caseId.find("nocd") != std::string::npos) continue;
        if (r.method != "stored" && r.method != "deflate") continue;
        byCase[r.caseId].push_back(r);
    }
    int checked = 0;
    for (const auto& [caseId, rows] : byCase) {
        SCOPED_TRACE(caseId);
        TempDir copy;  // split parts are looked up beside the last one
        std::stringstream parts(rows[0].archives);
        std::string part, last;
        // Each part is copied under its bare file name, and last ends up as the final part, the
        // one that is opened.
        while (parts >> part) {
            last = fs::path(part).filename().string();
            fs::copy_file(TestDataDir() + "/" + part, copy / last);
        }
        TUnZipper zip;
        zip.SetZipName(copy / last);
        if (caseId == "name-utf8-flag-7zip") zip.SetOEMCodePage("CP437");
        zip.SetDestDir(copy / "out");
        zip.SetDoAll(true);
        zip.SetRecreateDirs(true);
        if (rows[0].password != "-") zip.SetPassword(rows[0].password);
        // At least, not exactly: entries whose rows were filtered out above are still extracted
        // and counted.
        EXPECT_GE(zip.UnZip(), int(rows.size()));
        // One md5sum for the whole archive.
        std::string list;
        // Each name ends in a zero byte, the separator xargs -0 expects, so spaces and quotes in
        // names do no harm.
        for (const ManifestRow& r : rows) list += r.name + '\0';
        copy.Write("names", list);
        std::map<std::string, std::string> got;
#ifdef _WIN32
        // No md5sum under Wine: each file through the platform door, its name being UTF-8.
        for (const ManifestRow& r : rows) {
            Platform::TOSFile in;
            // A file that does not open gets no sum, and the comparison below then reports it.
            if (!in.Open(copy / "out/" + r.name, Platform::TFileAccess::faRead, nullptr)) continue;
            std::string bytes(std::size_t(in.Size()), '\0');
            in.Read(bytes.data(), std::int64_t(bytes.size()));
            got[r.name] = Md5Of(bytes);
        }
#else
        ASSERT_TRUE(RunIn(copy / "out", "(xargs -0 md5sum < ../names > ../sums)"));
        std::stringstream sums(ReadFileBytes(copy / "sums"));
        // A line of md5sum output is 32 hex digits, two separator characters and the name, which
        // therefore starts at position 34.
        std::string line;
        while (std::getline(sums, line)) got[line.substr(34)] = line.substr(0, 32);
#endif
        for (const ManifestRow& r : rows) {
            // operator[] yields an empty string for a file that was not summed, which equals no
            // MD5.
            EXPECT_EQ(got[r.name], r.md5) << r.name;
            ++checked;
        }
    }
    // Keeps the test from passing because the filters or the manifest left almost nothing to
    // check.
    EXPECT_GT(checked, 250);
}

TEST(Extract, SplitArchiveSwitchesPartsAsEntriesRequire) {
    if (!HaveTool("zip")) GTEST_SKIP() << "needs Info-ZIP zip for split archives";
    TempDir dir;
    // The sizes add up to 312195 bytes, which is more than four parts of 64 KiB, so entries have
    // to continue from one part into the next.
    for (int i = 0; i < 30; ++i) dir.Write("in/f" + std::to_string(i), SomeBytes(9000 + i * 97, unsigned(i)));
    ASSERT_TRUE(RunIn(dir.Path(), "zip -q -r -0 -s 64k set.zip in"));
    // The second numbered part exists beside set.zip, so the set has at least three parts.
    ASSERT_TRUE(fs::exists(dir / "set.z02"));
    TUnZipper zip;
    zip.SetZipName(dir / "set.zip");
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    zip.SetSortMode(TZipSortMode::ByName);  // spanned archives still go in archive order
    // Thirty files and the folder in/.
    EXPECT_EQ(zip.UnZip(), 31);
    EXPECT_EQ(Tree(dir / "out/in"), Tree(dir / "in"));
    EXPECT_EQ(zip.SortMode(), TZipSortMode::ByName);
}

// The last part of "app-1.2.zip" is the name as set, not the base "app-1"
// plus ".zip"; a copy made by Assign must find it as well.
TEST(Extract, CopiedComponentExtractsADottedSplitSet) {
    if (!HaveTool("zip")) GTEST_SKIP() << "needs Info-ZIP zip for split archives";
    TempDir dir;
    for (int i = 0; i < 30; ++i) dir.Write("in/f" + std::to_string(i), SomeBytes(9000 + i * 97, unsigned(i)));
    ASSERT_TRUE(RunIn(dir.Path(), "zip -q -r -0 -s 64k app-1.2.zip in"));
    TUnZipper original;
    original.SetZipName(dir / "app-1.2.zip");
    TUnZipper zip;
    // The original is never read; the copy gets the zip name through Assign alone and must find
    // all the parts from it.
    zip.Assign(original);
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    EXPECT_EQ(zip.UnZip(), 31);
    EXPECT_EQ(Tree(dir / "out/in"), Tree(dir / "in"));
}

TEST(Extract, HostileNamesStayBelowDestination) {
    TFixture f;
    ZipWriter w;
    for (const char* n : {"c:/win/a.txt", "/abs/b.txt", "\\\\server\\share\\c.txt", "../../up/d.txt",
                          "x/../../e.txt", "./f.txt", "g/./h.txt"})
        w.Add(ZipWriter::Stored(n, n));
    EXPECT_EQ(f.Extract(w), 7);
    // Drives, leading slashes and "." vanish. A ".." is dropped, not resolved: "x/../../e.txt"
    // becomes "x/e.txt" and keeps the folder x.
    std::map<std::string, std::string> expected = {
        {"win/", ""}, {"win/a.txt", "c:/win/a.txt"}, {"abs/", ""}, {"abs/b.txt", "/abs/b.txt"},
        {"server/", ""}, {"server/share/", ""}, {"server/share/c.txt", "\\\\server\\share\\c.txt"},
        {"up/", ""}, {"up/d.txt", "../../up/d.txt"}, {"x/", ""}, {"x/e.txt", "x/../../e.txt"},
        {"f.txt", "./f.txt"}, {"g/", ""}, {"g/h.txt", "g/./h.txt"}};
    EXPECT_EQ(Tree(f.dest), expected);
    // The two extra items are "out/" and "a.zip". A file written beside the destination would
    // raise the count.
    EXPECT_EQ(Tree(f.dir.Path()).size(), expected.size() + 2) << "nothing beside out/ but the archive";
}

// A colon split names like a separator: a/b:c/d.txt failed and x 10:00/
// left a stray "x 10:" folder. A drive goes, with or without a backslash.
TEST(Extract, ColonIsPartOfANameAndADriveOnlyAtTheStart) {
#ifdef _WIN32
    GTEST_SKIP() << "a colon makes a stream on Windows: such names are refused there (WindowsNames)";
#endif
    TFixture f;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a/b:c/d.txt", "1"));
    w.Add(ZipWriter::Folder("x 10:00/"));
    w.Add(ZipWriter::Stored("d:e.txt", "2"));
    w.Add(ZipWriter::Stored("D:/f/g:h.txt", "3"));
    EXPECT_EQ(f.Extract(w), 4);
    // Only a letter and colon at the very start are taken as a drive: "D:/f/g:h.txt" loses "D:"
    // and keeps the second colon.
    std::map<std::string, std::string> expected = {
        {"a/", ""}, {"a/b:c/", ""}, {"a/b:c/d.txt", "1"}, {"x 10:00/", ""},
        {"e.txt", "2"}, {"f/", ""}, {"f/g:h.txt", "3"}};
    EXPECT_EQ(Tree(f.dest), expected);
}

TEST(Extract, FolderMarkedOnlyByItsDosAttributeHoldsItsFiles) {
    TFixture f;
    ZipWriter w;
    auto& def = w.Add(ZipWriter::Stored("def", ""));
    // A zero high byte declares DOS as the host system, under which bit 0x10 of the attributes
    // marks a folder. The name has no trailing slash, so the attribute is the only hint; taken for
    // a file, "def" would block "def/foo".
    def.versionMadeBy = 0x0014;
    def.externalAttributes = 0x10;
    w.Add(ZipWriter::Stored("def/foo", "foo"));
    EXPECT_EQ(f.Extract(w), 2);
    EXPECT_EQ(Tree(f.dest), (std::map<std::string, std::string>{{"def/", ""}, {"def/foo", "foo"}}));
}

TEST(Extract, DotNamesAreNeverCreated) {
    TFixture f;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a/..", "x"));
    w.Add(ZipWriter::Stored("b/.", "y"));
    w.Add(ZipWriter::Stored("ok.txt", "z"));
    EXPECT_EQ(f.Extract(w), 1);
    // The skip lines come directly after the info line, so these entries raise no start event.
    EXPECT_EQ(f.log.lines[1], "skip 3 0 a/..");
    EXPECT_EQ(f.log.lines[2], "skip 3 1 b/.");
    // The folders a and b are not created either.
    EXPECT_EQ(Tree(f.dest), (std::map<std::string, std::string>{{"ok.txt", "z"}}));
}

// A corrupt deflate entry ended the whole run with the bare word "error", and a
// size mismatch read "bad CRC 32511258 (should be 32511258)".
TEST(Extract, EntryCountsOnlyWithMatchingCrcAndSizeAndFailsAlone) {
    struct Case {
        // Changes the entry after it was built, so its data and its header no longer agree in
        // exactly one respect.
        const char* what;
        std::function<void(ZipWriter::Entry&)> spoil;
        const char* verdict;  // "badcrc" or the failure line
    } cases[] = {
        {"bad CRC", [](ZipWriter::Entry& e) { e.crc ^= 0x80000000; }, "badcrc"},
        {"recorded size larger than the data gives", [](ZipWriter::Entry& e) { e.uncompressedSize += 10; },
         "failed 0 x.txt: size mismatch"},
        {"recorded size smaller than the data gives", [](ZipWriter::Entry& e) { e.uncompressedSize -= 10; },
         "failed 0 x.txt: size mismatch"},
        {"unknown method, even with CRC 0", [](ZipWriter::Entry& e) { e.method = 7; e.crc = 0; }, "badcrc"},
        // A fixed block whose first code copies from before the start: both
        // inflate engines name this fault alike.
        {"corrupt deflate data", [](ZipWriter::Entry& e) { e.data = std::string("\x03\x02\x00", 3); },
         "failed 0 x.txt: corrupt deflate data: invalid distance too far back"},
        {"deflate stream longer than its recorded size",
         [](ZipWriter::Entry& e) { e.compressedSize = std::int64_t(e.data.size() / 2); },
         "failed 0 x.txt: corrupt deflate data: it ends before its stream does"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        // Answers any message box with OK, so that a failure report cannot hold up the run.
        Platform::SetMessageBoxHook([](const std::string&, const std::string&, int, Platform::TMsgKind) {
            return int(Platform::mrOK);
        });
        ZipWriter w;
        c.spoil(w.Add(ZipWriter::Deflated("x.txt", SomeBytes(100000, 9))));
        w.Add(ZipWriter::Stored("next.txt", "next"));
        // One entry fails and the next is still extracted and counted, which is what failing alone
        // means.
        EXPECT_EQ(f.Extract(w), 1);
        Platform::SetMessageBoxHook(nullptr);
        EXPECT_FALSE(f.Has("x.txt"));
        EXPECT_EQ(f.Out("next.txt"), "next");
        const std::string& line = f.log.lines[2];
        EXPECT_EQ(std::string(c.verdict) == "badcrc" ? line.substr(0, 6) : line, c.verdict);
    }
}

// A local header that disagrees with the directory is reported once per
// entry, naming the fields; the entry is still verified against the
// directory. What writers legitimately leave out (zeros before a data
// descriptor, sizes in a Zip64 block) is no disagreement.
TEST(Extract, LocalHeaderThatDisagreesIsReportedByField) {
    // Positions in the first local header, which starts at byte 0: the CRC is at 14, the
    // compressed size at 18, the uncompressed size at 22, and the extra field follows the 30 fixed
    // bytes and the 5 of "x.txt". LocalExtra + 4 steps over the block's id and length to its first
    // size.
    constexpr std::size_t LocalCrc = 14, LocalUncompressed = 22, LocalExtra = 30 + 5;
    struct Case {
        const char* what;
        std::function<void(ZipWriter::Entry&)> make;
        // Applied to the finished bytes, so just the local header changes and the central
        // directory keeps the right values.
        std::vector<std::size_t> flips;  // bytes of the built archive to change
        const char* warning;
    } cases[] = {
        {"CRC", [](ZipWriter::Entry&) {}, {LocalCrc}, "CRC"},
        {"uncompressed size", [](ZipWriter::Entry&) {}, {LocalUncompressed}, "uncompressed size"},
        {"name", [](ZipWriter::Entry& e) { e.centralName = "x.txt"; e.name = "y.txt"; }, {}, "name"},
        {"CRC and compressed size", [](ZipWriter::Entry&) {}, {LocalCrc, LocalCrc + 4}, "CRC, compressed size"},
        {"data descriptor: zeros in the local header", [](ZipWriter::Entry& e) { e.dataDescriptor = true; }, {},
         ""},
        {"Zip64 sizes in the local block",
         [](ZipWriter::Entry& e) { e.zip64Uncompressed = e.zip64Compressed = true; }, {}, ""},
        {"Zip64 uncompressed size that differs",
         [](ZipWriter::Entry& e) { e.zip64Uncompressed = e.zip64Compressed = true; }, {LocalExtra + 4},
         "uncompressed size"},
    };
    // The same warnings are expected from a run on one thread and on several.
    for (int threads : {1, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(threads) + " threads");
            TFixture f;
            std::vector<std::string> warnings;
            f.zip.OnEntryWarning = [&](TUnZipper&, int i, const std::string& name, const std::string& text) {
                warnings.push_back(std::to_string(i) + " " + name + ": " + text);
            };
            f.zip.SetThreads(threads);
            ZipWriter w;
            c.make(w.Add(ZipWriter::Deflated("x.txt", SomeBytes(100000, 9))));
            for (int i = 0; i < 6; ++i) w.Add(ZipWriter::Stored("n" + std::to_string(i), "next"));
            std::string bytes = w.Build();
            const std::string expected = c.warning;
            // Flips the lowest bit, which always changes the byte: LocalCrc + 4 is thus a wrong
            // compressed size.
            for (std::size_t at : c.flips) bytes[at] = char(bytes[at] ^ 1);
            f.zip.SetZipName(f.dir.Write("a.zip", bytes));
            // All seven entries count, since a disagreement is a warning and not a failure.
            EXPECT_EQ(f.zip.UnZip(), 7);
            EXPECT_EQ(f.Out("x.txt"), SomeBytes(100000, 9));
            // The vectors are compared as a whole, so a second warning for the same entry fails
            // too. The text starts with the index and the name from the directory, even where the
            // local name is "y.txt".
            EXPECT_EQ(warnings, expected.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{
                                                       "0 x.txt: local header disagrees with the central "
                                                       "directory: " + expected});
        }
    }
}

// An entry alone in a run of several threads is stored and summed on a
// writer thread: the file is whole and reported only once its CRC is
// checked; one whose data does not match its CRC is reported with the sum of
// what was written, and removed.
TEST(Extract, ALargeEntryOnAWriterThreadIsVerifiedBeforeItCounts) {
    // Just over 8 MiB and not a round size, so the data does not end on a large power-of-two
    // boundary.
    const std::string big = SomeBytes((8 << 20) + 4321, 21);
    const std::uint32_t right = Crc32Of(big.data(), big.size());
    char bad[64];
    // The data itself is intact, so the computed sum is the right one and the recorded sum is the
    // one with the flipped bit.
    std::snprintf(bad, sizeof bad, "badcrc %08x %08x 0", unsigned(right), unsigned(right ^ 1));
    const std::string info = "info 1 " + std::to_string(big.size());
    // Stored and deflated entries are both tried, each with a right and a wrong CRC.
    for (const ZipWriter::Entry& entry : {ZipWriter::Stored("x.bin", big), ZipWriter::Deflated("x.bin", big)}) {
        for (bool spoil : {false, true}) {
            SCOPED_TRACE(testing::Message() << "method " << entry.method << (spoil ? ", bad CRC" : ""));
            TFixture f;
            f.zip.SetThreads(2);
            ZipWriter w;
            // XOR with 0 leaves the CRC as it is, so the same line serves both variants.
            w.Add(entry).crc ^= spoil ? 1 : 0;
            EXPECT_EQ(f.Extract(w), spoil ? 0 : 1);
            EXPECT_EQ(f.Has("x.bin"), !spoil);
            if (!spoil) {
                // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 8 MiB
                // on a failure.
                EXPECT_TRUE(f.Out("x.bin") == big);
            }
            // The whole log is compared: a failed entry has its badcrc line in place of the end
            // line, never both.
            EXPECT_EQ(f.log.lines, (std::vector<std::string>{info, "start 0 x.bin", spoil ? bad : "end 0 x.bin",
                                                             spoil ? "complete 0" : "complete 1"}));
        }
    }
}

TEST(Extract, LyingHugeSizesDoNotWrapTheTotal) {
    TFixture f;
    ZipWriter w;
    // Each entry claims 2^62 bytes through its Zip64 block.
    for (int i = 0; i < 5; ++i) {
        auto& e = w.Add(ZipWriter::Stored("f" + std::to_string(i), "abc"));
        e.zip64Uncompressed = true;
        // Two such sizes already make 2^63, one more than a signed 64-bit total can hold, so the
        // sum must stop at INT64_MAX and not turn negative.
        e.uncompressedSize = std::int64_t(1) << 62;
    }
    std::int64_t total = 0;
    // Replaces the logging handler, so this log has no info line and the check below looks at its
    // last line.
    f.zip.OnStartUnZipInfo = [&](TUnZipper&, int, std::int64_t t, bool&) { total = t; };
    // Each entry delivers 3 bytes where 2^62 are recorded, so none counts.
    EXPECT_EQ(f.Extract(w), 0);
    EXPECT_EQ(total, INT64_MAX);
    EXPECT_EQ(f.log.lines.back(), "complete 0");
}

TEST(Extract, DataFaultsEndTheRunAndLeaveNoPartialFile) {
    struct Case {
        const char* what;
        std::function<std::string(std::string)> spoil;  // of the archive bytes
        // The entry claims 5000000 compressed bytes, far more than the file holds, so reading runs
        // into the end of the file.
        std::function<void(ZipWriter&)> lie;
        const char* message;
    } cases[] = {
        {"archive cut inside the data",
         [](std::string b) { return b; },
         [](ZipWriter& w) { w.entries[0].compressedSize = 5000000; },
         "Premature end of file reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        ZipWriter w;
        w.Add(ZipWriter::Deflated("x.txt", SomeBytes(200000, 3)));
        c.lie(w);
        f.dir.Write("a.zip", c.spoil(w.Build()));
        f.zip.SetZipName(f.dir / "a.zip");
        // Entries are chosen by a pattern instead of SetDoAll, so that the test can see the list
        // being cleared by a run that raises.
        f.zip.FilesList().push_back("*");
        f.zip.SetDoAll(false);
        std::string message;
        try {
            f.zip.UnZip();
        } catch (const Exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(f.Has("x.txt"));
        // The complete event comes even though UnZip leaves through an exception, so a host can
        // rely on it to close its progress display.
        EXPECT_EQ(f.log.lines.back(), "complete 0");
        EXPECT_TRUE(f.zip.FilesList().empty());
        // A run that raises must also put back its own settings and the busy state, or the
        // component could not be used again.
        EXPECT_FALSE(f.zip.KeepZipOpen());
        EXPECT_FALSE(f.zip.Busy());
    }
}

TEST(Extract, OverwriteModes) {
    const std::uint32_t entryTime = 0x5A8C6000;
    struct Case {
        const char* what;
        TUZOverwriteMode mode;
        std::int64_t fileTimeShift;  // seconds relative to the entry's time
        int answer;                  // of the built-in question, 0 for none asked
        bool replaced;
    } cases[] = {
        {"always", TUZOverwriteMode::Always, 0, 0, true},
        {"never", TUZOverwriteMode::Never, 0, 0, false},
        {"if newer, entry newer", TUZOverwriteMode::ifNewer, -3600, 0, true},
        {"if newer, equal times", TUZOverwriteMode::ifNewer, 0, 0, false},
        {"if older, entry older", TUZOverwriteMode::ifOlder, 3600, 0, true},
        {"if older, equal times", TUZOverwriteMode::ifOlder, 0, 0, false},
        {"prompt answered yes", TUZOverwriteMode::Prompt, 0, Platform::mrYes, true},
        {"prompt answered no", TUZOverwriteMode::Prompt, 0, Platform::mrNo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        std::string existing = f.dir.Write("out/sub/x.txt", "old");
        Platform::SetFileDosDateTime(existing, entryTime);
        // File and entry start from the same DOS time. A shift of -3600 makes the file an hour
        // older, so the entry is the newer one; with a shift of 0 nothing is touched and the times
        // stay equal.
        if (c.fileTimeShift != 0) {
            fs::last_write_time(existing, fs::last_write_time(existing) + std::chrono::seconds(c.fileTimeShift));
        }
        std::vector<std::string> asked;
        // Takes the place of the built-in question and records each call, so that modes other than
        // Prompt can be shown to ask nothing.
        f.zip.OnHandleMessage = [&](TUnZipper&, int id, const std::string& text, const std::string& caption,
                                    int buttons, int& answer) {
            asked.push_back(std::to_string(id) + "|" + text + "|" + caption + "|" + std::to_string(buttons));
            answer = c.answer;
        };
        f.zip.SetOverwriteMode(c.mode);
        ZipWriter w;
        w.Add(ZipWriter::Stored("sub/x.txt", "new")).dosDateTime = entryTime;
        EXPECT_EQ(f.Extract(w), c.replaced ? 1 : 0);
        EXPECT_EQ(f.Out("sub/x.txt"), c.replaced ? "new" : "old");
        if (c.answer) {
            // Message id, text, caption and buttons. The question names the bare file, without its
            // folder sub.
            EXPECT_EQ(asked, (std::vector<std::string>{"196|Replace existing file x.txt?|File Exists Alert|4"}));
        } else {
            EXPECT_TRUE(asked.empty());
        }
        // Each refusal gives the same skip line, whether the mode, the times or the answer caused
        // it.
        if (!c.replaced) {
            EXPECT_EQ(f.log.lines[2], "skip 1 0 sub/x.txt");
        }
    }
}

TEST(Extract, PromptHandlerMayRedirectTheFile) {
    TFixture f;
    f.dir.Write("out/x.txt", "old");
    f.zip.OnPromptForOverwrite = [](TUnZipper&, bool& overwrite, int, std::string& name) {
        // The name is passed by reference, and the entry goes to whatever path the handler leaves
        // there. The existing file keeps its content even though overwrite is set.
        name += ".new";
        overwrite = true;
    };
    ZipWriter w;
    w.Add(ZipWriter::Stored("x.txt", "new"));
    EXPECT_EQ(f.Extract(w), 1);
    EXPECT_EQ(f.Out("x.txt"), "old");
    EXPECT_EQ(f.Out("x.txt.new"), "new");
}

TEST(Extract, ReadOnlyFileIsReplacedOnlyWhenAllowed) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        TFixture f;
        std::string existing = f.dir.Write("out/ro.txt", "old");
        // No write permission is left, neither for the owner nor for the group.
        fs::permissions(existing, fs::perms::owner_read | fs::perms::group_read);
        f.zip.SetOverwriteMode(TUZOverwriteMode::Always);
        f.zip.SetReplaceReadOnly(replace);
        ZipWriter w;
        w.Add(ZipWriter::Stored("ro.txt", "new"));
        // The Always mode is not enough for a read-only file. Without SetReplaceReadOnly it is
        // kept and the entry skipped with reason 3, not with the 1 used for a file the overwrite
        // mode keeps.
        EXPECT_EQ(f.Extract(w), replace ? 1 : 0);
        EXPECT_EQ(f.Out("ro.txt"), replace ? "new" : "old");
        if (!replace) {
            EXPECT_EQ(f.log.lines[2], "skip 3 0 ro.txt");
        }
    }
}

TEST(Extract, FolderInTheWayIsACreateError) {
    TFixture f;
    // A folder bears the name the file needs. Overwriting applies to files, so the folder stays
    // and the entry is skipped.
    fs::create_directories(f.dest + "/x.txt");
    f.zip.SetOverwriteMode(TUZOverwriteMode::Always);
    ZipWriter w;
    w.Add(ZipWriter::Stored("x.txt", "new"));
    EXPECT_EQ(f.Extract(w), 0);
    EXPECT_EQ(f.log.lines[2], "skip 3 0 x.txt");
}

TEST(Extract, PasswordsAndRetries) {
    ZipWriter w;
    auto& stored = w.Add(ZipWriter::Stored("big.bin", SomeBytes(100000, 4)));  // many windows
    ZipWriter::Encrypt(stored, "right");
    auto& streamed = w.Add(ZipWriter::Deflated("dd.txt", SomeBytes(5000, 5)));
    // Set before Encrypt, because the check byte in the encryption header depends on this flag.
    streamed.dataDescriptor = true;  // the check byte comes from the time
    ZipWriter::Encrypt(streamed, "right");
    {  // the right password
        TFixture f;
        f.zip.SetPassword("right");
        EXPECT_EQ(f.Extract(w), 2);
        EXPECT_EQ(f.Out("big.bin"), SomeBytes(100000, 4));
        EXPECT_EQ(f.Out("dd.txt"), SomeBytes(5000, 5));
    }
    {  // wrong and no handler: skipped before the destination is touched
        TFixture f;
        f.dir.Write("out/big.bin", "keep me");
        f.zip.SetPassword("wrong");
        f.zip.SetOverwriteMode(TUZOverwriteMode::Always);
        // The header check fails before the existing file is opened for writing, which the content
        // read below proves although the mode is Always.
        EXPECT_EQ(f.Extract(w), 0);
        EXPECT_EQ(f.Out("big.bin"), "keep me");
        EXPECT_EQ(f.log.lines[2], "skip 0 0 big.bin");
    }
    {  // a handler that knows the password; it stays set
        TFixture f;
        int calls = 0;
        f.zip.OnBadPassword = [&](TUnZipper&, int, std::string& pw) {
            ++calls;
            pw = "right";
        };
        // No password is set at first, so the first entry asks. The second then uses the password
        // the handler gave, hence the single call.
        EXPECT_EQ(f.Extract(w), 2);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(f.zip.Password(), "right");
    }
    {  // a handler that returns the same password is asked once per entry
        TFixture f;
        int calls = 0;
        f.zip.OnBadPassword = [&](TUnZipper&, int, std::string&) { ++calls; };
        EXPECT_EQ(f.Extract(w), 0);
        // Two entries, one question each: an unchanged password is not tried again.
        EXPECT_EQ(calls, 2);
    }
}

TEST(Extract, PasswordPassingTheCheckByChanceTakesTheWrongPasswordPath) {
    ZipWriter w;
    auto& e = w.Add(ZipWriter::Deflated("x.txt", SomeBytes(3000, 8)));
    ZipWriter::Encrypt(e, "right");
    // Find a wrong password whose header check passes (about 1 in 256).
    std::string wrong;
    // One header byte is compared, so a candidate passes with a chance of 1 in 256, and 100000 of
    // them practically make sure of a hit.
    for (int i = 0; i < 100000 && wrong.empty(); ++i) {
        TZipKeys k;
        std::string candidate = "p" + std::to_string(i);
        k.InitKeys(candidate);
        // DecryptBuffer works in place, so each try takes a fresh copy of the 12 header bytes, and
        // fresh keys, because decrypting changes them.
        std::string head = e.data.substr(0, 12);
        k.DecryptBuffer(reinterpret_cast<std::uint8_t*>(head.data()), 12);
        // The last header byte must decrypt to the top byte of the CRC. No data descriptor is used
        // here, so the time plays no part.
        if (std::uint8_t(head[11]) == e.crc >> 24) wrong = candidate;
    }
    ASSERT_FALSE(wrong.empty());
    TFixture f;
    f.zip.SetPassword(wrong);
    std::vector<std::string> offered;
    f.zip.OnBadPassword = [&](TUnZipper& z, int, std::string& pw) {
        offered.push_back(pw);
        // The right password is given at the first call. The check on offered below shows that no
        // second call follows.
        if (offered.size() == 1) pw = "right";
        (void)z;
    };
    EXPECT_EQ(f.Extract(w), 1);
    EXPECT_EQ(offered, (std::vector<std::string>{wrong}));
    EXPECT_EQ(f.Out("x.txt"), SomeBytes(3000, 8));
    EXPECT_EQ(std::count(f.log.lines.begin(), f.log.lines.end(), "start 0 x.txt"), 2) << "run again whole";
}

TEST(Extract, ChoosingEntries) {
    ZipWriter w;
    w.Add(ZipWriter::Folder("Docs/"));
    w.Add(ZipWriter::Stored("Docs/Read.TXT", "r"));
    w.Add(ZipWriter::Stored("other/read.txt", "o"));
    w.Add(ZipWriter::Folder("empty/"));
    {  // patterns are matched lower-cased against folder plus name
        TFixture f;
        f.zip.SetDoAll(false);
        // Case differs in both directions and still matches. "other/read.txt" has the right name
        // but the wrong folder, so one entry is left.
        f.zip.SetFilesList({"DOCS\\*.txt"});
        EXPECT_EQ(f.Extract(w), 1);
        EXPECT_EQ(f.Out("Docs/Read.TXT"), "r");
        EXPECT_TRUE(f.zip.FilesList().empty());
        EXPECT_EQ(f.zip.UnZip(), 0) << "the list was used up";
    }
    {  // without folders: bare names in DestDir, folder entries ignored
        TFixture f;
        f.zip.SetRecreateDirs(false);
        f.zip.SetOverwriteMode(TUZOverwriteMode::Always);
        // The two folder entries are dropped and both files go straight into the destination.
        EXPECT_EQ(f.Extract(w), 2);
#ifdef _WIN32
        // One file on Windows: the second replaces the first and keeps its name.
        EXPECT_EQ(Tree(f.dest), (std::map<std::string, std::string>{{"Read.TXT", "o"}}));
#else
        EXPECT_EQ(Tree(f.dest), (std::map<std::string, std::string>{{"Read.TXT", "r"}, {"read.txt", "o"}}));
#endif
        EXPECT_EQ(f.log.lines[0], "info 2 2");
    }
    {  // with folders: empty folders appear and count
        TFixture f;
        EXPECT_EQ(f.Extract(w), 4);
        EXPECT_TRUE(fs::is_directory(f.dest + "/empty"));
    }
    {  // the root folder comes off whatever its case
        TFixture f;
        f.zip.SetRootDir("docs");
        // The entry "Docs/" is the root folder itself and counts along with the other three.
        EXPECT_EQ(f.Extract(w), 4);
        EXPECT_EQ(f.Out("Read.TXT"), "r");
        EXPECT_EQ(f.Out("other/read.txt"), "o");
    }
    {  // a handler may skip an entry: no skipping event, the count keeps it
        TFixture f;
        f.zip.OnStartUnZip = [](TUnZipper&, int, std::string& name, bool& skip) {
            // Setting skip leaves the entry out without a skip event. The info event has been
            // raised by then, so its count stays 4 while the result is 3.
            skip = name.find("other") != std::string::npos;
        };
        EXPECT_EQ(f.Extract(w), 3);
        EXPECT_FALSE(f.Has("other/read.txt"));
        EXPECT_EQ(f.log.lines.front(), "info 4 2");
        for (const auto& l : f.log.lines) EXPECT_NE(l.substr(0, 4), "skip");
    }
    {  // StopNow in the info event ends before any work
        TFixture f;
        // Stopping here comes before any file or folder is created, so not even "Docs" appears.
        f.zip.OnStartUnZipInfo = [](TUnZipper&, int, std::int64_t, bool& stop) { stop = true; };
        EXPECT_EQ(f.Extract(w), 0);
        EXPECT_FALSE(f.Has("Docs"));
    }
}

TEST(Extract, EmptyArchiveRaisesInfoAndCompleteOnly) {
    TFixture f;
    ZipWriter w;
    EXPECT_EQ(f.Extract(w), 0);
    EXPECT_EQ(f.log.lines, (std::vector<std::string>{"info 0 0", "complete 0"}));
}

TEST(Extract, DatesAndAttributesFollowTheEntry) {
    TFixture f;
    ZipWriter w;
    auto& e = w.Add(ZipWriter::Stored("x.sh", "#!/bin/sh\n"));
    // The upper 16 bits are the Unix mode, 0x81ED or octal 100755: a regular file with permissions
    // 755.
    e.externalAttributes = 0x81ED0000;  // -rwxr-xr-x
    e.dosDateTime = 0x4A216000;
    EXPECT_EQ(f.Extract(w), 1);
    EXPECT_EQ(Platform::FileDosDateTime(std::string_view(f.dest + "/x.sh")), 0x4A216000u);
#ifndef _WIN32  // Windows keeps no execute bits
    // The mask leaves out what is not a permission bit, so the comparison is with 0755 alone.
    EXPECT_EQ(fs::status(f.dest + "/x.sh").permissions() & fs::perms::all, fs::perms(0755));
#endif
}

#ifndef _WIN32
namespace {

// The process's time zone for one test.
struct TZone {
    std::string saved;
    // Tells an unset TZ from one that is set but empty, so that the destructor can restore either.
    bool had;
    explicit TZone(const char* zone) : had(std::getenv("TZ") != nullptr) {
        // Copied before setenv runs, because that call may invalidate the pointer getenv returned.
        if (had) saved = std::getenv("TZ");
        setenv("TZ", zone, 1);
        // Makes the C library take over the changed variable; setenv alone does not promise that.
        tzset();
    }
    // Restores the zone also when an ASSERT leaves the test early, so later tests do not run in a
    // foreign one.
    ~TZone() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

std::int64_t MTime(const std::string& path) {
    std::int64_t t = 0;
    // A failed query is reported with the path and does not stop the test.
    EXPECT_TRUE(Platform::FileUnixTime(path, t)) << path;
    return t;
}

// Put32 appends to a string it is given; this turns it into a value for use inside a larger
// expression.
std::string Le32(std::uint32_t v) {
    std::string s;
    ZipWriter::Put32(s, v);
    return s;
}

}  // namespace

// An archive Info-ZIP's zip made in UTC extracts at the exact instant in
// Shanghai, files and folders alike; the DOS field alone is local time.
TEST(Extract, TimesAreTheExactInstantWhereTheExtraFieldGivesOne) {
    // The odd second is deliberate in effect: DOS times count in steps of two seconds and can only
    // say 10:20:30, so a file at :31 must have got its time from an extra field.
    constexpr std::int64_t Instant = 1709634031;  // 2024-03-05 10:20:31 UTC
    constexpr std::uint32_t ShanghaiDos = 0x5865928F, UtcDos = 0x5865528F;  // 18:20:30 and 10:20:30
    TFixture f;
    if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
    const std::string src = f.dir / "src";
    fs::create_directories(src + "/d");
    std::ofstream(src + "/f.txt") << "hi\n";
    std::ofstream(src + "/d/g.txt") << "x\n";
    // Dates are set once all files exist, since creating a file in /d changes the date of /d.
    for (const char* p : {"/f.txt", "/d/g.txt", "/d"}) ASSERT_TRUE(Platform::SetFileUnixTime(src + p, Instant));
    ASSERT_TRUE(RunIn(src, "TZ=UTC zip -qr ../izip.zip f.txt d"));
    // Comes after the archive has been written in UTC, so that just the extraction happens in the
    // other zone.
    TZone shanghai("Asia/Shanghai");
    f.zip.SetZipName(f.dir / "izip.zip");
    ASSERT_EQ(f.zip.UnZip(), 3);
    for (const char* p : {"/f.txt", "/d/g.txt", "/d"}) EXPECT_EQ(MTime(f.dest + p), Instant) << p;
    // The listing's time is the one the file got.
    for (std::int32_t i = 0; i < f.zip.EntryCount(); ++i) EXPECT_EQ(f.zip.Entry(i).LocalDosDateTime(), ShanghaiDos);

    // Each kind of block alone, and none: the DOS field says 10:20:30 UTC.
    const std::string ntfs = std::string("\x0A\x00\x20\x00", 4) + Le32(0) + std::string("\x01\x00\x18\x00", 4) +
                             [] {
                                 std::string s;
                                 // NTFS counts 100-nanosecond ticks from the year 1601, which lies
                                 // 11644473600 seconds before 1970; ten million ticks make a
                                 // second.
                                 const std::uint64_t ticks = std::uint64_t(Instant + 11644473600LL) * 10000000ULL;
                                 // The low half goes first, as the format is little-endian.
                                 ZipWriter::Put32(s, std::uint32_t(ticks));
                                 ZipWriter::Put32(s, std::uint32_t(ticks >> 32));
                                 // The same time three times, for modification, access and
                                 // creation: 3 * 8 = 24 bytes, the 0x18 in the attribute's header.
                                 // With that 4-byte header and 4 reserved bytes the block comes to
                                 // 32, or 0x20.
                                 return s + s + s;
                             }();
    const struct {
        const char* what;
        std::string extra;
        // Where no extra field gives the modification time, 10:20:30 is read as Shanghai time.
        // That is 8 hours earlier than the same clock time in UTC, and the odd second is lost:
        // Instant - 28800 - 1.
        std::int64_t expected;
    } cases[] = {
        {"extended timestamp", std::string("UT\x05\x00\x01", 5) + Le32(Instant), Instant},
        {"NTFS times", ntfs, Instant},
        {"Info-ZIP Unix block", std::string("UX\x08\x00", 4) + Le32(1) + Le32(Instant), Instant},
        {"extended timestamp without its modification time", std::string("UT\x01\x00\x02", 5), Instant - 8 * 3600 - 1},
        {"DOS field only, as local time", "", Instant - 8 * 3600 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture g;
        ZipWriter w;
        auto& e = w.Add(ZipWriter::Stored("t.txt", "t"));
        e.dosDateTime = UtcDos;
        // Set in the central header alone, so the time has to come from there.
        e.centralExtra = c.extra;
        ASSERT_EQ(g.Extract(w), 1);
        EXPECT_EQ(MTime(g.dest + "/t.txt"), c.expected);
    }

    // -u and --older decide by the same instant: a file one second newer
    // than the entry is kept under ifNewer and replaced under ifOlder.
    for (auto [mode, replaced] : {std::pair{TUZOverwriteMode::ifNewer, false}, {TUZOverwriteMode::ifOlder, true}}) {
        TFixture g;
        fs::create_directories(g.dest);
        std::ofstream(g.dest + "/f.txt") << "old";
        // One second is less than a DOS time can express, so the decision has to use the exact
        // instants.
        ASSERT_TRUE(Platform::SetFileUnixTime(g.dest + "/f.txt", Instant + 1));
        g.zip.SetOverwriteMode(mode);
        g.zip.SetZipName(f.dir / "izip.zip");
        g.zip.UnZip();
        EXPECT_EQ(g.Out("f.txt"), replaced ? "hi\n" : "old");
    }
}
#endif

// What already stands in the destination never turns an entry into a write
// outside it, and a replaced file is lost only for a verified one.
TEST(Extract, ExistingLinksAndFilesInTheDestination) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links or junctions to plant in the destination";
#endif
    struct Case {
        const char* what;
        TUZOverwriteMode mode;
        // Prepares the destination before the run, and where needed a second folder beside it that
        // the run must not touch.
        std::function<void(const std::string& dest, const std::string& outside)> plant;
        std::function<void(ZipWriter&)> archive;
        std::string skip;  // the log line, or "" when the entry is extracted
        std::map<std::string, std::string> outside;  // what is there afterwards
        // May be null, for the cases where the log line and the outside folder say enough.
        std::function<void(const std::string& dest)> check;
    };
    auto fileX = [](ZipWriter& w) { w.Add(ZipWriter::Stored("x", "new")); };
    // A link must have been replaced by a regular file, not followed. is_symlink looks at the link
    // itself, while the content check would also pass through one.
    auto isNewFile = [](const std::string& dest) {
        EXPECT_FALSE(fs::is_symlink(dest + "/x"));
        EXPECT_EQ(ReadFileBytes(dest + "/x"), "new");
    };
    const Case cases[] = {
        {"dangling link, not overwriting", TUZOverwriteMode::Never,
         [](const std::string& d, const std::string& o) { fs::create_symlink(o + "/y", d + "/x"); }, fileX,
         "skip 1 0 x", {}, [](const std::string& d) { EXPECT_TRUE(fs::is_symlink(d + "/x")); }},
        {"dangling link, overwriting", TUZOverwriteMode::Always,
         [](const std::string& d, const std::string& o) { fs::create_symlink(o + "/y", d + "/x"); }, fileX, "", {},
         isNewFile},
        {"link to a file outside", TUZOverwriteMode::Always,
         [](const std::string& d, const std::string& o) {
             std::ofstream(o + "/y") << "theirs";
             fs::create_symlink(o + "/y", d + "/x");
         },
         fileX, "", {{"y", "theirs"}}, isNewFile},
        {"hard link to a file outside", TUZOverwriteMode::Always,
         [](const std::string& d, const std::string& o) {
             // Both names share one file, so writing into x in place would change y as well. The
             // old name has to be given up for a new file.
             std::ofstream(o + "/y") << "theirs";
             fs::create_hard_link(o + "/y", d + "/x");
         },
         fileX, "", {{"y", "theirs"}}, isNewFile},
        {"folder link, a file below it", TUZOverwriteMode::Always,
         [](const std::string& d, const std::string& o) { fs::create_directory_symlink(o, d + "/link"); },
         [](ZipWriter& w) { w.Add(ZipWriter::Stored("link/x", "new")); }, SkipLine(TSkipReason::srThroughLink, 0, "link/x"), {}, nullptr},
        {"folder link, folders below it", TUZOverwriteMode::Always,
         [](const std::string& d, const std::string& o) { fs::create_directory_symlink(o, d + "/link"); },
         [](ZipWriter& w) { w.Add(ZipWriter::Folder("link/sub/")); }, SkipLine(TSkipReason::srThroughLink, 0, "link/sub/"), {}, nullptr},
        {"failed entry over an existing file", TUZOverwriteMode::Always,
         [](const std::string& d, const std::string&) { std::ofstream(d + "/x") << "old"; },
         [](ZipWriter& w) { w.Add(ZipWriter::Stored("x", "new")).crc ^= 1; }, "badcrc", {},
         [](const std::string& d) {
             // An entry that fails its CRC leaves the old file as it was and no half-written file
             // next to it.
             EXPECT_EQ(SortedEntries(d), (std::vector<std::string>{"x"})) << "no file left beside it";
             EXPECT_EQ(ReadFileBytes(d + "/x"), "old");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        TempDir outside;
        // The fixture does not create the folder, and plant needs it for its links.
        fs::create_directories(f.dest);
        c.plant(f.dest, outside.Path());
        f.zip.SetOverwriteMode(c.mode);
        ZipWriter w;
        c.archive(w);
        EXPECT_EQ(f.Extract(w), c.skip.empty() ? 1 : 0);
        if (!c.skip.empty()) {
            ASSERT_GE(f.log.lines.size(), 3u);
            // A badcrc line is looked for right after the info and start lines, a skip line just
            // before the closing complete line.
            const std::string& line = f.log.lines[c.skip == "badcrc" ? 2 : f.log.lines.size() - 2];
            EXPECT_EQ(c.skip == "badcrc" ? line.substr(0, 6) : line, c.skip);
        }
        // The outside folder must hold exactly what plant put there, whatever became of the entry.
        EXPECT_EQ(Tree(outside.Path()), c.outside);
        if (c.check) c.check(f.dest);
    }
}

TEST(Extract, SymbolicLinkEntries) {
#ifdef _WIN32
    GTEST_SKIP() << "link entries are never links on Windows (WindowsNames covers them)";
#endif
    auto link = [](ZipWriter& w, const std::string& name, const std::string& target) {
        // The upper 16 bits, 0xA1FF or octal 120777, are the Unix mode of a symbolic link. The
        // entry's data is the link's target.
        w.Add(ZipWriter::Stored(name, target)).externalAttributes = 0xA1FF0000;  // lrwxrwxrwx
    };
    TFixture f;
    ZipWriter w;
    w.Add(ZipWriter::Stored("d/file", "content"));
    link(w, "d/in", "file");
    // Climbs one level above the destination: d/.. is the destination itself and the next ".."
    // leaves it.
    link(w, "up", "d/../..");
    link(w, "abs", "/etc/passwd");
    // Judged from the folder the link is in: from d the first ".." reaches the destination and the
    // second leaves it.
    link(w, "d/far", "../../x");
    link(w, "sub", "d");
    // sub is a link by now, made by this same run. Even though it points inside the destination,
    // nothing is written through it.
    w.Add(ZipWriter::Stored("sub/x", "through the link"));
    link(w, "later", "d/file");
    w.Add(ZipWriter::Stored("later", "a file replaces the link"));
    f.zip.SetOverwriteMode(TUZOverwriteMode::Always);
    // Counted are d/file, d/in, sub, and "later" twice, once as a link and once as the file that
    // replaces it.
    EXPECT_EQ(f.Extract(w), 5);
    EXPECT_EQ(fs::read_symlink(f.dest + "/d/in"), "file");
    EXPECT_EQ(ReadFileBytes(f.dest + "/d/in"), "content");
    EXPECT_EQ(fs::read_symlink(f.dest + "/sub"), "d");
    EXPECT_FALSE(fs::is_symlink(f.dest + "/later"));
    EXPECT_EQ(ReadFileBytes(f.dest + "/later"), "a file replaces the link");
    // Had the second "later" been written through the link, d/file would hold its text now.
    EXPECT_EQ(ReadFileBytes(f.dest + "/d/file"), "content");
    // symlink_status does not follow links, so a dangling link would count as existing. d/x is
    // where sub/x would have gone through the link.
    for (const char* name : {"up", "abs", "d/far", "sub/x", "d/x"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.dest + "/" + name))) << name;
    std::vector<std::string> skips;
    for (const std::string& line : f.log.lines)
        if (line.rfind("skip", 0) == 0) skips.push_back(line);
    EXPECT_EQ(skips, (std::vector<std::string>{SkipLine(TSkipReason::srUnsafeLink, 2, "up"), SkipLine(TSkipReason::srUnsafeLink, 3, "abs"),
                                   SkipLine(TSkipReason::srUnsafeLink, 4, "d/far"),
                                   SkipLine(TSkipReason::srThroughLink, 6, "sub/x")}));

    // Without link support nothing is written for them.
    TFixture off;
    ZipWriter one;
    link(one, "in", "file");
    off.zip.SetCreateLinks(false);
    // The links are skipped, not stored as text files, and do not count.
    EXPECT_EQ(off.Extract(one), 0);
    EXPECT_EQ(off.log.lines[2], SkipLine(TSkipReason::srLinksOff, 0, "in"));
    EXPECT_TRUE(fs::is_empty(off.dest));
}

TEST(Extract, NamesThatNameNothingAndFoldersWhereFilesStand) {
    TFixture f;
    ZipWriter w;
    w.Add(ZipWriter::Stored("", "data under no name"));
    w.Add(ZipWriter::Stored("/", "data under a slash"));
    w.Add(ZipWriter::Stored("", ""));  // an empty folder entry for DestDir: harmless
    w.Add(ZipWriter::Stored("x", "a file"));
    w.Add(ZipWriter::Folder("x/"));
    // Counted are the nameless entry without data and the file x. The nameless entry with data has
    // nowhere to go and is skipped.
    EXPECT_EQ(f.Extract(w), 2);
    std::vector<std::string> skips;
    for (const std::string& line : f.log.lines)
        if (line.rfind("skip", 0) == 0) skips.push_back(line);
    // The name "/" appears as a backslash, the separator in stored names. The folder "x/" is
    // refused because the file x already stands there.
    EXPECT_EQ(skips, (std::vector<std::string>{SkipLine(TSkipReason::srNoFileName, 0, ""), SkipLine(TSkipReason::srNoFileName, 1, "\\"),
                                   SkipLine(TSkipReason::srNotAFolder, 4, "x/")}));
    // The file keeps its content although a folder entry of the same name came after it.
    EXPECT_EQ(Tree(f.dest), (std::map<std::string, std::string>{{"x", "a file"}}));
}

TEST(Extract, FoldersTakeTheirDatesAfterTheirFiles) {
    TFixture f;
    ZipWriter w;
    // Creating b inside a, and the files inside both, changes the folders' dates. Both can only
    // match their entries if the dates are applied after everything has been written.
    w.Add(ZipWriter::Folder("a/")).dosDateTime = 0x4A216000;
    w.Add(ZipWriter::Folder("a/b/")).dosDateTime = 0x4B216000;
    w.Add(ZipWriter::Stored("a/b/f", "f"));
    w.Add(ZipWriter::Stored("a/g", "g"));
    EXPECT_EQ(f.Extract(w), 4);
    EXPECT_EQ(Platform::FileDosDateTime(std::string_view(f.dest + "/a")), 0x4A216000u);
    EXPECT_EQ(Platform::FileDosDateTime(std::string_view(f.dest + "/a/b")), 0x4B216000u);
}

TEST(Extract, ProgressReachesHundredAndCancelDeletesThePartialFile) {
    ZipWriter w;
    w.Add(ZipWriter::Deflated("a.bin", SomeBytes(3000000, 1)));
    w.Add(ZipWriter::Stored("b.bin", SomeBytes(1000000, 2)));
    {
        TFixture f;
        std::vector<int> seen;
        f.zip.OnTotalPercentDone = [&](TUnZipper&, int p) { seen.push_back(p); };
        EXPECT_EQ(f.Extract(w), 2);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        // The percentage may repeat but must never go back.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
    {
        TFixture f;
        f.zip.OnTotalPercentDone = [&](TUnZipper& z, int p) {
            // a.bin makes up three of the four million bytes, so 20 percent is passed while it is
            // still being written and the cancel hits a partial file.
            if (p > 20) z.Cancel();
        };
        EXPECT_EQ(MessageOf<EUserCanceled>([&] { f.Extract(w); }), "User Aborted Operation");
        EXPECT_FALSE(f.Has("a.bin"));
        // The cancelled run still ends with its complete event, and a.bin does not count.
        EXPECT_EQ(f.log.lines.back(), "complete 0");
    }
}

TEST(Extract, DestinationDialog) {
    TempDir dir;
    std::string start;
    Platform::SetFolderDialogHook([&](const std::string&, std::string& folder) {
        start = folder;
        // The slash at the end has to disappear from DestDir(), and the folder, which does not
        // exist yet, has to be created.
        folder = dir / "picked/";
        return true;
    });
    TUnZipper zip;
    zip.SetDestDir(dir.Path());
    zip.SetDestDir("?");
    // The dialog starts in the destination set before.
    EXPECT_EQ(start, dir.Path());
    EXPECT_EQ(zip.DestDir(), dir / "picked");
    EXPECT_TRUE(fs::is_directory(dir / "picked"));
    // Without a hook the dialog counts as cancelled, and the destination picked before stays.
    Platform::SetFolderDialogHook(nullptr);
    EXPECT_EQ(MessageOf<EUserCanceled>([&] { zip.SetDestDir("?"); }), "User canceled Set Desination Directory");
    EXPECT_EQ(zip.DestDir(), dir / "picked");
}

TEST(Extract, UpdaterUsageExtractsEverythingOverwriting) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Folder("bin/"));
    w.Add(ZipWriter::Deflated("bin/client.exe", SomeBytes(50000, 1)));
    w.Add(ZipWriter::Stored("readme.txt", "hi"));
    w.WriteTo(dir / "pkg.zip");
    dir.Write("install/readme.txt", "old");
    TUnZipper zip;
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    zip.SetZipName(dir / "pkg.zip");
    zip.SetDestDir(dir / "install");
    zip.SetOverwriteMode(TUZOverwriteMode::Always);
    // The folder entry and both files, the existing readme.txt being replaced without a question.
    EXPECT_EQ(zip.UnZip(), 3);
    EXPECT_EQ(ReadFileBytes(dir / "install/readme.txt"), "hi");
    EXPECT_EQ(ReadFileBytes(dir / "install/bin/client.exe"), SomeBytes(50000, 1));
}

TEST(Extract, TestOnlyWritesNothing) {
    TFixture f;
    f.zip.SetTestOnly(true);
    ZipWriter w;
    w.Add(ZipWriter::Folder("d/"));
    w.Add(ZipWriter::Deflated("d/a.txt", SomeBytes(70000, 1)));
    auto& bad = w.Add(ZipWriter::Stored("b.txt", "b"));
    // A wrong CRC has to be found although nothing is written: of three entries the folder and
    // a.txt count.
    bad.crc = 1;
    EXPECT_EQ(f.Extract(w), 2);
    EXPECT_FALSE(fs::exists(f.dest));
    // With nothing written there is no destination path to report, so the event carries the stored
    // name with its backslash.
    EXPECT_EQ(f.log.lines[2], "end 1 d\\a.txt");
}

// A test reads the archive front to back whatever the listing's order:
// events in archive order, their indexes naming those entries, and the
// sort back in place afterwards.
TEST(Extract, TestOnlyGoesInArchiveOrder) {
    TFixture f;
    f.zip.SetTestOnly(true);
    f.zip.SetSortMode(TZipSortMode::ByName);
    ZipWriter w;
    w.Add(ZipWriter::Stored("c.txt", "c"));
    w.Add(ZipWriter::Deflated("a.txt", SomeBytes(500, 1)));
    w.Add(ZipWriter::Stored("b.txt", "b"));
    std::vector<std::string> seen;
    // Looks the entry up by index during the run, to prove that index and name belong together
    // while the order differs from the sorted listing.
    f.zip.OnEndUnZip = [&](TUnZipper& z, int index, const std::string& fname) {
        seen.push_back(fname + "=" + z.Entry(index).StoredName());
    };
    EXPECT_EQ(f.Extract(w), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"c.txt=c.txt", "a.txt=a.txt", "b.txt=b.txt"}));
    EXPECT_EQ(f.zip.SortMode(), TZipSortMode::ByName);
    // The listing is sorted again after the run, so indexes taken before it are valid once more.
    EXPECT_EQ(EntryNames(f.zip), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST(Extract, EmptyDestinationMeansTheCurrentFolder) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("here.txt", "h"));
    w.WriteTo(dir / "a.zip");
    std::string before = Platform::GetCurrentDir();
    // Shows first that changing the folder works at all. The run then happens one level down, in
    // cwd, so that the file cannot be mistaken for one placed beside the archive.
    ASSERT_TRUE(Platform::SetCurrentDir(dir / ""));
    fs::create_directories(dir / "cwd");
    Platform::SetCurrentDir(dir / "cwd");
    TUnZipper zip;
    zip.SetZipName(dir / "a.zip");
    zip.SetDoAll(true);
    int n = zip.UnZip();
    // Put back before the checks, so that neither a failure nor the end of dir leaves the process
    // in a temporary folder.
    Platform::SetCurrentDir(before);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ReadFileBytes(dir / "cwd/here.txt"), "h");
}

TEST(Extract, NameEndsAtItsFirstZeroByte) {
    TFixture f;
    ZipWriter w;
    // The length is given because the literal would otherwise end at its zero byte: 6 + 1 + 8 = 15
    // characters.
    w.Add(ZipWriter::Stored(std::string("ok.txt\0/../../x", 15), "z"));
    EXPECT_EQ(f.Extract(w), 1);
    EXPECT_EQ(Tree(f.dest), (std::map<std::string, std::string>{{"ok.txt", "z"}}));
}

TEST(Extract, ArchiveWithoutEndRecordIsIncompleteUnlessRecovered) {
    ZipWriter w;
    w.Add(ZipWriter::Stored("a.txt", "alpha"));
    w.writeEndRecord = false;
    {
        TFixture f;
        // The pattern is there to show that the list is cleared even when the archive cannot be
        // opened.
        f.zip.FilesList().push_back("*");
        EXPECT_EQ(MessageOf<EIncompleteZip>([&] { f.Extract(w); }), "Incomplete Zip File");
        EXPECT_TRUE(f.zip.FilesList().empty());
        EXPECT_FALSE(f.zip.ZipName().empty()) << "the name stays for another try";
    }
    {
        TFixture f;
        // With recovery allowed the same bytes extract normally, and the entry's data is checked
        // as usual.
        f.zip.SetIncompleteZipMode(TIncompleteZipMode::izAssumeBad);
        EXPECT_EQ(f.Extract(w), 1);
        EXPECT_EQ(f.Out("a.txt"), "alpha");
    }
}
