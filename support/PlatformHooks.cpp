/*
 * Routes requests for message pumping, message boxes and file or folder dialogs to callbacks the
 * host has set, and reports marked steps to another. Each callback lives in a function-local
 * static, which the setter and the caller reach through the same accessor. Without a callback the
 * requests still answer: nothing pumped, nothing chosen, or the message on stderr. No lock guards
 * the callbacks, so they must be set before other threads use them.
 */
#include "Platform.h"

// The parts of the platform door that call no OS: marked steps and the host's hooks.

#include <cstdio>

namespace Platform {

namespace {

// A local static is built at first use, so a hook can be set even while other files' globals are
// still being constructed.
TMessagePumpHook& PumpHook() {
    static TMessagePumpHook hook;
    return hook;
}
TMessageBoxHook& BoxHook() {
    static TMessageBoxHook hook;
    return hook;
}
TFileDialogHook& FileHook() {
    static TFileDialogHook hook;
    return hook;
}
TFolderDialogHook& FolderHook() {
    static TFolderDialogHook hook;
    return hook;
}

}  // namespace

// ---- marked steps ---------------------------------------------------------

namespace {
TStepHook& StepHook() {
    static TStepHook hook;
    return hook;
}
}  // namespace

void SetStepHook(TStepHook hook) { StepHook() = std::move(hook); }

// Costs one test when no hook is set.
void ReachedStep(std::string_view step) {
    if (StepHook()) StepHook()(step);
}

// ---- host hooks ---------------------------------------------------------

void SetMessagePumpHook(TMessagePumpHook hook) { PumpHook() = std::move(hook); }
void SetMessageBoxHook(TMessageBoxHook hook) { BoxHook() = std::move(hook); }
void SetFileDialogHook(TFileDialogHook hook) { FileHook() = std::move(hook); }
void SetFolderDialogHook(TFolderDialogHook hook) { FolderHook() = std::move(hook); }

bool PumpMessages() { return PumpHook() ? PumpHook()() : false; }

int MessageBox(const std::string& text, const std::string& caption, int buttons, TMsgKind kind) {
    if (BoxHook()) return BoxHook()(text, caption, buttons, kind);
    std::fprintf(stderr, "%s%s%s\n", caption.c_str(), caption.empty() ? "" : ": ", text.c_str());
    // With nobody to ask, the cautious button is answered: OK if it is the only one, otherwise
    // Cancel or No.
    switch (buttons) {
    case mbOK: return mrOK;
    case mbOKCancel: return mrCancel;
    default: return mrNo;
    }
}

bool FileOpenDialog(const std::string& title, const std::string& filter,
                    const std::string& initialDir, std::string& fileName) {
    return FileHook() ? FileHook()(title, filter, initialDir, fileName) : false;
}

bool FolderDialog(const std::string& title, std::string& folder) {
    return FolderHook() ? FolderHook()(title, folder) : false;
}

}  // namespace Platform
