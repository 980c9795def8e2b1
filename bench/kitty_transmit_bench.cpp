// A 1,000 × 1,000 RGBA image sent as a program sends it: base64 in
// 4,096-byte chunks, one graphics string per terminal write, through the
// stream, its handler, completion (in-place base64 decode), the chunked
// load and the store, once from C++ and once through the exported
// interface. Throughput is counted in APC bytes written; beside it in the
// same run, the base64 decoder alone over the same payload text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "handler/stream_terminal.h"
#include "lib/base64.h"
#include "rezeded.h"
#include "stream/stream.h"
#include "stream/utf8_simd.h"
#include "terminal/terminal.h"
#include "terminal_options.h"

namespace {

// The side appears again as literal text in the first chunk's keys (s=1000,v=1000), so a new value
// here must be written there too.
constexpr uint32_t kSide = 1000;
// A multiple of 4, so no base64 quad is split and each chunk decodes by itself: 4,096 characters
// give 3,072 bytes.
constexpr size_t kChunkBytes = 4096;

// Built on the first call and kept for the process, so every benchmark shares one text. With
// padding, 4,000,000 pixel bytes become 5,333,336 characters.
const std::string &payloadText() {
    static const std::string text = [] {
        // The fixed seed gives the same pixels in every run, which keeps rates comparable between
        // runs.
        std::mt19937 rng(3);
        std::vector<uint8_t> px(size_t{kSide} * kSide * 4);
        for (auto &b : px)
            b = uint8_t(rng());
        std::string out(lib::base64::encodedSize(px.size()), '\0');
        (void)lib::base64::encode(px, std::span<char>(out));
        return out;
    }();
    return text;
}

// One string per chunk; the first carries the keys, the last m=0.
const std::vector<std::string> &chunks() {
    static const std::vector<std::string> all = [] {
        const std::string &text = payloadText();
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size(); at += kChunkBytes) {
            // Testing with >= marks the final piece even when the text ends exactly on a chunk
            // boundary; no empty closing chunk is needed. Here 5,333,336 characters make 1,302
            // full chunks and a last one of 344.
            const bool last = at + kChunkBytes >= text.size();
            std::string keys = at == 0 ? "a=t,i=1,f=32,s=1000,v=1000," : "";
            keys += last ? "m=0" : "m=1";
            out.push_back("\x1b_G" + keys + ";" + text.substr(at, kChunkBytes) + "\x1b\\");
        }
        return out;
    }();
    return all;
}

// Counts the framing as well as the payload: 9 bytes around each later chunk (4,105 for a full
// one) and 36 around the first, whose keys are longer.
uint64_t totalBytes(const std::vector<std::string> &v) {
    uint64_t n = 0;
    for (const auto &s : v)
        n += s.size();
    return n;
}

void chunkedImageThroughTerminal(benchmark::State &state) {
    // Fetched before the timed loop, so generating and encoding the pixels is not measured.
    const auto &strings = chunks();
    const auto alloc = lib::allocator::Allocator::cHeap();
    auto t = terminal::Terminal::init(alloc, nullptr, terminal_options::cOptions(80, 24));
    if (!t.ok()) {
        state.SkipWithError("terminal");
        return;
    }
    terminal::Terminal term = t.value();
    static std::string last_reply;
    static uint64_t replies;
    // The statics outlive a call, and the library calls this function again for each repetition,
    // so the count has to restart to match this call's iterations.
    replies = 0;
    {
        using terminal::stream_terminal::Handler;
        // The inner block ends the stream's life before the terminal it was built on is
        // deinitialised below.
        terminal::stream::Stream<Handler> stream(term);
        stream.handler.effects.write_pty = [](Handler &, terminal::stream_terminal::Bytes b) {
            last_reply.assign(reinterpret_cast<const char *>(b.data()), b.size());
            ++replies;
        };
        for (auto _ : state)
            for (const auto &s : strings)
                stream.consumeInput(std::span<const uint8_t>(
                    reinterpret_cast<const uint8_t *>(s.data()), s.size()));
        // Each iteration sends the whole image under the same id and must draw exactly one OK. A
        // missing, extra or different final reply voids the result, so a failed load can't pass as
        // a fast one.
        if (replies != uint64_t(state.iterations()) || last_reply != "\x1b_Gi=1;OK\x1b\\")
            state.SkipWithError("the image was not stored");
    }
    term.deinit(alloc);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(strings)));
}

