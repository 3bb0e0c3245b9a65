#pragma once

// Opt-in authenticity of update packages (Ed25519 and SHA-256 from
// libsodium). The proctor machine signs the descriptor's five values together
// with the package's SHA-256; an updater that has a public key configured
// accepts only a descriptor with a valid signature, and only a package whose
// SHA-256 is the signed one. Every parser here is strict: a wrong length or a
// character that is not a hex digit makes the whole value invalid.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Descriptor.h"

using TPublicKey = std::array<std::uint8_t, 32>;
using TSecretKey = std::array<std::uint8_t, 64>;  // seed, then the public key
using TSignature = std::array<std::uint8_t, 64>;
using TSha256Digest = std::array<std::uint8_t, 32>;

// Exactly 2 * out.size() hex digits of either case; out is untouched on false.
bool ParseHex(std::string_view text, std::span<std::uint8_t> out);
std::string ToHex(std::span<const std::uint8_t> bytes);  // lower case

std::optional<TPublicKey> ParsePublicKey(std::string_view hex);
std::optional<TSignature> ParseSignature(std::string_view hex);
std::optional<TSha256Digest> ParseSha256(std::string_view hex);

// The signed bytes: "name=", "zip=", "md5=", "exe=", "dir=", "sha256=",
// "version=" lines, then one line per present optional key, each ending in
// "\n", with the values as the descriptor reader returns them and md5
// lowered. The version only ever grows from one signing to the next, so an
// updater can refuse an older descriptor.
std::string SignedMessage(const TVersionInfo& info, std::string_view sha256, std::uint64_t version,
                          const TSignedExtras& extras = {});

struct TSignedValues {
    TSha256Digest Sha256;
    std::uint64_t Version;
};
// The signed SHA-256 and version when sigHex is a valid signature by key over
// info, sha256Hex, versionText and extras; nothing when any part is malformed
// or the signature is wrong.
std::optional<TSignedValues> VerifyDescriptor(const TVersionInfo& info, std::string_view sha256Hex,
                                              std::string_view versionText, std::string_view sigHex,
                                              const TPublicKey& key, const TSignedExtras& extras = {});
// The same over every key of a descriptor.
std::optional<TSignedValues> VerifyDescriptor(const TDescriptor& descriptor, const TPublicKey& key);

// ---- signing side --------------------------------------------------------

struct TKeyPair {
    TPublicKey Public;
    TSecretKey Secret;
};

// False only when libsodium cannot start.
bool GenerateKeyPair(TKeyPair& pair);
// The public key of a secret key, once its embedded public key is checked
// against the one its seed gives (a damaged key file fails here).
std::optional<TPublicKey> PublicKeyOf(const TSecretKey& secret);
TSignature SignMessage(std::string_view message, const TSecretKey& secret);
// Overwrites secret material in a way the optimiser keeps.
void WipeSecret(void* data, std::size_t length);

// The secret key file holds the 64-byte secret key as 128 hex digits and a
// line end. Parsing checks the embedded public key against the seed.
std::optional<TSecretKey> ParseSecretKeyText(std::string_view text);
// Creates the file readable by its owner only; never replaces an existing one.
bool WriteSecretKeyFile(const std::string& fileName, const TSecretKey& secret, std::string& err);
bool ReadSecretKeyFile(const std::string& fileName, TSecretKey& secret, std::string& err);

// Adds or replaces sha256, version and sig in section settings of the
// descriptor and keeps every other line. The version is the signing time in
// seconds, or one more than the descriptor's last version if that is not
// less: it grows with every signing, even when the clock goes back. Refuses
// a descriptor the updater would refuse (legacyCodePage: the updater's) and
// a package whose MD5 is not the descriptor's; the written signature is read
// back and verified the way the updater reads it.
bool SignDescriptorFile(const std::string& descriptorFile, const std::string& packageFile,
                        const TSecretKey& secret, std::string& err,
                        const std::string& legacyCodePage = DefaultLegacyCodePage);

// ---- package digest --------------------------------------------------------

// SHA-256 of bytes that arrive in pieces (a download as it comes in).
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Update(const void* data, std::size_t length);
    TSha256Digest Final();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

struct TPackageDigests {
    std::string Md5;  // 32 lower-case hex digits
    TSha256Digest Sha256;
};

// MD5 and SHA-256 of a file in one read. False when the file cannot be opened
// or read to its end.
bool DigestPackageFile(const std::string& fileName, TPackageDigests& digests);
