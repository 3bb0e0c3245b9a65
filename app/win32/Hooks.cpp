#include "Hooks.h"

#include <string>

#include "Boxes.h"
#include "Platform.h"
#include "Wide.h"

#include <commdlg.h>
#include <shlobj.h>

namespace {

bool gQuitRequested = false;
HWND gOwner = nullptr;

HWND DialogParent() {
    HWND active = GetActiveWindow();
    return active ? active : gOwner;
}

bool PumpWindowsMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The quit belongs to the outer loop: put it back for it.
            PostQuitMessage(int(msg.wParam));
            gQuitRequested = true;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return gQuitRequested;
}

int AskWindows(const std::string& text, const std::string& caption, int buttons, Platform::TMsgKind kind) {
    using namespace Platform;
    UINT flags = MB_OK;
    switch (buttons) {
    case mbOKCancel: flags = MB_OKCANCEL; break;
    case mbYesNo: flags = MB_YESNO; break;
    case mbYesNoCancel: flags = MB_YESNOCANCEL; break;
    default: break;
    }
    switch (kind) {
    case TMsgKind::mkWarning: flags |= MB_ICONWARNING; break;
    case TMsgKind::mkError: flags |= MB_ICONERROR; break;
    case TMsgKind::mkQuestion: flags |= MB_ICONQUESTION; break;
    case TMsgKind::mkInformation: flags |= MB_ICONINFORMATION; break;
    }
    switch (ChineseMessageBox(DialogParent(), W(text), W(caption), flags)) {
    case IDOK: return mrOK;
    case IDYES: return mrYes;
    case IDNO: return mrNo;
    default: return mrCancel;
    }
}

// "Zip Files (*.ZIP)|*.zip|All Files (*.*)|*.*" is the Windows filter with
// its zero bytes written as bars.
bool OpenZipFile(const std::string& title, const std::string& filter, const std::string& initialDir,
              std::string& fileName) {
    std::wstring pairs = W(filter);
    for (wchar_t& c : pairs)
        if (c == L'|')
            c = L'\0';
    pairs.append(2, L'\0');
    const std::wstring wTitle = W(title), wDir = W(initialDir);
    wchar_t chosen[32768] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = DialogParent();
    ofn.lpstrFilter = pairs.c_str();
    ofn.lpstrFile = chosen;
    ofn.nMaxFile = DWORD(std::size(chosen));
    ofn.lpstrInitialDir = wDir.empty() ? nullptr : wDir.c_str();
    ofn.lpstrTitle = wTitle.c_str();
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn))
        return false;
    fileName = U8(chosen);
    return true;
}

bool ChooseFolder(const std::string& title, std::string& folder) {
    const std::wstring wTitle = W(title);
    BROWSEINFOW bi{};
    bi.hwndOwner = DialogParent();
    bi.lpszTitle = wTitle.c_str();
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&bi);
    if (!list)
        return false;
    wchar_t path[MAX_PATH] = {};
    const bool ok = SHGetPathFromIDListW(list, path) != FALSE;
    CoTaskMemFree(list);
    if (ok)
        folder = U8(path);
    return ok;
}

}  // namespace

void InstallWin32Hooks(HWND owner) {
    gOwner = owner;
    gQuitRequested = false;
    Platform::SetMessagePumpHook(PumpWindowsMessages);
    Platform::SetMessageBoxHook(AskWindows);
    Platform::SetFileDialogHook(OpenZipFile);
    Platform::SetFolderDialogHook(ChooseFolder);
}

void RemoveWin32Hooks() {
    Platform::SetMessagePumpHook(nullptr);
    Platform::SetMessageBoxHook(nullptr);
    Platform::SetFileDialogHook(nullptr);
    Platform::SetFolderDialogHook(nullptr);
    gOwner = nullptr;
}

void RequestQuit() { gQuitRequested = true; }
