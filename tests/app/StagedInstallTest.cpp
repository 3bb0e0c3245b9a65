// The installation is replaced as a whole, or not at all: every entry comes
// out verified into a staging folder before it takes the installation's
// place, and a run killed at any step leaves the old or the new installation.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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
