// The torrent of a package, the descriptor's swarm keys, the [p2p] settings
// and the sharer's command line.

#include "Torrent.h"

#include <gtest/gtest.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <iterator>
#include <random>

#include "IniFile.h"
#include "PeerFetch.h"
#include "Swarm.h"
#include "TempDir.h"

namespace {

namespace lt = libtorrent;

// The fixed seed gives the same package contents in every run. Each char takes the low eight bits
// of one generator output.
std::string Bytes(std::size_t n) {
    std::mt19937 rng(3);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// An accepted endpoint has a numeric address and a port from 1 to 65535 in plain digits, so "+80",
// 0 and 65536 are refused. IPv6 needs square brackets, since the last group of "fd00::1:6881"
// could as well belong to the address; brackets round an IPv4 address are refused too.
TEST(Torrent, EndpointsAreNumericAddressesWithAPort) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
        int port;
    } cases[] = {
        {"192.168.1.10:6881", "192.168.1.10", 6881},
        {"[fd00::1]:1", "fd00::1", 1},
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"10.0.0.1:65536", nullptr, 0},
        {"10.0.0.1:0", nullptr, 0},
        {"10.0.0.1", nullptr, 0},
        {"10.0.0.1:", nullptr, 0},
        {"10.0.0.1:+80", nullptr, 0},
        {"proctor:6881", nullptr, 0},
        {"fd00::1:6881", nullptr, 0},
        {"[10.0.0.1]:6881", nullptr, 0},
        {"[fd00::1]6881", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto ep = ParseEndpoint(c.text);
        ASSERT_EQ(ep.has_value(), c.address != nullptr);
        // A refused row has no value to dereference, and its address is a nullptr that must not
        // reach the comparisons below.
        if (!ep) continue;
        EXPECT_EQ(ep->Address, c.address);
        EXPECT_EQ(ep->Port, c.port);
        // The round trip shows that formatting puts the IPv6 brackets back: "[fd00::1]:1" is
        // parsed to the address "fd00::1" and written out with them again.
        EXPECT_EQ(FormatEndpoint(*ep), c.text);
    }
}

