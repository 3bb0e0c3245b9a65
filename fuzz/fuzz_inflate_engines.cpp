// ISA-L and zlib must give the same bytes, verdict, error text and progress
// on every input, except for Huffman codes that leave code space unused
// (zlib refuses them, ISA-L decodes them; no encoder writes one). Input:
// two bytes of recorded uncompressed size (in units of 8 bytes), then the
// raw Deflate data.

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "EntryDecoder.h"
#include "Inflate.h"
#include "ZipErrors.h"
#include "../tests/fixtures/MemoryStream.h"

namespace {

struct TOutcome {
    std::string Error;
    std::string Output;
    std::uint32_t Crc = 0;
    std::vector<int> Percents;
    bool operator==(const TOutcome&) const = default;
};

TOutcome Run(TInflateEngine engine, const std::string& data, std::int64_t recorded) {
    TEntryDecoder dec;
    dec.InflateEngine = engine;
    TOutcome o;
    dec.OnFilePercentDone = [&](int p) { o.Percents.push_back(p); };
    TMemoryStream in(data);
    TMemoryStream out;
    try {
        dec.DecodeEntry({ZipMethod::Deflated, 0, in.Size(), recorded}, in, &out);
    } catch (const EUnZipError& e) {
        o.Error = e.what();
    } catch (const EZLibError& e) {
        o.Error = e.what();
    }
    o.Output = out.Data();
    o.Crc = dec.Crc();
    return o;
}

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
    const TOutcome z = Run(TInflateEngine::ieZlib, stream, recorded);
    const TOutcome i = Run(TInflateEngine::ieIsal, stream, recorded);
    if (!(z == i) && !ZlibRefusesCodeSet(stream)) __builtin_trap();
    return 0;
}
