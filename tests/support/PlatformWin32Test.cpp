// The Windows platform door, under Wine here: UTF-16 and long paths at the
// door, DOS attributes, file times, the owner-only file, the named mutex and
// starting a program with its arguments intact.

#include <gtest/gtest.h>

#include <windows.h>
#undef DeleteFile
#undef MessageBox

#include <algorithm>
#include <string>

#include "Platform.h"
#include "TempDir.h"

namespace {

DWORD AttrsOf(const std::string& path) {
    // With no buffer the call returns the length needed, including the terminating null because
    // the input length is -1.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, w.data(), n);
    return ::GetFileAttributesW(w.c_str());
}

// The marker keeps a file that cannot be opened apart from an empty one, which gives "".
std::string ReadAll(const std::string& path) {
    Platform::TOSFile f;
    if (!f.Open(path, Platform::TFileAccess::faRead, nullptr)) return "<missing>";
    std::string s(std::size_t(f.Size()), '\0');
    f.Read(s.data(), std::int64_t(s.size()));
    return s;
}

// True only if the file was opened and every byte was written; an existing file is replaced.
bool WriteAll(const std::string& path, std::string_view content) {
    Platform::TOSFile f;
    return f.Open(path, Platform::TFileAccess::faCreate, nullptr) &&
           f.Write(content.data(), std::int64_t(content.size())) == std::int64_t(content.size());
}

TEST(PlatformWin32, UnicodeAndLongPathsPassTheDoor) {
    TempDir dir;
    // Past MAX_PATH: only the \\?\ form reaches these.
    std::string deep = dir.Path();
    // The length counts UTF-8 bytes, while Windows counts UTF-16 units: one round adds 33 bytes
    // but only 29 units. The limit of 300 leaves room for that difference above MAX_PATH, which is
    // 260. Each level is created in turn because its parent must exist.
    while (deep.size() < 300) {
        deep += "/目录abcdefghijklmnopqrstuvwxyz";
        ASSERT_TRUE(Platform::CreateDir(deep)) << deep.size();
    }
    std::string file = deep + "/中文 名.txt";
    ASSERT_TRUE(WriteAll(file, "内容"));
    EXPECT_TRUE(Platform::FileExists(file));
    // Two characters of three UTF-8 bytes each.
    EXPECT_EQ(Platform::FileSize(file), 6);
    std::vector<Platform::TDirEntry> entries;
    ASSERT_TRUE(Platform::ListDirectory(deep, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "中文 名.txt");
    EXPECT_EQ(entries[0].Type, Platform::TEntryType::etFile);
    ASSERT_TRUE(Platform::RenameFile(file, deep + "/b.txt"));
    EXPECT_EQ(ReadAll(deep + "/b.txt"), "内容");
    EXPECT_TRUE(Platform::DeleteFile(deep + "/b.txt"));
    // A folder must be empty to be removed, so this also shows that the delete under the long path
    // took effect.
    EXPECT_TRUE(Platform::RemoveDir(deep));
    // Neither part of this path exists, yet the space is reported, so a caller can ask before
    // creating its target.
    EXPECT_GT(Platform::FreeSpace(dir / "not yet/there"), 0);
}

TEST(PlatformWin32, RenameAndDeleteTakeReadOnlyFilesAsLinuxDoes) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "old", "old"));
    ASSERT_TRUE(WriteAll(dir / "new", "new"));
    // DOS attribute 0x01 from host 0 is the read-only bit.
    ASSERT_TRUE(Platform::ApplyZipAttributes(dir / "old", 0x01, 0, false));
    ASSERT_TRUE(Platform::IsReadOnly(dir / "old"));
    // A read-only file refuses to be opened for writing...
    Platform::TOSFile f;
    std::string err;
    EXPECT_FALSE(f.Open(dir / "old", Platform::TFileAccess::faCreate, &err));
    EXPECT_EQ(ReadAll(dir / "old"), "old");
    // ...but is replaced by a rename and removed by a delete.
    ASSERT_TRUE(Platform::RenameFile(dir / "new", dir / "old", &err)) << err;
    EXPECT_EQ(ReadAll(dir / "old"), "new");
    // The renamed file brought its own attributes along, without read-only, so the bit is set
    // again for the delete.
    ASSERT_TRUE(Platform::ApplyZipAttributes(dir / "old", 0x01, 0, false));
    EXPECT_TRUE(Platform::DeleteFile(dir / "old", &err)) << err;
    EXPECT_FALSE(Platform::PathExists(dir / "old"));
}