TEST(Torrent, DescriptorOffersASwarmOnlyWithAValidTorrentAndInfoHash) {
    const std::string hash(64, 'A');
    struct Case {
        const char* name;
        std::string keys;
        bool offered;
        bool seeder;
    } cases[] = {
        {"all three", "torrent=p.zip.torrent\ninfohash=" + hash + "\nseeder=10.0.0.1:6881\n", true, true},
        {"no seeder", "torrent=sub\\p.torrent\ninfohash=" + hash + "\n", true, false},
        {"malformed seeder only drops it", "torrent=p.torrent\ninfohash=" + hash + "\nseeder=x\n", true, false},
        {"no torrent", "infohash=" + hash + "\n", false, false},
        {"no info-hash", "torrent=p.torrent\n", false, false},
        {"v1 info-hash", "torrent=p.torrent\ninfohash=" + std::string(40, 'a') + "\n", false, false},
        {"torrent outside", "torrent=../p.torrent\ninfohash=" + hash + "\n", false, false},
        {"absolute torrent", "torrent=/etc/p.torrent\ninfohash=" + hash + "\n", false, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = ReadSwarmOffer(ReadDescriptorFile(dir.Write("upgrade.ini", "[settings]\n" + c.keys)).value());
        ASSERT_EQ(offer.has_value(), c.offered);
        if (offer) {
            EXPECT_EQ(offer->Seeder.has_value(), c.seeder);
        }
    }
}

TEST(Torrent, PieceSizeGrowsWithThePackage) {
    EXPECT_EQ(ChoosePieceSize(1), 64 * 1024);
    EXPECT_EQ(ChoosePieceSize(82 << 20), 64 * 1024);
    // 1 GiB in 256 KiB pieces makes 4096 of them; the 64 KiB used for smaller packages would make
    // 16384.
    EXPECT_EQ(ChoosePieceSize(std::int64_t(1) << 30), 256 * 1024);
    // The operand is widened first because shifting a 32-bit int by 40 is undefined. With 8 MiB
    // pieces, 1 TiB comes to 131072 of them.
    EXPECT_EQ(ChoosePieceSize(std::int64_t(1) << 40), 8 << 20);
}

TEST(Torrent, WritesAHybridSingleFileTorrentWithTheWebSeed) {
    TempDir dir;
    const std::string package = dir.Write("ExamClient 1.0.zip", Bytes(300000));
    TMadeTorrent made;
    std::string err;
    // A piece size of 0 leaves the choice to WriteTorrent, which takes 64 KiB here, the same as
    // ChoosePieceSize gives for small packages.
    ASSERT_TRUE(WriteTorrent(package, "http://10.0.0.1/ExamClient%201.0.zip", package + ".torrent", 0, made,
                             err))
        << err;
    lt::torrent_info ti(package + ".torrent");
    EXPECT_TRUE(ti.info_hashes().has_v1());
    EXPECT_TRUE(ti.info_hashes().has_v2());
    const auto& v2 = ti.info_hashes().v2;
    // The reported info-hash is the v2 one, although the hybrid torrent has a v1 hash as well. The
    // cast is there because libtorrent hands out the digest as char while the span is of unsigned
    // bytes.
    EXPECT_EQ(made.InfoHash, ToHex(std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(v2.data()), v2.size())));
    EXPECT_EQ(ti.num_files(), 1);
    EXPECT_EQ(ti.files().file_name(lt::file_index_t{0}), "ExamClient 1.0.zip");
    EXPECT_EQ(ti.piece_length(), 64 * 1024);
    // Four pieces of 65536 bytes hold 262144 of the 300000, so a fifth takes the remaining 37856.
    EXPECT_EQ(made.PieceCount, 5);
    ASSERT_EQ(ti.web_seeds().size(), 1u);
    EXPECT_EQ(ti.web_seeds()[0].url, "http://10.0.0.1/ExamClient%201.0.zip");
    EXPECT_TRUE(ti.trackers().empty());

    // BitTorrent v2 needs a piece size that is a power of two and at least 16 KiB, which 3000 is
    // not.
    EXPECT_FALSE(WriteTorrent(package, "http://x/", package + ".t2", 3000, made, err));
    EXPECT_FALSE(WriteTorrent(dir / "missing.zip", "http://x/", dir / "m.torrent", 0, made, err));
    // A failed call must not leave a torrent behind that could pass for a finished one.
    EXPECT_FALSE(Platform::FileExists(dir / "m.torrent"));
}

TEST(Torrent, LoadsOnlyTheExpectedSingleFileTorrent) {
    TempDir dir;
    const std::string package = dir.Write("p.zip", Bytes(100000));
    TMadeTorrent made;
    std::string err;
    ASSERT_TRUE(WriteTorrent(package, "http://x/p.zip", package + ".torrent", 0, made, err)) << err;
    const std::string good = ReadFileBytes(package + ".torrent");
    TSha256Digest hash;
    ASSERT_TRUE(ParseHex(made.InfoHash, hash));
    EXPECT_TRUE(LoadPackageTorrent(good, hash, err));

    // A two-file torrent with its own, matching hash is still refused.
    dir.Write("two/a", "aaaa");
    dir.Write("two/b", "bbbb");
    lt::file_storage fs;
    // The entries are named from the last path component on, "two/a" and "two/b", so the hashing
    // step below gets the parent folder to find them in.
    lt::add_files(fs, dir / "two");
    lt::create_torrent ct(fs, 16384);
    lt::set_piece_hashes(ct, dir.Path());
    std::string two;
    lt::bencode(std::back_inserter(two), ct.generate());
    lt::torrent_info twoInfo(two, lt::from_span);
    TSha256Digest twoHash;
    // The row for this torrent expects its own v2 hash, so a hash mismatch cannot be what gets it
    // refused.
    std::copy(twoInfo.info_hashes().v2.begin(), twoInfo.info_hashes().v2.end(), twoHash.begin());

    TSha256Digest other = hash;
    // A single flipped bit makes it the digest of some other torrent.
    other[0] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        TSha256Digest expected;
    } cases[] = {
        {"another info-hash", good, other},
        {"two files", two, twoHash},
        {"truncated", good.substr(0, good.size() / 2), hash},
        {"not bencoded", "hello", hash},
        {"empty", "", hash},
        {"deeply nested", std::string(5000, 'l') + std::string(5000, 'e'), hash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing, the text left by the row before would satisfy the check that this
        // refusal gives a reason.
        err.clear();
        EXPECT_FALSE(LoadPackageTorrent(c.bytes, c.expected, err));
        EXPECT_FALSE(err.empty());
    }
}

