#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "IniFile.h"
#include "Md5.h"
#include "Platform.h"
#include "Signature.h"
#include "TempDir.h"
#include "Updater.h"
#include "UpdaterFixture.h"

namespace {

// Two digits make one byte, so the string gets its final size before ParseHex fills it in place:
// 256 digits become 128 bytes.
std::string FromHex(std::string_view hex) {
    std::string bytes(hex.size() / 2, '\0');
    EXPECT_TRUE(ParseHex(hex, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}));
    return bytes;
}

// Wang and Yu's MD5 collision: two 128-byte blocks with one MD5. Any common
// suffix keeps the MD5 equal, so A + s and B + s are two packages with one MD5.
const std::string CollisionA = FromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
// Differs from CollisionA in six bytes, each by its top bit alone, such as 87 against 07 in the
// first row. Both are 128 bytes long, a whole number of MD5's 64-byte blocks, so MD5 is in the
// same state after either one and an equal suffix cannot separate them. SHA-256 still tells them
// apart.
const std::string CollisionB = FromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");

std::string Md5Of(const std::string& data) {
    TMd5Context ctx;
    TMd5::MD5Init(ctx);
    TMd5::MD5Update(ctx, data.data(), data.size());
    return TMd5::DigestToHex(TMd5::MD5Final(ctx));
}

// DigestPackageFile reads from a path, so the data goes through a scratch file that each call
// writes again. It lies in the root of dir, outside the app folder whose content the tests check.
std::string Sha256Of(const TempDir& dir, const std::string& data) {
    TPackageDigests d;
    DigestPackageFile(dir.Write("digest.tmp", data), d);
    return ToHex(d.Sha256);
}

// The text in extra lands in [settings], because no other section header comes before it. It must
// bring its own line ends.
std::string Descriptor(const TVersionInfo& v, const std::string& extra = {}) {
    return "[settings]\r\nname=" + v.name + "\r\nzip=" + v.zip + "\r\nmd5=" + v.md5 +
           "\r\nexe=" + v.exe + "\r\ndir=" + v.dir + "\r\n" + extra;
}

// A program folder whose settings file names the public key of FKeys, and a
// server that offers /exam/upgrade.ini and /exam/client.zip.
class SignedUpdate : public ServedUpdaterFixture {
protected:
    SignedUpdate() {
        EXPECT_TRUE(GenerateKeyPair(FKeys));
        ConfigureKey(ToHex(FKeys.Public));
        // Stands in for the engine: records what it was handed to unpack and
        // installs the test client from it.
        FUpdater.FExtractor = [this](const std::string& zip, const std::string& dest,
                                     const std::function<void(int)>&) {
            FUnpacked.push_back(ReadFileBytes(zip));
            std::filesystem::copy_file(TEST_CLIENT_PATH, dest + "/client");
            return 1;
        };
    }

    void ConfigureKey(const std::string& text) {
        FRoot.Write("app/AutoUpdateCfg.ini", "[server]\nrunError=0\n[security]\npublickey=" + text + "\n");
    }

    // The descriptor of info with sha256, version and a signature by FKeys over them.
    std::string Signed(const TVersionInfo& info, const std::string& sha256, std::uint64_t version = 100) const {
        std::string sig = ToHex(SignMessage(SignedMessage(info, sha256, version), FKeys.Secret));
        return Descriptor(info, "sha256=" + sha256 + "\r\nversion=" + std::to_string(version) +
                                    "\r\nsig=" + sig + "\r\n");
    }
    // Signs package as the proctor machine does and offers both.
    TVersionInfo OfferSigned(const std::string& package, std::uint64_t version = 100) {
        TVersionInfo info{"client", "client.zip", Md5Of(package), "client", "pkgs"};
        FServer.Serve("/exam/upgrade.ini", Signed(info, Sha256Of(FRoot, package), version));
        FServer.Serve("/exam/client.zip", package);
        return info;
    }
    int PackageGets() const { return FServer.Hits("/exam/client.zip"); }
    std::string RunError() const {
        return TIniFile(FUpdater.FSettings.CfgFile).ReadString("server", "runError");
    }

