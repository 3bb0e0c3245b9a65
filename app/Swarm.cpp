#include "Swarm.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bt_peer_connection.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "Helpers.h"
#include "IniFile.h"
#include "Platform.h"

namespace lt = libtorrent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view Section = "p2p";
// The web seed goes once peers have held every missing piece this long.
constexpr auto SourceLinger = std::chrono::milliseconds(1000);
constexpr auto Reconsider = std::chrono::milliseconds(250);
constexpr int PollMs = 50;
// The start of the peer id of our sessions; the rest is drawn at random once
// per session. The workstations that share the web seed's work know each
// other by it, on one address (tests) as well as on many.
constexpr std::string_view PeerFingerprint = "-AU0100-";

std::string NewPeerId() {
    std::random_device random;
    std::string id(PeerFingerprint);
    while (id.size() < 20) id += "0123456789abcdef"[random() % 16];
    return id;
}

bool IsOurs(const lt::peer_id& pid) {
    return std::string_view(pid.data(), PeerFingerprint.size()) == PeerFingerprint;
}

int ReadBounded(const TIniFile& ini, std::string_view key, int def, int low, int high) {
    std::int64_t v;
    std::string text = ini.ReadString(Section, key);
    if (!IniText::ParseInteger(text, v) || v < low || v > high) return def;
    return int(v);
}

// A trusted LAN of equals: everyone close, fast and honest enough that
// waiting costs more than asking again.
lt::settings_pack LanSettings(const TSessionOptions& o, const std::string& peerId) {
    lt::settings_pack sp;
    sp.set_str(lt::settings_pack::listen_interfaces, FormatEndpoint({o.ListenAddress, o.Port}));
    sp.set_str(lt::settings_pack::outgoing_interfaces, o.ListenAddress);
    // Workstations connect to the seeder at the port the descriptor names.
    sp.set_int(lt::settings_pack::max_retry_port_bind, o.Seeder ? 0 : 10);
    sp.set_bool(lt::settings_pack::enable_dht, false);
    sp.set_bool(lt::settings_pack::enable_upnp, false);
    sp.set_bool(lt::settings_pack::enable_natpmp, false);
    sp.set_bool(lt::settings_pack::enable_lsd, true);
    sp.set_bool(lt::settings_pack::enable_ip_notifier, false);
    // Twenty bytes: the whole peer id.
    sp.set_str(lt::settings_pack::peer_fingerprint, peerId);
    sp.set_int(lt::settings_pack::alert_mask,
               int(lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage));
    // TCP only: uTP yields to every TCP flow, which on a LAN is only us.
    sp.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
    // Tests run a room on one address.
    sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    sp.set_int(lt::settings_pack::connection_speed, 500);
    sp.set_int(lt::settings_pack::connections_limit, 400);
    sp.set_int(lt::settings_pack::peer_connect_timeout, 3);
    sp.set_int(lt::settings_pack::min_reconnect_time, 1);
    sp.set_int(lt::settings_pack::piece_timeout, 5);
    sp.set_int(lt::settings_pack::request_timeout, 5);
    sp.set_int(lt::settings_pack::unchoke_slots_limit, -1);
    // A seed has nothing to ask: those who need pieces connect to it (local
    // service discovery, peer exchange). Seeds that called every peer they
    // heard of, themselves included, did so once a second while sharing.
    sp.set_bool(lt::settings_pack::seeding_outgoing_connections, false);
    if (o.UploadLimit > 0) sp.set_int(lt::settings_pack::upload_rate_limit, o.UploadLimit);
    return sp;
}

lt::add_torrent_params ParamsFor(std::shared_ptr<const lt::torrent_info> torrent,
                                 const std::string& file) {
    auto ti = std::make_shared<lt::torrent_info>(*torrent);
    // Only our LAN: the trackers and web seeds a torrent names stay unused.
    ti->clear_trackers();
    ti->clear_web_seeds();
    lt::add_torrent_params atp;
    atp.ti = std::move(ti);
    std::string dir = ExtractFilePath(file);
    atp.save_path = dir.empty() ? "." : dir;
    atp.renamed_files[lt::file_index_t{0}] = ExtractFileName(file);
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    return atp;
}

// The proctor's seeder sends each piece to one workstation, and only while
// no other workstation got it from us: whoever asks for a piece that we sent
// to a connected workstation, or that is on its way to another, is refused
// (the fast extension's reject), so it asks for another piece or another peer
// at once. The proctor's link then carries about one copy however large the
// room. Only what we sent counts, never what a peer says it has: a peer that
// claims every piece would otherwise make us refuse them all to everyone.
struct TRoomPiece {
    int Holders = 0;              // connected workstations we sent all of it to
    const void* Owner = nullptr;  // the one it is being sent to
    Clock::time_point Since;
};
struct TRoom {
    std::vector<TRoomPiece> Pieces;
    std::vector<int> Sizes;
};
// A workstation that got a piece's first block and did not finish it by
// then loses it to the next that asks.
constexpr auto OwnerTimeout = std::chrono::seconds(3);

