// sign-package: the proctor machine's side of signed updates.
//   sign-package keygen [--out FILE]
//   sign-package sign --key FILE upgrade.ini PACKAGE

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "IniFile.h"
#include "Platform.h"
#include "Signature.h"

namespace {

constexpr const char* DefaultKeyFile = "package-signing.key";

int Usage() {
    std::fputs(
        "usage: sign-package keygen [--out FILE]\n"
        "         writes a new secret key to FILE (default package-signing.key, readable\n"
        "         by you only) and prints the public key for AutoUpdateCfg.ini\n"
        "       sign-package sign --key FILE upgrade.ini PACKAGE\n"
        "         adds or replaces sha256 and sig in upgrade.ini for PACKAGE\n",
        stderr);
    return 2;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "sign-package: %s\n", text.c_str());
    return 1;
}

int Keygen(const std::vector<std::string_view>& args) {
    std::string keyFile = DefaultKeyFile;
    if (args.size() == 2 && args[0] == "--out")
        keyFile = args[1];
    else if (!args.empty())
        return Usage();
    TKeyPair pair;
    if (!GenerateKeyPair(pair)) return Fail("libsodium cannot start");
    std::string err;
    bool ok = WriteSecretKeyFile(keyFile, pair.Secret, err);
    WipeSecret(pair.Secret.data(), pair.Secret.size());
    if (!ok) return Fail(err);
    std::printf("%s\n", ToHex(pair.Public).c_str());
    std::fprintf(stderr,
                 "secret key written to %s: keep it on the proctor machine only.\n"
                 "On each workstation, AutoUpdateCfg.ini needs:\n"
                 "  [security]\n  publickey=%s\n",
                 keyFile.c_str(), ToHex(pair.Public).c_str());
    return 0;
}

int Sign(const std::vector<std::string_view>& args) {
    if (args.size() != 4 || args[0] != "--key") return Usage();
    std::string keyFile(args[1]), descriptor(args[2]), package(args[3]);
    if (Platform::IsSharedWithOthers(keyFile))
        std::fprintf(stderr, "sign-package: warning: %s can be read by others (chmod 600 it)\n",
                     keyFile.c_str());
    TSecretKey secret;
    std::string err;
    if (!ReadSecretKeyFile(keyFile, secret, err)) return Fail(err);
    bool ok = SignDescriptorFile(descriptor, package, secret, err);
    auto publicKey = PublicKeyOf(secret);
    WipeSecret(secret.data(), secret.size());
    if (!ok) return Fail(err);
    // Workstations refuse any later descriptor of a lower version.
    std::fprintf(stderr, "signed %s for %s as version %s with public key %s\n", descriptor.c_str(),
                 package.c_str(), TIniFile(descriptor).ReadString("settings", "version").c_str(),
                 ToHex(*publicKey).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string_view command = argv[1];
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "keygen") return Keygen(args);
    if (command == "sign") return Sign(args);
    return Usage();
}
