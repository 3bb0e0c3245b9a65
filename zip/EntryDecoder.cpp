/*
 * Takes one entry from compressed bytes to checked output. DecodeEntry resets the context through
 * StartEntry and hands control to the decoder for the method. Inflating and PumpStream draw input
 * through RefillInput, which also decrypts it, while stored data goes straight into the output
 * buffer and is decrypted in FlushOutput. Output gathers in FOutBuf, and FlushOutput passes it to
 * WriteBlock, which enforces the recorded size and updates the CRC. FStoredLeft bounds what is
 * read from the archive and FCompressedLeft what ReadByte may hand out, so code that takes whole
 * blocks has to lower the second itself.
 */
#include "EntryDecoder.h"

#include <algorithm>
#include <cstring>

#include "Crc32.h"
#include "Helpers.h"
#include "Inflate64.h"
#include "Platform.h"
#include "WinZipAes.h"
#include "ZipErrors.h"

// Also names methods that DecodeEntry has no decoder for, so that its message can say more than a
// number: 97 gives "Compression method 97 (WavPack) not supported", while 50 gets no name and no
// parentheses. The views refer to string literals and stay valid.
std::string_view ZipMethodName(std::uint16_t method) {
    switch (method) {
    case ZipMethod::Stored: return "Stored";
    case ZipMethod::Shrunk: return "Shrink";
    case 2: case 3: case 4: case 5: return "Reduce";
    case ZipMethod::Imploded: return "Implode";
    case 7: return "Tokenize";
    case ZipMethod::Deflated: return "Deflate";
    case ZipMethod::Deflate64: return "Deflate64";
    case 10: return "PKWARE DCL Implode";
    case ZipMethod::BZip2: return "BZip2";
    case ZipMethod::Lzma: return "LZMA";
    case 16: return "IBM z/OS CMPSC";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case ZipMethod::Zstd: return "Zstandard";
    case 94: return "MP3";
    case ZipMethod::Xz: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case ZipMethod::Ppmd: return "PPMd";
    case ZipMethod::Aes: return "AES";
    default: return {};
    }
}

TEntryDecoder::TEntryDecoder()
    : FInBuf(new std::uint8_t[InBufSize]), FOutBufStore(new std::uint8_t[OutBufSize]) {
    FInPos = FInBuf.get();
    FOutBuf = FOutBufStore.get();
}

// Defined here because the header only forward-declares TInflate64State and TWinZipAes, and a
// unique_ptr needs the complete type to delete its object.
TEntryDecoder::~TEntryDecoder() = default;

TWorkArea& TEntryDecoder::WorkArea() {
    // make_unique zeroes the area once. Later entries find what the previous one left, so a
    // decoder must set up whatever it relies on.
    if (!FWorkArea) FWorkArea = std::make_unique<TWorkArea>();
    return *FWorkArea;
}

int TEntryDecoder::QueryUser(int messageId, const std::string& text, const std::string& caption,
                             int buttons) {
    if (OnQueryUser) return OnQueryUser(messageId, text, caption, buttons);
    return Platform::MessageBox(text, caption, buttons, Platform::TMsgKind::mkError);
}

int TEntryDecoder::CheckEncryptionHeader(TStream& archive, std::string_view password) {
    std::uint8_t header[EncryptionHeaderSize];
    if (!archive.ReadExact(header, EncryptionHeaderSize)) return -1;
    Keys.InitKeys(password);
    // Decrypting the header also moves the keys on by 12 bytes, which is the state the first data
    // byte needs.
    Keys.DecryptBuffer(header, EncryptionHeaderSize);
    return header[EncryptionHeaderSize - 1];
}

// Keys is left alone, because the header check has already prepared it for this entry.
void TEntryDecoder::StartEntry(const TEntryParams& entry, TStream& input, TStream* output) {
    FEntry = entry;
    FIn = &input;
    FOut = output;
    FMethodKnown = true;
    FBitBuf = 0;
    FBitCount = 0;
    FInputEnded = false;
    FLastByte = 0;
    FInPos = FInBuf.get();
    FInCount = 0;
    FOutCount = 0;
    // A negative recorded size counts as no data.
    FCompressedLeft = std::max<std::int64_t>(entry.CompressedSize, 0);
    FStoredLeft = FCompressedLeft;
    FOutputSize = entry.UncompressedSize;
    FBytesWritten = 0;
    // The CRC runs inverted and Crc() inverts it back, so an entry that writes nothing reports 0,
    // the CRC-32 of empty data.
    FCrc = 0xFFFFFFFFu;
    FAuthenticated = false;
    FAuthChecked = false;
}

