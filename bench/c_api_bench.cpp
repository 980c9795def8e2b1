// The cost of the C boundary: rezeded_terminal_vt_write against the same
// engine driven from C++ (a stream, its handler and a terminal made with the
// same options) and libvterm's screen layer, on the workload_vt generators in
// 16 KiB writes at 160x50 and 80x24, in two configurations:
// - "default": a terminal as rezeded_terminal_new makes it;
// - "screen_model": as the screen model sets one up (history of 5,750 rows
//   with no byte limit, no image storage, grapheme clustering on, the
//   continuation tracked up to 65,536 bytes).
// Plus the cost of one 1-byte write through each path.
//
// Floor: the C boundary adds at most 5 % on every workload.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "bench_util.h"
#include "handler/stream_terminal.h"
#include "rezeded.h"
#include "stream/stream.h"
#include "terminal/terminal.h"
#include "terminal_options.h"
#include "workload_vt.h"

#if defined(VD_HAVE_VTERM)
#include "vterm_peer.h"
#endif

namespace {

using terminal::Terminal;
using terminal::stream_terminal::Handler;

// Each workload is generated once and fed in equal writes to a terminal behind the C interface, to
// one driven directly from C++ and, where built in, to libvterm. openC and openCpp must arrive at
// the same settings, since a difference between them would be read as the cost of the boundary.
// main first runs the registered benchmarks and tabulates their medians, then calls paired for
// each combination, where both paths alternate within one loop, and last turns the one-byte rates
// into nanoseconds per write.
constexpr size_t kWriteBytes = 16 * 1024;
constexpr size_t kWorkloadBytes = 1024 * 1024;
constexpr uint64_t kScreenModelRows = 5'750;
constexpr uint64_t kScreenModelContinuation = 65'536;

struct Workload {
    // Serves as the cache key in bytesOf and as part of the benchmark name that main looks up
    // again, so it has to be unique.
    const char *name;
    std::string (*make)(size_t);
};

// Registered benchmarks keep pointers to these entries until they run, so the table needs static
// storage.
const Workload kWorkloads[] = {
    {"plain_ascii", workload_vt::plainAscii},
    {"utf8_cjk", workload_vt::cjkText},
    {"osc_mix", workload_vt::oscMix},
    {"cursor_motion", workload_vt::cursorMotion},
    {"sgr_256", workload_vt::sgr256},
    {"sgr_truecolor", workload_vt::sgrTruecolor},
    {"editor_session", workload_vt::editorSession},
};

enum class Config { standard, screen_model };
// The first value prints as "default", a word C++ reserves and the enumerator can't use. The text
// goes into the benchmark names and the lookup keys alike.
const char *configName(Config c) { return c == Config::standard ? "default" : "screen_model"; }

// Generates the bytes on first use and returns a reference into the cache. Adding to a std::map
// does not move its other entries, so references handed out earlier stay valid. Callers fetch the
// data before their timed loop, which keeps generation out of the figures.
const std::string &bytesOf(const Workload &w) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(w.name);
    if (it == cache.end()) it = cache.emplace(w.name, w.make(kWorkloadBytes)).first;
    return it->second;
}

// Calls `write` with a pointer and a length for each piece; the last one is shorter when the size
// is no multiple of kWriteBytes, and empty data causes no call. Being a template on the callable,
// it adds no indirect call of its own to either path.
void feed(auto &&write, const std::string &data) {
    for (size_t at = 0; at < data.size(); at += kWriteBytes)
        write(reinterpret_cast<const uint8_t *>(data.data()) + at,
              std::min(kWriteBytes, data.size() - at));
}

// --- Through the C interface ------------------------------------------------

RezededTerminal *openC(Config config, uint16_t cols, uint16_t rows) {
    RezededTerminal *t = nullptr;
    if (rezeded_terminal_new(nullptr, &t, cols, rows) != 0) std::abort();
    // These settings mirror the ones openCpp and prepare make for the same configuration; change
    // both sides together. The chain stops at the first call that fails, and the program aborts
    // rather than measure a terminal that is only partly set up.
    if (config == Config::screen_model) {
        const uint64_t image_limit = 0, rows_limit = kScreenModelRows;
        const uint64_t continuation = kScreenModelContinuation;
        RezededModeValue grapheme{2027, true};
        bool ok =
            rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, &image_limit) ==
                0 &&
            rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, nullptr) == 0 &&
            rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS, &rows_limit) == 0 &&
            rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &continuation) ==
                0 &&
            rezeded_terminal_set(t, REZEDED_TERMINAL_SET_MODE_DEFAULT, &grapheme) == 0;
        if (!ok) std::abort();
    }
    return t;
}

