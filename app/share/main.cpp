// AutoUpdateShare: started by AutoUpdate once the client runs. It seeds the
// verified package from the cache to the room's swarm for the configured
// time, then ends. It holds no lock of the updater, so the next start of
// AutoUpdate is never kept waiting; it ends early when the cached package is
// replaced (a newer one arrived), and one sharer per port runs at a time.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "PeerFetch.h"
#include "Platform.h"
#include "Swarm.h"
#include "Torrent.h"

int main(int argc, char** argv) {
    const std::vector<std::string> items(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto args = ParseShareCommandLine(items);
    auto hash = args ? ParseSha256(args->InfoHash) : std::nullopt;
    auto listen = args ? ParseEndpoint(args->Listen) : std::nullopt;
    if (!args || !hash || !listen) {
        std::fputs("usage: AutoUpdateShare --package FILE --torrent FILE --infohash HEX "
                   "--listen ADDRESS:PORT --seconds N --upload-limit BYTES_PER_SECOND\n",
                   stderr);
        return 2;
    }
    // Started by AutoUpdate, whose caller may wait on our output's end
    // (AutoUpdate ... | grep) for as long as we share.
    Platform::DetachStandardStreams();
    if (!Platform::AcquireInstanceLock("AutoUpdateShare-" + std::to_string(listen->Port))) return 0;
    std::string err;
    auto torrent = LoadPackageTorrentFile(args->Torrent, *hash, err);
    if (!torrent) return 1;
    const std::int64_t size = Platform::FileSize(args->Package);
    const std::uint32_t stamp = Platform::FileDosDateTime(args->Package);
    try {
        TSwarm swarm({listen->Address, listen->Port, args->UploadLimit});
        if (!swarm.Seed(torrent, args->Package, err)) return 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(args->Seconds);
        while (std::chrono::steady_clock::now() < end) {
            swarm.Wait(200);
            if (Platform::FileSize(args->Package) != size ||
                Platform::FileDosDateTime(args->Package) != stamp)
                break;
        }
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}