    TKeyPair FKeys;
    std::vector<std::string> FUnpacked;  // each package the extractor was given
};

TEST_F(SignedUpdate, SignedPackageIsDownloadedOnceAndThenServedFromTheCache) {
    OfferSigned(CollisionA + "package");
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(PackageGets(), 1);
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "");
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(PackageGets(), 1);
}

TEST_F(SignedUpdate, SignedPackageInstallsAndStarts) {
    const std::string package = CollisionA + "package";
    OfferSigned(package);
    FUpdater.RunTimer();
    ASSERT_EQ(FView.Events.back(), "end") << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(FUnpacked, std::vector<std::string>{package});
    for (int i = 0; i < 500 && !Platform::FileExists(App("client/args.txt")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFileBytes(App("client/args.txt")), "-n\n127.0.0.1:3398\n");
}

// What the updater reads of the swarm's keys (from the decoded descriptor)
// is what sign-package signed; another info-hash breaks the signature.
TEST_F(SignedUpdate, SignatureCoversTheSwarmKeys) {
    const std::string package = CollisionA + "package";
    TVersionInfo info{"client", "client.zip", Md5Of(package), "client", "pkgs"};
    const std::string hash(64, 'c');
    const std::string file = FRoot.Write(
        "srv/upgrade.ini",
        Descriptor(info, "torrent=client.zip.torrent\r\ninfohash=" + hash + "\r\nseeder=127.0.0.1:9\r\n"));
    std::string err;
    ASSERT_TRUE(SignDescriptorFile(file, FRoot.Write("srv/client.zip", package), FKeys.Secret, err)) << err;
    const std::string signedText = ReadFileBytes(file);
    FServer.Serve("/exam/upgrade.ini", signedText);
    FServer.Serve("/exam/client.zip", package);
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;

    std::string forged = signedText;
    forged.replace(forged.find(hash), hash.size(), std::string(64, 'd'));
    FServer.Serve("/exam/upgrade.ini", forged);
    EXPECT_FALSE(FUpdater.FetchServerDescriptor());
    EXPECT_NE(FUpdater.FState.ErrorMsg.find("签名无效"), std::string::npos) << FUpdater.FState.ErrorMsg;
}

TEST_F(SignedUpdate, ChangedOrForgedDescriptorsAreRefusedBeforeAnyDownload) {
    const std::string package = CollisionA + "package";
    const std::string evil = CollisionA + "evil";
    TVersionInfo info{"client", "client.zip", Md5Of(package), "client", "pkgs"};
    const std::string sha = Sha256Of(FRoot, package);
    const std::string sig = ToHex(SignMessage(SignedMessage(info, sha, 7), FKeys.Secret));
    auto with = [&](TVersionInfo v, const std::string& s, const std::string& g, const char* version = "7") {
        return Descriptor(v, "sha256=" + s + "\r\nversion=" + version + "\r\nsig=" + g + "\r\n");
    };
    auto changed = [&](std::string TVersionInfo::*field, std::string value) {
        TVersionInfo v = info;
        v.*field = std::move(value);
        return v;
    };
    TKeyPair other;
    ASSERT_TRUE(GenerateKeyPair(other));
    const std::string badSig = "服务器Ini文本错误！签名无效";
    struct Case {
        const char* name;
        std::string descriptor;
        std::string message;
    } cases[] = {
        {"exe changed", with(changed(&TVersionInfo::exe, "sh"), sha, sig), badSig},
        {"zip changed", with(changed(&TVersionInfo::zip, "evil.zip"), sha, sig), badSig},
        {"name changed", with(changed(&TVersionInfo::name, "other"), sha, sig), badSig},
        {"version changed", with(info, sha, sig, "8"), badSig},
        // Another package with its own MD5 and SHA-256, under the old signature.
        {"package swapped",
         with(changed(&TVersionInfo::md5, Md5Of(evil)), Sha256Of(FRoot, evil), sig), badSig},
        {"unsigned", Descriptor(info), "服务器Ini文本错误！缺少签名 sig"},
        {"sha256 only", Descriptor(info, "sha256=" + sha + "\r\n"), "服务器Ini文本错误！缺少签名 sig"},
        // What the tool wrote before versions: no way to tell it from a replay.
        {"signed without a version", Descriptor(info, "sha256=" + sha + "\r\nsig=" + sig + "\r\n"),
         "服务器Ini文本错误！缺少签名版本 version，请用新版 sign-package 重新签名"},
        {"signed by another key",
         with(info, sha, ToHex(SignMessage(SignedMessage(info, sha, 7), other.Secret))), badSig},
        {"signature cut short", with(info, sha, sig.substr(0, 126)), badSig},
        {"signature not hex", with(info, sha, "z" + sig.substr(1)), badSig},
        {"sha256 not hex", with(info, "x" + sha.substr(1), sig), badSig},
    };
    FServer.Serve("/exam/client.zip", package);
    FServer.Serve("/exam/evil.zip", evil);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FServer.Serve("/exam/upgrade.ini", c.descriptor);
        FUpdater.FState.ErrorMsg.clear();
        FView.Events.clear();
        FUpdater.RunTimer();
        EXPECT_EQ(FUpdater.FState.ErrorMsg, c.message);
        EXPECT_EQ(FView.Events.back(), "failure:" + c.message);
        EXPECT_EQ(RunError(), "0");
    }
    EXPECT_EQ(PackageGets(), 0);
    EXPECT_EQ(FServer.Hits("/exam/evil.zip"), 0);
    EXPECT_TRUE(FUnpacked.empty());
    EXPECT_FALSE(Platform::PathExists(App("pkgs")));
}

