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

struct TResetHttpCallbacks {
    THttpClient& Http;
    ~TResetHttpCallbacks() {
        Http.OnData = nullptr;
        Http.OnProgress = nullptr;
    }
};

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
    FLocalAddress = Offered() ? LocalAddressToward(serverUrl) : std::string();
}

bool TPeerFetch::FetchTorrent(const std::string& packageFile) {
    const std::string local = packageFile + TorrentSuffix;
    // The cached torrent of the cached package, when it is still the offered one.
    if (Platform::FileExists(local)) {
        std::string ignored;
        FTorrent = LoadPackageTorrentFile(local, FOffer->InfoHash, ignored);
        if (FTorrent) return true;
    }
    TResetHttpCallbacks reset{FHttp};
    std::int64_t received = 0;
    FHttp.OnData = [&received](const char*, std::size_t n) {
        received += std::int64_t(n);
        if (received > MaxTorrentSize) throw std::length_error("torrent too large");
    };
    const std::string url = GetUrlBase(FServerUrl) + UrlPathOf(FOffer->Torrent);
    try {
        if (!FHttp.Get(url, local, &FError)) return false;
    } catch (const std::exception& e) {
        FError = e.what();
        return false;
    }
    FTorrent = LoadPackageTorrentFile(local, FOffer->InfoHash, FError);
    if (!FTorrent) Platform::DeleteFile(local);
    return FTorrent != nullptr;
}

bool TPeerFetch::Download(const std::string& packageUrl, const std::string& packageFile,
                          const TSwarm::TProgress& progress) {
    FError.clear();
    if (!Offered() || !FetchTorrent(packageFile)) return false;
    if (FLocalAddress.empty()) {
        FError = "no local address toward the proctor machine";
        return false;
    }
    try {
        if (!FSwarm) FSwarm = std::make_unique<TSwarm>(TSessionOptions{FLocalAddress, FSettings.Port});
        FSwarm->SetStallTimeout(FStall);
        return FSwarm->Download({FTorrent, packageFile, packageUrl, FOffer->Seeder}, progress, FError);
    } catch (const std::exception& e) {
        FError = e.what();
        Close();
        return false;
    }
}

void TPeerFetch::Close() { FSwarm.reset(); }

bool TPeerFetch::ShareAfterLaunch(const std::string& packageFile, const std::string& sharerProgram) {
    if (!Offered() || FSettings.ShareSeconds == 0 || FLocalAddress.empty() ||
        !Platform::FileExists(sharerProgram))
        return false;
    if (!FTorrent && !FetchTorrent(packageFile)) return false;
    TShareArgs args{packageFile,
                    packageFile + TorrentSuffix,
                    ToHex(FOffer->InfoHash),
                    FormatEndpoint({FLocalAddress, FSettings.Port}),
                    FSettings.ShareSeconds,
                    FSettings.UploadLimitKiB * 1024};
    // It shares on after we end: `AutoUpdate ... | grep` must not wait for it.
    return Platform::StartDetachedProgram(sharerProgram, ShareCommandLine(args), &FError);
}

std::vector<std::string> ShareCommandLine(const TShareArgs& a) {
    return {"--package", a.Package, "--torrent", a.Torrent, "--infohash", a.InfoHash,
            "--listen", a.Listen, "--seconds", std::to_string(a.Seconds),
            "--upload-limit", std::to_string(a.UploadLimit)};
}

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
