#pragma once

// The decoding context of one extraction run: turns the stored bytes of one
// entry at a time into its output, checks the output against the recorded
// size, keeps its CRC-32 and reports progress. Stored and deflated entries use
// large buffers and block routines; the legacy decoders (unshrinking,
// unreducing, exploding) are built on the byte and bit routines below; the
// library decoders (BZip2, LZMA, XZ, Zstandard) run through PumpStream, and
// Deflate64 keeps its window in a buffer of its own and writes through
// WriteBlock. WinZip AES entries are decrypted and authenticated where the
// traditional cipher works: in the refill, and in the flush of stored data.
//
// It knows nothing about archive directories: the caller hands over the
// method, flags and sizes of the entry, the archive stream positioned at the
// entry's first data byte (after the encryption header, whose check has set
// Keys), and the output stream. One TEntryDecoder serves a whole run, so its
// buffers are allocated once, not per entry.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Crypt.h"
#include "GeneralFlags.h"
#include "Inflate.h"
#include "Streams.h"

// What the decoder needs to know about one entry.
struct TEntryParams {
    std::uint16_t Method = 0;
    std::uint16_t GeneralFlags = 0;
    // Bytes of compressed data, not counting the 12-byte encryption header.
    std::int64_t CompressedSize = 0;
    std::int64_t UncompressedSize = 0;

    // WinZip AES: the key strength (1, 2, 3 for 128, 192, 256 bits), 0 for
    // none. Method is then the real method from the AES extra field, and
    // CompressedSize counts neither the salt, the verifier nor the
    // authentication code.
    std::uint8_t AesStrength = 0;
    // AE-2 records no CRC: the authentication code vouches for the data.
    bool AesWithoutCrc = false;

    bool Encrypted() const { return (GeneralFlags & FlagEncrypted) != 0; }
};

namespace ZipMethod {
constexpr std::uint16_t Stored = 0;
constexpr std::uint16_t Shrunk = 1;
constexpr std::uint16_t Reduced1 = 2;
constexpr std::uint16_t Reduced4 = 5;
constexpr std::uint16_t Imploded = 6;
constexpr std::uint16_t Deflated = 8;
constexpr std::uint16_t Deflate64 = 9;
constexpr std::uint16_t BZip2 = 12;
constexpr std::uint16_t Lzma = 14;
constexpr std::uint16_t Zstd = 93;
constexpr std::uint16_t Xz = 95;
constexpr std::uint16_t Ppmd = 98;
constexpr std::uint16_t Aes = 99;
}  // namespace ZipMethod

// The name of a compression method for messages ("BZip2"); empty for numbers
// no writer is known to use.
std::string_view ZipMethodName(std::uint16_t method);

// Scratch space of the legacy decoders, allocated on the first legacy entry of
// a run and kept for the rest of it.
struct TWorkArea {
    // Unreducing: a 16 KiB window followed by 256 follower sets of 64 bytes;
    // exploding: a 32 KiB window.
    std::uint8_t Window[32768];
    // Unshrinking's LZW tables.
    std::int16_t CodeParent[8193];
    std::uint8_t CodeSuffix[8192];
    std::uint8_t DecodeStack[8192];
    // Lets a string at the stack's end be copied in whole words.
    std::uint8_t DecodeStackSlack[8];
};

struct TInflate64State;
struct TDecodeTable;
class TWinZipAes;

class TEntryDecoder {
public:
    // The window of the legacy decoders: they write their output out whenever
    // this much is waiting.
    static constexpr std::int32_t OutWindowSize = 32768;
    // Stored and deflated data move in blocks this large.
    static constexpr std::int32_t InBufSize = 256 * 1024;
    static constexpr std::int32_t OutBufSize = 256 * 1024;

    TEntryDecoder();
    ~TEntryDecoder();
    TEntryDecoder(const TEntryDecoder&) = delete;
    TEntryDecoder& operator=(const TEntryDecoder&) = delete;

    // ---- events (all optional) ------------------------------------------

