#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

ZipWriter Mixed() {
    ZipWriter w;
    w.Add(ZipWriter::Folder("d/"));
    w.Add(ZipWriter::Stored("d/s.txt", "stored"));
    w.Add(ZipWriter::Deflated("d/z.txt", SomeBytes(5000, 1)));
    return w;
}

}  // namespace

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

TEST(UnzipperExtract, ProblemsAndExitOne) {
    TempDir dir;
    ZipWriter w = Mixed();
    w.entries[2].crc ^= 0xFF;
    w.WriteTo(dir / "m.zip");
    dir.Write("out/d/s.txt", "mine");
    // No terminal to ask: an existing file is kept.
    CommandResult r = RunUnzipper(dir.Path(), "extract m.zip -d out -q");
    EXPECT_EQ(r.code, 1);
    char line[128];
    std::snprintf(line, sizeof line, "  bad CRC %08x (should be %08x): out/d/z.txt\n", w.entries[2].crc ^ 0xFF,
                  w.entries[2].crc);
    EXPECT_EQ(r.out, "  skipping: out/d/s.txt  (file exists)\n" + std::string(line) +
                         "1 of 3 entries extracted (1 skipped, 1 failed)\n");
    EXPECT_EQ(ReadFileBytes(dir / "out/d/s.txt"), "mine");
    EXPECT_FALSE(fs::exists(dir / "out/d/z.txt"));
}

// The question needs a terminal: script(1) gives unzipper one and types the replies.
TEST(UnzipperExtract, AsksBeforeReplacingAtATerminal) {
    if (!HaveTool("script") || !RunIn("/", "script -qec true /dev/null </dev/null"))
        GTEST_SKIP() << "needs script from util-linux and a pseudo-terminal";
    struct Case {
        const char* name;
        const char* replies;
        int questions;
        std::string s, z;  // the files afterwards
        int code;
    };
    const Case cases[] = {
        // A "no" keeps the file as the person chose: not a failure.
        {"yes then no", "y\\nn\\n", 2, "stored", "mine", 0},
        {"all", "A\\n", 1, "stored", SomeBytes(5000, 1), 0},
        {"none", "N\\n", 1, "mine", "mine", 0},
        {"end of input keeps both", "", 2, "mine", "mine", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Mixed().WriteTo(dir / "m.zip");
        dir.Write("out/d/s.txt", "mine");
        dir.Write("out/d/z.txt", "mine");
        CommandResult r = RunCommand("cd '" + dir.Path() + "' && printf '" + c.replies + "' | script -qec '" +
                                     UNZIPPER_PATH + " extract m.zip -d out' /dev/null");
        EXPECT_EQ(r.code, c.code) << r.out;
        int asked = 0;
        for (std::size_t at = 0; (at = r.out.find("[y]es, [n]o, [A]ll, [N]one: ", at)) != std::string::npos; ++at)
            ++asked;
        EXPECT_EQ(asked, c.questions) << r.out;
        EXPECT_EQ(ReadFileBytes(dir / "out/d/s.txt"), c.s);
        EXPECT_EQ(ReadFileBytes(dir / "out/d/z.txt"), c.z);
    }
}

TEST(UnzipperExtract, PatternsJunkPathsAndOverwrite) {
    TempDir dir;
    Mixed().WriteTo(dir / "m.zip");
    dir.Write("s.txt", "old");
    CommandResult r = RunUnzipper(dir.Path(), "extract m.zip 'd/s*' -j -o -q");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFileBytes(dir / "s.txt"), "stored");
    EXPECT_FALSE(fs::exists(dir / "z.txt"));
}

TEST(UnzipperExtract, PasswordsAndTest) {
    TempDir dir;
    ZipWriter w = Mixed();
    ZipWriter::Encrypt(w.entries[2], "pw");
    w.WriteTo(dir / "e.zip");
    CommandResult r = RunUnzipper(dir.Path(), "test e.zip -P pw");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "    testing: d/s.txt   OK\n    testing: d/z.txt   OK\nOK\n");
    r = RunUnzipper(dir.Path(), "test e.zip -P nope -q");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "  skipping: d/z.txt  (incorrect password)\n1 of 3 entries failed\n");
    EXPECT_EQ(fs::directory_iterator(dir.Path())->path().filename(), "e.zip") << "test writes nothing";
}

TEST(UnzipperExtract, UnreadableArchiveExitsTwo) {
    TempDir dir;
    dir.Write("bad.zip", "this is not an archive at all, not even close to one");
    CommandResult r = RunUnzipper(dir.Path(), "extract bad.zip");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("Incomplete Zip File"), std::string::npos);
    ZipWriter w;
    w.Add(ZipWriter::Deflated("x", SomeBytes(100000, 1))).compressedSize = 1 << 24;
    w.WriteTo(dir / "cut.zip");
    r = RunUnzipper(dir.Path(), "extract cut.zip -d out");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("Premature end of file reached"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out/x"));
}

// Our verdict on the shared archives is Info-ZIP's.
TEST(UnzipperExtract, TestAgreesWithUnzip) {
    if (!HaveTool("unzip")) GTEST_SKIP() << "needs Info-ZIP unzip";
    std::set<std::string> seen;
    for (const ManifestRow& r : ReadManifest()) {
        std::string last = r.archives.substr(r.archives.rfind(' ') + 1);
        // Info-ZIP unzip cannot expand reduced entries, which we can.
        if (!seen.insert(last).second || r.caseId.find("split") != std::string::npos ||
            r.tags.find("reduce") != std::string::npos)
            continue;
        SCOPED_TRACE(last);
        TempDir dir;
        fs::copy_file(TestDataDir() + "/" + last, dir / "a.zip");
        std::string pw = r.password == "-" ? "" : " -P " + r.password;
        bool ours = RunUnzipper(dir.Path(), "test a.zip -q" + pw).code == 0;
        bool theirs = RunIn(dir.Path(), "unzip -tq" + pw + " a.zip");
        EXPECT_EQ(ours, theirs);
    }
}

