// The kitty clipboard protocol's bulk paths against the bare codec on the
// same bytes in the same run (no peer speaks these protocols, so the codec
// is the floor): a 32 MiB write sent as 1 MiB wdata chunks, against
// decoding the same base64 chunks; a read answered with one 16 MiB item,
// against encoding those 16 MiB. Each path runs twice: through the C
// interface (rezeded_terminal_vt_write with C callbacks, the whole handler
// and the effect trampolines), and through the stream and the clipboard
// component alone. And each base64 codec on 1 MiB.
//
// Floors: every decoder at least 1 GB/s of base64 text; the write path at
// least a third, the read reply at least half of the bare codec's rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kitty/clipboard_protocol.h"
#include "lib/base64.h"
#include "rezeded.h"
#include "stream/stream.h"

namespace {

using terminal::kitty::clipboard_protocol::Clipboard;
using terminal::kitty::clipboard_protocol::Effects;

constexpr size_t kMiB = 1 << 20;

// The generator is seeded, so equal seeds give equal bytes. The read benchmarks and the bare
// encode all use seed 99 and therefore work on the same 16 MiB.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(rng());
    return s;
}

// Encodes with padding: the 10 bytes of "text/plain" become 16 characters ending in "==".
std::string b64(std::string_view s) {
    std::string out(lib::base64::encodedSize(s.size()), '\0');
    (void)lib::base64::encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size()),
        std::span<char>(out));
    return out;
}

// A view, not a copy; the string must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// The host: takes writes and answers done, answers reads with one item,
// counts what reaches the program without copying it.
struct Host {
    // Answer to every read; empty unless a read benchmark fills it.
    std::string item;
    // Bytes sent towards the program since the benchmark last reset the counter.
    uint64_t pty_bytes = 0;
    uint64_t written = 0;

    // The callbacks capture nothing and reach the host through context, so the host must stay in
    // place while the effects are in use. Handler asks for them anew on each clipboard action.
    Effects effects() {
        Effects e;
        e.context = this;
        e.write_pty = [](void *c, std::span<const uint8_t> b) {
            static_cast<Host *>(c)->pty_bytes += b.size();
        };
        e.read = [](void *c, const terminal::ClipboardReadRequest &r) {
            auto *h = static_cast<Host *>(c);
            const std::string_view mime = "text/plain";
            // This local hides the member of the same name and refers to the member's bytes. It
            // and the reply live on the stack, so the reply is given before the callback returns.
            terminal::ClipboardItem item{bytes(mime), bytes(h->item)};
            terminal::ClipboardReadReply reply;
            reply.result = terminal::ClipboardReadReply::Result::data;
            reply.items = {&item, 1};
            r.reply(r.reply_context, reply);
        };
        e.write = [](void *c, const terminal::ClipboardWriteRequest &r) {
            for (const auto &i : r.items)
                static_cast<Host *>(c)->written += i.data.size();
            r.reply(r.reply_context, {terminal::ClipboardWriteReply::Result::done, false});
        };
        return e;
    }
};

// What the stream calls with its parsed input. Printed text and actions other than the kitty
// clipboard's are dropped, leaving the parser and the clipboard component as the work measured.
struct Handler {
    Host host;
    Clipboard clipboard{lib::allocator::Allocator::cHeap()};
    void vtPrintAscii(std::span<const uint8_t>) {}
    void vt(const terminal::stream::Action &a) {
        // The tag is checked first, because the payload is read as a clipboard command.
        if (a.tag == terminal::stream::Tag::kitty_clipboard)
            clipboard.vt(host.effects(), a.osc->kitty_clipboard);
    }
};

// The 32 chunks of base64 text and the whole write as a program sends it.
struct WriteWorkload {
    // The same base64 text that input carries, without the escape sequences, for the bare decoder.
    std::vector<std::string> chunks;
    std::string input;
    // Base64 characters in all chunks, the base of the rate for the write benchmarks and the bare
    // decode, so that their ratio compares like with like.
    size_t text_bytes = 0;

