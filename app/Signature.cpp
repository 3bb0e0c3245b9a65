/*
 * Signs and verifies descriptors with Ed25519 through libsodium, digests packages and keeps the
 * secret key file. Signing and verifying both build their bytes with SignedMessage, so any change
 * to its order or format invalidates the signatures already made. SignDescriptorFile runs the
 * whole path: it checks the descriptor against the package, signs, writes, and verifies what it
 * reads back. Key generation, signing and verification first pass through SodiumReady, since
 * libsodium has to be initialised before use.
 */
#include "Signature.h"

#include <sodium.h>

#include <algorithm>
#include <memory>

#include "Descriptor.h"
#include "IniFile.h"
#include "Md5.h"
#include "Platform.h"

namespace {

// These arrays go to libsodium as bare pointers, so a wrong size would overrun them; the build
// stops instead.
static_assert(std::tuple_size_v<TPublicKey> == crypto_sign_PUBLICKEYBYTES);
static_assert(std::tuple_size_v<TSecretKey> == crypto_sign_SECRETKEYBYTES);
static_assert(std::tuple_size_v<TSignature> == crypto_sign_BYTES);
static_assert(std::tuple_size_v<TSha256Digest> == crypto_hash_sha256_BYTES);

constexpr std::size_t ReadBlock = 256 * 1024;
constexpr std::int64_t MaxKeyFileSize = 4096;

// sodium_init answers 0 the first time, 1 when already done and -1 on failure, hence the test for
// 0 or more. The static runs it once, even with several threads.
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <class T>
std::optional<T> ParseFixed(std::string_view hex) {
    T out;
    if (!ParseHex(hex, out)) return std::nullopt;
    return out;
}

}  // namespace

// Needs exactly two digits for each byte of out, in either case. All digits are checked before the
// first write, so a refused text leaves out untouched.
bool ParseHex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    for (char c : text)
        if (HexValue(c) < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 63.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    return true;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s += Digits[b >> 4];
        s += Digits[b & 15];
    }
    return s;
}

std::optional<TPublicKey> ParsePublicKey(std::string_view hex) { return ParseFixed<TPublicKey>(hex); }
std::optional<TSignature> ParseSignature(std::string_view hex) { return ParseFixed<TSignature>(hex); }
std::optional<TSha256Digest> ParseSha256(std::string_view hex) {
    return ParseFixed<TSha256Digest>(hex);
}

// Builds the signed bytes: one key=value line for each field in a fixed order, then the extras in
// the order given. The MD5 is lowered, so its case does not matter, but sha256 goes in as passed.
std::string SignedMessage(const TVersionInfo& info, std::string_view sha256, std::uint64_t version,
                          const TSignedExtras& extras) {
    std::string md5 = info.md5;
    for (char& c : md5)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    std::string m;
    auto line = [&m](std::string_view key, std::string_view value) {
        m.append(key).append("=").append(value).append("\n");
    };
    using namespace DescriptorKey;
    line(Name, info.name);
    line(Zip, info.zip);
    line(Md5, md5);
    line(Exe, info.exe);
    line(Dir, info.dir);
    line(Sha256, sha256);
    line(Version, std::to_string(version));
    for (const auto& [key, value] : extras) line(key, value);
    return m;
}

std::optional<TSignedValues> VerifyDescriptor(const TVersionInfo& info, std::string_view sha256Hex,
                                              std::string_view versionText, std::string_view sigHex,
                                              const TPublicKey& key, const TSignedExtras& extras) {
    // Everything is parsed before any cryptography, and a value that is missing or malformed
    // counts as unsigned.
    auto sha256 = ParseSha256(sha256Hex);
    auto version = ParseVersion(versionText);
    auto sig = ParseSignature(sigHex);
    if (!sha256 || !version || !sig || !SodiumReady()) return std::nullopt;
    // The settings reader never yields a line end; with one, two descriptors
    // could share a message.
    for (const std::string* v : {&info.name, &info.zip, &info.md5, &info.exe, &info.dir})
        if (v->find('\n') != std::string::npos) return std::nullopt;
    for (const auto& extra : extras)
        if (extra.second.find('\n') != std::string::npos) return std::nullopt;
    // The SHA-256 goes in as the descriptor spells it. Signing writes lower case, so the same
    // digest respelt in upper case parses but does not verify.
    std::string message = SignedMessage(info, sha256Hex, *version, extras);
    if (crypto_sign_verify_detached(sig->data(),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) != 0)
        return std::nullopt;
    return TSignedValues{*sha256, *version};
}

