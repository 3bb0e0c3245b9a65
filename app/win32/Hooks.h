#pragma once

// Connects the engine's host hooks to Windows: the message pump runs the
// thread's messages, questions become message boxes, file and folder choices
// the common dialogs.

#include <windows.h>

// owner parents the boxes and dialogs; it must outlive the hooks.
void InstallWin32Hooks(HWND owner);
void RemoveWin32Hooks();

// Once set, the message pump reports that a quit was requested, so long
// archive work can stop at its next check.
void RequestQuit();
