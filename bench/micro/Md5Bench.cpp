// The MD5 block transform through MD5Update, the loop under MD5File.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Md5.h"

namespace {

// One context runs through all iterations. Init and Final stay outside the loop, so padding is not
// timed.
void BM_MD5Update(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    TMd5Context ctx;
    TMd5::MD5Init(ctx);
    for (auto _ : state) {
        TMd5::MD5Update(ctx, data.data(), data.size());
        benchmark::DoNotOptimize(ctx.State[0]);
    }
    benchmark::DoNotOptimize(TMd5::MD5Final(ctx));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
// 64 bytes is one MD5 block, where call overhead weighs most; 1 MiB is 16384 blocks.
BENCHMARK(BM_MD5Update)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
