// The AutoUpdate program itself, run as a separate process from a folder of
// its own (its settings, package cache and installation live beside it).

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "IniFile.h"
#include "Platform.h"
#include "UiFixture.h"
#include "fixtures/HttpServer.h"
#include "fixtures/TempDir.h"

namespace {

// A copy of the program in dir/app with a private runtime folder for the
// single-instance lock, so runs never meet the developer's own updater.
struct TInstalledProgram {
    explicit TInstalledProgram(const TempDir& dir, const char* build = AUTOUPDATE_PROGRAM)
        : AppDir(dir / "app"), Program(AppDir + "/AutoUpdate"), Runtime(dir / "run") {
        std::filesystem::create_directories(AppDir);
        std::filesystem::create_directories(Runtime);
        std::filesystem::permissions(Runtime, std::filesystem::perms::owner_all);
        std::filesystem::copy_file(build, Program);
        Environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(Runtime));
        Environment.insert("QT_QPA_PLATFORM", "offscreen");
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(AppDir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string AppDir, Program, Runtime;
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
};

int RunProgram(const TInstalledProgram& p, const QStringList& args, int timeoutMs = 20000,
               std::string* errors = nullptr) {
    QProcess process;
    process.setProcessEnvironment(p.Environment);
    process.setProcessChannelMode(errors ? QProcess::SeparateChannels : QProcess::ForwardedChannels);
    process.start(QString::fromStdString(p.Program), args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "AutoUpdate did not end";
        return -1;
    }
    if (errors) *errors = process.readAllStandardError().toStdString();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST(Program, SecondCopyExitsAtOnceTouchingNothing) {
    TempDir dir;
    TInstalledProgram program(dir);
    // This process holds the lock the way a running first copy does.
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(program.Runtime));
    ASSERT_TRUE(Platform::AcquireInstanceLock("RunTarnwhistOnlyOnce"));
    // Without arguments a first copy would open the settings dialog and wait.
    EXPECT_EQ(RunProgram(program, {}, 10000), 0);
    EXPECT_EQ(program.Files(), std::vector<std::string>{"AutoUpdate"});
}

TEST(Program, CopyOfAnotherAccountOnTheSameFolderExitsAtOnce) {
    TempDir dir;
    TInstalledProgram program(dir);
    // A first copy with a runtime folder of its own (another account's)
    // holds only the program folder's lock.
    ASSERT_TRUE(Platform::AcquireFolderLock(program.AppDir));
    EXPECT_EQ(RunProgram(program, {}, 10000), 0);
    EXPECT_EQ(program.Files(), std::vector<std::string>{"AutoUpdate"});
}

TEST(Program, UrlWithoutClientArgumentsPrintsUsageAndFails) {
    TempDir dir;
    TInstalledProgram program(dir);
    std::string errors;
    EXPECT_EQ(RunProgram(program, {"http://127.0.0.1:1/upgrade.ini"}, 10000, &errors), 2);
    EXPECT_EQ(errors.rfind("用法：AutoUpdate <升级描述文件的URL> <考试机程序的参数>...\n", 0), 0u) << errors;
    EXPECT_EQ(program.Files(), std::vector<std::string>{"AutoUpdate"});
}

TEST(Program, UpdatesStartsClientWithItsArgumentsAndEnds) {
    TempDir dir;
    TInstalledProgram program(dir);
    HttpServer server;
    std::string package;
    if (!ServeClientPackage(dir, server, &package))
        GTEST_SKIP() << "the zip tool is not installed";

    // Qt must not take the client's arguments for its own: "-platform bogus"
    // would abort a Qt program, "-reverse" would flip its layout.
    const QStringList clientArgs{"-n", "127.0.0.1:3398", "-platform", "bogus", "-reverse"};
    EXPECT_EQ(RunProgram(program, QStringList{QString::fromStdString(server.Url("/upgrade.ini"))} + clientArgs), 0);

    const std::string argsFile = program.AppDir + "/Client/args.txt";
    for (int i = 0; i < 400 && !std::filesystem::exists(argsFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFileBytes(argsFile), "-n\n127.0.0.1:3398\n-platform\nbogus\n-reverse\n");
    EXPECT_EQ(ReadFileBytes(program.AppDir + "/Client/data/paper.txt"), "questions\n");
    EXPECT_EQ(ReadFileBytes(program.AppDir + "/packages/client.zip"), package);
    EXPECT_EQ(TIniFile(program.AppDir + "/AutoUpdateCfg.ini").ReadString("server", "runError"), "0");
}

// A settings file that cannot be written (a full disk, a folder in its
// place) used to stop every start at an error box; the update goes on.
TEST(Program, UnwritableSettingsDoNotStopTheUpdate) {
    TempDir dir;
    TInstalledProgram program(dir);
    HttpServer server;
    if (!ServeClientPackage(dir, server))
        GTEST_SKIP() << "the zip tool is not installed";
    std::filesystem::create_directories(program.AppDir + "/AutoUpdateCfg.ini");
    EXPECT_EQ(RunProgram(program, {QString::fromStdString(server.Url("/upgrade.ini")), "-n", "x"}), 0);
    EXPECT_EQ(ReadFileBytes(program.AppDir + "/Client/data/paper.txt"), "questions\n");
}

// The demo runs a build of the program that saves the window at each phase
// into the folder that AUTOUPDATE_SCREENSHOTS names; the program itself
// never does.
TEST(Program, OnlyTheDemoBuildPicturesEachPhase) {
    struct Case {
        const char* name;
        const char* build;
        std::vector<std::string> pictures;
    };
    const Case cases[] = {
        {"program", AUTOUPDATE_PROGRAM, {}},
        {"demo build", AUTOUPDATE_DEMO_PROGRAM,
         {"window-01-start.png", "window-02-download.png", "window-03-install.png",
          "window-04-launch.png", "window-05-done.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TInstalledProgram program(dir, c.build);
        HttpServer server;
        if (!ServeClientPackage(dir, server))
            GTEST_SKIP() << "the zip tool is not installed";
        const std::string shots = dir / "shots";
        program.Environment.insert("AUTOUPDATE_SCREENSHOTS", QString::fromStdString(shots));
        EXPECT_EQ(RunProgram(program, {QString::fromStdString(server.Url("/upgrade.ini")), "-n", "x"}), 0);
        std::vector<std::string> pictures;
        if (std::filesystem::exists(shots))
            pictures = SortedEntries(shots);
        EXPECT_EQ(pictures, c.pictures);
        for (const std::string& name : pictures)
            EXPECT_EQ(QImage(QString::fromStdString(shots + "/" + name)).size(), QSize(324, 190)) << name;
    }
}

}  // namespace