// libtorrent does not export the type information of its connections, which
// UBSan's check of this downcast needs; the connection type was checked.
__attribute__((no_sanitize("vptr"))) void RejectRequest(lt::peer_connection& connection,
                                                        const lt::peer_request& r) {
    static_cast<lt::bt_peer_connection&>(connection).write_reject_request(r);
}

struct TPeerLedger final : lt::peer_plugin {
    std::shared_ptr<TRoom> Room;
    lt::peer_connection_handle Peer;
    std::vector<bool> Claimed;  // what it says it has
    std::vector<bool> Got;      // what we sent it, every byte
    std::vector<int> Sent;
    bool Lied = false;

    TPeerLedger(std::shared_ptr<TRoom> room, const lt::peer_connection_handle& pc)
        : Room(std::move(room)), Peer(pc), Claimed(Room->Pieces.size(), false),
          Got(Room->Pieces.size(), false), Sent(Room->Pieces.size(), 0) {}
    ~TPeerLedger() override {
        for (std::size_t i = 0; i < Got.size(); ++i) {
            TRoomPiece& p = Room->Pieces[i];
            p.Holders -= Got[i];
            if (p.Owner == this) p.Owner = nullptr;
        }
    }
    bool on_have(lt::piece_index_t i) override {
        if (auto n = std::size_t(static_cast<int>(i)); n < Claimed.size()) Claimed[n] = true;
        return false;
    }
    bool on_dont_have(lt::piece_index_t i) override {
        if (auto n = std::size_t(static_cast<int>(i)); n < Claimed.size()) Claimed[n] = false;
        return false;
    }
    bool on_bitfield(const lt::bitfield& bits) override {
        for (int i = 0; i < bits.size() && i < int(Claimed.size()); ++i) Claimed[std::size_t(i)] = bits.get_bit(i);
        return false;
    }
    bool on_have_all() override {
        Claimed.assign(Claimed.size(), true);
        return false;
    }
    void sent_piece(const lt::peer_request& r) override {
        auto i = std::size_t(static_cast<int>(r.piece));
        if (i >= Got.size() || Got[i]) return;
        Sent[i] += r.length;
        if (Sent[i] < Room->Sizes[i]) return;
        Got[i] = true;
        TRoomPiece& p = Room->Pieces[i];
        ++p.Holders;
        if (p.Owner == this) p.Owner = nullptr;
    }
    bool on_request(const lt::peer_request& r) override {
        auto i = std::size_t(static_cast<int>(r.piece));
        if (i >= Got.size() || Got[i]) return false;
        // Asking for a piece it said it has: it lies about the rest too.
        if (Claimed[i]) {
            Lied = true;
            return true;
        }
        TRoomPiece& p = Room->Pieces[i];
        auto now = Clock::now();
        bool elsewhere = p.Holders > 0 || (p.Owner && p.Owner != this && now - p.Since < OwnerTimeout);
        auto connection = Peer.native_handle();
        if (!elsewhere || !connection || Peer.type() != lt::connection_type::bittorrent) {
            if (p.Owner != this) {
                p.Owner = this;
                p.Since = now;
            }
            return false;
        }
        RejectRequest(*connection, r);
        return true;
    }
    // Not from inside the handling of its message.
    void tick() override {
        if (Lied && !Peer.is_disconnecting())
            Peer.disconnect(lt::errors::make_error_code(lt::errors::invalid_request), lt::operation_t::bittorrent);
    }
};

struct TFirstCopyLedger final : lt::torrent_plugin {
    std::shared_ptr<TRoom> Room = std::make_shared<TRoom>();
    explicit TFirstCopyLedger(const lt::torrent_info& ti) {
        Room->Pieces.resize(std::size_t(ti.num_pieces()));
        for (lt::piece_index_t i{0}; i < ti.end_piece(); ++i) Room->Sizes.push_back(ti.piece_size(i));
    }
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
        return std::make_shared<TPeerLedger>(Room, pc);
    }
};

// What a download's peers answer, judged on libtorrent's thread and read by
// the download's loop: a peer that leaves our requests unanswered, or
// refuses pieces it says it has, is no source, whatever it claims. Other
// workstations never refuse; the proctor's seeder does (its ledger), and is
// judged by the loop alone, by whether it answers at all.
struct TAnswers {
    std::mutex Lock;
    // Since when our requests to a peer wait unanswered.
    std::map<lt::tcp::endpoint, Clock::time_point> Waiting;
    // When the seeder last sent a block or refused one: a seeder that
    // stopped is told by its silence, whether or not we still ask it.
    std::atomic<Clock::rep> SeederAnswered{Clock::time_point::min().time_since_epoch().count()};

