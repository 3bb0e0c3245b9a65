#pragma once

// The package from the room's swarm: the way of fetching it beside plain HTTP.
// The updater offers the descriptor to TakeOffer; when the descriptor offers a
// torrent and section p2p of the settings allows it, Download fetches the
// torrent over HTTP, checks its info-hash and downloads the package through
// libtorrent (the package's URL as web seed of last resort). Any failure
// answers false and the updater goes on over HTTP. Once the client runs,
// ShareAfterLaunch leaves the sharing to a detached process of ours
// (AutoUpdateShare) that seeds the cached package for the configured time and
// ends by itself; it holds no lock of the updater.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Swarm.h"
#include "Torrent.h"

class THttpClient;

class TPeerFetch {
public:
    explicit TPeerFetch(THttpClient& http);
    ~TPeerFetch();
    TPeerFetch(const TPeerFetch&) = delete;
    TPeerFetch& operator=(const TPeerFetch&) = delete;

    // Reads the descriptor's offer and the settings; forgets any earlier one.
    // descriptorText: decoded.
    void TakeOffer(std::string_view descriptorText, const std::string& cfgFile,
                   const std::string& serverUrl);
    bool Offered() const { return FOffer.has_value() && FSettings.Enabled; }

    // packageUrl: where HTTP would fetch it (the web seed). progress as HTTP's.
    bool Download(const std::string& packageUrl, const std::string& packageFile,
                  const TSwarm::TProgress& progress);
    // Ends the session: the client started next must inherit no socket.
    void Close();
    // Starts the sharer over a verified packageFile; false when nothing runs.
    bool ShareAfterLaunch(const std::string& packageFile, const std::string& sharerProgram);

    void SetTimings(const TSwarmTimings& timings) { FTimings = timings; }

private:
    bool FetchTorrent(const std::string& packageFile, std::string& err);

    THttpClient& FHttp;
    TP2pSettings FSettings;
    std::optional<TSwarmOffer> FOffer;
    std::string FServerUrl;
    std::string FLocalAddress;
    std::shared_ptr<const libtorrent::torrent_info> FTorrent;
    std::unique_ptr<TSwarm> FSwarm;
    TSwarmTimings FTimings;
    bool FTorrentTried = false;  // this offer's torrent was fetched, or refused
    int FListenedPort = 0;       // where the download's session listened
};

// The sharer's command line, read back by AutoUpdateShare.
struct TShareArgs {
    std::string Package, Torrent, InfoHash, Listen;
    int Seconds = 0;
    int UploadLimit = 0;  // bytes per second
};
std::vector<std::string> ShareCommandLine(const TShareArgs& args);
std::optional<TShareArgs> ParseShareCommandLine(const std::vector<std::string>& items);
