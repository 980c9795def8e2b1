// Screen captures of an 80-column terminal: the text (take on the model
// thread, then finish on the reader's) and the repaint (the same two
// halves), with no history, a full 5,750-row history and 100,000 rows of
// history (the row limit raised on the terminal for this benchmark only);
// and the alternate-screen repaint over a full primary history, with the
// model thread's half and the reader's half timed apart.
//
// Floors: text of 5,774 lines <= 3.6 ms, of 100,000 <= 45 ms; primary
// repaint of 5,774 lines <= 7.3 ms; alternate repaint <= 20 ms, of which
// <= 10 ms on the model thread.
#include "screen_model/capture.h"
#include "screen_model/terminal.h"

#include <rezeded.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using screen_model::terminal::Terminal;
using Clock = std::chrono::steady_clock;

// `lines` lines of shell-like output, every fourth with colours.
Terminal filled(uint64_t lines, bool alternate) {
    Terminal t = std::move(*Terminal::create(80, 24));
    const uint64_t rows = lines + 24;
    (void)rezeded_terminal_set(t.handle(), REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS, &rows);
    std::string chunk;
    for (uint64_t i = 0; i < lines; ++i) {
        if (i % 4 == 0)
            chunk += "\x1b[1;32muser@host\x1b[0m:\x1b[34m~/src\x1b[0m$ make -j3 target_" +
                     std::to_string(i) + "\r\n";
        else
            chunk += "compiling module " + std::to_string(i) +
                     " of the project with the usual flags and options\r\n";
        if (chunk.size() > 65'536) {
            t.write(chunk);
            chunk.clear();
        }
    }
    t.write(chunk);
    if (alternate) {
        std::string screen = "\x1b[?1049h\x1b[H\x1b[2J";
        for (int r = 1; r <= 23; ++r)
            screen += "\x1b[" + std::to_string(r) + ";1H\x1b[7m" + std::to_string(r) +
                      "\x1b[0m editor text of row " + std::to_string(r);
        t.write(screen);
    }
    return t;
}

void BM_Text(benchmark::State &state) {
    Terminal t = filled(static_cast<uint64_t>(state.range(0)), false);
    size_t bytes = 0;
    for (auto _ : state) {
        auto taken = screen_model::text::take(t, 1, 1);
        auto f = screen_model::text::FormattedText::finish(std::move(*taken),
                                                           screen_model::text::kNoLimit);
        bytes = f.text.size();
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_Text)->Arg(0)->Arg(5'750)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Repaint(benchmark::State &state) {
    Terminal t = filled(static_cast<uint64_t>(state.range(0)), false);
    size_t bytes = 0;
    for (auto _ : state) {
        auto taken = screen_model::snapshot::take(t, 1, 1);
        auto f = screen_model::snapshot::Formatted::finish(std::move(*taken));
        bytes = f->repaint.size();
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_Repaint)->Arg(0)->Arg(5'750)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Manual time is the whole repaint; "thread_ms" the model thread's half.
void BM_AlternateRepaint(benchmark::State &state) {
    Terminal t = filled(5'750, true);
    double thread_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto taken = screen_model::snapshot::take(t, 1, 1);
        const auto t1 = Clock::now();
        auto f = screen_model::snapshot::Formatted::finish(std::move(*taken));
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(f);
        thread_s += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    state.counters["thread_ms"] = 1e3 * thread_s / double(state.iterations());
}
BENCHMARK(BM_AlternateRepaint)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
