// The swarm against real libtorrent sessions on 127.0.0.1: updaters, the
// proctor's seeder, a hostile peer and the web seed on the test HTTP server.

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "AppFakes.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "IniFile.h"
#include "Md5.h"
#include "PeerFetch.h"
#include "RunCommand.h"
#include "Platform.h"
#include "Ports.h"
#include "Signature.h"
#include "Swarm.h"
#include "TempDir.h"
#include "Torrent.h"
#include "Updater.h"
#include "ZipWriter.h"

namespace {

namespace lt = libtorrent;
using namespace std::chrono_literals;

// What tells the updater's plain HTTP download from libtorrent's web seed requests, since both
// fetch the same path. It has to equal the header the updater sends: with a different text
// PlainDownloads would stay at 0 and its requests would count for the web seed.
constexpr const char* HttpUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

// The same seed gives the same bytes, so callers that need content of their own pass a random
// seed.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

std::string Md5Of(std::string_view data) {
    TMd5Context ctx;
    TMd5::MD5Init(ctx);
    TMd5::MD5Update(ctx, data.data(), data.size());
    return TMd5::DigestToHex(TMd5::MD5Final(ctx));
}

// Relative name and content of every file below dir.
std::map<std::string, std::string> Tree(const std::string& dir) {
    // Only regular files are recorded, so an empty folder makes no difference. The map sorts by
    // name, which makes two trees comparable whatever order the directory is read in.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), dir).string()] = ReadFileBytes(e.path().string());
    return files;
}

// Limits short enough that a test waits for events, not for the room's
// patience.
TSwarmTimings QuickTimings(std::chrono::milliseconds stall = 3s) {
    return {stall, 1000ms, 1000ms, 1000ms};
}

// A hostile peer that speaks just enough BitTorrent (v1 handshake with the
// fast extension) to claim every piece but the last, unchokes and then
// answers no request: what a lying or a stopped peer looks like from
// outside. It listens, or calls one peer until it gets through.
class TRawPeer {
public:
    struct TOptions {
        int Pieces = 0;
        bool ClaimAll = false;    // a stopped seeder: every piece
        int AskClaimedPiece = -1; // sends a request for this piece once it said it has it
    };