std::optional<TSignedValues> VerifyDescriptor(const TDescriptor& d, const TPublicKey& key) {
    return VerifyDescriptor(d.Info, d.Sha256, d.Version, d.Sig, key, d.SignedExtras());
}

bool GenerateKeyPair(TKeyPair& pair) {
    return SodiumReady() && crypto_sign_keypair(pair.Public.data(), pair.Secret.data()) == 0;
}

// A secret key holds its seed followed by the public key. Deriving the public key afresh from the
// seed and comparing it with the embedded copy exposes a damaged key, which gives nullopt.
std::optional<TPublicKey> PublicKeyOf(const TSecretKey& secret) {
    if (!SodiumReady()) return std::nullopt;
    unsigned char seed[crypto_sign_SEEDBYTES];
    TPublicKey derived;
    TSecretKey scratch;
    crypto_sign_ed25519_sk_to_seed(seed, secret.data());
    int rc = crypto_sign_seed_keypair(derived.data(), scratch.data(), seed);
    // Wiped before the result is looked at, so that the failing return leaves no copy on the stack
    // either.
    WipeSecret(seed, sizeof seed);
    WipeSecret(scratch.data(), scratch.size());
    TPublicKey embedded;
    crypto_sign_ed25519_sk_to_pk(embedded.data(), secret.data());
    if (rc != 0 || derived != embedded) return std::nullopt;
    return derived;
}

// Cannot report a failure: without libsodium the result stays zero-filled. SignDescriptorFile has
// already called PublicKeyOf, which refuses in that case.
TSignature SignMessage(std::string_view message, const TSecretKey& secret) {
    TSignature sig{};
    if (SodiumReady())
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret.data());
    return sig;
}

// Unlike a plain memset on a buffer about to die, sodium_memzero is not optimised away.
void WipeSecret(void* data, std::size_t length) { sodium_memzero(data, length); }

// Drops the line end that WriteSecretKeyFile adds, or a CR LF; other surrounding characters make
// the text invalid. A key whose halves disagree is refused like bad hex.
std::optional<TSecretKey> ParseSecretKeyText(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    TSecretKey secret;
    if (!ParseHex(text, secret)) return std::nullopt;
    if (!PublicKeyOf(secret)) {
        WipeSecret(secret.data(), secret.size());
        return std::nullopt;
    }
    return secret;
}

bool WriteSecretKeyFile(const std::string& fileName, const TSecretKey& secret, std::string& err) {
    std::string text = ToHex(secret) + "\n";
    bool ok = Platform::CreatePrivateFile(fileName, text, &err);
    // The hex text is as secret as the key, so it is wiped whether or not the file was written.
    WipeSecret(text.data(), text.size());
    if (!ok) err = fileName + ": " + err;
    return ok;
}

bool ReadSecretKeyFile(const std::string& fileName, TSecretKey& secret, std::string& err) {
    Platform::TOSFile file;
    if (!file.Open(fileName, Platform::TFileAccess::faRead, &err)) {
        err = fileName + ": " + err;
        return false;
    }
    std::int64_t size = file.Size();
    // Checked before the size is used for the allocation, a negative one being a failure. A key
    // file as written here has 129 bytes: 128 digits and the line end.
    if (size < 0 || size > MaxKeyFileSize) {
        err = fileName + ": not a secret key file";
        return false;
    }
    std::string text(std::size_t(size), '\0');
    // A short read counts as a failure. The text is wiped in either case, and secret is assigned
    // only after a successful parse.
    bool read = file.Read(text.data(), size) == size;
    auto parsed = read ? ParseSecretKeyText(text) : std::nullopt;
    WipeSecret(text.data(), text.size());
    if (!parsed) {
        err = fileName + ": not a secret key file";
        return false;
    }
    secret = *parsed;
    WipeSecret(parsed->data(), parsed->size());
    return true;
}

