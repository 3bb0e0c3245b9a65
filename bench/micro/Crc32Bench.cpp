// CRC-32 over output windows: the bulk update against the byte step it must
// equal and against zlib's crc32 as the yardstick.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Crc32.h"

namespace {

// The fixed seed gives the same bytes on every run and to every benchmark of the same size, so the
// timings compare like with like.
std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// The CRC of one round is the start of the next, so each call depends on the one before it.
// DoNotOptimize keeps the compiler from dropping the result as unused.
void BM_Crc32UpdateBuffer(benchmark::State& state) {
    const auto data = Bytes(static_cast<std::size_t>(state.range(0)));
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        crc = Crc32UpdateBuffer(crc, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    // Rounds times buffer size lets the library report bytes per second, which can be compared
    // across the sizes.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32UpdateBuffer)->Arg(64)->Arg(4 << 10)->Arg(256 << 10);

void BM_Crc32ByteStep(benchmark::State& state) {
    const auto data = Bytes(static_cast<std::size_t>(state.range(0)));
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        for (std::uint8_t b : data) crc = Crc32Update(b, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
// Runs at the largest size only, so its counterpart in the other benchmarks is their 256 KiB case.
BENCHMARK(BM_Crc32ByteStep)->Arg(256 << 10);

void BM_ZlibCrc32(benchmark::State& state) {
    const auto data = Bytes(static_cast<std::size_t>(state.range(0)));
    // zlib inverts the value itself on entry and exit, so the start is 0 here and not 0xFFFFFFFF.
    uLong crc = 0;
    for (auto _ : state) {
        crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace

#ifdef BENCH_WITH_ISAL
#include <isa-l/crc.h>

namespace {

// ISA-L's folded CRC (the one its inflate uses), as a candidate for ours.
void BM_IsalCrc32(benchmark::State& state) {
    const auto data = Bytes(static_cast<std::size_t>(state.range(0)));
    // Like zlib's crc32, this function does the inversion itself and therefore starts from 0.
    std::uint32_t crc = 0;
    for (auto _ : state) {
        crc = crc32_gzip_refl(crc, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IsalCrc32)->Arg(64)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace
#endif