    // Builds one complete write: an opening sequence, 32 data sequences, and a wdata without
    // payload that ends it. Each sequence starts with ESC ] and ends with BEL.
    WriteWorkload() {
        const std::string mime = b64("text/plain");
        input = "\x1b]5522;type=write:id=bench\x07";
        for (uint32_t i = 0; i < 32; ++i) {
            // Each chunk has its own seed and is encoded alone, so each ends in its own padding.
            // 1,048,576 bytes give 1,398,104 characters, or 44,739,328 for all 32.
            chunks.push_back(b64(randomBytes(kMiB, i)));
            text_bytes += chunks.back().size();
            input += "\x1b]5522;type=wdata:mime=" + mime + ";" + chunks.back() + "\x07";
        }
        input += "\x1b]5522;type=wdata\x07";
    }
};

// Built on the first call and then shared. The benchmarks call it before their loops, so the
// building is not timed.
const WriteWorkload &writeWorkload() {
    static const WriteWorkload w;
    return w;
}

// One stream serves all iterations, so each write must finish and leave the parser ready for the
// next.
void BM_Write32MiB(benchmark::State &state) {
    const WriteWorkload &w = writeWorkload();
    terminal::stream::Stream<Handler> s;
    for (auto _ : state) {
        s.consumeInput(w.input);
        // Exactly 33,554,432 decoded bytes must reach the host. The counter is reset after the
        // check, so each iteration is judged alone.
        if (s.handler.host.written != 32 * kMiB) state.SkipWithError("write not delivered");
        s.handler.host.written = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.text_bytes));
}

void BM_Write32MiB_BareDecode(benchmark::State &state) {
    const WriteWorkload &w = writeWorkload();
    // Room for three bytes a group, the padded last one of each chunk
    // included.
    std::vector<uint8_t> out(32 * (kMiB + 3));
    for (auto _ : state) {
        size_t at = 0;
        for (const auto &c : w.chunks) {
            // Decodes each chunk right behind the previous one, as if filling one 32 MiB item. The
            // extra three bytes per chunk leave the last one room for its padded group.
            auto n = lib::base64::decodePadded(bytes(c), std::span(out).subspan(at));
            if (!n) state.SkipWithError("decode failed");
            // A failed decode adds nothing, so the empty result is not dereferenced.
            at += n ? *n : 0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.text_bytes));
}

void BM_Read16MiB(benchmark::State &state) {
    const std::string read = "\x1b]5522;type=read:id=bench;" + b64("text/plain") + "\x07";
    terminal::stream::Stream<Handler> s;
    s.handler.host.item = randomBytes(16 * kMiB, 99);
    for (auto _ : state) {
        s.consumeInput(read);
        // A lower bound, because the reply also carries escape sequences around the text. The
        // base64 of 16 MiB alone is 22,369,624 characters.
        if (s.handler.host.pty_bytes < lib::base64::encodedSize(16 * kMiB))
            state.SkipWithError("reply not written");
        s.handler.host.pty_bytes = 0;
    }
    // Counted in raw item bytes, as in the bare encode, not in the longer base64 text.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(16 * kMiB));
}

