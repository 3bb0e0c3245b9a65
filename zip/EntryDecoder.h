#pragma once

// The decoding context of one extraction run: turns the stored bytes of one
// entry at a time into its output through the decoder the method table
// names for its method. What every decoder shares sits beside it: the input
// (EntryInput: reading, deciphering, disk changes) and the output
// (EntryOutput: size check, CRC, progress, test mode). WinZip AES entries are
// authenticated here once their decoder is done.
//
// It knows nothing about archive directories: the caller hands over the
// method, flags and sizes of the entry, the archive stream positioned at the
// entry's first data byte (after the encryption header, whose check has set
// Keys), and the output stream. One TEntryDecoder serves a whole run, so its
// buffers are allocated once, not per entry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Crypt.h"
#include "DecodeContext.h"
#include "DecodeHooks.h"
#include "Inflate.h"
#include "Streams.h"

class TWinZipAes;

// The hooks (events, multi-disk, totals) are the caller's to set.
class TEntryDecoder : public TDecodeHooks {
public:
    // Stored and deflated data move in blocks this large.
    static constexpr std::int32_t OutBufSize = TEntryOutput::BufSize;

    TEntryDecoder();
    ~TEntryDecoder();
    TEntryDecoder(const TEntryDecoder&) = delete;
    TEntryDecoder& operator=(const TEntryDecoder&) = delete;

    // A message to the user; returns the button pressed (Platform::TMsgResult).
    // Unassigned: Platform::MessageBox.
    TQueryUserFn OnQueryUser;

    // ---- run state kept for the caller ------------------------------------

    std::int32_t ExtractedCount = 0;
    bool RetryEntry = false;
    // The cipher state of the entry being decoded.
    TZipKeys Keys;
    // Table entries the exploding decoder may allocate for one tree; beyond,
    // the entry fails as if memory had run out. Valid trees need a few
    // thousand at most.
    std::size_t ExplodeTableLimit = std::size_t(1) << 20;
    // Who inflates deflated entries (tests run both).
    TInflateEngine InflateEngine = DefaultInflateEngine();
    // Decoder memory shared with other threads (EOverBudget when an entry
    // does not fit); null: only each method's own limit.
    TMemoryBudget* MemoryBudget = nullptr;
    // Set by a reader of a stream for an entry whose sizes follow its data:
    // the method's own stream ends the data, the entry's sizes are bounds.
    bool OpenEnded = false;
    // After a decoder ran to its end (not after an unknown method or an
    // error): how many bytes it read from the input past the entry's data.
    // An open-ended entry's reader gives them back and settles the sizes
    // from the data descriptor (SetRecordedSize) before the verdict.
    std::function<void(std::int64_t unused)> OnDataEnd;
    // For an open-ended stored entry that is not encrypted: its reader finds
    // where the data ends and delivers it (at most max bytes a call, 0 at its
    // end) in place of the input.
    std::function<std::int32_t(std::uint8_t* buffer, std::int32_t max)> OnStoredData;

    // ---- one entry ---------------------------------------------------------

    // Reads the 12-byte encryption header from archive at its position, sets
    // Keys from password and decrypts the header with them. Returns the last
    // decrypted byte (compare with EncryptionCheckByte), or -1 when the header
    // could not be read whole. The keys are left ready for the data.
    int CheckEncryptionHeader(TStream& archive, std::string_view password);
    // WinZip AES: reads the salt and the password verifier from archive at
    // its position and derives the entry's keys from password. Returns 1 when
    // the verifier matches, 0 when not, -1 when the header could not be read
    // whole.
    int CheckAesHeader(TStream& archive, std::string_view password, int strength);

    // Decodes one entry from input (at the first data byte) into output (null:
    // the bytes are only checked and counted, as when testing an archive).
    // Encrypted entries (flag bit 0) are decrypted with Keys as they are read
    // (through OnDecrypt instead, when assigned, unless stored). Returns
    // normally when the decoder finished, even on corrupt data; see
    // EntryVerified. Throws EFatalUnzipError, EUserCanceled,
    // EBiggerThanUncompressed, ECantWriteUCF, EZCompressionError and what the
    // streams or events throw. A method without a decoder shows "Compression
    // method N (name) not supported" through OnQueryUser and writes nothing.
    void DecodeEntry(const TEntryParams& entry, TStream& input, TStream* output);

    // The size the output must come to, when it is known only after the data.
    void SetRecordedSize(std::int64_t size) { FRecordedSize = size; }

    // The entry's CRC-32 of what was written so far.
    std::uint32_t Crc() const { return FOutput.Crc(); }
    std::int64_t BytesWritten() const { return FOutput.BytesWritten(); }
    // False after an entry of a method this engine cannot decode.
    bool MethodKnown() const { return FMethodKnown; }
    // The entry is good: its method is known, its CRC matches storedCrc and it
    // produced exactly its recorded size.
    // An AES entry also needs its authentication code to match, and AE-2
    // entries have no CRC to compare.
    bool EntryVerified(std::uint32_t storedCrc) const {
        return FMethodKnown && (FEntry.AesStrength == 0 || FAuthenticated) &&
               (FEntry.AesWithoutCrc || Crc() == storedCrc) && BytesWritten() == FRecordedSize;
    }
    // After an AES entry: the code was read and did not match.
    bool AuthenticationFailed() const { return FAuthChecked && !FAuthenticated; }
    // The stream the entry's data was last read from (changes on multi-disk
    // archives).
    TStream* InputStream() const { return FInput.Stream(); }

    // A message through OnQueryUser or the platform's message box.
    int QueryUser(int messageId, const std::string& text, const std::string& caption,
                  int buttons);

private:
    void StartEntry(const TEntryParams& entry, TStream& input, TStream* output);
    void ReportUnknownMethod(std::uint16_t method);
    // Reads what the decoder left of an AES entry's data and then its
    // authentication code, and sets FAuthenticated.
    void Authenticate();

    TEntryParams FEntry;
    TEntryInput FInput;
    TEntryOutput FOutput;
    TDecodeScratch FScratch;
    // QueryUser for the decoders, made once.
    TQueryUserFn FQueryUser;
    std::unique_ptr<TWinZipAes> FAes;
    std::int64_t FRecordedSize = 0;
    bool FMethodKnown = true;
    bool FAuthenticated = false;
    bool FAuthChecked = false;
};
