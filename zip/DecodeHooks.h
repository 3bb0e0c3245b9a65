#pragma once

// What the caller of an extraction run hooks into decoding, and the run's
// totals kept for it. The decoder is one of these; the input and the output
// of its entries each see the part they serve.

#include <cstdint>
#include <functional>

class TStream;

struct TDecodeHooks {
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

    // False for an archive on one disk: a short read is then a truncated
    // archive ("Premature end of file reached") rather than a part change.
    bool MultiDisk = false;
    std::int64_t TotalBytes = 0;
    std::int64_t TotalDone = 0;
};