void cApi(benchmark::State &state, const Workload *w, Config config) {
    const std::string &data = bytesOf(*w);
    RezededTerminal *t = openC(config, uint16_t(state.range(0)), uint16_t(state.range(1)));
    auto write = [&](const uint8_t *p, size_t n) { rezeded_terminal_vt_write(t, p, n); };
    // One untimed pass, so that first-use costs such as growing the history fall outside the loop.
    // cpp does the same, which keeps the two comparable.
    feed(write, data);
    for (auto _ : state)
        feed(write, data);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    rezeded_terminal_free(t);
}

// --- The same engine from C++ --------------------------------------------------

Terminal openCpp(Config config, uint16_t cols, uint16_t rows) {
    // Starts from the options the C interface uses, then applies what openC sets through its
    // calls. The continuation limit is missing here because it belongs to the stream; prepare sets
    // it.
    Terminal::Options o = terminal_options::cOptions(cols, rows);
    if (config == Config::screen_model) {
        o.max_scrollback_bytes.reset();
        o.max_scrollback_rows = kScreenModelRows;
        o.image_limit = 0;
        o.default_modes |= terminal::mode_bit::kGraphemeCluster;
    }
    auto made = Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!made.ok()) std::abort();
    Terminal t = made.value();
    t.flags.setPromptRedraw(1);
    // The mode is put among the defaults above and is also switched on in the terminal that
    // already exists.
    if (config == Config::screen_model) t.setModeBit(terminal::mode_bit::kGraphemeCluster, true);
    return t;
}

// Sets `stream` up as the C interface runs its own: replies are built and
// dropped, as its write-pty effect does without a callback, and in the
// screen model's configuration the continuation is tracked too (the result).
bool prepare(terminal::stream::Stream<Handler> &stream, Config config) {
    stream.handler.effects.write_pty = [](Handler &, terminal::stream_terminal::Bytes) {};
    const bool track = config == Config::screen_model;
    if (track)
        stream.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(),
                                       kScreenModelContinuation);
    // On true, the caller must also pass each write to trackContinuation, after consumeInput and
    // with the same bytes. Leaving that out would spare the C++ side work and make the C side look
    // slower.
    return track;
}

