// Page list growth: rows appended per second without a limit and at the
// byte limit (where the oldest page is recycled), and the memory held for
// 10,000 and 100,000 rows of 80 columns against the ideal rows x cols x 8.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "page/page_list.h"

using terminal::PageList;

namespace {

PageList makeList(std::optional<uint64_t> max_bytes) {
    auto r = PageList::init(lib::allocator::Allocator(), 80, 24, max_bytes);
    if (!r.ok()) std::abort();
    return std::move(r.value());
}

// Unlimited scrollback: build 100,000 rows from a fresh list each round.
void BM_GrowUnlimited(benchmark::State &state) {
    const int64_t rows = state.range(0);
    for (auto _ : state) {
        PageList l = makeList(std::nullopt);
        for (int64_t i = 0; i < rows; ++i) {
            auto r = l.grow();
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_GrowUnlimited)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The engine's default byte limit (10,000 bytes, raised to the two-page
// floor): steady-state recycling of the oldest page.
void BM_GrowAtByteLimit(benchmark::State &state) {
    PageList l = makeList(10'000);
    for (auto _ : state) {
        auto r = l.grow();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["page_bytes"] = static_cast<double>(l.page_bytes);
}
BENCHMARK(BM_GrowAtByteLimit);

// Memory held for N rows of 80 columns against the ideal N x 80 x 8 bytes.
void BM_MemoryForRows(benchmark::State &state) {
    const int64_t rows = state.range(0);
    double ratio = 0, bytes = 0;
    for (auto _ : state) {
        PageList l = makeList(std::nullopt);
        for (int64_t i = 24; i < rows; ++i)
            (void)l.grow();
        bytes = static_cast<double>(l.page_bytes);
        ratio = bytes / (static_cast<double>(rows) * 80 * 8);
    }
    state.counters["page_bytes"] = bytes;
    state.counters["ideal_bytes"] = static_cast<double>(rows) * 80 * 8;
    state.counters["ratio"] = ratio;
}
BENCHMARK(BM_MemoryForRows)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