TEST(UnzipperExtract, TestReportsCorruptDataAndGoesOn) {
    TempDir dir;
    ZipWriter w;
    auto& bad = w.Add(ZipWriter::Deflated("bad.txt", SomeBytes(20000, 1)));
    for (std::size_t i = 10; i < 200; ++i) bad.data[i] = char(0xFF);
    w.Add(ZipWriter::Stored("good.txt", "fine"));
    w.WriteTo(dir / "c.zip");
    CommandResult r = RunUnzipper(dir.Path(), "test c.zip");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("  bad CRC "), std::string::npos);
    EXPECT_NE(r.out.find("    testing: good.txt   OK\n"), std::string::npos);
    EXPECT_NE(r.out.find("1 of 2 entries failed\n"), std::string::npos);
}

// unzipper as people type it, unzip's way: one table of command lines with
// their exact output (stdout, then stderr), exit code and the files after.
TEST(UnzipperExtract, CommandLinesAsUnzipTakesThem) {
    struct Case {
        const char* name;
        std::string args;
        int code;
        std::string out;
        std::vector<std::pair<std::string, std::string>> files;  // below the folder, "" = absent
        bool existing = false;  // out/d/s.txt holds "mine" (newer than the entry)
    };
    const std::string z = SomeBytes(5000, 1);
    const std::string extracted =
        "  creating: out/d/\n  extracting: out/d/s.txt\n  inflating: out/d/z.txt\n3 of 3 entries extracted\n";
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
        {"no archive", "-l", 2, "", {}},
        {"unknown option", "-k m.zip", 2, "", {}},
        {"two commands", "-l -t m.zip", 2, "", {}},
        {"an option of another command", "list m.zip -o", 2, "", {}},
        {"-p writes no folder", "-p m.zip -d out", 2, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Mixed().WriteTo(dir / "m.zip");
        if (c.existing) dir.Write("out/d/s.txt", "mine");
        CommandResult r = RunUnzipper(dir.Path(), c.args);
        EXPECT_EQ(r.code, c.code) << r.out;
        if (c.code == 2)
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
        CommandResult r = RunCommand(std::string(UNZIPPER_PATH) + " " + flag + " 2>/dev/null");
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.out.starts_with("Usage: unzipper [list|extract|test]")) << r.out;
        EXPECT_NE(r.out.find("\nExit status:\n"), std::string::npos);
    }
    CommandResult r = RunCommand(std::string(UNZIPPER_PATH) + " --version 2>/dev/null");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "unzipper (AutoUpdate) " UNZ_VERSION "\n");
}

// -p hands on verified data only: a damaged entry is said on stderr and its
// bytes never reach the pipe.
TEST(UnzipperExtract, PipeWritesOnlyVerifiedData) {
    TempDir dir;
    ZipWriter w = Mixed();
    w.entries[1].crc ^= 1;
    w.WriteTo(dir / "m.zip");
    CommandResult r = RunCommand("cd '" + dir.Path() + "' && " UNZIPPER_PATH " -p m.zip 2>err.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, SomeBytes(5000, 1));
    char line[96];
    std::snprintf(line, sizeof line, "  bad CRC %08x (should be %08x): ", w.entries[1].crc ^ 1, w.entries[1].crc);
    EXPECT_EQ(ReadFileBytes(dir / "err.txt"), std::string(line) + "d/s.txt\n2 of 3 entries extracted (1 failed)\n");
}

// A reader that stops early (| head) ends the run, and the private folder of
// -p goes with it.
TEST(UnzipperExtract, PipeToAReaderThatStopsLeavesNothingBehind) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("big.bin", SomeBytes(1 << 20, 4)));
    w.Add(ZipWriter::Stored("next.bin", SomeBytes(1 << 20, 5)));
    w.WriteTo(dir / "big.zip");
    fs::create_directories(dir / "tmp");
    CommandResult r = RunCommand("cd '" + dir.Path() + "' && TMPDIR='" + dir / "tmp" +
                                 "' " UNZIPPER_PATH " -p big.zip 2>err.txt | head -c 10");
    EXPECT_EQ(r.out, SomeBytes(10, 4));
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the private folder is gone";
    EXPECT_EQ(ReadFileBytes(dir / "err.txt"), "unzipper: standard output was closed\n");
}

TEST(UnzipperExtract, ThreadCountGivesTheSameOutputAndRefusesNonsense) {
    TempDir dir;
    ZipWriter w;
    for (int i = 0; i < 200; ++i) w.Add(ZipWriter::Deflated("d" + std::to_string(i % 7) + "/f" + std::to_string(i), SomeBytes(3000, unsigned(i))));
    w.entries[50].crc ^= 1;
    w.WriteTo(dir / "m.zip");
    const CommandResult one = RunUnzipper(dir.Path(), "extract m.zip -d one -T 1");
    const CommandResult many = RunUnzipper(dir.Path(), "extract m.zip -d one --threads 8 -o");
    EXPECT_EQ(one.code, 1);
    EXPECT_EQ(many.code, 1);
    EXPECT_EQ(many.out, one.out);
    for (const char* bad : {"-T 0", "-Tx", "--threads", "-T 2k"}) {
        SCOPED_TRACE(bad);
        const CommandResult r = RunUnzipper(dir.Path(), std::string("test m.zip ") + bad);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.out.find("Try 'unzipper --help'"), std::string::npos);
    }
}
