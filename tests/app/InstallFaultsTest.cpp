// Faults of the install step that could leave a workstation without a
// client or retrying forever: a kill during the swap, an old installation
// that nobody may delete, and the paths its messages show.

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppFakes.h"
#include "HttpServer.h"
#include "InstallFolder.h"
#include "KillAt.h"
#include "Md5.h"
#include "Platform.h"
#include "TempDir.h"
#include "Updater.h"
#include "ZipWriter.h"

namespace {

namespace fs = std::filesystem;

// The old version installed in app/client, a package of the new one beside.
class InstallFaults : public testing::Test {
protected:
    InstallFaults() : FUpdater(FView, FDialog) {
        FBase = FRoot / "app";
        FUpdater.FSettings.ProgramPath = FBase + "/AutoUpdate";
        FUpdater.InitFolders();
        FUpdater.FState.VersionInfo = {"client", "client.zip", "", "client", "pkgs"};
        FUpdater.FState.PackageFile = FRoot / "client.zip";
        InstallOld();
        ZipWriter w;
        w.Add(ZipWriter::Stored("client", "#!new client"));
        w.Add(ZipWriter::Deflated("data/version.txt", "new"));
        w.WriteTo(FUpdater.FState.PackageFile);
    }
    void InstallOld() const {
        fs::remove_all(FBase + "/client");
        fs::create_directories(FBase + "/client/old");
        std::ofstream(FBase + "/client/client") << "old client";
        std::ofstream(FBase + "/client/old/version.txt") << "old";
    }
    // What stands at path: "" when nothing, else its files with their bytes.
    static std::string TreeAt(const std::string& path) {
        if (!fs::exists(fs::symlink_status(path))) return "";
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(path))
            if (e.is_regular_file()) files.push_back(fs::relative(e.path(), path).generic_string() + "=" + ReadFileBytes(e.path()));
        std::sort(files.begin(), files.end());
        std::string out;
        for (const std::string& f : files) out += f + ";";
        return out;
    }
    std::vector<std::string> Beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(FBase)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    const std::string OldTree = "client=old client;old/version.txt=old;";
    const std::string NewTree = "client=#!new client;data/version.txt=new;";

    TempDir FRoot;
    std::string FBase;
    // Made only where a test needs it, and before the updater is used: it
    // outlives the updater's connections, and the tests that fork have no
    // server thread.
    std::optional<HttpServer> FServer;
    RecordingView FView;
    FakeDialog FDialog;
    TUpdater FUpdater;
};

// Whatever step a kill hits, the installation's name holds the old or the
// new tree before any recovery has run: no moment of the swap leaves none.
TEST_F(InstallFaults, AKillAtAnyStepLeavesAWholeInstallationWithoutRecovery) {
    struct Case {
        const char* step;
        bool isNew;
    } cases[] = {
        {"install.unpacked", false},
        {"install.synced", false},
        {"install.swapped", true},
        {"install.removing", true},
    };
    auto install = [&] {
        if (FUpdater.InstallPackage()) FUpdater.RemoveOldInstallation();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        InstallOld();
        ASSERT_TRUE(KilledAt(c.step, install));
        EXPECT_EQ(TreeAt(FBase + "/client"), c.isNew ? NewTree : OldTree);
        RemoveLeftovers(RecoverInstallations(FBase));
        EXPECT_EQ(TreeAt(FBase + "/client"), c.isNew ? NewTree : OldTree);
        EXPECT_EQ(Beside(), std::vector<std::string>{"client"});
    }
    // The two-step swap's middle is never reached where the file system
    // exchanges; Windows has no exchange, and the next run puts the old one back.
    InstallOld();
#ifdef _WIN32
    EXPECT_TRUE(KilledAt("install.moved-aside", install));
    EXPECT_EQ(TreeAt(FBase + "/client"), "");
    RemoveLeftovers(RecoverInstallations(FBase));
    EXPECT_EQ(TreeAt(FBase + "/client"), OldTree);
#else
    EXPECT_FALSE(KilledAt("install.moved-aside", install));
    EXPECT_EQ(TreeAt(FBase + "/client"), NewTree);
#endif
    EXPECT_EQ(Beside(), std::vector<std::string>{"client"});
}

// Where the file system cannot exchange, the swap is two renames; what a kill
// between or after them leaves, the next run turns into one installation.
TEST_F(InstallFaults, AfterACutTwoStepSwapTheNextRunLeavesOneInstallation) {
    struct Case {
        const char* name;
        bool secondRenameDone;
        bool isNew;
    } cases[] = {
        {"BetweenTheRenames", false, false},
        {"AfterTheRenames", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallOld();
        const std::string staging = FBase + "/.client.new-99-1";
        fs::create_directories(staging + "/data");
        std::ofstream(staging + "/client") << "#!new client";
        std::ofstream(staging + "/data/version.txt") << "new";
        fs::rename(FBase + "/client", FBase + "/.client.old-99-2");
        if (c.secondRenameDone) fs::rename(staging, FBase + "/client");
        RemoveLeftovers(RecoverInstallations(FBase));
        EXPECT_EQ(TreeAt(FBase + "/client"), c.isNew ? NewTree : OldTree);
        EXPECT_EQ(Beside(), std::vector<std::string>{"client"});
    }
}

#ifndef _WIN32
// Sets or clears the immutable flag; false where the file system has none.
bool SetImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// Clears the flag below root on every way out, so that the folder can go.
struct ImmutableGuard {
    std::string Root;
    ~ImmutableGuard() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(Root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) SetImmutable(it->path(), false);
    }
};
#endif

