// Stream throughput with a handler that does nothing, fed in 16 KiB writes,
// against libvterm's parser alone on the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "stream/stream.h"
#include "stream_workloads.h"

#if defined(VD_HAVE_VTERM)
#include "vterm_peer.h"
#endif

namespace {

// Times two parsers over identical workload bytes and prints their rates side by side. main
// registers a "stream/" benchmark for each workload and, where libvterm is built in, a
// "vterm_parser/" one. Both bodies cut the data into writes of this size and report bytes
// processed. The reporter collects the rates, and the closing table pairs them by name, so the
// prefixes used at registration and lookup must agree.
constexpr size_t kWriteBytes = 16 * 1024;
using stream_workloads::bytesOf;
using stream_workloads::kWorkloads;
using stream_workloads::NullHandler;
using stream_workloads::Workload;

void streamBench(benchmark::State &state, const Workload *w) {
    const std::string &data = bytesOf(*w);
    // One stream serves all iterations, so its construction is not timed and parser state carries
    // over from one pass to the next.
    terminal::stream::Stream<NullHandler> stream;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kWriteBytes) {
            // The last write takes the remainder: 40,000 bytes go in as 16,384, 16,384 and 7,232.
            // Cuts ignore content, so an escape sequence or a UTF-8 character may span two writes.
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
    // For "ab\n" this returns 2, leaving the newline to the control callback. Bytes from 0x80 up
    // count as text, so UTF-8 passes through.
    size_t i = 0;
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7F) break;
        ++i;
    }
    return int(i);
}
// This and the callbacks below do no work and return 1 to report the item as handled.
int vtControl(unsigned char, void *) { return 1; }
int vtEscape(const char *, size_t, void *) { return 1; }
int vtCsi(const char *, const long[], int, const char *, char, void *) { return 1; }
int vtString(const char *, size_t, void *) { return 1; }
int vtResize(int, int, void *) { return 1; }

void vtermBench(benchmark::State &state, const Workload *w) {
    const std::string &data = bytesOf(*w);
    VTerm *vt = vterm_new(50, 160);
    vterm_set_utf8(vt, 1);
    // libvterm keeps the pointer to this table rather than a copy, so it must outlive the writes
    // below.
    VTermParserCallbacks callbacks{};
    callbacks.text = vtText;
    callbacks.control = vtControl;
    callbacks.escape = vtEscape;
    callbacks.csi = vtCsi;
    callbacks.osc = vtString;
    callbacks.dcs = vtString;
    callbacks.resize = vtResize;
    vterm_parser_set_callbacks(vt, &callbacks, nullptr);
    for (auto _ : state)
        vterm_peer::writeInChunks(vt, data, kWriteBytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    vterm_free(vt);
}
#endif

} // namespace

int main(int argc, char **argv) {
    for (const auto &w : kWorkloads) {
        // The pointer to w stays valid when the benchmarks run later, since kWorkloads has static
        // storage.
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
    bench_report::RateReporter reporter({{"bytes_per_second"}, false, true});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nUTF-8 decoder variant: %s\n", rezeded::utf8::chosenTargetName());
    std::printf("%-16s %12s %14s %8s\n", "workload", "stream MB/s", "libvterm MB/s", "ratio");
    for (const auto &w : kWorkloads) {
        auto ours = reporter.rates.find(std::string("stream/") + w.name);
        if (ours == reporter.rates.end()) continue;
        auto peer = reporter.rates.find(std::string("vterm_parser/") + w.name);
        double mine = ours->second / 1e6;
        // Without a libvterm rate, the row still shows the stream's figure, with dashes for the
        // peer and ratio.
        if (peer == reporter.rates.end()) {
            std::printf("%-16s %12.0f %14s %8s\n", w.name, mine, "-", "-");
            continue;
        }
        double theirs = peer->second / 1e6;
        // Above 1 the stream is faster: 900 against 300 MB/s prints 3.00x.
        std::printf("%-16s %12.0f %14.0f %7.2fx\n", w.name, mine, theirs, mine / theirs);
    }
    benchmark::Shutdown();
    return 0;
}
