/*
 * Fetches the package through a swarm and hands the seeding on to a detached sharer. TakeOffer
 * sets what the other calls read: settings, offer, server URL and local address. Download and
 * ShareAfterLaunch both go through FetchTorrent, which keeps the checked torrent beside the
 * package under the package's own name plus a suffix. Close ends the session but notes its port,
 * which ShareAfterLaunch passes on. The two functions at the end write and read the same set of
 * flags.
 */
#include "PeerFetch.h"

#include <libtorrent/torrent_info.hpp>

#include <exception>

#include "Helpers.h"
#include "HttpClient.h"
#include "IniFile.h"
#include "Platform.h"
#include "uPublic.h"

namespace {

constexpr const char* TorrentSuffix = ".torrent";

// The HTTP client belongs to the caller, while the OnData handler captures a local by reference.
// Clearing both callbacks in a destructor covers each return and throw, so no handler is left
// pointing at a dead variable.
struct TResetHttpCallbacks {
    THttpClient& Http;
    ~TResetHttpCallbacks() {
        Http.OnData = nullptr;
        Http.OnProgress = nullptr;
    }
};

// Parses into 64 bits first, so that 2147483648 is refused instead of wrapping in the cast to int.
// On failure value keeps what it had.
bool ParseCount(const std::string& s, int& value) {
    std::int64_t v;
    if (!IniText::ParseInteger(s, v) || v < 0 || v > 0x7fffffff) return false;
    value = int(v);
    return true;
}

}  // namespace

TPeerFetch::TPeerFetch(THttpClient& http) : FHttp(http) {}

TPeerFetch::~TPeerFetch() = default;

void TPeerFetch::TakeOffer(std::string_view descriptorText, const std::string& cfgFile,
                           const std::string& serverUrl) {
    FSettings = ReadP2pSettings(cfgFile);
    FOffer = ReadSwarmOffer(descriptorText);
    FServerUrl = serverUrl;
    FTorrent.reset();
    FTorrentTried = false;
    FListenedPort = 0;
    FLocalAddress = Offered() ? LocalAddressToward(serverUrl) : std::string();
}

bool TPeerFetch::FetchTorrent(const std::string& packageFile, std::string& err) {
    // Once per offer: a missing torrent is not asked for again to share.
    if (FTorrent || FTorrentTried) return FTorrent != nullptr;
    // Set before any work, so a failure counts as the attempt too: after a failed fetch in
    // Download, ShareAfterLaunch gets false at once.
    FTorrentTried = true;
    const std::string local = packageFile + TorrentSuffix;
    // The cached torrent of the cached package, when it is still the offered one.
    if (Platform::FileExists(local)) {
        // A stale or damaged cached torrent is no failure, so its message is dropped and the fetch
        // below goes to the same path.
        std::string ignored;
        FTorrent = LoadPackageTorrentFile(local, FOffer->InfoHash, ignored);
        if (FTorrent) return true;
    }
    TResetHttpCallbacks reset{FHttp};
    std::int64_t received = 0;
    // The throw breaks off a transfer that grows past the limit; the catch below turns it into err
    // and false.
    FHttp.OnData = [&received](const char*, std::size_t n) {
        received += std::int64_t(n);
        if (received > MaxTorrentSize) throw std::length_error("torrent too large");
    };
    const std::string url = GetUrlBase(FServerUrl) + UrlPathOf(FOffer->Torrent);
    try {
        if (!FHttp.Get(url, local, &err)) return false;
    } catch (const std::exception& e) {
        err = e.what();
        return false;
    }
    FTorrent = LoadPackageTorrentFile(local, FOffer->InfoHash, err);
    if (!FTorrent) Platform::DeleteFile(local);
    return FTorrent != nullptr;
}

bool TPeerFetch::Download(const std::string& packageUrl, const std::string& packageFile,
                          const TSwarm::TProgress& progress) {
    // Why the swarm failed changes nothing: the updater goes on over HTTP.
    std::string err;
    // Offered() has to come first, because FetchTorrent reads FOffer without checking it.
    if (!Offered() || !FetchTorrent(packageFile, err) || FLocalAddress.empty()) return false;
    try {
        // The session is made on first use and kept for later downloads until Close.
        if (!FSwarm) FSwarm = std::make_unique<TSwarm>(TSessionOptions{FLocalAddress, FSettings.Port});
        FSwarm->SetTimings(FTimings);
        return FSwarm->Download({FTorrent, packageFile, packageUrl, FOffer->Seeder}, progress, err);
    } catch (const std::exception&) {
        Close();
        return false;
    }
}

void TPeerFetch::Close() {
    // The port taken when the configured one was busy is the one the room
    // learnt: the sharer listens there.
    if (FSwarm && FSwarm->ListenPort() != 0) FListenedPort = FSwarm->ListenPort();
    FSwarm.reset();
}

bool TPeerFetch::ShareAfterLaunch(const std::string& packageFile, const std::string& sharerProgram) {
    if (!Offered() || FSettings.ShareSeconds == 0 || FLocalAddress.empty() ||
        !Platform::FileExists(sharerProgram))
        return false;
    std::string err;
    if (!FetchTorrent(packageFile, err)) return false;
    // FListenedPort is filled in by Close, so Close must run first for the sharer to take over the
    // port really used; otherwise the configured one is passed. The limit turns from KiB into
    // bytes: 512 becomes 524288.
    TShareArgs args{packageFile,
                    packageFile + TorrentSuffix,
                    ToHex(FOffer->InfoHash),
                    FormatEndpoint({FLocalAddress, FListenedPort != 0 ? FListenedPort : FSettings.Port}),
                    FSettings.ShareSeconds,
                    FSettings.UploadLimitKiB * 1024};
    // It shares on after we end: `AutoUpdate ... | grep` must not wait for it.
    return Platform::StartDetachedProgram(sharerProgram, ShareCommandLine(args), &err);
}

std::vector<std::string> ShareCommandLine(const TShareArgs& a) {
    return {"--package", a.Package, "--torrent", a.Torrent, "--infohash", a.InfoHash,
            "--listen", a.Listen, "--seconds", std::to_string(a.Seconds),
            "--upload-limit", std::to_string(a.UploadLimit)};
}

// Takes flag and value pairs in any order, the last of a repeated flag winning. An odd number of
// items, an unknown flag or a bad count refuses the whole line; counts left out stay 0.
std::optional<TShareArgs> ParseShareCommandLine(const std::vector<std::string>& items) {
    TShareArgs a;
    if (items.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); i += 2) {
        const std::string& key = items[i];
        const std::string& value = items[i + 1];
        bool ok = true;
        if (key == "--package") a.Package = value;
        else if (key == "--torrent") a.Torrent = value;
        else if (key == "--infohash") a.InfoHash = value;
        else if (key == "--listen") a.Listen = value;
        else if (key == "--seconds") ok = ParseCount(value, a.Seconds);
        else if (key == "--upload-limit") ok = ParseCount(value, a.UploadLimit);
        else ok = false;
        if (!ok) return std::nullopt;
    }
    if (a.Package.empty() || a.Torrent.empty() || a.Listen.empty() || a.Seconds > MaxShareSeconds)
        return std::nullopt;
    return a;
}
