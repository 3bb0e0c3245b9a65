#pragma once

// What the update sequence may do to the screen, and the one dialog it may
// ask for. The Qt windows implement these; tests use recording fakes.

#include <cstdint>
#include <string>

struct TDescriptor;

// The stages of a run, in the order the sequence reaches them.
enum class TUpdatePhase : std::uint8_t { phDownload, phInstall, phLaunch, phDone };

class IUpdateView {
public:
    virtual ~IUpdateView() = default;
    virtual void SetHintText(const std::string& text) = 0;
    virtual void SetProgress(int value) = 0;  // 0..100
    // A stage has begun; its status text and progress value are already set.
    virtual void SetPhase(TUpdatePhase phase) = 0;
    // The run's descriptor was read and accepted (signed mode: its signature too).
    virtual void SetDescriptor(const TDescriptor& /*descriptor*/) {}
    // The failure display: hint text red, message shown, close button visible.
    virtual void ShowFailure(const std::string& message) = 0;
    // Ask the event loop to stop after the current event.
    virtual void EndProgram() = 0;
};

// The dialog step of GetLaunchText: shows the settings dialog modally over
// the settings file cfgFile. True with the launch text when confirmed (the
// dialog has saved the settings), false when cancelled.
class ISettingsDialog {
public:
    virtual ~ISettingsDialog() = default;
    virtual bool Execute(const std::string& cfgFile, std::string& launchText) = 0;
};
