// A build without libtorrent: an offered torrent is never fetched, the
// package goes over HTTP, and the updater says why once.

#include "PeerFetch.h"

#include <gtest/gtest.h>

#include <string>

#include "HttpClient.h"
#include "HttpServer.h"
#include "TempDir.h"

namespace {

TEST(NoSwarm, AnOfferedTorrentIsLeftToHttpAndSaidSoOnce) {
    HttpServer server;
    server.Serve("/exam/client.zip.torrent", "d4:infod6:lengthi1eee");
    TempDir dir;
    const std::string cfg = dir.Write("AutoUpdateCfg.ini", "[p2p]\nenabled=1\n");
    // The descriptor names a torrent and the settings enable p2p, so neither a lacking offer nor a
    // switched-off setting explains the refusals below.
    const std::string descriptor = "[settings]\nname=c\nzip=client.zip\ntorrent=client.zip.torrent\ninfohash=" +
                                   std::string(64, 'a') + "\n";
    THttpClient http;
    TPeerFetch peers(http);
    testing::internal::CaptureStderr();
    // Both rounds use one TPeerFetch and one capture, so a second notice would show up in the same
    // text.
    for (int run = 0; run < 2; ++run) {
        peers.TakeOffer(descriptor, cfg, server.Url("/exam/upgrade.ini"));
        EXPECT_FALSE(peers.Offered());
        EXPECT_FALSE(peers.Download(server.Url("/exam/client.zip"), dir / "client.zip", nullptr));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("[p2p] enabled=0"), std::string::npos) << said;
    // The first line end must be the last byte, so exactly one line was written. Empty output
    // would pass here too (npos on both sides); the check above rules it out.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_FALSE(peers.ShareAfterLaunch(dir / "client.zip", dir / "AutoUpdateShare"));
    EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
