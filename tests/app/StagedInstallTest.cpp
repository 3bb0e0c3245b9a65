// The installation is replaced as a whole, or not at all: every entry comes
// out verified into a staging folder before it takes the installation's
// place, and a run killed at any step leaves the old or the new installation.

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InstallFolder.h"
#include "KillAt.h"
#include "Platform.h"
#include "SmallDisk.h"
#include "TempDir.h"
#include "Updater.h"
#include "UpdaterFixture.h"
#include "ZipWriter.h"

namespace {

namespace fs = std::filesystem;

// An installed old version in app/client and a package for the new one,
// unpacked by the real engine. No server and no threads: tests fork.
class StagedInstall : public UpdaterFixture {
protected:
    StagedInstall() : FBase(FRoot / "app") {
        fs::create_directories(FBase + "/client/old");
        FUpdater.FState.VersionInfo = {"client", "client.zip", "", "client", "pkgs"};
        FUpdater.FState.PackageFile = FRoot / "client.zip";
        WriteFile(FBase + "/client/old/version.txt", "old");
        WriteFile(FBase + "/client/client", "old client");
    }
    static void WriteFile(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void Package(const ZipWriter& w) const { w.WriteTo(FUpdater.FState.PackageFile); }
    static ZipWriter NewVersion() {
        ZipWriter w;
        w.Add(ZipWriter::Stored("client", "#!new client"));
        w.Add(ZipWriter::Folder("data/"));
        w.Add(ZipWriter::Deflated("data/version.txt", "new"));
        return w;
    }
    // What the program folder holds: the installation (as "client/..."
    // paths) and anything else beside it.
    std::vector<std::string> Tree() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(FBase); it != fs::recursive_directory_iterator(); ++it)
            out.push_back(fs::relative(it->path(), FBase).generic_string() +
                          (it->is_symlink() ? "@" : it->is_directory() ? "/" : "=" + ReadFileBytes(it->path())));
        std::sort(out.begin(), out.end());
        return out;
    }
    const std::vector<std::string> OldTree = {"client/", "client/client=old client", "client/old/",
                                              "client/old/version.txt=old"};
    const std::vector<std::string> NewTree = {"client/", "client/client=#!new client", "client/data/",
                                              "client/data/version.txt=new"};

    const std::string FBase;
};

// The new installation is complete and in place while the old one, named
// as trash, waits for the client's start to be removed.
TEST_F(StagedInstall, SuccessLeavesExactlyThePackagesContent) {
    Package(NewVersion());
    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
    std::vector<std::string> installed, aside;
    for (const std::string& path : Tree()) (path.starts_with("client/") ? installed : aside).push_back(path);
    EXPECT_EQ(installed, NewTree);
    ASSERT_EQ(aside.size(), OldTree.size());
    EXPECT_TRUE(aside[0].starts_with(".client.trash-")) << aside[0];
    FUpdater.RemoveOldInstallation();
    EXPECT_EQ(Tree(), NewTree);
}

// Each package fails as a whole: the old installation stays as it was and
// nothing of the attempt is left. No question ever waits for a person.
TEST_F(StagedInstall, PackagesThatDoNotUnpackWholeLeaveTheOldInstallation) {
    auto withMethod = [](std::uint16_t method) {
        ZipWriter w = NewVersion();
        ZipWriter::Entry& e = w.Add(ZipWriter::Stored("data/big.bin", "compressed bytes"));
        e.method = method;
        return w;
    };
    auto badCrc = [] {
        ZipWriter w = NewVersion();
        w.Add(ZipWriter::Stored("data/lib.so", "library")).crc ^= 1;
        return w;
    };
    auto encrypted = [] {
        ZipWriter w = NewVersion();
        ZipWriter::Entry e = ZipWriter::Stored("data/key.txt", "secret");
        ZipWriter::Encrypt(e, "password");
        w.Add(e);
        return w;
    };
    auto add = [](std::vector<ZipWriter::Entry> entries) {
        ZipWriter w = NewVersion();
        for (auto& e : entries) w.Add(e);
        return w;
    };
    const std::string failed = "安装数据解包失败！";
    struct Case {
        const char* name;
        ZipWriter package;
        std::string message;  // a prefix when it ends in "…"
    } cases[] = {
        {"BadCrc", badCrc(), failed + "文件已损坏：data/lib.so"},
        // Methods the engine does not decode, and data its decoder refuses.
        {"WavPackEntry", withMethod(97), failed + "不支持的压缩方法：data/big.bin"},
        {"DclImplodeEntry", withMethod(10), failed + "不支持的压缩方法：data/big.bin"},
        {"DamagedBzip2Entry", withMethod(12), failed + "文件已损坏：data/big.bin"},
        {"DamagedDeflateEntry", withMethod(8), failed + "文件已损坏：data/big.bin"},
        {"Encrypted", encrypted(), "安装包已加密，无法解包！"},
        {"SameNameTwice", add({ZipWriter::Stored("data/version.txt", "other")}),
         failed + "安装包中有重名的文件：data/version.txt"},
        {"FileThenFolderOfOneName", add({ZipWriter::Stored("tools", "x"), ZipWriter::Folder("tools/")}),
         failed + "无法创建文件夹：tools/"},
        {"FolderThenFileOfOneName", add({ZipWriter::Folder("tools/"), ZipWriter::Stored("tools", "x")}),
         failed + "无法写入文件 …"},
        {"NoEntries", ZipWriter(), failed},
    };
    int questions = 0;
    Platform::SetMessageBoxHook([&](const std::string&, const std::string&, int, Platform::TMsgKind) {
        ++questions;
        return int(Platform::mrYes);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package(c.package);
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.InstallPackage());
        if (c.message.ends_with("…"))
            EXPECT_EQ(FUpdater.FState.ErrorMsg.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u)
                << FUpdater.FState.ErrorMsg;
        else
            EXPECT_EQ(FUpdater.FState.ErrorMsg, c.message);
        EXPECT_EQ(Tree(), OldTree);
    }
    Platform::SetMessageBoxHook(nullptr);
    EXPECT_EQ(questions, 0);
}

