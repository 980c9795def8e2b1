// The numbering's write path and its reads.
//
// Write: 100 MB of the mixed stream (80-column lines, SGR in about one line
// in four) in 16 KiB chunks through the DECCOLM guard and `Lines::write`
// with the numbering placed, without waits and with eight pending waits
// searched after every chunk; against a bare `rezeded_terminal_vt_write` of
// the same chunks and a pseudo-terminal's raw rate (slave writes, master
// reads), measured in the same run. Floors: at least the raw rate, at most
// 20 % over the bare write. Beside them the guarded write alone
// (`Terminal::write` with nothing numbered): the model thread's whole work
// per chunk while no client has asked for lines.
//
// Read: `Lines::read` of the last 100 lines and of every line on a full
// history (5,750 + 24 rows, 80 columns). Ceilings: 0.5 ms and 5 ms.
#include "bench_report.h"
#include "screen_model/lines.h"
#include "screen_model/terminal.h"
#include "workload_vt.h"

#include <rezeded.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using screen_model::lines::Lines;
using screen_model::terminal::Terminal;

constexpr size_t kStreamBytes = 100'000'000;
constexpr size_t kChunkBytes = 16'384;

const std::string &stream() {
    static const std::string mixed = workload_vt::mixedLines(kStreamBytes);
    return mixed;
}

template <typename F> void each_chunk(const std::string &data, F &&f) {
    for (size_t at = 0; at < data.size(); at += kChunkBytes)
        f(std::string_view(data.data() + at, std::min(kChunkBytes, data.size() - at)));
}

void rate(benchmark::State &st, size_t bytes_per_iteration) {
    const double bytes = double(bytes_per_iteration) * double(st.iterations());
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
    st.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// The pseudo-terminal's own rate: one thread writes the stream to the
// slave in raw mode, this one reads it from the master.
void BM_PtyRaw(benchmark::State &st) {
    const std::string &data = stream();
    for (auto _ : st) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            st.SkipWithError("no pseudo-terminal");
            return;
        }
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            ::close(master);
            st.SkipWithError("no pseudo-terminal slave");
            return;
        }
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        std::thread writer([&] {
            each_chunk(data, [&](std::string_view chunk) {
                size_t done = 0;
                while (done < chunk.size()) {
                    const ssize_t n = ::write(slave, chunk.data() + done, chunk.size() - done);
                    if (n <= 0) return;
                    done += size_t(n);
                }
            });
        });
        std::vector<char> buf(65'536);
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(master, buf.data(), buf.size());
            if (n <= 0) break;
            got += size_t(n);
        }
        writer.join();
        ::close(slave);
        ::close(master);
        if (got != data.size()) st.SkipWithError("short read from the master");
    }
    rate(st, data.size());
}

Terminal model_terminal() {
    auto t = Terminal::create(80, 24);
    if (!t) std::abort();
    return std::move(*t);
}

void BM_BareWrite(benchmark::State &st) {
    const std::string &data = stream();
    for (auto _ : st) {
        st.PauseTiming();
        Terminal t = model_terminal();
        st.ResumeTiming();
        each_chunk(data, [&](std::string_view chunk) {
            rezeded_terminal_vt_write(t.handle(), reinterpret_cast<const uint8_t *>(chunk.data()),
                                      chunk.size());
        });
        st.PauseTiming();
        { Terminal drop = std::move(t); }
        st.ResumeTiming();
    }
    rate(st, data.size());
}

// The model thread's write while nothing is numbered: the guard, then the
// engine.
void BM_GuardedWrite(benchmark::State &st) {
    const std::string &data = stream();
    for (auto _ : st) {
        st.PauseTiming();
        Terminal t = model_terminal();
        st.ResumeTiming();
        each_chunk(data, [&](std::string_view chunk) { t.write(chunk); });
        st.PauseTiming();
        { Terminal drop = std::move(t); }
        st.ResumeTiming();
    }
    rate(st, data.size());
}

class NeverSink final : public screen_model::lines::WaitSink {
  public:
    bool pending(uint64_t) override { return true; }
    void answer(uint64_t, screen_model::lines::WaitOutcome) override { std::abort(); }
};

// arg: pending waits (searched after every chunk when there are some).
void BM_LinesWrite(benchmark::State &st) {
    const std::string &data = stream();
    const int waits = static_cast<int>(st.range(0));
    auto sink = std::make_shared<NeverSink>();
    for (auto _ : st) {
        st.PauseTiming();
        Terminal t = model_terminal();
        Lines lines;
        lines.place(t, false);
        for (int i = 0; i < waits; ++i) {
            screen_model::lines::WaitRequest r;
            r.sink = sink;
            r.id = uint64_t(i);
            r.needle = "needle that never shows " + std::to_string(i);
            lines.add_wait(t, std::move(r));
        }
        st.ResumeTiming();
        each_chunk(data, [&](std::string_view chunk) {
            lines.write(t, chunk);
            if (waits > 0 && lines.search_needed()) lines.search_waits(t);
        });
        st.PauseTiming();
        if (static_cast<int>(lines.wait_count()) != waits) st.SkipWithError("a wait was lost");
        { Terminal drop = std::move(t); }
        st.ResumeTiming();
    }
    rate(st, data.size());
}

// A model with a full history: 5,750 scrollback rows and 24 on the screen.
struct FullHistory {
    Terminal t = model_terminal();
    Lines lines;
    uint64_t line_count = 0;
    FullHistory() {
        lines.place(t, false);
        lines.write(t, workload_vt::mixedLines(2'000'000));
        auto all = lines.read(t, UINT64_MAX, std::nullopt);
        if (!all) std::abort();
        line_count = all->end - all->first;
    }
};