void cpp(benchmark::State &state, const Workload *w, Config config) {
    const std::string &data = bytesOf(*w);
    Terminal t = openCpp(config, uint16_t(state.range(0)), uint16_t(state.range(1)));
    {
        // The stream works on `t`, so this scope ends its life before `t.deinit` below.
        terminal::stream::Stream<Handler> stream(t);
        const bool track = prepare(stream, config);
        auto write = [&](const uint8_t *p, size_t n) {
            const std::span<const uint8_t> bytes(p, n);
            stream.consumeInput(bytes);
            if (track) stream.trackContinuation(bytes);
        };
        feed(write, data);
        for (auto _ : state)
            feed(write, data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    t.deinit(lib::allocator::Allocator::cHeap());
}

#if defined(VD_HAVE_VTERM)
void vterm(benchmark::State &state, const Workload *w) {
    // libvterm has no counterpart to the two configurations, so main registers one run per
    // workload and prints its figure beside both.
    vterm_peer::screenThroughput(state, bytesOf(*w), kWriteBytes);
}
#endif

// --- One byte per write ----------------------------------------------------------

// Printable bytes with a line end now and then, so the cursor never parks.
const uint8_t kOneByteText[] = "the quick brown fox jumps over the lazy dog\r\n";
// Leaves out the terminating NUL: 43 characters plus CR and LF make 45, so the index runs from 0
// to 44 and then wraps to 0.
constexpr size_t kOneByteTextLen = sizeof kOneByteText - 1;

void cApiOneByte(benchmark::State &state, Config config) {
    RezededTerminal *t = openC(config, 80, 24);
    size_t i = 0;
    for (auto _ : state) {
        rezeded_terminal_vt_write(t, kOneByteText + i, 1);
        i = i + 1 == kOneByteTextLen ? 0 : i + 1;
    }
    // One byte per write: the rate is writes per second.
    state.SetBytesProcessed(int64_t(state.iterations()));
    rezeded_terminal_free(t);
}

void cppOneByte(benchmark::State &state, Config config) {
    Terminal t = openCpp(config, 80, 24);
    {
        terminal::stream::Stream<Handler> stream(t);
        const bool track = prepare(stream, config);
        size_t i = 0;
        for (auto _ : state) {
            const std::span<const uint8_t> b(kOneByteText + i, 1);
            // Same pair of calls as in the bulk path, here for a single byte, so the cost per call
            // dominates instead of the cost per byte.
            stream.consumeInput(b);
            if (track) stream.trackContinuation(b);
            i = i + 1 == kOneByteTextLen ? 0 : i + 1;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()));
    t.deinit(lib::allocator::Allocator::cHeap());
}

// --- Paired passes ------------------------------------------------------------

// The machine is shared: a run of one path after the other can land in
// different load. Each pass here feeds the workload once through the C
// interface and once through C++, back to back, timed in thread CPU time;
// the median of the per-pass ratios is the boundary's cost.
struct Paired {
    double c_mbps;
    double cpp_mbps;
    double ratio; // C speed over C++ speed
};

// Keeps both terminals alive side by side and returns the medians over `passes` rounds. At least
// one pass is needed: the median of no samples is 0, and the speeds are divided by it.
Paired paired(const Workload &w, Config config, uint16_t cols, uint16_t rows, int passes) {
    const std::string &data = bytesOf(w);
    RezededTerminal *ct = openC(config, cols, rows);
    Terminal t = openCpp(config, cols, rows);
    std::vector<double> c_ns, cpp_ns, ratios;
    {
        terminal::stream::Stream<Handler> stream(t);
        const bool track = prepare(stream, config);
        auto viaC = [&](const uint8_t *p, size_t n) { rezeded_terminal_vt_write(ct, p, n); };
        auto viaCpp = [&](const uint8_t *p, size_t n) {
            const std::span<const uint8_t> bytes(p, n);
            stream.consumeInput(bytes);
            if (track) stream.trackContinuation(bytes);
        };
        // Warms up both sides before the first timestamp, so neither pays for its first
        // allocations inside a measured pass.
        feed(viaC, data);
        feed(viaCpp, data);
        for (int i = 0; i < passes; ++i) {
            double t0 = bench_util::threadCpuNs();
            feed(viaC, data);
            // This reading closes the C span and opens the C++ one, so nothing runs untimed
            // between them. The clock covers the calling thread only.
            double t1 = bench_util::threadCpuNs();
            feed(viaCpp, data);
            double t2 = bench_util::threadCpuNs();
            c_ns.push_back(t1 - t0);
            cpp_ns.push_back(t2 - t1);
            // Time is the inverse of speed, so C++ time over C time gives C speed over C++ speed:
            // 10 ms through C and 9.5 ms through C++ make 0.95.
            ratios.push_back((t2 - t1) / (t1 - t0));
        }
    }
    t.deinit(lib::allocator::Allocator::cHeap());
    rezeded_terminal_free(ct);
    const double mb = double(data.size()) / 1e6;
    // Bytes in millions over seconds. The last field is the median of the ratios, not the ratio of
    // the two medians, so it can differ slightly from what the printed speeds suggest.
    return {mb / (bench_util::median(c_ns) / 1e9), mb / (bench_util::median(cpp_ns) / 1e9),
            bench_util::median(ratios)};
}

const std::pair<int, int> kSizes[] = {{160, 50}, {80, 24}};
const Config kConfigs[] = {Config::standard, Config::screen_model};

} // namespace

int main(int argc, char **argv) {
    auto sized = [](benchmark::internal::Benchmark *b) {
        for (auto [c, r] : kSizes)
            b->Args({c, r});
        // These names shape the argument part of each run's key, "cols:160/rows:50", which main
        // rebuilds by hand for its table. Renaming one here alone would make the lookups miss and
        // the rows vanish.
        b->ArgNames({"cols", "rows"})->Unit(benchmark::kMillisecond);
        b->Repetitions(5)->ReportAggregatesOnly(true);
    };
    // Iterates by reference because `&w` is stored with the benchmark: it must point into
    // kWorkloads, not at a loop copy that is gone when the run starts.
    for (const Workload &w : kWorkloads) {
        for (Config config : kConfigs) {
            const std::string suffix = std::string(configName(config)) + "/" + w.name;
            benchmark::RegisterBenchmark(("c_api/" + suffix).c_str(), cApi, &w, config)
                ->Apply(sized);
            benchmark::RegisterBenchmark(("cpp/" + suffix).c_str(), cpp, &w, config)->Apply(sized);
        }
#if defined(VD_HAVE_VTERM)
        benchmark::RegisterBenchmark((std::string("vterm_screen/") + w.name).c_str(), vterm, &w)
            ->Apply(sized);
#endif
    }
    for (Config config : kConfigs) {
        benchmark::RegisterBenchmark((std::string("c_api_1byte/") + configName(config)).c_str(),
                                     cApiOneByte, config)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark((std::string("cpp_1byte/") + configName(config)).c_str(),
                                     cppOneByte, config)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }

    benchmark::Initialize(&argc, argv);
    // Keys include the arguments, since both sizes share one function name and the second would
    // otherwise overwrite the first.
    bench_report::RateReporter reporter({{"bytes_per_second"}, true, false});
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto rate = [&](const std::string &name) {
        auto it = reporter.rates.find(name);
        // Gives -1 for a benchmark that did not run, which callers can tell from a real rate;
        // others come back in millions per second.
        return it == reporter.rates.end() ? -1.0 : it->second / 1e6;
    };
    std::printf("\n%-16s %-13s %8s %10s %10s %8s %10s %8s\n", "medians of 5, MB/s", "config",
                "size", "C", "C++", "C/C++", "libvterm", "C/vterm");
    for (const Workload &w : kWorkloads) {
        for (Config config : kConfigs) {
            for (auto [c, r] : kSizes) {
                const std::string args = "cols:" + std::to_string(c) + "/rows:" + std::to_string(r);
                const std::string suffix =
                    std::string(configName(config)) + "/" + w.name + "/" + args;
                const double via_c = rate("c_api/" + suffix);
                const double via_cpp = rate("cpp/" + suffix);
                const double peer = rate(std::string("vterm_screen/") + w.name + "/" + args);
                // A row needs both engine paths. A missing libvterm figure does not drop it: that
                // prints as -1.0 with a ratio of 0.
                if (via_c <= 0 || via_cpp <= 0) continue;
                // The mark appears when C falls under 95 % of C++: 189 against 200 MB/s is 0.945
                // and gets it.
                std::printf("%-16s %-13s %8s %10.1f %10.1f %7.3f %10.1f %7.2fx%s\n", w.name,
                            configName(config),
                            (std::to_string(c) + "x" + std::to_string(r)).c_str(), via_c, via_cpp,
                            via_c / via_cpp, peer, peer > 0 ? via_c / peer : 0.0,
                            via_c < 0.95 * via_cpp ? "  below the 5 % floor" : "");
            }
        }
    }
    std::printf("\n%-16s %-13s %8s %10s %10s %12s\n", "paired, 21 passes", "config", "size",
                "C MB/s", "C++ MB/s", "C/C++ median");
    for (const Workload &w : kWorkloads) {
        for (Config config : kConfigs) {
            for (auto [c, r] : kSizes) {
                // Runs outside the harness, so a benchmark filter does not shorten this table: 7
                // workloads, 2 configurations and 2 sizes make 28 rows. With 21 passes, an odd
                // number, the median is the true middle sample.
                const Paired p = paired(w, config, uint16_t(c), uint16_t(r), 21);
                std::printf("%-16s %-13s %8s %10.1f %10.1f %12.3f%s\n", w.name, configName(config),
                            (std::to_string(c) + "x" + std::to_string(r)).c_str(), p.c_mbps,
                            p.cpp_mbps, p.ratio, p.ratio < 0.95 ? "  below the 5 % floor" : "");
            }
        }
    }
    std::printf("\n%-30s %10s %10s\n", "1-byte write, medians of 5", "C ns", "C++ ns");
    for (Config config : kConfigs) {
        // Benchmarks without arguments are keyed with an empty argument part.
        const double c_rate = rate(std::string("c_api_1byte/") + configName(config) + "/");
        const double cpp_rate = rate(std::string("cpp_1byte/") + configName(config) + "/");
        if (c_rate <= 0 || cpp_rate <= 0) continue;
        // The rates are in millions of writes per second, so 1e3 over the rate is nanoseconds per
        // write: 50 million a second make 20 ns.
        std::printf("%-30s %10.1f %10.1f\n", configName(config), 1e3 / c_rate, 1e3 / cpp_rate);
    }
    benchmark::Shutdown();
    return 0;
}
