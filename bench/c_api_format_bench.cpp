// rezeded_formatter_format_alloc over a terminal holding the screen model's
// full history (5,750 rows) against the engine's formatter called directly
// on the same terminal: what the C boundary (the object, its option
// mapping, the selection check and the exact-length hand-over) costs on top
// of the rendering. Plain text as the screen model reads lines, VT with
// every extra as a repaint renders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/handle.h"
#include "formatter/terminal_formatter.h"
#include "lib/writer.h"
#include "rezeded.h"
#include "workload_vt.h"

namespace {

constexpr uint64_t kHistoryRows = 5750;

struct Shape {
    uint16_t cols, rows;
};

// A terminal configured as the screen model configures its own, filled with
// mixed lines until the history is at its row limit. One per shape, shared
// by both sides, so they format the same pages at the same addresses.
RezededTerminal *makeHistoryTerminal(Shape shape) {
    RezededTerminal *t = nullptr;
    if (rezeded_terminal_new(nullptr, &t, shape.cols, shape.rows) != 0) std::abort();
    const uint64_t no_byte_limit = UINT64_MAX, rows = kHistoryRows, tracking = 65536;
    if (rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, &no_byte_limit) != 0 ||
        rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS, &rows) != 0 ||
        rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &tracking) != 0)
        std::abort();
    const std::string chunk = workload_vt::mixedLines(256 * 1024);
    uint64_t history = 0;
    for (int i = 0; i < 64 && history + 200 < kHistoryRows; ++i) {
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size());
        rezeded_terminal_get(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS, &history);
    }
    return t;
}

std::map<std::pair<uint16_t, uint16_t>, RezededTerminal *> &terminals() {
    static std::map<std::pair<uint16_t, uint16_t>, RezededTerminal *> all;
    return all;
}

RezededTerminal *historyTerminal(Shape shape) {
    RezededTerminal *&t = terminals()[{shape.cols, shape.rows}];
    if (!t) t = makeHistoryTerminal(shape);
    return t;
}

struct Format {
    uint32_t format;
    uint32_t extras;
    bool join;
    bool trim;
};
constexpr Format kPlain{REZEDED_FORMAT_PLAIN, 0, true, true};
constexpr Format kVt{REZEDED_FORMAT_VT, REZEDED_EXTRA_ALL, false, false};

// A C formatter over `t` with `fmt`'s options.
RezededFormatter *cFormatter(RezededTerminal *t, Format fmt) {
    RezededFormatter *f = nullptr;
    if (rezeded_formatter_terminal_new(nullptr, &f, t) != 0) std::abort();
    const uint8_t join = fmt.join, trim = fmt.trim;
    rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, &fmt.format);
    rezeded_formatter_set(f, REZEDED_FORMATTER_JOIN_SOFT_WRAPS, &join);
    rezeded_formatter_set(f, REZEDED_FORMATTER_TRIM_TRAILING_SPACES, &trim);
    rezeded_formatter_set(f, REZEDED_FORMATTER_EXTRAS, &fmt.extras);
    return f;
}

// The engine's formatter over the same terminal with the same options.
void setUpEngine(terminal::formatter::TerminalFormatter &tf, RezededTerminal *t, Format fmt) {
    tf.terminal = t->term;
    tf.options.output_format = static_cast<terminal::formatter::OutputFormat>(fmt.format);
    tf.options.join_soft_wraps = fmt.join;
    tf.options.trim_trailing_spaces = fmt.trim;
    tf.extras = static_cast<uint16_t>(fmt.extras);
}

// One format through the C object into a fresh buffer, freed again; the
// bytes it made.
size_t formatC(RezededFormatter *f) {
    uint8_t *buf = nullptr;
    size_t len = 0;
    if (rezeded_formatter_format_alloc(f, nullptr, &buf, &len) != 0) std::abort();
    benchmark::DoNotOptimize(buf);
    rezeded_free(nullptr, buf, len);
    return len;
}

// One format through the engine's formatter and writer alone.
size_t formatEngine(const terminal::formatter::TerminalFormatter &tf) {
    lib::AllocatingWriter w{lib::allocator::Allocator::cHeap()};
    if (!tf.format(w).ok()) std::abort();
    auto owned = w.toOwnedSlice();
    if (!owned.ok()) std::abort();
    benchmark::DoNotOptimize(owned->ptr);
    std::free(owned->ptr);
    return owned->len;
}