void TEntryDecoder::DecodeEntry(const TEntryParams& entry, TStream& input, TStream* output) {
    StartEntry(entry, input, output);
    const bool aes = entry.AesStrength != 0 && FAes;
    try {
        switch (entry.Method) {
            case ZipMethod::Stored: CopyStored(); break;
            case ZipMethod::Shrunk: UnshrinkEntry(); break;
            case 2: case 3: case 4: case 5: UnreduceEntry(); break;
            case ZipMethod::Imploded: ExplodeEntry(); break;
            case ZipMethod::Deflated: InflateEntry(); break;
            case ZipMethod::Deflate64: Inflate64Entry(); break;
            case ZipMethod::BZip2: Bunzip2Entry(); break;
            case ZipMethod::Lzma: LzmaEntry(); break;
            case ZipMethod::Zstd: ZstdEntry(); break;
            case ZipMethod::Xz: XzEntry(); break;
            default: {
                // Decoding still returns normally here; this flag is what makes EntryVerified
                // refuse the entry.
                FMethodKnown = false;
                std::string text = "Compression method " + std::to_string(entry.Method);
                if (auto name = ZipMethodName(entry.Method); !name.empty())
                    text += " (" + std::string(name) + ")";
                text += " not supported";
                QueryUser(MsgUnknownMethod, text, "Zip Error", Platform::mbOK);
                break;
            }
        }
    } catch (const EZLibError&) {
        // Damaged data and a tampered one look alike: the code tells which.
        if (aes) Authenticate();
        throw;
    }
    if (aes) Authenticate();
}

void TEntryDecoder::ReadEntryData(std::uint8_t* dest, std::int32_t n) {
    std::int32_t got = 0;
    while (got < n) {
        const std::int32_t r = FIn->Read(dest + got, n - got);
        // A read may deliver less than asked for, so the loop goes on behind what has come. Zero
        // or a negative result counts as the end of this disk.
        if (r > 0) {
            got += r;
            continue;
        }
        if (!MultiDisk) throw EFatalUnzipError("Premature end of file reached");
        TStream* next = OnNextPart ? OnNextPart() : nullptr;
        if (!next) throw EUserCanceled("User Aborted Operation");
        // The block continues on the new disk at dest + got, so one block may span several disks.
        // FIn keeps the new stream for later reads.
        FIn = next;
    }
}

// Leaves FInCount at 0 once the entry's data is used up, which callers take as the end of input.
// With 300000 compressed bytes, successive calls deliver 262144, 37856 and then 0.
void TEntryDecoder::RefillInput() {
    Checkpoint();
    FInPos = FInBuf.get();
    FInCount = 0;
    const auto n = static_cast<std::int32_t>(MinInt64(InBufSize, FStoredLeft));
    if (n <= 0) return;
    FStoredLeft -= n;
    ReadEntryData(FInBuf.get(), n);
    if (FEntry.Encrypted()) {
        // A handler for the traditional cipher knows nothing of AES.
        if (OnDecrypt && FEntry.AesStrength == 0)
            OnDecrypt(FInBuf.get(), n);
        else
            DecryptData(FInBuf.get(), n);
    }
    // Set last, so that an exception from reading or decrypting leaves no half-prepared bytes to
    // be consumed.
    FInCount = n;
}

void TEntryDecoder::DecryptData(std::uint8_t* data, std::int32_t n) {
    if (FEntry.AesStrength != 0 && FAes)
        FAes->Decrypt(data, static_cast<std::size_t>(n));
    else
        Keys.DecryptBuffer(data, static_cast<std::size_t>(n));
}

void TEntryDecoder::FillBitsSlow() {
    // Assumes the end until a byte arrives. The limit of 25 keeps the shift in range: at 24 bits
    // one more byte fills the 32-bit buffer exactly, and at 20 bits one byte gives 28 and the loop
    // stops.
    FInputEnded = true;
    while (FBitCount < 25 && ReadByte()) {
        FBitBuf |= std::uint32_t(FLastByte) << FBitCount;
        FBitCount += 8;
        FInputEnded = false;
    }
}

void TEntryDecoder::FlushOutput() {
    if (FOutCount == 0) return;
    const std::int32_t count = FOutCount;
    // Cleared before writing, so that a block whose write throws is not still waiting and written
    // again by a later flush.
    FOutCount = 0;
    // Stored data never passes the input buffer, so it is decrypted here.
    if (FEntry.Method == ZipMethod::Stored && FEntry.Encrypted()) DecryptData(FOutBuf, count);
    WriteBlock(FOutBuf, count);
}

void TEntryDecoder::WriteBlock(const std::uint8_t* data, std::int32_t count) {
    // Checked before the write, so no byte beyond the recorded size reaches the output. With
    // 300000 recorded and 262144 written, a block of more than 37856 bytes is refused whole.
    if (count > FOutputSize - FBytesWritten)
        throw EBiggerThanUncompressed("File is larger than uncompressed size!");
    if (FOut && FOut->Write(data, count) != count)
        throw ECantWriteUCF("Cannot write uncompressed file");
    // Reached only after a complete write, or when there is no output stream, so testing an entry
    // computes the same CRC as extracting it.
    FCrc = Crc32UpdateBuffer(FCrc, data, static_cast<std::size_t>(count));
    FBytesWritten += count;
    if (OnFilePercentDone) OnFilePercentDone(static_cast<int>(PercentOf(FBytesWritten, FOutputSize)));
    if (OnTotalPercentDone) {
        TotalDone += count;
        OnTotalPercentDone(static_cast<int>(PercentOf(TotalDone, TotalBytes)));
    }
}

