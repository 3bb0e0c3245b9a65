#pragma once

// Our libtorrent sessions: a workstation's download of the package, its
// sharing once the client runs, and the proctor machine's seeding service.
// Every session speaks to the LAN only: it listens on one address, with no
// DHT, no UPnP or NAT-PMP and no tracker; peers come from local service
// discovery, peer exchange and the seeder that the descriptor names.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <libtorrent/fwd.hpp>

#include "Torrent.h"

// Section p2p of AutoUpdateCfg.ini.
struct TP2pSettings {
    bool Enabled = true;          // enabled
    int Port = 6881;              // port: where the workstation listens for peers
    int ShareSeconds = 120;       // shareseconds: sharing after the client started
    int UploadLimitKiB = 5000;    // uploadlimit: KiB/s while sharing, 0 = none
};
constexpr int MaxShareSeconds = 600;
// Values out of range read as their defaults.
TP2pSettings ReadP2pSettings(const std::string& cfgFile);

// The local address a connection to url's host leaves from: the LAN
// interface toward the proctor machine. Empty when it cannot be found.
std::string LocalAddressToward(const std::string& url);

struct TSessionOptions {
    std::string ListenAddress;  // numeric
    int Port = 6881;
    int UploadLimit = 0;        // bytes per second, 0: none
    bool Seeder = false;        // the proctor's seeding service
};

// How long a download waits on its sources before it judges them.
struct TSwarmTimings {
    // No byte at all for this long: the download fails (the updater goes on
    // over HTTP).
    std::chrono::milliseconds Stall{30000};
    // The seeder out of reach, or leaving our requests unanswered, this
    // long: the web seed is asked.
    std::chrono::milliseconds SeederGrace{1500};
    // No peer sent a byte for this long while pieces are missing: the web
    // seed is asked, whatever the peers say they have.
    std::chrono::milliseconds PeerGrace{3000};
    // A workstation peer that leaves our requests unanswered this long is
    // disconnected (judged once a second).
    std::chrono::milliseconds Patience{4000};
};

struct TSwarmJob {
    std::shared_ptr<const libtorrent::torrent_info> Torrent;
    std::string TargetFile;   // replaced only once every piece passed its hash
    std::string WebSeedUrl;
    std::optional<TEndpoint> Seeder;
};

class TSwarm {
public:
    using TProgress = std::function<void(std::int64_t done, std::int64_t total)>;

    explicit TSwarm(const TSessionOptions& options);
    ~TSwarm();
    TSwarm(const TSwarm&) = delete;
    TSwarm& operator=(const TSwarm&) = delete;

    // Downloads the job's file; afterwards the session seeds it until it is
    // destroyed. False with a reason on any error of libtorrent or when no
    // byte arrived for the stall time; the target is then untouched. Peers
    // are judged by what they deliver, not by what they say they have or by
    // their being connected: when none delivers, the web seed fetches what is
    // missing (Range requests) on top of the pieces already verified.
    bool Download(const TSwarmJob& job, const TProgress& progress, std::string& err);
    // Seeds file (already verified) as the torrent's one file.
    bool Seed(std::shared_ptr<const libtorrent::torrent_info> torrent, const std::string& file,
              std::string& err);
    // Stops seeding whatever the session seeds.
    void RemoveAll();
    // Handles the session's news for up to ms milliseconds.
    void Wait(int ms);
    int ListenPort() const;
    std::int64_t UploadedBytes() const;

    void SetTimings(const TSwarmTimings& timings) { FTimings = timings; }

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    TSwarmTimings FTimings;
    std::string FListenAddress;
    std::string FPeerId;  // of every torrent of the session
    bool FSeeder = false;
};
