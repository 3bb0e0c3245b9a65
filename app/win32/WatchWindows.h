#pragma once

// The demo build's pictures of each window at each moment of a run; in the
// product this does nothing.

class TFormMain;
class TWin32SettingsDialog;

void WatchWindows(TFormMain& form, TWin32SettingsDialog& dialog);
