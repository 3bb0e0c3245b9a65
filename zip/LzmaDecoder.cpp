// LZMA (method 14) and XZ (method 95) through liblzma.
//
// LZMA: the data starts with a 4-byte header (the writer's LZMA SDK version,
// two bytes each, then the size of the properties, 5) and the 5 properties
// bytes (lc/lp/pb in one byte, the dictionary size), followed by raw LZMA1.
// General flag bit 1 says the stream ends with an end marker; without it,
// it ends at the recorded uncompressed size (a marker there is accepted). The
// dictionary is never made larger than the output can be: a 4 GiB dictionary
// declared for a small entry costs no more than the entry.
//
// XZ: .xz streams with their own checks, which liblzma verifies; memory for
// the stream's filters is limited to XzMemoryLimit, and on a run of several
// threads taken from the run's budget block by block. Streams may follow one
// another, with stream padding (zero bytes in fours) between and after them,
// as joined .xz files are: the entry is all of them, as `xz -d` reads it.
//
// Data liblzma rejects ends decoding with "<method> data error" (or the
// fault it names), data that stops early with "<method> data is truncated".

#include <lzma.h>

#include <algorithm>

#include "DecodeContext.h"
#include "MemoryBudget.h"
#include "ZipErrors.h"

namespace {

constexpr std::uint64_t XzMemoryLimit = std::uint64_t(1) << 30;
constexpr int LzmaPropertiesSize = 5;

struct TLzmaStream {
    lzma_stream Stream = LZMA_STREAM_INIT;
    ~TLzmaStream() { lzma_end(&Stream); }
};

[[noreturn]] void Fail(const std::string& method, lzma_ret r) {
    switch (r) {
    case LZMA_MEM_ERROR: throw EDataError(method + " decoder out of memory");
    case LZMA_MEMLIMIT_ERROR: throw EDataError(method + " data needs more than 1 GiB of memory");
    case LZMA_OPTIONS_ERROR: throw EDataError(method + " options not supported");
    case LZMA_BUF_ERROR: throw EDataError(method + " data is truncated");
    case LZMA_FORMAT_ERROR: throw EDataError(method + " data is not an XZ stream");
    default: throw EDataError(method + " data error");
    }
}

// Runs an initialised liblzma decoder over the entry's data.
void PumpLzma(TDecodeContext& c, const char* method, lzma_stream& strm) {
    PumpStream(c, method, [&](TStreamIo& io) {
        strm.next_in = io.In;
        strm.avail_in = io.InLeft;
        strm.next_out = io.Out;
        strm.avail_out = io.OutLeft;
        const lzma_ret r = lzma_code(&strm, io.InputDone ? LZMA_FINISH : LZMA_RUN);
        io.In = strm.next_in;
        io.InLeft = strm.avail_in;
        io.Out = strm.next_out;
        io.OutLeft = strm.avail_out;
        if (r == LZMA_STREAM_END) return true;
        if (r != LZMA_OK) Fail(method, r);
        return false;
    });
}

// Memory taken from the run's shared budget, given back with the decoder.
struct TTaken {
    TMemoryBudget* Budget;
    std::uint64_t Bytes = 0;
    ~TTaken() {
        if (Budget) Budget->Give(Bytes);
    }
};

}  // namespace

