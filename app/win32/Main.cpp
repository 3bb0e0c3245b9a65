// AutoUpdate.exe: brings the exam client up to the proctor machine's version,
// starts it and ends.

#include <cstdio>
#include <string>
#include <vector>

#include "FormMain.h"
#include "Helpers.h"
#include "Hooks.h"
#include "IniSettings.h"
#include "Messages.h"
#include "Platform.h"
#include "Updater.h"
#include "WatchWindows.h"
#include "Wide.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

namespace {

constexpr const wchar_t* UsageText =
    L"用法：AutoUpdate <升级描述文件的URL> <考试机程序的参数>...\r\n"
    L"例如：AutoUpdate http://192.168.1.10/upgrade.ini -n 192.168.1.10:3398\r\n";

// The arguments after the program's own name, by Windows' quoting rules.
std::vector<std::string> CommandLineArgs() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i)
        args.push_back(U8(argv[i]));
    LocalFree(argv);
    return args;
}

// A window program has no console of its own: the usage goes to the one it
// was started from, if any.
void PrintUsage() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (!WriteConsoleW(err, UsageText, DWORD(wcslen(UsageText)), &written, nullptr)) {
        const std::string bytes = U8(UsageText);
        WriteFile(err, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    }
    FreeConsole();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // A second copy leaves everything to the first: no window, no file touched.
    // The program folder's lock keeps out a copy of another account, whose
    // clean-up would take this one's staging folder.
    if (!Platform::AcquireInstanceLock("RunTarnwhistOnlyOnce") ||
        !Platform::AcquireFolderLock(ExtractFilePath(Platform::ProgramPath())))
        return 0;
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    // The folder dialog wants a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    const std::vector<std::string> args = CommandLineArgs();
    TFormMain form;
    TWin32SettingsDialog dialog(form.Handle());
    TUpdater updater(form, dialog);
    InstallWin32Hooks(form.Handle());
    WatchWindows(form, dialog);
    form.OnQuit = [] { RequestQuit(); };
    form.OnFormShow = [&] {
        // The settings, the package cache and the client all live in the
        // program folder: an account that cannot write there is told so
        // before anything else (the settings dialog could not save either).
        const std::string appDir = ExtractFilePath(updater.FSettings.ProgramPath);
        if (!Platform::CanWriteDirectory(appDir)) {
            std::string shown = appDir;  // as Windows users write it
            SlashesToBackslashes(shown);
            form.ShowFailure(MsgFolderNotWritable + shown);
            return;
        }
        if (!updater.ReadLaunchArgs(args)) {
            form.Quit(updater.FLaunch.UsageError ? TFormMain::ExitUsage : TFormMain::ExitNotStarted);
            return;
        }
        updater.InitFolders();
        updater.WriteRunError(false);
        form.StartRunTimer();
    };
    form.OnRunTimer = [&] { updater.RunTimer(); };

    form.Show();
    if (!form.EndRequested()) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (IsDialogMessageW(form.Handle(), &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    RemoveWin32Hooks();
    if (form.ExitCode() == TFormMain::ExitUsage)
        PrintUsage();
    CoUninitialize();
    return form.ExitCode();
}