// chattr +i on a file of the old installation: two whole runs against a
// server; the first says so once and keeps that trash aside, the second
// neither retries it nor says it again.
TEST_F(InstallFaults, AnOldInstallationNobodyMayDeleteIsKeptAndToldOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no immutable flag (a file held open is update-test's case)";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
    ImmutableGuard guard{FRoot.Path()};
    if (!SetImmutable(FBase + "/client/old/version.txt", true))
        GTEST_SKIP() << "this file system has no immutable flag: " << Platform::LastErrorText();
    ZipWriter w;
    w.Add(ZipWriter::Stored("client", "#!/bin/sh\nexit 0\n"));
    w.Add(ZipWriter::Deflated("data/version.txt", "new"));
    const std::string zip = FRoot / "served.zip";
    w.WriteTo(zip);
    FServer.emplace();
    FServer->Serve("/client.zip", ReadFileBytes(zip));
    FServer->Serve("/upgrade.ini",
                  "[settings]\nname=client\nzip=client.zip\nmd5=" + TMd5::MD5File(zip) + "\nexe=client\ndir=pkgs\n");
    std::vector<std::string> boxes;
    Platform::SetMessageBoxHook([&](const std::string& text, const std::string&, int, Platform::TMsgKind) {
        boxes.push_back(text);
        return int(Platform::mrOK);
    });
    struct TUnhook {
        ~TUnhook() { Platform::SetMessageBoxHook(nullptr); }
    } unhook;
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const std::string& name : Beside())
            if (name.starts_with(".client.")) names.push_back(name);
        return names;
    };
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(FUpdater.ReadLaunchArgs({FServer->Url("/upgrade.ini"), "-n", "127.0.0.1:3398"}));
        FUpdater.InitFolders();
        FUpdater.RunTimer();
        EXPECT_EQ(FView.Events.back(), "end") << FUpdater.FState.ErrorMsg;
        EXPECT_EQ(TreeAt(FBase + "/client"), "client=#!/bin/sh\nexit 0\n;data/version.txt=new;");
        const std::vector<std::string> kept = leftovers();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].rfind(".client.kept-", 0), 0u) << kept[0];
        EXPECT_EQ(TreeAt(FBase + "/" + kept[0]), "old/version.txt=old;");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "旧安装文件夹中有被设为不可更改的文件，以后不再尝试删除，请管理员解除后手动删除：" + FBase +
                                "/" + kept[0]);
    }
#endif
}

// The same trash handed to the detached removal: that process has no window
// to say so, so it leaves what resists as trash, and the next start keeps it
// and says so, once.
TEST_F(InstallFaults, AnOldInstallationNobodyMayDeleteHandedOverIsToldByTheNextStart) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no immutable flag, and removes the old installation in process";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
    ImmutableGuard guard{FRoot.Path()};
    if (!SetImmutable(FBase + "/client/old/version.txt", true))
        GTEST_SKIP() << "this file system has no immutable flag: " << Platform::LastErrorText();
    FUpdater.FSettings.RemoverCommand = {TEST_REMOVER_PATH, FBase};
    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(FUpdater.RemoveOldInstallation(), "");
    std::vector<std::string> trash;
    // Not a time limit: a remover that never ends must not hang the suite.
    for (int i = 0; i < 6000; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        trash = Beside();
        std::erase_if(trash, [](const std::string& n) { return !n.starts_with(".client."); });
        if (trash.size() == 1 && TreeAt(FBase + "/" + trash[0]) == "old/version.txt=old;" &&
            !fs::exists(FBase + "/" + trash[0] + "/client"))
            break;
    }
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_TRUE(trash[0].starts_with(".client.trash-")) << trash[0];
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const std::string told = RemoveLeftovers(RecoverInstallations(FBase));
        const std::vector<std::string> names = Beside();
        ASSERT_EQ(names.size(), 2u);  // the kept trash and the installation
        EXPECT_TRUE(names[0].starts_with(".client.kept-")) << names[0];
        EXPECT_EQ(told, run == 1 ? "旧安装文件夹中有被设为不可更改的文件，以后不再尝试删除，请管理员解除后手动删除：" +
                                       FBase + "/" + names[0]
                                 : "");
    }
#endif
}

// A Windows descriptor's "bin\client" is shown as the path it is here.
TEST_F(InstallFaults, MessagesShowEntryPathsWithThePlatformSeparator) {
    FUpdater.FState.VersionInfo.exe = "bin\\client";
    EXPECT_FALSE(FUpdater.InstallPackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "错误：没有找到" + Shown("bin/client"));
    EXPECT_EQ(TreeAt(FBase + "/client"), OldTree);
}

}  // namespace