    // After each output block: Percent of this entry's size written so far.
    std::function<void(int percent)> OnFilePercentDone;
    // After each output block, while assigned: TotalDone grows by the block and
    // Percent is TotalDone in TotalBytes.
    std::function<void(int percent)> OnTotalPercentDone;
    // Replaces the built-in cipher for the compressed data of encrypted entries
    // (not stored ones): must decrypt len bytes in place.
    std::function<void(std::uint8_t* buffer, std::int32_t len)> OnDecrypt;
    // Runs before every read from the archive: the message pump, then the
    // cancel and pause checks. May throw (EUserCanceled) to end decoding.
    std::function<void()> OnCheckpoint;
    // A multi-disk archive whose entry goes on past the end of the current
    // disk: returns the next disk's stream positioned at its start (the caller
    // keeps owning it), or null when there is none.
    std::function<TStream*()> OnNextPart;
    // A message to the user; returns the button pressed (Platform::TMsgResult).
    // Unassigned: Platform::MessageBox.
    std::function<int(int messageId, const std::string& text, const std::string& caption,
                      int buttons)>
        OnQueryUser;

    // ---- run state kept for the caller ------------------------------------

    // False for an archive on one disk: a short read is then a truncated
    // archive ("Premature end of file reached") rather than a part change.
    bool MultiDisk = false;
    std::int64_t TotalBytes = 0;
    std::int64_t TotalDone = 0;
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
    // streams or events throw. An unknown method shows "Unknown Compression
    // Method" through OnQueryUser and writes nothing.
    void DecodeEntry(const TEntryParams& entry, TStream& input, TStream* output);

    // The entry's CRC-32 of what was written so far.
    std::uint32_t Crc() const { return ~FCrc; }
    std::int64_t BytesWritten() const { return FBytesWritten; }
    // False after an entry of a method this engine cannot decode.
    bool MethodKnown() const { return FMethodKnown; }
    // The entry is good: its method is known, its CRC matches storedCrc and it
    // produced exactly its recorded size.
    // An AES entry also needs its authentication code to match, and AE-2
    // entries have no CRC to compare.
    bool EntryVerified(std::uint32_t storedCrc) const {
        return FMethodKnown && (FEntry.AesStrength == 0 || FAuthenticated) &&
               (FEntry.AesWithoutCrc || Crc() == storedCrc) && FBytesWritten == FOutputSize;
    }
    // After an AES entry: the code was read and did not match.
    bool AuthenticationFailed() const { return FAuthChecked && !FAuthenticated; }
    // The stream the entry's data was last read from (changes on multi-disk
    // archives).
    TStream* InputStream() const { return FIn; }

    // ---- routines of the decoders -------------------------------------------
    // StartEntry resets the context for an entry without decoding it;
    // DecodeEntry is StartEntry followed by the method's decoder.

    void StartEntry(const TEntryParams& entry, TStream& input, TStream* output);

