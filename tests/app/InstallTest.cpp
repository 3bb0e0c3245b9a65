#include "Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as the HTTP server's header needs
#include <windows.h>
#endif

#include "HttpServer.h"
#include "IniFile.h"
#include "Md5.h"
#include "Platform.h"
#include "TempDir.h"
#include "UpdaterFixture.h"
#include "ZipWriter.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Wine cannot start Info-ZIP's zip: the tests' own writer packs, every
// folder an entry of its own as zip -r writes it.
bool HaveZipTool() { return true; }

void Pack(const std::string& stage, const std::string& zipFile) {
    ZipWriter w;
    const fs::path root = FsPath(stage);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::u8string rel = fs::relative(it->path(), root).generic_u8string();
        const std::string name(rel.begin(), rel.end());
        if (it->is_directory())
            w.Add(ZipWriter::Folder(name + "/"));
        else
            w.Add(ZipWriter::Deflated(name, ReadFileBytes(it->path()))).flags |= 0x0800;
    }
    w.WriteTo(zipFile);
}
#else
bool HaveZipTool() { return std::system("zip -v >/dev/null 2>&1") == 0; }

// Packs everything below stage into zipFile with Info-ZIP's zip.
void Pack(const std::string& stage, const std::string& zipFile) {
    std::string cmd = "cd '" + stage + "' && zip -qr -X '" + zipFile + "' .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
#endif

// Puts the test client into stage as name, without execute bits as a package
// made on Windows would have it.
void AddClient(const std::string& stage, const std::string& name) {
    fs::create_directories(fs::path(stage + "/" + name).parent_path());
    fs::copy_file(FsPath(TEST_CLIENT_PATH), FsPath(stage + "/" + name), fs::copy_options::overwrite_existing);
    fs::permissions(FsPath(stage + "/" + name), fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
}

// The started client writes its arguments asynchronously.
std::string WaitForFile(const std::string& path, const std::string& expected) {
    // Compares the whole content, not just existence, because a poll can catch the file half
    // written. It gives up after 500 rounds of 10 ms, about 5 seconds, and returns the last
    // content read, so the caller's EXPECT_EQ prints what was really there.
    std::string got;
    for (int i = 0; i < 500; ++i) {
        got = ReadFileBytes(path);
        if (got == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

// A package packed by Info-ZIP from stage/, installed into app/client.
class InstallTest : public ServedUpdaterFixture {
protected:
    InstallTest() {
        Platform::CreateDir(FRoot / "stage");
        FUpdater.FState.VersionInfo = {"client", "client.zip", "", "client", "pkgs"};
        FUpdater.FState.PackageFile = FRoot / "client.zip";
    }
    void SetUp() override {
        if (!HaveZipTool()) GTEST_SKIP() << "Info-ZIP zip is not installed";
    }
    std::string Stage(std::string_view rel) const { return FRoot / ("stage/" + std::string(rel)); }
};

TEST_F(InstallTest, ReplacesTheInstallationAndStartsTheClient) {
    FRoot.Write("app/client/stale.dll", "old");
    FRoot.Write("app/client/old/sub/x", "old");
    AddClient(Stage(""), "client");
    FRoot.Write("stage/data/lang/zh.txt", "考试");
    fs::create_directories(Stage("logs"));
    Pack(Stage(""), FUpdater.FState.PackageFile);

    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(SortedEntries(App("client")), (std::vector<std::string>{"client", "data", "logs"}));
    EXPECT_EQ(ReadFileBytes(App("client/data/lang/zh.txt")), "考试");
    EXPECT_TRUE(Platform::DirectoryExists(App("client/logs")));

    ASSERT_TRUE(FUpdater.LaunchClient()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(WaitForFile(App("client/args.txt"), "-n\n127.0.0.1:3398\n"), "-n\n127.0.0.1:3398\n");
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "");
}

TEST_F(InstallTest, ClientArgumentsAreSplitAtSpaces) {
    AddClient(Stage(""), "bin/client");
    Pack(Stage(""), FUpdater.FState.PackageFile);
    FUpdater.FState.VersionInfo.exe = "bin\\client";  // as a Windows descriptor writes it
    FUpdater.FLaunch.ClientArgs = "-n  a:1 two words";
    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
    ASSERT_TRUE(FUpdater.LaunchClient()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(WaitForFile(App("client/bin/args.txt"), "-n\na:1\ntwo\nwords\n"), "-n\na:1\ntwo\nwords\n");
}

TEST_F(InstallTest, UnusablePackagesFailToUnpack) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        // An end-of-central-directory record and nothing else: no entries.
        {"EmptyArchive", std::string("PK\x05\x06", 4) + std::string(18, '\0')},
        {"NotAnArchive", "this is not a zip file at all"},
        {"Missing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(FUpdater.FState.PackageFile);
        if (*c.name != 'M') FRoot.Write("client.zip", c.bytes);
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.InstallPackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, "安装数据解包失败！");
        // No installation was there, and none half made is left.
        EXPECT_TRUE(SortedEntries(App("")).empty());
    }
}

// The engine goes on past an entry it leaves out; the installation would
// still be broken.
TEST_F(InstallTest, PackagesWithAnEntryLeftOutFailToUnpack) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"OneEntryCorrupt",
         [] {
             ZipWriter w;
             w.Add(ZipWriter::Stored("client", "#!/bin/sh\n"));
             auto& bad = w.Add(ZipWriter::Deflated("data.bin", std::string(5000, 'x')));
             bad.data[0] = char(0xFF);
             return w.Build();
         }(),
         "安装数据解包失败！文件已损坏：data.bin"},
        // Entries the directory named may be missing from the rebuilt one.
        {"DirectoryThatLies",
         [] {
             ZipWriter w;
             w.Add(ZipWriter::Stored("client", "#!/bin/sh\n"));
             w.duplicateCentral = {0};
             return w.Build();
         }(),
         "安装数据解包失败！"},
        {"LinkLeadingOut",
         [] {
             ZipWriter w;
             w.Add(ZipWriter::Stored("client", "#!/bin/sh\n"));
             ZipWriter::Entry& link = w.Add(ZipWriter::Stored("lib.so", "../../etc/passwd"));
             link.externalAttributes = 0xA1FF0000;
             return w.Build();
         }(),
         "安装数据解包失败！lib.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FRoot.Write("client.zip", c.bytes);
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.InstallPackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, c.message);
        EXPECT_TRUE(SortedEntries(App("")).empty());
    }
}

TEST_F(InstallTest, LinksInsideThePackageBecomeLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "link entries are not made on Windows (WindowsNames tests their skipping)";
#endif
    ZipWriter w;
    w.Add(ZipWriter::Stored("client", "#!/bin/sh\n"));
    w.Add(ZipWriter::Stored("lib/libx.so.1", "library"));
    ZipWriter::Entry& link = w.Add(ZipWriter::Stored("lib/libx.so", "libx.so.1"));
    link.externalAttributes = 0xA1FF0000;  // lrwxrwxrwx
    w.WriteTo(FUpdater.FState.PackageFile);
    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_TRUE(fs::is_symlink(App("client/lib/libx.so")));
    EXPECT_EQ(ReadFileBytes(App("client/lib/libx.so")), "library");
}

TEST_F(InstallTest, InstallationFolderThatCannotBeCreated) {
    AddClient(Stage(""), "client");
    Pack(Stage(""), FUpdater.FState.PackageFile);
    FUpdater.FSettings.InstallBase = FRoot / "missing";
    EXPECT_FALSE(FUpdater.InstallPackage());
    const std::string& msg = FUpdater.FState.ErrorMsg;
    EXPECT_EQ(msg.rfind("无法创建文件夹 " + Shown(FRoot / "missing/.client.new-"), 0), 0u) << msg;
    EXPECT_TRUE(msg.ends_with("：路径不存在")) << msg;
    EXPECT_FALSE(Platform::PathExists(FRoot / "missing"));
}

TEST_F(InstallTest, PackageWithoutTheClientKeepsTheOldInstallation) {
    FRoot.Write("app/client/client", "the installed client");
    FRoot.Write("stage/readme.txt", "no client here");
    Pack(Stage(""), FUpdater.FState.PackageFile);
    EXPECT_FALSE(FUpdater.InstallPackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "错误：没有找到client");
    EXPECT_EQ(SortedEntries(App("")), std::vector<std::string>{"client"});
    EXPECT_EQ(SortedEntries(App("client")), std::vector<std::string>{"client"});
}

TEST_F(InstallTest, ClientThatCannotStartIsReported) {
    FRoot.Write("stage/client", "#!/nonexistent/interpreter\n");
    Pack(Stage(""), FUpdater.FState.PackageFile);
    ASSERT_TRUE(FUpdater.InstallPackage());
    EXPECT_FALSE(FUpdater.LaunchClient());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "错误：无法启动client");
}

