// Extracting an archive as it arrives through a pipe: the local headers one
// after another, each entry's data decoded as it passes, and its sizes and
// CRC from the data descriptor behind it when the header had none. The
// entry's steps are the file's own (ExtractEntry); this file only finds
// where each entry's data ends.

#include <algorithm>
#include <cstring>
#include <optional>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "StreamReader.h"
#include "UnZipper.h"
#include "WinZipAes.h"

namespace {

// The sizes of an entry whose sizes follow its data: bounds that no output
// or input reaches before the method's own end.
constexpr std::int64_t Unbounded = std::int64_t(1) << 62;

constexpr std::uint32_t DigitalSignatureSig = 0x05054B50;
// What a split archive's first piece starts with ("PK\7\8", "PK00").
constexpr std::uint32_t SpanMarkerSig = 0x30304B50;

bool EndsArchive(std::uint32_t sig) {
    return sig == CentralHeaderSig || sig == EndCentralSig || sig == Zip64EndSig || sig == DigitalSignatureSig;
}

// The data marks its own end: the entry can be read without its size. An
// AES entry's authentication code follows the data, which only the size
// delimits.
bool EndsItself(const TZipHeaderInfo& h) {
    if (h.Encrypted() && (h.FAes || (h.FGeneralFlags & FlagStrongEncryption))) return false;
    switch (h.FCompressionMethod) {
    case ZipMethod::Deflated:
    case ZipMethod::BZip2:
    case ZipMethod::Zstd:
    case ZipMethod::Xz: return true;
    case ZipMethod::Lzma: return (h.FGeneralFlags & FlagLzmaEndMarker) != 0;
    default: return false;
    }
}

struct TDescriptor {
    std::uint32_t Crc = 0;
    std::int64_t Compressed = 0;
    std::int64_t Uncompressed = 0;
    std::int64_t Length = 0;
    // Its sizes are the ones the data came to.
    bool Agrees = false;
};

// The data descriptor at buf (n bytes read there) for data of compressed
// and uncompressed bytes. Writers differ: the signature is optional and
// Zip64 entries have 8-byte sizes; the layout whose sizes fit the data is
// taken, else the one zip64 calls for.
std::optional<TDescriptor> ParseDescriptor(const std::uint8_t* buf, std::int64_t n, std::int64_t compressed,
                                           std::int64_t uncompressed, bool zip64) {
    const bool signed_ = n >= 4 && GetU32(buf) == DataDescriptorSig;
    std::optional<TDescriptor> fallback;
    for (const bool wide : {zip64, !zip64}) {
        const std::int64_t at = signed_ ? 4 : 0;
        const std::int64_t length = at + (wide ? 20 : 12);
        if (n < length) continue;
        TDescriptor d;
        d.Crc = GetU32(buf + at);
        d.Compressed = wide ? std::int64_t(GetU64(buf + at + 4) & 0x7FFFFFFFFFFFFFFF) : GetU32(buf + at + 4);
        d.Uncompressed = wide ? std::int64_t(GetU64(buf + at + 12) & 0x7FFFFFFFFFFFFFFF) : GetU32(buf + at + 8);
        d.Length = length;
        d.Agrees = d.Compressed == compressed && d.Uncompressed == uncompressed;
        if (d.Agrees) return d;
        if (!fallback) fallback = d;
    }
    return fallback;
}

}  // namespace

// One entry of the stream under way.
struct TUnZipper::TStreamEntry {
    std::int32_t Index = 0;
    std::int64_t DataStart = 0;
    // Sizes from the local header; OpenEnded: none there, they follow the data.
    std::int64_t Compressed = 0;
    std::int64_t Uncompressed = 0;
    bool OpenEnded = false;
    bool Zip64 = false;
    // Stored data delivered so far, and whether its descriptor was met.
    std::int64_t Scanned = 0;
    bool ScanEnded = false;
    // The data and its descriptor have been read; the next header is at End.
    bool Ended = false;
    std::int64_t End = 0;
};

