// The disk-geometry search on its own, for device sizes that end it early (an exact product with
// an even sectors-per-track count), late or never (no such product: every cylinder is walked).
// Judged by its time per search beside the format it is part of (format_bench).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/sdisk.h"

namespace {

constexpr kr_sdisk_detail::GeometryLimits kClassic{1024, 256, 63};

void BM_SearchGeometry(benchmark::State& state) {
    const auto sectors = static_cast<uint32_t>(state.range(0));
    uint32_t c = 0;
    uint32_t h = 0;
    uint32_t s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kr_sdisk_detail::SearchGeometry(sectors, kClassic, &c, &h, &s));
    }
    state.counters["product_over_count"] =
        static_cast<double>(uint64_t{c} * h * s) / static_cast<double>(sectors);
}

}  // namespace

BENCHMARK(BM_SearchGeometry)
    ->Arg(65537)      // 2^16 + 1, prime: no exact product
    ->Arg(524288)     // 256 MiB of 512-byte sectors: exact and even
    ->Arg(999999)     // odd factors only
    ->Arg(1000003)    // prime
    ->Arg(4194303)    // 2^22 - 1
    ->Arg(8000001)    // odd
    ->Arg(16515071);  // just below the largest product
BENCHMARK_MAIN();