TEST(PlatformWin32, ZipAttributesBecomeDosAttributes) {
    TempDir dir;
    // Only these three bits are compared. Windows sets others by itself, such as archive on a new
    // file or directory on a folder.
    constexpr DWORD Own = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    // For DOS, 0x06 is hidden (0x02) plus system (0x04). In the folder row 0x13 is directory,
    // hidden and read-only, of which only hidden is kept. For a Unix host a mode without write
    // bits, 0444, becomes read-only, while 0644 does not.
    struct Case {
        const char* name;
        std::uint32_t attrs;
        std::uint8_t host;
        bool folder;
        DWORD want;
    } cases[] = {
        {"dos read-only", 0x01, 0, false, FILE_ATTRIBUTE_READONLY},
        {"dos hidden system", 0x06, 0, false, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"ntfs archive only", 0x20, 10, false, 0},
        {"unix without write", 0100444u << 16, 3, false, FILE_ATTRIBUTE_READONLY},
        {"unix writable", 0100644u << 16, 3, false, 0},
        {"folder never read-only", 0x13, 0, true, FILE_ATTRIBUTE_HIDDEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        if (c.folder) ASSERT_TRUE(Platform::CreateDir(path));
        else ASSERT_TRUE(WriteAll(path, "x"));
        EXPECT_TRUE(Platform::ApplyZipAttributes(path, c.attrs, c.host, c.folder));
        EXPECT_EQ(AttrsOf(path) & Own, c.want);
    }
    // The same through an open handle, as extraction applies them.
    Platform::TOSFile f;
    ASSERT_TRUE(f.Open(dir / "by handle", Platform::TFileAccess::faCreate, nullptr));
    // This overload takes a handle and no folder flag. 0x03 is read-only plus hidden, and the file
    // is still open for writing when it is set.
    EXPECT_TRUE(Platform::ApplyZipAttributes(f.Handle(), 0x03, 0));
    f.Close();
    EXPECT_EQ(AttrsOf(dir / "by handle") & Own, DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
}

TEST(PlatformWin32, DosTimesRoundTripInBothSeasons) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "t", "x"));
    // Winter and summer: the offset of the stamp's own date, not today's.
    for (std::uint32_t month : {1u, 7u}) {
        // Packed as date over time: 25 years after 1980, the month, day 15, then 12:30 and 22
        // two-second steps, so 12:30:44. Where clocks change, January and July have different
        // offsets from UTC, and using one offset for both would shift one of the stamps by an
        // hour.
        std::uint32_t stamp = std::uint32_t((2005 - 1980) << 9 | month << 5 | 15) << 16 | (12 << 11 | 30 << 5 | 22);
        ASSERT_TRUE(Platform::SetFileDosDateTime(dir / "t", stamp));
        EXPECT_EQ(Platform::FileDosDateTime(dir / "t"), stamp);
        Platform::TOSFile f;
        ASSERT_TRUE(f.Open(dir / "t", Platform::TFileAccess::faReadWrite, nullptr));
        // Reading through an open handle must agree with reading by path.
        EXPECT_EQ(Platform::FileDosDateTime(f.Handle()), stamp);
    }
}

TEST(PlatformWin32, PositionedReadsLeaveThePositionAlone) {
    TempDir dir;
    Platform::TOSFile f;
    ASSERT_TRUE(f.Open(dir / "p", Platform::TFileAccess::faCreate, nullptr));
    ASSERT_EQ(f.Write("0123456789", 10), 10);
    ASSERT_EQ(f.Seek(2, 0), 2);
    char buf[4] = {};
    // Reads three bytes from offset 6. On Windows a ReadFile at a given offset moves the position
    // of a synchronous handle, so the next Seek checks that it is still 2.
    EXPECT_EQ(f.ReadAt(buf, 3, 6), 3);
    EXPECT_EQ(std::string(buf, 3), "678");
    EXPECT_EQ(f.Seek(0, 1), 2);
    EXPECT_TRUE(f.Truncate(4));
    EXPECT_EQ(f.Seek(0, 1), 2);
    EXPECT_EQ(f.Size(), 4);
    // Four bytes are left and the position is 2, so a request for four gets only "23".
    EXPECT_EQ(f.Read(buf, 4), 2);
    EXPECT_TRUE(f.IsRegular());
    EXPECT_TRUE(f.Commit());
}