int TUnZipper::UnZipStream(TForwardStream& input) {
    FCancelRequested = false;
    TScopeExit after([this] {
        FCancelRequested = false;
        FFilesList.clear();
    });
    ResetArchive();
    FEntries = std::make_unique<TZipDirectory>();
    FOrder.clear();
    TScopeExit restoreFlags([this, extracting = bool(FExtracting)] {
        FExtracting = extracting;
        FStreamInput = nullptr;
    });
    FExtracting = true;
    FStreamInput = &input;
    FPlace.Forget();
    FWriteBehind = false;
    FWarnedEntry = -1;

    TEntryDecoder decoder;
    FDecoder = &decoder;
    ConnectDecoder(decoder);
    try {
        if (!FTestOnly && !FDestDir.empty() && !DirectoryExists(FDestDir)) CreateDirectoryPath(FDestDir);
        bool stopNow = false;
        // A stream does not say ahead how many entries it holds.
        if (OnStartUnZipInfo) OnStartUnZipInfo(*this, 0, 0, stopNow);
        if (!stopNow) {
            StreamEntries(input, decoder);
            if (!FTestOnly) DateFolders();
        }
    } catch (...) {
        FDecoder = nullptr;
        try {
            if (OnUnZipComplete) OnUnZipComplete(*this, decoder.ExtractedCount);
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    FDecoder = nullptr;
    if (OnUnZipComplete) OnUnZipComplete(*this, decoder.ExtractedCount);
    return decoder.ExtractedCount;
}

void TUnZipper::StreamEntries(TForwardStream& in, TEntryDecoder& decoder) {
    std::vector<std::string> patterns;
    for (const std::string& p : FFilesList) patterns.push_back(LowerAscii(p));
    for (bool first = true;; first = false) {
        CheckCancel(true);
        const std::int64_t at = in.Position();
        std::uint8_t sig[4];
        const std::int64_t got = ReadUpTo(in, sig, 4);
        in.Seek(at, 0);
        if (got < 4) {
            if (got == 0 && at == 0) throw ENotAZipFile("The stream is empty: no archive");
            throw EFatalUnzipError("Premature end of file reached: the stream ended before the central directory");
        }
        const std::uint32_t s = GetU32(sig);
        if (first && (s == DataDescriptorSig || s == SpanMarkerSig)) {
            in.Seek(4, 1);
            continue;
        }
        if (EndsArchive(s)) {
            // The writer of the pipe finishes instead of meeting a closed one.
            in.Drain();
            return;
        }
        if (s != LocalHeaderSig) {
            if (first) throw ENotAZipFile("The stream is not a ZIP archive (no local header at its start)");
            throw EFatalUnzipError("No local header where the next entry should begin (offset " +
                                   std::to_string(at) + ")");
        }
        auto header = NewHeader();
        if (!header->ReadLocalHeader(in)) throw EFatalUnzipError("Premature end of file reached in a local header");
        TStreamEntry e;
        e.DataStart = at + TLocalHeaderRec::Size + header->FNameLength + header->FLocalExtraLength;
        e.Zip64 = header->FZip64Info != nullptr;
        e.Compressed = header->CompressedSize();
        e.Uncompressed = header->UncompressedSize();
        // Streaming writers put a zero compressed size (Info-ZIP keeps the
        // uncompressed one when it knows it).
        e.OpenEnded = header->HasDataDescriptor() && e.Compressed == 0;
        if (e.OpenEnded) {
            header->SetCompressedSize(Unbounded);
            if (e.Uncompressed == 0) header->SetUncompressedSize(Unbounded);
        }
        header->FSelected = EntryChosen(header->IsFolder(), header->StoredName(), patterns);
        // Offsets grow: each entry goes last.
        e.Index = FEntries->Add(*header);
        StreamEntry(in, decoder, e);
        if (!e.Ended) PassEntry(in, decoder, e);
        in.Seek(e.End, 0);
    }
}

void TUnZipper::StreamEntry(TForwardStream& in, TEntryDecoder& decoder, TStreamEntry& e) {
    TZipHeaderInfo h;
    FEntries->Get(e.Index, h);
    if (!h.FSelected) return;
    // Plain stored data goes out as it comes, up to the descriptor that ends it.
    const bool scanned = e.OpenEnded && h.FCompressionMethod == ZipMethod::Stored && !h.Encrypted();
    if (e.OpenEnded && !EndsItself(h) && !scanned) {
        // Stored data (or a method or cipher that needs its size) ends where
        // its data descriptor is found; while the stream still holds the
        // data, it is then read as an entry of that size.
        in.Pin(e.DataStart);
        const bool found = FindDescriptor(in, e);
        in.Unpin();
        if (!found || !in.Holds(e.DataStart)) {
            const std::string why = found ? "its sizes follow the data, and it is too long to be held back until "
                                            "they come: it cannot be read from a stream"
                                          : "its sizes follow the data, and no data descriptor that fits its "
                                            "length follows: it cannot be read from a stream";
            if (OnEntryFailed)
                OnEntryFailed(*this, e.Index, FTestOnly ? h.StoredName() : BuildDestName(h), why);
            else if (OnBadCRC)
                OnBadCRC(*this, 0, 0, e.Index);
            return;
        }
        FEntries->Get(e.Index, h);  // with the descriptor's sizes
        e.OpenEnded = false;
        e.Ended = false;
        e.Compressed = h.CompressedSize();
        e.Uncompressed = h.UncompressedSize();
    }
    decoder.OpenEnded = e.OpenEnded;
    decoder.OnDataEnd = [&](std::int64_t unused) { EndData(in, decoder, e, unused); };
    if (scanned)
        decoder.OnStoredData = [&](std::uint8_t* buffer, std::int32_t max) {
            return StoredUntilDescriptor(in, e, buffer, max);
        };
    TScopeExit restore([&] {
        decoder.OpenEnded = false;
        decoder.OnDataEnd = nullptr;
        decoder.OnStoredData = nullptr;
        in.SetPadEnd(false);
    });
    for (;;) {
        in.SetPadEnd(e.OpenEnded && !scanned);
        e.Scanned = 0;
        ExtractEntry(e.Index, decoder);
        if (!decoder.RetryEntry) return;
        // Another password: only while the entry's start is still at hand.
        if (in.Holds(h.LocalHeaderOffset())) {
            e.Ended = false;
            continue;
        }
        bool retry = false;
        if (OnSkippingFile) OnSkippingFile(*this, TSkipReason::srBadPassword, h.StoredName(), e.Index, retry);
        decoder.RetryEntry = false;
        return;
    }
}

void TUnZipper::EndData(TForwardStream& in, TEntryDecoder& decoder, TStreamEntry& e, std::int64_t unused) {
    in.SetPadEnd(false);
    std::int64_t end = e.DataStart + e.Compressed;
    if (e.OpenEnded) {
        in.Seek(-unused, 1);
        end = in.Position();
    }
    if (in.EndOffset() >= 0 && end > in.EndOffset())
        throw EFatalUnzipError("Premature end of file reached: the stream ends inside an entry's data");
    in.Seek(end, 0);
    if (FEntries->Rec(e.Index).GeneralFlags & FlagDataDescriptor) {
        const std::int64_t uncompressed = e.OpenEnded ? decoder.BytesWritten() : e.Uncompressed;
        const std::optional<bool> agrees = ReadDescriptor(in, e, end - e.DataStart, uncompressed);
        if (!agrees) throw EFatalUnzipError("Premature end of file reached in a data descriptor");
        // A descriptor that disagrees with the data fails the entry.
        decoder.SetRecordedSize(*agrees ? FScratchHeader->UncompressedSize() : -1);
    }
    e.Ended = true;
    e.End = in.Position();
}

std::optional<bool> TUnZipper::ReadDescriptor(TForwardStream& in, const TStreamEntry& e, std::int64_t compressed,
                                              std::int64_t uncompressed) {
    const std::int64_t at = in.Position();
    std::uint8_t buf[24];
    const std::int64_t got = ReadUpTo(in, buf, sizeof buf);
    const std::optional<TDescriptor> d = ParseDescriptor(buf, got, compressed, uncompressed, e.Zip64);
    if (!d) return std::nullopt;
    in.Seek(at + d->Length, 0);
    // The entry under way (the scratch copy) and the directory both get
    // what the descriptor says.
    TZipHeaderInfo listed;
    FEntries->Get(e.Index, listed);
    for (TZipHeaderInfo* h : {&listed, FScratchHeader.get()}) {
        h->FCRC32 = d->Crc;
        h->SetCompressedSize(d->Compressed);
        h->SetUncompressedSize(d->Uncompressed);
    }
    FEntries->Put(e.Index, listed);
    return d->Agrees;
}

void TUnZipper::PassEntry(TForwardStream& in, TEntryDecoder& decoder, TStreamEntry& e) {
    TZipHeaderInfo h;
    FEntries->Get(e.Index, h);
    if (!e.OpenEnded) {
        in.Seek(e.DataStart + e.Compressed, 0);
        if (h.HasDataDescriptor() && !ReadDescriptor(in, e, e.Compressed, e.Uncompressed))
            throw EFatalUnzipError("Premature end of file reached in a data descriptor");
        e.Ended = true;
        e.End = in.Position();
        return;
    }
    // Not decoded (not chosen, kept, skipped): decoded to nowhere to find
    // its end, where no password is needed.
    if (EndsItself(h) && !h.Encrypted() && in.Holds(e.DataStart)) {
        FScratchHeader->Assign(h);
        in.Seek(e.DataStart, 0);
        decoder.OpenEnded = true;
        decoder.OnDataEnd = [&](std::int64_t unused) { EndData(in, decoder, e, unused); };
        TScopeExit restore([&] {
            decoder.OpenEnded = false;
            decoder.OnDataEnd = nullptr;
            in.SetPadEnd(false);
        });
        in.SetPadEnd(true);
        std::string failure;
        const std::int64_t done = decoder.TotalDone;
        DecodeChecked(decoder, DecodeParams(h), in, nullptr, failure);
        decoder.TotalDone = done;
        if (e.Ended) return;
    }
    if (!FindDescriptor(in, e))
        throw EFatalUnzipError("Cannot find where \"" + BackslashesToSlashes(h.StoredName()) +
                               "\" ends in the stream: its sizes follow the data, and no data descriptor "
                               "matches it");
}

namespace {

// Whether a signed data descriptor at p (left bytes there) ends data of
// distance bytes and is followed by the next record; its length, else 0.
std::int64_t DescriptorLength(const std::uint8_t* p, std::int64_t left, std::int64_t distance) {
    if (left < 16 || GetU32(p) != DataDescriptorSig) return 0;
    for (const bool wide : {false, true}) {
        const std::int64_t length = wide ? 24 : 16;
        if (left < length + 4) continue;
        const std::int64_t size = wide ? std::int64_t(GetU64(p + 8) & 0x7FFFFFFFFFFFFFFF) : GetU32(p + 8);
        const std::uint32_t next = GetU32(p + length);
        if (size == distance && (next == LocalHeaderSig || EndsArchive(next))) return length;
    }
    return 0;
}

}  // namespace

std::int32_t TUnZipper::StoredUntilDescriptor(TForwardStream& in, TStreamEntry& e, std::uint8_t* buffer,
                                              std::int32_t max) {
    if (e.ScanEnded) return 0;
    // Bytes that may begin a descriptor are held back until what follows
    // them shows whether they do.
    constexpr std::int32_t Look = 28;
    const std::int64_t at = e.DataStart + e.Scanned;
    in.Seek(at, 0);
    std::vector<std::uint8_t> piece(std::size_t(max) + Look);
    const std::int64_t got = ReadUpTo(in, piece.data(), std::int64_t(piece.size()));
    for (std::int64_t i = 0; i < got && i < max; ++i) {
        if (piece[std::size_t(i)] != 'P' || DescriptorLength(piece.data() + i, got - i, e.Scanned + i) == 0) continue;
        std::memcpy(buffer, piece.data(), std::size_t(i));
        e.Scanned += i;
        e.ScanEnded = true;
        in.Seek(at + i, 0);
        return std::int32_t(i);
    }
    if (got < Look)
        throw EFatalUnzipError("The stream ends before a data descriptor that fits the stored data of \"" +
                               BackslashesToSlashes(std::string(FEntries->StoredName(e.Index))) +
                               "\" (its sizes follow the data)");
    const auto n = std::int32_t(std::min<std::int64_t>(max, got - Look + 1));
    std::memcpy(buffer, piece.data(), std::size_t(n));
    e.Scanned += n;
    in.Seek(at + n, 0);
    return n;
}

bool TUnZipper::FindDescriptor(TForwardStream& in, TStreamEntry& e) {
    // A descriptor with its signature whose compressed size is the distance
    // from the data's start, followed by the next record: the data cannot
    // end anywhere else by chance. After a long entry that failed, from as
    // far back as the stream still holds.
    const std::int64_t from = std::max(e.DataStart, in.Oldest());
    in.Seek(from, 0);
    constexpr std::int64_t Look = 28;  // the longest descriptor and a signature
    std::vector<std::uint8_t> buf(64 * 1024 + Look);
    std::int64_t base = from;
    std::int64_t held = ReadUpTo(in, buf.data(), std::int64_t(buf.size()));
    for (;;) {
        CheckCancel(false);
        for (std::int64_t i = 0; i + 16 <= held; ++i) {
            if (buf[std::size_t(i)] != 'P') continue;
            const std::int64_t distance = base + i - e.DataStart;
            const std::int64_t length = DescriptorLength(buf.data() + i, held - i, distance);
            if (length == 0) continue;
            in.Seek(base + i, 0);
            TStreamEntry found = e;
            found.Zip64 = length == 24;
            ReadDescriptor(in, found, distance, -1);
            e.Ended = true;
            e.End = base + i + length;
            return true;
        }
        if (held < Look) return false;
        std::memmove(buf.data(), buf.data() + held - Look, std::size_t(Look));
        base += held - Look;
        in.Seek(base + Look, 0);
        const std::int64_t more = ReadUpTo(in, buf.data() + Look, std::int64_t(buf.size()) - Look);
        if (more == 0) return false;
        held = Look + more;
    }
}