void BM_CInterface(benchmark::State &state, Shape shape, Format fmt) {
    RezededTerminal *t = historyTerminal(shape);
    RezededFormatter *f = cFormatter(t, fmt);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = formatC(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["out_bytes"] = static_cast<double>(bytes);
    rezeded_formatter_free(f);
}

// The same rendering through the engine's formatter and writer, with no C
// object around them.
void BM_Engine(benchmark::State &state, Shape shape, Format fmt) {
    RezededTerminal *t = historyTerminal(shape);
    terminal::formatter::TerminalFormatter tf;
    setUpEngine(tf, t, fmt);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = formatEngine(tf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["out_bytes"] = static_cast<double>(bytes);
}

// One C format and one engine format back to back, `passes` times, on the
// same terminal: each pair sees the same load, so the median of the pairs'
// ratios holds up on a busy machine where separate runs drift apart.
double pairedRatio(Shape shape, Format fmt, int passes) {
    RezededTerminal *t = historyTerminal(shape);
    RezededFormatter *f = cFormatter(t, fmt);
    terminal::formatter::TerminalFormatter tf;
    setUpEngine(tf, t, fmt);
    auto viaC = [&] { formatC(f); };
    auto viaEngine = [&] { formatEngine(tf); };
    viaC();
    viaEngine();
    std::vector<double> ratios;
    for (int i = 0; i < passes; ++i) {
        // Alternate which side goes first, so neither always finds the
        // caches the other left.
        const double t0 = bench_util::threadCpuNs();
        if (i % 2)
            viaEngine();
        else
            viaC();
        const double t1 = bench_util::threadCpuNs();
        if (i % 2)
            viaC();
        else
            viaEngine();
        const double t2 = bench_util::threadCpuNs();
        ratios.push_back(i % 2 ? (t2 - t1) / (t1 - t0) : (t1 - t0) / (t2 - t1));
    }
    rezeded_formatter_free(f);
    return bench_util::median(ratios);
}

// The median CPU time per format of each repeated benchmark, in
// nanoseconds: on a shared machine the wall time of one process also
// measures its neighbours.
class CpuTimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            medians[r.run_name.str()] = r.GetAdjustedCPUTime() * 1e6; // reported in ms
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char **argv) {
    const Shape shapes[] = {{80, 24}, {160, 50}};
    const std::pair<const char *, Format> formats[] = {{"plain", kPlain}, {"vt", kVt}};
    for (const Shape shape : shapes) {
        const std::string size = std::to_string(shape.cols) + "x" + std::to_string(shape.rows);
        for (const auto &[name, fmt] : formats) {
            benchmark::RegisterBenchmark(
                ("format_alloc/c/" + std::string(name) + "/" + size).c_str(), BM_CInterface, shape,
                fmt)
                ->Repetitions(15)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(
                ("format_alloc/engine/" + std::string(name) + "/" + size).c_str(), BM_Engine, shape,
                fmt)
                ->Repetitions(15)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
        }
    }

    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto median = [&](const std::string &name) -> double {
        for (const auto &[run, ns] : reporter.medians)
            if (run == name || run.rfind(name + "/", 0) == 0) return ns;
        return -1;
    };
    std::printf("\n%-34s %12s %12s %10s\n", "CPU medians of 15 runs, 5,750 rows", "C interface",
                "engine", "C/engine");
    for (const Shape shape : shapes) {
        const std::string size = std::to_string(shape.cols) + "x" + std::to_string(shape.rows);
        for (const auto &[name, fmt] : formats) {
            const std::string what = std::string(name) + "/" + size;
            const double c = median("format_alloc/c/" + what);
            const double e = median("format_alloc/engine/" + what);
            if (c < 0 || e < 0) continue;
            std::printf("%-34s %9.2f ms %9.2f ms %10.3f\n", what.c_str(), c / 1e6, e / 1e6, c / e);
        }
    }
    std::printf("\n%-34s %10s\n", "paired, 41 passes", "C/engine");
    for (const Shape shape : shapes) {
        const std::string size = std::to_string(shape.cols) + "x" + std::to_string(shape.rows);
        for (const auto &[name, fmt] : formats) {
            const double r = pairedRatio(shape, fmt, 41);
            std::printf("%-34s %10.3f%s\n", (std::string(name) + "/" + size).c_str(), r,
                        r > 1.10 ? "  above the 10 % ceiling" : "");
        }
    }
    for (auto &[shape, t] : terminals())
        rezeded_terminal_free(t);
    return 0;
}