    Clock::time_point SeederAnsweredAt() const { return Clock::time_point(Clock::duration(SeederAnswered.load())); }
    std::optional<Clock::time_point> WaitingSince(const lt::tcp::endpoint& peer) {
        std::lock_guard<std::mutex> guard(Lock);
        auto it = Waiting.find(peer);
        if (it == Waiting.end()) return std::nullopt;
        return it->second;
    }
};

struct TPeerJudge final : lt::peer_plugin {
    std::shared_ptr<TAnswers> Answers;
    lt::peer_connection_handle Peer;
    lt::tcp::endpoint Remote;
    bool Judged;  // false: the seeder
    std::chrono::milliseconds Patience;
    int Refused = 0;
    int Asked = 0;  // requests out, as far as we know
    bool Waiting = false;
    Clock::time_point Since;

    TPeerJudge(std::shared_ptr<TAnswers> answers, const lt::peer_connection_handle& pc, bool judged,
               std::chrono::milliseconds patience)
        : Answers(std::move(answers)), Peer(pc), Remote(pc.remote()), Judged(judged), Patience(patience) {}
    ~TPeerJudge() override { Answered(Asked); }

    // The clock runs from the last answer while requests are out: a source
    // that answered (or refused) once and then stopped holds the rest of
    // what we asked of it.
    void Answered(int requests) {
        Asked = std::max(0, Asked - requests);
        if (!Waiting) return;
        std::lock_guard<std::mutex> guard(Answers->Lock);
        if (Asked > 0) {
            Since = Clock::now();
            Answers->Waiting[Remote] = Since;
            return;
        }
        Waiting = false;
        Answers->Waiting.erase(Remote);
    }
    void sent_request(const lt::peer_request&) override {
        ++Asked;
        if (Waiting) return;
        Waiting = true;
        Since = Clock::now();
        std::lock_guard<std::mutex> guard(Answers->Lock);
        Answers->Waiting[Remote] = Since;
    }
    void sent_cancel(const lt::peer_request&) override { Asked = std::max(0, Asked - 1); }
    bool on_piece(const lt::peer_request&, lt::span<char const>) override {
        Refused = 0;
        Answered(1);
        Heard();
        return false;
    }
    bool on_reject(const lt::peer_request& r) override {
        if (Peer.has_piece(r.piece)) ++Refused;
        Answered(1);
        Heard();
        return false;
    }
    void Heard() {
        if (!Judged) Answers->SeederAnswered = Clock::now().time_since_epoch().count();
    }
    bool on_choke() override {
        Answered(Asked);
        return false;
    }
    void tick() override {
        if (Peer.is_disconnecting()) return;
        // The seeder refuses by design; a silent one is let go too, so that
        // what we asked of it is asked elsewhere at once.
        if ((Judged && Refused >= 3) || (Waiting && Clock::now() - Since > Patience))
            Peer.disconnect(lt::errors::make_error_code(lt::errors::timed_out_no_request),
                            lt::operation_t::bittorrent);
    }
};

}  // namespace

TP2pSettings ReadP2pSettings(const std::string& cfgFile) {
    TP2pSettings s;
    try {
        TIniFile ini(cfgFile);
        s.Enabled = ini.ReadBool(Section, "enabled", true);
        s.Port = ReadBounded(ini, "port", s.Port, 1, 65535);
        s.ShareSeconds = ReadBounded(ini, "shareseconds", s.ShareSeconds, 0, MaxShareSeconds);
        s.UploadLimitKiB = ReadBounded(ini, "uploadlimit", s.UploadLimitKiB, 0, 1 << 20);
    } catch (const std::exception&) {
        // An unreadable settings file keeps every default.
    }
    return s;
}