TEST_F(InstallTest, StartedClientEndsTheRunDespiteAnEarlierNote) {
    // The settings file cannot be written: remembering the package folder
    // leaves its error text behind, and the run goes on to start the client.
    AddClient(Stage(""), "client");
    std::string zipFile = FRoot / "served.zip";
    Pack(Stage(""), zipFile);
    FServer.Serve("/exam/upgrade.ini", "[settings]\nname=client\nzip=client.zip\nmd5=" +
                                           TMd5::MD5File(zipFile) + "\nexe=client\ndir=pkgs\n");
    FServer.Serve("/exam/client.zip", ReadFileBytes(zipFile));
    Platform::CreateDir(FUpdater.FSettings.CfgFile);
    FUpdater.RunTimer();
    EXPECT_EQ(FView.Events.back(), "end");
    for (const std::string& e : FView.Events) EXPECT_NE(e.rfind("failure:", 0), 0u) << e;
    EXPECT_EQ(WaitForFile(App("client/args.txt"), "-n\n127.0.0.1:3398\n"), "-n\n127.0.0.1:3398\n");
}

// The client runs for the whole exam: it must not hold the updater's
// connection to the proctor machine, nor libcurl's own sockets. The server
// is gone before the start, so every socket the client sees is ours.
TEST_F(InstallTest, ClientInheritsNoConnection) {
    AddClient(Stage(""), "client");
    Pack(Stage(""), FUpdater.FState.PackageFile);
    const std::string zipBytes = ReadFileBytes(FUpdater.FState.PackageFile);
    {
        HttpServer server;
        server.Serve("/exam/upgrade.ini", "[settings]\nname=client\nzip=client.zip\nmd5=" +
                                              TMd5::MD5File(FUpdater.FState.PackageFile) +
                                              "\nexe=client\ndir=pkgs\n");
        server.Serve("/exam/client.zip", zipBytes);
        FUpdater.FLaunch.ServerUrl = server.Url("/exam/upgrade.ini");
        FUpdater.FSettings.TempDir = FRoot.Path() + "/";
        ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    }
    ASSERT_TRUE(FUpdater.InstallPackage()) << FUpdater.FState.ErrorMsg;
#ifdef _WIN32
    // An inheritable pipe of ours stands for every handle of the updater: the
    // client writes through the value it is given (TestClient.cpp).
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &sa, 0));
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    _putenv_s("UNZ_PROBE_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(writeEnd)).c_str());
    const auto reached = [&] {
        DWORD waiting = 0;
        ::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr);
        return waiting;
    };
    ASSERT_TRUE(FUpdater.LaunchClient()) << FUpdater.FState.ErrorMsg;
    ASSERT_EQ(WaitForFile(App("client/args.txt"), "-n\n127.0.0.1:3398\n"), "-n\n127.0.0.1:3398\n");
    EXPECT_EQ(reached(), 0u) << "the client holds a handle of the updater's";
    // The probe sees a handle that is inherited.
    std::filesystem::remove(FsPath(App("client/args.txt")));
    std::wstring exe = FsPath(App("client/client")).wstring(), line = L"\"" + exe + L"\" probe";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(reached(), 9u);
    _putenv_s("UNZ_PROBE_HANDLE", "");
    ::CloseHandle(writeEnd);
    ::CloseHandle(readEnd);
