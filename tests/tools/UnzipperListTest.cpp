/*
 * Runs the unzipper program through a shell and checks the text and exit codes of its listings.
 * Archives come from ZipWriter where a test needs exact or odd header values, and from the zip
 * tool where real output matters; both land in a TempDir. Some tests look for text written out
 * here, others run unzip on the same archive and want equal output. Those that cannot do without
 * zip and unzip skip themselves when either is not found.
 */
#include <gtest/gtest.h>

#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

// Runs unzipper with args; stdout (and stderr when asked) captured.
CommandResult Unzipper(const std::string& args, bool withStderr = false) {
    // The shell splits args, so callers quote paths and patterns themselves. Dropping stderr keeps
    // warnings out of exact comparisons.
    return RunCommand(std::string(UNZIPPER_PATH) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

}  // namespace

// The second entry's offset is 40 because the first takes a 30-byte local header, 5 bytes of name
// and 5 of data. The attributes 81a40000 are the Unix mode 0100644 in the upper 16 bits.
TEST(UnzipperList, TsvHasOneLinePerEntryInDirectoryOrder) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("a.txt", "alpha"));
    auto& b = w.Add(ZipWriter::Deflated("dir/b.txt", SomeBytes(1000, 1)));
    // The date packs years since 1980, month and day; the time packs hours, minutes and two-second
    // steps. So 45, 4, 12 is 2025-04-12 and 13, 14, 7 is 13:14:14.
    b.dosDateTime = (std::uint32_t(45 << 9 | 4 << 5 | 12) << 16) | (13 << 11 | 14 << 5 | 7);
    ZipWriter::Encrypt(b, "pw");
    w.WriteTo(dir / "t.zip");
    CommandResult r = Unzipper("list '" + dir / "t.zip" + "' --tsv");
    EXPECT_EQ(r.code, 0);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", w.entries[1].crc);
    // Checksums and the packed size of the encrypted entry are read from the writer's entries,
    // since they depend on the generated data; the rest is literal.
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
    // Only the escape byte turns into a question mark; the [31m after it is printable and stays.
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
        // Two sizes of 2^62 add up to 2^63, one more than a signed 64-bit integer holds. The total
        // has to stop at INT64_MAX instead of turning negative.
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
    // The end record is what leads a reader to the central directory, so without it a plain list
    // fails, and the message has to name --recover.
    w.writeEndRecord = false;
    w.WriteTo(dir / "cut.zip");
    CommandResult r = Unzipper("list '" + dir / "cut.zip" + "'", true);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("Incomplete Zip File"), std::string::npos);
    EXPECT_NE(r.out.find("--recover"), std::string::npos);
    r = Unzipper("list '" + dir / "cut.zip" + "' --recover --tsv");
    EXPECT_EQ(r.code, 0);
    // The leading newline ties the match to the start of a row, after the header line.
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
    dir.Write("src/a27.txt", std::string(27, 'a'));  // 5 bytes of 27: unzip rounds to 82 %
    // Made in UTC and listed in UTC+8 too: a listing shows the time the file
    // gets (zip's extended timestamp), not the DOS field.
    ASSERT_TRUE(RunIn(dir.Path() + "/src", "TZ=UTC zip -qr ../z.zip . && echo 'a comment' | zip -qz ../z.zip"));
    // Cases that do not name z.zip get it appended below; those with patterns name it themselves,
    // as patterns follow the archive. The two docs/r* cases differ in -C, which lets a small r
    // match Read.me.
    const char* cases[] = {"-l", "-lq", "-v", "-Z1", "-l z.zip 'docs/*'", "-Z1 z.zip 'docs/R*'",
                           "-Z1 z.zip 'docs/r*'", "-Z1 -C z.zip 'docs/r*'", "-l z.zip 'docs/[Rb]*'",
                           "-Z1 z.zip -x '*.txt'", "-Z", "-Z -m", "-Z -l", "-Z -h", "-Z -t", "-Z -2",
                           "-Z -T", "-Z -h -t", "-Zm z.zip 'docs/*'", "-Z -2 -t z.zip -x '*.txt'",
                           "-Z -h z.zip 'docs/*'", "-Z -l -h z.zip nothing"};
    for (const char* zone : {"UTC", "Asia/Shanghai"})
        for (const char* c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + c);
            const std::string args = std::string(c).find("z.zip") == std::string::npos ? std::string(c) + " z.zip" : c;
            const std::string in = "cd '" + dir.Path() + "' && TZ=" + zone + " ";
            const CommandResult ours = RunCommand(in + UNZIPPER_PATH + " " + args + " 2>/dev/null");
            const CommandResult theirs = RunCommand(in + "unzip " + args + " 2>/dev/null");
            EXPECT_EQ(ours.out, theirs.out);
            EXPECT_EQ(ours.code, theirs.code);
        }
}

