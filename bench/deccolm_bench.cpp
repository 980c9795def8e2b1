// The DECCOLM guard alone, into a sink that only counts: the mixed stream
// (80-column lines, SGR in about one line in four), an SGR-per-cell stream
// and an editor session, in 16 KiB chunks; MB/s with the ground fast skip
// and with the byte rules alone.
#include "screen_model/deccolm.h"
#include "workload_vt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using screen_model::deccolm::DeccolmGuard;

constexpr size_t kStreamBytes = 100'000'000;
constexpr size_t kChunkBytes = 16'384;

class CountingSink final : public screen_model::deccolm::Sink {
  public:
    uint64_t bytes = 0;
    uint64_t writes = 0;
    uint64_t offs = 0;
    void vt_write(std::span<const uint8_t> b) override {
        bytes += b.size();
        ++writes;
    }
    void allow_column_switching_off() override { ++offs; }
    bool allow_column_switching_on() override { return false; }
};

// args: 0 mixed, 1 SGR per cell, 2 editor session.
const std::string &stream(int which) {
    static const std::string mixed = workload_vt::mixedLines(kStreamBytes);
    static const std::string sgr = workload_vt::sgr256(kStreamBytes);
    static const std::string editor = workload_vt::editorSession(kStreamBytes);
    return which == 0 ? mixed : which == 1 ? sgr : editor;
}

template <bool kFast> void BM_Guard(benchmark::State &st) {
    const std::string &data = stream(static_cast<int>(st.range(0)));
    uint64_t writes = 0;
    for (auto _ : st) {
        DeccolmGuard guard;
        CountingSink sink;
        for (size_t at = 0; at < data.size(); at += kChunkBytes) {
            const std::string_view chunk(data.data() + at, std::min(kChunkBytes, data.size() - at));
            if constexpr (kFast)
                guard.write(chunk, sink);
            else
                guard.write_bytewise(chunk, sink);
        }
        benchmark::DoNotOptimize(sink.bytes);
        writes = sink.writes;
    }
    const double bytes = double(data.size()) * double(st.iterations());
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
    st.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    st.counters["writes"] = double(writes);
}

void BM_GuardFast(benchmark::State &st) { BM_Guard<true>(st); }
void BM_GuardBytewise(benchmark::State &st) { BM_Guard<false>(st); }

BENCHMARK(BM_GuardFast)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuardBytewise)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
