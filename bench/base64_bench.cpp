// Base64 throughput: encoding 16 KiB PTY chunks and 4 KiB stderr chunks,
// and the strict decoding of a 64 KiB PTY input.
#include "base/base64.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

std::string random_bytes(std::size_t n) {
    std::mt19937 rng(1);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(rng());
    return s;
}

void BM_Encode(benchmark::State &state) {
    const std::string bytes = random_bytes(std::size_t(state.range(0)));
    std::string out;
    for (auto _ : state) {
        out.clear();
        base64::encode_into(
            out, std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_DecodePtyInput(benchmark::State &state) {
    const std::string text = base64::encode(random_bytes(std::size_t(state.range(0))));
    for (auto _ : state) {
        auto bytes = base64::decode(text);
        if (!bytes) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bytes);
    }
    // Throughput counted in base64 text consumed.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_Encode)->Arg(4096)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_DecodePtyInput)->Arg(64)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
