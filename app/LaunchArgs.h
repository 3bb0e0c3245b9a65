#pragma once

// The launch text "http://<ip>:<httpport>/upgrade.ini -n <ip>:<port>", the
// saved settings that can stand in for the command line, and the command-line
// splitting rules both go through.

#include <string>
#include <string_view>
#include <vector>

#include "UpdateView.h"

inline constexpr const char* CfgFileName = "AutoUpdateCfg.ini";
inline constexpr const char* DefaultPort = "3398";
inline constexpr const char* DefaultHttpPort = "80";

std::string BuildLaunchText(std::string_view ip, std::string_view httpport, std::string_view port);

// The launch text from the settings file when it allows skipping the dialog:
// show set, ip and port saved, and the last run did reach the server.
bool ReadSavedLaunchText(const std::string& cfgFile, std::string& text);

// The saved text, else the dialog's; false when the dialog was cancelled.
bool GetLaunchText(const std::string& cfgFile, ISettingsDialog& dialog, std::string& text);

// Items separated by runs of bytes 1..32; an item that starts with a double
// quote runs to the closing quote ("" inside stands for one quote). Stops at
// a zero byte.
std::vector<std::string> SplitLaunchText(std::string_view text);