TEST_F(SignedUpdate, PackageWithTheSignedMd5ButOtherBytesIsNeverUnpacked) {
    // What an MD5 collision gives: the signed MD5, another SHA-256.
    const std::string signedPackage = CollisionA + "PK";
    const std::string served = CollisionB + "PK";
    ASSERT_EQ(Md5Of(signedPackage), Md5Of(served));
    TVersionInfo info{"client", "client.zip", Md5Of(signedPackage), "client", "pkgs"};
    FServer.Serve("/exam/upgrade.ini", Signed(info, Sha256Of(FRoot, signedPackage)));
    FServer.Serve("/exam/client.zip", served);
    FRoot.Write("app/client/old.txt", "the installed version");

    FUpdater.RunTimer();
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "安装包签名校验失败！");
    EXPECT_EQ(FView.Events.back(), "failure:安装包签名校验失败！");
    EXPECT_EQ(PackageGets(), 3);
    EXPECT_TRUE(FUnpacked.empty());
    // The installation was not touched, nothing was started.
    EXPECT_EQ(ReadFileBytes(App("client/old.txt")), "the installed version");
    std::vector<Platform::TDirEntry> entries;
    Platform::ListDirectory(App("client"), entries);
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(SignedUpdate, MalformedKeysRefuseEverything) {
    const std::string package = CollisionA + "package";
    OfferSigned(package);
    for (const std::string& key : {ToHex(FKeys.Public).substr(2), ToHex(FKeys.Public) + "00",
                                   "g" + ToHex(FKeys.Public).substr(1), std::string("yes")}) {
        SCOPED_TRACE(key);
        ConfigureKey(key);
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.PreparePackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, "本机设置的公钥无效：publickey 应为64位十六进制数字");
    }
    EXPECT_EQ(PackageGets(), 0);
}

TEST_F(SignedUpdate, WithoutAKeyUnsignedServersWorkAsBefore) {
    const std::string package = CollisionA + "package";
    TVersionInfo info{"client", "client.zip", Md5Of(package), "client", "pkgs"};
    FServer.Serve("/exam/client.zip", package);
    for (const char* cfg : {"[server]\nrunError=0\n", "[security]\npublickey=\n",
                            "[security]\npublickey=   \n"}) {
        ASSERT_FALSE(Platform::PathExists(App("AutoUpdateKey.ini")));
        SCOPED_TRACE(cfg);
        FRoot.Write("app/AutoUpdateCfg.ini", cfg);
        // An unsigned descriptor, and one whose signature would not verify: neither is looked at.
        for (const std::string& d : {Descriptor(info), Descriptor(info, "sha256=00\r\nsig=zz\r\n")}) {
            FServer.Serve("/exam/upgrade.ini", d);
            EXPECT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
            EXPECT_FALSE(FUpdater.FState.Signed);
        }
    }
    EXPECT_EQ(PackageGets(), 1);
}

