#pragma once

// The one set-up of the updater's tests: a temporary folder whose app/ is the
// program folder and tmp/ the updater's temporary folder, the recording
// windows, and an updater pointed there with the client's arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "AppFakes.h"
#include "HttpServer.h"
#include "IniFile.h"
#include "TempDir.h"
#include "Updater.h"

// No server and no threads: tests may fork.
class UpdaterFixture : public testing::Test {
protected:
    UpdaterFixture() : FUpdater(FView, FDialog) {
        std::filesystem::create_directories(FRoot / "app");
        std::filesystem::create_directories(FRoot / "tmp");
        FUpdater.FSettings.ProgramPath = FRoot / "app/AutoUpdate";
        FUpdater.InitFolders();
        FUpdater.FSettings.TempDir = FRoot / "tmp/";
        FUpdater.FLaunch.ClientArgs = "-n 127.0.0.1:3398";
        FUpdater.FSettings.RetryDelayMs = 20;
    }

    std::string App(std::string_view rel) const { return FRoot / ("app/" + std::string(rel)); }
    // A value of the settings file, "<none>" when it is not there.
    std::string Settings(std::string_view section, std::string_view key) const {
        return TIniFile(FUpdater.FSettings.CfgFile).ReadString(section, key, "<none>");
    }

    TempDir FRoot;
    RecordingView FView;
    FakeDialog FDialog;
    TUpdater FUpdater;
};

// Constructed before the updater and destroyed after it, so that the server
// outlives the updater's connections.
struct TServerFirst {
    HttpServer FServer;
};

// The same with a server on 127.0.0.1, which the updater asks for
// /exam/upgrade.ini.
class ServedUpdaterFixture : protected TServerFirst, public UpdaterFixture {
protected:
    ServedUpdaterFixture() { FUpdater.FLaunch.ServerUrl = FServer.Url("/exam/upgrade.ini"); }
};