// The same strings through the exported interface: one
// rezeded_terminal_vt_write per string, the reply through the C write-pty
// callback.
void chunkedImageThroughCInterface(benchmark::State &state) {
    const auto &strings = chunks();
    RezededTerminal *t = nullptr;
    if (rezeded_terminal_new(nullptr, &t, 80, 24) != REZEDED_RESULT_SUCCESS) {
        state.SkipWithError("terminal");
        return;
    }
    // The callback reaches this through the userdata pointer, so it must stay alive until the
    // terminal is freed.
    struct Replies {
        std::string last;
        uint64_t count = 0;
    } replies;
    rezeded_terminal_set(t, REZEDED_TERMINAL_SET_USERDATA, &replies);
    // The unary plus turns the lambda into a plain function pointer, which works only while it
    // captures nothing; its state comes in through ud.
    rezeded_terminal_set(
        t, REZEDED_TERMINAL_SET_WRITE_PTY,
        REZEDED_CALLBACK(+[](RezededTerminal *, void *ud, const uint8_t *b, size_t n) {
            auto *r = static_cast<Replies *>(ud);
            r->last.assign(reinterpret_cast<const char *>(b), n);
            ++r->count;
        }));
    for (auto _ : state)
        for (const auto &s : strings)
            rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    if (replies.count != uint64_t(state.iterations()) || replies.last != "\x1b_Gi=1;OK\x1b\\")
        state.SkipWithError("the image was not stored");
    rezeded_terminal_free(t);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(strings)));
}

// The decoder alone, over the same text in the same chunks (decoded in
// place, as completion does).
void base64DecoderAlone(benchmark::State &state) {
    const std::string &text = payloadText();
    std::vector<uint8_t> buf(text.begin(), text.end());
    for (auto _ : state) {
        state.PauseTiming();
        // Decoding overwrites the text, so it is restored before each pass, outside the timing.
        std::copy(text.begin(), text.end(), buf.begin());
        state.ResumeTiming();
        for (size_t at = 0; at < buf.size(); at += kChunkBytes) {
            const size_t n = std::min(kChunkBytes, buf.size() - at);
            // Output is written from the start of its own chunk and is shorter than the input, so
            // it never reaches the next chunk's text. The decoded pieces are not joined together.
            if (rezeded_simd_base64_decode(buf.data() + at, n, buf.data() + at) < 0)
                state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(buf.data());
    }
    // Counts encoded characters, not decoded bytes, so the rate compares with the terminal's,
    // whose total is only about 0.2 % larger through framing.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

} // namespace

int main(int argc, char **argv) {
    // The names registered here are the keys used to look the rates up after the run, so both
    // places must change together.
    benchmark::RegisterBenchmark("terminal/kitty_image_1000x1000_4k_chunks",
                                 chunkedImageThroughTerminal)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("c_interface/kitty_image_1000x1000_4k_chunks",
                                 chunkedImageThroughCInterface)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("base64/decode_4k_chunks", base64DecoderAlone)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"bytes_per_second"}, false, false});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double term = reporter.rates["terminal/kitty_image_1000x1000_4k_chunks"];
    const double capi = reporter.rates["c_interface/kitty_image_1000x1000_4k_chunks"];
    const double dec = reporter.rates["base64/decode_4k_chunks"];
    // Both rates must be positive before the ratio is printed, which keeps a zero out of the
    // division. At 400 MB/s against 1,600 for the decoder it prints 0.25.
    if (term > 0 && dec > 0)
        std::printf("\n1000x1000 RGBA in 4 KiB chunks through the terminal: %.0f MB/s of APC "
                    "bytes (floor 200); base64 decoder alone %.0f MB/s (%.2f of it)\n",
                    term / 1e6, dec / 1e6, term / dec);
    if (capi > 0 && dec > 0)
        std::printf("through rezeded_terminal_vt_write: %.0f MB/s of APC bytes (floor 200); "
                    "%.2f of the decoder alone, %.2f of the C++ stream\n",
                    capi / 1e6, capi / dec, term > 0 ? capi / term : 0.0);
    benchmark::Shutdown();
    return 0;
}
