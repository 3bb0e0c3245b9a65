// WinZip AES entries: written here by a reference encryptor over OpenSSL,
// so that each damaged case changes one thing; 7-Zip's own archives are in
// MethodsTest.

#include <gtest/gtest.h>

#include <filesystem>

#include "AesPrimitives.h"
#include "DecoderFixtures.h"
#include "EntryDecoder.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// AES-CTR with WinZip's little-endian counter from 1, written block by block;
// the counter is 64 bits wide also where size_t is not.
std::string AesCtr(const std::string& key, const std::string& data) {
    std::string out = data;
    for (std::uint64_t at = 0, block = 1; at < out.size(); at += 16, ++block) {
        std::string counter(16, '\0');
        for (int i = 0; i < 8; ++i) counter[std::size_t(i)] = char(block >> (8 * i));
        const std::string stream = AesEncryptBlock(key, counter);
        for (std::size_t i = 0; i < 16 && at + i < out.size(); ++i) out[at + i] = char(out[at + i] ^ stream[i]);
    }
    return out;
}

// Strength 1, 2 or 3 means AES-128, AES-192 or AES-256. The defaults give an AE-2 entry of
// deflated data under AES-256.
struct AesOptions {
    int strength = 3;
    int version = 2;           // AE-1 or AE-2
    std::uint16_t method = 8;  // of the data under the cipher
};

// An entry as WinZip and 7-Zip write it: method 99, the AES block in both
// headers, salt, verifier, encrypted data, the first 10 bytes of the HMAC.
ZipWriter::Entry AesEntry(const std::string& name, const std::string& content, const std::string& password,
                          AesOptions o = {}) {
    ZipWriter::Entry e = o.method == 8 ? ZipWriter::Deflated(name, content) : ZipWriter::Stored(name, content);
    const std::string plain = e.data;
    const int keySize = 8 + 8 * o.strength;
    std::string salt = SomeBytes(std::size_t(4 + 4 * o.strength), unsigned(name.size()));
    const std::string derived = Pbkdf2HmacSha1(password, salt, 1000, std::size_t(2 * keySize + 2));
    const std::string cipherText = AesCtr(derived.substr(0, std::size_t(keySize)), plain);
    const std::string mac = HmacSha1(derived.substr(std::size_t(keySize), std::size_t(keySize)), cipherText);
    e.data = salt + derived.substr(std::size_t(2 * keySize)) + cipherText + mac.substr(0, 10);
    e.method = ZipMethod::Aes;
    e.flags |= 1;
    e.versionNeeded = 51;
    if (o.version == 2) e.crc = 0;
    std::string block("\x01\x99\x07\x00", 4);
    block += char(o.version);
    block += '\0';
    block += "AE";
    block += char(o.strength);
    block += char(o.method);
    block += '\0';
    e.localExtra = block;
    e.centralExtra = block;
    return e;
}

// Writes the archive, sets an unzipper up to extract it all into out, and records skips and CRC
// errors as strings in the order they happen. The handlers capture this, so an object must stay
// where it was built. dir comes before zip so that the directory is removed after the unzipper is
// destroyed.
struct TRun {
    TempDir dir;
    TUnZipper zip;
    std::vector<std::string> events;

    explicit TRun(const ZipWriter& w, const std::string& password = "pw") {
        w.WriteTo(dir / "a.zip");
        zip.SetZipName(dir / "a.zip");
        zip.SetDestDir(dir / "out");
        zip.SetDoAll(true);
        zip.SetPassword(password);
        zip.OnSkippingFile = [this](TUnZipper&, TSkipReason r, const std::string& name, int, bool&) {
            events.push_back("skip " + std::to_string(int(r)) + " " + name);
        };
        zip.OnBadCRC = [this](TUnZipper&, std::uint32_t, std::uint32_t, int i) {
            events.push_back("badcrc " + std::to_string(i));
        };
    }
    std::string Out(const std::string& rel) const { return ReadFileBytes(dir / ("out/" + rel)); }
    bool Has(const std::string& rel) const { return fs::exists(dir / ("out/" + rel)); }
};

const std::string SkipBadPassword = "skip " + std::to_string(int(TSkipReason::srBadPassword)) + " ";
const std::string SkipUnsupported = "skip " + std::to_string(int(TSkipReason::srUnsupportedEncryption)) + " ";
const std::string SkipAuthFailed = "skip " + std::to_string(int(TSkipReason::srAuthenticationFailed)) + " ";
const std::string SkipWrongStrength = "skip " + std::to_string(int(TSkipReason::srWrongAesStrength)) + " ";

}  // namespace