TEST(Torrent, AddsTheSwarmKeysToTheDescriptor) {
    TempDir dir;
    const std::string ini = dir.Write("upgrade.ini", "; kept\n[settings]\nname=c\nseeder=10.0.0.1:1\n[x]\ny=1\n");
    std::string err;
    // The empty seeder argument leaves the descriptor's own seeder line as it is.
    ASSERT_TRUE(AddSwarmKeys(ini, "c.zip.torrent", std::string(64, 'f'), "", err)) << err;
    TIniFile d(ini);
    EXPECT_EQ(d.ReadString("settings", "torrent"), "c.zip.torrent");
    EXPECT_EQ(d.ReadString("settings", "infohash"), std::string(64, 'f'));
    EXPECT_EQ(d.ReadString("settings", "seeder"), "10.0.0.1:1");
    EXPECT_EQ(d.ReadString("x", "y"), "1");
    EXPECT_NE(ReadFileBytes(ini).find("; kept"), std::string::npos);
    EXPECT_FALSE(AddSwarmKeys(dir / "none.ini", "t", "h", "", err));
}

// A bad value falls back to its default and is not clamped: 601 seconds gives 120, not 600, and
// port 70000 gives 6881. An upload limit of 0 is valid and kept. Section and key names match in
// any letter case.
TEST(P2pSettings, DefaultsAndBounds) {
    struct Case {
        const char* name;
        const char* text;
        bool enabled;
        int port, seconds, upload;
    } cases[] = {
        {"no section", "", true, 6881, 120, 5000},
        {"all set", "[p2p]\nenabled=1\nport=7000\nshareseconds=30\nuploadlimit=0\n", true, 7000, 30, 0},
        {"off", "[P2P]\nEnabled=0\n", false, 6881, 120, 5000},
        {"out of range", "[p2p]\nport=70000\nshareseconds=601\nuploadlimit=-1\n", true, 6881, 120, 5000},
        {"not numbers", "[p2p]\nport=x\nshareseconds=2m\n", true, 6881, 120, 5000},
        {"longest sharing", "[p2p]\nshareseconds=600\n", true, 6881, 600, 5000},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TP2pSettings s = ReadP2pSettings(dir.Write("AutoUpdateCfg.ini", c.text));
        EXPECT_EQ(s.Enabled, c.enabled);
        EXPECT_EQ(s.Port, c.port);
        EXPECT_EQ(s.ShareSeconds, c.seconds);
        EXPECT_EQ(s.UploadLimitKiB, c.upload);
    }
}

TEST(ShareCommandLine, ReadsBackWhatTheUpdaterWrites) {
    TShareArgs a{"/w/pkgs/c.zip", "/w/pkgs/c.zip.torrent", std::string(64, 'a'), "10.0.0.5:6881", 120, 5 << 20};
    auto back = ParseShareCommandLine(ShareCommandLine(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Package, a.Package);
    EXPECT_EQ(back->Torrent, a.Torrent);
    EXPECT_EQ(back->Listen, a.Listen);
    EXPECT_EQ(back->Seconds, 120);
    EXPECT_EQ(back->UploadLimit, 5 << 20);
    // Refused are a flag without its value, more than 600 seconds, an unknown flag and a missing
    // package. The first list spells out its type so that the plain braced lists after it can be
    // converted to the same one.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--package"},
                                         {"--package", "p", "--torrent", "t", "--listen", "l", "--seconds", "601"},
                                         {"--package", "p", "--torrent", "t", "--listen", "l", "--bogus", "1"},
                                         {"--torrent", "t", "--listen", "l"}})
        EXPECT_FALSE(ParseShareCommandLine(bad));
}

}  // namespace