#else
    ASSERT_TRUE(FUpdater.LaunchClient()) << FUpdater.FState.ErrorMsg;
    ASSERT_EQ(WaitForFile(App("client/args.txt"), "-n\n127.0.0.1:3398\n"), "-n\n127.0.0.1:3398\n");
    EXPECT_EQ(ReadFileBytes(App("client/sockets.txt")), "");
#endif
}

// The whole run as the program does it, against a real server: arguments,
// the cleared flag, the descriptor, a download, unpacking and the start.
TEST_F(InstallTest, WholeUpdateFromTheCommandLine) {
    HttpServer& server = FServer;
    AddClient(Stage(""), "client");
    std::string data(3 << 20, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) c = char((x = x * 1103515245 + 12345) >> 24);  // incompressible
    FRoot.Write("stage/data/big.bin", data);
    FRoot.Write("stage/data/small.txt", "small");
    std::string zipFile = FRoot / "served.zip";
    Pack(Stage(""), zipFile);
    std::string zipBytes = ReadFileBytes(zipFile);
    server.Route("/exam/upgrade.ini", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "s=1; Path=/");
        res.set_content("[settings]\nname=client\nzip=client.zip\nmd5=" + TMd5::MD5File(zipFile) +
                            "\nexe=client\ndir=pkgs\n",
                        "text/plain");
    });
    server.Serve("/exam/client.zip", zipBytes);
    FRoot.Write("app/AutoUpdateCfg.ini", "[server]\nip=127.0.0.1\nrunError=1\n");
    FRoot.Write("app/client/stale.txt", "old");
    Platform::CreateDir(FRoot / "tmp");

    ASSERT_TRUE(FUpdater.ReadLaunchArgs({server.Url("/exam/upgrade.ini"), "-n", "127.0.0.1:3398"}));
    FUpdater.InitFolders();
    FUpdater.FSettings.TempDir = FRoot / "tmp/";
    FUpdater.WriteRunError(false);
    // The old installation goes only once the client was started.
    std::vector<std::string> atRemoval;
    Platform::SetStepHook([&](std::string_view step) {
        if (step == "install.removing") atRemoval.push_back(FView.Events.back());
    });
    FUpdater.RunTimer();
    Platform::SetStepHook(nullptr);
    EXPECT_EQ(atRemoval, std::vector<std::string>{"phase:done"});

    // Texts, milestones and phases in order; other values only inside their phase.
    std::vector<std::string> milestones;
    int phaseLow = 0, phaseHigh = 10;
    for (const std::string& e : FView.Events) {
        if (e.rfind("progress:", 0) == 0) {
            int v = std::stoi(e.substr(9));
            if (v == 10 || v == 50 || v == 80 || v == 100) {
                milestones.push_back(e);
                phaseLow = v;
                phaseHigh = v == 10 ? 50 : v == 50 ? 80 : 100;
            } else {
                EXPECT_TRUE(v > phaseLow && v < phaseHigh && phaseLow != 80) << e;
            }
        } else {
            milestones.push_back(e);
        }
    }
    EXPECT_EQ(milestones, (std::vector<std::string>{
                              "progress:10", "text:正在下载最新版本...", "phase:download",
                              "text:正在更新安装...", "progress:50", "phase:install",
                              "text:正在启动考试机...", "progress:80", "phase:launch",
                              "progress:100", "phase:done", "end"}));
    auto inside = [&](int low, int high) {
        return std::count_if(FView.Progress.begin(), FView.Progress.end(),
                             [&](int v) { return v > low && v < high; });
    };
    EXPECT_GT(inside(10, 50), 0) << "no progress while downloading";
    EXPECT_GT(inside(50, 80), 0) << "no progress while unpacking";

    EXPECT_EQ(WaitForFile(App("client/args.txt"), "-n\n127.0.0.1:3398\n"), "-n\n127.0.0.1:3398\n");
    EXPECT_EQ(SortedEntries(App("client")),
              (std::vector<std::string>{"args.txt", "client", "data", "sockets.txt"}));
    EXPECT_TRUE(ReadFileBytes(App("client/data/big.bin")) == data);
    EXPECT_TRUE(ReadFileBytes(App("pkgs/client.zip")) == zipBytes);
    EXPECT_EQ(SortedEntries(App("")), (std::vector<std::string>{"AutoUpdateCfg.ini", "client", "pkgs"}));
    TIniFile cfg(FUpdater.FSettings.CfgFile);
    EXPECT_EQ(cfg.ReadString("server", "runError"), "0");
    EXPECT_EQ(cfg.ReadString("server", "ip"), "127.0.0.1");
    EXPECT_EQ(cfg.ReadString("config", "client"), App("pkgs"));
    EXPECT_TRUE(SortedEntries(FRoot / "tmp").empty());
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Cookie, "s=1");
}

}  // namespace
