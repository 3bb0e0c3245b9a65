#include "LaunchArgs.h"

std::string TrimBlanks(std::string_view s) { return std::string(s); }
std::string BuildLaunchText(std::string_view, std::string_view, std::string_view) { return {}; }
bool ReadSavedLaunchText(const std::string&, std::string&) { return false; }
bool GetLaunchText(const std::string&, ISettingsDialog&, std::string&) { return false; }
std::vector<std::string> SplitLaunchText(std::string_view) { return {}; }