    TRawPeer(const lt::torrent_info& torrent, TOptions options) : FOptions(options) {
        auto v1 = torrent.info_hashes().v1;
        FHello = std::string(1, char(19)) + "BitTorrent protocol" + std::string(7, '\0') + char(0x04) +
                 std::string(v1.data(), v1.size()) + "-RAW001-" + std::string(12, 'r');
        std::string bits((options.Pieces + 7) / 8, '\0');
        for (int i = 0; i < options.Pieces - (options.ClaimAll ? 0 : 1); ++i) bits[std::size_t(i / 8)] |= char(0x80 >> (i % 8));
        FClaim = Message(5, bits) + Message(1, "") + Message(2, "");
        if (options.AskClaimedPiece >= 0)
            FClaim += Message(6, Be32(options.AskClaimedPiece) + Be32(0) + Be32(16384));
    }
    ~TRawPeer() {
        FStop = true;
        boost::system::error_code ec;
        if (FAcceptor.is_open()) {
            // A blocked accept wakes only for a caller.
            boost::asio::ip::tcp::socket wake(FIo);
            wake.connect(FAcceptor.local_endpoint(), ec);
        }
        {
            std::lock_guard<std::mutex> guard(FLock);
            for (auto* s : FSockets) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
        for (auto& t : FThreads) t.join();
        FAcceptor.close(ec);
    }
    // Returns the port it listens on.
    int Listen() {
        namespace ip = boost::asio::ip;
        FAcceptor.open(ip::tcp::v4());
        FAcceptor.bind({ip::make_address("127.0.0.1"), 0});
        FAcceptor.listen();
        FThreads.emplace_back([this] {
            while (!FStop) {
                ip::tcp::socket s(FIo);
                boost::system::error_code ec;
                FAcceptor.accept(s, ec);
                if (ec || FStop) return;
                Serve(std::move(s));  // one caller at a time
            }
        });
        return FAcceptor.local_endpoint().port();
    }
    void Call(int port) {
        FThreads.emplace_back([this, port] {
            namespace ip = boost::asio::ip;
            for (int attempt = 0; attempt < 200 && !FStop; ++attempt) {
                ip::tcp::socket s(FIo);
                boost::system::error_code ec;
                s.connect({ip::make_address("127.0.0.1"), std::uint16_t(port)}, ec);
                if (!ec) return Serve(std::move(s));
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    // Connections that the other side ended.
    int Dropped() const { return FDropped; }
    int Greeted() const { return FGreeted; }

private:
    static std::string Be32(int v) {
        return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    }
    static std::string Message(int id, const std::string& body) {
        return Be32(int(body.size() + 1)) + char(id) + body;
    }
    void Serve(boost::asio::ip::tcp::socket s) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FSockets.push_back(&s);
        }
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(FHello), ec);
        std::string theirs(68, '\0');
        if (!ec) boost::asio::read(s, boost::asio::buffer(theirs), ec);
        if (!ec) {
            ++FGreeted;
            boost::asio::write(s, boost::asio::buffer(FClaim), ec);
        }
        char sink[4096];
        while (!ec) s.read_some(boost::asio::buffer(sink), ec);  // read, never answered
        if (!FStop) ++FDropped;
        std::lock_guard<std::mutex> guard(FLock);
        std::erase(FSockets, &s);
    }

    TOptions FOptions;
    std::string FHello, FClaim;
    boost::asio::io_context FIo;
    boost::asio::ip::tcp::acceptor FAcceptor{FIo};
    std::mutex FLock;
    std::vector<boost::asio::ip::tcp::socket*> FSockets;
    std::vector<std::thread> FThreads;
    std::atomic<bool> FStop{false};
    std::atomic<int> FDropped{0}, FGreeted{0};
};

// One workstation: a program folder of its own with [p2p] settings.
struct TWorkstation {
    RecordingView View;
    FakeDialog Dialog;
    // Keeps using View and Dialog, so they are declared first. Workstations are held by pointer
    // and never moved, which keeps those two where they are.
    TUpdater Updater{View, Dialog};
    int Port = FreePort();

    TWorkstation(const TempDir& root, const std::string& name, const std::string& serverUrl,
                 const std::string& p2p) {
        std::filesystem::create_directories(root / (name + "/tmp"));
        Updater.FSettings.ProgramPath = root / (name + "/AutoUpdate");
        Updater.InitFolders();
        Updater.FSettings.TempDir = root / (name + "/tmp/");
        Updater.FLaunch.ServerUrl = serverUrl;
        Updater.FLaunch.ClientArgs = "-n 127.0.0.1:3398";
        Updater.FSettings.SharerProgram = SHARER_PATH;
        Updater.Http().SetStallTimeout(2);
        Updater.Peers().SetTimings(QuickTimings());
        // The first of two equal keys counts: a test's own lines go first.
        root.Write(name + "/AutoUpdateCfg.ini",
                   "[p2p]\n" + p2p + "port=" + std::to_string(Port) + "\nshareseconds=0\n");
    }
    bool Update() { return Updater.PreparePackage() && Updater.InstallPackage(); }
    std::string Installed() const { return Updater.FState.InstallDir; }
};

// A package of a few MiB with its torrent (64 KiB pieces), served with the
// descriptor at /exam/ by the test HTTP server, which is also the web seed.
class SwarmTest : public testing::Test {
public:
    SwarmTest() {
        // The blob alone is 3 MiB, or 48 pieces of 64 KiB, enough for several peers to have
        // something to exchange. The stored and deflated entries take the real unpacker through
        // both methods.
        ZipWriter w;
        w.Add(ZipWriter::Stored("client", ReadFileBytes(TEST_CLIENT_PATH)));
        // Bytes of this run only: tests running side by side find each
        // other through local service discovery, and must not share a torrent.
        w.Add(ZipWriter::Stored("data/blob.bin", RandomBytes(3 << 20, std::random_device{}())));
        w.Add(ZipWriter::Deflated("data/readme.txt", std::string(5000, 'r')));
        FPackage = w.Build();
        // The torrent names another file and another web seed: a workstation
        // takes neither from it (both lie outside what the info-hash covers
        // or would name a path), only the package URL and cache name it knows.
        FPackageFile = FRoot.Write("srv/served.zip", FPackage);
        std::string err;
        EXPECT_TRUE(WriteTorrent(FPackageFile, "http://127.0.0.1:1/elsewhere.zip", FPackageFile + ".torrent",
                                 64 * 1024, FMade, err))
            << err;
        FServer.Serve("/exam/client.zip", FPackage);
        FServer.Serve("/exam/client.zip.torrent", ReadFileBytes(FPackageFile + ".torrent"));
        Offer(FMade.InfoHash);
    }

    void Offer(const std::string& infoHash, const std::string& seeder = {}) {
        std::string d = "[settings]\nname=client\nzip=client.zip\nmd5=" + Md5Of(FPackage) +
                        "\nexe=client\ndir=pkgs\ntorrent=client.zip.torrent\ninfohash=" + infoHash + "\n";
        if (!seeder.empty()) d += "seeder=" + seeder + "\n";
        FServer.Serve("/exam/upgrade.ini", d);
    }
    std::unique_ptr<TWorkstation> Workstation(const std::string& name, const std::string& p2p = {}) {
        return std::make_unique<TWorkstation>(FRoot, name, FServer.Url("/exam/upgrade.ini"), p2p);
    }
    std::shared_ptr<const lt::torrent_info> Torrent() {
        std::string err;
        auto hash = ParseSha256(FMade.InfoHash);
        return LoadPackageTorrentFile(FPackageFile + ".torrent", *hash, err);
    }
    int PlainDownloads() const {
        int n = 0;
        for (const auto& r : FServer.Requests()) n += r.Path == "/exam/client.zip" && r.UserAgent == HttpUserAgent;
        return n;
    }
    int WebSeedRequests() const {
        int n = 0;
        for (const auto& r : FServer.Requests()) n += r.Path == "/exam/client.zip" && r.UserAgent != HttpUserAgent;
        return n;
    }
    std::map<std::string, std::string> PackageTree() {
        auto reference = Workstation("reference", "enabled=0\n");
        EXPECT_TRUE(reference->Update()) << reference->Updater.FState.ErrorMsg;
        return Tree(reference->Installed());
    }

    TempDir FRoot;
    HttpServer FServer;
    std::string FPackage, FPackageFile;
    TMadeTorrent FMade;
};

TEST_F(SwarmTest, UpdatersAndTheSeederInstallTheTreeThatHttpInstalls) {
    const auto expected = PackageTree();
    const int seederPort = FreePort();
    TSwarm proctor({"127.0.0.1", seederPort, 0, true});
    std::string err;
    ASSERT_TRUE(proctor.Seed(Torrent(), FPackageFile, err)) << err;
    Offer(FMade.InfoHash, "127.0.0.1:" + std::to_string(seederPort));

    std::vector<std::unique_ptr<TWorkstation>> room;
    for (int i = 0; i < 3; ++i) room.push_back(Workstation("ws" + std::to_string(i)));
    std::vector<std::thread> threads;
    std::atomic<int> updated{0};
    for (auto& ws : room) threads.emplace_back([&ws, &updated] { updated += ws->Update(); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(updated, 3);
    for (auto& ws : room) EXPECT_EQ(Tree(ws->Installed()), expected) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(PlainDownloads(), 1) << "only the reference downloads over plain HTTP";
    EXPECT_EQ(WebSeedRequests(), 0) << "with the seeder at hand the web seed is not asked";
    EXPECT_TRUE(Within(3s, [&] { return proctor.UploadedBytes() > 0; }));  // counted once a second
    // The package passed its MD5 before install, from the swarm's copy in the cache.
    EXPECT_EQ(ReadFileBytes(room[0]->Updater.FState.PackageFile), FPackage);
}

TEST_F(SwarmTest, TheWebSeedAloneServesAWorkstation) {
    const auto expected = PackageTree();
    Offer(FMade.InfoHash);
    auto ws = Workstation("ws");
    ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(Tree(ws->Installed()), expected);
    EXPECT_EQ(PlainDownloads(), 1);  // the reference
    EXPECT_GT(WebSeedRequests(), 0);
}

// Each way the swarm can fail ends in the plain HTTP download.
TEST_F(SwarmTest, FailedSwarmFallsBackToHttp) {
    const auto expected = PackageTree();
    struct Case {
        const char* name;
        bool torrentRefused;
        std::function<void(SwarmTest&)> arrange;
    };
    const Case cases[] = {
        {"info-hash of another torrent", true,
         [](SwarmTest& t) { t.Offer(std::string(64, 'a')); }},
        {"no torrent on the server", true,
         [](SwarmTest& t) {
             t.Offer(t.FMade.InfoHash);
             t.FServer.Route("/exam/client.zip.torrent",
                             [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
         }},
        {"a torrent that is not one", true,
         [](SwarmTest& t) {
             t.Offer(t.FMade.InfoHash);
             t.FServer.Serve("/exam/client.zip.torrent", "d4:infoi1ee");
         }},
        {"no progress: the web seed stalls and no peer answers", false,
         [](SwarmTest& t) {
             t.Offer(t.FMade.InfoHash, "127.0.0.1:" + std::to_string(FreePort()));
             t.FServer.Route("/exam/client.zip", [&t](const httplib::Request& req, httplib::Response& res) {
                 if (!req.has_header("Range")) return res.set_content(t.FPackage, "application/zip");
                 res.set_content_provider(t.FPackage.size(), "application/zip",
                                          [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(20ms);
                                              return sink.is_writable();  // and writes nothing
                                          });
             });
         }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        const int before = PlainDownloads();
        auto ws = Workstation("ws" + std::to_string(i++));
        ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
        EXPECT_EQ(Tree(ws->Installed()), expected);
        EXPECT_EQ(PlainDownloads(), before + 1);
        if (c.torrentRefused) {
            EXPECT_FALSE(Platform::FileExists(ws->Updater.FState.PackageFile + ".torrent"))
                << "a refused torrent is not kept";
        }
        FServer.Serve("/exam/client.zip", FPackage);
        FServer.Serve("/exam/client.zip.torrent", ReadFileBytes(FPackageFile + ".torrent"));
    }
}

// A peer that sends every piece corrupt (its file changed after it checked
// it): its pieces fail their hashes, it is banned, the web seed completes.
TEST_F(SwarmTest, CorruptPeerDoesNotBreakTheUpdate) {
    const auto expected = PackageTree();
    TempDir hostileDir;
    const std::string file = hostileDir.Write("served.zip", FPackage);  // the torrent's own name
    const int port = FreePort();
    lt::settings_pack sp;
    sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(port));
    sp.set_bool(lt::settings_pack::enable_dht, false);
    sp.set_bool(lt::settings_pack::enable_lsd, false);
    sp.set_bool(lt::settings_pack::enable_upnp, false);
    sp.set_bool(lt::settings_pack::enable_natpmp, false);
    sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    lt::session hostile(sp);
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(*Torrent());
    atp.save_path = hostileDir.Path();
    lt::torrent_handle h = hostile.add_torrent(atp);
    ASSERT_TRUE(Within(10s, [&] { return h.status().is_seeding; }));
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t off = 0; off < FPackage.size(); off += 4096) {
            f.seekp(std::streamoff(off));
            f.put(char(~FPackage[off]));
        }
    }
    Offer(FMade.InfoHash, "127.0.0.1:" + std::to_string(port));

    auto ws = Workstation("ws");
    ws->Updater.Peers().SetTimings(QuickTimings(20s));
    ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(Tree(ws->Installed()), expected);
    EXPECT_EQ(ReadFileBytes(ws->Updater.FState.PackageFile), FPackage);
    EXPECT_GT(h.status().all_time_upload, 0) << "the hostile peer was asked";
}

// The proctor's seeder sends what it has not sent, whatever a peer claims to
// hold; a peer that asks for a piece it claimed is let go.
TEST_F(SwarmTest, PeersClaimingPiecesDoNotSteerTheSeeder) {
    const auto expected = PackageTree();
    const int seederPort = FreePort();
    TSwarm proctor({"127.0.0.1", seederPort, 0, true});
    std::string err;
    ASSERT_TRUE(proctor.Seed(Torrent(), FPackageFile, err)) << err;
    Offer(FMade.InfoHash, "127.0.0.1:" + std::to_string(seederPort));
    const int pieces = Torrent()->num_pieces();
    TRawPeer liar(*Torrent(), {pieces});
    TRawPeer asker(*Torrent(), {pieces, false, 0});
    liar.Call(seederPort);
    asker.Call(seederPort);
    ASSERT_TRUE(Within(5s, [&] { return liar.Greeted() == 1 && asker.Greeted() == 1; }));

    auto ws = Workstation("ws");
    ws->Updater.Peers().SetTimings(QuickTimings(20s));
    ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(Tree(ws->Installed()), expected);
    EXPECT_EQ(PlainDownloads(), 1) << "only the reference";
    EXPECT_EQ(WebSeedRequests(), 0) << "the seeder sent every piece";
    EXPECT_TRUE(Within(3s, [&] { return asker.Dropped() == 1; })) << "the peer that lied stays connected";
}

// A source that takes connections and claims every piece but answers no
// request (a stopped seeder, a lying peer) turns the workstation to the web
// seed, which fetches the rest on top of what arrived.
TEST_F(SwarmTest, SourcesThatAnswerNothingTurnTheWorkstationToTheWebSeed) {
    const auto expected = PackageTree();
    const int pieces = Torrent()->num_pieces();
    struct Case {
        const char* name;
        bool asSeeder;
    };
    for (const Case c : {Case{"stopped seeder", true}, Case{"peer claiming every piece", false}}) {
        SCOPED_TRACE(c.name);
        TRawPeer silent(*Torrent(), {pieces, true});
        auto ws = Workstation(std::string("ws-") + (c.asSeeder ? "seeder" : "peer"));
        ws->Updater.Peers().SetTimings(QuickTimings(20s));
        if (c.asSeeder) {
            Offer(FMade.InfoHash, "127.0.0.1:" + std::to_string(silent.Listen()));
        } else {
            Offer(FMade.InfoHash);
            silent.Call(ws->Port);
        }
        const int before = PlainDownloads();
        ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
        EXPECT_EQ(Tree(ws->Installed()), expected);
        EXPECT_EQ(PlainDownloads(), before) << "the swarm was given up";
        EXPECT_GT(silent.Greeted(), 0);
    }
}

// The seeder goes away halfway: the web seed is asked only for what had not
// arrived (Range requests), never for the whole package again.
TEST_F(SwarmTest, ALostSeederLeavesOnlyTheMissingPiecesToTheWebSeed) {
    const auto expected = PackageTree();
    std::atomic<std::int64_t> ranged{0};
    FServer.Route("/exam/client.zip", [this, &ranged](const httplib::Request& req, httplib::Response& res) {
        for (const auto& [first, last] : req.ranges)
            ranged += (last < 0 ? std::int64_t(FPackage.size()) - 1 : last) - first + 1;
        res.set_content(FPackage, "application/zip");
    });
    const int seederPort = FreePort();
    // Slow enough to be lost halfway.
    auto proctor = std::make_unique<TSwarm>(TSessionOptions{"127.0.0.1", seederPort, 1 << 20, true});
    std::string err;
    ASSERT_TRUE(proctor->Seed(Torrent(), FPackageFile, err)) << err;
    Offer(FMade.InfoHash, "127.0.0.1:" + std::to_string(seederPort));
    auto ws = Workstation("ws");
    // The throttled seeder is slow to start: patience enough not to leave it.
    ws->Updater.Peers().SetTimings({20s, 3000ms, 3000ms, 1000ms});
    std::atomic<bool> updated{false};
    std::thread update([&] { updated = ws->Update(); });
    EXPECT_TRUE(Within(10s, [&] { return proctor->UploadedBytes() >= std::int64_t(FPackage.size()) / 2; }));
    const std::int64_t sent = proctor->UploadedBytes();
    proctor.reset();
    update.join();
    ASSERT_TRUE(updated) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(Tree(ws->Installed()), expected);
    EXPECT_EQ(PlainDownloads(), 1) << "only the reference";
    EXPECT_GT(ranged, 0);
    // The pieces under way when the seeder went are lost with it: libtorrent
    // works on many at once.
    const std::int64_t underWay = 16 * std::int64_t(Torrent()->piece_length());
    EXPECT_LE(ranged, std::int64_t(FPackage.size()) - sent + underWay) << "fetched again what had arrived";
}

// A room whose seeder stopped answering (it greets one caller and then
// says nothing) shares out the web seed's work: each workstation fetches
// its own chunks and takes the rest from the others. Alone, each would
// fetch the whole package.
TEST_F(SwarmTest, ARoomWhoseSeederStoppedFetchesThePackageFromTheWebSeedAboutOnce) {
    const auto expected = PackageTree();
    std::atomic<std::int64_t> ranged{0};
    FServer.Route("/exam/client.zip", [this, &ranged](const httplib::Request& req, httplib::Response& res) {
        for (const auto& [first, last] : req.ranges)
            ranged += (last < 0 ? std::int64_t(FPackage.size()) - 1 : last) - first + 1;
        res.set_content(FPackage, "application/zip");
    });
    TRawPeer stopped(*Torrent(), {Torrent()->num_pieces(), true});
    Offer(FMade.InfoHash, "127.0.0.1:" + std::to_string(stopped.Listen()));
    constexpr int Room = 3;
    std::vector<std::unique_ptr<TWorkstation>> room;
    for (int i = 0; i < Room; ++i) {
        room.push_back(Workstation("ws" + std::to_string(i)));
        // Time for local service discovery before the seeder is judged.
        room.back()->Updater.Peers().SetTimings({20s, 3000ms, 3000ms, 3000ms});
    }
    std::vector<std::thread> threads;
    std::atomic<int> updated{0};
    for (auto& ws : room) threads.emplace_back([&ws, &updated] { updated += ws->Update(); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(updated, Room);
    for (auto& ws : room) EXPECT_EQ(Tree(ws->Installed()), expected) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(PlainDownloads(), 1) << "only the reference";
    EXPECT_GT(stopped.Greeted(), 0);
    // About one copy, give or take the help given to a workstation slow to
    // start: three that knew nothing of each other fetched nearly three.
    const double copies = double(ranged) / double(FPackage.size());
    EXPECT_LT(copies, 1.6) << "the room fetched the package " << copies << " times from the web seed";
}

TEST_F(SwarmTest, SharingAfterLaunchListensOnTheLanAddressAndEndsByItself) {
    Offer(FMade.InfoHash);
    auto ws = Workstation("ws", "shareseconds=2\n");
    ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
    ASSERT_TRUE(ws->Updater.LaunchClient()) << ws->Updater.FState.ErrorMsg;
    const auto launched = std::chrono::steady_clock::now();
    // The updater's own session closed before the client started: what
    // listens now is the sharer, on the one address toward the proctor.
    ASSERT_TRUE(Within(5s, [&] { return Listens(ws->Port); })) << "the sharer never listened";
    EXPECT_TRUE(CanBind("127.0.0.2", ws->Port)) << "the sharer listens beyond the LAN address";
    EXPECT_TRUE(Within(6s, [&] { return !Listens(ws->Port); })) << "the sharer did not end";
    EXPECT_GE(std::chrono::steady_clock::now() - launched, 1500ms);
}

// The configured port was taken: the updater listened on the next, which is
// where the room knows it, and the sharer listens there too.
TEST_F(SwarmTest, TheSharerListensWhereTheUpdaterListened) {
    Offer(FMade.InfoHash);
    auto ws = Workstation("ws", "shareseconds=2\n");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(ws->Port)});
    ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
    ASSERT_TRUE(ws->Updater.LaunchClient()) << ws->Updater.FState.ErrorMsg;
    EXPECT_TRUE(Within(5s, [&] { return Listens(ws->Port + 1); })) << "no sharer on the port the updater got";
    EXPECT_TRUE(Within(6s, [&] { return !Listens(ws->Port + 1); }));
}

// AutoUpdate ... | grep returns once the updater ends: the sharer it leaves
// running holds none of its starter's streams.
TEST_F(SwarmTest, TheSharerLetsGoOfItsStartersOutput) {
    const int port = FreePort();
    const std::string args = " --package '" + FPackageFile + "' --torrent '" + FPackageFile +
                             ".torrent' --infohash " + FMade.InfoHash + " --listen 127.0.0.1:" +
                             std::to_string(port) + " --seconds 30 --upload-limit 0";
    CommandResult r = RunCommand(std::string(SHARER_PATH) + args + " & echo $!");
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(Within(5s, [&] { return Listens(port); })) << "the output ended with the sharer";
    RunCommand("kill " + r.out);
    EXPECT_TRUE(Within(5s, [&] { return !Listens(port); }));
}

TEST_F(SwarmTest, AMissingTorrentIsAskedForOnce) {
    Offer(FMade.InfoHash);
    FServer.Route("/exam/client.zip.torrent", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    auto ws = Workstation("ws", "shareseconds=2\n");
    ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
    ASSERT_TRUE(ws->Updater.LaunchClient()) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(FServer.Hits("/exam/client.zip.torrent"), 1);
    EXPECT_FALSE(Listens(ws->Port)) << "no torrent, no sharer";
}

TEST_F(SwarmTest, CachedPackageJoinsAsASeed) {
    Offer(FMade.InfoHash);
    auto first = Workstation("ws");
    ASSERT_TRUE(first->Update()) << first->Updater.FState.ErrorMsg;
    const int torrentRequests = FServer.Hits("/exam/client.zip.torrent");
    const int packageRequests = FServer.Hits("/exam/client.zip");

    // The next start finds package and torrent current in its cache.
    auto again = Workstation("ws", "shareseconds=2\n");
    ASSERT_TRUE(again->Update()) << again->Updater.FState.ErrorMsg;
    ASSERT_TRUE(again->Updater.LaunchClient()) << again->Updater.FState.ErrorMsg;
    EXPECT_TRUE(Within(5s, [&] { return Listens(again->Port); })) << "no sharer";
    EXPECT_EQ(FServer.Hits("/exam/client.zip.torrent"), torrentRequests);
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), packageRequests);
    EXPECT_TRUE(Within(6s, [&] { return !Listens(again->Port); }));
}

TEST_F(SwarmTest, P2pOffMeansNoTorrentAndNoListeningSocket) {
    Offer(FMade.InfoHash);
    auto ws = Workstation("ws", "enabled=0\nshareseconds=30\n");
    std::atomic<bool> running{true}, sawListener{false};
    std::thread watch([&] {
        while (running) {
            if (Listens(ws->Port)) sawListener = true;
            std::this_thread::sleep_for(5ms);
        }
    });
    bool ok = ws->Update() && ws->Updater.LaunchClient();
    std::this_thread::sleep_for(300ms);
    running = false;
    watch.join();
    ASSERT_TRUE(ok) << ws->Updater.FState.ErrorMsg;
    EXPECT_FALSE(sawListener);
    EXPECT_EQ(FServer.Hits("/exam/client.zip.torrent"), 0);
    EXPECT_EQ(PlainDownloads(), 1);
}

// One publish command on the proctor side: the package, its torrent beside
// it and the signed keys that offer it. A workstation that holds the public
// key accepts the descriptor and the torrent's info-hash and takes the
// package from the proctor's seeder.
TEST_F(SwarmTest, PublishedTorrentIsSignedAndServesAWorkstation) {
    TKeyPair keys;
    ASSERT_TRUE(GenerateKeyPair(keys));
    std::string err;
    ASSERT_TRUE(WriteSecretKeyFile(FRoot / "signing.key", keys.Secret, err)) << err;
    FRoot.Write("ExamClient/client", ReadFileBytes(TEST_CLIENT_PATH));
    FRoot.Write("ExamClient/data/blob.bin", RandomBytes(1 << 20, std::random_device{}()));
    std::filesystem::create_directories(FRoot / "www");
    const int seederPort = FreePort();
    const std::string seeder = "127.0.0.1:" + std::to_string(seederPort);
    CommandResult r = RunCommand(PUBLISH_PACKAGE_PATH " --exe client --key '" + FRoot / "signing.key" +
                                 "' --torrent --seeder " + seeder + " --url http://127.0.0.1:1/exam '" +
                                 FRoot / "ExamClient" + "' '" + FRoot / "www" + "' 2>&1");
    ASSERT_EQ(r.code, 0) << r.out;

    TIniFile descriptor(FRoot / "www/upgrade.ini");
    const std::string zip = descriptor.ReadString("settings", "zip");
    EXPECT_EQ(SortedEntries(FRoot / "www"), (std::vector<std::string>{zip, zip + ".torrent", "upgrade.ini"}));
    auto offer = ReadSwarmOffer(ReadDescriptorFile(descriptor.FileName()).value());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Torrent, zip + ".torrent");
    ASSERT_TRUE(offer->Seeder);
    EXPECT_EQ(FormatEndpoint(*offer->Seeder), seeder);
    auto torrent = LoadPackageTorrentFile(FRoot / ("www/" + zip + ".torrent"), offer->InfoHash, err);
    ASSERT_TRUE(torrent) << err;
    EXPECT_EQ(torrent->files().file_name(lt::file_index_t{0}), zip) << "the served name, not a temporary one";
    ASSERT_EQ(torrent->web_seeds().size(), 1u);
    EXPECT_EQ(torrent->web_seeds()[0].url, "http://127.0.0.1:1/exam/" + zip);
    EXPECT_NE(r.out.find("infohash " + ToHex(offer->InfoHash)), std::string::npos) << r.out;

    TSwarm proctor({"127.0.0.1", seederPort, 0, true});
    ASSERT_TRUE(proctor.Seed(torrent, FRoot / ("www/" + zip), err)) << err;
    for (const std::string& name : {std::string("upgrade.ini"), zip, zip + ".torrent"})
        FServer.Serve("/exam/" + name, ReadFileBytes(FRoot / ("www/" + name)));
    auto ws = Workstation("ws");
    const std::string cfg = FRoot / "ws/AutoUpdateCfg.ini";
    FRoot.Write("ws/AutoUpdateCfg.ini", ReadFileBytes(cfg) + "[security]\npublickey=" + ToHex(keys.Public) + "\n");
    ASSERT_TRUE(ws->Update()) << ws->Updater.FState.ErrorMsg;
    EXPECT_EQ(Tree(ws->Installed()), Tree(FRoot / "ExamClient"));
    int plain = 0;
    for (const auto& q : FServer.Requests()) plain += q.Path == "/exam/" + zip && q.UserAgent == HttpUserAgent;
    EXPECT_EQ(plain, 0) << "the package came through the swarm";
    EXPECT_EQ(FServer.Hits("/exam/" + zip + ".torrent"), 1);
}

}  // namespace