TEST(PlatformWin32, CreateNewRefusesWhatIsThere) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "f", "x"));
    Platform::TOSFile f;
    // faCreateNew fails if the name is taken, and the same object can be opened again afterwards.
    EXPECT_FALSE(f.Open(dir / "f", Platform::TFileAccess::faCreateNew, nullptr));
    // faCreate takes the existing file and empties it, which is why the size is 0 below although
    // nothing was written.
    ASSERT_TRUE(f.Open(dir / "f", Platform::TFileAccess::faCreate, nullptr));
    EXPECT_TRUE(f.Replaced());
    f.Close();
    EXPECT_EQ(Platform::FileSize(dir / "f"), 0);
}

TEST(PlatformWin32, PrivateFilesAreNewAndOwnerOnly) {
    TempDir dir;
    std::string err;
    ASSERT_TRUE(Platform::CreatePrivateFile(dir / "key", "secret", &err)) << err;
    // There are no mode bits to compare here, so the question goes to IsSharedWithOthers.
    EXPECT_FALSE(Platform::IsSharedWithOthers(dir / "key"));
    EXPECT_EQ(ReadAll(dir / "key"), "secret");
    EXPECT_FALSE(Platform::CreatePrivateFile(dir / "key", "other", &err));
    EXPECT_EQ(ReadAll(dir / "key"), "secret");
}

TEST(PlatformWin32, TempFilesAndProcessState) {
    std::string tmp = Platform::TempDir();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(tmp.back(), '/');
    // Paths use forward slashes on this side of the door, whatever form Windows returned.
    EXPECT_EQ(tmp.find('\\'), std::string::npos);
    TempDir dir;
    std::string a = Platform::MakeTempFile(dir.Path(), "pkg");
    std::string b = Platform::MakeTempFile(dir.Path() + "/", "pkg");
    EXPECT_NE(a, b);
    EXPECT_TRUE(Platform::FileExists(a));
    EXPECT_TRUE(Platform::MakeTempFile(dir / "missing", "x").empty());
    EXPECT_TRUE(Platform::DirectoryExists(Platform::MakeTempDirectory(dir.Path(), "d")));
    std::string self = Platform::ProgramPath();
    // Depends on the file name of the test program; renaming that target means changing this line
    // too.
    EXPECT_NE(self.find("support_tests.exe"), std::string::npos) << self;
    EXPECT_TRUE(Platform::FileExists(self));
    EXPECT_GE(Platform::UsableProcessors(), 1);
}