TEST_F(SignedUpdate, OlderSignedVersionsAreRefusedOnceANewerOneIsInstalled) {
    const std::string v2 = CollisionA + "version 2";
    OfferSigned(v2, 200);
    FUpdater.RunTimer();
    ASSERT_EQ(FView.Events.back(), "end") << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(TIniFile(App("AutoUpdateKey.ini")).ReadString("security", "version"), "200");
    EXPECT_EQ(TIniFile(FUpdater.FSettings.CfgFile).ReadString("security", "version"), "200");

    // The same descriptor again is no downgrade: it installs from the cache.
    FView.Events.clear();
    FUpdater.RunTimer();
    ASSERT_EQ(FView.Events.back(), "end") << FUpdater.FState.ErrorMsg;

    // A replayed older descriptor with its package, validly signed.
    OfferSigned(CollisionA + "version 1", 100);
    FView.Events.clear();
    FUnpacked.clear();
    FUpdater.RunTimer();
    const std::string refused = "服务器上的安装包版本（100）比本机已安装的版本（200）旧，已拒绝降级！";
    EXPECT_EQ(FUpdater.FState.ErrorMsg, refused);
    EXPECT_EQ(FView.Events.back(), "failure:" + refused);
    EXPECT_TRUE(FUnpacked.empty());
    EXPECT_EQ(PackageGets(), 1);
    // Either home of the highest version is enough.
    FRoot.Write("app/AutoUpdateKey.ini", "[security]\npublickey=" + ToHex(FKeys.Public) + "\n");
    FUpdater.FState.ErrorMsg.clear();
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, refused);
}

TEST_F(SignedUpdate, LosingTheSettingsFileNeverTurnsSigningOff) {
    const std::string package = CollisionA + "package";
    TVersionInfo info = OfferSigned(package);
    FUpdater.RunTimer();
    ASSERT_EQ(FView.Events.back(), "end") << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(TIniFile(App("AutoUpdateKey.ini")).ReadString("security", "publickey"), ToHex(FKeys.Public));

    // The settings file is gone or empty (a crash, a careless copy): a forged
    // unsigned descriptor is still refused, and the key comes back.
    FServer.Serve("/exam/upgrade.ini", Descriptor(info));
    for (bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "missing" : "empty");
        if (remove)
            std::filesystem::remove(FUpdater.FSettings.CfgFile);
        else
            FRoot.Write("app/AutoUpdateCfg.ini", "");
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.PreparePackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, "服务器Ini文本错误！缺少签名 sig");
        EXPECT_EQ(TIniFile(FUpdater.FSettings.CfgFile).ReadString("security", "publickey"), ToHex(FKeys.Public));
    }
    EXPECT_EQ(PackageGets(), 1);
}

