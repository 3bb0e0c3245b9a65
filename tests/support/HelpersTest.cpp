/*
 * Checks the support helpers for DOS time stamps, percentages, string and path cutting, folder
 * creation and the host message pump. Most tests compare returned values directly; the folder
 * tests work in a TempDir and look at the disk afterwards. The current folder and the pump hook
 * belong to the whole process, so a test that changes one puts it back before it ends.
 */
#include <gtest/gtest.h>

#include "Helpers.h"
#include "Platform.h"
#include "TempDir.h"

namespace {

// Packs the date into the high 16 bits and the time into the low 16. The last argument counts
// two-second units, so 22 means 44 seconds and 29, the highest valid value, means 58.
constexpr std::uint32_t Dos(int y, int mo, int d, int h, int mi, int s2) {
    return std::uint32_t((y - 1980) << 9 | mo << 5 | d) << 16 | std::uint32_t(h << 11 | mi << 5 | s2);
}

TEST(ClampDosDateTime, ForcesEachFieldIntoRange) {
    struct Case {
        const char* name;
        std::uint32_t in, out;
    } cases[] = {
        {"valid stamp unchanged", Dos(2005, 6, 15, 12, 30, 22), Dos(2005, 6, 15, 12, 30, 22)},
        {"zero becomes 1980-01-01", 0, Dos(1980, 1, 1, 0, 0, 0)},
        {"sixty seconds become 58", Dos(2005, 6, 15, 12, 30, 30), Dos(2005, 6, 15, 12, 30, 29)},
        {"everything out of range", Dos(2107, 13, 0, 31, 63, 31), Dos(2099, 12, 1, 23, 59, 29)},
        {"31 February stays", Dos(2001, 2, 31, 0, 0, 0), Dos(2001, 2, 31, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClampDosDateTime(c.in), c.out);
    }
}

TEST(PercentOf, RoundsHalfToEvenAndCaps) {
    EXPECT_EQ(PercentOf(1, 200), 0);  // 0.5
    EXPECT_EQ(PercentOf(3, 200), 2);  // 1.5
    EXPECT_EQ(PercentOf(5, 200), 2);  // 2.5
    EXPECT_EQ(PercentOf(5, 4), 100);
    EXPECT_EQ(PercentOf(7, 0), 0);
    EXPECT_EQ(PercentOf(-50, 100), -50);
    // Multiplying 2^62 by 100 would overflow 64 bits, yet the result must still be 100.
    EXPECT_EQ(PercentOf(std::int64_t(1) << 62, (std::int64_t(1) << 62) + 1), 100);
}

TEST(Strings, HeadTailAndTrailingSeparators) {
    EXPECT_EQ(TailChars("abc", 5), "abc");
    EXPECT_EQ(TailChars("abc", 0), "");
    EXPECT_EQ(TailChars("abc", 2), "bc");
    EXPECT_EQ(HeadChars("A:\\zip\\x.zip", 3), "A:\\");
    EXPECT_EQ(HeadChars("abc", -1), "");
    EXPECT_EQ(WithoutTrailingBackslash("C:\\a\\\\"), "C:\\a\\");
    EXPECT_EQ(WithoutTrailingBackslash(""), "");
    EXPECT_EQ(ExtractFilePath("a\\b/c.txt"), "a\\b/");
    EXPECT_EQ(ExtractFileName("a\\b/c.txt"), "c.txt");

    char z[] = "a/b/c\0/d";
    EXPECT_STREQ(SlashesToBackslashes(z), "a\\b\\c");
    EXPECT_EQ(z[6], '/');  // nothing after the terminator changes
    EXPECT_EQ(ZeroTermToString(nullptr), "");
    EXPECT_EQ(StringToZeroTerm(""), nullptr);
    EXPECT_STREQ(StringToZeroTerm("xy").get(), "xy");
}

TEST(CreateDirectoryPath, CreatesMissingParentsFirst) {
    TempDir dir;
    CreateDirectoryPath(dir / "a/b/c/");
    EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
    CreateDirectoryPath(dir / "x\\y");  // either separator
    EXPECT_TRUE(DirectoryExists(dir / "x/y"));
}

TEST(CreateDirectoryPath, FailsSilently) {
    TempDir dir;
    dir.Write("file", "x");
    // A plain file holds the name, so neither call can make its folder; an exception from either
    // would fail the test.
    CreateDirectoryPath(dir / "file");
    CreateDirectoryPath(dir / "file/sub");
    EXPECT_TRUE(FileExists(dir / "file"));
    EXPECT_FALSE(DirectoryExists(dir / "file/sub"));

}

TEST(CreateDirectoryPath, CreatesShortRelativeFoldersButNoDrive) {
    // "unzipper extract a.zip -d x" must be able to make x.
    TempDir dir;
    std::string cwd = Platform::GetCurrentDir();
    ASSERT_TRUE(Platform::SetCurrentDir(dir.Path()));
    CreateDirectoryPath("ab\\cd");
    CreateDirectoryPath("x");
    CreateDirectoryPath("C:");
    CreateDirectoryPath("C:\\");
    // Undone before the checks, so that no later test starts inside this one's folder.
    Platform::SetCurrentDir(cwd);
    EXPECT_TRUE(DirectoryExists(dir / "ab/cd"));
    EXPECT_TRUE(DirectoryExists(dir / "x"));
    // "C:" is a legal folder name here, so a drive mistaken for a plain name would show up on
    // disk.
    EXPECT_FALSE(Platform::PathExists(dir / "C:"));
}

TEST(Drives, NoDrivesOnThisPlatform) {
    EXPECT_FALSE(IsRemovableDrive("A:\\"));
    EXPECT_EQ(VolumeLabelOf("A:\\"), "");
    EXPECT_EQ(CurrentDirOfDrive(0), Platform::GetCurrentDir());
}

TEST(ProcessPendingMessages, RunsTheHostPump) {
    EXPECT_FALSE(ProcessPendingMessages());
    int calls = 0;
    // Answers false on the first call and true on the second; ProcessPendingMessages passes the
    // answer on.
    Platform::SetMessagePumpHook([&calls] { return ++calls == 2; });
    EXPECT_FALSE(ProcessPendingMessages());
    EXPECT_TRUE(ProcessPendingMessages());
    // The hook refers to the local calls, so it must be gone before the test returns.
    Platform::SetMessagePumpHook(nullptr);
    EXPECT_FALSE(ProcessPendingMessages());
}

}  // namespace
