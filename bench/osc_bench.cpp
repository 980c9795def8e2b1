// An 8 MiB OSC 52 clipboard write through the stream with a handler that
// does nothing, and through the stream's own handler over a terminal with
// no clipboard effect (as this system runs it), against memcpy of the same
// bytes in the same run: the bulk OSC path should cost little more than
// copying the payload once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "handler/stream_terminal.h"
#include "stream/stream.h"

namespace {

// Times one prebuilt clipboard sequence three ways: parsed by a stream whose handler only adds up
// payload sizes, parsed by a stream that drives a terminal, and copied with memcpy. The three
// functions share one string that is built on first use and never changed, so their rates cover
// the same bytes. main registers them, runs them through a reporter that keeps rates by name, and
// then prints the parsing rates as percentages of the copy rate.
struct NullHandler {
    size_t clipboard = 0;
    void vt(const terminal::stream::Action &a) {
        if (a.tag == terminal::stream::Tag::clipboard_contents) clipboard += a.text.size();
    }
    void vtPrintAscii(std::span<const uint8_t>) {}
};

// The largest payload the clipboard accepts: "c;", the data and the NUL fill
// the 8 MiB capture limit to one byte short.
const std::string &clipboardWrite() {
    static const std::string bytes = [] {
        // Also a multiple of four (4 * 2,097,151), so the data is whole base64 groups and needs no
        // '=' padding.
        const size_t data = 8'388'604;
        static const char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s = "\x1b]52;c;";
        s.reserve(s.size() + data + 1);
        // 7 shares no factor with 64, so each run of 64 characters uses the whole alphabet once,
        // and i / 64 shifts the next run by one: i = 0 gives 'A', i = 1 gives 'H' and i = 64 gives
        // 'B'.
        for (size_t i = 0; i < data; ++i)
            s += kAlphabet[(i * 7 + i / 64) % 64];
        s += '\x07';
        return s;
    }();
    return bytes;
}

void streamOsc52(benchmark::State &state) {
    const std::string &data = clipboardWrite();
    terminal::stream::Stream<NullHandler> stream;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    for (auto _ : state) {
        stream.consumeInput(std::span<const uint8_t>(p, data.size()));
        benchmark::DoNotOptimize(stream.handler.clipboard);
    }
    // The count grows over all passes, so zero means that no clipboard action ever arrived and the
    // rate would describe a rejected sequence.
    if (stream.handler.clipboard == 0) state.SkipWithError("the clipboard write was refused");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void terminalOsc52(benchmark::State &state) {
    using terminal::Terminal;
    const std::string &data = clipboardWrite();
    const auto alloc = lib::allocator::Allocator::cHeap();
    Terminal::Options o;
    o.cols = 80;
    o.rows = 24;
    auto made = Terminal::init(alloc, nullptr, o);
    if (!made.ok()) {
        state.SkipWithError("no terminal");
        return;
    }
    Terminal t = made.value();
    {
        // The inner block ends the stream, which was built on t, before t.deinit releases the
        // terminal.
        terminal::stream::Stream<terminal::stream_terminal::Handler> stream(t);
        stream.osc.alloc = alloc;
        const auto *p = reinterpret_cast<const uint8_t *>(data.data());
        for (auto _ : state)
            stream.consumeInput(std::span<const uint8_t>(p, data.size()));
        if (stream.handler.failed) state.SkipWithError("an action failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    t.deinit(alloc);
}

void memcpyOsc52(benchmark::State &state) {
    const std::string &data = clipboardWrite();
    // The vector zero-fills its buffer here, so the destination has been written once before
    // timing starts.
    std::vector<uint8_t> to(data.size());
    for (auto _ : state) {
        std::memcpy(to.data(), data.data(), data.size());
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("osc52_8mib/stream", streamOsc52)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("osc52_8mib/stream_terminal", terminalOsc52)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("osc52_8mib/memcpy", memcpyOsc52)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"bytes_per_second"}, false, false});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto stream = reporter.rates.find("osc52_8mib/stream");
    auto copy = reporter.rates.find("osc52_8mib/memcpy");
    // A rate is missing when its benchmark did not run, for example under a name filter; without
    // both rates there is no ratio to print. The keys must match the registered names exactly.
    if (stream != reporter.rates.end() && copy != reporter.rates.end()) {
        std::printf("\n%-22s %12s %12s %10s\n", "workload", "stream MB/s", "memcpy MB/s",
                    "of memcpy");
        // Rates of 5e9 and 10e9 bytes per second print as 5000, 10000 and 50%.
        std::printf("%-22s %12.0f %12.0f %9.0f%%\n", "osc52 8 MiB write", stream->second / 1e6,
                    copy->second / 1e6, 100 * stream->second / copy->second);
        auto handled = reporter.rates.find("osc52_8mib/stream_terminal");
        if (handled != reporter.rates.end())
            std::printf("%-22s %12.0f %12.0f %9.0f%%\n", "  with its handler",
                        handled->second / 1e6, copy->second / 1e6,
                        100 * handled->second / copy->second);
    }
    benchmark::Shutdown();
    return 0;
}
