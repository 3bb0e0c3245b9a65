// The proctor machine's side of the swarm from the shell: make-torrent and
// the seeding service's start and stop.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "IniFile.h"
#include "Ports.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "Torrent.h"

namespace {

using namespace std::chrono_literals;

// Single quotes keep spaces and shell characters literal; s itself must hold no single quote.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Gives each test a fresh folder with a package and a descriptor that has no torrent settings yet,
// so whatever a test finds there was written by its own make-torrent run.
class SwarmTools : public testing::Test {
protected:
    SwarmTools() {
        FDir.Write("p.zip", std::string(200000, 'p'));
        FDescriptor = FDir.Write("upgrade.ini", "[settings]\nname=c\nzip=p.zip\nmd5=x\nexe=c\ndir=d\n");
    }
    // Adds stderr to the captured text, so refusals can be checked and shown in failure messages.
    CommandResult MakeTorrent(const std::string& args) {
        return RunCommand(std::string(MAKE_TORRENT_PATH) + " " + args + " 2>&1");
    }
    TempDir FDir;
    std::string FDescriptor;
};

TEST_F(SwarmTools, MakeTorrentOffersThePackageInTheDescriptor) {
    auto r = MakeTorrent("--base-url http://10.0.0.1/exam --seeder 10.0.0.1:6881 " + Quoted(FDescriptor));
    ASSERT_EQ(r.code, 0) << r.out;
    TIniFile d(FDescriptor);
    auto offer = ReadSwarmOffer(ReadDescriptorFile(FDescriptor).value());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Torrent, "p.zip.torrent");
    ASSERT_TRUE(offer->Seeder);
    EXPECT_EQ(FormatEndpoint(*offer->Seeder), "10.0.0.1:6881");
    EXPECT_EQ(d.ReadString("settings", "md5"), "x") << "every other value kept";
    std::string err;
    // The torrent is loaded against the info hash from the descriptor, which ties the two written
    // files together.
    auto torrent = LoadPackageTorrentFile(FDir / "p.zip.torrent", offer->InfoHash, err);
    ASSERT_TRUE(torrent) << err;
    EXPECT_NE(r.out.find(d.ReadString("settings", "infohash")), std::string::npos) << r.out;
}

// A missing option answers 2, a value or descriptor that cannot be used answers 1, and each case
// must say something.
TEST_F(SwarmTools, MakeTorrentRefusesWhatWouldNotWork) {
    struct Case {
        const char* name;
        std::string args;
        int code;
    } cases[] = {
        {"no base URL", Quoted(FDescriptor), 2},
        {"not http", "--base-url ftp://10.0.0.1/ " + Quoted(FDescriptor), 1},
        {"seeder by name", "--base-url http://x/ --seeder proctor:6881 " + Quoted(FDescriptor), 1},
        {"odd piece size", "--base-url http://x/ --piece-size 100 " + Quoted(FDescriptor), 1},
        {"no descriptor", "--base-url http://x/ " + Quoted(FDir / "none.ini"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = MakeTorrent(c.args);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_FALSE(r.out.empty());
    }
    // The cases share one descriptor, so a single refused run that had written to it would show
    // here.
    EXPECT_TRUE(TIniFile(FDescriptor).ReadString("settings", "torrent").empty());
}

TEST_F(SwarmTools, SeedingServiceStartsOnTheSeederAddressAndStops) {
    const int port = FreePort();
    ASSERT_EQ(MakeTorrent("--base-url http://127.0.0.1/ --seeder 127.0.0.1:" + std::to_string(port) + " " +
                          Quoted(FDescriptor))
                  .code,
              0);
    // Start and stop get the same runtime folder, made for this test alone.
    TempDir run;
    const std::string tool = "XDG_RUNTIME_DIR=" + Quoted(run.Path()) + " " + SEED_PACKAGE_PATH;
    const std::string log = run / "log";
    // The output goes to a file, not to RunCommand's pipe: a service left running with that pipe
    // open would keep RunCommand reading and start would never seem to return.
    auto started = RunCommand(tool + " start --dir " + Quoted(FDir.Path()) + " >" + Quoted(log) + " 2>&1");
    EXPECT_EQ(started.code, 0) << ReadFileBytes(log);
    // The service may need a moment after start returns, so the port and the log are polled for up
    // to 5 seconds.
    EXPECT_TRUE(Within(5s, [&] { return Listens(port); })) << ReadFileBytes(log);
    EXPECT_TRUE(Within(5s, [&] { return ReadFileBytes(log).find("seeding") != std::string::npos; }));

    auto stopped = RunCommand(tool + " stop --dir " + Quoted(FDir.Path()) + " 2>&1");
    EXPECT_EQ(stopped.code, 0) << stopped.out;
    EXPECT_NE(stopped.out.find("stopped"), std::string::npos) << stopped.out;
    EXPECT_TRUE(Within(3s, [&] { return !Listens(port); }));
    // A second stop finds nothing to end and has to say so on stdout, as stderr is not captured
    // here.
    EXPECT_NE(RunCommand(tool + " stop --dir " + Quoted(FDir.Path())).out.find("not running"), std::string::npos);
}

}  // namespace
