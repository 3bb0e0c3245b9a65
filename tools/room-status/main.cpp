// room-status: the proctor machine's view of the room. The workstations post
// a report after each run and at each stage; the service keeps them in SQLite
// and shows them on a page that updates itself.
//   room-status serve --listen ADDRESS:PORT --db FILE [...]   in the foreground
//   room-status start --listen ADDRESS:PORT --db FILE [...]   in the background
//   room-status stop --db FILE
//   room-status show [--json|--tsv] --server ADDRESS:PORT
//   room-status wait --server ADDRESS:PORT --count N [--timeout SECONDS]

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "IniFile.h"
#include "Platform.h"
#include "../ToolCli.h"
#include "RoomServer.h"
#include "RoomStore.h"
#include "Torrent.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr const char* HelpText =
    "usage: room-status serve|start --listen ADDRESS:PORT --db FILE [--descriptor FILE]\n"
    "                   [--expect N] [--keep-days DAYS]\n"
    "       room-status stop --db FILE\n"
    "       room-status show [--json|--tsv] --server ADDRESS:PORT\n"
    "       room-status wait --server ADDRESS:PORT --count N [--timeout SECONDS]\n"
    "  serve receives the workstations' reports at http://ADDRESS:PORT/report,\n"
    "  keeps them in the SQLite database FILE and shows the room at\n"
    "  http://ADDRESS:PORT/; it listens on that address and port only. start\n"
    "  runs it in the background, stop ends it.\n"
    "      --descriptor FILE  the served upgrade.ini: its package is the current\n"
    "                         version (default: the one the room started last)\n"
    "      --expect N         the room's size (default: the workstations seen)\n"
    "      --keep-days DAYS   forget workstations silent this long (default 30)\n"
    "  show prints the table; wait ends with 0 once N workstations started the\n"
    "  current version, with 1 after SECONDS (default 600) naming the others.\n"
    "      --json, --tsv      the table as JSON or tab-separated values\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n";

constexpr TToolCli Cli("room-status", HelpText);

// Count stays -1 until --count is given, and main refuses wait without it; ParseCount admits only
// values from 1 there.
struct TOptions {
    std::string Listen, Db, Descriptor, Server, Format;
    std::int64_t Expect = 0, KeepDays = 30, Count = -1, Timeout = 600;
};

// Accepts a whole decimal number from min to max and leaves out alone otherwise. An empty text
// fails on end == text, 12x on the leftover x, and a number too long for long long is clamped by
// strtoll to its limit, outside the ranges main passes.
bool ParseCount(const char* text, std::int64_t min, std::int64_t max, std::int64_t& out) {
    char* end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    if (end == text || *end || n < min || n > max) return false;
    out = n;
    return true;
}

