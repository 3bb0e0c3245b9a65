/*
 * Lets tests check what reached the windows and in what order: RecordingView turns each call into
 * one text in Events, and FakeDialog gives an answer set beforehand.
 */
#pragma once

// Recording stand-ins for the windows.

#include <string>
#include <vector>

#include "UpdateView.h"

class RecordingView : public IUpdateView {
public:
    void SetHintText(const std::string& text) override { Events.push_back("text:" + text); }
    void SetProgress(int value) override {
        Events.push_back("progress:" + std::to_string(value));
        Progress.push_back(value);
    }
    void SetPhase(TUpdatePhase phase) override {
        // Indexed by the enum's number, so the order here must follow TUpdatePhase.
        static constexpr const char* Names[] = {"download", "install", "launch", "done"};
        Events.push_back(std::string("phase:") + Names[int(phase)]);
    }
    void ShowFailure(const std::string& message) override { Events.push_back("failure:" + message); }
    void EndProgram() override { Events.push_back("end"); }

    std::vector<std::string> Events;
    std::vector<int> Progress;
};

class FakeDialog : public ISettingsDialog {
public:
    bool Execute(const std::string& cfgFile, std::string& launchText) override {
        ++Shown;
        SeenCfgFile = cfgFile;
        // A refused dialog still counts as shown but leaves the caller's launchText as it was.
        if (!Confirm) return false;
        launchText = LaunchText;
        return true;
    }
    bool Confirm = false;
    std::string LaunchText;
    int Shown = 0;
    std::string SeenCfgFile;
};