    // Delivers the next compressed byte in LastByte; 8 when one came, 0 when
    // the entry's data is used up (LastByte then keeps its value).
    int ReadByte() {
        if (FCompressedLeft-- <= 0) return 0;
        if (FInCount == 0) {
            RefillInput();
            if (FInCount == 0) return 0;
        }
        FLastByte = *FInPos++;
        --FInCount;
        return 8;
    }
    // Tops the bit buffer up to at least 25 bits while bytes remain;
    // InputEnded tells whether it could add nothing.
    void FillBits() {
        // Taking the bytes in one go is what the byte loop would do, as long
        // as neither the buffer nor the entry can run out on the way.
        if (FBitCount < 25 && FInCount >= 4 && FCompressedLeft >= 4) {
            const int k = (32 - FBitCount) >> 3;
            const std::uint8_t* p = FInPos;
            const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
            const int count = FBitCount + 8 * k;
            FBitBuf = static_cast<std::uint32_t>(
                (FBitBuf | std::uint64_t(v) << FBitCount) & ((std::uint64_t(1) << count) - 1));
            FBitCount = count;
            FLastByte = p[k - 1];
            FInPos += k;
            FInCount -= k;
            FCompressedLeft -= k;
            FInputEnded = false;
            return;
        }
        FillBitsSlow();
    }
    // The next n (0..16) bits, least significant first. Bits past the end of
    // the data read as 0, and InputEnded is set when not all n came.
    std::uint32_t GetBits(int n) {
        if (n > FBitCount) {
            FillBits();
            if (n > FBitCount) {
                FInputEnded = true;
                const std::uint32_t v = FBitBuf & ((1u << n) - 1);
                FBitBuf = 0;
                FBitCount = 0;
                return v;
            }
        }
        const std::uint32_t v = FBitBuf & ((1u << n) - 1);
        FBitBuf >>= n;
        FBitCount -= n;
        return v;
    }
    // Bit buffer held by the caller (exploding): ensures count >= n (at most
    // 16), past the end repeating the last byte.
    void NeedBits(int n, std::uint32_t& buf, int& count) {
        // Reading ahead while 4 real bytes are left delivers the same bits, and
        // the first read past the end brings the byte count back in step.
        if (count < n && FInCount >= 4 && FCompressedLeft >= 4) {
            const int k = (32 - count) >> 3;
            const std::uint8_t* p = FInPos;
            const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
            const int total = count + 8 * k;
            buf = static_cast<std::uint32_t>((buf | std::uint64_t(v) << count) &
                                             ((std::uint64_t(1) << total) - 1));
            count = total;
            FLastByte = p[k - 1];
            FInPos += k;
            FInCount -= k;
            FCompressedLeft -= k;
            return;
        }
        while (count < n) {
            ReadByte();
            buf |= std::uint32_t(FLastByte) << count;
            count += 8;
        }
    }
    static void DumpBits(int n, std::uint32_t& buf, int& count) {
        buf >>= n;
        count -= n;
    }
    void PutByte(std::uint8_t b) {
        FOutBuf[FOutCount++] = b;
        if (FOutCount >= OutWindowSize) FlushOutput();
    }
    // Writes the waiting output: size check, write check, CRC, progress.
    void FlushOutput();
    // Moves the first count bytes of window into the output window, flushing
    // whenever OutWindowSize bytes wait.
    void PassWindowToOutput(const std::uint8_t* window, std::int64_t count);

    void CopyStored();
    void InflateEntry();
    void UnshrinkEntry();
    void UnreduceEntry();
    void ExplodeEntry();
    void Inflate64Entry();
    void Bunzip2Entry();
    void LzmaEntry();
    void XzEntry();
    void ZstdEntry();

    // What a streaming library decoder sees of one step: the waiting input
    // and the free output room, both advanced by what it used.
    struct TStreamIo {
        const std::uint8_t* In;
        std::size_t InLeft;
        std::uint8_t* Out;
        std::size_t OutLeft;
        // The entry's data is used up: what is in In is the last of it.
        bool InputDone;
    };
    // Runs step over the entry's data until it reports the end of its
    // stream, writing each full output block; a step that cannot move once
    // the data is used up is a truncated stream ("<what> data is truncated").
    void PumpStream(const char* what, const std::function<bool(TStreamIo&)>& step);
    // Output that a decoder built in a buffer of its own: size check, write
    // check, CRC, progress, as FlushOutput does for the output window.
    void WriteBlock(const std::uint8_t* data, std::int32_t count);

    // A message through OnQueryUser or the platform's message box.
    int QueryUser(int messageId, const std::string& text, const std::string& caption,
                  int buttons);

    std::uint8_t LastByte() const { return FLastByte; }
    bool InputEnded() const { return FInputEnded; }
    int BitCount() const { return FBitCount; }
    std::uint32_t BitBuf() const { return FBitBuf; }
    std::int64_t CompressedLeft() const { return FCompressedLeft; }
    std::int64_t OutputSize() const { return FOutputSize; }
    const TEntryParams& Entry() const { return FEntry; }

