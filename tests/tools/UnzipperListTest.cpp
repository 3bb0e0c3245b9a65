#include <gtest/gtest.h>

#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

// Runs unzipper with args; stdout (and stderr when asked) captured.
CommandResult Unzipper(const std::string& args, bool withStderr = false) {
    return RunCommand(std::string(UNZIPPER_PATH) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

}  // namespace

TEST(UnzipperList, TsvHasOneLinePerEntryInDirectoryOrder) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a.txt", "alpha"));
    auto& b = w.Add(ZipWriter::Deflated("dir/b.txt", SomeBytes(1000, 1)));
    b.dosDateTime = (std::uint32_t(45 << 9 | 4 << 5 | 12) << 16) | (13 << 11 | 14 << 5 | 7);
    ZipWriter::Encrypt(b, "pw");
    w.WriteTo(dir / "t.zip");
    CommandResult r = Unzipper("list '" + dir / "t.zip" + "' --tsv");
    EXPECT_EQ(r.code, 0);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", w.entries[1].crc);
    EXPECT_EQ(r.out,
              "name\tmethod\tcompressed\tuncompressed\tcrc32\tdatetime\tdisk\toffset\tattributes\tencrypted\n"
              "a.txt\t0\t5\t5\t" + [&] { char c[9]; std::snprintf(c, 9, "%08x", w.entries[0].crc); return std::string(c); }() +
              "\t2025-04-12 12:00:00\t0\t0\t81a40000\t0\n"
              "dir/b.txt\t8\t" + std::to_string(w.entries[1].data.size()) + "\t1000\t" + crc +
              "\t2025-04-12 13:14:14\t0\t40\t81a40000\t1\n");
}

TEST(UnzipperList, TableShowsTotalsAndComment) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("x\x1b[31m.txt", "12345"));  // a name that tries to reach the terminal
    w.comment = "hello comment";
    w.WriteTo(dir / "c.zip");
    CommandResult r = Unzipper("list '" + dir / "c.zip" + "' --sort name");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Stored"), std::string::npos);
    EXPECT_NE(r.out.find("x?[31m.txt"), std::string::npos);
    EXPECT_NE(r.out.find("1 file\n"), std::string::npos);
    EXPECT_NE(r.out.find("hello comment\n"), std::string::npos);
}

TEST(UnzipperList, LyingHugeSizesDoNotWrapTheTotals) {
    TempDir dir;
    ZipWriter w;
    for (const char* n : {"a", "b"}) {
        auto& e = w.Add(ZipWriter::Stored(n, "abc"));
        e.zip64Uncompressed = true;
        e.uncompressedSize = std::int64_t(1) << 62;
    }
    w.WriteTo(dir / "big.zip");
    CommandResult r = Unzipper("list '" + dir / "big.zip" + "'");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(std::to_string(INT64_MAX)), std::string::npos) << r.out;
}

TEST(UnzipperList, UnreadableArchivesExitTwoWithTheMessage) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a.txt", "alpha"));
    w.writeEndRecord = false;
    w.WriteTo(dir / "cut.zip");
    CommandResult r = Unzipper("list '" + dir / "cut.zip" + "'", true);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("Incomplete Zip File"), std::string::npos);
    EXPECT_NE(r.out.find("--recover"), std::string::npos);
    r = Unzipper("list '" + dir / "cut.zip" + "' --recover --tsv");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\na.txt\t0\t5\t5\t"), std::string::npos);
    // unzip's codes: 9 for an archive not there, 10 for a wrong command line.
    r = Unzipper("list '" + dir / "missing.zip" + "'", true);
    EXPECT_EQ(r.code, 9);
    EXPECT_NE(r.out.find("missing.zip"), std::string::npos);
    r = Unzipper("list", true);
    EXPECT_EQ(r.code, 10);
    EXPECT_NE(r.out.find("Usage: unzipper"), std::string::npos);
}

// Scripts written for unzip parse these: the same bytes as unzip and zipinfo
// print, for an archive zip wrote (folder, comment, a name with a capital).
TEST(UnzipperList, ListingsAreUnzipsByteForByte) {
    if (!HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "needs zip and unzip";
    TempDir dir;
    dir.Write("src/docs/Read.me", "hello");
    dir.Write("src/docs/b.txt", SomeBytes(5000, 2));
    dir.Write("src/top.txt", "top");
    ASSERT_TRUE(RunIn(dir.Path() + "/src", "zip -qr ../z.zip . && echo 'a comment' | zip -qz ../z.zip"));
    const char* cases[] = {"-l", "-lq", "-v", "-Z1", "-l z.zip 'docs/*'", "-Z1 z.zip 'docs/R*'",
                           "-Z1 z.zip 'docs/r*'", "-Z1 -C z.zip 'docs/r*'", "-l z.zip 'docs/[Rb]*'",
                           "-Z1 z.zip -x '*.txt'"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string args = std::string(c).find("z.zip") == std::string::npos ? std::string(c) + " z.zip" : c;
        const CommandResult ours = RunCommand("cd '" + dir.Path() + "' && " + UNZIPPER_PATH + " " + args + " 2>/dev/null");
        const CommandResult theirs = RunCommand("cd '" + dir.Path() + "' && unzip " + args + " 2>/dev/null");
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.code, theirs.code);
    }
}

// A listing longer than the pieces it is written in (64 KiB) comes out
// whole and in order.
TEST(UnzipperList, LongListingsAreUnzipsByteForByte) {
    if (!HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "needs zip and unzip";
    TempDir dir;
    for (int i = 0; i < 5000; ++i)
        dir.Write("src/d" + std::to_string(i % 7) + "/entry" + std::to_string(i) + ".txt", std::string(i % 50, 'x'));
    ASSERT_TRUE(RunIn(dir.Path() + "/src", "zip -qrX ../many.zip ."));
    for (const char* c : {"-l", "-Z1"}) {
        SCOPED_TRACE(c);
        const std::string args = std::string(c) + " many.zip";
        const CommandResult ours = RunCommand("cd '" + dir.Path() + "' && " + UNZIPPER_PATH + " " + args + " 2>/dev/null");
        const CommandResult theirs = RunCommand("cd '" + dir.Path() + "' && unzip " + args + " 2>/dev/null");
        EXPECT_GT(ours.out.size(), std::size_t(1) << 16);
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.code, theirs.code);
    }
}
