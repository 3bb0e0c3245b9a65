// BZip2 (method 12): one bzip2 stream ("BZh" and its blocks of up to 900 KB)
// through libbz2. The library works on whole bytes; its blocks need about
// 3.6 MB while an entry decodes. Data libbz2 rejects ends decoding with
// "bzip2 data error", data that stops before the stream's end marker with
// "bzip2 data is truncated"; bytes after the end marker are not looked at.

#include <bzlib.h>

#include "DecodeContext.h"
#include "Helpers.h"
#include "ZipErrors.h"

void Bunzip2Entry(TDecodeContext& c) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) throw EDataError("bzip2 decoder out of memory");
    TScopeExit end([&bz] { BZ2_bzDecompressEnd(&bz); });
    PumpStream(c, "bzip2", [&](TStreamIo& io) {
        bz.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(io.In));
        bz.avail_in = static_cast<unsigned>(io.InLeft);
        bz.next_out = reinterpret_cast<char*>(io.Out);
        bz.avail_out = static_cast<unsigned>(io.OutLeft);
        const int r = BZ2_bzDecompress(&bz);
        io.In = reinterpret_cast<const std::uint8_t*>(bz.next_in);
        io.InLeft = bz.avail_in;
        io.Out = reinterpret_cast<std::uint8_t*>(bz.next_out);
        io.OutLeft = bz.avail_out;
        if (r == BZ_STREAM_END) return true;
        if (r == BZ_MEM_ERROR) throw EDataError("bzip2 decoder out of memory");
        if (r != BZ_OK) throw EDataError("bzip2 data error");
        return false;
    });
}
