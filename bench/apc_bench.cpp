// A 1 MiB kitty graphics string through the stream and the APC
// demultiplexer, with a kitty sink that completes and executes nothing, fed
// in 16 KiB writes; then the same string through the terminal's own handler
// (completion with its in-place base64 decode, execution on a screen whose
// image storage limit is 0, as the screen model sets it); memcpy of the same
// bytes in the same run beside them.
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
#include "terminal/apc/apc.h"
#include "terminal/terminal.h"

namespace {

// Three benchmarks push one shared string through their own path in writes of the same size, so
// that their byte rates can be set against each other. In the first, the stream turns input into
// actions, ApcHandler passes the APC ones to the demultiplexer, and that calls back into NullHost,
// whose byte count shows whether the payload got through. The second puts a real terminal behind
// the stream and counts replies instead. main registers the runs, lets RateReporter keep the
// medians, and prints the ratios to memcpy after the last run.
constexpr size_t kWriteBytes = 16 * 1024;
// Counts base64 characters, not decoded bytes. It is a multiple of 4, so the payload needs no
// padding: 1,048,576 characters stand for 786,432 bytes.
constexpr size_t kPayloadBytes = 1024 * 1024;

class NullHost final : public terminal::apc::Host {
  public:
    lib::allocator::Allocator allocator() override { return {}; }
    terminal::apc::glyph::Glossary &glossary() override { return glossary_; }
    void glyphsChanged() override {}
    void writePty(std::span<const uint8_t>) override {}
    void unknownSequence(std::span<const uint8_t>, bool) override {}
    // Hands the payload on without decoding it, so the length kittyExecute adds up is in base64
    // characters and can be compared with kPayloadBytes.
    lib::Result<terminal::apc::KittyCommand>
    kittyComplete(terminal::kitty::graphics_command::Parser &parser) override {
        terminal::apc::KittyCommand c;
        c.data = parser.payload.take();
        return c;
    }
    void kittyExecute(terminal::apc::KittyCommand &c) override { bytes += c.data.len; }
    uint64_t bytes = 0;

  private:
    terminal::apc::glyph::Glossary glossary_;
};

struct ApcHandler {
    terminal::apc::Handler apc;
    NullHost host;
    void vt(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        switch (a.tag) {
        case Tag::apc_start:
            apc.start();
            break;
        case Tag::apc_put:
            apc.feed({}, a.byte);
            break;
        // Payload may arrive as single bytes or as runs; both cases have to be forwarded, or the
        // host's count falls short.
        case Tag::apc_put_slice:
            apc.feedSlice({}, a.text);
            break;
        case Tag::apc_end:
            apc.end(a.flag, host);
            break;
        default:
            break;
        }
    }
    void vtPrintAscii(std::span<const uint8_t>) {}
};

const std::string &kittyString() {
    static const std::string s = [] {
        std::string out = "\x1b_Ga=T,f=100,i=7,q=2;";
        static const char *kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // 7 and 64 share no factor, so each block of 64 characters holds the whole alphabet once,
        // and `i / 64` starts each block one letter later: i = 1 gives 'H', i = 64 gives (448 + 1)
        // & 63 = 1, 'B'.
        for (size_t i = 0; i < kPayloadBytes; ++i)
            out.push_back(kAlphabet[(i * 7 + i / 64) & 63]);
        return out + "\x1b\\";
    }();
    return s;
}

void kittyThroughStream(benchmark::State &state) {
    const std::string &data = kittyString();
    terminal::stream::Stream<ApcHandler> stream;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    for (auto _ : state) {
        // With 21 bytes before the payload and 2 after it the string has 1,048,599 bytes: 64 full
        // writes and a last one of 23.
        for (size_t at = 0; at < data.size(); at += kWriteBytes)
            stream.consumeInput(
                std::span<const uint8_t>(p + at, std::min(kWriteBytes, data.size() - at)));
    }
    // The stream and its host outlive the iterations, so the count must equal one whole payload
    // per iteration.
    if (stream.handler.host.bytes != uint64_t(state.iterations()) * kPayloadBytes)
        state.SkipWithError("payload did not arrive whole");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void kittyThroughTerminal(benchmark::State &state) {
    const std::string &data = kittyString();
    terminal::Terminal::Options o;
    o.image_limit = 0;
    o.cols = 80;
    o.rows = 24;
    auto t = terminal::Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!t.ok()) {
        state.SkipWithError("terminal");
        return;
    }
    terminal::Terminal term = t.value();
    uint64_t replies = 0;
    {
        using terminal::stream_terminal::Handler;
        // The inner scope destroys the stream before `term.deinit` releases the terminal it works
        // on.
        terminal::stream::Stream<Handler> stream(term);
        // The callback captures nothing, so it reaches the local count through a static pointer.
        // The pointer is set on each call because the harness may run this function several times,
        // each with a new `replies`.
        static uint64_t *counter;
        counter = &replies;
        stream.handler.effects.write_pty = [](Handler &, terminal::stream_terminal::Bytes) {
            ++*counter;
        };
        const auto *p = reinterpret_cast<const uint8_t *>(data.data());
        for (auto _ : state) {
            for (size_t at = 0; at < data.size(); at += kWriteBytes)
                stream.consumeInput(
                    std::span<const uint8_t>(p + at, std::min(kWriteBytes, data.size() - at)));
        }
        if (stream.handler.failed || replies != 0) state.SkipWithError("unexpected reply");
    }
    term.deinit(lib::allocator::Allocator::cHeap());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void memcpyBeside(benchmark::State &state) {
    const std::string &data = kittyString();
    std::vector<char> dst(data.size());
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kWriteBytes)
            std::memcpy(dst.data() + at, data.data() + at, std::min(kWriteBytes, data.size() - at));
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as read, so the copies can't be dropped as
        // dead stores.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("apc/kitty_1mib", kittyThroughStream)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("terminal/kitty_1mib_limit0", kittyThroughTerminal)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("memcpy/kitty_1mib", memcpyBeside)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"bytes_per_second"}, false, false});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Looking up a name with no median, as when a filter left it out, yields 0; the checks below
    // then skip the line and avoid dividing by zero.
    const double apc = reporter.rates["apc/kitty_1mib"], copy = reporter.rates["memcpy/kitty_1mib"];
    if (apc > 0 && copy > 0)
        std::printf("\nkitty 1 MiB through stream and demultiplexer: %.0f MB/s; memcpy %.0f MB/s "
                    "(%.2f of memcpy)\n",
                    apc / 1e6, copy / 1e6, apc / copy);
    const double term = reporter.rates["terminal/kitty_1mib_limit0"];
    if (term > 0 && copy > 0)
        std::printf("kitty 1 MiB through stream, demultiplexer, completion and execution "
                    "(image storage limit 0): %.0f MB/s (%.2f of memcpy)\n",
                    term / 1e6, term / copy);
    benchmark::Shutdown();
    return 0;
}