void BM_Read16MiB_BareEncode(benchmark::State &state) {
    const std::string item = randomBytes(16 * kMiB, 99);
    std::vector<uint8_t> out(lib::base64::encodedSize(item.size()));
    for (auto _ : state) {
        auto n = lib::base64::encode(bytes(item), out);
        benchmark::DoNotOptimize(*n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(item.size()));
}

// The same host behind the C interface's callbacks.
struct CHost {
    std::string item;
    uint64_t pty_bytes = 0;
    uint64_t written = 0;
    // Owned: created in the constructor and freed in the destructor.
    RezededTerminal *t = nullptr;

    // Registers this object's address as the user data of every callback, so a CHost must not be
    // copied or moved afterwards; a copy would also free the terminal twice.
    CHost() {
        if (rezeded_terminal_new(nullptr, &t, 80, 24) != REZEDED_RESULT_SUCCESS) std::abort();
        set(REZEDED_TERMINAL_SET_USERDATA, this);
        set(REZEDED_TERMINAL_SET_WRITE_PTY, REZEDED_CALLBACK(&CHost::writePty));
        set(REZEDED_TERMINAL_SET_CLIPBOARD_READ, REZEDED_CALLBACK(&CHost::read));
        set(REZEDED_TERMINAL_SET_CLIPBOARD_WRITE, REZEDED_CALLBACK(&CHost::write));
    }
    ~CHost() { rezeded_terminal_free(t); }
    // The value is either plain data or a callback, depending on the key. A refused setting
    // aborts, since the benchmark would then measure something else.
    void set(uint32_t key, const void *value) {
        if (rezeded_terminal_set(t, key, value) != REZEDED_RESULT_SUCCESS) std::abort();
    }
    void feed(std::string_view s) {
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    static CHost &of(void *ud) { return *static_cast<CHost *>(ud); }
    static void writePty(RezededTerminal *, void *ud, const uint8_t *, size_t n) {
        of(ud).pty_bytes += n;
    }
    // Answers at once from inside the callback, because the item and the reply are locals. The
    // item points into the host's string without copying it; 10 is the length of "text/plain".
    static void read(RezededTerminal *, void *ud, const RezededClipboardReadRequest *r) {
        const CHost &h = of(ud);
        RezededClipboardItem item{
            {reinterpret_cast<const uint8_t *>("text/plain"), 10},
            {reinterpret_cast<const uint8_t *>(h.item.data()), h.item.size()}};
        // Zeroed first, so fields not set here are zero.
        RezededClipboardReadReply reply{};
        reply.size = sizeof reply;
        reply.result = REZEDED_CLIPBOARD_READ_DATA;
        reply.items = &item;
        reply.item_count = 1;
        r->reply(r, &reply);
    }
    static void write(RezededTerminal *, void *ud, const RezededClipboardWriteRequest *r) {
        for (size_t i = 0; i < r->item_count; ++i)
            of(ud).written += r->items[i].data.len;
        RezededClipboardWriteReply reply{};
        reply.size = sizeof reply;
        reply.result = REZEDED_CLIPBOARD_WRITE_DONE;
        r->reply(r, &reply);
    }
};

// Feeds the same bytes as BM_Write32MiB, so the difference between the two is the cost of the C
// interface and the full terminal behind it.
void BM_CWrite32MiB(benchmark::State &state) {
    const WriteWorkload &w = writeWorkload();
    CHost h;
    for (auto _ : state) {
        h.feed(w.input);
        if (h.written != 32 * kMiB) state.SkipWithError("write not delivered");
        h.written = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.text_bytes));
}

void BM_CRead16MiB(benchmark::State &state) {
    const std::string read = "\x1b]5522;type=read:id=bench;" + b64("text/plain") + "\x07";
    CHost h;
    h.item = randomBytes(16 * kMiB, 99);
    for (auto _ : state) {
        h.feed(read);
        if (h.pty_bytes < lib::base64::encodedSize(16 * kMiB))
            state.SkipWithError("reply not written");
        h.pty_bytes = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(16 * kMiB));
}

// The codecs on 1 MiB, decoders counted in base64 text consumed.
const std::string &oneMiBText() {
    static const std::string t = b64(randomBytes(kMiB, 7));
    return t;
}

void BM_DecodeStatusForm(benchmark::State &state) {
    const std::string &t = oneMiBText();
    // Exactly the decoded size, with no spare room for the padded last group.
    std::vector<uint8_t> out(kMiB);
    for (auto _ : state) {
        auto n = lib::base64::decode(bytes(t), out);
        if (!n) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_DecodePadded(benchmark::State &state) {
    const std::string &t = oneMiBText();
    std::vector<uint8_t> out(kMiB);
    for (auto _ : state) {
        auto n = lib::base64::decodePadded(bytes(t), out);
        if (!n) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// Decodes one text in two calls, with the decoder keeping the unfinished group between them. The
// decoder is new in each iteration, so nothing carries over from the previous text.
void BM_DecodeQuantum(benchmark::State &state) {
    const std::string &t = oneMiBText();
    // Room for three bytes a group, the padded last one included.
    std::vector<uint8_t> out(t.size() / 4 * 3);
    for (auto _ : state) {
        lib::base64::QuantumDecoder q;
        // Cut where no group ends, so the carried characters are used.
        auto a = q.decode(bytes(t).first(t.size() / 2 + 1), out);
        if (!a) state.SkipWithError("decode failed");
        // The first part has 699,053 characters, one more than a multiple of four, so one
        // character waits for this call. Output continues after the *a bytes already written.
        auto b = q.decode(bytes(t).subspan(t.size() / 2 + 1), std::span(out).subspan(*a));
        // Both parts together must give the full 1,048,576 bytes; a lost or repeated character at
        // the cut would change the sum.
        if (!b || *a + *b != kMiB) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_Encode(benchmark::State &state) {
    const std::string in = randomBytes(kMiB, 7);
    std::vector<uint8_t> out(lib::base64::encodedSize(kMiB));
    for (auto _ : state) {
        auto n = lib::base64::encode(bytes(in), out);
        benchmark::DoNotOptimize(*n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

} // namespace

// Registers the benchmarks, runs them through a reporter that keeps their rates, then prints each
// path beside its codec. The floors are printed for comparison and do not affect the exit status.
int main(int argc, char **argv) {
    const struct {
        const char *name;
        void (*fn)(benchmark::State &);
    } benches[] = {
        {"c_write_32MiB_in_1MiB_chunks", BM_CWrite32MiB},
        {"write_32MiB_in_1MiB_chunks", BM_Write32MiB},
        {"write_bare_decode", BM_Write32MiB_BareDecode},
        {"c_read_16MiB_item", BM_CRead16MiB},
        {"read_16MiB_item", BM_Read16MiB},
        {"read_bare_encode", BM_Read16MiB_BareEncode},
        {"decode_status_form_1MiB", BM_DecodeStatusForm},
        {"decode_padded_1MiB", BM_DecodePadded},
        {"decode_chunked_1MiB", BM_DecodeQuantum},
        {"encode_1MiB", BM_Encode},
    };
    // Five repetitions are reported as aggregates, which evens out single slow runs.
    for (const auto &b : benches)
        benchmark::RegisterBenchmark(b.name, b.fn)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"bytes_per_second"}, false, true});
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Rate in MB/s of 1,000,000 bytes, or 0 for a benchmark that did not run, for example one
    // excluded by a filter.
    auto rate = [&](const char *name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second / 1e6;
    };
    std::printf("\n%-28s %10s %10s %8s %8s\n", "path", "MB/s", "codec MB/s", "ratio", "floor");
    auto pair = [&](const char *path, const char *codec, double floor) {
        const double mine = rate(path), bare = rate(codec);
        // Leaves out the row when either side has no rate, which also avoids dividing by zero.
        if (mine == 0 || bare == 0) return;
        // A path at 900 MB/s against a codec at 1800 prints a ratio of 0.50, above the write floor
        // of 0.33.
        std::printf("%-28s %10.0f %10.0f %8.2f %8.2f\n", path, mine, bare, mine / bare, floor);
    };
    pair("c_write_32MiB_in_1MiB_chunks", "write_bare_decode", 1.0 / 3);
    pair("write_32MiB_in_1MiB_chunks", "write_bare_decode", 1.0 / 3);
    pair("c_read_16MiB_item", "read_bare_encode", 0.5);
    pair("read_16MiB_item", "read_bare_encode", 0.5);
    // Decoders have no codec to compare with, so their floor is absolute: 1000 MB/s, the 1 GB/s of
    // base64 text.
    for (const char *d : {"decode_status_form_1MiB", "decode_padded_1MiB", "decode_chunked_1MiB"})
        if (rate(d) > 0) std::printf("%-28s %10.0f %10s %8s %8s\n", d, rate(d), "-", "-", "1000");
    if (rate("encode_1MiB") > 0) std::printf("%-28s %10.0f\n", "encode_1MiB", rate("encode_1MiB"));
    benchmark::Shutdown();
    return 0;
}