TEST(PlatformWin32, ConvertsLegacyCodePagesByName) {
    // Windows converts by code page number, so a name has to be mapped to one first. The rows
    // cover names with a number, "CP936" and "CP437", and names without, "GBK" and "BIG5".
    struct Case {
        const char* page;
        const char* in;
        const char* out;
    } cases[] = {
        {"CP936", "\xd6\xd0\xce\xc4.txt", "中文.txt"},
        {"GBK", "\xd6\xd0", "中"},
        {"CP437", "\x81", "ü"},
        {"BIG5", "\xa4\xa4", "中"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::string out;
        ASSERT_TRUE(Platform::ConvertToUtf8(c.in, c.page, out));
        EXPECT_EQ(out, c.out);
    }
    // Bytes that are invalid in the page and a page nobody knows both fail, and out keeps its old
    // value.
    std::string out = "kept";
    EXPECT_FALSE(Platform::ConvertToUtf8("\xff\xff", "CP936", out));
    EXPECT_FALSE(Platform::ConvertToUtf8("abc", "NO-SUCH-CODEPAGE", out));
    EXPECT_EQ(out, "kept");
}

TEST(PlatformWin32, InstanceMutexIsExclusive) {
    // The mutex stays held after the call, so the same name is refused even within this process,
    // while another name is independent.
    EXPECT_TRUE(Platform::AcquireInstanceLock("UnzTestMutex"));
    EXPECT_FALSE(Platform::AcquireInstanceLock("UnzTestMutex"));
    EXPECT_TRUE(Platform::AcquireInstanceLock("UnzOtherMutex"));
}

// One folder, however it is spelt, is one lock; a folder that does not exist
// yet still has a name to lock.
TEST(PlatformWin32, FolderLockIsThePathCaseFolded) {
    TempDir dir;
    ASSERT_TRUE(Platform::CreateDir(dir / "程序 Folder"));
    // This lock stays held for the rest of the test; the spellings below are compared against it.
    EXPECT_TRUE(Platform::AcquireFolderLock(dir / "程序 Folder"));
    // Differs from the first spelling in case, in its trailing backslash and, after the replace,
    // in every separator.
    std::string other = dir / "程序 FOLDER\\";
    std::replace(other.begin(), other.end(), '/', '\\');
    EXPECT_FALSE(Platform::AcquireFolderLock(other));
    // "sub" does not exist, so the ".." has to be resolved in the text of the path and not on the
    // disk.
    EXPECT_FALSE(Platform::AcquireFolderLock(dir / "sub/../程序 folder"));
    // Sharing a beginning is not enough: the whole path decides.
    EXPECT_TRUE(Platform::AcquireFolderLock(dir / "程序 Folder 2"));
}

// Windows has neither call: the caller's two renames and recovery apply.
TEST(PlatformWin32, NoExchangeAndNoImmutableFlag) {
    TempDir dir;
    ASSERT_TRUE(Platform::CreateDir(dir / "a"));
    ASSERT_TRUE(Platform::CreateDir(dir / "b"));
    // The call fails and must leave both folders where they were, so that the caller can fall
    // back.
    EXPECT_FALSE(Platform::ExchangePaths(dir / "a", dir / "b"));
    EXPECT_TRUE(Platform::DirectoryExists(dir / "a"));
    EXPECT_TRUE(Platform::DirectoryExists(dir / "b"));
    EXPECT_FALSE(Platform::IsImmutable(dir / "a"));
}

// The client gets each argument as it was, whatever Windows' quoting rules
// make of spaces, quotes and backslashes, and works in its own folder.
TEST(PlatformWin32, StartsProgramsWithArgumentsIntact) {
    TempDir dir;
    ASSERT_TRUE(Platform::CreateDir(dir / "客户端 dir"));
    std::string client = dir / "客户端 dir/client.exe";
    ASSERT_TRUE(::CopyFileW(std::wstring(ARG_ECHO_PATH_W).c_str(),
                            [&] {
                                // UTF-16 never needs more units than UTF-8 has bytes, so this size
                                // is enough without asking first. The null that n counts is cut
                                // off again. The returned string lives until the whole CopyFileW
                                // expression is done, which keeps the c_str() pointer valid.
                                std::wstring w(client.size() + 1, L'\0');
                                int n = ::MultiByteToWideChar(CP_UTF8, 0, client.c_str(), -1, w.data(), int(w.size()));
                                w.resize(std::size_t(n - 1));
                                return w;
                            }().c_str(),
                            FALSE));
    // Each argument hits a quoting rule. Backslashes count as escapes only before a quote, so
    // "trail space\" needs its last one doubled before the closing quote, and the two before the
    // quote in x\\"y must be doubled as well. The empty argument vanishes unless written as "",
    // and a tab separates arguments just as a blank does.
    const std::vector<std::string> args = {"-n",       "a b",   "say \"hi\"", "trail\\",   "trail space\\",
                                           "x\\\\\"y", "",      "中文 参数",  "back\\slash", "tab\there"};
    ASSERT_TRUE(Platform::StartProgram(client, args));
    std::string want;
    // The client ends each argument with a newline, so none of the arguments above may contain
    // one.
    for (const std::string& a : args) want += a + "\n";
    std::string got;
    // Not a timing: the client writes once and ends; bounded polling for the file.
    for (int i = 0; i < 1000 && got != want; ++i) {
        ::Sleep(10);
        // The file may be seen while still empty or unreadable, so the loop waits for the full
        // content and not merely for the file. A thousand rounds of 10 ms give it at least ten
        // seconds.
        got = Platform::FileExists(dir / "客户端 dir/args.txt") ? ReadAll(dir / "客户端 dir/args.txt") : "";
    }
    EXPECT_EQ(got, want);
    std::string err;
    EXPECT_FALSE(Platform::StartProgram(dir / "none.exe", {}, &err));
    EXPECT_FALSE(err.empty());
}

TEST(PlatformWin32, HooksDefaultToSafeAnswers) {
    EXPECT_EQ(Platform::MessageBox("t", "c", Platform::mbOK), Platform::mrOK);
    EXPECT_EQ(Platform::MessageBox("t", "c", Platform::mbYesNo), Platform::mrNo);
    std::string folder;
    // Without a hook the dialog reports that no folder was chosen.
    EXPECT_FALSE(Platform::FolderDialog("t", folder));
}

}  // namespace
