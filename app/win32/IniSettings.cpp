#include "IniSettings.h"

#include "Helpers.h"
#include "IniFile.h"
#include "LaunchArgs.h"

namespace {

constexpr char Section[] = "server";

}  // namespace

TServerFields TIniSettingsStore::Load() {
    const TIniFile ini(FCfgFile);
    return {TrimBlanks(ini.ReadString(Section, "ip")), TrimBlanks(ini.ReadString(Section, "port", DefaultPort)),
            TrimBlanks(ini.ReadString(Section, "httpport", DefaultHttpPort)), ini.ReadBool(Section, "show", false)};
}

void TIniSettingsStore::Save(const TServerFields& fields) {
    TIniFile ini(FCfgFile);
    ini.WriteString(Section, "ip", fields.Ip);
    ini.WriteString(Section, "port", fields.Port);
    ini.WriteString(Section, "httpport", fields.HttpPort);
    ini.WriteBool(Section, "show", fields.Show);
}

bool TWin32SettingsDialog::Execute(const std::string& cfgFile, std::string& launchText) {
    TIniSettingsStore store(cfgFile);
    TfrmSetServer dialog(store, FOwner);
    if (OnCreate)
        OnCreate(dialog);
    if (!dialog.Execute())
        return false;
    const TServerFields& f = dialog.Fields();
    launchText = BuildLaunchText(f.Ip, f.HttpPort, f.Port);
    return true;
}