// A key file that is there but holds no readable key may have held the
// one this workstation trusts: nothing is installed, not even with the
// settings file's key, until an administrator rewrites it.
TEST_F(SignedUpdate, ADamagedKeyFileRefusesEverything) {
    const std::string package = CollisionA + "package";
    TVersionInfo info = OfferSigned(package);
    const std::string key = ToHex(FKeys.Public);
    std::string utf16 = "\xFF\xFE";
    for (char c : "[security]\npublickey=" + key + "\n") utf16 += std::string{c, '\0'};
    struct Case {
        const char* name;
        std::string keyFile;  // empty: a folder in its place
        std::string descriptor;
    } cases[] = {
        {"junk bytes", std::string("\x01\x9c\xff junk", 8), Descriptor(info)},
        {"UTF-16 text", utf16, Descriptor(info)},
        {"the key without its section", "publickey=" + key + "\n", Descriptor(info)},
        {"an empty file", "\n", Descriptor(info)},
        {"a malformed key", "[security]\npublickey=" + key.substr(1) + "\n", Descriptor(info)},
        {"a folder", "", Descriptor(info)},
        {"a validly signed descriptor too", "garbage", Signed(info, Sha256Of(FRoot, package))},
    };
    const std::string refused = "本机的公钥文件已损坏，修复前拒绝一切更新：" + App("AutoUpdateKey.ini") +
                                "（请管理员重写该文件：第一行 [security]，第二行 publickey=监考机的64位十六进制公钥）";
    for (const Case& c : cases) {
        for (const std::string& cfgKey : {std::string(), key}) {
            SCOPED_TRACE(std::string(c.name) +
                         (cfgKey.empty() ? ", no key in the settings" : ", the key in the settings"));
            std::filesystem::remove_all(App("AutoUpdateKey.ini"));
            if (c.keyFile.empty())
                std::filesystem::create_directory(App("AutoUpdateKey.ini"));
            else
                FRoot.Write("app/AutoUpdateKey.ini", c.keyFile);
            ConfigureKey(cfgKey);
            FServer.Serve("/exam/upgrade.ini", c.descriptor);
            FUpdater.FState.ErrorMsg.clear();
            FUpdater.RunTimer();
            EXPECT_EQ(FUpdater.FState.ErrorMsg, refused);
            if (!c.keyFile.empty()) {
                EXPECT_EQ(ReadFileBytes(App("AutoUpdateKey.ini")), c.keyFile);
            }
            EXPECT_EQ(TIniFile(FUpdater.FSettings.CfgFile).ReadString("security", "publickey"), cfgKey);
        }
    }
    EXPECT_EQ(PackageGets(), 0);
    EXPECT_TRUE(FUnpacked.empty());
    // Rewritten as the message says, it is the key again.
    std::filesystem::remove_all(App("AutoUpdateKey.ini"));
    FRoot.Write("app/AutoUpdateKey.ini", "[security]\npublickey=" + key + "\n");
    ConfigureKey("");
    FServer.Serve("/exam/upgrade.ini", Signed(info, Sha256Of(FRoot, package)));
    FUpdater.FState.ErrorMsg.clear();
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
}

// The key copy beside the program wins over another key in the settings
// file: a settings file copied from another room, or edited alone, never
// makes this workstation trust another key, and neither copy is overwritten.
TEST_F(SignedUpdate, AnotherKeyInTheSettingsFileAloneChangesNoTrust) {
    const std::string package = CollisionA + "package";
    TVersionInfo info = OfferSigned(package);
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    const std::string pinned = ReadFileBytes(App("AutoUpdateKey.ini"));
    ASSERT_NE(pinned.find(ToHex(FKeys.Public)), std::string::npos);

    TKeyPair other;
    ASSERT_TRUE(GenerateKeyPair(other));
    ConfigureKey(ToHex(other.Public));
    // Signed by the other key: refused, and the message says why.
    const std::string sha = Sha256Of(FRoot, package);
    FServer.Serve("/exam/upgrade.ini",
                  Descriptor(info, "sha256=" + sha + "\r\nversion=300\r\nsig=" +
                                       ToHex(SignMessage(SignedMessage(info, sha, 300), other.Secret)) + "\r\n"));
    FUpdater.FState.ErrorMsg.clear();
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg,
              "服务器Ini文本错误！签名无效（AutoUpdateCfg.ini 与 AutoUpdateKey.ini 中的公钥不同，以 AutoUpdateKey.ini "
              "为准；更换公钥须两个文件一起修改）");
    // Signed by the pinned key: accepted as before.
    FServer.Serve("/exam/upgrade.ini", Signed(info, sha, 300));
    FUpdater.FState.ErrorMsg.clear();
    EXPECT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(ReadFileBytes(App("AutoUpdateKey.ini")), pinned);
    EXPECT_EQ(TIniFile(FUpdater.FSettings.CfgFile).ReadString("security", "publickey"), ToHex(other.Public));
    EXPECT_EQ(PackageGets(), 1);
}

}  // namespace