std::string LocalAddressToward(const std::string& url) {
    std::string_view u = url;
    std::size_t scheme = u.find("://");
    if (scheme == std::string_view::npos) return {};
    u.remove_prefix(scheme + 3);
    u = u.substr(0, u.find_first_of("/?#"));
    if (std::size_t at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
    std::string host;
    if (!u.empty() && u[0] == '[') {
        std::size_t close = u.find(']');
        if (close == std::string_view::npos) return {};
        host = std::string(u.substr(1, close - 1));
    } else {
        host = std::string(u.substr(0, u.find(':')));
    }
    try {
        namespace ip = boost::asio::ip;
        boost::asio::io_context io;
        ip::udp::resolver resolver(io);
        for (const auto& entry : resolver.resolve(host, "80")) {
            boost::system::error_code ec;
            ip::udp::socket s(io);
            // A UDP connect sends nothing; it only picks the route.
            s.connect(entry.endpoint(), ec);
            if (ec) continue;
            auto local = s.local_endpoint(ec);
            if (!ec) return local.address().to_string();
        }
    } catch (const std::exception&) {
    }
    return {};
}

struct TSwarm::TImpl {
    lt::session Session;
    std::string Error;
    explicit TImpl(lt::session_params params) : Session(std::move(params)) {}

    void Handle(lt::alert* a) {
        if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a))
            Error = e->error.message() + " " + e->filename();
        else if (auto* f = lt::alert_cast<lt::file_error_alert>(a))
            Error = f->error.message() + " " + f->filename();
    }
    void Drain(int ms) {
        if (ms > 0) Session.wait_for_alert(lt::milliseconds(ms));
        std::vector<lt::alert*> alerts;
        Session.pop_alerts(&alerts);
        for (lt::alert* a : alerts) Handle(a);
    }
    template <class Alert>
    void WaitFor(int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            Session.wait_for_alert(lt::milliseconds(PollMs));
            std::vector<lt::alert*> alerts;
            Session.pop_alerts(&alerts);
            bool seen = false;
            for (lt::alert* a : alerts) {
                Handle(a);
                seen |= lt::alert_cast<Alert>(a) != nullptr;
            }
            if (seen) return;
        }
    }
};

TSwarm::TSwarm(const TSessionOptions& options)
    : FListenAddress(options.ListenAddress), FPeerId(NewPeerId()), FSeeder(options.Seeder) {
    lt::session_params params(LanSettings(options, FPeerId));
    // Reads and writes instead of mapping the package: the updater's memory
    // stays its own, not the size of the file.
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    FImpl = std::make_unique<TImpl>(std::move(params));
    // Local peers are exempt from the rate limits unless their class says so.
    if (options.UploadLimit > 0) {
        lt::peer_class_info local = FImpl->Session.get_peer_class(lt::session::local_peer_class_id);
        local.upload_limit = options.UploadLimit;
        FImpl->Session.set_peer_class(lt::session::local_peer_class_id, local);
    }
}

TSwarm::~TSwarm() = default;

namespace {

// The web seed is asked for this much at a time: enough that a request's
// round trip costs little, little enough that workstations which happen to
// ask for the same pieces waste little.
int ChunkPieces(int pieceSize) { return std::max(1, (256 << 10) / std::max(1, pieceSize)); }

// The web seed, asked for the pieces that the download names and no others:
// a session of its own with no peers, whose verified pieces the download
// takes over (and announces) as if a peer had sent them. libtorrent's own web
// seed in the download would pick what its piece picker likes, partial
// pieces that peers are sending first, and a room would fetch much of the
// package several times over.
class TWebPieces {
public:
    TWebPieces(const TSwarmJob& job, const std::string& listenAddress, const std::string& partFile, int chunkBytes)
        : FPart(partFile), FSession(Settings(listenAddress, chunkBytes)) {
        // A killed run's: its pieces went to the download as they came.
        Platform::DeleteFile(partFile);
        lt::add_torrent_params atp = ParamsFor(job.Torrent, partFile);
        atp.url_seeds.push_back(job.WebSeedUrl);
        atp.piece_priorities.assign(std::size_t(job.Torrent->num_pieces()), lt::dont_download);
        FWanted = atp.piece_priorities;
        FGot.assign(FWanted.size(), false);
        FHandle = FSession.add_torrent(std::move(atp));
    }
    ~TWebPieces() {
        FSession.remove_torrent(FHandle, lt::session::delete_files);
        // The session's end waits for its disk thread; the file goes after.
        FSession.abort();
        Platform::DeleteFile(FPart);
    }
    TWebPieces(const TWebPieces&) = delete;
    TWebPieces& operator=(const TWebPieces&) = delete;

