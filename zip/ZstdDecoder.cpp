// Zstandard (method 93): Zstandard frames through libzstd, one after the
// other until the entry's data ends. The window a frame asks for is capped at
// libzstd's default of 128 MiB. Data libzstd rejects ends decoding with
// "Zstandard data error: <libzstd's reason>", data that stops inside a frame
// with "Zstandard data is truncated".

#include <zstd.h>

#include <memory>

#include "DecodeContext.h"
#include "ZipErrors.h"

void ZstdEntry(TDecodeContext& c) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) throw EDataError("Zstandard decoder out of memory");
    bool frameEnded = false;
    PumpStream(c, "Zstandard", [&](TStreamIo& io) {
        if (io.InLeft == 0 && io.InputDone && frameEnded) return true;
        // Without a size the first frame is the data: what follows is the archive's.
        if (frameEnded && c.OpenEnded) return true;
        ZSTD_inBuffer in{io.In, io.InLeft, 0};
        ZSTD_outBuffer out{io.Out, io.OutLeft, 0};
        const std::size_t r = ZSTD_decompressStream(ctx.get(), &out, &in);
        if (ZSTD_isError(r))
            throw EDataError(std::string("Zstandard data error: ") + ZSTD_getErrorName(r));
        io.In += in.pos;
        io.InLeft -= in.pos;
        io.Out += out.pos;
        io.OutLeft -= out.pos;
        // 0: a frame ended and all of it is out; another may follow.
        frameEnded = r == 0;
        return false;
    });
}
