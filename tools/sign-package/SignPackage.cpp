// sign-package: the proctor machine's side of signed updates.
//   sign-package keygen [--out FILE]
//   sign-package sign --key FILE upgrade.ini PACKAGE
//   sign-package pubkey --key FILE

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Descriptor.h"
#include "Platform.h"
#include "../ToolCli.h"
#include "Signature.h"

namespace {

constexpr const char* DefaultKeyFile = "package-signing.key";

constexpr const char* HelpText =
    "Usage: sign-package keygen [--out FILE]\n"
    "  or:  sign-package sign --key FILE upgrade.ini PACKAGE\n"
    "  or:  sign-package pubkey --key FILE\n"
    "Make the signing key of the proctor machine, and sign update descriptors\n"
    "for workstations whose AutoUpdateCfg.ini holds the public key.\n"
    "\n"
    "Commands:\n"
    "  keygen [--out FILE]  write a new secret key to FILE (default\n"
    "                       package-signing.key, readable by you only) and print\n"
    "                       the public key for [security] publickey=\n"
    "  sign --key FILE upgrade.ini PACKAGE\n"
    "                       add or replace sha256, version and sig in upgrade.ini\n"
    "                       for PACKAGE (publish-package --key does this itself)\n"
    "  pubkey --key FILE    print the public key of the secret key in FILE again\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0 done, 1 the key or the descriptor could not be used, 2 wrong usage.\n";

constexpr TToolCli Cli("sign-package", HelpText);

// Accepts either no arguments or exactly --out FILE. The default is a relative name, so the key
// then lands in the current folder.
int Keygen(const std::vector<std::string_view>& args) {
    std::string keyFile = DefaultKeyFile;
    if (args.size() == 2 && args[0] == "--out")
        keyFile = args[1];
    else if (!args.empty())
        return Cli.Usage();
    TKeyPair pair;
    if (!GenerateKeyPair(pair)) return Cli.Fail("libsodium cannot start");
    std::string err;
    bool ok = WriteSecretKeyFile(keyFile, pair.Secret, err);
    // Wiped before the result is looked at, so the secret bytes are cleared from memory whether or
    // not the file could be written.
    WipeSecret(pair.Secret.data(), pair.Secret.size());
    if (!ok) return Cli.Fail(err);
    // The public key goes to standard output alone and the advice to standard error, so a script
    // can capture the key by itself.
    std::printf("%s\n", ToHex(pair.Public).c_str());
    std::fprintf(stderr,
                 "secret key written to %s: keep it on the proctor machine only.\n"
                 "On each workstation, AutoUpdateCfg.ini needs:\n"
                 "  [security]\n  publickey=%s\n",
                 keyFile.c_str(), ToHex(pair.Public).c_str());
    return 0;
}

int Sign(const std::vector<std::string_view>& args) {
    if (args.size() != 4 || args[0] != "--key") return Cli.Usage();
    std::string keyFile(args[1]), descriptor(args[2]), package(args[3]);
    if (Platform::IsSharedWithOthers(keyFile))
        std::fprintf(stderr, "sign-package: warning: %s can be read by others (chmod 600 it)\n",
                     keyFile.c_str());
    TSecretKey secret;
    std::string err;
    if (!ReadSecretKeyFile(keyFile, secret, err)) return Cli.Fail(err);
    bool ok = SignDescriptorFile(descriptor, package, secret, err);
    auto publicKey = PublicKeyOf(secret);
    WipeSecret(secret.data(), secret.size());
    if (!ok) return Cli.Fail(err);
    // Workstations refuse any later descriptor of a lower version.
    const std::string version = ReadDescriptorFile(descriptor).value_or(TDescriptor{}).Version;
    std::fprintf(stderr, "signed %s for %s as version %s with public key %s\n", descriptor.c_str(),
                 package.c_str(), version.c_str(), ToHex(*publicKey).c_str());
    return 0;
}

int Pubkey(const std::vector<std::string_view>& args) {
    if (args.size() != 2 || args[0] != "--key") return Cli.Usage();
    TSecretKey secret;
    std::string err;
    if (!ReadSecretKeyFile(std::string(args[1]), secret, err)) return Cli.Fail(err);
    auto publicKey = PublicKeyOf(secret);
    WipeSecret(secret.data(), secret.size());
    if (!publicKey) return Cli.Fail("libsodium cannot start");
    std::printf("%s\n", ToHex(*publicKey).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Cli.Usage();
    std::string_view command = argv[1];
    if (auto answered = Cli.Answer(command)) return *answered;
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "keygen") return Keygen(args);
    if (command == "sign") return Sign(args);
    if (command == "pubkey") return Pubkey(args);
    return Cli.Usage();
}