namespace {

// The extended timestamp (mtime only) of a central header.
std::string UnixTimeExtra(std::uint32_t t) {
    std::string x = "UT";
    // A little-endian size of 5: one flag byte, whose bit 0 says that the modification time is
    // there, and four bytes of time.
    x += char(5);
    x += char(0);
    x += char(1);
    // Lowest byte first: 1735689599 is 0x6774857F and goes out as 7F 85 74 67.
    for (int i = 0; i < 4; ++i) x += char((t >> (8 * i)) & 0xFF);
    return x;
}

}  // namespace

// zipinfo's lines for what its columns tell apart: file types and set-id
// bits, MS-DOS attributes, systems, methods with their options, encryption,
// descriptors and extra fields, savings below zero, an exact time. Checked
// against unzip -Z where it is installed, and against its text always.
TEST(UnzipperList, ZipInfoColumnsAsUnzipPrintsThem) {
    using E = ZipWriter::Entry;
    ZipWriter w;
    // The high byte of made is the host system, the low byte ten times the version: 0x031E is 3
    // and 30, printed as "3.0 unx". Unix modes sit in the upper half of attributes, DOS bits in
    // the low byte.
    auto add = [&](E e, std::uint16_t made, std::uint32_t attributes) {
        e.versionMadeBy = made;
        e.externalAttributes = attributes;
        w.Add(e);
    };
    add(ZipWriter::Deflated("src/a.c", SomeBytes(3000, 1)), 0x031E, 0100755u << 16);
    add(ZipWriter::Stored("link", "a.c"), 0x0317, 0120777u << 16);
    add(ZipWriter::Folder("src/"), 0x031E, (040755u << 16) | 0x10);
    // Set-user and set-group bits without the execute bits beneath them show as a capital S.
    add(ZipWriter::Stored("set-id", "x"), 0x031E, 0106644u << 16);
    // 0x21 is archive and read-only; 0x26 below is archive, system and hidden. DOS attributes have
    // no execute bit, so the x printed for RUN.EXE comes from its extension.
    add(ZipWriter::Stored("RUN.EXE", "MZ"), 0x0014, 0x21);
    add(ZipWriter::Stored("HIDDEN.SYS", "h"), 0x0B14, 0x26);
    E grown = ZipWriter::Stored("grown", "ab");
    // The uncompressed size stays 2 while the packed data grows to 8 bytes, a saving of about -300
    // %, which -m prints as -299%.
    grown.data = "abcdefgh";
    grown.method = 8;
    grown.flags = 0x0006;  // deflate's superfast
    add(grown, 0x0614, 0);
    E imploded = ZipWriter::Stored("old.imp", "x");
    imploded.method = 6;
    // For this method a set bit 1 means an 8 KiB dictionary and a clear bit 2 means two trees,
    // hence i8:2.
    imploded.flags = 0x0002;
    add(imploded, 0x0A14, 0);
    E locked = ZipWriter::Deflated("locked", SomeBytes(2000, 2));
    locked.dataDescriptor = true;
    ZipWriter::Encrypt(locked, "pw");
    // The DOS field keeps its 2025 date, so the listing shows which time wins. DOS time counts in
    // steps of two seconds and could not give the 59 that -T prints.
    locked.centralExtra = UnixTimeExtra(1735689599);  // 2024-12-31 23:59:59 UTC
    add(locked, 0x033F, 0100600u << 16);
    E zstd = ZipWriter::Stored("new.zst", "z");
    zstd.method = 93;
    add(zstd, 0x1314, 0100644u << 16);
    TempDir dir;
    w.WriteTo(dir / "c.zip");
    struct Case {
        const char* args;
        const char* text;
    };
    // These lines fix the archive's size and packed sizes, so changing an entry above, or how it
    // is packed, changes them too. The 24% of locked leaves out the 12-byte encryption header:
    // 1528 of 2000 bytes saves 23.6 %.
    const Case cases[] = {
        {"-Z", "Archive:  c.zip\n"
               "Zip file size: 4774 bytes, number of entries: 10\n"
               "-rwxr-xr-x  3.0 unx     3000 b- defN 25-Apr-12 12:00 src/a.c\n"
               "lrwxrwxrwx  2.3 unx        3 b- stor 25-Apr-12 12:00 link\n"
               "drwxr-xr-x  3.0 unx        0 b- stor 25-Apr-12 12:00 src/\n"
               "-rwSr-Sr--  3.0 unx        1 b- stor 25-Apr-12 12:00 set-id\n"
               "-r-xa--     2.0 fat        2 b- stor 25-Apr-12 12:00 RUN.EXE\n"
               "-rw-ahs     2.0 ntf        1 b- stor 25-Apr-12 12:00 HIDDEN.SYS\n"
               "-rw----     2.0 hpf        2 b- defS 25-Apr-12 12:00 grown\n"
               "?---------  2.0 t20        1 b- i8:2 25-Apr-12 12:00 old.imp\n"
               "-rw-------  6.3 unx     2000 BX defN 24-Dec-31 23:59 locked\n"
               "-rw-r--r--  2.0 osx        1 b- u093 25-Apr-12 12:00 new.zst\n"
               "10 files, 5011 bytes uncompressed, 3829 bytes compressed:  23.6%\n"},
        {"-Z -m c.zip grown locked", "-rw----     2.0 hpf        2 b--299% defS 25-Apr-12 12:00 grown\n"
                                     "-rw-------  6.3 unx     2000 BX 24% defN 24-Dec-31 23:59 locked\n"},
        {"-Z -l -T -h c.zip locked", "Archive:  c.zip\n"
                                     "Zip file size: 4774 bytes, number of entries: 10\n"
                                     "-rw-------  6.3 unx     2000 BX     1540 defN 20241231.235959 locked\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string args = std::string(c.args).find("c.zip") == std::string::npos ? std::string(c.args) + " c.zip"
                                                                                          : c.args;
#ifdef _WIN32
        const char* utc = "";  // Wine's zone is the machine's; cmd has no TZ=
#else
        // The extra field holds UTC seconds and the listing shows local time, so 23:59 comes out
        // only with the zone fixed.
        const char* utc = "TZ=UTC ";
#endif
        const CommandResult ours =
            RunCommand("cd '" + dir.Path() + "' && " + utc + UNZIPPER_PATH + " " + args + " 2>/dev/null");
        EXPECT_EQ(ours.out, c.text);
        EXPECT_EQ(ours.code, 0);
        if (!HaveTool("unzip")) continue;
        const CommandResult theirs = RunCommand("cd '" + dir.Path() + "' && TZ=UTC unzip " + args + " 2>/dev/null");
        EXPECT_EQ(ours.out, theirs.out);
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
        // Makes sure the listing really passes 64 KiB, or the test would prove nothing: under -Z1
        // the 5000 file names alone take 83890 bytes with their newlines.
        EXPECT_GT(ours.out.size(), std::size_t(1) << 16);
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.code, theirs.code);
    }
}
