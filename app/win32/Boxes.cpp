/*
 * Shows a message box with Chinese button captions: a hook on the current thread, set just before
 * MessageBoxW, catches the box as it activates, rewrites its buttons and removes itself.
 */
#include "Boxes.h"

namespace {

thread_local HHOOK gHook = nullptr;

// Relabels the box's buttons as it first comes up, then steps aside.
LRESULT CALLBACK RelabelBox(int code, WPARAM wp, LPARAM lp) {
    // Copied first, since gHook may be null by the final call.
    HHOOK hook = gHook;
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wp);
        wchar_t cls[16] = {};
        GetClassNameW(box, cls, 16);
        // The class of standard dialogs, message boxes included; for other windows the hook stays
        // armed.
        if (lstrcmpW(cls, L"#32770") == 0) {
            const std::pair<int, const wchar_t*> labels[] = {
                {IDOK, L"确定"}, {IDCANCEL, L"取消"}, {IDYES, L"是"}, {IDNO, L"否"}};
            for (const auto& [id, label] : labels)
                if (HWND button = GetDlgItem(box, id))
                    SetWindowTextW(button, label);
            UnhookWindowsHookEx(gHook);
            gHook = nullptr;
        }
    }
    return CallNextHookEx(hook, code, wp, lp);
}

}  // namespace

int ChineseMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags) {
    if (!gHook)
        gHook = SetWindowsHookExW(WH_CBT, RelabelBox, nullptr, GetCurrentThreadId());
    const int answer = MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
    // Still set if no box came up; left behind, it would relabel a later dialog.
    if (gHook) {
        UnhookWindowsHookEx(gHook);
        gHook = nullptr;
    }
    return answer;
}