FullHistory &full_history() {
    static FullHistory *h = new FullHistory();
    return *h;
}

// arg: lines read (0: all).
void BM_LinesRead(benchmark::State &st) {
    FullHistory &h = full_history();
    const uint64_t limit = st.range(0) == 0 ? UINT64_MAX : uint64_t(st.range(0));
    size_t got = 0;
    for (auto _ : st) {
        auto r = h.lines.read(h.t, limit, std::nullopt);
        if (!r) {
            st.SkipWithError("read failed");
            return;
        }
        got = r->lines.size();
        benchmark::DoNotOptimize(r->lines.data());
    }
    st.counters["lines"] = double(got);
    auto total = h.t.total_rows();
    st.counters["rows"] = total ? double(*total) : 0.0;
}

// ---- paired passes ----

// The machine is shared: runs of one path after another land in different
// load. Each pass feeds the stream bare, numbered and numbered with eight
// waits back to back, each into a fresh terminal, timed in thread CPU time;
// the medians of the per-pass ratios are the numbering's cost.
double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Thread CPU nanoseconds of one pass; -1 when a wait was lost. `waits`
// below 0: nothing numbered, -1 the bare engine write, -2 the guarded one.
double timed_pass(int waits) {
    const std::string &data = stream();
    auto sink = std::make_shared<NeverSink>();
    Terminal t = model_terminal();
    Lines lines;
    if (waits >= 0) {
        lines.place(t, false);
        for (int i = 0; i < waits; ++i) {
            screen_model::lines::WaitRequest r;
            r.sink = sink;
            r.id = uint64_t(i);
            r.needle = "needle that never shows " + std::to_string(i);
            lines.add_wait(t, std::move(r));
        }
    }
    const double t0 = thread_cpu_ns();
    if (waits == -1) {
        each_chunk(data, [&](std::string_view chunk) {
            rezeded_terminal_vt_write(t.handle(), reinterpret_cast<const uint8_t *>(chunk.data()),
                                      chunk.size());
        });
    } else if (waits < 0) {
        each_chunk(data, [&](std::string_view chunk) { t.write(chunk); });
    } else {
        each_chunk(data, [&](std::string_view chunk) {
            lines.write(t, chunk);
            if (waits > 0 && lines.search_needed()) lines.search_waits(t);
        });
    }
    const double t1 = thread_cpu_ns();
    if (waits > 0 && static_cast<int>(lines.wait_count()) != waits) return -1;
    return t1 - t0;
}

void paired(int passes) {
    std::vector<double> bare, guarded, numbered, waited, r_guarded, r_numbered, r_waited;
    for (int i = 0; i < passes; ++i) {
        const double b = timed_pass(-1);
        const double g = timed_pass(-2);
        const double n = timed_pass(0);
        const double w = timed_pass(8);
        if (b <= 0 || g <= 0 || n <= 0 || w <= 0) {
            std::printf("paired pass %d failed (a wait was lost)\n", i);
            return;
        }
        bare.push_back(b);
        guarded.push_back(g);
        r_guarded.push_back(g / b);
        numbered.push_back(n);
        waited.push_back(w);
        r_numbered.push_back(n / b);
        r_waited.push_back(w / b);
    }
    const double mb = double(stream().size()) / 1e6;
    auto mbps = [&](const std::vector<double> &ns) { return mb / (median(ns) / 1e9); };
    std::printf("\npaired, %d passes, thread CPU time (medians):\n", passes);
    std::printf("  bare rezeded write         %8.1f MB/s\n", mbps(bare));
    std::printf("  guarded write, unnumbered  %8.1f MB/s  time over bare %+6.1f %%\n",
                mbps(guarded), (median(r_guarded) - 1.0) * 100.0);
    std::printf("  Lines::write, no waits     %8.1f MB/s  time over bare %+6.1f %%%s\n",
                mbps(numbered), (median(r_numbered) - 1.0) * 100.0,
                median(r_numbered) > 1.2 ? "  above the 20 % ceiling" : "");
    std::printf("  Lines::write, 8 waits      %8.1f MB/s  time over bare %+6.1f %%\n", mbps(waited),
                (median(r_waited) - 1.0) * 100.0);
}

BENCHMARK(BM_PtyRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_BareWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_GuardedWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_LinesWrite)
    ->Arg(0)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_LinesRead)->Arg(100)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5);

} // namespace

int main(int argc, char **argv) {
    // --paired_passes=N: paired passes after the benchmarks (0: none).
    int passes = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--paired_passes=")) {
            passes = std::atoi(argv[i] + 16);
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter rates({{"MB_per_s"}, true});
    bench_report::TimeReporter times;
    benchmark::RunSpecifiedBenchmarks(&rates);
    const double pty = rates.rates["BM_PtyRaw/"];
    const double bare = rates.rates["BM_BareWrite/"];
    std::printf("\nmedians of 5 runs (MB/s):\n");
    std::printf("  pty raw rate               %8.1f\n", pty);
    std::printf("  bare rezeded write         %8.1f\n", bare);
    for (const char *name : {"BM_GuardedWrite/", "BM_LinesWrite/0", "BM_LinesWrite/8"}) {
        const double r = rates.rates[name];
        if (r <= 0 || bare <= 0) continue;
        std::printf("  %-26s %8.1f  time over bare %+6.1f %%  vs pty %.2fx\n", name, r,
                    (bare / r - 1.0) * 100.0, pty > 0 ? r / pty : 0.0);
    }
    if (passes > 0) paired(passes);
    benchmark::Shutdown();
    (void)times;
    return 0;
}