    bool Got(lt::piece_index_t piece) const { return FGot[std::size_t(static_cast<int>(piece))]; }
    void Want(const std::vector<lt::download_priority_t>& wanted) {
        if (wanted == FWanted) return;
        FWanted = wanted;
        FHandle.prioritize_pieces(wanted);
    }
    // Hands what arrived to the download.
    void Deliver(lt::torrent_handle& download) {
        std::vector<lt::alert*> alerts;
        FSession.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (auto* f = lt::alert_cast<lt::piece_finished_alert>(a)) {
                FGot[std::size_t(static_cast<int>(f->piece_index))] = true;
                FHandle.read_piece(f->piece_index);
            } else if (auto* r = lt::alert_cast<lt::read_piece_alert>(a); r && !r->error) {
                if (!download.have_piece(r->piece)) download.add_piece(r->piece, r->buffer.get());
            }
        }
    }

private:
    static lt::settings_pack Settings(const std::string& listenAddress, int chunkBytes) {
        lt::settings_pack sp;
        sp.set_str(lt::settings_pack::listen_interfaces, "");
        sp.set_str(lt::settings_pack::outgoing_interfaces, listenAddress);
        sp.set_bool(lt::settings_pack::enable_dht, false);
        sp.set_bool(lt::settings_pack::enable_upnp, false);
        sp.set_bool(lt::settings_pack::enable_natpmp, false);
        sp.set_bool(lt::settings_pack::enable_lsd, false);
        sp.set_bool(lt::settings_pack::enable_ip_notifier, false);
        sp.set_int(lt::settings_pack::alert_mask, int(lt::alert_category::status | lt::alert_category::storage |
                                                      lt::alert_category::piece_progress));
        sp.set_int(lt::settings_pack::urlseed_wait_retry, 2);
        sp.set_int(lt::settings_pack::urlseed_timeout, 10);
        // The pieces asked for are this workstation's own share (TSources):
        // a second request under way keeps its link busy between two.
        sp.set_int(lt::settings_pack::urlseed_pipeline_size, 2);
        sp.set_int(lt::settings_pack::urlseed_max_request_bytes, chunkBytes);
        return sp;
    }

    std::string FPart;
    lt::session FSession;
    lt::torrent_handle FHandle;
    std::vector<lt::download_priority_t> FWanted;
    std::vector<bool> FGot;
};


// Which sources a download asks, looked at a few times a second. The
// proctor's seeder (every piece, sent once into the room) is kept connected;
// the web seed is the source of last resort, asked while a piece still
// missing here is held by no peer that answers and the seeder has sent
// nothing for a while (no block, no refusal), or while no peer delivers at
// all. Workstations asking the web seed at once share out what no one holds
// (Spread) and pass it on.
class TSources {
public:
    TSources(const TSwarmJob& job, const std::string& listenAddress, const std::string& peerId,
             const TSwarmTimings& timings, Clock::time_point now)
        : FWebSeedUrl(job.WebSeedUrl), FTimings(timings), FAnswers(std::make_shared<TAnswers>()),
          FSeederSeen(now), FLastNeed(now), FLastSeederTry(now), FPeersGave(now),
          FJob(job), FListenAddress(listenAddress), FPeerId(peerId), FChunk(ChunkPieces(job.Torrent->piece_length())) {
        lt::error_code ec;
        if (!job.Seeder) return;
        lt::address a = lt::make_address(job.Seeder->Address, ec);
        if (ec) return;
        FSeeder = lt::tcp::endpoint(a, std::uint16_t(job.Seeder->Port));
        FSeederOnOurHost = a == lt::make_address(listenAddress, ec);
    }

    // The judge of each connection of the download.
    void Watch(lt::add_torrent_params& atp) {
        // Called on libtorrent's thread, perhaps after this download ended.
        struct TJudges final : lt::torrent_plugin {
            std::shared_ptr<TAnswers> Answers;
            std::optional<lt::tcp::endpoint> Seeder;
            bool SeederOnOurHost;
            std::chrono::milliseconds Patience, SeederPatience;
            std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
                bool seeder = IsSeeder(Seeder, SeederOnOurHost, pc.remote());
                return std::make_shared<TPeerJudge>(Answers, pc, !seeder, seeder ? SeederPatience : Patience);
            }
        };
        auto judges = std::make_shared<TJudges>();
        judges->Answers = FAnswers;
        judges->Seeder = FSeeder;
        judges->SeederOnOurHost = FSeederOnOurHost;
        judges->Patience = FTimings.Patience;
        judges->SeederPatience = FTimings.SeederGrace;
        atp.extensions.push_back(
            [judges](const lt::torrent_handle&, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
                return judges;
            });
    }

    void Start(lt::torrent_handle& h) {
        if (FSeeder) h.connect_peer(*FSeeder);
    }

    void Look(lt::torrent_handle& h, const lt::torrent_status& st, Clock::time_point now) {
        bool seederGreeted = false;
        std::int64_t fromPeers = 0;
        if (!OthersHoldEveryMissingPiece(h, st, now, seederGreeted, fromPeers)) FLastNeed = now;
        // Its greeting on a new connection is a sign of life, as is every
        // block or refusal it sends; nothing else is.
        if (seederGreeted && !FSeederGreeted) FSeederSeen = now;
        FSeederGreeted = seederGreeted;
        const Clock::time_point heard = std::max(FSeederSeen, FAnswers->SeederAnsweredAt());
        if (fromPeers != FFromPeers) {
            FFromPeers = fromPeers;
            FPeersGave = now;
        }
        if (FOffered > 0 && FAsking == 0) Kick(h, st);
        if (FSeeder && !FSeederConnected && now - FLastSeederTry > SeederRetry) {
            h.connect_peer(*FSeeder);
            FLastSeederTry = now;
        }
        bool peersSilent = !st.is_finished && now - FPeersGave > FTimings.PeerGrace;
        // A seeder left silent was judged with its grace already.
        bool seederGone = !FSeeder || FSeederSilent || now - heard > FTimings.SeederGrace;
        bool needWebSeed = (now - FLastNeed < SourceLinger && seederGone) || peersSilent;
        FWebSeed = needWebSeed && !FWebSeedUrl.empty();
        if (FWebSeed && !FWeb) {
            FWeb = std::make_unique<TWebPieces>(FJob, FListenAddress, FWebPart, FChunk * FJob.Torrent->piece_length());
            FOpenMoved = now;
        }
        Spread(st, now);
    }

    // Between two looks: the web seed's pieces go to the download at once.
    void Deliver(lt::torrent_handle& h, const lt::torrent_status& st) {
        if (!FWeb) return;
        FWeb->Deliver(h);
        if (FWebSeed) Spread(st, Clock::now());
    }

    void SetWebPart(const std::string& file) { FWebPart = file; }

