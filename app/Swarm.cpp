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

#include <exception>
#include <vector>

#include "Helpers.h"
#include "IniFile.h"
#include "Platform.h"

namespace lt = libtorrent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view Section = "p2p";
// How long a named seeder may be out of reach before the web seed is asked.
constexpr auto SeederGrace = std::chrono::milliseconds(1500);
// The web seed goes once peers have held every missing piece this long.
constexpr auto SourceLinger = std::chrono::milliseconds(1000);
constexpr auto Reconsider = std::chrono::milliseconds(250);
constexpr int PollMs = 50;

int ReadBounded(const TIniFile& ini, std::string_view key, int def, int low, int high) {
    std::int64_t v;
    std::string text = ini.ReadString(Section, key);
    if (!IniText::ParseInteger(text, v) || v < low || v > high) return def;
    return int(v);
}

// A trusted LAN of equals: everyone close, fast and honest enough that
// waiting costs more than asking again.
lt::settings_pack LanSettings(const TSessionOptions& o) {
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
    sp.set_int(lt::settings_pack::urlseed_wait_retry, 2);
    sp.set_int(lt::settings_pack::piece_timeout, 5);
    sp.set_int(lt::settings_pack::request_timeout, 5);
    sp.set_int(lt::settings_pack::unchoke_slots_limit, -1);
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
// no workstation holds it: whoever asks for a piece that the room has, or
// that is on its way to another workstation, is refused (the fast
// extension's reject), so it asks for another piece or another peer at once.
// The proctor's link then carries about one copy however large the room.
struct TRoomPiece {
    int Holders = 0;             // connected workstations that have it
    const void* Owner = nullptr;  // the one it is being sent to
    Clock::time_point Since;
};
using TRoomPieces = std::vector<TRoomPiece>;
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
    std::shared_ptr<TRoomPieces> Room;
    lt::peer_connection_handle Peer;
    std::vector<bool> Has;

    TPeerLedger(std::shared_ptr<TRoomPieces> room, const lt::peer_connection_handle& pc)
        : Room(std::move(room)), Peer(pc), Has(Room->size(), false) {}
    ~TPeerLedger() override {
        for (std::size_t i = 0; i < Has.size(); ++i) {
            TRoomPiece& p = (*Room)[i];
            p.Holders -= Has[i];
            if (p.Owner == this) p.Owner = nullptr;
        }
    }
    void Mark(std::size_t i, bool has) {
        if (i >= Has.size() || Has[i] == has) return;
        Has[i] = has;
        (*Room)[i].Holders += has ? 1 : -1;
    }
    bool on_have(lt::piece_index_t i) override {
        Mark(std::size_t(static_cast<int>(i)), true);
        return false;
    }
    bool on_dont_have(lt::piece_index_t i) override {
        Mark(std::size_t(static_cast<int>(i)), false);
        return false;
    }
    bool on_bitfield(const lt::bitfield& bits) override {
        for (int i = 0; i < bits.size() && i < int(Has.size()); ++i) Mark(std::size_t(i), bits.get_bit(i));
        return false;
    }
    bool on_have_all() override {
        for (std::size_t i = 0; i < Has.size(); ++i) Mark(i, true);
        return false;
    }
    bool on_request(const lt::peer_request& r) override {
        auto i = std::size_t(static_cast<int>(r.piece));
        if (i >= Has.size() || Has[i]) return false;
        TRoomPiece& p = (*Room)[i];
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
};

struct TFirstCopyLedger final : lt::torrent_plugin {
    std::shared_ptr<TRoomPieces> Room;
    explicit TFirstCopyLedger(int pieces) : Room(std::make_shared<TRoomPieces>(std::size_t(pieces))) {}
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
        return std::make_shared<TPeerLedger>(Room, pc);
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
    : FListenAddress(options.ListenAddress), FSeeder(options.Seeder) {
    lt::session_params params(LanSettings(options));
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

// Which sources a download asks, looked at a few times a second. The
// proctor's seeder (every piece, sent once into the room) is kept connected;
// the web seed is the source of last resort, asked only while the seeder has
// been out of reach for a while and no other workstation holds a piece still
// missing here.
class TSources {
public:
    TSources(const TSwarmJob& job, const std::string& listenAddress, Clock::time_point now)
        : FWebSeedUrl(job.WebSeedUrl), FSeederSeen(now), FLastNeed(now), FLastSeederTry(now) {
        lt::error_code ec;
        if (!job.Seeder) return;
        lt::address a = lt::make_address(job.Seeder->Address, ec);
        if (ec) return;
        FSeeder = lt::tcp::endpoint(a, std::uint16_t(job.Seeder->Port));
        FSeederOnOurHost = a == lt::make_address(listenAddress, ec);
    }

    void Start(lt::torrent_handle& h) {
        if (FSeeder) h.connect_peer(*FSeeder);
    }

    void Look(lt::torrent_handle& h, const lt::torrent_status& st, Clock::time_point now) {
        bool seederConnected = false;
        if (!OthersHoldEveryMissingPiece(h, st, seederConnected)) FLastNeed = now;
        if (seederConnected) FSeederSeen = now;
        if (FSeeder && !seederConnected && now - FLastSeederTry > SeederRetry) {
            h.connect_peer(*FSeeder);
            FLastSeederTry = now;
        }
        bool needSource = now - FLastNeed < SourceLinger;
        bool needWebSeed = needSource && !seederConnected && (!FSeeder || now - FSeederSeen > SeederGrace);
        if (needWebSeed && !FWebSeed && !FWebSeedUrl.empty()) {
            h.add_url_seed(FWebSeedUrl);
            FWebSeed = true;
        } else if (FWebSeed && (seederConnected || !needSource)) {
            h.remove_url_seed(FWebSeedUrl);
            FWebSeed = false;
        }
    }

private:
    static constexpr auto SeederRetry = std::chrono::seconds(2);

    // Tests run every peer on one address; a room gives each its own.
    bool IsSeeder(const lt::tcp::endpoint& remote) const {
        return FSeeder && (remote == *FSeeder || (!FSeederOnOurHost && remote.address() == FSeeder->address()));
    }

    bool OthersHoldEveryMissingPiece(lt::torrent_handle& h, const lt::torrent_status& st,
                                     bool& seederConnected) const {
        std::vector<lt::peer_info> peers;
        h.get_peer_info(peers);
        lt::typed_bitfield<lt::piece_index_t> held(st.pieces.size(), false);
        for (const lt::peer_info& p : peers) {
            if (p.connection_type != lt::peer_info::standard_bittorrent) continue;
            if (IsSeeder(p.ip)) {
                seederConnected = true;
                continue;
            }
            for (lt::piece_index_t i{0}; i < p.pieces.end_index() && i < held.end_index(); ++i)
                if (p.pieces[i]) held.set_bit(i);
        }
        for (lt::piece_index_t i{0}; i < st.pieces.end_index(); ++i)
            if (!st.pieces[i] && !held[i]) return false;
        return true;
    }

    std::string FWebSeedUrl;
    std::optional<lt::tcp::endpoint> FSeeder;
    bool FSeederOnOurHost = false;
    bool FWebSeed = false;
    Clock::time_point FSeederSeen, FLastNeed, FLastSeederTry;
};

}  // namespace

bool TSwarm::Download(const TSwarmJob& job, const TProgress& progress, std::string& err) {
    const std::string part = ExtractFilePath(job.TargetFile) + "." +
                             ExtractFileName(job.TargetFile) + ".p2p";
    lt::error_code ec;
    lt::torrent_handle h = FImpl->Session.add_torrent(ParamsFor(job.Torrent, part), ec);
    if (ec) {
        err = ec.message();
        return false;
    }
    auto lastProgress = Clock::now(), lastLook = lastProgress - Reconsider;
    TSources sources(job, FListenAddress, lastProgress);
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
        if (!done && now - lastProgress > FStall) FImpl->Error = "no progress";
        if (!done && now - lastLook >= Reconsider) {
            lastLook = now;
            sources.Look(h, st, now);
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
        auto ledger = std::make_shared<TFirstCopyLedger>(atp.ti->num_pieces());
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
