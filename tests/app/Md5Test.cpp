#include "Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "PackageDigest.h"
#include "Signature.h"
#include "TempDir.h"

namespace {

std::string Md5Of(std::string_view data) {
    TMd5Context ctx;
    TMd5::MD5Init(ctx);
    TMd5::MD5Update(ctx, data.data(), data.size());
    return TMd5::DigestToHex(TMd5::MD5Final(ctx));
}

constexpr const char* EmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Md5Of(c.input), c.digest);
    }
}

TEST(Md5, PieceSizesDoNotMatter) {
    // Lengths around the 56- and 64-byte padding edges, fed in every split.
    std::string data;
    for (int i = 0; i < 300; ++i) data += char(i * 7 + 3);
    for (std::size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        std::string_view whole(data.data(), len);
        std::string expected = Md5Of(whole);
        for (std::size_t piece : {1u, 3u, 63u, 64u, 65u}) {
            TMd5Context ctx;
            TMd5::MD5Init(ctx);
            for (std::size_t off = 0; off < len; off += piece)
                TMd5::MD5Update(ctx, whole.data() + off, std::min(piece, len - off));
            EXPECT_EQ(TMd5::DigestToHex(TMd5::MD5Final(ctx)), expected) << len << "/" << piece;
        }
    }
    // A digest from another MD5 (hashlib) of 1 MiB + 17 bytes, more than one read of MD5File.
    TempDir dir;
    std::string big(1048576 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 31) ^ (i >> 8));
    EXPECT_EQ(TMd5::MD5File(dir.Write("big.bin", big)), Md5Of(big));
    EXPECT_EQ(Md5Of(big), "f80545eec591c22ed89c17e82c3c07a8");
}

TEST(Md5, FileDigestAndUnreadableFiles) {
    TempDir dir;
    EXPECT_EQ(TMd5::MD5File(dir.Write("abc.txt", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(TMd5::MD5File(dir.Write("empty", "")), EmptyDigest);
    EXPECT_EQ(TMd5::MD5File(dir / "missing"), EmptyDigest);
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(TMd5::MD5File(dir / "folder"), EmptyDigest);
    // A file another process still writes to can be read.
    std::ofstream open(dir / "busy", std::ios::binary);
    open << "abc" << std::flush;
    EXPECT_EQ(TMd5::MD5File(dir / "busy"), "900150983cd24fb0d6963f7d28e17f72");
}

// Zeros up to 4 GiB + 13, then "abc": a length that does not fit in 32 bits,
// with the only non-zero bytes beyond that limit. Digest from md5sum.
constexpr std::uint64_t BigLength = (std::uint64_t(1) << 32) + 16;
constexpr const char* BigDigest = "1b906e68a2c813db086026af88f2661b";

TEST(Md5, CountsBeyond32Bits) {
    // The state after the first 4 GiB of zeros, so that the rest is cheap: the
    // byte count must carry past 32 bits into the padding.
    TMd5Context ctx;
    TMd5::MD5Init(ctx);
    const std::uint32_t afterZeros[4] = {0xbd2ded0a, 0xac54fc02, 0x1857fcee, 0x61bb26ec};
    std::copy(std::begin(afterZeros), std::end(afterZeros), ctx.State);
    ctx.Count = std::uint64_t(1) << 32;
    const char tail[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
    TMd5::MD5Update(ctx, tail, sizeof tail);
    EXPECT_EQ(ctx.Count, BigLength);
    EXPECT_EQ(TMd5::DigestToHex(TMd5::MD5Final(ctx)), BigDigest);
}

TEST(Md5, SparseFileOfMoreThan4GiB) {
    // Reads 4 GiB (about 20 s): run with UNZ_SLOW_TESTS=1.
    if (!std::getenv("UNZ_SLOW_TESTS")) GTEST_SKIP() << "set UNZ_SLOW_TESTS=1 to read 4 GiB";
    TempDir dir;
    std::string path = dir / "sparse.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(std::streamoff(BigLength - 3));
        out << "abc";
    }
    ASSERT_EQ(std::filesystem::file_size(path), BigLength);
    EXPECT_EQ(TMd5::MD5File(path), BigDigest);
}

}  // namespace

namespace {

// The download's digests on their own thread, in pieces as the network gives
// them: around the 256 KiB hand-over blocks and past the queue's bound (the
// feeding side then waits), equal to one pass over the whole.
TEST(PackageDigest, EqualsOnePassForAnyPieces) {
    std::string data(9 * 262144 + 5, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131) ^ (i >> 11));
    for (std::size_t len :
         {std::size_t(0), std::size_t(1), std::size_t(262143), std::size_t(262144), std::size_t(262145), data.size()}) {
        const std::string_view whole(data.data(), len);
        TSha256 sha;
        sha.Update(whole.data(), whole.size());
        const TSha256Digest expectedSha = sha.Final();
        for (std::size_t piece : {std::size_t(1) << 20, std::size_t(16384), std::size_t(7)}) {
            if (piece == 7 && len > 262145) continue;  // a few million hand-overs say nothing more
            for (bool signedMode : {false, true}) {
                SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(piece) + (signedMode ? " signed" : ""));
                TPackageDigest digest(signedMode);
                for (std::size_t off = 0; off < len; off += piece)
                    digest.Update(whole.data() + off, std::min(piece, len - off));
                digest.Finish();
                EXPECT_EQ(digest.Md5(), Md5Of(whole));
                EXPECT_TRUE(digest.Sha256() == (signedMode ? std::optional(expectedSha) : std::nullopt));
            }
        }
    }
}

}  // namespace