private:
    static constexpr auto SeederRetry = std::chrono::seconds(2);
    static constexpr auto HelpAfter = std::chrono::milliseconds(1500);

    // Tests run every peer on one address; a room gives each its own.
    static bool IsSeeder(const std::optional<lt::tcp::endpoint>& seeder, bool onOurHost,
                         const lt::tcp::endpoint& remote) {
        return seeder && (remote == *seeder || (!onOurHost && remote.address() == seeder->address()));
    }

    // While the web seed is asked, the workstations of the room share the
    // missing pieces that no peer holds: each chunk (a web seed request)
    // goes to the workstation whose weight for it is the highest
    // (rendezvous hashing over the peer ids). Two workstations that see a
    // slightly different room disagree only on the chunks of the one they do
    // not see, so a room that lost its seeder fetches each missing piece
    // about once and passes it on. What a workstation has asked for and not
    // yet got, no other can know of: it helps with chunks that are not its
    // own, a few pieces at a time, only once the room's missing pieces stop
    // becoming fewer (their owners are gone, or not yet at work).
    void Spread(const lt::torrent_status& st, Clock::time_point now) {
        if (!FWeb) return;
        const int n = st.pieces.size();
        std::vector<lt::download_priority_t> wanted(std::size_t(n), lt::dont_download);
        if (FWebSeed && n > 0) {
            auto have = [&](lt::piece_index_t i) { return st.pieces[i] || FWeb->Got(i); };
            auto open = [&](int i) { return !have(lt::piece_index_t{i}) && !FHeld[lt::piece_index_t{i}]; };
            if (FOwned.empty() || FOwnedFor != FMembers) Share(n);
            int left = 0;
            bool mine = false;
            for (int i = 0; i < n; ++i) {
                if (!open(i)) continue;
                ++left;
                if (!FOwned[std::size_t(i / FChunk)]) continue;
                wanted[std::size_t(i)] = lt::default_priority;
                mine = true;
            }
            if (left < FOpenLeft) {
                FOpenLeft = left;
                FOpenMoved = now;
            }
            if (!mine && now - FOpenMoved > HelpAfter) {
                FPlace %= n;
                if (!open(FPlace)) FPlace = Midway(st, have);
                int window = FChunk;
                for (int k = 0, i = FPlace; k < n && window > 0; ++k, i = (i + 1) % n) {
                    if (!open(i)) continue;
                    wanted[std::size_t(i)] = lt::default_priority;
                    --window;
                }
            }
        }
        FWeb->Want(wanted);
    }

    // Which chunks are ours among the members of the room we see.
    void Share(int pieces) {
        FOwnedFor = FMembers;
        const int chunks = (pieces + FChunk - 1) / FChunk;
        FOwned.assign(std::size_t(chunks), false);
        const std::uint64_t own = IdWeight(FPeerId);
        std::vector<std::uint64_t> others;
        for (const std::string& id : FMembers) others.push_back(IdWeight(id));
        for (int c = 0; c < chunks; ++c) {
            const std::uint64_t mine = Mix(own, c);
            bool best = true;
            for (std::uint64_t o : others) best = best && Mix(o, c) <= mine;
            FOwned[std::size_t(c)] = best;
        }
    }
    // The same on every workstation, whatever its build: FNV-1a, then
    // SplitMix64's finaliser.
    static std::uint64_t IdWeight(const std::string& id) {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
        return h;
    }
    static std::uint64_t Mix(std::uint64_t id, int chunk) {
        std::uint64_t z = id + 0x9E3779B97F4A7C15ull * std::uint64_t(chunk + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // The middle of the longest stretch of pieces that no one holds, give or
    // take a little: the workstation that walks into it from its start
    // keeps one half, this one takes the other. Two that move at once seldom
    // land together.
    template <class THave>
    int Midway(const lt::torrent_status& st, const THave& have) {
        const int n = st.pieces.size();
        int bestStart = FPlace, bestLength = 0;
        for (int i = 0; i < n;) {
            auto open = [&](int k) { return !have(lt::piece_index_t{k % n}) && !FHeld[lt::piece_index_t{k % n}]; };
            if (!open(i)) {
                ++i;
                continue;
            }
            int j = i;
            while (j < i + n && open(j)) ++j;
            if (j - i > bestLength) bestStart = i, bestLength = j - i;
            i = j;
        }
        if (bestLength == 0) return FPlace;
        int jitter = bestLength / 3 > 0 ? int(FRandom() % std::uint32_t(bestLength / 3)) : 0;
        return (bestStart + bestLength / 3 + jitter) % n;
    }

    bool Silent(const lt::tcp::endpoint& peer, Clock::time_point now, std::chrono::milliseconds grace) const {
        auto since = FAnswers->WaitingSince(peer);
        return since && now - *since > grace;
    }

    // Whether every missing piece is held by a peer that lets us ask and
    // answers; also whether the seeder is connected, greeted us and leaves
    // no request unanswered, and the bytes that peers (the seeder among
    // them) have sent us. On the way it lists the other workstations and
    // counts what peers hold that we miss, and our requests out to them.
    bool OthersHoldEveryMissingPiece(lt::torrent_handle& h, const lt::torrent_status& st, Clock::time_point now,
                                     bool& seederGreeted, std::int64_t& fromPeers) {
        std::vector<lt::peer_info> peers;
        h.get_peer_info(peers);
        lt::typed_bitfield<lt::piece_index_t>& held = FHeld;
        held.resize(st.pieces.size());
        held.clear_all();
        FSeederConnected = FSeederSilent = false;
        FMembers.clear();
        FAsking = 0;
        for (const lt::peer_info& p : peers) {
            if (p.connection_type != lt::peer_info::standard_bittorrent) continue;
            fromPeers += p.total_download;
            if (IsSeeder(FSeeder, FSeederOnOurHost, p.ip)) {
                FSeederConnected = true;
                // A stopped seeder's host still takes connections, the
                // handshake is never answered.
                bool greeted = !(p.flags & (lt::peer_info::handshake | lt::peer_info::connecting));
                FSeederSilent = greeted && Silent(p.ip, now, FTimings.SeederGrace);
                seederGreeted = greeted && !FSeederSilent;
                continue;
            }
            if (Silent(p.ip, now, FTimings.PeerGrace)) continue;
            // Workstations of ours still short of pieces share the web
            // seed's work, whether or not they have anything for us now.
            if (!(p.flags & (lt::peer_info::seed | lt::peer_info::handshake | lt::peer_info::connecting)) &&
                IsOurs(p.pid))
                FMembers.push_back(std::string(p.pid.data(), p.pid.size()));
            if (p.flags & lt::peer_info::remote_choked) continue;
            FAsking += p.download_queue_length;
            for (lt::piece_index_t i{0}; i < p.pieces.end_index() && i < held.end_index(); ++i)
                if (p.pieces[i]) held.set_bit(i);
        }
        std::sort(FMembers.begin(), FMembers.end());
        FMembers.erase(std::unique(FMembers.begin(), FMembers.end()), FMembers.end());
        bool all = true;
        FOffered = 0;
        for (lt::piece_index_t i{0}; i < st.pieces.end_index(); ++i) {
            if (st.pieces[i]) continue;
            if (held[i]) ++FOffered;
            else all = false;
        }
        return all;
    }

    // libtorrent asks a peer for more only when something happens on that
    // connection: pieces announced to a download already interested in the
    // peer, and the blocks of a source let go, are asked for by no one until
    // a request times out (seconds). A change of a priority makes it look at
    // every peer again; one of a piece we have changes nothing else.
    static void Kick(lt::torrent_handle& h, const lt::torrent_status& st) {
        for (lt::piece_index_t i{0}; i < st.pieces.end_index(); ++i) {
            if (!st.pieces[i]) continue;
            h.piece_priority(i, lt::dont_download);
            h.piece_priority(i, lt::default_priority);
            return;
        }
    }

    std::string FWebSeedUrl;
    TSwarmTimings FTimings;
    std::shared_ptr<TAnswers> FAnswers;
    std::optional<lt::tcp::endpoint> FSeeder;
    bool FSeederOnOurHost = false;
    bool FSeederConnected = false;
    bool FSeederSilent = false;
    bool FWebSeed = false;
    std::int64_t FFromPeers = 0;
    Clock::time_point FSeederSeen, FLastNeed, FLastSeederTry, FPeersGave;
    lt::typed_bitfield<lt::piece_index_t> FHeld;  // by peers that answer
    const TSwarmJob& FJob;
    std::string FListenAddress, FPeerId, FWebPart;
    int FChunk;
    std::unique_ptr<TWebPieces> FWeb;
    std::vector<std::string> FMembers;  // peer ids of the other workstations short of pieces
    std::vector<std::string> FOwnedFor;
    std::vector<bool> FOwned;           // by chunk: ours to fetch from the web seed
    int FOpenLeft = std::numeric_limits<int>::max();
    Clock::time_point FOpenMoved;
    bool FSeederGreeted = false;
    int FOffered = 0;  // pieces missing here that peers who answer hold
    int FAsking = 0;   // our requests out to them
    std::minstd_rand FRandom{std::random_device{}()};
    int FPlace = int(FRandom());
};

}  // namespace

