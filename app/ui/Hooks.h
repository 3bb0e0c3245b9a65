#pragma once

// Connects the engine's host hooks to Qt: the message pump runs Qt's events,
// questions become message boxes, file and folder choices Qt's dialogs.

#include <string>

class QWidget;

// owner parents the boxes and dialogs; it must outlive the hooks.
void InstallQtHooks(QWidget* owner);
void RemoveQtHooks();

// Once set, the message pump reports that a quit was requested, so long
// archive work can stop at its next check.
void RequestQuit();
bool QuitRequested();

// The error box for an error that no step caught.
void ShowErrorBox(QWidget* parent, const std::string& text);

