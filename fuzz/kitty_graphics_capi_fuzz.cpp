// Kitty graphics strings built from the input, written through the exported
// interface only: random actions, keys and values (malformed numbers, long
// keys, mixed ids), payloads of pixels that fit their dimensions or not,
// direct or zlib, whole or in chunks, random base64 and none, cut at random
// points between writes, mixed with line feeds, cursor moves, screen
// switches and resets, on a terminal whose image limit the input chooses.
// Every graphics reply must be whole, in one call; the image bytes of the
// memory statistics never pass the limit; at the end every block the
// terminal allocated must have been given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checked_heap.h"
#include "rezeded.h"
#include "support/kitty_payload.h"

namespace {

using test_support::b64;
using test_support::zlib;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "kitty graphics through the C interface broken: %s\n", what.c_str());
    __builtin_trap();
}

void onReply(RezededTerminal *, void *, const uint8_t *b, size_t n) {
    const std::string_view r(reinterpret_cast<const char *>(b), n);
    // The random bytes between graphics strings may ask for other reports.
    if (r.substr(0, 3) != "\x1b_G") return;
    if (n > 1024) fail("a graphics reply longer than its buffer");
    if (r.size() < 6 || r.substr(r.size() - 2) != "\x1b\\" || r.find(';') == std::string_view::npos)
        fail("a graphics reply without a message or its terminator");
}

constexpr std::string_view kActions = "tTqpfacd";
constexpr std::string_view kKeys = "aqipIftosvSOmNxywhXYcrCUzPQHVdabcdefghijklmnopqrstuvwxyzABZ";

// One value for a key: mostly small numbers, sometimes edge values or junk.
std::string value(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        return std::to_string(in.ConsumeIntegral<uint32_t>());
    case 1:
        return std::to_string(in.ConsumeIntegral<int32_t>());
    case 2:
        return std::string(1, kActions[in.ConsumeIntegralInRange<size_t>(0, kActions.size() - 1)]);
    case 3:
        return in.ConsumeRandomLengthString(14);
    case 4:
        return "4294967296";
    default:
        return std::to_string(in.ConsumeIntegralInRange<int>(-2, 12));
    }
}

// Pixels for w × h in the format `f`, give or take a few bytes.
std::string pixels(FuzzedDataProvider &in, uint32_t w, uint32_t h, uint32_t f) {
    size_t n = size_t{w} * h * (f == 24 ? 3 : 4);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) n += in.ConsumeIntegralInRange<int>(-2, 2);
    if (n > 4096) n = 4096;
    std::string px(n, '\0');
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    for (size_t i = 0; i < n; ++i)
        px[i] = char(seed + i * 37);
    return px;
}

// One graphics string (or a chunked series of them), or a terminal edit.
std::string nextSequence(FuzzedDataProvider &in) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 15);
    if (kind == 12) return std::string(in.ConsumeIntegralInRange<int>(1, 6), '\n');
    if (kind == 13)
        return "\x1b[" + std::to_string(in.ConsumeIntegralInRange<int>(1, 6)) + ";" +
               std::to_string(in.ConsumeIntegralInRange<int>(1, 22)) + "H";
    if (kind == 14) {
        static const char *const kEdits[] = {"\x1b[?1049h", "\x1b[?1049l", "\033c", "\x1b[2J",
                                             "\x1b[3J"};
        return kEdits[in.ConsumeIntegralInRange<int>(0, 4)];
    }
    if (kind == 15) return in.ConsumeRandomLengthString(32);

    std::string keys = "a=";
    keys += kActions[in.ConsumeIntegralInRange<size_t>(0, kActions.size() - 1)];
    const uint32_t w = in.ConsumeIntegralInRange<uint32_t>(0, 9);
    const uint32_t h = in.ConsumeIntegralInRange<uint32_t>(0, 9);
    const uint32_t f = in.ConsumeBool() ? 32 : 24;
    keys += ",s=" + std::to_string(w) + ",v=" + std::to_string(h) + ",f=" + std::to_string(f);
    if (in.ConsumeBool()) keys += ",i=" + std::to_string(in.ConsumeIntegralInRange<int>(0, 4));
    const int extra = in.ConsumeIntegralInRange<int>(0, 5);
    for (int k = 0; k < extra; ++k) {
        keys += ",";
        keys += kKeys[in.ConsumeIntegralInRange<size_t>(0, kKeys.size() - 1)];
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
            keys += kKeys[in.ConsumeIntegralInRange<size_t>(0, kKeys.size() - 1)];
        keys += "=" + value(in);
    }

    std::string payload;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        break;
    case 1:
        keys += ",o=z";
        payload = b64(zlib(pixels(in, w, h, f), 1));
        break;
    case 2:
        payload = in.ConsumeRandomLengthString(64);
        break;
    default:
        payload = b64(pixels(in, w, h, f));
        break;
    }
    const char *end = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? "\x07" : "\x1b\\";
    // Chunks: the first carries the keys, each later one only m and maybe q.
    const size_t chunk = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<size_t>(4, 64) & ~3u;
    if (chunk == 0 || payload.size() <= chunk) {
        std::string s = "\x1b_G" + keys;
        if (!payload.empty()) s += ";" + payload;
        return s + end;
    }
    std::string out;
    for (size_t at = 0; at < payload.size(); at += chunk) {
        const bool last = at + chunk >= payload.size();
        out += "\x1b_G" + (at == 0 ? keys + "," : std::string()) + (last ? "m=0" : "m=1");
        if (at != 0 && in.ConsumeIntegralInRange<int>(0, 7) == 0)
            out += ",q=" + std::to_string(in.ConsumeIntegralInRange<int>(0, 2));
        out += ";" + payload.substr(at, chunk) + end;
    }
    return out;
}

void write(RezededTerminal *t, std::string_view s) {
    rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz_support::CheckedHeap heap{fail};
    const RezededAllocator alloc = heap.allocator();
    RezededTerminal *t = nullptr;
    if (rezeded_terminal_new(&alloc, &t, 20, 6) != REZEDED_RESULT_SUCCESS) fail("new");
    if (rezeded_terminal_resize(t, 20, 6, 10, 20) != 0) fail("resize");
    rezeded_terminal_set(t, REZEDED_TERMINAL_SET_WRITE_PTY, REZEDED_CALLBACK(onReply));
    const uint64_t limit =
        in.ConsumeBool() ? 10'000'000 : in.ConsumeIntegralInRange<uint64_t>(0, 600);
    rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, &limit);
    if (in.ConsumeBool()) {
        const uint64_t apc_limit = in.ConsumeIntegralInRange<uint64_t>(0, 256);
        rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_GRAPHICS_MAX_BYTES, &apc_limit);
    }

    while (in.remaining_bytes() > 0) {
        const std::string s = nextSequence(in);
        // Written whole or cut at a point the input picks.
        if (in.ConsumeBool() && s.size() > 1) {
            const size_t cut = in.ConsumeIntegralInRange<size_t>(1, s.size() - 1);
            write(t, std::string_view(s).substr(0, cut));
            write(t, std::string_view(s).substr(cut));
        } else {
            write(t, s);
        }
        RezededMemoryStats m{};
        m.size = sizeof m;
        if (rezeded_terminal_get(t, REZEDED_TERMINAL_GET_MEMORY_STATS, &m) != 0 || !m.valid)
            fail("memory statistics");
        if (m.primary_image_bytes > limit || m.alternate_image_bytes > limit)
            fail("image bytes above the limit");
    }
    rezeded_terminal_free(t);
    if (!heap.live.empty()) fail(std::to_string(heap.live.size()) + " blocks not given back");
    return 0;
}