// The descriptor is not touched until all checks have passed. A failure after
// UpdateDescriptorFile, in the reading back, can leave the new text in place.
bool SignDescriptorFile(const std::string& descriptorFile, const std::string& packageFile,
                        const TSecretKey& secret, std::string& err, const std::string& legacyCodePage) {
    if (!Platform::FileExists(descriptorFile)) {
        err = descriptorFile + ": no such file";
        return false;
    }
    auto publicKey = PublicKeyOf(secret);
    if (!publicKey) {
        err = "the secret key is damaged";
        return false;
    }
    // What is signed must be what the updater reads, which decodes UTF-16 and
    // legacy code pages first; the writer keeps bytes as they are.
    std::string raw, decoded;
    // Decoding must change nothing but a leading byte order mark, which is taken off raw before
    // the comparison.
    if (!ReadFileText(descriptorFile, raw) || !DecodeDescriptorText(raw, legacyCodePage, decoded) ||
        decoded != (raw.starts_with("\xEF\xBB\xBF") ? raw.substr(3) : raw)) {
        err = descriptorFile + ": not UTF-8 text; save it as UTF-8 and sign again";
        return false;
    }
    TDescriptor d = ReadDescriptorValues(decoded);
    if (std::string fault = VersionInfoFault(d.Info); !fault.empty()) {
        err = descriptorFile + ": not a valid descriptor (name, zip, md5, exe and dir in [settings]): " + fault;
        return false;
    }
    TPackageDigests digests;
    if (!DigestPackageFile(packageFile, digests)) {
        err = packageFile + ": cannot be read";
        return false;
    }
    if (digests.Md5 != d.Info.md5) {
        err = descriptorFile + ": md5 " + d.Info.md5 + " is not the MD5 of " + packageFile + " (" +
              digests.Md5 + ")";
        return false;
    }
    // The signature covers the size, so that a workstation bounds the
    // download; one written by other means is checked first.
    const std::string size = std::to_string(Platform::FileSize(packageFile));
    if (!d.Size.empty() && d.Size != size) {
        err = descriptorFile + ": size " + d.Size + " is not the size of " + packageFile + " (" + size + ")";
        return false;
    }
    // Must be set before SignedExtras is called, so that the signed message and the written
    // descriptor carry the same size.
    d.Size = size;
    // The version is the Unix time, but at least one above the last: with 1700000100 in the file
    // and a clock at 1700000000 it becomes 1700000101. Versions thus keep rising when the clock
    // has gone back.
    std::uint64_t version = std::uint64_t(std::max<std::int64_t>(Platform::CurrentUnixTime(), 0));
    if (auto last = ParseVersion(d.Version); last && *last >= version) version = *last + 1;
    TDescriptor signature;
    signature.Sha256 = ToHex(digests.Sha256);
    signature.Version = std::to_string(version);
    signature.Size = size;
    signature.Sig = ToHex(SignMessage(SignedMessage(d.Info, signature.Sha256, version, d.SignedExtras()), secret));
    if (!UpdateDescriptorFile(descriptorFile, signature, err)) return false;
    // Read back through the updater's own reader: what it will see is what counts.
    auto written = ReadDescriptorFile(descriptorFile, legacyCodePage);
    if (!written || !VerifyDescriptor(*written, *publicKey)) {
        err = descriptorFile + ": the written signature does not verify";
        return false;
    }
    return true;
}

struct TSha256::TState {
    crypto_hash_sha256_state Hash;
};

TSha256::TSha256() : FState(std::make_unique<TState>()) {
    SodiumReady();
    crypto_hash_sha256_init(&FState->Hash);
}

TSha256::~TSha256() = default;

void TSha256::Update(const void* data, std::size_t length) {
    crypto_hash_sha256_update(&FState->Hash, static_cast<const unsigned char*>(data), length);
}

// Ends the hash; libsodium's state is not meant to take more data afterwards, so a further digest
// needs a new object.
TSha256Digest TSha256::Final() {
    TSha256Digest digest;
    crypto_hash_sha256_final(&FState->Hash, digest.data());
    return digest;
}

// Feeds both hashes from the same blocks in one pass, so the two digests describe the same bytes.
// On a failed open or read it returns false and leaves digests as it was.
bool DigestPackageFile(const std::string& fileName, TPackageDigests& digests) {
    if (!SodiumReady()) return false;
    Platform::TOSFile file;
    if (!file.Open(fileName, Platform::TFileAccess::faRead, nullptr)) return false;
    TMd5Context md5;
    TMd5::MD5Init(md5);
    TSha256 sha256;
    // The buffer is left uninitialised, as only the n bytes just read are ever hashed.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ReadBlock);
    for (;;) {
        std::int64_t n = file.Read(buffer.get(), std::int64_t(ReadBlock));
        if (n < 0) return false;
        if (n == 0) break;
        TMd5::MD5Update(md5, buffer.get(), std::size_t(n));
        sha256.Update(buffer.get(), std::size_t(n));
        // A large package takes seconds: let the window repaint meanwhile.
        Platform::PumpMessages();
    }
    digests.Md5 = TMd5::DigestToHex(TMd5::MD5Final(md5));
    digests.Sha256 = sha256.Final();
    return true;
}
