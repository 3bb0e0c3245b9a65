/*
 * Runs the HTTP service of the room: it takes in reports by POST and serves the page and its rows.
 * A report passes the rate limit, the content type test and ReadReport before it reaches the
 * store; a request for rows reads the store's latest entries, works out the current package and
 * hands both to RoomRowsJson. Handlers may run on several threads at once, so the rate limit and
 * the pruning time each have their own mutex. Bind has to succeed before Run, and Stop ends Run
 * from another thread.
 */
#include "RoomServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "IniFile.h"
#include "ReportCheck.h"
#include "RoomPage.h"
#include "RoomRows.h"

namespace {

// Wall-clock time, because it is compared with the descriptor's file time and with stored
// reception times.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A token bucket per sending address. The map is bounded: buckets that have
// refilled say nothing and go first; past that, a new address waits.
class TRateLimit {
public:
    static constexpr std::size_t MaxAddresses = 4096;

    // False when addr has used its burst; first then tells whether this is
    // the first refusal since its last accepted report (to log once).
    bool Take(const std::string& addr, std::int64_t nowMs, bool& first) {
        std::lock_guard lock(FMutex);
        auto it = FBuckets.find(addr);
        if (it == FBuckets.end()) {
            if (FBuckets.size() >= MaxAddresses) Forget(nowMs);
            // The comma expression sets first to false and returns false: with the table still
            // full after Forget, the new address is refused without a log line.
            if (FBuckets.size() >= MaxAddresses) return first = false, false;
            it = FBuckets.emplace(addr, TBucket{double(ReportBurst), nowMs, false}).first;
        }
        TBucket& b = it->second;
        // One token comes back per ReportRefillSeconds, up to the burst. Tokens is fractional so
        // that short gaps add up: half that time adds 0.5.
        b.Tokens = std::min(double(ReportBurst), b.Tokens + double(nowMs - b.Ms) / (1000.0 * ReportRefillSeconds));
        b.Ms = nowMs;
        // A refusal costs no token, so a sender that keeps trying still recovers. Refused stays
        // set until a report is accepted, which limits the log to one line per spell.
        if (b.Tokens < 1) {
            first = !b.Refused;
            b.Refused = true;
            return false;
        }
        b.Tokens -= 1;
        b.Refused = false;
        return true;
    }

private:
    struct TBucket {
        double Tokens;
        std::int64_t Ms;
        bool Refused;
    };
    void Forget(std::int64_t nowMs) {
        // The time in which an empty bucket fills up: a burst of 10 at 5 seconds each would take
        // 50,000 ms. An address idle that long would get a full bucket anyway, so forgetting it
        // changes nothing for it.
        const std::int64_t full = std::int64_t(ReportBurst) * ReportRefillSeconds * 1000;
        std::erase_if(FBuckets, [&](const auto& kv) { return nowMs - kv.second.Ms >= full; });
    }
    std::mutex FMutex;
    std::map<std::string, TBucket> FBuckets;
};

std::int64_t FileTimeMs(const std::string& file) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(file, ec);
    // With 0 as the start of the current version, no report counts as older than it, so no
    // workstation becomes unseen for that reason.
    if (ec) return 0;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Each handler calls this before anything else, so that its error answers carry the headers too.
void Harden(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                   "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

}  // namespace

// Store is a reference, so the store must outlive the server. PruneMutex guards PrunedMs.
struct TRoomServer::TImpl {
    TRoomStore& Store;
    TServeOptions Options;
    httplib::Server Http;
    TRateLimit Limit;
    std::mutex PruneMutex;
    std::int64_t PrunedMs = 0;

    TImpl(TRoomStore& store, TServeOptions options) : Store(store), Options(std::move(options)) {}

    // The descriptor's package when one is served; else the one the room
    // started last for the first time.
    std::optional<TCurrentPackage> Current() {
        TCurrentPackage c;
        if (!Options.Descriptor.empty()) {
            // Read anew on each call, so a newly published version shows up without a restart.
            TIniFile ini(Options.Descriptor);
            c.Md5 = ini.ReadString("settings", "md5");
            for (char& ch : c.Md5) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            c.Name = ini.ReadString("settings", "name");
            c.Version = std::atoll(ini.ReadString("settings", "version").c_str());
            c.SinceMs = FileTimeMs(Options.Descriptor);
        }
        // Also reached when a descriptor is configured but yields no MD5. The cleared name tells
        // Rows to take name and version from a report.
        if (c.Md5.empty()) {
            c.Md5 = Store.NewestStarted();
            if (c.Md5.empty()) return std::nullopt;
            c.SinceMs = Store.FirstSeen(c.Md5);
            c.Name.clear();
        }
        return c;
    }

