#include "EntryDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Crc32.h"
#include "Helpers.h"
#include "Platform.h"
#include "ZipErrors.h"

// One zlib inflater for the whole run, reset per entry, so that entries do not
// each allocate and free its 40-odd KiB of state.
struct TInflateState {
    z_stream Stream{};
    bool Ready = false;
    ~TInflateState() {
        if (Ready) inflateEnd(&Stream);
    }
};

namespace {

void CheckZ(int result) {
    if (result < 0) throw EZCompressionError();
}

// The same for inflate, with zlib's reason ("invalid block type").
void CheckInflate(int result, const z_stream& zs) {
    if (result >= 0) return;
    if (zs.msg) throw EZCompressionError(std::string("corrupt deflate data: ") + zs.msg);
    if (result == Z_BUF_ERROR) throw EZCompressionError("corrupt deflate data: it ends before its stream does");
    throw EZCompressionError("corrupt deflate data");
}

}  // namespace

TEntryDecoder::TEntryDecoder()
    : FInBuf(new std::uint8_t[InBufSize]), FOutBufStore(new std::uint8_t[OutBufSize]) {
    FInPos = FInBuf.get();
    FOutBuf = FOutBufStore.get();
}

TEntryDecoder::~TEntryDecoder() = default;

TWorkArea& TEntryDecoder::WorkArea() {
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
    Keys.DecryptBuffer(header, EncryptionHeaderSize);
    return header[EncryptionHeaderSize - 1];
}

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
    FCompressedLeft = std::max<std::int64_t>(entry.CompressedSize, 0);
    FStoredLeft = FCompressedLeft;
    FOutputSize = entry.UncompressedSize;
    FBytesWritten = 0;
    FCrc = 0xFFFFFFFFu;
}

void TEntryDecoder::DecodeEntry(const TEntryParams& entry, TStream& input, TStream* output) {
    StartEntry(entry, input, output);
    switch (entry.Method) {
        case ZipMethod::Stored: CopyStored(); break;
        case ZipMethod::Shrunk: UnshrinkEntry(); break;
        case 2: case 3: case 4: case 5: UnreduceEntry(); break;
        case ZipMethod::Imploded: ExplodeEntry(); break;
        case ZipMethod::Deflated: InflateEntry(); break;
        default:
            FMethodKnown = false;
            QueryUser(MsgUnknownMethod, "Unknown Compression Method", "Zip Error", Platform::mbOK);
            break;
    }
}

void TEntryDecoder::ReadEntryData(std::uint8_t* dest, std::int32_t n) {
    std::int32_t got = 0;
    while (got < n) {
        const std::int32_t r = FIn->Read(dest + got, n - got);
        if (r > 0) {
            got += r;
            continue;
        }
        if (!MultiDisk) throw EFatalUnzipError("Premature end of file reached");
        TStream* next = OnNextPart ? OnNextPart() : nullptr;
        if (!next) throw EUserCanceled("User Aborted Operation");
        FIn = next;
    }
}

void TEntryDecoder::RefillInput() {
    Checkpoint();
    FInPos = FInBuf.get();
    FInCount = 0;
    const auto n = static_cast<std::int32_t>(MinInt64(InBufSize, FStoredLeft));
    if (n <= 0) return;
    FStoredLeft -= n;
    ReadEntryData(FInBuf.get(), n);
    if (FEntry.Encrypted()) {
        if (OnDecrypt)
            OnDecrypt(FInBuf.get(), n);
        else
            Keys.DecryptBuffer(FInBuf.get(), static_cast<std::size_t>(n));
    }
    FInCount = n;
}

void TEntryDecoder::FillBitsSlow() {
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
    FOutCount = 0;
    // Stored data never passes the input buffer, so it is decrypted here.
    if (FEntry.Method == ZipMethod::Stored && FEntry.Encrypted())
        Keys.DecryptBuffer(FOutBuf, static_cast<std::size_t>(count));
    if (count > FOutputSize - FBytesWritten)
        throw EBiggerThanUncompressed("File is larger than uncompressed size!");
    if (FOut && FOut->Write(FOutBuf, count) != count)
        throw ECantWriteUCF("Cannot write uncompressed file");
    FCrc = Crc32UpdateBuffer(FCrc, FOutBuf, static_cast<std::size_t>(count));
    FBytesWritten += count;
    if (OnFilePercentDone) OnFilePercentDone(static_cast<int>(PercentOf(FBytesWritten, FOutputSize)));
    if (OnTotalPercentDone) {
        TotalDone += count;
        OnTotalPercentDone(static_cast<int>(PercentOf(TotalDone, TotalBytes)));
    }
}

void TEntryDecoder::PassWindowToOutput(const std::uint8_t* window, std::int64_t count) {
    while (count > 0) {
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
        Checkpoint();
        const auto n = static_cast<std::int32_t>(MinInt64(OutBufSize, FStoredLeft));
        FStoredLeft -= n;
        FCompressedLeft -= n;
        ReadEntryData(FOutBuf, n);
        FOutCount = n;
        FlushOutput();
    }
}

// Deflated (method 8): raw Deflate (no zlib header or trailer, 32 KiB
// window) through zlib, inflating into the large output buffer so that each
// block is checked, summed and written in one go. Data that ends before the
// stream does, or that zlib rejects, ends decoding with "error"; output past
// the recorded size ends it at the flush.
void TEntryDecoder::InflateEntry() {
    if (!FInflate) FInflate = std::make_unique<TInflateState>();
    z_stream& zs = FInflate->Stream;
    if (!FInflate->Ready) {
        CheckZ(inflateInit2(&zs, -15));
        FInflate->Ready = true;
    } else {
        CheckZ(inflateReset(&zs));
    }
    zs.next_in = nullptr;
    zs.avail_in = 0;
    zs.next_out = FOutBuf;
    zs.avail_out = OutBufSize;
    int flush = Z_NO_FLUSH;
    for (;;) {
        if (zs.avail_in == 0 && flush == Z_NO_FLUSH) {
            RefillInput();
            FCompressedLeft -= FInCount;
            zs.next_in = FInPos;
            zs.avail_in = static_cast<uInt>(FInCount);
            FInCount = 0;
            if (zs.avail_in == 0) flush = Z_FINISH;
        }
        const int r = inflate(&zs, flush);
        CheckInflate(r, zs);
        if (zs.avail_out == 0 || r == Z_STREAM_END) {
            FOutCount = OutBufSize - static_cast<std::int32_t>(zs.avail_out);
            FlushOutput();
            zs.next_out = FOutBuf;
            zs.avail_out = OutBufSize;
        }
        if (r == Z_STREAM_END) break;
    }
}
