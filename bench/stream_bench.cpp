// Stream throughput with a handler that does nothing, fed in 16 KiB writes,
// against libvterm's parser alone on the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "workload_vt.h"

#if defined(VD_HAVE_VTERM)
#include <vterm.h>
#endif

namespace {

constexpr size_t kWriteBytes = 16 * 1024;
// The bytes a terminal parses come from a PTY read that just wrote them, so
// they are hot in cache; a workload that fits a core's L2 measures the
// parsers rather than the memory bus, for both peers alike.
constexpr size_t kWorkloadBytes = 1024 * 1024;

struct NullHandler {
    void vt(const terminal::stream::Action &) {}
    void vtPrintAscii(std::span<const uint8_t>) {}
};

struct Workload {
    const char *name;
    std::string (*make)(size_t);
};

const Workload kWorkloads[] = {
    {"plain_ascii", workload_vt::plainAscii},
    {"utf8_cjk", workload_vt::cjkText},
    {"sgr_256", workload_vt::sgr256},
    {"sgr_truecolor", workload_vt::sgrTruecolor},
    {"cursor_motion", workload_vt::cursorMotion},
    {"editor_session", workload_vt::editorSession},
};

const std::string &bytesOf(const Workload &w) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(w.name);
    if (it == cache.end()) it = cache.emplace(w.name, w.make(kWorkloadBytes)).first;
    return it->second;
}

void streamBench(benchmark::State &state, const Workload *w) {
    const std::string &data = bytesOf(*w);
    terminal::stream::Stream<NullHandler> stream;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kWriteBytes) {
            size_t n = std::min(kWriteBytes, data.size() - at);
            stream.consumeInput(std::span<const uint8_t>(p + at, n));
        }
        benchmark::DoNotOptimize(stream.parser);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

#if defined(VD_HAVE_VTERM)
// The parser's text callback must say how much it took; like libvterm's own
// state layer it takes the text up to the next control byte.
int vtText(const char *bytes, size_t len, void *) {
    size_t i = 0;
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7F) break;
        ++i;
    }
    return int(i);
}
int vtControl(unsigned char, void *) { return 1; }
int vtEscape(const char *, size_t, void *) { return 1; }
int vtCsi(const char *, const long[], int, const char *, char, void *) { return 1; }
int vtString(const char *, size_t, void *) { return 1; }
int vtResize(int, int, void *) { return 1; }

void vtermBench(benchmark::State &state, const Workload *w) {
    const std::string &data = bytesOf(*w);
    VTerm *vt = vterm_new(50, 160);
    vterm_set_utf8(vt, 1);
    VTermParserCallbacks callbacks{};
    callbacks.text = vtText;
    callbacks.control = vtControl;
    callbacks.escape = vtEscape;
    callbacks.csi = vtCsi;
    callbacks.osc = vtString;
    callbacks.dcs = vtString;
    callbacks.resize = vtResize;
    vterm_parser_set_callbacks(vt, &callbacks, nullptr);
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kWriteBytes) {
            size_t n = std::min(kWriteBytes, data.size() - at);
            vterm_input_write(vt, data.data() + at, n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    vterm_free(vt);
}
#endif

// Collects bytes per second per run so the closing table can give the ratio
// of the two parsers measured in this same run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            // With repetitions the median stands for the workload; the
            // machine may be shared, and the median resists a noisy run.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                rates[r.run_name.function_name] = it->second.value;
            else if (r.run_type == Run::RT_Iteration && !rates.count(r.run_name.function_name))
                rates[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv) {
    for (const auto &w : kWorkloads) {
        benchmark::RegisterBenchmark((std::string("stream/") + w.name).c_str(), streamBench, &w)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
#if defined(VD_HAVE_VTERM)
        benchmark::RegisterBenchmark((std::string("vterm_parser/") + w.name).c_str(), vtermBench,
                                     &w)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
#endif
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nUTF-8 decoder variant: %s\n", rezeded::utf8::chosenTargetName());
    std::printf("%-16s %12s %14s %8s\n", "workload", "stream MB/s", "libvterm MB/s", "ratio");
    for (const auto &w : kWorkloads) {
        auto ours = reporter.rates.find(std::string("stream/") + w.name);
        if (ours == reporter.rates.end()) continue;
        auto peer = reporter.rates.find(std::string("vterm_parser/") + w.name);
        double mine = ours->second / 1e6;
        if (peer == reporter.rates.end()) {
            std::printf("%-16s %12.0f %14s %8s\n", w.name, mine, "-", "-");
            continue;
        }
        double theirs = peer->second / 1e6;
        std::printf("%-16s %12.0f %14.0f %7.2fx\n", w.name, mine, theirs, mine / theirs);
    }
    benchmark::Shutdown();
    return 0;
}
