#pragma once

// Message boxes whose buttons speak Chinese whatever the language of the
// Windows they run on (MessageBoxW labels them in the system's language).

#include <string>

#include <windows.h>

int ChineseMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags);
