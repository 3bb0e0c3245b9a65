// Built into AutoUpdateDemo.exe only, for runs without anybody at the screen:
// - AUTOUPDATE_SCREENSHOTS names a folder: each window is saved there at each
//   stage of the run as window-NN-<phase>.png;
// - AUTOUPDATE_FAILURE_FILE names a file: a failure's message is written to it
//   (UTF-8) and the program ends as if its close button had been clicked;
// - AUTOUPDATE_KILL_AT names a marked step: the process ends there at once,
//   as a power cut would end it, so that a test sees what the next run finds.

#include <cstdlib>
#include <memory>
#include <string>

#include "FormMain.h"
#include "IniSettings.h"
#include "Platform.h"
#include "Snapshot.h"
#include "WatchWindows.h"
#include "Wide.h"

namespace {

std::wstring Variable(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? value : L"";
}

}  // namespace

void WatchWindows(TFormMain& form, TWin32SettingsDialog& dialog) {
    static const std::string killAt = U8(Variable(L"AUTOUPDATE_KILL_AT"));
    if (!killAt.empty())
        Platform::SetStepHook([](std::string_view step) {
            if (step == killAt)
                TerminateProcess(GetCurrentProcess(), 137);
        });
    static const std::wstring failureFile = Variable(L"AUTOUPDATE_FAILURE_FILE");
    const std::wstring folder = Variable(L"AUTOUPDATE_SCREENSHOTS");
    static std::unique_ptr<TPhaseCamera> camera;
    if (!folder.empty()) {
        camera = std::make_unique<TPhaseCamera>(folder);
        camera->Watch(form);
        dialog.OnCreate = [](TfrmSetServer& d) { camera->Watch(d); };
    }
    if (failureFile.empty())
        return;
    auto shown = std::move(form.OnShown);
    form.OnShown = [&form, shown](const char* moment) {
        if (shown)
            shown(moment);
        if (std::string(moment) != "failure")
            return;
        const std::string text = U8(form.HintText());
        HANDLE h = CreateFileW(failureFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr);
            CloseHandle(h);
        }
        form.Quit(TFormMain::ExitNotStarted);
    };
}