// A kill at each step of an install; the next run finds the old or the new
// installation complete and nothing else, and then installs as usual.
TEST_F(StagedInstall, KilledInstallsLeaveTheOldOrTheNewInstallation) {
    struct Case {
        const char* step;
        int occurrence;
        bool isNew;  // what the next run finds
    } cases[] = {
        {"install.entry", 1, false},  // the unpack has begun
        {"install.unpacked", 1, false},
        {"install.synced", 1, false},
        {"install.swapped", 1, true},
        {"install.removing", 1, true},  // after the client's start
    };
    auto install = [&] {
        if (FUpdater.InstallPackage()) FUpdater.RemoveOldInstallation();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove_all(FBase + "/client");
        WriteFile(FBase + "/client/old/version.txt", "old");
        WriteFile(FBase + "/client/client", "old client");
        Package(NewVersion());
        ASSERT_TRUE(KilledAt(c.step, install, c.occurrence));
        EXPECT_NE(Tree(), c.isNew ? NewTree : OldTree) << "leftovers are expected before recovery";
        RemoveLeftovers(RecoverInstallations(FBase));
        EXPECT_EQ(Tree(), c.isNew ? NewTree : OldTree);
        ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
        FUpdater.RemoveOldInstallation();
        EXPECT_EQ(Tree(), NewTree);
    }
}

TEST_F(StagedInstall, AnInstallationFolderThatIsALinkIsReplacedNotFollowed) {
    // An administrator's link to a folder elsewhere: its target is never emptied.
    if (!LinksCanBeMade(FRoot)) GTEST_SKIP() << NoLinksHere;
    fs::remove_all(FBase + "/client");
    WriteFile(FRoot / "elsewhere/keep.txt", "kept");
    fs::create_directory_symlink(FRoot / "elsewhere", FBase + "/client");
    Package(NewVersion());
    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
    FUpdater.RemoveOldInstallation();
    EXPECT_EQ(Tree(), NewTree);
    EXPECT_EQ(ReadFileBytes(FRoot / "elsewhere/keep.txt"), "kept");
}

// The detached removal is Linux's: Windows removes the old installation in
// process (its kill cases are update-test's).
#ifndef _WIN32
// The old installation's trash, as the program folder holds it.
std::vector<std::string> TrashIn(const std::string& folder) {
    std::vector<std::string> trash;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".client.trash-")) trash.push_back(e.path().string());
    return trash;
}

// The removal after the client's start runs in a detached process: the
// updater is done at once, the old tree goes meanwhile; an old installation
// that was a link goes at once, in the updater, its target kept.
TEST_F(StagedInstall, TheHandedOverRemovalEndsTheOldInstallationInAnotherProcess) {
    FUpdater.FSettings.RemoverCommand = {TEST_REMOVER_PATH, FBase};
    WriteFile(FRoot / "elsewhere/keep.txt", "kept");
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a folder");
        fs::remove_all(FBase + "/client");
        if (link)
            fs::create_directory_symlink(FRoot / "elsewhere", FBase + "/client");
        else
            WriteFile(FBase + "/client/old/version.txt", "old");
        Package(NewVersion());
        ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
        EXPECT_EQ(FUpdater.RemoveOldInstallation(), "");
        if (link) {
            EXPECT_EQ(Tree(), NewTree) << "a link needs no other process";
        }
        // Not a time limit: a remover that never ends must not hang the suite.
        for (int i = 0; i < 6000 && !TrashIn(FBase).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Tree(), NewTree);
    }
    EXPECT_EQ(ReadFileBytes(FRoot / "elsewhere/keep.txt"), "kept");
}

