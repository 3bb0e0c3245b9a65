/*
 * Runs one entry at a time through its decoder. StartEntry clears the previous entry's verdict and
 * sets up FInput and FOutput, the decoder found in the method table pulls from one and pushes to
 * the other, and Authenticate then settles AES entries for EntryVerified. For an encrypted entry
 * the matching header check must come first: it leaves the cipher state in Keys or FAes and the
 * archive at the first data byte.
 */
#include "EntryDecoder.h"

#include "Methods.h"
#include "Platform.h"
#include "WinZipAes.h"
#include "ZipErrors.h"

// Input and output keep this object as their hooks and the lambda captures this, so all three
// depend on the object staying at one address.
TEntryDecoder::TEntryDecoder()
    : FInput(*this),
      FOutput(*this),
      FQueryUser([this](int id, const std::string& text, const std::string& caption, int buttons) {
          return QueryUser(id, text, caption, buttons);
      }) {}

// Defined here because destroying FAes needs the complete TWinZipAes, which the header only
// declares.
TEntryDecoder::~TEntryDecoder() = default;

int TEntryDecoder::QueryUser(int messageId, const std::string& text, const std::string& caption,
                             int buttons) {
    if (OnQueryUser) return OnQueryUser(messageId, text, caption, buttons);
    return Platform::MessageBox(text, caption, buttons, Platform::TMsgKind::mkError);
}

int TEntryDecoder::CheckEncryptionHeader(TStream& archive, std::string_view password) {
    std::uint8_t header[EncryptionHeaderSize];
    if (!archive.ReadExact(header, EncryptionHeaderSize)) return -1;
    Keys.InitKeys(password);
    // Decrypting the header also advances the key state, and the entry's data continues from
    // there.
    Keys.DecryptBuffer(header, EncryptionHeaderSize);
    return header[EncryptionHeaderSize - 1];
}

// The AES header is the salt and the verifier; the authentication code
// follows the data.
int TEntryDecoder::CheckAesHeader(TStream& archive, std::string_view password, int strength) {
    if (!TWinZipAes::ValidStrength(strength)) return -1;
    // Sized for the longest salt, 16 bytes; shorter ones leave the end of the array unused.
    std::uint8_t header[16 + TWinZipAes::VerifierSize];
    const int saltSize = TWinZipAes::SaltSize(strength);
    if (!archive.ReadExact(header, saltSize + TWinZipAes::VerifierSize)) return -1;
    // Kept for later entries, so a non-null FAes alone does not mean that the current entry uses
    // AES.
    if (!FAes) FAes = std::make_unique<TWinZipAes>();
    return FAes->Start(password, strength, header, header + saltSize) ? 1 : 0;
}

void TEntryDecoder::StartEntry(const TEntryParams& entry, TStream& input, TStream* output) {
    FEntry = entry;
    FMethodKnown = true;
    FAuthenticated = false;
    FAuthChecked = false;
    TEntryCipher cipher;
    if (entry.Encrypted()) {
        // Set for AES entries too: the input takes non-null Keys as the sign of encrypted data and
        // prefers Aes where both are set.
        cipher.Keys = &Keys;
        if (entry.AesStrength != 0) cipher.Aes = FAes.get();
        // A handler for the traditional cipher knows nothing of AES.
        cipher.Handler = OnDecrypt && entry.AesStrength == 0;
    }
    FInput.Start(input, entry.CompressedSize, cipher);
    FOutput.Start(output, entry.UncompressedSize);
    FRecordedSize = entry.UncompressedSize;
}

void TEntryDecoder::DecodeEntry(const TEntryParams& entry, TStream& input, TStream* output) {
    StartEntry(entry, input, output);
    const bool aes = entry.AesStrength != 0 && FAes;
    const TZipMethodInfo* method = FindZipMethod(entry.Method);
    if (OnStoredData && entry.Method == ZipMethod::Stored && !entry.Encrypted()) {
        // The handler fills the output's own block and FInput is never read, so no bytes were
        // taken past the data and OnDataEnd gets 0.
        std::uint8_t* const buffer = FOutput.Buffer();
        while (const std::int32_t n = OnStoredData(buffer, TEntryOutput::BufSize)) FOutput.WriteBlock(buffer, n);
        FOutput.Finish();
        if (OnDataEnd) OnDataEnd(0);
        return;
    }
    if (!method || !method->Decode) {
        ReportUnknownMethod(entry.Method);
    } else {
        TDecodeContext context{FEntry, FInput, FOutput, FScratch, InflateEngine, ExplodeTableLimit, FQueryUser,
                               MemoryBudget};
        context.OpenEnded = OpenEnded;
        try {
            method->Decode(context);
        } catch (const EZLibError&) {
            // Damaged data and a tampered one look alike: the code tells which.
            if (aes) Authenticate();
            throw;
        }
        FOutput.Finish();
        if (aes) Authenticate();
        // Whole bytes still in the bit buffer count as unused: with context.Unused at 0, 100 bytes
        // waiting and 17 bits held, the result is 0 + 100 + 2 = 102.
        if (OnDataEnd)
            OnDataEnd(std::int64_t(context.Unused) + std::int64_t(FInput.TakeWaiting().Size) + FInput.BitCount() / 8);
        return;
    }
    // Reached only for an unknown method: the data and its code are still read, which moves the
    // stream past them.
    if (aes) Authenticate();
}

void TEntryDecoder::ReportUnknownMethod(std::uint16_t method) {
    FMethodKnown = false;
    std::string text = "Compression method " + std::to_string(method);
    if (auto name = ZipMethodName(method); !name.empty()) text += " (" + std::string(name) + ")";
    text += " not supported";
    QueryUser(MsgUnknownMethod, text, "Zip Error", Platform::mbOK);
}

void TEntryDecoder::Authenticate() {
    // The code covers all the data, also what a decoder did not need.
    std::uint8_t code[TWinZipAes::AuthCodeSize];
    FInput.ReadRest([this](const std::uint8_t* data, std::size_t n) { FAes->Absorb(data, n); }, code,
                    TWinZipAes::AuthCodeSize);
    // Set only once the code was read whole, so a read that throws does not show up as a mismatch
    // in AuthenticationFailed.
    FAuthChecked = true;
    FAuthenticated = FAes->CheckAuthCode(code);
}
