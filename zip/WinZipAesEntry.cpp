// The entry's side of WinZip AES, the same whichever library does the
// primitives.

#include <algorithm>

#include "EntryDecoder.h"
#include "WinZipAes.h"

// The AES header is the salt and the verifier; the authentication code
// follows the data.
int TEntryDecoder::CheckAesHeader(TStream& archive, std::string_view password, int strength) {
    if (!TWinZipAes::ValidStrength(strength)) return -1;
    std::uint8_t header[16 + TWinZipAes::VerifierSize];
    const int saltSize = TWinZipAes::SaltSize(strength);
    if (!archive.ReadExact(header, saltSize + TWinZipAes::VerifierSize)) return -1;
    if (!FAes) FAes = std::make_unique<TWinZipAes>();
    return FAes->Start(password, strength, header, header + saltSize) ? 1 : 0;
}

void TEntryDecoder::Authenticate() {
    // The code covers all the data, also what a decoder did not need.
    while (FStoredLeft > 0) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(InBufSize, FStoredLeft));
        FStoredLeft -= n;
        ReadEntryData(FInBuf.get(), n);
        FAes->Absorb(FInBuf.get(), static_cast<std::size_t>(n));
    }
    FInPos = FInBuf.get();
    FInCount = 0;
    std::uint8_t code[TWinZipAes::AuthCodeSize];
    ReadEntryData(code, TWinZipAes::AuthCodeSize);
    FAuthChecked = true;
    FAuthenticated = FAes->CheckAuthCode(code);
}
