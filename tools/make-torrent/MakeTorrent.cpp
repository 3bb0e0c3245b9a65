// make-torrent: offers a published package to the room's swarm.
//   make-torrent --base-url URL [--seeder ADDRESS:PORT] [--piece-size KIB] upgrade.ini

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Descriptor.h"
#include "Helpers.h"
#include "IniFile.h"
#include "Platform.h"
#include "../ToolCli.h"
#include "Torrent.h"
#include "uPublic.h"

namespace {

constexpr const char* HelpText =
    "usage: make-torrent --base-url URL [--seeder ADDRESS:PORT] [--piece-size KIB] upgrade.ini\n"
    "  writes <package>.torrent beside the package that upgrade.ini names (hybrid\n"
    "  v1+v2, the package's URL under URL as web seed) and adds torrent, infohash\n"
    "  and seeder to upgrade.ini. URL is the folder of upgrade.ini as the\n"
    "  workstations reach it, e.g. http://192.168.1.10/. Run sign-package after it\n"
    "  when packages are signed.\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n";

constexpr TToolCli Cli("make-torrent", HelpText);

}  // namespace

// Checks the arguments before it touches any file, then writes the torrent and only after that the
// keys in upgrade.ini, so a torrent that fails leaves the descriptor as it was. Returns 0 when
// done, 1 for a failure and 2 for a usage mistake.
int main(int argc, char** argv) {
    std::string baseUrl, seeder, descriptor;
    // Stays 0 without --piece-size and goes to WriteTorrent like that.
    int pieceSize = 0;
    // With argc 0 the range must start at argv itself, or its start would lie behind its end.
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option that comes last without its value matches no branch below and ends in the
        // usage text.
        bool hasValue = i + 1 < args.size();
        if (auto answered = Cli.Answer(args[i])) {
            return *answered;
        } else if (args[i] == "--base-url" && hasValue) {
            baseUrl = args[++i];
        } else if (args[i] == "--seeder" && hasValue) {
            seeder = args[++i];
        } else if (args[i] == "--piece-size" && hasValue) {
            std::int64_t kib;
            if (!IniText::ParseInteger(args[++i], kib) || kib <= 0 || kib > 65536)
                return Cli.Fail("--piece-size takes KiB, a power of two from 16 to 65536");
            // At most 65536 * 1024 = 67108864, which an int holds.
            pieceSize = int(kib * 1024);
        } else if (descriptor.empty() && !args[i].starts_with("-")) {
            descriptor = args[i];
        } else {
            return Cli.Usage();
        }
    }
    if (baseUrl.empty() || descriptor.empty()) return Cli.Usage();
    if (!baseUrl.starts_with("http://") && !baseUrl.starts_with("https://"))
        return Cli.Fail("--base-url must be an http:// or https:// URL");
    if (!seeder.empty() && !ParseEndpoint(seeder))
        return Cli.Fail("--seeder must be a numeric address and a port, e.g. 192.168.1.10:6881");
    if (!Platform::FileExists(descriptor)) return Cli.Fail(descriptor + ": no such file");

    // Read before AddSwarmKeys changes the file, so the check of Sig at the end still sees the
    // descriptor as it was before this run.
    const TDescriptor current = ReadDescriptorFile(descriptor).value_or(TDescriptor{});
    const std::string& zip = current.Info.zip;
    // The name is joined to the descriptor's folder below, and the torrent is written next to it,
    // so it must not lead out of that folder.
    if (!IsContainedRelativePath(zip)) return Cli.Fail(descriptor + ": no valid zip in [settings]");
    std::string package = ExtractFilePath(descriptor) + NativeSeparators(zip);
    std::string torrentName = zip + ".torrent";
    if (baseUrl.back() != '/') baseUrl += '/';
    TMadeTorrent made;
    std::string err;
    if (!WriteTorrent(package, baseUrl + UrlPathOf(zip), package + ".torrent", pieceSize, made, err))
        return Cli.Fail(err);
    if (!AddSwarmKeys(descriptor, torrentName, made.InfoHash, seeder, err)) return Cli.Fail(err);
    std::fprintf(stderr, "wrote %s.torrent (%d pieces of %d KiB), infohash %s\n", package.c_str(),
                 made.PieceCount, made.PieceSize / 1024, made.InfoHash.c_str());
    // The added keys change the text that was signed, so the old signature no longer fits it.
    if (!current.Sig.empty())
        std::fprintf(stderr, "make-torrent: %s was signed: sign it again with sign-package\n",
                     descriptor.c_str());
    return 0;
}
