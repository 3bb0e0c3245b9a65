/*
 * Checks how unzipper names compression methods and ciphers, and how it reports entries it cannot
 * decode or unlock. Listing needs only headers, so that test sets method numbers by hand on plain
 * data. Testing and extracting need real encrypted data, so those archives come from 7z, and the
 * tests skip without it. Damaged archives are made by changing single bytes of a good one, which
 * keeps each failure to one cause.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "GeneralFlags.h"
#include "Methods.h"
#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

// The newline put before out lets its first line match like the others. A last line without a
// newline does not match, and a line that merely contains the text does not either.
bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(UnzipperMethods, ListNamesEveryMethodAndTheCipher) {
    TempDir dir;
    ZipWriter w;
    // The first pair is spelled out so that the bare braces after it take its type, a name and an
    // int; hence the cast to 16 bits below.
    for (auto [name, method] : {std::pair{"d64", 9}, {"bz", 12}, {"lz", 14}, {"zs", 93}, {"xz", 95}, {"pp", 98}}) {
        auto& e = w.Add(ZipWriter::Stored(name, "data"));
        e.method = std::uint16_t(method);
    }
    // An AES-256 entry of BZip2 data: the method is the one under the cipher.
    auto& aes = w.Add(ZipWriter::Stored("secret", std::string(40, 'x')));
    // Method 99 only says that the data is AES-encrypted; the real method is in the extra field.
    // Flag bit 0 marks the entry as encrypted.
    aes.method = 99;
    aes.flags = 1;
    // Little-endian fields: id 0x9901, size 7, version 2, the letters AE, strength 3 for 256 bits,
    // method 12 for BZip2. The literal is split before AE because A and E are hex digits and would
    // run on into \x00. The length 11 is given because the zero bytes would end a plain C string
    // early.
    aes.centralExtra = aes.localExtra = std::string("\x01\x99\x07\x00\x02\x00" "AE\x03\x0c\x00", 11);
    w.WriteTo(dir / "m.zip");

    const std::string table = RunUnzipper(dir.Path(), "list m.zip").out;
    for (const char* line : {"Def64", "BZip2", "LZMA", "Zstd", "XZ", "PPMd"})
        EXPECT_NE(table.find(std::string("  ") + line + " "), std::string::npos) << line << "\n" << table;
    // The packed and full sizes are both 40, so the saving is 0%.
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
    // Whether PPMd can be decoded depends on the build, so the method table decides which result
    // to expect: success, or 81 for an unsupported method.
    if (FindZipMethod(ZipMethod::Ppmd)->Decode) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "    testing: t.txt   OK\nOK\n");
    } else {
        // Built without scripts/ppmd-source's files.
        EXPECT_EQ(r.code, 81);
        EXPECT_EQ(r.out, "  t.txt: Compression method 98 (PPMd) not supported\n1 of 1 entries failed\n");
    }
    r = RunUnzipper(dir.Path(), "test strong.zip");
    EXPECT_EQ(r.code, 81);
    EXPECT_TRUE(HasLine(r.out, "  skipping: s.txt  (strong encryption not supported)")) << r.out;
}

// Why an AES entry was not extracted, and what exit code says it.
TEST(UnzipperMethods, PasswordProblemsAreToldApart) {
    if (!HaveTool("7z")) GTEST_SKIP() << "7z is not installed";
    TempDir dir;
    dir.Write("t.txt", SomeBytes(20000, 3));
    ASSERT_TRUE(RunIn(dir.Path(), "7z a -tzip -mem=AES256 -psecret aes.zip t.txt"));
    const std::string good = ReadFileBytes(dir / "aes.zip");
    // The strength byte (256 bits: 3) of the central AES block says 128 bits.
    std::string strength = good;
    const std::size_t central = strength.find("PK\x01\x02");
    // The strength byte follows the id, size, version and AE, two bytes each, so it is at offset
    // 8. Searching from the central header leaves the local header's copy at 3.
    strength[strength.find("\x01\x99\x07\x00", central) + 8] = '\x01';
    dir.Write("strength.zip", strength);
    // The last byte of the authentication code, just before the directory.
    std::string auth = good;
    // Flipping one bit changes the byte whatever its value was. The password still passes its own
    // early check, so the damage shows only when the code is compared.
    auth[central - 1] = char(auth[central - 1] ^ 1);
    dir.Write("auth.zip", auth);
    struct Case {
        const char* args;
        int code;
        const char* line;
        const char* summary;
    };
    // Exit code 82 stands for a password that is absent or wrong, 2 for damage found although the
    // password is right.
    const Case cases[] = {
        {"-t aes.zip", 82, "  skipping: t.txt  (unable to get password)", "1 of 1 entries failed"},
        {"-t -P wrong aes.zip", 82, "  skipping: t.txt  (incorrect password)", "1 of 1 entries failed"},
        {"-t -P secret strength.zip", 2, "  skipping: t.txt  (damaged: the AES key strength does not fit the data)",
         "1 of 1 entries failed"},
        {"-P secret auth.zip -d out", 2,
         "  skipping: t.txt  (authentication failed: damaged data or wrong password)",
         "0 of 1 entries extracted (1 failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandResult r = RunUnzipper(dir.Path(), c.args);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_TRUE(HasLine(r.out, c.line)) << r.out;
        EXPECT_TRUE(HasLine(r.out, c.summary)) << r.out;
    }
    // Data that failed authentication must not be left behind under the entry's name.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/t.txt"));
}
