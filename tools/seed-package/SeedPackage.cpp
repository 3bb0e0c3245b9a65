// seed-package: the proctor machine's seeding service. It seeds the package
// that the descriptor in a folder offers (torrent and infohash in
// upgrade.ini) and follows the descriptor when a new package is published.
//   seed-package run   --dir FOLDER [--listen ADDRESS:PORT]   in the foreground
//   seed-package start --dir FOLDER [--listen ADDRESS:PORT]   in the background
//   seed-package stop  --dir FOLDER
// Without --listen it listens where the descriptor's seeder key says.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Descriptor.h"
#include "Helpers.h"
#include "Platform.h"
#include "../ToolCli.h"
#include "Swarm.h"
#include "Torrent.h"
#include "uPublic.h"

namespace {

using namespace std::chrono_literals;

// Both files live in the package folder and are how the processes talk: run rewrites the state
// file while it lives, and stop creates the stop file to ask it to end.
constexpr const char* StateName = ".seed-package.state";
constexpr const char* StopName = ".seed-package.stop";
constexpr auto Poll = 1s;

constexpr const char* HelpText =
    "usage: seed-package run|start --dir FOLDER [--listen ADDRESS:PORT]\n"
    "       seed-package stop --dir FOLDER\n"
    "  seeds the package that FOLDER/upgrade.ini offers (publish-package\n"
    "  --torrent), without --listen on the address of the descriptor's seeder\n"
    "  key; run stays in the foreground, start in the background, stop ends it\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n";

constexpr TToolCli Cli("seed-package", HelpText);

// Returns at most the first 256 bytes, enough for the one-line state file, and an empty string
// when the file cannot be opened or read.
std::string ReadSmallFile(const std::string& name) {
    Platform::TOSFile f;
    if (!f.Open(name, Platform::TFileAccess::faRead, nullptr)) return {};
    std::string s(256, '\0');
    std::int64_t n = f.Read(s.data(), std::int64_t(s.size()));
    s.resize(n > 0 ? std::size_t(n) : 0);
    return s;
}

void WriteSmallFile(const std::string& name, const std::string& text) {
    Platform::TOSFile f;
    if (f.Open(name, Platform::TFileAccess::faCreate, nullptr))
        f.Write(text.data(), std::int64_t(text.size()));
}

struct TOptions {
    std::string Dir;
    std::string Listen;
};

// What the descriptor offers now; empty torrent when nothing.
struct TOffered {
    std::string Torrent, InfoHash, Package, Seeder;
    // Compares all four texts, so Run starts seeding afresh when one of them changes, Seeder
    // included, though its listening address stays as it was at the start.
    bool operator==(const TOffered&) const = default;
};

// Reads the descriptor anew on each call. Without a descriptor or a swarm offer Torrent stays
// empty; an exception ends the reading and what was filled in so far is returned, so that a bad
// descriptor does not end the service.
TOffered ReadOffered(const std::string& dir) {
    TOffered o;
    try {
        const TDescriptor d = ReadDescriptorFile(dir + DescriptorFileName).value_or(TDescriptor{});
        if (auto offer = ReadSwarmOffer(d)) {
            o.Torrent = dir + NativeSeparators(offer->Torrent);
            o.InfoHash = ToHex(offer->InfoHash);
            if (offer->Seeder) o.Seeder = FormatEndpoint(*offer->Seeder);
        }
        if (IsContainedRelativePath(d.Info.zip)) o.Package = dir + NativeSeparators(d.Info.zip);
    } catch (const std::exception&) {
    }
    return o;
}

int Run(const TOptions& opt) {
    const std::string state = opt.Dir + StateName, stop = opt.Dir + StopName;
    std::string listen = opt.Listen.empty() ? ReadOffered(opt.Dir).Seeder : opt.Listen;
    auto endpoint = ParseEndpoint(listen);
    if (!endpoint) return Cli.Fail("no address to listen on: give --listen or a seeder key in upgrade.ini");
    // The lock is per port, not per folder, so two folders can be seeded at once on different
    // ports.
    if (!Platform::AcquireInstanceLock("seed-package-" + std::to_string(endpoint->Port)))
        return Cli.Fail("already running on port " + std::to_string(endpoint->Port));
    // Comes after the lock, so that a second instance that is turned away does not swallow a
    // request meant for the first. A leftover file would end the loop below before its first pass.
    Platform::DeleteFile(stop);
    try {
        TSwarm swarm({endpoint->Address, endpoint->Port, 0, true});
        // An address that is not (yet) this machine's: end, so that the
        // service manager tries again, rather than seed to no one.
        for (int i = 0; i < 50 && swarm.ListenPort() == 0; ++i) swarm.Wait(100);
        if (swarm.ListenPort() == 0) {
            Platform::DeleteFile(state);
            return Cli.Fail("cannot listen on " + FormatEndpoint(*endpoint));
        }
        TOffered seeding;
        for (long beat = 0; !Platform::FileExists(stop); ++beat) {
            TOffered now = ReadOffered(opt.Dir);
            if (!(now == seeding)) {
                swarm.RemoveAll();
                // Noted before loading, so a failure is printed once rather than at each poll, and
                // the load is tried again only when the offer changes.
                seeding = now;
                std::string err;
                // Without a valid hash nothing is loaded and err stays empty, so the message ends
                // after the folder.
                auto hash = ParseSha256(now.InfoHash);
                auto torrent = hash ? LoadPackageTorrentFile(now.Torrent, *hash, err) : nullptr;
                if (torrent && swarm.Seed(torrent, now.Package, err))
                    std::printf("seed-package: seeding %s (infohash %s) on %s\n", now.Package.c_str(),
                                now.InfoHash.c_str(), FormatEndpoint(*endpoint).c_str());
                else
                    std::printf("seed-package: nothing to seed in %s%s%s\n", opt.Dir.c_str(),
                                err.empty() ? "" : ": ", err.c_str());
                std::fflush(stdout);
            }
            // The rising beat makes each write differ, which IsRunning looks for. The first write
            // comes after the first seeding attempt and tells Start that the service is up.
            WriteSmallFile(state, "running " + FormatEndpoint(*endpoint) + " " + std::to_string(beat) + "\n");
            swarm.Wait(int(std::chrono::milliseconds(Poll).count()));
        }
    } catch (const std::exception& e) {
        Platform::DeleteFile(state);
        return Cli.Fail(e.what());
    }
    // The state file goes last, since Stop takes its absence as the end.
    Platform::DeleteFile(stop);
    Platform::DeleteFile(state);
    std::puts("seed-package: stopped");
    return 0;
}

// A service that beats changes its state file every second.
bool IsRunning(const std::string& dir) {
    // A state file left by a killed process keeps its content and so counts as not running; a live
    // one moves on during the 2.5 seconds, say from beat 7 to 9.
    std::string first = ReadSmallFile(dir + StateName);
    if (first.empty()) return false;
    std::this_thread::sleep_for(2500ms);
    return ReadSmallFile(dir + StateName) != first;
}

int Start(const TOptions& opt, const std::string& self) {
    if (IsRunning(opt.Dir)) {
        std::puts("seed-package: already running");
        return 0;
    }
    // Removes a leftover, so that the file appearing below means that the new process wrote it.
    Platform::DeleteFile(opt.Dir + StateName);
    std::vector<std::string> args{"run", "--dir", opt.Dir};
    if (!opt.Listen.empty()) args.insert(args.end(), {"--listen", opt.Listen});
    std::string err;
    if (!Platform::StartProgram(self, args, &err)) return Cli.Fail(err);
    for (int i = 0; i < 50; ++i) {
        if (Platform::FileExists(opt.Dir + StateName)) {
            std::puts("seed-package: started");
            return 0;
        }
        std::this_thread::sleep_for(100ms);
    }
    return Cli.Fail("the service did not start (see its messages above)");
}

int Stop(const TOptions& opt) {
    if (!Platform::FileExists(opt.Dir + StateName)) {
        std::puts("seed-package: not running");
        return 0;
    }
    // Run sees this at its next poll, about a second later, and removes the state file on leaving;
    // the loop allows 100 pauses of 100 ms, 10 seconds, for that.
    WriteSmallFile(opt.Dir + StopName, "stop\n");
    for (int i = 0; i < 100; ++i) {
        if (!Platform::FileExists(opt.Dir + StateName)) {
            std::puts("seed-package: stopped");
            return 0;
        }
        std::this_thread::sleep_for(100ms);
    }
    Platform::DeleteFile(opt.Dir + StopName);
    return Cli.Fail("the service did not stop within 10 s");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Cli.Usage();
    std::string_view command = argv[1];
    if (auto answered = Cli.Answer(command)) return *answered;
    TOptions opt;
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        // The separator is needed because file names are appended to Dir directly.
        if (a == "--dir" && i + 1 < argc)
            opt.Dir = AddTrailingSeparator(argv[++i]);
        else if (a == "--listen" && i + 1 < argc)
            opt.Listen = argv[++i];
        else
            return Cli.Usage();
    }
    if (opt.Dir.empty()) return Cli.Usage();
    // Stop works through the state and stop files alone, so it must not fail when the descriptor
    // is gone.
    if (!Platform::FileExists(opt.Dir + "upgrade.ini") && command != "stop")
        return Cli.Fail(opt.Dir + "upgrade.ini: no such file");
    if (command == "run") return Run(opt);
    if (command == "start") return Start(opt, Platform::ProgramPath());
    if (command == "stop") return Stop(opt);
    return Cli.Usage();
}
