// The swarm's seam in a build without libtorrent: no descriptor offers a
// torrent, so every package comes over HTTP, as with [p2p] enabled=0.

#include <cstdio>

#include "PeerFetch.h"

struct TSwarm::TImpl {};
TSwarm::~TSwarm() = default;

TPeerFetch::TPeerFetch(THttpClient& http) : FHttp(http) {}

TPeerFetch::~TPeerFetch() = default;

void TPeerFetch::TakeOffer(std::string_view, const std::string&, const std::string&) {
    static bool told = false;
    if (!told)
        std::fputs("AutoUpdate: built without the swarm: the package comes over HTTP only, as with "
                   "[p2p] enabled=0\n",
                   stderr);
    told = true;
    FOffer.reset();
}

bool TPeerFetch::Download(const std::string&, const std::string&, const TSwarm::TProgress&) { return false; }

void TPeerFetch::Close() {}

bool TPeerFetch::ShareAfterLaunch(const std::string&, const std::string&) { return false; }