void LzmaEntry(TDecodeContext& c) {
    std::uint8_t header[4 + LzmaPropertiesSize];
    for (std::uint8_t& b : header) {
        if (!c.In.ReadByte()) throw EDataError("LZMA data is truncated");
        b = c.In.LastByte();
    }
    if ((header[2] | header[3] << 8) != LzmaPropertiesSize)
        throw EDataError("LZMA properties not supported");
    const std::uint8_t* props = header + 4;
    if (props[0] >= 9 * 5 * 5) throw EDataError("LZMA properties not supported");
    lzma_options_lzma opt{};
    opt.lc = props[0] % 9;
    opt.lp = (props[0] / 9) % 5;
    opt.pb = props[0] / 45;
    const std::uint32_t dict = std::uint32_t(props[1]) | std::uint32_t(props[2]) << 8 |
                               std::uint32_t(props[3]) << 16 | std::uint32_t(props[4]) << 24;
    const auto outputCap = static_cast<std::uint64_t>(std::max<std::int64_t>(c.Out.Size(), 0));
    // The output's size bounds the window it needs; without one (read from a
    // pipe) XZ's memory limit does.
    const std::uint64_t window = c.OpenEnded ? std::min<std::uint64_t>(outputCap, XzMemoryLimit) : outputCap;
    opt.dict_size = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dict, window)));
    // A header may claim gigabytes for a few bytes of data: the window counts
    // against the limit and the run's budget, as XZ's does.
    if (opt.dict_size > XzMemoryLimit)
        throw EDataError("LZMA window of " + std::to_string(opt.dict_size >> 20) + " MiB is over the limit of " +
                         std::to_string(XzMemoryLimit >> 20) + " MiB");
    TTaken taken{c.Memory};
    if (c.Memory) {
        if (!c.Memory->TryTake(opt.dict_size)) throw EOverBudget{};
        taken.Bytes = opt.dict_size;
    }
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    std::uint64_t size = UINT64_MAX;  // unknown: the end marker ends it
    if (!(c.Entry.GeneralFlags & FlagLzmaEndMarker)) size = outputCap;
    opt.ext_size_low = static_cast<std::uint32_t>(size);
    opt.ext_size_high = static_cast<std::uint32_t>(size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    TLzmaStream s;
    if (lzma_ret r = lzma_raw_decoder(&s.Stream, filters); r != LZMA_OK) Fail("LZMA", r);
    PumpLzma(c, "LZMA", s.Stream);
}

void XzEntry(TDecodeContext& c) {
    TLzmaStream s;
    // Without a size only the first stream is the data: what follows is the archive's.
    const std::uint32_t flags = c.OpenEnded ? 0 : LZMA_CONCATENATED;
    if (!c.Memory) {
        if (lzma_ret r = lzma_stream_decoder(&s.Stream, XzMemoryLimit, flags); r != LZMA_OK)
            Fail("XZ", r);
        PumpLzma(c, "XZ", s.Stream);
        return;
    }
    // Shared memory: the decoder stops at each block that needs more than
    // taken so far (liblzma goes on once the limit is raised).
    TTaken taken{c.Memory};
    if (lzma_ret r = lzma_stream_decoder(&s.Stream, 1, flags); r != LZMA_OK) Fail("XZ", r);
    PumpStream(c, "XZ", [&](TStreamIo& io) {
        s.Stream.next_in = io.In;
        s.Stream.avail_in = io.InLeft;
        s.Stream.next_out = io.Out;
        s.Stream.avail_out = io.OutLeft;
        lzma_ret r = lzma_code(&s.Stream, io.InputDone ? LZMA_FINISH : LZMA_RUN);
        while (r == LZMA_MEMLIMIT_ERROR) {
            const std::uint64_t need = lzma_memusage(&s.Stream);
            if (need > XzMemoryLimit) Fail("XZ", r);
            if (need > taken.Bytes) {
                if (!c.Memory->TryTake(need - taken.Bytes)) throw EOverBudget{};
                taken.Bytes = need;
            }
            if (lzma_memlimit_set(&s.Stream, need) != LZMA_OK) Fail("XZ", r);
            r = lzma_code(&s.Stream, io.InputDone ? LZMA_FINISH : LZMA_RUN);
        }
        io.In = s.Stream.next_in;
        io.InLeft = s.Stream.avail_in;
        io.Out = s.Stream.next_out;
        io.OutLeft = s.Stream.avail_out;
        if (r == LZMA_STREAM_END) return true;
        if (r != LZMA_OK) Fail("XZ", r);
        return false;
    });
}