void WriteSmallFile(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

// Both names sit beside the database, so stop needs only --db. Serve writes its address to the run
// file and removes it on leaving; the stop file is a request that Serve polls for.
std::string RunFile(const TOptions& opt) { return opt.Db + ".run"; }
std::string StopFile(const TOptions& opt) { return opt.Db + ".stop"; }

// A signal handler may do very little, so it only sets this flag; Serve's watcher thread acts on
// it.
volatile std::sig_atomic_t Signalled = 0;
extern "C" void OnSignal(int) { Signalled = 1; }

// Run blocks this thread, so a second one watches for the stop request and calls Stop. The store
// is declared before the server that refers to it and so outlives it.
int Serve(const TOptions& opt) {
    auto endpoint = ParseEndpoint(opt.Listen);
    if (!endpoint) return Cli.Fail("not a numeric ADDRESS:PORT: " + opt.Listen);
    try {
        TRoomLimits limits;
        limits.KeepDays = opt.KeepDays;
        TRoomStore store(opt.Db, limits);
        TRoomServer server(store, {endpoint->Address, endpoint->Port, opt.Descriptor, opt.Expect, limits});
        std::string err;
        if (!server.Bind(err)) return Cli.Fail(err);
        // Done only once the port is bound, so a serve that finds its port taken leaves the
        // running service's files alone here. A stop file left from earlier would otherwise end
        // this run at once.
        Platform::DeleteFile(StopFile(opt));
        WriteSmallFile(RunFile(opt), FormatEndpoint(*endpoint) + "\n");
        std::signal(SIGTERM, OnSignal);
        std::signal(SIGINT, OnSignal);
        // Set once Run returns, so that the watcher also ends when Run came back without a stop
        // request; otherwise the join would wait on.
        std::atomic<bool> done = false;
        // A stop request comes as a file (stop) or a signal (systemd, ^C).
        std::thread watcher([&] {
            while (!done && !Signalled && !Platform::FileExists(StopFile(opt))) std::this_thread::sleep_for(200ms);
            server.Stop();
        });
        std::printf("room-status: serving http://%s/ (reports to /report), database %s\n",
                    FormatEndpoint(*endpoint).c_str(), opt.Db.c_str());
        std::fflush(stdout);
        server.Run();
        done = true;
        watcher.join();
    } catch (const std::exception& e) {
        Platform::DeleteFile(RunFile(opt));
        return Cli.Fail(e.what());
    }
    // The run file goes last: Stop takes its absence as the end, and by then the request is gone
    // too.
    Platform::DeleteFile(StopFile(opt));
    Platform::DeleteFile(RunFile(opt));
    std::puts("room-status: stopped");
    return 0;
}

std::unique_ptr<httplib::Client> ClientFor(const TEndpoint& ep) {
    auto c = std::make_unique<httplib::Client>(ep.Address, ep.Port);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(10, 0);
    return c;
}

// The service's /rows.json, or nothing with why.
std::optional<ordered_json> FetchRows(const TEndpoint& ep, std::string& err) {
    auto res = ClientFor(ep)->Get("/rows.json");
    if (!res) {
        err = "cannot reach http://" + FormatEndpoint(ep) + "/: " + httplib::to_string(res.error());
        return std::nullopt;
    }
    if (res->status != 200) {
        err = "http://" + FormatEndpoint(ep) + "/rows.json answered " + std::to_string(res->status);
        return std::nullopt;
    }
    auto doc = ordered_json::parse(res->body, nullptr, false);
    // On a non-const object [] adds a missing key as null, so a document without rows fails
    // is_array instead of being undefined. Callers rely on rows being an array.
    if (!doc.is_object() || !doc["rows"].is_array()) {
        err = "http://" + FormatEndpoint(ep) + "/rows.json is not a room-status table";
        return std::nullopt;
    }
    return doc;
}

// True only when a room table comes back, so another web server on that port does not count as the
// service.
bool Answers(const std::string& listen) {
    auto ep = ParseEndpoint(listen);
    std::string err;
    return ep && FetchRows(*ep, err);
}

// Takes off the line end that Serve writes, so that the rest can go to ParseEndpoint; Stop reads
// an empty text as not running.
std::string ReadRunFile(const TOptions& opt) {
    std::string text;
    ReadFileText(RunFile(opt), text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Launches this same program with serve and the same options, then asks for the table until it
// answers, so started means reachable and not merely launched.
int Start(const TOptions& opt) {
    if (!ParseEndpoint(opt.Listen)) return Cli.Fail("not a numeric ADDRESS:PORT: " + opt.Listen);
    if (Answers(opt.Listen)) {
        std::puts("room-status: already running");
        return 0;
    }
    std::vector<std::string> args{"serve", "--listen", opt.Listen, "--db", opt.Db,
                                  "--keep-days", std::to_string(opt.KeepDays)};
    if (!opt.Descriptor.empty()) args.insert(args.end(), {"--descriptor", opt.Descriptor});
    if (opt.Expect > 0) args.insert(args.end(), {"--expect", std::to_string(opt.Expect)});
    std::string err;
    if (!Platform::StartProgram(Platform::ProgramPath(), args, &err)) return Cli.Fail(err);
    for (int i = 0; i < 50; ++i) {
        if (Answers(opt.Listen)) {
            std::puts("room-status: started");
            return 0;
        }
        std::this_thread::sleep_for(100ms);
    }
    return Cli.Fail("the service did not start (see its messages above)");
}

int Stop(const TOptions& opt) {
    std::string listen = ReadRunFile(opt);
    if (listen.empty() || !Answers(listen)) {
        // Without an answer the run file counts as left over and is removed.
        Platform::DeleteFile(RunFile(opt));
        std::puts("room-status: not running");
        return 0;
    }
    // The watcher looks for this file every 200 ms; the run file disappears after Run has
    // returned, which is what the loop waits for.
    WriteSmallFile(StopFile(opt), "stop\n");
    for (int i = 0; i < 100; ++i) {
        if (!Platform::FileExists(RunFile(opt))) {
            std::puts("room-status: stopped");
            return 0;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Withdraws the request, so that a service that has not seen it yet does not end later on.
    Platform::DeleteFile(StopFile(opt));
    return Cli.Fail("the service did not stop within 10 s");
}

// One line of a table cell: a report's message may hold line breaks and tabs.
std::string Flat(std::string s) {
    std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
    return s;
}

// A package reads as name, version and the first 8 digits of its md5, such as setup 12 (0123abcd);
// version 0 is left out and a missing md5 gives a dash.
std::string Installed(const ordered_json& p) {
    std::string md5 = p.value("md5", "");
    if (md5.empty()) return "-";
    std::int64_t v = p.value("version", std::int64_t(0));
    return p.value("name", "") + (v ? " " + std::to_string(v) : "") + " (" + md5.substr(0, 8) + ")";
}

// Lists the nonzero counts in a fixed order: cache 3, http 0 and peers 5 give cache=3,peers=5.
std::string Source(const ordered_json& s) {
    std::string out;
    for (const char* k : {"cache", "http", "peers"}) {
        std::int64_t n = s.value(k, std::int64_t(0));
        if (n) out += (out.empty() ? "" : ",") + std::string(k) + "=" + std::to_string(n);
    }
    return out.empty() ? "-" : out;
}

// The order must follow Headings, and there must be as many cells, since PrintTable sizes its
// widths by Headings. On a const row [] adds nothing, so package and source must be present.
std::vector<std::string> Cells(const ordered_json& r) {
    return {r.value("workstation", ""), r.value("address", ""), r.value("state", ""), Installed(r["package"]),
            r.value("received", ""), Source(r["source"]),
            r.value("result", "") == "failed" ? Flat(r.value("message", "")) : ""};
}

const std::vector<std::string> Headings{"workstation", "address", "state", "installed", "when", "source", "message"};

// Display width of UTF-8 text: one column per character, two for CJK.
std::size_t Columns(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Continuation bytes (10xxxxxx) belong to a character already counted by its lead byte.
        if ((c & 0xC0) == 0x80) continue;
        // Lead bytes E3 to EF cover U+3000 to U+FFFF, taken as wide: E4 B8 AD counts 2, C3 A9
        // counts 1. Four-byte characters count 1.
        n += c >= 0xE3 && c <= 0xEF ? 2 : 1;
    }
    return n;
}

void PrintTable(const ordered_json& doc) {
    std::vector<std::vector<std::string>> lines{Headings};
    for (const auto& r : doc["rows"]) lines.push_back(Cells(r));
    std::vector<std::size_t> width(Headings.size(), 0);
    // The last column is left out: nothing follows it, so a long message needs no width.
    for (const auto& l : lines)
        for (std::size_t i = 0; i + 1 < l.size(); ++i) width[i] = std::max(width[i], Columns(l[i]));
    for (const auto& l : lines) {
        std::string out;
        for (std::size_t i = 0; i < l.size(); ++i) {
            out += l[i];
            // Never negative, as width is the maximum over these same cells. In a column 11 wide,
            // pc1 gets 11 - 3 + 2 = 10 spaces.
            if (i + 1 < l.size()) out.append(width[i] - Columns(l[i]) + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::printf("%s\n", out.c_str());
    }
    std::printf("%lld of %lld ready\n", (long long)doc.value("ready", 0), (long long)doc.value("expected", 0));
}

int Show(const TOptions& opt) {
    auto ep = ParseEndpoint(opt.Server);
    if (!ep) return Cli.Fail("not a numeric ADDRESS:PORT: " + opt.Server);
    std::string err;
    auto doc = FetchRows(*ep, err);
    if (!doc) return Cli.Fail(err);
    if (opt.Format == "json") {
        std::printf("%s\n", doc->dump(2, ' ', false, ordered_json::error_handler_t::replace).c_str());
    } else if (opt.Format == "tsv") {
        std::string head;
        for (const auto& h : Headings) head += (head.empty() ? "" : "\t") + h;
        std::printf("%s\n", head.c_str());
        for (const auto& r : (*doc)["rows"]) {
            std::string line;
            for (const auto& c : Cells(r)) line += (line.empty() ? "" : "\t") + Flat(c);
            std::printf("%s\n", line.c_str());
        }
    } else {
        PrintTable(*doc);
    }
    return 0;
}

// Polls until ready reaches Count (exit 0) or the time runs out (exit 1 with the names). A failed
// fetch is not fatal, so wait may begin before the service does.
int Wait(const TOptions& opt) {
    auto ep = ParseEndpoint(opt.Server);
    if (!ep) return Cli.Fail("not a numeric ADDRESS:PORT: " + opt.Server);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt.Timeout);
    std::optional<ordered_json> last;
    std::string err;
    while (true) {
        if (auto doc = FetchRows(*ep, err)) {
            // The last good table is kept through later failures, and the final list is made from
            // it.
            last = std::move(doc);
            err.clear();
            if ((*last)["ready"].get<std::int64_t>() >= opt.Count) {
                std::printf("room-status: %lld of %lld ready\n", (long long)(*last)["ready"].get<std::int64_t>(),
                            (long long)opt.Count);
                return 0;
            }
        }
        // Tested after the fetch, so --timeout 0 still looks once. The pause is cut to what is
        // left: with 0.5 s to go it sleeps 0.5 s, then looks a last time.
        auto left = end - std::chrono::steady_clock::now();
        if (left <= 0s) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 2s));
    }
    if (!last) return Cli.Fail(err);
    const std::int64_t ready = (*last)["ready"].get<std::int64_t>();
    std::printf("room-status: %lld of %lld ready after %lld s; not ready:\n", (long long)ready, (long long)opt.Count,
                (long long)opt.Timeout);
    std::int64_t known = 0;
    for (const auto& r : (*last)["rows"]) {
        // Ready rows count as known too, so with --count 20 and 17 rows the closing line says 3
        // never seen.
        ++known;
        if (r.value("state", "") == "ready") continue;
        std::string msg = r.value("result", "") == "failed" ? ": " + Flat(r.value("message", "")) : "";
        std::printf("  %s\t%s\t%s%s\n", r.value("workstation", "").c_str(), r.value("address", "").c_str(),
                    r.value("stateText", "").c_str(), msg.c_str());
    }
    if (opt.Count > known)
        std::printf("  and %lld never seen\n", (long long)(opt.Count - known));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Cli.Usage();
    std::string_view command = argv[1];
    if (auto answered = Cli.Answer(command)) return *answered;
    TOptions opt;
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        // An option that needs a value matches only when another argument follows; as the last one
        // it falls through to Usage. So does a number that ParseCount rejects, which is why i
        // advances in the branch and not in the test.
        bool more = i + 1 < argc;
        if (a == "--listen" && more)
            opt.Listen = argv[++i];
        else if (a == "--db" && more)
            opt.Db = argv[++i];
        else if (a == "--descriptor" && more)
            opt.Descriptor = argv[++i];
        else if (a == "--server" && more)
            opt.Server = argv[++i];
        else if (a == "--json" || a == "--tsv")
            opt.Format = a.substr(2);
        else if (a == "--expect" && more && ParseCount(argv[i + 1], 0, 100000, opt.Expect))
            ++i;
        else if (a == "--keep-days" && more && ParseCount(argv[i + 1], 1, 3650, opt.KeepDays))
            ++i;
        else if (a == "--count" && more && ParseCount(argv[i + 1], 1, 100000, opt.Count))
            ++i;
        else if (a == "--timeout" && more && ParseCount(argv[i + 1], 0, 86400, opt.Timeout))
            ++i;
        else
            return Cli.Usage();
    }
    if (command == "serve" || command == "start") {
        if (opt.Listen.empty() || opt.Db.empty()) return Cli.Usage();
        return command == "serve" ? Serve(opt) : Start(opt);
    }
    if (command == "stop") return opt.Db.empty() ? Cli.Usage() : Stop(opt);
    if (command == "show") return opt.Server.empty() ? Cli.Usage() : Show(opt);
    if (command == "wait") return opt.Server.empty() || opt.Count < 0 ? Cli.Usage() : Wait(opt);
    return Cli.Usage();
}
