#include "LaunchArgs.h"

#include "Helpers.h"
#include "IniFile.h"

namespace {

// The cast keeps bytes from 128 up, such as those of UTF-8 text, from turning negative where char
// is signed and passing as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string BuildLaunchText(std::string_view ip, std::string_view httpport, std::string_view port) {
    std::string text = "http://";
    text.append(ip).append(":").append(httpport).append("/upgrade.ini -n ");
    text.append(ip).append(":").append(port);
    return text;
}

// text is written only on success, so GetLaunchText goes on to the dialog with it unchanged.
bool ReadSavedLaunchText(const std::string& cfgFile, std::string& text) {
    TIniFile ini(cfgFile);
    if (!ini.ReadBool("server", "show", false)) return false;
    std::string ip = TrimBlanks(ini.ReadString("server", "ip", ""));
    std::string port = TrimBlanks(ini.ReadString("server", "port", DefaultPort));
    if (ip.empty() || port.empty()) return false;
    // The last run could not reach the server: let the user check the address.
    if (ini.ReadBool("server", "runError", false)) return false;
    std::string httpport = TrimBlanks(ini.ReadString("server", "httpport", DefaultHttpPort));
    text = BuildLaunchText(ip, httpport, port);
    return true;
}

bool GetLaunchText(const std::string& cfgFile, ISettingsDialog& dialog, std::string& text) {
    if (ReadSavedLaunchText(cfgFile, text)) return true;
    return dialog.Execute(cfgFile, text);
}

std::vector<std::string> SplitLaunchText(std::string_view text) {
    // The text is a C string to the platform: nothing after a zero byte counts.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);

    std::vector<std::string> items;
    std::size_t i = 0, n = text.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(text[i])) ++i;
    };
    skipBlanks();
    while (i < n) {
        std::string item;
        // A quote counts only at the start of an item: a"b stays as it is. The input "a ""b"""
        // gives a "b". An unclosed quote runs to the end, and text right after a closing quote
        // starts a new item.
        if (text[i] == '"') {
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            std::size_t start = i;
            while (i < n && !IsBlank(text[i])) ++i;
            item.assign(text.substr(start, i - start));
        }
        // Pushed even when empty, so "" yields an empty item.
        items.push_back(std::move(item));
        skipBlanks();
    }
    return items;
}
