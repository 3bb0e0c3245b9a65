#include "uPublic.h"

#include <gtest/gtest.h>

#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>

#include "Platform.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

struct TOutcome {
    bool Ok = false;
    std::string Msg;
};

#ifdef _WIN32
// Runs op while the files in folder are open, as a running client holds its
// own: Windows deletes none of them (a folder's permission bits stop nobody
// there).
TOutcome WhileLocked(const TempDir&, const std::string& folder, const std::function<bool(std::string&)>& op) {
    std::vector<HANDLE> held;
    for (const auto& entry : fs::directory_iterator(FsPath(folder)))
        held.push_back(::CreateFileW(entry.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
    TOutcome outcome;
    outcome.Ok = op(outcome.Msg);
    for (HANDLE h : held) ::CloseHandle(h);
    return outcome;
}
#else
// Runs op where permission bits stop it, as they do every user but root: as
// root, in a child process that has become nobody and owns dir's tree; as
// anyone else right here. op's result and message come back.
TOutcome WithoutPrivileges(const TempDir& dir, const std::function<bool(std::string&)>& op) {
    TOutcome outcome;
    if (::geteuid() != 0) {
        outcome.Ok = op(outcome.Msg);
        return outcome;
    }
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    EXPECT_EQ(::lchown(dir.Path().c_str(), uid, gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        EXPECT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    int pipe[2];
    if (::pipe(pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return outcome;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string msg;
        bool ok = false;
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0)
            ok = op(msg);
        else
            msg = "could not become nobody";
        const std::string report = (ok ? "1" : "0") + msg;
        [[maybe_unused]] ssize_t n = ::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) report.append(buffer, std::size_t(n));
    ::close(pipe[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (child < 0 || report.empty()) {
        ADD_FAILURE() << "the unprivileged child gave no result";
        return outcome;
    }
    outcome.Ok = report[0] == '1';
    outcome.Msg = report.substr(1);
    return outcome;
}

// Runs op while the files in folder cannot be deleted: its write bit is off.
TOutcome WhileLocked(const TempDir& dir, const std::string& folder, const std::function<bool(std::string&)>& op) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return WithoutPrivileges(dir, op);
}
#endif

// The base runs up to and including the last separator of either kind, so "a/b\c" gives "a/b\",
// and a bare file name gives an empty base. A separator of either kind at the end is not doubled,
// while an empty path becomes "/".
TEST(UrlAndPath, BaseAndTrailingSeparator) {
    EXPECT_EQ(GetUrlBase("http://10.0.0.1:80/upgrade.ini"), "http://10.0.0.1:80/");
    EXPECT_EQ(GetUrlBase("a/b\\c"), "a/b\\");
    EXPECT_EQ(GetUrlBase("upgrade.ini"), "");
    EXPECT_EQ(GetUrlBase("http://h/考试/包.zip"), "http://h/考试/");
    EXPECT_EQ(AddTrailingSeparator("/opt/dir"), "/opt/dir/");
    EXPECT_EQ(AddTrailingSeparator("C:\\dir/"), "C:\\dir/");
    EXPECT_EQ(AddTrailingSeparator("C:\\dir\\"), "C:\\dir\\");
    EXPECT_EQ(AddTrailingSeparator(""), "/");
}

// The drive part is a letter with its colon, or server and share of a network path, without the
// separator that follows. A single leading slash or a relative path has none.
TEST(UrlAndPath, DrivePart) {
    EXPECT_EQ(PathDrivePart("D:\\pkgs"), "D:");
    EXPECT_EQ(PathDrivePart("\\\\server\\share\\pkgs"), "\\\\server\\share");
    EXPECT_EQ(PathDrivePart("//server/share"), "//server/share");
    EXPECT_EQ(PathDrivePart("/pkgs"), "");
    EXPECT_EQ(PathDrivePart("pkgs"), "");
}

TEST(TempFiles, AreNewAndEmpty) {
    EXPECT_EQ(GetTempDir(), Platform::TempDir());
    TempDir dir;
    std::string a = NewTempFileName(dir.Path());
    std::string b = NewTempFileName(dir.Path());
    EXPECT_NE(a, b);
    EXPECT_EQ(Platform::FileSize(a), 0);
    // rfind from position 0 can match only at the very start, so this tests that the name begins
    // with the folder.
    EXPECT_EQ(a.rfind(dir.Path(), 0), 0u);
    EXPECT_EQ(NewTempFileName(dir / "missing"), "");
}

TEST(DeleteFolderTree, MissingPathIsDone) {
    TempDir dir;
    // A text set beforehand shows that success leaves the caller's message alone, where an empty
    // one could not.
    std::string msg = "keep";
    EXPECT_TRUE(DeleteFolderTree(dir / "none", msg));
    EXPECT_EQ(msg, "keep");
}

TEST(DeleteFolderTree, RemovesReadOnlyAndHiddenEntries) {
    TempDir dir;
    dir.Write("t/.hidden/deep/f.txt", "x");
    std::string ro = dir.Write("t/ro.txt", "x");
    fs::permissions(ro, fs::perms::owner_read);
    std::string msg;
    EXPECT_TRUE(DeleteFolderTree(dir / "t", msg));
    EXPECT_FALSE(Platform::PathExists(dir / "t"));
    EXPECT_EQ(msg, "");
}

TEST(DeleteFolderTree, RemovesLinksAsLinks) {
    TempDir dir;
    if (!LinksCanBeMade(dir)) GTEST_SKIP() << NoLinksHere;
    std::string outside = dir.Write("outside/keep.txt", "x");
    dir.Write("t/f.txt", "x");
    fs::create_directory_symlink(dir / "outside", dir / "t/linkdir");
    fs::create_symlink(outside, dir / "t/linkfile");
    fs::create_symlink(dir / "gone", dir / "t/dangling");
    std::string msg;
    EXPECT_TRUE(DeleteFolderTree(dir / "t", msg));
    EXPECT_FALSE(Platform::PathExists(dir / "t"));
    EXPECT_EQ(ReadFileBytes(outside), "x");
    // A link given as the tree itself goes too, and only the link.
    fs::create_directory_symlink(dir / "outside", dir / "top");
    EXPECT_TRUE(DeleteFolderTree(dir / "top", msg));
    EXPECT_FALSE(Platform::PathExists(dir / "top"));
    EXPECT_EQ(ReadFileBytes(outside), "x");
}

TEST(DeleteFolderTree, NamesTheFolderThatCouldNotBeRemoved) {
    TempDir dir;
    dir.Write("t/sub/f", "x");
    std::string msg;
#ifdef _WIN32
    // A folder that something holds open (a console standing in it) stays,
    // once empty, and the message names it.
    HANDLE held = ::CreateFileW(FsPath(dir / "t").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFolderTree(dir / "t", msg));
    ::CloseHandle(held);
    EXPECT_EQ(msg, "无法删除文件夹 " + Shown(dir / "t/") + "：文件正在被使用");
#else
    // rmdir refuses a path ending in "." (for root too) once the folder is empty.
    EXPECT_FALSE(DeleteFolderTree(dir / "t/.", msg));
    EXPECT_EQ(msg, "无法删除文件夹 " + dir / "t/./" + "：系统错误：Invalid argument");
#endif
    EXPECT_FALSE(Platform::PathExists(dir / "t/sub"));
}

TEST(DeleteFolderTree, ReportsAFolderThatCannotBeRemoved) {
    TempDir dir;
    dir.Write("t/locked/f.txt", "x");
    dir.Write("t/free/g.txt", "x");
    const TOutcome outcome =
        WhileLocked(dir, dir / "t/locked", [&](std::string& msg) { return DeleteFolderTree(dir / "t", msg); });
    EXPECT_FALSE(outcome.Ok);
    // The undeletable file keeps its folder and every folder above it; the
    // rest is gone and no level above wrote a message of its own.
    EXPECT_TRUE(Platform::FileExists(dir / "t/locked/f.txt"));
    EXPECT_FALSE(Platform::PathExists(dir / "t/free"));
    EXPECT_EQ(outcome.Msg, "");
}

TEST(EmptyFolder, EmptiesEverythingButTheFolder) {
    TempDir dir;
    std::string outside = dir.Write("outside/keep.txt", "x");
    dir.Write("inst/.hidden/sub/f", "x");
    std::string ro = dir.Write("inst/ro.dll", "x");
    fs::permissions(ro, fs::perms::owner_read);
    if (LinksCanBeMade(dir)) fs::create_directory_symlink(dir / "outside", dir / "inst/link");
    std::string msg;
    EXPECT_TRUE(EmptyFolder(dir / "inst", msg));
    EXPECT_TRUE(fs::is_empty(dir / "inst"));
    EXPECT_EQ(ReadFileBytes(outside), "x");
    EXPECT_EQ(msg, "");
}

TEST(EmptyFolder, EmptiesALargeInstallation) {
    // Enough files that removal runs on several threads.
    TempDir dir;
    std::string outside = dir.Write("outside/keep.txt", "x");
    for (int i = 0; i < 900; ++i)
        dir.Write("inst/d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
    std::string ro = dir.Write("inst/d1/ro.dll", "x");
    fs::permissions(ro, fs::perms::owner_read);
    for (int i = 0; i < 5 && LinksCanBeMade(dir); ++i)
        fs::create_directory_symlink(dir / "outside", dir / ("inst/d2/link" + std::to_string(i)));
    std::string msg;
    EXPECT_TRUE(EmptyFolder(dir / "inst", msg));
    EXPECT_TRUE(fs::is_empty(dir / "inst"));
    EXPECT_EQ(ReadFileBytes(outside), "x");
}

TEST(EmptyFolder, PassesOverWhatResists) {
    TempDir dir;
    dir.Write("inst/locked/f", "x");
    dir.Write("inst/other", "x");
    EXPECT_TRUE(
        WhileLocked(dir, dir / "inst/locked", [&](std::string& msg) { return EmptyFolder(dir / "inst", msg); }).Ok);
    EXPECT_TRUE(Platform::FileExists(dir / "inst/locked/f"));
    EXPECT_FALSE(Platform::PathExists(dir / "inst/other"));
}

TEST(EmptyFolder, AFolderThatIsALinkIsReplacedNotFollowed) {
    TempDir dir;
    if (!LinksCanBeMade(dir)) GTEST_SKIP() << NoLinksHere;
    dir.Write("target/keep.txt", "kept");
    fs::create_directory_symlink(dir / "target", dir / "inst");
    std::string msg;
    EXPECT_TRUE(EmptyFolder(dir / "inst", msg));
    EXPECT_FALSE(fs::is_symlink(dir / "inst"));
    EXPECT_TRUE(SortedEntries(dir / "inst").empty());
    EXPECT_EQ(ReadFileBytes(dir / "target/keep.txt"), "kept");
}

TEST(OSErrorMessage, NamesTheCommonCausesInChinese) {
    struct Case {
        int error;
        const char* cause;
    };
#ifdef _WIN32
    const Case cases[] = {
        {ERROR_DISK_FULL, "磁盘空间不足"},     {ERROR_HANDLE_DISK_FULL, "磁盘空间不足"},
        {ERROR_ACCESS_DENIED, "没有权限"},     {ERROR_WRITE_PROTECT, "文件系统为只读"},
        {ERROR_SHARING_VIOLATION, "文件正在被使用"}, {ERROR_FILENAME_EXCED_RANGE, "路径太长"},
        {ERROR_PATH_NOT_FOUND, "路径不存在"},  {ERROR_FILE_NOT_FOUND, "路径不存在"},
    };
    const auto fail = [](int error) { ::SetLastError(DWORD(error)); };
    const std::string shown = "\\a\\b";  // as Windows users write paths
#else
    const Case cases[] = {
        {ENOSPC, "磁盘空间不足"}, {EDQUOT, "磁盘空间不足"},  {EACCES, "没有权限"},
        {EPERM, "没有权限"},      {EROFS, "文件系统为只读"}, {EBUSY, "文件正在被使用"},
        {ETXTBSY, "文件正在被使用"}, {ENAMETOOLONG, "路径太长"}, {ENOENT, "路径不存在"},
    };
    const auto fail = [](int error) { errno = error; };
    const std::string shown = "/a/b";
#endif
    for (const Case& c : cases) {
        fail(c.error);
        EXPECT_EQ(OSErrorMessage("无法写入文件", "/a/b"), "无法写入文件 " + shown + "：" + c.cause);
    }
#ifndef _WIN32
    errno = EIO;
    EXPECT_EQ(LastErrorCause(), "系统错误：Input/output error");
#endif
    // A real failure: a name longer than any file system takes (Wine says
    // the path does not exist).
    TempDir dir;
    EXPECT_FALSE(Platform::CreateDir(dir / std::string(300, 'x')));
#ifndef _WIN32
    EXPECT_EQ(LastErrorCause(), "路径太长");
#endif
}

TEST(EmptyFolder, CreatesOneLevelOrSaysWhy) {
    TempDir dir;
    std::string msg;
    EXPECT_TRUE(EmptyFolder(dir / "new", msg));
    EXPECT_TRUE(Platform::DirectoryExists(dir / "new"));
    EXPECT_FALSE(EmptyFolder(dir / "no/parent", msg));
    EXPECT_EQ(msg, "无法创建文件夹 " + Shown(dir / "no/parent") + "：路径不存在");
    EXPECT_FALSE(EmptyFolder("", msg));
    EXPECT_EQ(msg, "输入路径为空！");
}

TEST(EnsureFolder, ReplacesAFileOfTheSameName) {
    TempDir dir;
    std::string path = dir.Write("pkgs", "a file");
    std::string msg;
    EXPECT_TRUE(EnsureFolder(path, msg));
    EXPECT_TRUE(Platform::DirectoryExists(path));
    dir.Write("pkgs/keep", "x");
    EXPECT_TRUE(EnsureFolder(path, msg));  // an existing folder stays as it is
    EXPECT_TRUE(Platform::FileExists(dir / "pkgs/keep"));
    EXPECT_FALSE(EnsureFolder(dir / "no/parent", msg));
    EXPECT_EQ(msg, "无法创建文件夹 " + Shown(dir / "no/parent") + "：路径不存在");
}

TEST(DeleteFileIfExists, DeletesFilesOnly) {
    TempDir dir;
    std::string f = dir.Write("f", "x");
    Platform::CreateDir(dir / "d");
    std::string msg;
    EXPECT_TRUE(DeleteFileIfExists(f, msg));
    EXPECT_FALSE(Platform::PathExists(f));
    // A folder is left in place and a missing file is nothing to do; both count as success and
    // leave the message empty.
    EXPECT_TRUE(DeleteFileIfExists(dir / "d", msg));
    EXPECT_TRUE(Platform::DirectoryExists(dir / "d"));
    EXPECT_TRUE(DeleteFileIfExists(dir / "none", msg));
    EXPECT_EQ(msg, "");
}

// A link is not a directory entry, whatever it points to. A dot entry needs both the name and the
// directory type, so "..." and a file entry named "." are ordinary.
TEST(DirectoryEntries, Classify) {
    using enum Platform::TEntryType;
    EXPECT_TRUE(IsDirectoryEntry({"d", etDirectory}));
    EXPECT_FALSE(IsDirectoryEntry({"l", etSymlink}));
    EXPECT_TRUE(IsDotEntry({"..", etDirectory}));
    EXPECT_TRUE(IsDotEntry({".", etDirectory}));
    EXPECT_FALSE(IsDotEntry({"...", etDirectory}));
    EXPECT_FALSE(IsDotEntry({".", etFile}));
}

}  // namespace
