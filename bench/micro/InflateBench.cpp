// One entry decoded in memory by TEntryDecoder (stored and deflated) against
// bare zlib inflate plus zlib crc32 on the same bytes: the decoder's own cost
// per byte, without files.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EntryDecoder.h"
#include "MemStream.h"

namespace {

using TMemStream = TBenchMemStream;

// 4 MiB like the package's binaries: recurring phrases with random runs.
const std::string& Plain() {
    // Built once, on first use, and shared by the benchmarks below, so its cost falls outside
    // their timed loops.
    static const std::string s = [] {
        // The fixed seed gives a build the same bytes on every run, so its timings can be
        // compared.
        std::mt19937 rng(777);
        std::vector<std::string> phrases(300);
        for (auto& p : phrases) {
            p.resize(4 + rng() % 40);
            for (auto& c : p) c = char(rng());
        }
        std::string out;
        while (out.size() < (4u << 20)) {
            // One round in four adds 64 random bytes, which Deflate can hardly shrink. The others
            // add a phrase of 4 to 43 bytes, and the second modulo favours low indexes, so some
            // phrases recur far more often.
            if (rng() % 4 == 0)
                for (int i = 0; i < 64; ++i) out += char(rng());
            else
                out += phrases[rng() % 300 % (1 + rng() % 300)];
        }
        // The last append can overshoot, so cut back to exactly 4 MiB.
        out.resize(4u << 20);
        return out;
    }();
    return s;
}

const std::string& Deflated() {
    static const std::string s = [] {
        const std::string& in = Plain();
        z_stream zs{};
        // Negative window bits mean raw Deflate without zlib header or trailer, as ZIP entries
        // hold it. BM_ZlibInflateCrc must open its stream with the same -15.
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        // The bound depends on the settings above, so it comes after the init. With that much room
        // a single Z_FINISH call can complete the stream.
        std::string out(deflateBound(&zs, in.size()), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = uInt(in.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = uInt(out.size());
        deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    }();
    return s;
}

// Decodes packed once per iteration with one reused decoder. The expected CRC is that of Plain(),
// so packed must unpack to exactly those bytes.
void DecodeLoop(benchmark::State& state, std::uint16_t method, const std::string& packed,
                TInflateEngine engine = DefaultInflateEngine()) {
    TEntryDecoder decoder;
    decoder.InflateEngine = engine;
    TEntryParams entry;
    entry.Method = method;
    entry.CompressedSize = std::int64_t(packed.size());
    entry.UncompressedSize = std::int64_t(Plain().size());
    const std::uint32_t crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(Plain().data()), uInt(Plain().size())));
    for (auto _ : state) {
        // Fresh streams each time, because decoding moves the read position. They only point at
        // packed, so nothing large is copied.
        TMemStream in(&packed), out(nullptr);
        decoder.DecodeEntry(entry, in, state.range(0) ? &out : nullptr);
        if (!decoder.EntryVerified(crc)) state.SkipWithError("entry did not verify");
    }
    // Counts unpacked bytes, so stored, deflated and bare zlib rates compare directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * entry.UncompressedSize);
}

// Arg 0: testing (no output stream), 1: output into a stream that drops it.
void BM_DecodeStored(benchmark::State& state) { DecodeLoop(state, ZipMethod::Stored, Plain()); }
BENCHMARK(BM_DecodeStored)->Arg(0)->Arg(1);

void BM_DecodeDeflated(benchmark::State& state) { DecodeLoop(state, ZipMethod::Deflated, Deflated()); }
BENCHMARK(BM_DecodeDeflated)->Arg(0)->Arg(1);

// The same through zlib, where ISA-L is the default.
void BM_DecodeDeflatedZlib(benchmark::State& state) {
    DecodeLoop(state, ZipMethod::Deflated, Deflated(), TInflateEngine::ieZlib);
}
BENCHMARK(BM_DecodeDeflatedZlib)->Arg(0)->Arg(1);

void BM_ZlibInflateCrc(benchmark::State& state) {
    const std::string& packed = Deflated();
    std::vector<std::uint8_t> out(256 * 1024);
    z_stream zs{};
    inflateInit2(&zs, -15);
    for (auto _ : state) {
        // Rewinds the stream but keeps its settings and allocations, so setup is not timed.
        inflateReset(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        zs.avail_in = uInt(packed.size());
        uLong crc = 0;
        int rc = Z_OK;
        // Z_STREAM_END or an error ends the loop. The final piece still enters the CRC, since the
        // result is tested only after that.
        while (rc == Z_OK) {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            // Only the bytes this pass produced: the buffer size less the room left.
            crc = crc32(crc, out.data(), uInt(out.size() - zs.avail_out));
        }
        benchmark::DoNotOptimize(crc);
    }
    inflateEnd(&zs);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Plain().size()));
}
BENCHMARK(BM_ZlibInflateCrc);

}  // namespace
