#include <gtest/gtest.h>

#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(UnzipperMethods, ListNamesEveryMethodAndTheCipher) {
    TempDir dir;
    ZipWriter w;
    for (auto [name, method] : {std::pair{"d64", 9}, {"bz", 12}, {"lz", 14}, {"zs", 93}, {"xz", 95}, {"pp", 98}}) {
        auto& e = w.Add(ZipWriter::Stored(name, "data"));
        e.method = std::uint16_t(method);
    }
    // An AES-256 entry of BZip2 data: the method is the one under the cipher.
    auto& aes = w.Add(ZipWriter::Stored("secret", std::string(40, 'x')));
    aes.method = 99;
    aes.flags = 1;
    aes.centralExtra = aes.localExtra = std::string("\x01\x99\x07\x00\x02\x00" "AE\x03\x0c\x00", 11);
    w.WriteTo(dir / "m.zip");

    const std::string table = RunUnzipper(dir.Path(), "list m.zip").out;
    for (const char* line : {"Def64", "BZip2", "LZMA", "Zstd", "XZ", "PPMd"})
        EXPECT_NE(table.find(std::string("  ") + line + " "), std::string::npos) << line << "\n" << table;
    EXPECT_NE(table.find("BZip2        40   0%"), std::string::npos) << table;
    EXPECT_NE(table.find("secret (AES-256)\n"), std::string::npos) << table;
    const std::string tsv = RunUnzipper(dir.Path(), "list --tsv m.zip").out;
    EXPECT_NE(tsv.find("\nsecret\t12\t40\t40\t"), std::string::npos) << tsv;
}

TEST(UnzipperMethods, TestReportsPasswordsCiphersAndMissingMethods) {
    if (!HaveTool("7z")) GTEST_SKIP() << "7z is not installed";
    TempDir dir;
    dir.Write("t.txt", SomeBytes(20000, 3));
    ASSERT_TRUE(RunIn(dir.Path(), "7z a -tzip -mm=BZip2 -mem=AES256 -psecret aes.zip t.txt"));
    ASSERT_TRUE(RunIn(dir.Path(), "7z a -tzip -mm=PPMd ppmd.zip t.txt"));
    ZipWriter strong;
    auto& s = strong.Add(ZipWriter::Deflated("s.txt", "strong"));
    s.flags |= 0x41;  // PKWARE strong encryption
    strong.WriteTo(dir / "strong.zip");

    CommandResult r = RunUnzipper(dir.Path(), "test -P secret aes.zip");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "    testing: t.txt   OK\nOK\n");
    r = RunUnzipper(dir.Path(), "test -P wrong aes.zip");
    EXPECT_EQ(r.code, 82);
    EXPECT_TRUE(HasLine(r.out, "  skipping: t.txt  (incorrect password)")) << r.out;
    r = RunUnzipper(dir.Path(), "extract -P secret aes.zip -d out");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "  inflating: out/t.txt\n1 of 1 entries extracted\n");
    // Stored under the cipher: extracted, as unzip says of stored entries.
    ASSERT_TRUE(RunIn(dir.Path(), "7z a -tzip -mx0 -mem=AES128 -psecret stored.zip t.txt"));
    r = RunUnzipper(dir.Path(), "extract -P secret stored.zip -d out2");
    EXPECT_EQ(r.out, "  extracting: out2/t.txt\n1 of 1 entries extracted\n");
    EXPECT_EQ(ReadFileBytes(dir / "out/t.txt"), SomeBytes(20000, 3));

    r = RunUnzipper(dir.Path(), "test ppmd.zip");
    EXPECT_EQ(r.code, 81);
    EXPECT_EQ(r.out, "  t.txt: Compression method 98 (PPMd) not supported\n1 of 1 entries failed\n");
    r = RunUnzipper(dir.Path(), "test strong.zip");
    EXPECT_EQ(r.code, 81);
    EXPECT_TRUE(HasLine(r.out, "  skipping: s.txt  (strong encryption not supported)")) << r.out;
}