// The detached removal killed half way (its files gone, some folders left):
// what is left is still trash, and the next start finishes it.
TEST_F(StagedInstall, AHandedOverRemovalCutByAKillIsFinishedByTheNextStart) {
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 80; ++f)
            WriteFile(FBase + "/client/d" + std::to_string(d) + "/sub/f" + std::to_string(f), "old");
    Package(NewVersion());
    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
    const std::vector<std::string> trash = TrashIn(FBase);
    ASSERT_EQ(trash.size(), 1u);
    ASSERT_TRUE(KilledAt(
        "remove.folder", [&] { RemoveHandedOver(FBase, trash); }, 3));
    ASSERT_TRUE(fs::is_directory(trash[0])) << "the kill came too late to cut anything";
    EXPECT_EQ(TrashIn(FBase), trash);
    RemoveLeftovers(RecoverInstallations(FBase));
    EXPECT_EQ(Tree(), NewTree);
}

// Exit code of work run in a child: the removal lowers its own priority,
// which the test process must keep.
int InChild(const std::function<int()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(work());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The detached removal takes paths from a command line: it removes only the
// updater's own trash directly in the program folder, and in it links go
// as links. Everything else named to it stays as it was.
TEST_F(StagedInstall, TheHandedOverRemovalTouchesNothingButTheOldTree) {
    WriteFile(FRoot / "outside/keep.txt", "kept");
    WriteFile(FRoot / "outside.txt", "kept");
    struct Case {
        const char* why;
        std::string path;
    } refused[] = {
        {"a link named as trash", FBase + "/.client.trash-7-2"},
        {"a plain file named as trash", FBase + "/.client.trash-7-3"},
        {"a staging folder of a running update", FBase + "/.client.new-7-4"},
        {"trash kept for an administrator", FBase + "/.client.kept-7-5"},
        {"the installation itself", FBase + "/client"},
        {"trash outside the program folder", FRoot / ".client.trash-7-6"},
        {"a path through another folder", FBase + "/client/../.client.trash-7-7"},
        {"a path ending in a separator", FBase + "/.client.trash-7-8/"},
        {"nothing at all", FBase + "/.client.trash-7-9"},
    };
    fs::create_directory_symlink(FRoot / "outside", FBase + "/.client.trash-7-2");
    WriteFile(FBase + "/.client.trash-7-3", "a file");
    WriteFile(FBase + "/.client.new-7-4/client", "staged");
    WriteFile(FBase + "/.client.kept-7-5/immutable", "kept");
    WriteFile(FRoot / ".client.trash-7-6/file", "not ours");
    WriteFile(FBase + "/.client.trash-7-7/file", "named by way of client/..");
    WriteFile(FBase + "/.client.trash-7-8/file", "named with a slash");
    const std::vector<std::string> expected = Tree();
    const std::string trash = FBase + "/.client.trash-7-1";
    WriteFile(trash + "/old/version.txt", "old");
    fs::create_directory_symlink(FRoot / "outside", trash + "/old/folder-link");
    fs::create_symlink(FRoot / "outside.txt", trash + "/file-link");
    std::vector<std::string> paths = {trash};
    for (const Case& c : refused) paths.push_back(c.path);

    EXPECT_EQ(InChild([&] { return RemoveHandedOver(FBase, paths); }), int(std::size(refused)));
    EXPECT_EQ(Tree(), expected);
    EXPECT_EQ(ReadFileBytes(FRoot / "outside/keep.txt"), "kept");
    EXPECT_EQ(ReadFileBytes(FRoot / "outside.txt"), "kept");
    EXPECT_EQ(ReadFileBytes(FRoot / ".client.trash-7-6/file"), "not ours");
}

#endif

// A small file system that the package does not fit on beside the old
// installation: the unpack says so, and the old installation stays.
TEST(StagedInstallFullDisk, AFullDiskSaysSoAndKeepsTheOldInstallation) {
    TempDir dir;
    SmallDisk disk(dir.Path(), "1m");
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    const std::string& mnt = disk.Path();
    {
        RecordingView view;
        FakeDialog dialog;
        TUpdater updater(view, dialog);
        updater.FSettings.ProgramPath = mnt + "/app/AutoUpdate";
        updater.InitFolders();
        updater.FState.VersionInfo = {"client", "client.zip", "", "client", "pkgs"};
        updater.FState.PackageFile = dir / "client.zip";
        fs::create_directories(mnt + "/app/client");
        std::ofstream(mnt + "/app/client/client") << "old client";
        ZipWriter w;
        w.Add(ZipWriter::Stored("client", "#!new client"));
        w.Add(ZipWriter::Deflated("data/big.bin", std::string(2 << 20, 'x')));
        w.WriteTo(updater.FState.PackageFile);

        EXPECT_FALSE(updater.InstallPackage());
        EXPECT_EQ(updater.FState.ErrorMsg.rfind("安装数据解包失败！磁盘空间不足：" + mnt + "/app/.client.new-", 0), 0u)
            << updater.FState.ErrorMsg;
        EXPECT_EQ(SortedEntries(mnt + "/app"), std::vector<std::string>{"client"});
        EXPECT_EQ(ReadFileBytes(mnt + "/app/client/client"), "old client");
    }
}

}  // namespace