bool TSwarm::Download(const TSwarmJob& job, const TProgress& progress, std::string& err) {
    const std::string part = ExtractFilePath(job.TargetFile) + "." +
                             ExtractFileName(job.TargetFile) + ".p2p";
    auto lastProgress = Clock::now(), lastLook = lastProgress - Reconsider;
    TSources sources(job, FListenAddress, FPeerId, FTimings, lastProgress);
    lt::add_torrent_params atp = ParamsFor(job.Torrent, part);
    sources.Watch(atp);
    sources.SetWebPart(ExtractFilePath(job.TargetFile) + "." + ExtractFileName(job.TargetFile) + ".web");
    lt::error_code ec;
    lt::torrent_handle h = FImpl->Session.add_torrent(std::move(atp), ec);
    if (ec) {
        err = ec.message();
        return false;
    }
    sources.Start(h);
    std::int64_t best = -1;
    bool done = false;
    FImpl->Error.clear();
    while (!done && FImpl->Error.empty()) {
        FImpl->Drain(PollMs);
        Platform::PumpMessages();
        lt::torrent_status st = h.status(lt::torrent_handle::query_pieces);
        auto now = Clock::now();
        if (st.total_wanted_done > best) {
            best = st.total_wanted_done;
            lastProgress = now;
            if (progress) progress(st.total_wanted_done, st.total_wanted);
        }
        done = st.is_finished && st.total_wanted_done == st.total_wanted;
        if (!done && now - lastProgress > FTimings.Stall) FImpl->Error = "no progress";
        if (!done && now - lastLook >= Reconsider) {
            lastLook = now;
            sources.Look(h, st, now);
        } else if (!done) {
            sources.Deliver(h, st);
        }
    }
    if (!done) {
        err = FImpl->Error;
        FImpl->Session.remove_torrent(h, lt::session::delete_files);
        FImpl->WaitFor<lt::torrent_deleted_alert>(5000);
        Platform::DeleteFile(part);
        return false;
    }
    // Closed before the rename, then shared again from its place in the cache.
    FImpl->Session.remove_torrent(h);
    FImpl->WaitFor<lt::torrent_removed_alert>(5000);
    if (!Platform::RenameFile(part, job.TargetFile, &err)) {
        Platform::DeleteFile(part);
        return false;
    }
    Seed(job.Torrent, job.TargetFile, err);
    return true;
}

