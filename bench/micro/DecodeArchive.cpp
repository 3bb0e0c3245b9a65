// Every entry of an archive decoded by TEntryDecoder from memory, output
// checked and dropped: the decoders' throughput without the directory code or
// files, for the legacy bench before and beside `unzipper test`. Walks the
// local headers (the bench's legacy archives carry their sizes there).
//
//   bench_decode ARCHIVE [--zlib]   exit 0 when every entry verified; --zlib
//                                   inflates with zlib where ISA-L is the default

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "EntryDecoder.h"
#include "MemStream.h"

namespace {

std::uint32_t Le(const std::string& s, std::size_t off, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | std::uint8_t(s[off + std::size_t(i)]);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const bool zlib = argc == 3 && std::string(argv[2]) == "--zlib";
    if (argc != 2 && !zlib) {
        std::fprintf(stderr, "usage: bench_decode ARCHIVE [--zlib]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    const std::string zip = std::move(ss).str();
    TEntryDecoder decoder;
    if (zlib) decoder.InflateEngine = TInflateEngine::ieZlib;
    int entries = 0, bad = 0;
    std::size_t off = 0;
    while (off + 30 <= zip.size() && Le(zip, off, 4) == 0x04034b50) {
        TEntryParams e;
        e.GeneralFlags = std::uint16_t(Le(zip, off + 6, 2));
        e.Method = std::uint16_t(Le(zip, off + 8, 2));
        const std::uint32_t crc = Le(zip, off + 14, 4);
        e.CompressedSize = Le(zip, off + 18, 4);
        e.UncompressedSize = Le(zip, off + 22, 4);
        const std::size_t data = off + 30 + Le(zip, off + 26, 2) + Le(zip, off + 28, 2);
        if ((e.GeneralFlags & 0x0009) != 0 || data + std::size_t(e.CompressedSize) > zip.size()) {
            std::fprintf(stderr, "bench_decode: entry %d is encrypted, streamed or cut short\n", entries);
            return 2;
        }
        TBenchMemStream in(&zip), out(nullptr);
        in.Seek(std::int64_t(data), 0);
        decoder.DecodeEntry(e, in, &out);
        if (!decoder.EntryVerified(crc)) ++bad;
        ++entries;
        off = data + std::size_t(e.CompressedSize);
    }
    if (bad) std::fprintf(stderr, "bench_decode: %d of %d entries failed\n", bad, entries);
    return bad ? 1 : 0;
}