TEST(WinZipAes, EveryStrengthAndVersionDecrypts) {
    const std::string big = Compressible(600000, 1);  // several input blocks
    // Twelve combinations, each with a large, a tiny and an empty entry. Stored and empty, the
    // last one is nothing but salt, verifier and authentication code, 28 bytes for AES-256.
    for (int strength : {1, 2, 3})
        for (int version : {1, 2})
            for (std::uint16_t method : {std::uint16_t(0), std::uint16_t(8)}) {
                SCOPED_TRACE(testing::Message() << "AES-" << 64 + 64 * strength << " AE-" << version << " method " << method);
                ZipWriter w;
                w.Add(AesEntry("big.txt", big, "pw", {strength, version, method}));
                w.Add(AesEntry("small.txt", "tiny", "pw", {strength, version, method}));
                w.Add(AesEntry("empty.txt", "", "pw", {strength, version, method}));
                TRun run(w);
                EXPECT_EQ(run.zip.UnZip(), 3);
                // events[0] is evaluated only if the expectation fails, so the empty vector isn't
                // indexed on success.
                EXPECT_TRUE(run.events.empty()) << run.events[0];
                // Comparing inside EXPECT_TRUE keeps a failure from printing both 600000-byte
                // strings.
                EXPECT_TRUE(run.Out("big.txt") == big);
                EXPECT_EQ(run.Out("small.txt"), "tiny");
                EXPECT_EQ(run.Out("empty.txt"), "");
                // The same object runs a second time, now in test mode, and must count the three
                // entries again.
                run.zip.SetTestOnly(true);
                run.zip.SetDoAll(true);
                EXPECT_EQ(run.zip.UnZip(), 3);
            }
}

TEST(WinZipAes, PasswordsLongerThanAShaBlockAreHashedFirst) {
    // HMAC-SHA1 works on 64-byte blocks: the 100-byte password is first reduced to its 20-byte
    // hash, while one of exactly 64 bytes is used unchanged. The pair tests both sides of that
    // limit.
    const std::string longer(100, 'k'), block(64, 'k');
    ZipWriter w;
    w.Add(AesEntry("long.txt", "long", longer));
    w.Add(AesEntry("block.txt", "block", block));
    TRun run(w, longer);
    // The password set at the start fits long.txt alone; block.txt fails its verifier and gets its
    // password here.
    run.zip.OnBadPassword = [&](TUnZipper&, int, std::string& pw) { pw = block; };
    EXPECT_EQ(run.zip.UnZip(), 2);
    EXPECT_EQ(run.Out("long.txt"), "long");
    EXPECT_EQ(run.Out("block.txt"), "block");
}

TEST(WinZipAes, WrongPasswordRetriesLikeTheTraditionalCipher) {
    ZipWriter w;
    // A wrong password passes a 2-byte verifier once in 65536 tries. The salt is fixed by the
    // name's length, so the outcome here doesn't vary between runs.
    w.Add(AesEntry("a.txt", Compressible(5000, 2), "right"));
    {  // no handler: skipped before the destination is touched
        TRun run(w, "wrong");
        run.dir.Write("out/a.txt", "keep me");
        // With overwriting allowed, the old file survives only because the password is checked
        // before the output is opened.
        run.zip.SetOverwriteMode(TUZOverwriteMode::Always);
        EXPECT_EQ(run.zip.UnZip(), 0);
        EXPECT_EQ(run.events, (std::vector<std::string>{SkipBadPassword + "a.txt"}));
        EXPECT_EQ(run.Out("a.txt"), "keep me");
    }
    {  // a handler that knows it; the password stays set
        TRun run(w, "wrong");
        std::vector<std::string> offered;
        run.zip.OnBadPassword = [&](TUnZipper&, int, std::string& pw) {
            offered.push_back(pw);
            // pw arrives holding the password just refused and takes the next one to try. The
            // first call answers wrongly again, so a second call must follow.
            pw = offered.size() == 1 ? "still wrong" : "right";
        };
        EXPECT_EQ(run.zip.UnZip(), 1);
        EXPECT_EQ(offered, (std::vector<std::string>{"wrong", "still wrong"}));
        EXPECT_EQ(run.zip.Password(), "right");
        EXPECT_EQ(run.Out("a.txt"), Compressible(5000, 2));
    }
}