void TEntryDecoder::PassWindowToOutput(const std::uint8_t* window, std::int64_t count) {
    while (count > 0) {
        // Fills up to OutWindowSize, not the larger buffer behind it. With 30000 bytes waiting and
        // 5000 to pass, 2768 complete the window and are flushed, and the other 2232 wait for a
        // later flush.
        const auto piece = static_cast<std::int32_t>(MinInt64(OutWindowSize - FOutCount, count));
        std::memcpy(FOutBuf + FOutCount, window, static_cast<std::size_t>(piece));
        FOutCount += piece;
        window += piece;
        count -= piece;
        if (FOutCount >= OutWindowSize) FlushOutput();
    }
}

// Stored (method 0): the data is the file. It is read straight into the
// output buffer in large blocks (decrypted there when encrypted); a short
// archive ends it with "Premature end of file reached".
void TEntryDecoder::CopyStored() {
    while (FStoredLeft > 0) {
        // Stored data bypasses RefillInput, so the pause and cancel check has to run here for each
        // block.
        Checkpoint();
        const auto n = static_cast<std::int32_t>(MinInt64(OutBufSize, FStoredLeft));
        FStoredLeft -= n;
        FCompressedLeft -= n;
        ReadEntryData(FOutBuf, n);
        FOutCount = n;
        FlushOutput();
    }
}

// Deflated (method 8): raw Deflate, inflating into the large output buffer
// so that each block is checked, summed and written in one go. Data that ends
// before the stream does, or that the inflater rejects, ends decoding with
// "error" and the inflater's reason; output past the recorded size ends it at the flush. Blocks are
// written only when full or at the stream's end, so both engines raise the
// same events.
void TEntryDecoder::InflateEntry() {
    // One inflater for the whole run, reset per entry, so that entries do not
    // each allocate and free its state.
    if (!FInflater || FInflaterEngine != InflateEngine) {
        // The old inflater goes first, so two states never exist together. Should creating the new
        // one throw, the pointer stays null and the next entry tries again.
        FInflater.reset();
        FInflater = NewInflater(InflateEngine);
        FInflaterEngine = InflateEngine;
    } else {
        FInflater->Reset();
    }
    const std::uint8_t* in = nullptr;
    std::uint32_t inLeft = 0;
    std::uint8_t* out = FOutBuf;
    std::uint32_t outLeft = OutBufSize;
    bool finish = false;
    for (;;) {
        // Input that is left over when the output fills must be used up first, because a refill
        // overwrites the same buffer.
        if (inLeft == 0 && !finish) {
            RefillInput();
            FCompressedLeft -= FInCount;
            in = FInPos;
            inLeft = static_cast<std::uint32_t>(FInCount);
            FInCount = 0;
            // An empty refill means no more input will come. The loop has no truncation test of
            // its own, so from here on it depends on the inflater returning isEnd or isError.
            finish = inLeft == 0;
        }
        const TInflater::TStatus status = FInflater->Inflate(in, inLeft, out, outLeft, finish);
        if (status == TInflater::TStatus::isError)
            throw EZCompressionError("corrupt deflate data: " + FInflater->ErrorText());
        const bool end = status == TInflater::TStatus::isEnd;
        if (outLeft == 0 || end) {
            // At the end of the stream the block may be partial: 162144 bytes free means 100000 to
            // write. If the previous pass had just flushed a full buffer, the count can be 0 and
            // the flush does nothing.
            FOutCount = OutBufSize - static_cast<std::int32_t>(outLeft);
            FlushOutput();
            out = FOutBuf;
            outLeft = OutBufSize;
        }
        if (end) break;
    }
}

void TEntryDecoder::PumpStream(const char* what, const std::function<bool(TStreamIo&)>& step) {
    // Bytes a header reader took through ReadByte left the rest waiting.
    TStreamIo io{FInPos, static_cast<std::size_t>(FInCount), FOutBuf, OutBufSize, false};
    FInCount = 0;
    for (;;) {
        if (io.InLeft == 0 && !io.InputDone) {
            RefillInput();
            FCompressedLeft -= FInCount;
            io.In = FInPos;
            io.InLeft = static_cast<std::size_t>(FInCount);
            FInCount = 0;
            // Set only after a refill brought nothing, so step gets at least one call without new
            // input in which to deliver output it still holds.
            io.InputDone = io.InLeft == 0;
        }
        const std::uint8_t* in = io.In;
        const std::uint8_t* out = io.Out;
        const bool ended = step(io);
        // Must be worked out before the flush below puts io.Out back to the start of the buffer,
        // which would spoil the comparison.
        const bool moved = io.In != in || io.Out != out;
        if (ended || io.OutLeft == 0) {
            FOutCount = static_cast<std::int32_t>(io.Out - FOutBuf);
            FlushOutput();
            io.Out = FOutBuf;
            io.OutLeft = OutBufSize;
        }
        if (ended) return;
        // Without this a stream cut short would loop forever. Progress on either side, even output
        // alone, earns another call.
        if (!moved && io.InputDone) throw EDataError(std::string(what) + " data is truncated");
    }
}
