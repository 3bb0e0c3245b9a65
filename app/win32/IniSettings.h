#pragma once

// The settings dialog over the settings file: the store that reads and
// writes [server] of AutoUpdateCfg.ini, and the dialog step of the update.

#include <functional>
#include <string>

#include <windows.h>

#include "SetServer.h"
#include "UpdateView.h"

class TIniSettingsStore : public ISettingsStore {
public:
    explicit TIniSettingsStore(std::string cfgFile) : FCfgFile(std::move(cfgFile)) {}
    TServerFields Load() override;
    void Save(const TServerFields& fields) override;

private:
    std::string FCfgFile;
};

// Runs TfrmSetServer modally for the update sequence.
class TWin32SettingsDialog : public ISettingsDialog {
public:
    explicit TWin32SettingsDialog(HWND owner) : FOwner(owner) {}
    bool Execute(const std::string& cfgFile, std::string& launchText) override;
    // Each dialog before it shows (the demo build watches it).
    std::function<void(TfrmSetServer& dialog)> OnCreate;

private:
    HWND FOwner;
};
