// The whole input path: the stream, its handler and a terminal set up as
// the screen model sets it (5,750 history rows, grapheme clustering DEC 2027
// on), fed the workload_vt generators in 16 KiB writes at 160x50 and 80x24,
// against libvterm's screen layer (damage merged by scroll into a callback
// that does nothing, history lines discarded, alternate screen on) on the
// same bytes in the same run.
//
// Floors: plain ASCII at least 300 MB/s at both sizes; plain ASCII, CJK,
// cursor motion, SGR 256-colour, SGR truecolour and the editor session at
// least 5x libvterm's screen layer. "sgr_unchanged" repeats CSI 1 m while
// bold is already set: the handler folds it and commits nothing, so it is
// reported beside the SGR workloads that change the style.
//
// "random_bytes" is 50 MB of uniformly random bytes from a fixed seed, as a
// `cat` of a binary file prints them: invalid UTF-8, C0 and C1 controls and
// now and then a stray sequence acting on the whole history. It is too big
// to stay in cache, as such output is. Floor: at least 2x libvterm's screen
// layer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "handler/stream_terminal.h"
#include "stream/stream.h"
#include "terminal/terminal.h"
#include "workload_vt.h"

#if defined(VD_HAVE_VTERM)
#include "vterm_peer.h"
#endif

namespace {

using terminal::Terminal;
using terminal::stream_terminal::Handler;

constexpr size_t kWriteBytes = 16 * 1024;
// As in the stream benchmark: bytes a PTY read just wrote are hot in cache.
constexpr size_t kWorkloadBytes = 1024 * 1024;
// Random bytes are the PTY session benchmark's 50 MB, the same seed.
constexpr size_t kRandomBytes = 50'000'000;

std::string randomBytes(size_t bytes) { return workload_vt::randomBytes(bytes); }

// Short words, each behind CSI 1 m, with bold set from the start: every
// SGR leaves the style as it was.
std::string sgrUnchanged(size_t bytes) {
    static const char *const kWords[] = {"fn", "let", "x", "match", "ok", "return"};
    std::string out = "\x1b[1m";
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += "\x1b[1m";
        out += kWords[i % 6];
        out += i % 12 == 11 ? "\r\n" : " ";
    }
    out.resize(bytes);
    return out;
}

struct Workload {
    const char *name;
    std::string (*make)(size_t);
    // The ratio against libvterm's screen layer this workload must reach;
    // 0 for none.
    double floor_ratio;
    double floor_mbps;
    // False: no write-pty effect, so queries are skipped as a host that
    // takes no replies has them skipped.
    bool replies = true;
    size_t bytes = kWorkloadBytes;
};

const Workload kWorkloads[] = {
    {"plain_ascii", workload_vt::plainAscii, 5, 300},
    {"utf8_cjk", workload_vt::cjkText, 5, 0},
    // Titles, links, prompt marks and colour queries without a write-pty
    // effect: at least 5x libvterm's screen layer too.
    {"osc_mix", workload_vt::oscMix, 5, 0, false},
    {"cursor_motion", workload_vt::cursorMotion, 5, 0},
    {"sgr_256", workload_vt::sgr256, 5, 0},
    {"sgr_truecolor", workload_vt::sgrTruecolor, 5, 0},
    {"editor_session", workload_vt::editorSession, 5, 0},
    {"sgr_unchanged", sgrUnchanged, 0, 0},
    {"random_bytes", randomBytes, 2, 0, true, kRandomBytes},
};

const std::string &bytesOf(const Workload &w) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(w.name);
    if (it == cache.end()) it = cache.emplace(w.name, w.make(w.bytes)).first;
    return it->second;
}

