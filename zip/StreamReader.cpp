/*
 * Gives a source that can be read only once a position that can move back a little. FBuf is a
 * window on the input that starts at FBase; Read and Seek call Fill to extend it at the end, and
 * Fill also drops old bytes from its front. What Fill drops depends on FPos and FPin, so both must
 * be up to date before it runs.
 */
#include "StreamReader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Errors.h"
#include "ZipErrors.h"

namespace {

constexpr std::int64_t Chunk = 64 * 1024;

}  // namespace

TForwardStream::TForwardStream(TSource source) : FSource(std::move(source)) {}

TForwardStream::TSource TForwardStream::FileSource(Platform::TOSFile& file) {
    // The file is captured by reference and must outlive the stream.
    return [&file](void* buffer, std::int64_t count) { return file.Read(buffer, count); };
}

void TForwardStream::SetSize(std::int64_t) { throw EStreamError("A stream being read cannot change its size"); }

std::int32_t TForwardStream::Write(const void*, std::int32_t) {
    throw EStreamError("A stream being read cannot be written");
}

bool TForwardStream::Fill() {
    if (FEnded) return false;
    // What lies more than History behind the position is dropped, in large
    // steps, so that each byte moves about once.
    if (FPin >= 0 && GetEnd() - FPin > PinLimit) FPin = -1;
    // At position 2.5 MiB with FBase 0, 1.5 MiB go and 1 MiB stays. A pin less than History past
    // FBase puts this off, to avoid moving the buffer for a few bytes.
    if (FPos - FBase > 2 * History && (FPin < 0 || FPin - FBase > History)) {
        // During a long forward seek FPos lies past the held bytes, hence the cap at GetEnd.
        std::int64_t keep = std::min(FPos - History, GetEnd());
        if (FPin >= 0) keep = std::min(keep, FPin);
        const std::int64_t drop = keep - FBase;
        FBuf.erase(FBuf.begin(), FBuf.begin() + std::ptrdiff_t(drop));
        FBase += drop;
    }
    std::uint8_t piece[Chunk];
    const std::int64_t got = FSource(piece, Chunk);
    if (got > 0) FBuf.insert(FBuf.end(), piece, piece + got);
    if (got < 0) throw EFatalUnzipError("Cannot read the archive: " + Platform::LastErrorText());
    if (got == 0) FEnded = true;
    return got > 0;
}

std::int32_t TForwardStream::Read(void* buffer, std::int32_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        if (FPos < GetEnd() && FPos >= FBase) {
            const auto n = std::int32_t(std::min<std::int64_t>(count - done, GetEnd() - FPos));
            std::memcpy(out + done, FBuf.data() + (FPos - FBase), std::size_t(n));
            done += n;
            FPos += n;
        } else if (!FEnded) {
            Fill();
        } else if (FPadEnd && FPos < GetEnd() + PadLimit) {
            // The limit counts from the input's end, not per call, as FPos moves on through the
            // zeros.
            const auto n = std::int32_t(std::min<std::int64_t>(count - done, GetEnd() + PadLimit - FPos));
            std::memset(out + done, 0, std::size_t(n));
            done += n;
            FPos += n;
        } else {
            break;
        }
    }
    return done;
}

std::int64_t TForwardStream::Seek(std::int64_t offset, int origin) {
    std::int64_t target = 0;
    switch (origin) {
    case 0: target = offset; break;
    case 1: target = FPos + offset; break;
    case 2: throw EStreamError("A stream being read has no end to seek from");
    default: throw EStreamError("Invalid seek origin (" + std::to_string(origin) + ")");
    }
    if (target < FBase) throw EFatalUnzipError("cannot go back that far in a stream");
    // Set before the loop because Fill drops by FPos; otherwise all the skipped bytes would pile
    // up in FBuf.
    FPos = target;
    // Forward: the bytes on the way are read (and dropped by Fill).
    while (FPos > GetEnd() && Fill()) {
    }
    return FPos;
}

void TForwardStream::Drain() {
    FPos = std::max(FPos, GetEnd());
    while (Fill()) FPos = GetEnd();
}
