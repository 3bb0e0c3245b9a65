#include "WatchWindows.h"

void WatchWindows(TFormMain&, TWin32SettingsDialog&) {}