// As the screen model makes its terminals: history limited by rows only,
// no image storage, grapheme clustering on and in the default mode set.
Terminal makeTerminal(uint16_t cols, uint16_t rows) {
    Terminal::Options o;
    o.max_scrollback_bytes.reset();
    o.max_scrollback_rows = 5'750;
    o.default_modes = terminal::modes::kBuiltInDefault | terminal::mode_bit::kGraphemeCluster;
    o.image_limit = 0;
    o.cols = cols;
    o.rows = rows;
    auto t = Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!t.ok()) {
        std::fprintf(stderr, "terminal: %s\n", lib::errorName(t.error()));
        std::abort();
    }
    Terminal term = t.value();
    term.setModeBit(terminal::mode_bit::kGraphemeCluster, true);
    return term;
}

void feed(auto &&write, const std::string &data) {
    for (size_t at = 0; at < data.size(); at += kWriteBytes)
        write(data.data() + at, std::min(kWriteBytes, data.size() - at));
}

void ours(benchmark::State &state, const Workload *w) {
    const auto cols = static_cast<uint16_t>(state.range(0));
    const auto rows = static_cast<uint16_t>(state.range(1));
    const std::string &data = bytesOf(*w);
    Terminal t = makeTerminal(cols, rows);
    {
        terminal::stream::Stream<Handler> stream(t);
        // Replies go nowhere, as a host that reads none would take them.
        if (w->replies)
            stream.handler.effects.write_pty = [](Handler &, terminal::stream_terminal::Bytes) {};
        auto write = [&](const char *p, size_t n) {
            stream.consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(p), n));
        };
        // Once untimed, so the history is at its limit and every page the
        // run needs exists.
        feed(write, data);
        for (auto _ : state)
            feed(write, data);
        if (stream.handler.failed) state.SkipWithError("an action failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    t.deinit(lib::allocator::Allocator::cHeap());
}

#if defined(VD_HAVE_VTERM)
void vterm(benchmark::State &state, const Workload *w) {
    vterm_peer::screenThroughput(state, bytesOf(*w), kWriteBytes);
}
#endif

const std::pair<int, int> kSizes[] = {{160, 50}, {80, 24}};

} // namespace

int main(int argc, char **argv) {
    auto sized = [](benchmark::internal::Benchmark *b) {
        for (auto [c, r] : kSizes)
            b->Args({c, r});
        b->ArgNames({"cols", "rows"})->Unit(benchmark::kMillisecond);
        b->Repetitions(5)->ReportAggregatesOnly(true);
    };
    for (const Workload &w : kWorkloads) {
        benchmark::RegisterBenchmark((std::string("terminal/") + w.name).c_str(), ours, &w)
            ->Apply(sized);
#if defined(VD_HAVE_VTERM)
        benchmark::RegisterBenchmark((std::string("vterm_screen/") + w.name).c_str(), vterm, &w)
            ->Apply(sized);
#endif
    }

    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"bytes_per_second"}, true, false});
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto rate = [&](const std::string &name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? -1.0 : it->second / 1e6;
    };
    std::printf("\n%-16s %8s %12s %12s %8s %s\n", "medians of 5, MB/s", "size", "terminal",
                "libvterm", "ratio", "floors");
    for (const Workload &w : kWorkloads) {
        for (auto [c, r] : kSizes) {
            const std::string args = "cols:" + std::to_string(c) + "/rows:" + std::to_string(r);
            const double us = rate(std::string("terminal/") + w.name + "/" + args);
            const double peer = rate(std::string("vterm_screen/") + w.name + "/" + args);
            if (us <= 0) continue;
            std::string floors;
            if (w.floor_mbps > 0) floors += ">= " + std::to_string(int(w.floor_mbps)) + " MB/s ";
            if (w.floor_ratio > 0) floors += ">= " + std::to_string(int(w.floor_ratio)) + "x";
            if (floors.empty()) floors = "(reported)";
            std::printf("%-16s %8s %12.1f %12.1f %7.2fx %s\n", w.name,
                        (std::to_string(c) + "x" + std::to_string(r)).c_str(), us, peer,
                        peer > 0 ? us / peer : 0.0, floors.c_str());
        }
    }
    benchmark::Shutdown();
    return 0;
}