bool TSwarm::Seed(std::shared_ptr<const lt::torrent_info> torrent, const std::string& file,
                  std::string& err) {
    lt::add_torrent_params atp = ParamsFor(std::move(torrent), file);
    // The file passed its digest; pieces are still checked the first time a
    // peer asks for them.
    atp.flags |= lt::torrent_flags::seed_mode;
    if (FSeeder) {
        auto ledger = std::make_shared<TFirstCopyLedger>(*atp.ti);
        atp.extensions.push_back(
            [ledger](const lt::torrent_handle&, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
                return ledger;
            });
    }
    lt::error_code ec;
    FImpl->Session.add_torrent(std::move(atp), ec);
    if (ec) err = ec.message();
    return !ec;
}

void TSwarm::RemoveAll() {
    for (const lt::torrent_handle& h : FImpl->Session.get_torrents()) FImpl->Session.remove_torrent(h);
}

void TSwarm::Wait(int ms) { FImpl->Drain(ms); }

int TSwarm::ListenPort() const { return FImpl->Session.is_listening() ? FImpl->Session.listen_port() : 0; }

std::int64_t TSwarm::UploadedBytes() const {
    std::int64_t total = 0;
    for (const lt::torrent_handle& h : FImpl->Session.get_torrents())
        total += h.status().all_time_upload;
    return total;
}
