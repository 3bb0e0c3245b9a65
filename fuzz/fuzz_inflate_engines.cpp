// ISA-L and zlib must give the same bytes, verdict, error text and progress
// on every input, except for Huffman codes that leave code space unused
// (zlib refuses them, ISA-L decodes them; no encoder writes one). Input:
// two bytes of recorded uncompressed size (in units of 8 bytes), then the
// raw Deflate data.

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Inflate.h"
#include "../tests/fixtures/InflateOutcome.h"

namespace {

// zlib's own reason for refusing the stream, if it refuses a code set.
bool ZlibRefusesCodeSet(const std::string& data) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    std::vector<std::uint8_t> sink(1 << 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int r = Z_OK;
    while (r == Z_OK) {
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        r = inflate(&zs, Z_NO_FLUSH);
    }
    const bool refused = r == Z_DATA_ERROR && zs.msg &&
                         (std::strcmp(zs.msg, "invalid literal/lengths set") == 0 ||
                          std::strcmp(zs.msg, "invalid distances set") == 0 ||
                          std::strcmp(zs.msg, "invalid code lengths set") == 0);
    inflateEnd(&zs);
    return refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || !InflateEngineAvailable(TInflateEngine::ieIsal)) return 0;
    const std::int64_t recorded = (std::int64_t(data[0]) | std::int64_t(data[1]) << 8) * 8;
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    // Bytes, computed CRC, size and error are compared; no stored CRC is needed.
    const TInflateOutcome z = InflateWith(TInflateEngine::ieZlib, stream, std::int64_t(stream.size()), recorded, 0);
    const TInflateOutcome i = InflateWith(TInflateEngine::ieIsal, stream, std::int64_t(stream.size()), recorded, 0);
    if (!(z == i) && !ZlibRefusesCodeSet(stream)) __builtin_trap();
    return 0;
}