    // A valid stream never reads more than a few bytes past its end; a legacy
    // decoder that is this far past it stops instead of making up the rest of
    // a recorded size that may be huge.
    bool FarPastInput() const { return FCompressedLeft < -64; }

private:
    void FillBitsSlow();
    void RefillInput();
    // Decrypts n bytes of entry data in place with the entry's cipher.
    void DecryptData(std::uint8_t* data, std::int32_t n);
    // Reads what the decoder left of an AES entry's data and then its
    // authentication code, and sets FAuthenticated.
    void Authenticate();
    // Reads exactly n bytes of entry data into dest, switching disks on a
    // multi-disk archive; throws on a truncated archive.
    void ReadEntryData(std::uint8_t* dest, std::int32_t n);
    // Stores b at position w of a window of size bytes, passing the window on
    // when it fills.
    void WindowPut(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap,
                   std::uint8_t b) {
        window[w++] = b;
        PassFullWindow(window, size, w, firstLap);
    }
    // A full window goes to the output and writing starts again at its start.
    void PassFullWindow(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap) {
        if (w != size) return;
        PassWindowToOutput(window, size);
        w = 0;
        firstLap = false;
    }
    // Copies n bytes from distance back within a window of size bytes (a power
    // of two) at position w, passing the window on each time it fills. During
    // the first lap, bytes before the entry's first output read as zeros.
    void WindowCopy(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap,
                    std::int32_t distance, std::int32_t n) {
        // Most matches are short and lie behind w without wrapping: copied in
        // words when they do not overlap by less than a word, a call spared.
        const std::int32_t s = w - distance;
        if (s >= 0 && distance > 0 && n > 0 && w + n < size) {
            std::uint8_t* dst = window + w;
            const std::uint8_t* src = window + s;
            std::int32_t i = 0;
            if (distance >= 8)
                for (; i + 8 <= n; i += 8) std::memcpy(dst + i, src + i, 8);
            for (; i < n; ++i) dst[i] = src[i];
            w += n;
            return;
        }
        WindowCopySlow(window, size, w, firstLap, distance, n);
    }
    void WindowCopySlow(std::uint8_t* window, std::int32_t size, std::int32_t& w, bool& firstLap,
                        std::int32_t distance, std::int32_t n);
    template <bool Coded>
    int ExplodeLoop(const TDecodeTable* lit, const TDecodeTable& len,
                    const TDecodeTable& dist);
    void Checkpoint() {
        if (OnCheckpoint) OnCheckpoint();
    }
    TWorkArea& WorkArea();

    TEntryParams FEntry;
    TStream* FIn = nullptr;
    TStream* FOut = nullptr;
    bool FMethodKnown = true;

    std::unique_ptr<std::uint8_t[]> FInBuf;
    std::uint8_t* FInPos = nullptr;
    std::int32_t FInCount = 0;
    std::unique_ptr<std::uint8_t[]> FOutBufStore;
    std::uint8_t* FOutBuf = nullptr;
    std::int32_t FOutCount = 0;
    std::unique_ptr<TWorkArea> FWorkArea;
    std::unique_ptr<TInflater> FInflater;
    TInflateEngine FInflaterEngine = TInflateEngine::ieZlib;
    std::unique_ptr<TInflate64State> FInflate64;
    std::unique_ptr<TWinZipAes> FAes;
    bool FAuthenticated = false;
    bool FAuthChecked = false;

    std::uint32_t FBitBuf = 0;
    int FBitCount = 0;
    bool FInputEnded = false;
    std::uint8_t FLastByte = 0;

    std::int64_t FCompressedLeft = 0;  // what ReadByte may still take
    std::int64_t FStoredLeft = 0;      // what is not yet read from the archive
    std::int64_t FOutputSize = 0;
    std::int64_t FBytesWritten = 0;
    std::uint32_t FCrc = 0xFFFFFFFFu;
};
