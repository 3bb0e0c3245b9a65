// WinZip AES decryption and authentication. Input: one byte of variant bits
// (bits 0-1 the key strength, bit 2 AE-2, bit 3 deflated instead of stored),
// two bytes of recorded size as in FuzzDecode.h, then the salt, the data and
// the authentication code. The password verifier is made here from the salt
// (a fuzzer cannot find it through PBKDF2), so every input gets decrypted.

#include <openssl/evp.h>

#include "FuzzDecode.h"
#include "WinZipAes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int strength = 1 + (data[0] & 3) % 3;
    const int saltSize = TWinZipAes::SaltSize(strength), keySize = TWinZipAes::KeySize(strength);
    if (size - 3 < std::size_t(saltSize)) return 0;
    const std::int64_t recorded = (std::int64_t(data[1]) | std::int64_t(data[2]) << 8) * 8;
    const std::uint8_t* salt = data + 3;
    std::uint8_t derived[2 * 32 + 2];
    PKCS5_PBKDF2_HMAC_SHA1("password", 8, salt, saltSize, 1000, 2 * keySize + 2, derived);
    std::string entry(reinterpret_cast<const char*>(salt), std::size_t(saltSize));
    entry.append(reinterpret_cast<const char*>(derived + 2 * keySize), 2);
    entry.append(reinterpret_cast<const char*>(salt + saltSize), size - 3 - std::size_t(saltSize));

    TMemoryStream in(entry);
    TDiscardStream out;
    TEntryDecoder dec;
    if (dec.CheckAesHeader(in, "password", strength) != 1) __builtin_trap();
    TEntryParams params;
    params.Method = (data[0] & 8) ? ZipMethod::Deflated : ZipMethod::Stored;
    params.GeneralFlags = 1;
    params.CompressedSize = in.Size() - saltSize - TWinZipAes::VerifierSize - TWinZipAes::AuthCodeSize;
    params.UncompressedSize = recorded;
    params.AesStrength = std::uint8_t(strength);
    params.AesWithoutCrc = (data[0] & 4) != 0;
    if (params.CompressedSize < 0) return 0;
    try {
        dec.DecodeEntry(params, in, &out);
    } catch (const EUnZipError&) {
    } catch (const EZLibError&) {
    }
    if (dec.BytesWritten() > recorded) __builtin_trap();
    return 0;
}
