/*
 * Drives the built unzipper as a separate process and checks its exit code, its exact text and the
 * files it leaves. A test typically builds an archive with ZipWriter, sometimes spoils one field
 * before writing it, and runs the program in a TempDir of its own. RunUnzipper merges stderr into
 * stdout and gives no terminal; tests that care which stream a line is on, or that need a pipe or
 * a prompt, spell out the shell command through RunCommand. In these tests 0 is success, 1 a
 * warning or skipped entry, 2 damage, 10 wrong usage and 11 an unmatched pattern.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// The common archive: entry 0 is a folder, 1 a stored file, 2 a deflated one. Tests spoil entries
// by these indexes and expect totals such as "3 of 3", so a change of order or number here breaks
// them. It is returned by value, so each test alters its own copy.
ZipWriter Mixed() {
    ZipWriter w;
    w.Add(ZipWriter::Folder("d/"));
    w.Add(ZipWriter::Stored("d/s.txt", "stored"));
    w.Add(ZipWriter::Deflated("d/z.txt", SomeBytes(5000, 1)));
    return w;
}

}  // namespace

// The verb follows the entry: creating for a folder, extracting for stored data, inflating for
// deflated data. The folder counts as an entry, which makes three.
TEST(UnzipperExtract, PrintsOneLinePerEntryAndExitsZero) {
    TempDir dir;
    Mixed().WriteTo(dir / "m.zip");
    CommandResult r = RunUnzipper(dir.Path(), "extract m.zip -d out");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "  creating: out/d/\n"
              "  extracting: out/d/s.txt\n"
              "  inflating: out/d/z.txt\n"
              "3 of 3 entries extracted\n");
    EXPECT_EQ(ReadFileBytes(dir / "out/d/z.txt"), SomeBytes(5000, 1));
}

TEST(UnzipperExtract, ProblemsAndTheirExitCode) {
    TempDir dir;
    ZipWriter w = Mixed();
    // Only the recorded CRC is changed, not the data, so the entry unpacks fully and fails at the
    // final comparison.
    w.entries[2].crc ^= 0xFF;
    w.WriteTo(dir / "m.zip");
    dir.Write("out/d/s.txt", "mine");
    // No terminal to ask: an existing file is kept.
    CommandResult r = RunUnzipper(dir.Path(), "extract m.zip -d out -q");
    EXPECT_EQ(r.code, 2);  // a bad entry is damage, as unzip counts it
    char line[128];
    // The program prints the CRC it computed first and the recorded one second. Applying the same
    // XOR again gives back the true value for the first number.
    std::snprintf(line, sizeof line, "  bad CRC %08x (should be %08x): out/d/z.txt\n", w.entries[2].crc ^ 0xFF,
                  w.entries[2].crc);
    EXPECT_EQ(r.out, "  skipping: out/d/s.txt  (file exists)\n" + std::string(line) +
                         "1 of 3 entries extracted (1 skipped, 1 failed)\n");
    EXPECT_EQ(ReadFileBytes(dir / "out/d/s.txt"), "mine");
    // The failed entry leaves no file behind, while the folder alone makes up the "1 of 3" in the
    // summary.
    EXPECT_FALSE(fs::exists(dir / "out/d/z.txt"));
}

// The question needs a terminal: script(1) gives unzipper one and types the replies.
TEST(UnzipperExtract, AsksBeforeReplacingAtATerminal) {
    // Having script is not enough: the trial run shows whether it can really open a
    // pseudo-terminal here.
    if (!HaveTool("script") || !RunIn("/", "script -qec true /dev/null </dev/null"))
        GTEST_SKIP() << "needs script from util-linux and a pseudo-terminal";
    struct Case {
        const char* name;
        // The backslashes are doubled so that the shell's printf, not the C++ compiler, turns \n
        // into a line end.
        const char* replies;
        // How often the prompt must appear. Both files exist beforehand, so two is the normal
        // number and one means that a reply settled the rest.
        int questions;
        std::string s, z;  // the files afterwards
        int code;
        std::string renamed = "";  // out/d/new.txt, "" = absent
    };
    // The last row traced: "../x" is refused, "z.txt" is taken and "new.txt" is accepted, which
    // makes three questions about s.txt, and the "n" for z.txt is the fourth. At the end of input
    // both files stay and the exit is 1, unlike a typed "n", which gives 0.
    const Case cases[] = {
        // A "no" keeps the file as the person chose: not a failure.
        {"yes then no", "y\\nn\\n", 2, "stored", "mine", 0},
        {"all", "A\\n", 1, "stored", SomeBytes(5000, 1), 0},
        {"none", "N\\n", 1, "mine", "mine", 0},
        {"end of input keeps both", "", 2, "mine", "mine", 1},
        // A new name with a folder in it, or one taken, is asked again.
        {"rename", "r\\nnew.txt\\nn\\n", 2, "mine", "mine", 0, "stored"},
        {"rename refuses a path and a taken name", "r\\n../x\\nr\\nz.txt\\nr\\nnew.txt\\nn\\n", 4, "mine", "mine", 0,
         "stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Mixed().WriteTo(dir / "m.zip");
        dir.Write("out/d/s.txt", "mine");
        dir.Write("out/d/z.txt", "mine");
        // With -e, script returns the exit code of the command it ran, so r.code is unzipper's.
        // The /dev/null argument is the file where script would otherwise keep its record.
        CommandResult r = RunCommand("cd '" + dir.Path() + "' && printf '" + c.replies + "' | script -qec '" +
                                     UNZIPPER_PATH + " extract m.zip -d out' /dev/null");
        EXPECT_EQ(r.code, c.code) << r.out;
        int asked = 0;
        // Stepping one character past each hit keeps the search from finding the same prompt
        // again.
        for (std::size_t at = 0; (at = r.out.find("[y]es, [n]o, [A]ll, [N]one, [r]ename: ", at)) != std::string::npos; ++at)
            ++asked;
        EXPECT_EQ(asked, c.questions) << r.out;
        EXPECT_EQ(ReadFileBytes(dir / "out/d/s.txt"), c.s);
        EXPECT_EQ(ReadFileBytes(dir / "out/d/z.txt"), c.z);
        // An absent file is read as "", which matches the default of the renamed field.
        EXPECT_EQ(fs::exists(dir / "out/d/new.txt") ? ReadFileBytes(dir / "out/d/new.txt") : "", c.renamed);
        // This is where "../x" would land if it were taken relative to out.
        EXPECT_FALSE(fs::exists(dir / "x"));
    }
}

TEST(UnzipperExtract, PatternsJunkPathsAndOverwrite) {
    TempDir dir;
    Mixed().WriteTo(dir / "m.zip");
    dir.Write("s.txt", "old");
    // The quotes keep the shell from expanding the pattern. With -j the folder d/ is dropped, and
    // with no -d the file lands beside the archive, where -o lets it replace the old s.txt.
    CommandResult r = RunUnzipper(dir.Path(), "extract m.zip 'd/s*' -j -o -q");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFileBytes(dir / "s.txt"), "stored");
    // The pattern did not select z.txt, so it must not appear here under its shortened name
    // either.
    EXPECT_FALSE(fs::exists(dir / "z.txt"));
}

TEST(UnzipperExtract, PasswordsAndTest) {
    TempDir dir;
    ZipWriter w = Mixed();
    // Only z.txt is encrypted; s.txt can be read with any password or none.
    ZipWriter::Encrypt(w.entries[2], "pw");
    w.WriteTo(dir / "e.zip");
    CommandResult r = RunUnzipper(dir.Path(), "test e.zip -P pw");
    EXPECT_EQ(r.code, 0);
    // The folder gets no line of its own under test, although the failure summary below counts it
    // among the 3 entries.
    EXPECT_EQ(r.out, "    testing: d/s.txt   OK\n    testing: d/z.txt   OK\nOK\n");
    r = RunUnzipper(dir.Path(), "test e.zip -P nope -q");
    // A wrong password counts as a skipped entry with exit 1, not as damage with exit 2.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "  skipping: d/z.txt  (incorrect password)\n1 of 3 entries failed\n");
    EXPECT_EQ(fs::directory_iterator(dir.Path())->path().filename(), "e.zip") << "test writes nothing";
}

TEST(UnzipperExtract, UnreadableArchiveExitsTwo) {
    TempDir dir;
    dir.Write("bad.zip", "this is not an archive at all, not even close to one");
    CommandResult r = RunUnzipper(dir.Path(), "extract bad.zip");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "unzipper: bad.zip: not a zip archive\n");
    ZipWriter w;
    // The header claims 16777216 compressed bytes, far more than the file holds, so reading the
    // entry runs past the end of the archive.
    w.Add(ZipWriter::Deflated("x", SomeBytes(100000, 1))).compressedSize = 1 << 24;
    w.WriteTo(dir / "cut.zip");
    r = RunUnzipper(dir.Path(), "extract cut.zip -d out");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("Premature end of file reached"), std::string::npos);
    // The entry that was cut off must not leave its beginning behind as a file.
    EXPECT_FALSE(fs::exists(dir / "out/x"));
}

// Input that is no archive file used to pass for an empty archive (exit 0).
// (A pipe or a FIFO is read as a stream: UnzipperStreamTest.)
TEST(UnzipperExtract, RefusesInputThatIsNoArchiveFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell";
#endif
    TempDir dir;
    Mixed().WriteTo(dir / "m.zip");
    dir.Write("empty.zip", "");
    dir.Write("notes.txt", "just some text\n");
    struct Case {
        const char* name;
        // The whole command is spelled out because the rows differ in command and redirection.
        // 2>&1 is needed in each, as the message is compared exactly.
        std::string command;
        std::string out;
    };
    const std::string tool = UNZIPPER_PATH;
    // The devices are refused for their file type, not for their content: /dev/zero has no end, so
    // a search through it for an archive would never finish.
    const Case cases[] = {

        {"null device", tool + " extract /dev/null -d out 2>&1 </dev/null",
         "unzipper: /dev/null: not a zip archive (not a regular file)\n"},
        {"zeros", tool + " list /dev/zero 2>&1", "unzipper: /dev/zero: not a zip archive (not a regular file)\n"},

        {"empty file", tool + " extract empty.zip -d out 2>&1",
         "unzipper: empty.zip: not a zip archive (empty file)\n"},
        {"text", tool + " list notes.txt 2>&1", "unzipper: notes.txt: not a zip archive\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult r = RunCommand("cd '" + dir.Path() + "' && " + c.command);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, c.out);
    }
    // The refusal comes before the destination folder is made.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Before, test printed OK for what was left of such archives and exited 0.
TEST(UnzipperExtract, RebuiltDirectoryIsReportedAsDamage) {
    // Four stored entries, f0 to f3, of 1000 bytes each. The number i also seeds the content, so
    // the entries differ from one another.
    auto four = [] {
        ZipWriter w;
        for (int i = 0; i < 4; ++i) w.Add(ZipWriter::Stored("f" + std::to_string(i), SomeBytes(1000, unsigned(i))));
        return w;
    };
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        const char* summary;
    };
    // In the first row each entry takes 1032 bytes (30 of header, 2 of name, 1000 of data), so a
    // cut at 1500 falls inside f1 and leaves f2 and f3 whole: 2 entries. The other rows keep all
    // the data and spoil only the directory, so all 4 are found.
    const Case cases[] = {
        {"front cut away", [&] { return four().Build().substr(1500); }, "2 entries OK, but the archive is damaged\n"},
        {"lying entry count",
         [&] {
             // The end record says 7 entries while the directory lists 4.
             ZipWriter w = four();
             w.entryTotalOverride = 7;
             return w.Build();
         },
         "4 entries OK, but the archive is damaged\n"},
        {"two headers for one entry",
         [&] {
             // Entry 1 gets a second central header; it must still be counted once in the summary.
             ZipWriter w = four();
             w.duplicateCentral = {1};
             return w.Build();
         },
         "4 entries OK, but the archive is damaged\n"},
    };
    const std::string notice =
        "unzipper: d.zip: damaged archive: its central directory is unusable; entries were recovered from the "
        "local headers and some may be missing\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("d.zip", c.bytes());
        // Under -q every line is a problem, on stderr; damage exits 2 as in unzip.
        CommandResult r = RunCommand("cd '" + dir.Path() + "' && " + UNZIPPER_PATH + " test d.zip -q 2>&1 >/dev/null");
        EXPECT_EQ(r.code, 2);
        // Under test the damage is told twice: in the notice at the start and in the summary,
        // which would otherwise read as a plain OK.
        EXPECT_EQ(r.out, notice + c.summary);
        r = RunUnzipper(dir.Path(), "extract d.zip -d out -q");
        EXPECT_EQ(r.code, 2);
        // Extraction under -q prints the notice alone, as no recovered entry was skipped or
        // failed.
        EXPECT_EQ(r.out, notice);
    }
}

// Faults around good data: every entry is extracted, the fault is told and
// the exit is 1. A stray end record once gave "0 of 0 entries", exit 0.
TEST(UnzipperExtract, FaultsAroundGoodDataAreToldWithExitOne) {
    auto four = [] {
        ZipWriter w;
        for (int i = 0; i < 4; ++i) w.Add(ZipWriter::Stored("f" + std::to_string(i), SomeBytes(1000, unsigned(i))));
        return w;
    };
    // A complete end record of an empty archive: 4 signature bytes and 18 zero bytes make the 22
    // that the warning names. The explicit lengths keep the zero bytes in the string.
    const std::string strayEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    std::string disagreeing = four().Build();
    // Byte 14 of a local header is where its CRC begins. The central directory keeps the right
    // value, so the data still verifies and only the disagreement is reported.
    disagreeing[14] = char(disagreeing[14] ^ 1);  // the first local header's CRC
    const struct {
        const char* name;
        std::string bytes;
        const char* notice;
    } cases[] = {
        {"stray empty end record", four().Build() + strayEnd,
         "unzipper: d.zip: warning: 22 bytes after the end of the archive, with another end record, are not part "
         "of it\n"},
        {"local header disagrees", disagreeing,
         "  warning: f0: local header disagrees with the central directory: CRC\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("d.zip", c.bytes);
        CommandResult r = RunCommand("cd '" + dir.Path() + "' && " + UNZIPPER_PATH + " test d.zip -q 2>&1 >/dev/null");
        // Good data with a fault around it gives 1, in contrast to the rebuilt directory, which
        // gives 2.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, c.notice + std::string("OK\n")) << "the data is whole: the summary says so";
        r = RunUnzipper(dir.Path(), "extract d.zip -d out -q");
        EXPECT_EQ(r.code, 1);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ReadFileBytes(dir.Path() + "/out/f" + std::to_string(i)), SomeBytes(1000, unsigned(i)));
    }
}

// What already stands in the destination: each row was a write outside it,
// lost data or a false success before.
TEST(UnzipperExtract, DestinationContentsTable) {
#ifdef _WIN32
    GTEST_SKIP() << "plants links and files with a POSIX shell";
#endif
    // A symbolic link is stored as an entry whose data is the target. The upper 16 bits of the
    // attributes are the Unix mode, here octal 120777: a link with all permissions.
    auto linkEntry = [](ZipWriter& w, const std::string& name, const std::string& target) {
        w.Add(ZipWriter::Stored(name, target)).externalAttributes = 0xA1FF0000;
    };
    struct Case {
        const char* name;
        std::string plant;  // shell commands in the test folder (out/ exists)
        // Fills an empty ZipWriter that the loop below then writes as a.zip.
        std::function<void(ZipWriter&)> archive;
        const char* options;
        int code;
        std::string out;
        // Runs after unzipper in the same folder. Its output is compared with the text in
        // endStates.
        std::string after;  // shell listing of the end state
    };
    // Targets such as ../outside/y are resolved from out, so they point to the outside folder
    // beside it. That folder stands for everything that extraction must not touch.
    const Case cases[] = {
        {"dangling link, no -o", "ln -s ../outside/y out/x", [](ZipWriter& w) { w.Add(ZipWriter::Stored("x", "new")); },
         "", 1, "  skipping: out/x  (file exists)\n0 of 1 entries extracted (1 skipped)\n",
         "ls outside; readlink out/x"},
        {"dangling link, -o", "ln -s ../outside/y out/x", [](ZipWriter& w) { w.Add(ZipWriter::Stored("x", "new")); },
         "-o", 0, "", "ls outside; cat out/x; echo; test -L out/x || echo regular"},
        {"hard link, -o", "echo theirs > outside/y && ln outside/y out/x",
         [](ZipWriter& w) { w.Add(ZipWriter::Stored("x", "new")); }, "-o", 0, "",
         "cat outside/y; cat out/x; echo"},
        {"folder link", "ln -s ../outside out/link", [](ZipWriter& w) { w.Add(ZipWriter::Stored("link/f", "new")); },
         "-o", 1,
         "  skipping: out/link/f  (a folder on its path is a symbolic link)\n"
         "0 of 1 entries extracted (1 skipped)\n",
         "ls outside"},
        {"failed entry under -o", "echo old > out/x",
         [](ZipWriter& w) { w.Add(ZipWriter::Stored("x", "new")).uncompressedSize = 9; }, "-o", 2,
         "  error: out/x  (size mismatch)\n0 of 1 entries extracted (1 failed)\n", "ls -A out; cat out/x"},
        {"read-only file under -o", "echo old > out/x && chmod 444 out/x",
         [](ZipWriter& w) { w.Add(ZipWriter::Stored("x", "new")); }, "-o", 0, "", "cat out/x; echo"},
        {"link entries", "",
         [&](ZipWriter& w) {
             // The link "in" points to f within the destination and is made; "out" points beyond
             // it and is skipped, hence 2 of 3 with exit 1.
             w.Add(ZipWriter::Stored("f", "file"));
             linkEntry(w, "in", "f");
             linkEntry(w, "out", "../outside/y");
         },
         "-o", 1,
         "  skipping: out/out  (symbolic link leads outside the destination)\n"
         "2 of 3 entries extracted (1 skipped)\n",
         "readlink out/in; ls -A out outside"},
        {"link entries, --no-links", "", [&](ZipWriter& w) { linkEntry(w, "in", "f"); }, "--no-links", 1,
         "  skipping: out/in  (symbolic link, links are off)\n0 of 1 entries extracted (1 skipped)\n",
         "ls -A out"},
        {"data under no name", "",
         [](ZipWriter& w) {
             // Neither name leaves a file name to write to. Each must be told as skipped and
             // nothing may appear in out.
             w.Add(ZipWriter::Stored("", "data"));
             w.Add(ZipWriter::Stored("/", "data"));
         },
         "", 1,
         "  skipping: \"\"  (no file name)\n  skipping: /  (no file name)\n"
         "0 of 2 entries extracted (2 skipped)\n",
         "ls -A out"},
        {"file, then a folder of its name", "",
         [](ZipWriter& w) {
             // The file comes first, so the folder entry of the same name finds it in the way and
             // the file's data must survive.
             w.Add(ZipWriter::Stored("x", "file"));
             w.Add(ZipWriter::Folder("x/"));
         },
         "", 1,
         "  skipping: out/x/  (a file of that name is in the way)\n1 of 2 entries extracted (1 skipped)\n",
         "cat out/x; echo"},
    };
    // Keyed by the row's name, so a new row needs an entry here too or at() throws. In the hard
    // link row outside/y still reads "theirs": -o puts a new file in place of the old one instead
    // of writing through it. In the failed row the old content is still there, and ls -A shows
    // that no temporary file remains.
    const std::map<std::string, std::string> endStates = {
        {"dangling link, no -o", "../outside/y\n"},
        {"dangling link, -o", "new\nregular\n"},
        {"hard link, -o", "theirs\nnew\n"},
        {"folder link", ""},
        {"failed entry under -o", "x\nold\n"},
        {"read-only file under -o", "new\n"},
        {"link entries", "f\nout:\nf\nin\n\noutside:\n"},
        {"link entries, --no-links", ""},
        {"data under no name", ""},
        {"file, then a folder of its name", "file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "outside");
        // With nothing to plant the shell would be given "()", which is a syntax error.
        if (!c.plant.empty()) {
            ASSERT_TRUE(RunIn(dir.Path(), "(" + c.plant + ")"));
        }
        ZipWriter w;
        c.archive(w);
        w.WriteTo(dir / "a.zip");
        CommandResult r = RunUnzipper(dir.Path(), std::string("extract a.zip -d out -q ") + c.options);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        // The parentheses put the output and errors of all the listing commands into the one
        // captured text.
        EXPECT_EQ(RunCommand("cd '" + dir.Path() + "' && (" + c.after + ") 2>&1").out, endStates.at(c.name));
    }
}

// Before, any piece of a byte-split set was read alone and passed for an
// archive of a few entries.
TEST(UnzipperExtract, ByteSplitSetFromAnyPieceAndItsLastPieceAlone) {
    TempDir dir;
    ZipWriter w;
    // Each entry takes 3032 bytes with its header; with the directory and end record the archive
    // has 15422 bytes.
    for (int i = 0; i < 5; ++i) w.Add(ZipWriter::Stored("f" + std::to_string(i), SomeBytes(3000, unsigned(i))));
    std::string bytes = w.Build();
    // Cut every 4096 bytes, 15422 bytes make four pieces, .001 to .004. The fixed "00" prefix
    // gives correct names for up to nine pieces.
    for (std::size_t at = 0, n = 1; at < bytes.size(); at += 4096, ++n)
        dir.Write("s.zip.00" + std::to_string(n), bytes.substr(at, 4096));
    // Starting from the second piece shows that the others are found in both directions.
    CommandResult r = RunUnzipper(dir.Path(), "test s.zip.002 -q");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "OK\n");
    // The last piece still holds the directory and the end record, so alone it can look like an
    // archive. The message has to name the first piece as missing instead.
    fs::remove(dir / "s.zip.001");
    r = RunUnzipper(dir.Path(), "test s.zip.004 -q");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "unzipper: s.zip.004: Not a valid zip file! (a piece of a split set whose first piece "
                     "s.zip.001 is missing)\n");
}

// Our verdict on the shared archives is Info-ZIP's.
TEST(UnzipperExtract, TestAgreesWithUnzip) {
    if (!HaveTool("unzip")) GTEST_SKIP() << "needs Info-ZIP unzip";
    // Several manifest rows may use the same archive; each is compared once.
    std::set<std::string> seen;
    for (const ManifestRow& r : ReadManifest()) {
        // Takes the last of the names separated by spaces. With a single name rfind returns npos,
        // and npos + 1 wraps to 0, so the whole string is used.
        std::string last = r.archives.substr(r.archives.rfind(' ') + 1);
        // Info-ZIP unzip cannot expand reduced entries, which we can.
        if (!seen.insert(last).second || r.caseId.find("split") != std::string::npos ||
            r.tags.find("reduce") != std::string::npos)
            continue;
        SCOPED_TRACE(last);
        TempDir dir;
        fs::copy_file(TestDataDir() + "/" + last, dir / "a.zip");
        // A "-" in the manifest means that the archive has no password.
        std::string pw = r.password == "-" ? "" : " -P " + r.password;
        bool ours = RunUnzipper(dir.Path(), "test a.zip -q" + pw).code == 0;
        bool theirs = RunIn(dir.Path(), "unzip -tq" + pw + " a.zip");
        // Only success or failure is compared, not the exact exit codes.
        EXPECT_EQ(ours, theirs);
    }
}

// One corrupt entry ended the whole extraction with the bare message "error".
TEST(UnzipperExtract, CorruptEntryFailsWithItsNameAndReasonAndTheOthersGoOn) {
    TempDir dir;
    ZipWriter w;
    // Its first code copies from before the start.
    w.Add(ZipWriter::Deflated("bad.txt", SomeBytes(20000, 1))).data = std::string("\x03\x02\x00", 3);
    w.Add(ZipWriter::Stored("good.txt", "fine"));
    auto& size = w.Add(ZipWriter::Stored("size.txt", "twelve bytes"));
    // The data is 12 bytes long but the header says 20, so the entry reads without error and then
    // fails on its size.
    size.uncompressedSize = 20;
    w.WriteTo(dir / "c.zip");
    CommandResult r = RunUnzipper(dir.Path(), "test c.zip");
    EXPECT_EQ(r.code, 2);  // a bad entry is damage, as unzip counts it
    // The lines keep the order of the archive, with the good entry reported between the two bad
    // ones: a failure must not end the run.
    EXPECT_EQ(r.out,
              "  error: bad.txt  (corrupt deflate data: invalid distance too far back)\n"
              "    testing: good.txt   OK\n"
              "  error: size.txt  (size mismatch)\n"
              "2 of 3 entries failed\n");
    r = RunUnzipper(dir.Path(), "extract c.zip -d out -q");
    EXPECT_EQ(r.code, 2);  // a bad entry is damage, as unzip counts it
    // With -q the good entry has no line, and the summary counts what was extracted (1 of 3),
    // where test counts what failed (2 of 3).
    EXPECT_EQ(r.out,
              "  error: out/bad.txt  (corrupt deflate data: invalid distance too far back)\n"
              "  error: out/size.txt  (size mismatch)\n"
              "1 of 3 entries extracted (2 failed)\n");
    // Neither failed entry may leave a file, not even a short one.
    EXPECT_EQ(SortedEntries(dir / "out"), (std::vector<std::string>{"good.txt"}));
}

#ifndef _WIN32
// Ctrl-C in the middle of a big entry: unzip's exit code 80, and neither the
// cut file nor anything else of it is left (unzip leaves the part it wrote).
TEST(UnzipperExtract, InterruptedRunExits80AndLeavesNoPartialFile) {
    if (!HaveTool("zip")) GTEST_SKIP() << "needs zip";
    TempDir dir;
    // 512 MB of zeros pack into a small archive but take a while to write out, which leaves time
    // to send the signal inside the single entry.
    ASSERT_TRUE(RunIn(dir.Path(), "head -c 512M /dev/zero > big.bin && zip -q -1 big.zip big.bin && rm big.bin"));
    // The signal goes once 32 MB are written, so it lands inside the entry;
    // the wait is bounded (600 x 50 ms).
    const CommandResult r = RunCommand(
        "cd '" + dir.Path() + "' && { " + UNZIPPER_PATH + " -q big.zip -d out </dev/null 2>err & pid=$!; "
        "i=0; while [ $i -lt 600 ] && [ \"$(awk '/^wchar/{print $2}' /proc/$pid/io 2>/dev/null || echo 0)\" -lt 33554432 ]; "
        "do i=$((i+1)); sleep 0.05; done; kill -INT $pid; wait $pid; echo $?; cat err; }");
    // The script prints unzipper's exit code on its first line and the saved stderr after it.
    // r.code would only be the status of the last cat.
    EXPECT_TRUE(r.out.starts_with("80\n")) << r.out;
    EXPECT_NE(r.out.find("unzipper: interrupted"), std::string::npos) << r.out;
    EXPECT_EQ(SortedEntries(dir / "out"), std::vector<std::string>{}) << r.out;
}
#endif

// A full disk said "Cant write uncompressed file", without the file or the cause.
TEST(UnzipperExtract, FullDiskNamesTheFileAndTheCause) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("small.txt", "small"));
    // 400000 bytes cannot fit in the 128k file system, while small.txt, which comes first, does.
    w.Add(ZipWriter::Deflated("big.bin", SomeBytes(400000, 2)));
    w.WriteTo(dir / "b.zip");
    fs::create_directories(dir / "full");
    // A small file system of its own, in a mount namespace of its own.
    const std::string script = "mount -t tmpfs -o size=128k none full && " + std::string(UNZIPPER_PATH) +
                               " extract b.zip -d full -q; echo \"exit $?\"; ls full";
    // Tries the same kind of mount first, so that a system without the right to do it skips the
    // test instead of failing it. The mount goes away with the namespace when the shell ends.
    if (!RunIn(dir.Path(), "unshare -m sh -c 'mount -t tmpfs -o size=64k none full'"))
        GTEST_SKIP() << "needs unshare and tmpfs mounts (root in a system that allows them)";
    CommandResult r = RunCommand("cd '" + dir.Path() + "' && unshare -m sh -c '" + script + "' 2>&1");
    // The exit code appears as text because ls is the last command of the script. The final line
    // shows that small.txt was kept and nothing of big.bin was left on the full disk.
    EXPECT_EQ(r.out,
              "unzipper: b.zip: Cannot write \"full/big.bin\": No space left on device\n"
              "1 of 2 entries extracted\n"
              "exit 50\n"
              "small.txt\n");
}

// unzipper as people type it, unzip's way: one table of command lines with
// their exact output (stdout, then stderr), exit code and the files after.
TEST(UnzipperExtract, CommandLinesAsUnzipTakesThem) {
    struct Case {
        const char* name;
        std::string args;
        int code;
        std::string out;
        // Checked after the run. A file whose expected content is "" must not exist, so an empty
        // file cannot be expected with this table.
        std::vector<std::pair<std::string, std::string>> files;  // below the folder, "" = absent
        bool existing = false;  // out/d/s.txt holds "mine" (newer than the entry)
    };
    const std::string z = SomeBytes(5000, 1);
    const std::string extracted =
        "  creating: out/d/\n  extracting: out/d/s.txt\n  inflating: out/d/z.txt\n3 of 3 entries extracted\n";
    // Some rows rest on finer points. In "-qod out" the d ends the group and takes the next word
    // as its value. Excluding '*.txt' also reaches d/s.txt, so only the folder is left: 1 of 1. A
    // file kept by -n is success, exit 0. One unmatched pattern gives 11 even when another
    // matched. -p joins the data of the files with nothing between them.
    const Case cases[] = {
        {"no command extracts", "m.zip -d out", 0, extracted, {{"out/d/s.txt", "stored"}, {"out/d/z.txt", z}}},
        {"options after the archive, grouped", "m.zip -qod out", 0, "", {{"out/d/s.txt", "stored"}}, true},
        {"-x leaves entries out", "m.zip -d out -x 'd/z*' -q", 0, "", {{"out/d/s.txt", "stored"}, {"out/d/z.txt", ""}}},
        {"-x before the archive ends at the next option", "-x '*.txt' -d out m.zip", 0,
         "  creating: out/d/\n1 of 1 entries extracted\n", {{"out/d/s.txt", ""}}},
        {"-n keeps an existing file, quietly successful", "-n m.zip -d out", 0,
         "  creating: out/d/\n  skipping: out/d/s.txt  (file exists)\n  inflating: out/d/z.txt\n"
         "2 of 3 entries extracted (1 kept)\n",
         {{"out/d/s.txt", "mine"}, {"out/d/z.txt", z}}, true},
        {"-u keeps a newer file and makes the missing", "-u m.zip -d out -q", 0, "",
         {{"out/d/s.txt", "mine"}, {"out/d/z.txt", z}}, true},
        {"-p writes the data only", "-p m.zip", 0, "stored" + z, {{"d", ""}}},
        {"-p with a pattern", "m.zip d/s.txt -p", 0, "stored", {}},
        {"-t tests", "-t m.zip d/z.txt", 0, "    testing: d/z.txt   OK\nOK\n", {{"d", ""}}},
        {"a pattern matching nothing", "m.zip nothing.txt -d out", 11,
         "caution: filename not matched:  nothing.txt\n0 of 0 entries extracted\n", {{"out/d", ""}}},
        {"some patterns match", "m.zip d/s.txt nothing.txt -qd out", 11,
         "caution: filename not matched:  nothing.txt\n", {{"out/d/s.txt", "stored"}}},
        {"-l lists as list does", "-l m.zip --tsv", 0, "", {}},
        {"no archive", "-l", 10, "", {}},
        {"unknown option", "-k m.zip", 10, "", {}},
        {"two commands", "-l -t m.zip", 10, "", {}},
        {"an option of another command", "list m.zip -o", 10, "", {}},
        {"-p writes no folder", "-p m.zip -d out", 10, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Mixed().WriteTo(dir / "m.zip");
        // Written just now, so it is newer than the archive's entry, which the -u row depends on.
        if (c.existing) dir.Write("out/d/s.txt", "mine");
        CommandResult r = RunUnzipper(dir.Path(), c.args);
        EXPECT_EQ(r.code, c.code) << r.out;
        // The order of these branches matters: the row "-l" without an archive starts with -l too
        // but must be checked for the usage text. For rows with code 10 and for listings the out
        // column is not looked at.
        if (c.code == 10)
            EXPECT_NE(r.out.find("Usage: unzipper"), std::string::npos) << r.out;
        else if (c.args.starts_with("-l"))
            EXPECT_EQ(r.out, RunUnzipper(dir.Path(), "list m.zip --tsv").out);
        else
            EXPECT_EQ(r.out, c.out);
        for (const auto& [name, bytes] : c.files) {
            if (bytes.empty())
                EXPECT_FALSE(fs::exists(dir / name)) << name;
            else
                EXPECT_EQ(ReadFileBytes(dir / name), bytes) << name;
        }
    }
}

TEST(UnzipperExtract, HelpAndVersionOnStdout) {
    for (const char* flag : {"--help", "-h"}) {
        // Dropping stderr proves that the help goes to stdout.
        CommandResult r = RunCommand(std::string(UNZIPPER_PATH) + " " + flag + " 2>/dev/null");
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.out.starts_with("Usage: unzipper [list|extract|test]")) << r.out;
        EXPECT_NE(r.out.find("\nExit status:\n"), std::string::npos);
    }
    CommandResult r = RunCommand(std::string(UNZIPPER_PATH) + " --version 2>/dev/null");
    EXPECT_EQ(r.code, 0);
    // UNZ_VERSION is joined to the text by the compiler, so it has to be a string literal.
    EXPECT_EQ(r.out, "unzipper (AutoUpdate) " UNZ_VERSION "\n");
}

// -p hands on verified data only: a damaged entry is said on stderr and its
// bytes never reach the pipe.
TEST(UnzipperExtract, PipeWritesOnlyVerifiedData) {
    TempDir dir;
    ZipWriter w = Mixed();
    // Spoils the recorded CRC of d/s.txt; the data itself stays as it was.
    w.entries[1].crc ^= 1;
    w.WriteTo(dir / "m.zip");
    // stdout is captured alone and stderr goes to a file, so a message mixed into the data would
    // show up in the comparison.
    CommandResult r = RunCommand("cd '" + dir.Path() + "' && " UNZIPPER_PATH " -p m.zip 2>err.txt");
    EXPECT_EQ(r.code, 2);  // a bad entry is damage, as unzip counts it
    // Exactly the bytes of d/z.txt: nothing of the damaged d/s.txt came before them.
    EXPECT_EQ(r.out, SomeBytes(5000, 1));
    char line[96];
    std::snprintf(line, sizeof line, "  bad CRC %08x (should be %08x): ", w.entries[1].crc ^ 1, w.entries[1].crc);
    // With -p the summary goes to stderr as well, because stdout carries only file data.
    EXPECT_EQ(ReadFileBytes(dir / "err.txt"), std::string(line) + "d/s.txt\n2 of 3 entries extracted (1 failed)\n");
}

// A reader that stops early (| head) ends the run, and the private folder of
// -p goes with it.
TEST(UnzipperExtract, PipeToAReaderThatStopsLeavesNothingBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a shell pipe into head";
#endif
    TempDir dir;
    ZipWriter w;
    // One megabyte is far more than a pipe holds, so unzipper is still writing when head has its
    // 10 bytes and leaves.
    w.Add(ZipWriter::Stored("big.bin", SomeBytes(1 << 20, 4)));
    w.Add(ZipWriter::Stored("next.bin", SomeBytes(1 << 20, 5)));
    w.WriteTo(dir / "big.zip");
    // TMPDIR points here, so whatever the program forgets to remove can be seen in an otherwise
    // empty folder.
    fs::create_directories(dir / "tmp");
    CommandResult r = RunCommand("cd '" + dir.Path() + "' && TMPDIR='" + dir / "tmp" +
                                 "' " UNZIPPER_PATH " -p big.zip 2>err.txt | head -c 10");
    EXPECT_EQ(r.out, SomeBytes(10, 4));
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the private folder is gone";
    // One line for the whole run: the second entry is not tried and no summary follows.
    EXPECT_EQ(ReadFileBytes(dir / "err.txt"), "unzipper: standard output was closed\n");
}

TEST(UnzipperExtract, ThreadCountGivesTheSameOutputAndRefusesNonsense) {
    TempDir dir;
    ZipWriter w;
    // The 200 files are spread over 7 folders, so neighbouring entries go to different folders: f0
    // to d0, f1 to d1, f7 to d0 again.
    for (int i = 0; i < 200; ++i) w.Add(ZipWriter::Deflated("d" + std::to_string(i % 7) + "/f" + std::to_string(i), SomeBytes(3000, unsigned(i))));
    // One bad entry in the middle shows whether its message keeps its place when several threads
    // work.
    w.entries[50].crc ^= 1;
    w.WriteTo(dir / "m.zip");
    const CommandResult one = RunUnzipper(dir.Path(), "extract m.zip -d one -T 1");
    // The same destination as the first run, because the paths are part of the compared output; -o
    // lets this run replace the files already there.
    const CommandResult many = RunUnzipper(dir.Path(), "extract m.zip -d one --threads 8 -o");
    EXPECT_EQ(one.code, 2);
    EXPECT_EQ(many.code, 2);
    EXPECT_EQ(many.out, one.out);
    // In turn: zero, not a number, no value at all, and a number with a letter after it. Each is a
    // usage error, and nothing is tested.
    for (const char* bad : {"-T 0", "-Tx", "--threads", "-T 2k"}) {
        SCOPED_TRACE(bad);
        const CommandResult r = RunUnzipper(dir.Path(), std::string("test m.zip ") + bad);
        EXPECT_EQ(r.code, 10);
        EXPECT_NE(r.out.find("Try 'unzipper --help'"), std::string::npos);
    }
}

// Names that would leave the destination land inside it, each said as unzip
// says it, and the run ends with a warning.
TEST(UnzipperExtract, RewrittenNamesAreSaidAndExitOne) {
    struct Case {
        const char* name;
        const char* warning;  // "" = none
        const char* landsAt;  // below out/, and under -j
        const char* junked;
        // Under -j a ".." needs no warning, as it goes with the other folders, but a root such as
        // "/" or "C:" is still reported.
        bool junkedWarns;  // -j still cuts a root, as unzip -j says; "../" goes with the folders
    };
    // In "a/../../e2.txt" the ".." parts are dropped, not resolved, so the file lands in a/e2.txt
    // and not in e2.txt. Backslashes are read as separators and shown as "/" in the warnings.
    const Case cases[] = {
        {"../e1.txt", "warning:  skipped \"../\" path component(s) in ../e1.txt", "e1.txt", "e1.txt", false},
        {"a/../../e2.txt", "warning:  skipped \"../\" path component(s) in a/../../e2.txt", "a/e2.txt", "e2.txt", false},
        {"/abs/e3.txt", "warning:  stripped absolute path spec from /abs/e3.txt", "abs/e3.txt", "e3.txt", true},
        {"C:\\e4.txt", "warning:  stripped absolute path spec from C:/e4.txt", "e4.txt", "e4.txt", true},
        {"C:e5.txt", "warning:  stripped absolute path spec from C:e5.txt", "e5.txt", "e5.txt", true},
        {"c:..\\..\\e6.txt", "warning:  skipped \"../\" path component(s) in c:../../e6.txt", "e6.txt", "e6.txt", true},
#ifndef _WIN32
        // A colon past the start is part of a name (Windows refuses it).
        {"x 10:00.txt", "", "x 10:00.txt", "x 10:00.txt", false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ZipWriter w;
        w.Add(ZipWriter::Stored(c.name, "x"));
        w.WriteTo(dir / "n.zip");
        CommandResult r = RunUnzipper(dir.Path(), "n.zip -d out");
        // An empty warning text marks a name that must pass unchanged with exit 0.
        const bool rewritten = *c.warning != 0;
        EXPECT_EQ(r.code, rewritten ? 1 : 0) << r.out;
        if (rewritten) {
            EXPECT_TRUE(r.out.starts_with(c.warning)) << r.out;
        }
        // Position 0 means that the warning comes before the entry's own line; npos means that
        // there is none.
        EXPECT_EQ(r.out.find("warning:"), rewritten ? 0 : std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  extracting: out/" + std::string(c.landsAt) + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFileBytes(dir / ("out/" + std::string(c.landsAt))), "x");
        r = RunUnzipper(dir.Path(), "n.zip -j -d junked");
        EXPECT_EQ(ReadFileBytes(dir / ("junked/" + std::string(c.junked))), "x") << r.out;
        EXPECT_EQ(r.code, c.junkedWarns ? 1 : 0) << r.out;
        EXPECT_EQ(r.out.find("warning:  stripped absolute path spec"), c.junkedWarns ? 0 : std::string::npos) << r.out;
        std::size_t files = 0;
        // Counts the files in the whole test folder, so a copy written beside out, where
        // "../e1.txt" points, would make it four.
        for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
            files += e.is_regular_file();
        EXPECT_EQ(files, 3u) << "n.zip and the two copies only";
    }
}

TEST(UnzipperExtract, UnzipsHabitsOfOutputAndChoice) {
    // Two equal archives with one-letter names, so that '?.zip' further down matches both.
    TempDir dir;
    Mixed().WriteTo(dir / "m.zip");
    Mixed().WriteTo(dir / "n.zip");
    // No arguments: the help, successfully.
    CommandResult r = RunCommand(std::string(UNZIPPER_PATH) + " 2>&1");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: unzipper")) << r.out;
    // -o with -n: -n holds, with unzip's caution.
    dir.Write("out/d/s.txt", "mine");
    r = RunUnzipper(dir.Path(), "-o -n m.zip -d out -q");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "caution:  both -n and -o specified; ignoring -o\n");
    EXPECT_EQ(ReadFileBytes(dir / "out/d/s.txt"), "mine");
    // -q: problems and the summary on stderr only; -qq: nothing at all.
    r = RunCommand("cd '" + dir.Path() + "' && " + UNZIPPER_PATH + " m.zip -d out -q 2>/dev/null");
    // The runs before this one left both files in out/d, so without -n or -o they are skipped,
    // which gives 1. The captured stdout is empty since -q moves everything to stderr.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    r = RunUnzipper(dir.Path(), "m.zip -d out -qq");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Letter case counts unless -C.
    r = RunUnzipper(dir.Path(), "m.zip 'D/Z*' -d case");
    // The entry is d/z.txt in small letters, so 'D/Z*' matches nothing until -C is given.
    EXPECT_EQ(r.code, 11);
    EXPECT_FALSE(fs::exists(dir / "case/d/z.txt"));
    r = RunUnzipper(dir.Path(), "-C m.zip 'D/Z*' -d case");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir / "case/d/z.txt"));
    // One quoted wildcard: each archive in turn, the count on stderr.
    r = RunUnzipper(dir.Path(), "'?.zip' 'd/s*' -d many");
    EXPECT_EQ(r.code, 1) << r.out;  // the second finds the first's file
    // Both archives hold d/s.txt, so the second finds the file of the first and the whole run ends
    // with 1, although both archives count as processed.
    EXPECT_EQ(r.out,
              "Archive:  m.zip\n  extracting: many/d/s.txt\n1 of 1 entries extracted\n\n"
              "Archive:  n.zip\n  skipping: many/d/s.txt  (file exists)\n0 of 1 entries extracted (1 skipped)\n\n"
              "2 archives were successfully processed.\n");
    r = RunUnzipper(dir.Path(), "'x*.zip'");
    // A wildcard that matches no archive has an exit code of its own, apart from 11 for a pattern
    // that matches no entry.
    EXPECT_EQ(r.code, 9);
}

// -L lower-cases only names from MS-DOS that hold no small letter.
TEST(UnzipperExtract, LowerCasesNamesFromUpperCaseSystems) {
    TempDir dir;
    ZipWriter w;
    // The high byte of versionMadeBy names the system that made the entry, and 0 is MS-DOS; the
    // low byte, 0x14 or 20, is version 2.0.
    for (const char* n : {"DOS/README.TXT", "DOS/Mixed.txt"}) w.Add(ZipWriter::Stored(n, "x")).versionMadeBy = 0x0014;
    w.Add(ZipWriter::Stored("UNIX.TXT", "x"));
    w.WriteTo(dir / "u.zip");
    // As unzip: every MS-DOS name, mixed case too, so one folder stays one.
    CommandResult r = RunUnzipper(dir.Path(), "-L u.zip -d out");
    EXPECT_EQ(r.code, 0) << r.out;
    // The names as the folder holds them (Windows would find "DOS" too).
    EXPECT_EQ(SortedEntries(dir / "out"), (std::vector<std::string>{"UNIX.TXT", "dos"})) << r.out;
    // Mixed.txt is lower-cased along with README.TXT. Had its folder kept the name DOS, the two
    // files would have ended up in different folders.
    EXPECT_EQ(SortedEntries(dir / "out/dos"), (std::vector<std::string>{"mixed.txt", "readme.txt"})) << r.out;
    // Doubling the option lowers UNIX.TXT too, which -L alone left as it was because it does not
    // come from MS-DOS.
    r = RunUnzipper(dir.Path(), "-LL u.zip -d all");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(SortedEntries(dir / "all"), (std::vector<std::string>{"dos", "unix.txt"})) << r.out;
}

// A set cut by bytes (as 7z -v writes it) with a fault in a middle piece:
// the piece is named, and --recover extracts what lies wholly before it.
TEST(UnzipperExtract, ByteSplitSetNamesItsFaultyPiece) {
    ZipWriter w;
    w.Add(ZipWriter::Stored("first.bin", SomeBytes(2500, 1)));  // wholly in pieces 1 to 3
    w.Add(ZipWriter::Stored("second.bin", SomeBytes(4000, 2)));  // crosses piece 4
    const std::string bytes = w.Build();
    constexpr std::size_t piece = 1000;
    // Rounds up. The archive has 6712 bytes, so (6712 + 999) / 1000 gives 7 pieces, the last one
    // shorter than the others.
    const std::size_t count = (bytes.size() + piece - 1) / piece;
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> spoil;  // "" = no such piece
        std::string problem;
    };
    // Index 3 is the fourth piece, s.zip.004, which holds bytes 3000 to 3999. first.bin ends at
    // byte 2539 and stays readable, while second.bin runs on to 6579 and needs the spoiled piece.
    const Case cases[] = {
        {"missing", [](std::vector<std::string>& p) { p[3].clear(); },
         "piece s.zip.004 of " + std::to_string(count) + " is missing"},
        {"short", [](std::vector<std::string>& p) { p[3].resize(600); },
         "piece s.zip.004 has 600 bytes where the others have 1000 (cut short)"},
        {"too long", [](std::vector<std::string>& p) { p[3] += "xyz"; },
         "piece s.zip.004 has 1003 bytes where the others have 1000 (too long)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.push_back(bytes.substr(at, piece));
        c.spoil(pieces);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "s.zip.%03u", unsigned(i + 1));
            // A piece that a case has emptied is not written, which makes it missing instead of
            // empty.
            if (!pieces[i].empty()) dir.Write(name, pieces[i]);
        }
        CommandResult r = RunUnzipper(dir.Path(), "-t s.zip.001");
        EXPECT_EQ(r.code, 2);
        // Without --recover the set is refused as a whole: only this message, with no lines for
        // entries.
        EXPECT_EQ(r.out, "unzipper: s.zip.001: split set: " + c.problem +
                             " (--recover extracts the entries before it)\n");
        r = RunUnzipper(dir.Path(), "--recover s.zip.001 -d out");
        // Even when recovery brings out first.bin the exit stays 2, so a script can tell that the
        // set was incomplete.
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.starts_with("unzipper: s.zip.001: split set: " + c.problem +
                                      "; only the entries before it are read\n")) << r.out;
        EXPECT_EQ(ReadFileBytes(dir / "out/first.bin"), SomeBytes(2500, 1));
        EXPECT_FALSE(fs::exists(dir / "out/second.bin"));
    }
}

// zip -s: a missing piece is named as the set names its pieces, what was
// done is summed up, and any piece opens the set.
TEST(UnzipperExtract, SpannedSetFromAnyPieceAndItsMissingPiece) {
    if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
    TempDir dir;
    dir.Write("a.txt", "small");
    dir.Write("big.bin", SomeBytes(300000, 4));
    // -0 stores without packing, so about 300000 bytes cut at 100k give three pieces: set.z01,
    // set.z02 and set.zip last.
    ASSERT_TRUE(RunIn(dir.Path(), "zip -q -0 -s 100k set.zip a.txt big.bin"));
    ASSERT_TRUE(fs::exists(dir / "set.z02"));
    for (const char* piece : {"set.zip", "set.z01", "set.z02"}) {
        SCOPED_TRACE(piece);
        CommandResult r = RunUnzipper(dir.Path(), std::string("-t ") + piece);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, "    testing: a.txt   OK\n    testing: big.bin   OK\nOK\n");
    }
    // Takes away the middle piece. a.txt lies in set.z01 and can still be extracted, while big.bin
    // runs through set.z02.
    fs::remove(dir / "set.z02");
    CommandResult r = RunUnzipper(dir.Path(), "set.zip -d out");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("/set.z02\". No such file or directory\n"), std::string::npos) << r.out;
    // The piece's name replaces the .zip ending; it must not be added after it.
    EXPECT_EQ(r.out.find("set.zip.z02"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("1 of 2 entries extracted\n")) << r.out;
    EXPECT_EQ(ReadFileBytes(dir / "out/a.txt"), "small");
    EXPECT_FALSE(fs::exists(dir / "out/big.bin"));
}