    std::string Rows() {
        auto entries = Store.Latest();
        auto current = Current();
        // The first entry with the same MD5 supplies both values. If no entry has it, the name
        // stays empty.
        if (current && current->Name.empty())
            for (const auto& e : entries)
                if (e.Report.PackageMd5 == current->Md5) {
                    current->Name = e.Report.PackageName;
                    current->Version = e.Report.PackageVersion;
                    break;
                }
        return RoomRowsJson(entries, current, Options.Expect, NowMs());
    }

    void Report(const httplib::Request& req, httplib::Response& res) {
        const std::int64_t now = NowMs();
        bool first = false;
        // The limit comes first, so a refused sender costs neither parsing nor a store access.
        if (!Limit.Take(req.remote_addr, now, first)) {
            if (first) std::fprintf(stderr, "room-status: too many reports from %s: refused for now\n", req.remote_addr.c_str());
            res.status = 429;
            res.set_header("Retry-After", std::to_string(ReportRefillSeconds));
            res.set_content("too many reports\n", "text/plain");
            return;
        }
        auto refuse = [&](int status, const std::string& why) {
            std::fprintf(stderr, "room-status: refused a report from %s: %s\n", req.remote_addr.c_str(), why.c_str());
            res.status = status;
            res.set_content(why + "\n", "text/plain");
        };
        // Only the start is compared, so "application/json; charset=utf-8" passes.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
            return refuse(415, "not application/json");
        std::string err;
        auto report = ReadReport(req.body, err);
        if (!report) return refuse(400, err);
        try {
            MaybePrune(now);
            // A false from Add is answered with 507 and its reason, while an exception gives 500
            // and its text goes only to stderr.
            if (!Store.Add(*report, req.remote_addr, now, err)) return refuse(507, err);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "room-status: %s\n", e.what());
            res.status = 500;
            res.set_content("not stored\n", "text/plain");
            return;
        }
        res.status = 204;
    }

    // Called for accepted reports, at most one pruning a minute. PrunedMs starts at 0, so the
    // first report prunes, and it is set before the work, so a pruning that throws is not repeated
    // with the next report.
    void MaybePrune(std::int64_t now) {
        std::lock_guard lock(PruneMutex);
        if (now - PrunedMs < 60'000) return;
        PrunedMs = now;
        Store.Prune(now);
    }
};

TRoomServer::TRoomServer(TRoomStore& store, TServeOptions options)
    : F(std::make_unique<TImpl>(store, std::move(options))) {
    auto& http = F->Http;
    // The handlers keep this plain pointer. The TImpl owns the Http object that holds them, so
    // they don't outlive it.
    TImpl* f = F.get();
    // httplib's default also sets SO_REUSEPORT, which would let a second
    // service share the port and take half of the reports.
    http.set_socket_options([](auto sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    // The same limit as in ReadReport, so httplib turns away a larger body before the handler
    // runs.
    http.set_payload_max_length(MaxReportBytes);
    // A connection that sends or takes nothing for five seconds is given up, so a stalled sender
    // doesn't hold a worker thread for long.
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    http.set_keep_alive_timeout(5);
    // Makes a handler for a constant text. Only the pointers are captured, which suits the page's
    // constants because they live as long as the program.
    auto fixed = [](const char* body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& res) {
            Harden(res);
            res.set_content(body, type);
        };
    };
    http.Get("/", fixed(RoomPageHtml, "text/html; charset=utf-8"));
    http.Get("/room.css", fixed(RoomPageStyle, "text/css; charset=utf-8"));
    http.Get("/room.js", fixed(RoomPageScript, "text/javascript; charset=utf-8"));
    http.Get("/rows.json", [f](const httplib::Request&, httplib::Response& res) {
        Harden(res);
        try {
            res.set_content(f->Rows(), "application/json");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "room-status: %s\n", e.what());
            res.status = 500;
        }
    });
    http.Post("/report", [f](const httplib::Request& req, httplib::Response& res) {
        Harden(res);
        f->Report(req, res);
    });
}

// Defined here because unique_ptr needs the complete TImpl to delete it.
TRoomServer::~TRoomServer() = default;

// Separate from Run so that a port that can't be opened is reported before the blocking loop
// starts.
bool TRoomServer::Bind(std::string& err) {
    if (F->Http.bind_to_port(F->Options.Host.c_str(), F->Options.Port)) return true;
    err = "cannot listen on " + F->Options.Host + " port " + std::to_string(F->Options.Port);
    return false;
}

void TRoomServer::Run() { F->Http.listen_after_bind(); }

// Run blocks its own thread, so this is called from another. The wait is at most 500 times 2 ms,
// about one second, after which stop is called whether or not the loop has started.
void TRoomServer::Stop() {
    // stop() only acts once the accept loop runs.
    for (int i = 0; i < 500 && !F->Http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    F->Http.stop();
}
