// Built into AutoUpdateDemo.exe only: where AUTOUPDATE_SCREENSHOTS names a
// folder, each window is saved there at each stage of the run as
// window-NN-<phase>.png, so that a run without a display can be looked at.

#include <cstdlib>
#include <memory>
#include <string>

#include "FormMain.h"
#include "IniSettings.h"
#include "Snapshot.h"
#include "WatchWindows.h"

void WatchWindows(TFormMain& form, TWin32SettingsDialog& dialog) {
    const wchar_t* folder = _wgetenv(L"AUTOUPDATE_SCREENSHOTS");
    if (!folder || !*folder)
        return;
    static TPhaseCamera camera{std::wstring(folder)};
    camera.Watch(form);
    dialog.OnCreate = [](TfrmSetServer& d) { camera.Watch(d); };
}
