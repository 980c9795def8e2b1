// The Unicode lookups every non-Latin-1 code point of a print path makes: the
// three-read property lookup and the one-read break step, over text mixes
// that agents write (CJK prose, emoji with selectors and joiners, Latin with
// combining marks, Devanagari conjuncts). Reported as lookups/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "terminal/unicode.h"

namespace {

// Code points a print path looks up (above U+00FF), drawn from a few
// scripts, so the lookups touch several stage-2 blocks as real text does.
std::vector<uint32_t> mixedText(size_t n) {
    const std::vector<uint32_t> pools[] = {
        {0x4E00, 0x4E8C, 0x6587, 0x5B57, 0x3042, 0x30AB, 0xAC00, 0xD55C},      // CJK and Hangul
        {0x1F600, 0xFE0F, 0x200D, 0x1F468, 0x1F3FB, 0x2764, 0x1F1E6, 0x1F1EA}, // emoji
        {0x0301, 0x0308, 0x0153, 0x0107, 0x1EBD, 0x0103, 0x0161, 0x017E},      // Latin
        {0x0915, 0x094D, 0x0937, 0x093F, 0x0928, 0x0926, 0x0940, 0x0902},      // Devanagari
    };
    std::mt19937 rng(20);
    std::vector<uint32_t> out;
    out.reserve(n);
    while (out.size() < n) {
        const auto &pool = pools[rng() % 4];
        for (int run = 1 + int(rng() % 12); run > 0 && out.size() < n; --run)
            out.push_back(pool[rng() % pool.size()]);
    }
    return out;
}

void BM_PropertyLookup(benchmark::State &state) {
    const std::vector<uint32_t> text = mixedText(4096);
    for (auto _ : state) {
        uint32_t acc = 0;
        for (const uint32_t cp : text)
            acc += unicode::props::get(cp);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.SetLabel("lookups");
}
BENCHMARK(BM_PropertyLookup);

// One property lookup and one break step per code point, as a cluster walk
// does: the state carried from pair to pair.
void BM_BreakStep(benchmark::State &state) {
    const std::vector<uint32_t> text = mixedText(4096);
    for (auto _ : state) {
        uint8_t st = unicode::grapheme::kStartState;
        uint16_t last = unicode::props::get(text[0]);
        uint32_t boundaries = 0;
        for (size_t i = 1; i < text.size(); ++i) {
            const uint16_t word = unicode::props::get(text[i]);
            boundaries += unicode::grapheme::step(st, last, word);
            last = word;
        }
        benchmark::DoNotOptimize(boundaries);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size() - 1));
    state.SetLabel("pairs");
}
BENCHMARK(BM_BreakStep);

// The question the run paths ask of each new code point: does it break from
// the one before it in state 0 (both looked up).
void BM_BreaksFrom(benchmark::State &state) {
    const std::vector<uint32_t> text = mixedText(4096);
    for (auto _ : state) {
        uint32_t boundaries = 0;
        for (size_t i = 1; i < text.size(); ++i)
            boundaries += unicode::grapheme::breaksFrom(text[i - 1], text[i]);
        benchmark::DoNotOptimize(boundaries);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size() - 1));
    state.SetLabel("pairs");
}
BENCHMARK(BM_BreaksFrom);

} // namespace

BENCHMARK_MAIN();
