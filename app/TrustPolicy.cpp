#include "TrustPolicy.h"

#include <algorithm>
#include <utility>

#include "Errors.h"
#include "IniFile.h"
#include "Messages.h"
#include "Platform.h"

namespace {

constexpr std::string_view Section = "security";
constexpr std::string_view KeyName = "publickey";
constexpr std::string_view VersionName = "version";

// The file's text once; an unreadable file reads as a missing one.
std::string TextOf(const std::string& file) {
    std::string text;
    ReadFileText(file, text);
    return text;
}

std::string Value(const std::string& text, std::string_view key) {
    return IniText::Find(text, Section, key).value_or("");
}

// A copy that cannot be written is no reason to stop: the other home still holds it.
void WriteQuietly(const std::string& file, std::string_view key, const std::string& value) {
    try {
        TIniFile(file).WriteString(Section, key, value);
    } catch (const Exception&) {
    }
}

}  // namespace

TTrustPolicy::TTrustPolicy(std::string cfgFile, std::string keyFile)
    : FCfgFile(std::move(cfgFile)), FKeyFile(std::move(keyFile)) {}

TTrustPolicy::TVerdict TTrustPolicy::Check(const TDescriptor& descriptor) {
    const std::string cfg = TextOf(FCfgFile);
    std::string pinned;
    // A key file that is there but holds no readable key (junk, UTF-16, the
    // key without its section, a folder) may have held one: no descriptor
    // is trusted until an administrator says which key counts.
    const bool pinExists = Platform::PathExists(FKeyFile);
    const bool pinRead = !pinExists || ReadFileText(FKeyFile, pinned);
    const std::optional<std::string> pinnedValue = IniText::Find(pinned, Section, KeyName);
    const std::string pinnedKey = pinnedValue.value_or("");
    if (pinExists && (!pinRead || !pinnedValue || (!pinnedKey.empty() && !ParsePublicKey(pinnedKey))))
        return {MsgKeyFileDamaged + FKeyFile + MsgKeyFileRepair, std::nullopt};
    const std::string cfgKey = Value(cfg, KeyName);
    // The copy beside the program wins: a settings file copied from another
    // room, or edited alone, must not make this workstation trust another key.
    const std::string keyText = pinnedKey.empty() ? cfgKey : pinnedKey;
    if (keyText.empty()) return {};
    auto key = ParsePublicKey(keyText);
    if (!key) return {MsgBadPublicKey, std::nullopt};
    const auto cfgParsed = ParsePublicKey(cfgKey);
    const bool differ = !cfgKey.empty() && (!cfgParsed || *cfgParsed != *key);
    if (pinnedKey.empty()) WriteQuietly(FKeyFile, KeyName, keyText);
    if (cfgKey.empty()) WriteQuietly(FCfgFile, KeyName, keyText);
    auto refuse = [](const char* fault) { return TVerdict{std::string(MsgBadDescriptor) + fault, std::nullopt}; };
    if (descriptor.Sig.empty()) return refuse(MsgSigMissing);
    if (!ParseVersion(descriptor.Version)) return refuse(MsgVersionMissing);
    auto values = VerifyDescriptor(descriptor, *key);
    if (!values)
        return differ ? TVerdict{std::string(MsgBadDescriptor) + MsgSigInvalid + MsgKeysDiffer, std::nullopt}
                      : refuse(MsgSigInvalid);
    FHighest = 0;
    for (const std::string* text : {&cfg, static_cast<const std::string*>(&pinned)})
        if (auto v = ParseVersion(Value(*text, VersionName))) FHighest = std::max(FHighest, *v);
    if (values->Version < FHighest)
        return {MsgDowngradeOffered + std::to_string(values->Version) + MsgDowngradeInstalled +
                    std::to_string(FHighest) + MsgDowngradeRefused,
                std::nullopt};
    return {{}, values};
}

void TTrustPolicy::Remember(const TSignedValues& installed) {
    if (installed.Version <= FHighest) return;
    for (const std::string* file : {&FKeyFile, &FCfgFile})
        WriteQuietly(*file, VersionName, std::to_string(installed.Version));
    FHighest = installed.Version;
}