// Each case damages one thing of a good entry; the entry fails with the
// reason, no file stays behind, and the entry after it still extracts.
TEST(WinZipAes, DamagedEntriesFailWithTheirReason) {
    const std::string content = Compressible(70000, 3);
    const int saltAndVerifier = 16 + 2;
    const struct {
        const char* name;
        std::function<void(ZipWriter::Entry&)> damage;
        std::string event;
    } cases[] = {
        {"authentication code changed", [](ZipWriter::Entry& e) { e.data.back() = char(e.data.back() ^ 1); },
         SkipAuthFailed + "x.txt"},
        {"encrypted byte changed",
         [&](ZipWriter::Entry& e) { e.data[saltAndVerifier + 100] = char(e.data[saltAndVerifier + 100] ^ 0x10); },
         SkipAuthFailed + "x.txt"},
        {"data cut short", [](ZipWriter::Entry& e) { e.data.resize(e.data.size() - 11); }, SkipAuthFailed + "x.txt"},
        {"shorter than its salt", [](ZipWriter::Entry& e) { e.data.resize(12); }, SkipAuthFailed + "x.txt"},
        // The block says AES-128: an 8-byte salt, and the verifier in the wrong
        // place; the password fits AES-256, so the byte is damage, not the password.
        {"wrong salt length", [](ZipWriter::Entry& e) { e.localExtra[8] = e.centralExtra[8] = 1; },
         SkipWrongStrength + "x.txt"},
        {"unknown strength", [](ZipWriter::Entry& e) { e.localExtra[8] = e.centralExtra[8] = 4; },
         SkipUnsupported + "x.txt"},
        {"no AES block", [](ZipWriter::Entry& e) { e.localExtra.clear(), e.centralExtra.clear(); },
         SkipUnsupported + "x.txt"},
        // AE-1 keeps a CRC: with the right key, a wrong CRC is damage, not a password.
        {"AE-1 with a wrong CRC",
         [](ZipWriter::Entry& e) {
             e.localExtra[4] = e.centralExtra[4] = 1;
             e.crc = 0x12345678;
         },
         "badcrc 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZipWriter w;
        w.Add(AesEntry("good1.txt", "first", "pw"));
        c.damage(w.Add(AesEntry("x.txt", content, "pw")));
        w.Add(AesEntry("good2.txt", "second", "pw"));
        for (bool testOnly : {false, true}) {
            TRun run(w);
            run.zip.SetTestOnly(testOnly);
            int asked = 0;
            run.zip.OnBadPassword = [&](TUnZipper&, int, std::string&) { ++asked; };
            EXPECT_EQ(run.zip.UnZip(), 2);
            EXPECT_EQ(run.events, (std::vector<std::string>{c.event}));
            EXPECT_FALSE(run.Has("x.txt"));
            EXPECT_EQ(asked, c.event.rfind(SkipBadPassword, 0) == 0 ? 1 : 0) << "only a verifier asks again";
        }
    }
}

TEST(WinZipAes, StrongEncryptionIsNotSupported) {
    // PKWARE strong encryption: flag bit 6 and a decryption header of its own.
    ZipWriter w;
    auto& e = w.Add(ZipWriter::Deflated("s.txt", Compressible(3000, 4)));
    // The data is ordinary Deflate output, so the skip must come from flag bits 0 and 6, before
    // any decoding.
    e.flags |= 0x0041;
    w.Add(ZipWriter::Stored("plain.txt", "plain"));
    TRun run(w);
    EXPECT_EQ(run.zip.UnZip(), 1);
    EXPECT_EQ(run.events, (std::vector<std::string>{SkipUnsupported + "s.txt"}));
}

TEST(WinZipAes, AesTakesNoTraditionalDecryptHandler) {
    ZipWriter w;
    w.Add(AesEntry("a.txt", Compressible(3000, 5), "pw"));
    TRun run(w);
    int calls = 0;
    // The entry must still extract with the handler set, which shows that AES data goes through
    // the built-in cipher.
    run.zip.OnDecrypt = [&](TUnZipper&, std::uint8_t*, std::int32_t, const std::string&) { ++calls; };
    EXPECT_EQ(run.zip.UnZip(), 1);
    EXPECT_EQ(calls, 0);
}
