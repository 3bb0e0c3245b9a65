/*
 * Checks the signing of update descriptors, from single values up to whole files. The first tests
 * parse hex, build the signed text, and sign and verify it in memory; the next ones hash packages
 * and write and read secret key files. The SignDescriptor tests then sign a descriptor on disk and
 * verify what is read back from it. Signer and verifier must build the same message byte for byte,
 * so many cases change one value and expect a refusal. Key pairs and folders are made anew within
 * a test, and only the constants below are shared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "IniFile.h"
#include "Md5.h"
#include "Platform.h"
#include "Signature.h"
#include "TempDir.h"

namespace {

// Uses EXPECT because ASSERT needs a function that returns void; after a failure the test goes on
// with the keys as they are.
TKeyPair NewKeys() {
    TKeyPair keys;
    EXPECT_TRUE(GenerateKeyPair(keys));
    return keys;
}

// The md5 mixes upper and lower case on purpose, so that the tests can see it being lowered in the
// signed message.
const TVersionInfo Info{"client", "client.zip", "0123456789ABCDEF0123456789abcdef", "client.exe",
                        "packages"};
// Well-formed but the hash of no package here: the in-memory tests compare values with a signature
// and hash no file.
const std::string Sha256Hex(64, 'a');

// Must stay equal to the text "1766400000" that the tests pass to VerifyDescriptor, or valid
// signatures would be refused.
constexpr std::uint64_t Version = 1766400000;

// Signs whatever it is given, so a test can pair a matching signature with values that must be
// refused for another reason.
std::string SigFor(const TVersionInfo& info, const std::string& sha256, const TKeyPair& keys,
                   std::uint64_t version = Version) {
    return ToHex(SignMessage(SignedMessage(info, sha256, version), keys.Secret));
}

TEST(Signature, ParsersTakeExactlyTheirLengthInHex) {
    // Several bad texts are exactly 64 characters long, so a length check alone would let them
    // through: "0x" + 62 digits, "+" + 63 digits, 31 digits + blank + 32 digits. Number
    // conversions such as strtoul accept a sign or a 0x prefix, which must not happen here.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"lower", std::string(64, 'f'), true},
        {"upper and mixed", std::string(32, 'A') + std::string(32, 'b'), true},
        {"one digit short", std::string(63, '0'), false},
        {"one digit long", std::string(65, '0'), false},
        {"empty", "", false},
        {"not hex", std::string(63, '0') + "g", false},
        {"blank inside", std::string(31, '0') + " " + std::string(32, '0'), false},
        {"trailing blank", std::string(64, '0') + " ", false},
        {"zero byte", std::string(63, '0') + std::string(1, '\0'), false},
        {"0x prefix", "0x" + std::string(62, '0'), false},
        {"sign", "+" + std::string(63, '0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParsePublicKey(c.text).has_value(), c.ok);
        EXPECT_EQ(ParseSha256(c.text).has_value(), c.ok);
        // A signature is 64 bytes, 128 digits, so the text is doubled: 64 digits give a valid 128,
        // while 63 give 126 and 65 give 130. The single text is half a signature at best and fails
        // in every case.
        EXPECT_EQ(ParseSignature(c.text + c.text).has_value(), c.ok);
        EXPECT_FALSE(ParseSignature(c.text).has_value());
    }
    // Upper and lower case digits give the same bytes, and ToHex writes lower case, so "7F" comes
    // back as "7f".
    auto key = ParsePublicKey("00ff7F" + std::string(58, '1'));
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0x00);
    EXPECT_EQ((*key)[1], 0xff);
    EXPECT_EQ((*key)[2], 0x7f);
    EXPECT_EQ(ToHex(*key), "00ff7f" + std::string(58, '1'));
}

TEST(Signature, SignedMessageIsTheValuesInOrderWithMd5Lowered) {
    // "ABC" is no valid hash, which shows that the sha256 is copied unchanged and unchecked; only
    // the md5 is lowered. Changing the order, the names or the line ends here would break
    // signatures already made.
    EXPECT_EQ(SignedMessage(Info, "ABC", 42),
              "name=client\nzip=client.zip\nmd5=0123456789abcdef0123456789abcdef\n"
              "exe=client.exe\ndir=packages\nsha256=ABC\nversion=42\n");
}

TEST(Signature, VerifiesOnlyTheSignedValuesUnderTheRightKey) {
    TKeyPair keys = NewKeys();
    std::string sig = SigFor(Info, Sha256Hex, keys);
    auto values = VerifyDescriptor(Info, Sha256Hex, "1766400000", sig, keys.Public);
    ASSERT_TRUE(values);
    EXPECT_EQ(ToHex(values->Sha256), Sha256Hex);
    EXPECT_EQ(values->Version, Version);
    // The version is signed: an older one under the same signature is refused,
    // and so is any other spelling of it.
    for (const char* version : {"1766399999", "01766400000", "+1766400000", "", "1766400000 "})
        EXPECT_FALSE(VerifyDescriptor(Info, Sha256Hex, version, sig, keys.Public)) << version;

    // md5 is compared lowered everywhere, so its case is not part of what is signed.
    TVersionInfo lowered = Info;
    // Info's md5 in lower case throughout: both spellings give one message, so the signature made
    // for Info still holds.
    lowered.md5 = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(VerifyDescriptor(lowered, Sha256Hex, "1766400000", sig, keys.Public));

    // A member pointer picks the field to change, so each case differs from the signed values in
    // that field alone.
    struct Change {
        const char* name;
        std::string TVersionInfo::*field;
        const char* value;
    } changes[] = {
        {"name", &TVersionInfo::name, "other"},
        {"zip", &TVersionInfo::zip, "evil.zip"},
        {"md5", &TVersionInfo::md5, "f123456789abcdef0123456789abcdef"},
        {"exe", &TVersionInfo::exe, "sh"},
        {"dir", &TVersionInfo::dir, "packages2"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        TVersionInfo forged = Info;
        forged.*c.field = c.value;
        EXPECT_FALSE(VerifyDescriptor(forged, Sha256Hex, "1766400000", sig, keys.Public));
    }
    // Also 64 hex digits, so the refusal comes from the signature and not from parsing.
    EXPECT_FALSE(VerifyDescriptor(Info, std::string(64, 'b'), "1766400000", sig, keys.Public));
    // sha256 is signed as read: another spelling is another message.
    EXPECT_FALSE(VerifyDescriptor(Info, std::string(64, 'A'), "1766400000", sig, keys.Public));
    EXPECT_FALSE(VerifyDescriptor(Info, Sha256Hex, "1766400000", sig, NewKeys().Public));

    std::string flipped = sig;
    // Replaces one hex digit by a different one. The text keeps its length and stays valid hex, so
    // it parses and must fail in the signature check; the shortened and empty texts below fail as
    // malformed.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    EXPECT_FALSE(VerifyDescriptor(Info, Sha256Hex, "1766400000", flipped, keys.Public));
    EXPECT_FALSE(VerifyDescriptor(Info, Sha256Hex, "1766400000", sig.substr(1), keys.Public));
    EXPECT_FALSE(VerifyDescriptor(Info, Sha256Hex, "1766400000", "", keys.Public));
    EXPECT_FALSE(VerifyDescriptor(Info, "", "1766400000", sig, keys.Public));
    // A line end inside a value would let two descriptors share one message.
    TVersionInfo split = Info;
    // Written out, these values read name=client, zip=client.zip, zip=x. The signature is made for
    // this very info, so the refusal is not owed to a signature over other values.
    split.name = "client\nzip=client.zip";
    split.zip = "x";
    EXPECT_FALSE(VerifyDescriptor(split, Sha256Hex, "1766400000", SigFor(split, Sha256Hex, keys),
                                  keys.Public));
    EXPECT_FALSE(VerifyDescriptor(Info, Sha256Hex + "\n", "1766400000", SigFor(Info, Sha256Hex + "\n", keys),
                                  keys.Public));
    // The all-zero key is of small order: libsodium refuses it for every message.
    EXPECT_FALSE(VerifyDescriptor(Info, Sha256Hex, "1766400000", sig, TPublicKey{}));
}

TEST(Signature, DigestsBothHashesInOnePass) {
    TempDir dir;
    TPackageDigests d;
    // The same d is filled again by the later calls, so a success has to replace both digests. The
    // expected values are the well-known ones for these inputs.
    ASSERT_TRUE(DigestPackageFile(dir.Write("abc", "abc"), d));
    EXPECT_EQ(d.Md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ToHex(d.Sha256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // An empty file is a success with the hashes of no data, unlike the missing file below.
    ASSERT_TRUE(DigestPackageFile(dir.Write("empty", ""), d));
    EXPECT_EQ(d.Md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ToHex(d.Sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Larger than one read block and not a multiple of it: a million 'a'.
    ASSERT_TRUE(DigestPackageFile(dir.Write("million", std::string(1000000, 'a')), d));
    EXPECT_EQ(d.Md5, "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(ToHex(d.Sha256), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    EXPECT_FALSE(DigestPackageFile(dir / "missing", d));
    // On POSIX systems a folder can be opened for reading and fails only when it is read, so a
    // failed read must not pass for the end of the file.
    EXPECT_FALSE(DigestPackageFile(dir.Path(), d));
}

TEST(Signature, SecretKeyFileIsPrivateAndNeverReplaced) {
    TempDir dir;
    TKeyPair keys = NewKeys();
    std::string file = dir / "k.key";
    std::string err;
    ASSERT_TRUE(WriteSecretKeyFile(file, keys.Secret, err)) << err;
#ifdef _WIN32
    // Private by its access list: Windows has no mode bits.
    EXPECT_FALSE(Platform::IsSharedWithOthers(file));
#else
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode also holds the file type, so only the permission bits are compared: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    TSecretKey read{};
    ASSERT_TRUE(ReadSecretKeyFile(file, read, err)) << err;
    EXPECT_EQ(read, keys.Secret);
    EXPECT_EQ(PublicKeyOf(read), keys.Public);

    TKeyPair other = NewKeys();
    // An existing key file must be left alone, since overwriting it would lose the secret key for
    // good. Reading it again shows that the first key is still there.
    EXPECT_FALSE(WriteSecretKeyFile(file, other.Secret, err));
    ASSERT_TRUE(ReadSecretKeyFile(file, read, err));
    EXPECT_EQ(read, keys.Secret);
}

TEST(Signature, DamagedSecretKeysAreRefused) {
    TKeyPair keys = NewKeys();
    std::string hex = ToHex(keys.Secret);
    // A line end after the key is accepted, as an editor may add one; a blank before it is not.
    EXPECT_TRUE(ParseSecretKeyText(hex + "\r\n"));
    std::string otherPublic = hex;
    // The secret key is 64 bytes, 128 digits, and its second half is the public key. Digit 127 is
    // the last one, so the text stays well-formed but its halves no longer belong together.
    otherPublic[127] = otherPublic[127] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"public half changed", otherPublic},
        {"truncated", hex.substr(0, 127)},
        {"public key only", ToHex(keys.Public)},
        {"not hex", std::string(128, 'z')},
        {"leading blank", " " + hex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ParseSecretKeyText(c.text));
    }
    TempDir dir;
    TSecretKey read{};
    std::string err;
    // 5000 valid digits, far more than the 128 of a key, so the file must be refused for its size
    // and not cut down to a key.
    EXPECT_FALSE(ReadSecretKeyFile(dir.Write("big", std::string(5000, '0')), read, err));
    EXPECT_FALSE(ReadSecretKeyFile(dir / "missing", read, err));
    EXPECT_NE(err.find("missing"), std::string::npos);
}

// Members are initialized in the order they are declared: package needs dir, and md5 needs the
// written package, so they must not be reordered.
class SignDescriptor : public testing::Test {
protected:
    TempDir dir;
    TKeyPair keys = NewKeys();
    // No real archive is needed, as the tests only hash and measure it. The blank after \x06 ends
    // the escape, which would otherwise take in following hex digits.
    std::string package = dir.Write("client.zip", "PK\x05\x06 pretend archive");
    std::string md5 = TMd5::MD5File(package);
};

TEST_F(SignDescriptor, AddsOrReplacesOnlyShaVersionSizeAndSig) {
    // The text holds what a rewrite could easily lose: a comment, CRLF line ends, blanks around
    // "=", quotes, and a sig in another section. That one must stay while sig=old goes.
    std::string before =
        "; proctor machine descriptor\r\n"
        "[other]\r\nsig=keep me\r\n"
        "[Settings]\r\nname = client\r\nzip=\"client.zip\"\r\n"
        "md5=" + md5 + "\r\nexe=client.exe\r\ndir=packages\r\nsig=old\r\n"
        "[tail]\r\nx=1\r\n";
    std::string ini = dir.Write("upgrade.ini", before);
    std::string err;
    ASSERT_TRUE(SignDescriptorFile(ini, package, keys.Secret, err)) << err;
    std::string after = ReadFileBytes(ini);
    for (const char* kept : {"; proctor machine descriptor\r\n", "[other]\r\nsig=keep me\r\n",
                             "name = client\r\nzip=\"client.zip\"\r\n", "[tail]\r\nx=1\r\n"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept;
    EXPECT_EQ(after.find("sig=old"), std::string::npos);

    // What the updater reads: values trimmed and unquoted.
    TPackageDigests d;
    ASSERT_TRUE(DigestPackageFile(package, d));
    TVersionInfo info{"client", "client.zip", md5, "client.exe", "packages"};
    TIniFile signedIni(ini);
    const std::string version = signedIni.ReadString("settings", "version");
    // The package's size is added, and signed with the rest.
    const std::string size = std::to_string(Platform::FileSize(package));
    EXPECT_EQ(signedIni.ReadString("settings", "size"), size);
    // The size takes part in the message as an extra pair. The same signature checked without it
    // must fail, as the next check shows.
    auto values = VerifyDescriptor(info, ToHex(d.Sha256), version, signedIni.ReadString("settings", "sig"),
                                   keys.Public, {{"size", size}});
    ASSERT_TRUE(values);
    EXPECT_FALSE(VerifyDescriptor(info, ToHex(d.Sha256), version, signedIni.ReadString("settings", "sig"),
                                  keys.Public));
    // The signing time: no administrator has to remember a number.
    EXPECT_GE(std::int64_t(values->Version), Platform::CurrentUnixTime() - 60);

    // Signing again replaces the values instead of adding more, and the
    // version grows even within one second.
    ASSERT_TRUE(SignDescriptorFile(ini, package, keys.Secret, err)) << err;
    std::string again = ReadFileBytes(ini);
    // Searches again from one character after the first hit; npos means that there is no second
    // line.
    EXPECT_EQ(again.find("sha256=", again.find("sha256=") + 1), std::string::npos);
    EXPECT_EQ(again.find("version=", again.find("version=") + 1), std::string::npos);
    // signedIni was made before the second signing, so this relies on it giving the file's new
    // value. The versions are compared as numbers, not as text.
    EXPECT_GT(std::stoull(signedIni.ReadString("settings", "version")), values->Version);
    // A version from a clock ahead of this one still grows.
    signedIni.WriteString("settings", "version", "99999999999");
    ASSERT_TRUE(SignDescriptorFile(ini, package, keys.Secret, err)) << err;
    // One more than the old version, not the present time. 99999999999 + 1 gains a digit, so the
    // step must be made on the number.
    EXPECT_EQ(signedIni.ReadString("settings", "version"), "100000000000");
}

// The swarm's keys decide where a workstation connects: a signature over
// the descriptor covers them, and a descriptor without them signs as before.
TEST_F(SignDescriptor, CoversTheSwarmKeys) {
    const std::string base = "[settings]\nname=c\nzip=client.zip\nmd5=" + md5 + "\nexe=c\ndir=p\n";
    const std::string swarm = "torrent=client.zip.torrent\ninfohash=" + std::string(64, 'b') +
                              "\nseeder=10.0.0.1:6881\n";
    // Goes through ReadDescriptorFile, so the swarm keys come from the file and not from the test.
    // A descriptor that can't be read counts as not verified.
    auto verifies = [&](const std::string& ini) {
        auto d = ReadDescriptorFile(ini);
        return d && VerifyDescriptor(*d, keys.Public).has_value();
    };
    std::string err;
    struct Case {
        const char* name;
        std::string signedText, from, to;  // text signed, then from replaced by to
        bool verifies;
    } cases[] = {
        {"as signed", base + swarm, "", "", true},
        {"without swarm keys", base, "", "", true},
        {"another info-hash", base + swarm, std::string(64, 'b'), std::string(64, 'c'), false},
        {"another seeder", base + swarm, "10.0.0.1", "10.0.0.66", false},
        {"torrent dropped", base + swarm, "torrent=client.zip.torrent\n", "", false},
        {"seeder added after signing", base, "dir=p\n", "dir=p\nseeder=10.0.0.66:6881\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ini = dir.Write("upgrade.ini", c.signedText);
        ASSERT_TRUE(SignDescriptorFile(ini, package, keys.Secret, err)) << err;
        std::string text = ReadFileBytes(ini);
        // Changes the file after signing and leaves sig as it was. A from text that isn't found
        // would make replace throw, so it must occur in the signed file as written.
        if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
        dir.Write("upgrade.ini", text);
        EXPECT_EQ(verifies(ini), c.verifies);
    }
}

TEST_F(SignDescriptor, RefusesWhatTheUpdaterWouldRefuse) {
    // The UTF-16 text is given its length because its zero bytes would end a plain literal: 2 mark
    // bytes, then "[", "s" and "]" with a zero after each, 8 in all.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"md5 of another package",
         "[settings]\nname=c\nzip=client.zip\nmd5=" + std::string(32, '0') + "\nexe=c\ndir=p\n"},
        {"missing dir", "[settings]\nname=c\nzip=client.zip\nmd5=" + md5 + "\nexe=c\n"},
        {"zip outside", "[settings]\nname=c\nzip=../x.zip\nmd5=" + md5 + "\nexe=c\ndir=p\n"},
        // Signed bytes must be the ones the updater decodes; this file would be rewritten.
        {"UTF-16", std::string("\xFF\xFE[\0s\0]\0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ini = dir.Write("upgrade.ini", c.text);
        std::string err;
        EXPECT_FALSE(SignDescriptorFile(ini, package, keys.Secret, err));
        EXPECT_FALSE(err.empty());
        // The file must be byte for byte what it was, so a refusal may not leave a half-signed
        // descriptor behind.
        EXPECT_EQ(ReadFileBytes(ini), c.text);
    }
    std::string err;
    EXPECT_FALSE(SignDescriptorFile(dir / "none.ini", package, keys.Secret, err));
}

}  // namespace
