// Kitty graphics sequences built from the input (transmissions whole and in
// chunks, raw and zlib, placements with parents and cursor moves, animation
// frames, control, composition, deletes and queries, mixed with line feeds,
// cursor moves, erases and resets) through the stream and handler into a
// real terminal whose image quota the input chooses. After each input: the
// store is sound (charges sum to the total within the limit, placement
// counts match, parents resolve, pins tracked), the pages pass the
// integrity check, and the same bytes written whole and in pieces leave the
// same replies and store. A third terminal gets the bytes while its
// allocators refuse memory now and then; it must stay sound after every
// write that met a refusal and at the end, and give every block back.
//
// Seeds are in seeds/kitty_graphics_stream_fuzz/ (four header bytes, then
// six bytes per graphics command or four per terminal edit):
//   build-fuzz/fuzz/kitty_graphics_stream_fuzz CORPUS \
//       fuzz/seeds/kitty_graphics_stream_fuzz
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/kitty_payload.h"
#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/vt_terminal.h"

namespace {

using test_support::b64;
using test_support::zlib;

using test_support::VtTerminal;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "kitty graphics stream broken: %s\n", what.c_str());
    __builtin_trap();
}

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    bool empty() const { return n == 0; }
};

void key(std::string &s, char k, long v) {
    if (s.size() > 3) s += ",";
    s += k;
    s += "=" + std::to_string(v);
}

// One graphics string, or a terminal edit, from the next input bytes.
std::string nextSequence(Input &in) {
    const uint8_t op = in.byte();
    const uint8_t keys = in.byte();
    const uint8_t a = in.byte(), b = in.byte();
    switch (op % 16) {
    case 12:
        return std::string(1 + a % 6, '\n');
    case 13:
        return "\x1b[" + std::to_string(1 + a % 6) + ";" + std::to_string(1 + b % 12) + "H";
    case 14: {
        static const char *const kEdits[] = {"\x1b[2J",
                                             "\x1b[3J",
                                             "\x1b"
                                             "c",
                                             "\x1b[2;4r",
                                             "\x1b[r",
                                             "\x1b[S",
                                             "\x1b[T",
                                             "\x1bM"};
        return kEdits[a % 8];
    }
    case 15:
        // The alternate screen has a store of its own.
        return b & 1 ? "\x1b[?1049h" : "\x1b[?1049l";
    default:
        break;
    }
    static const char kActions[] = "tTpfacdqttTfpf";
    const char action = kActions[op % 12];
    std::string s = "\x1b_G";
    s += "a=";
    s += action;
    if (keys & 1) key(s, 'i', a % 5);
    if (keys & 2) key(s, 'I', b % 4);
    if (keys & 4) key(s, 'p', (a >> 3) % 4);
    const uint32_t w = 1 + (a >> 5) % 4, h = 1 + (b >> 5) % 4;
    if (keys & 8) {
        key(s, 's', w);
        key(s, 'v', h);
    }
    const uint8_t c = in.byte(), d = in.byte();
    if (keys & 16) key(s, 'q', c % 3);
    switch (action) {
    case 'p':
    case 'T':
        if (c & 8) key(s, 'c', d % 5);
        if (c & 16) key(s, 'r', (d >> 3) % 5);
        if (c & 32) key(s, 'C', 1);
        if (c & 64) key(s, 'U', 1);
        if (c & 128) {
            key(s, 'P', d % 5);
            if (d & 32) key(s, 'Q', (d >> 2) % 4);
            key(s, 'H', int(d % 5) - 2);
            key(s, 'V', int((d >> 4) % 5) - 2);
        }
        if (keys & 32) key(s, 'X', d);
        break;
    case 'f':
        if (c & 8) key(s, 'r', d % 5);
        if (c & 16) key(s, 'c', (d >> 3) % 4);
        if (c & 32) key(s, 'z', int(d % 7) - 3);
        if (c & 64) key(s, 'X', 1);
        if (c & 128) key(s, 'Y', d * 0x01010101u);
        if (keys & 32) {
            key(s, 'x', d % 3);
            key(s, 'y', (d >> 2) % 3);
        }
        break;
    case 'a':
        key(s, 's', c % 4);
        key(s, 'r', d % 4);
        key(s, 'c', (d >> 2) % 4);
        key(s, 'z', int(d % 50) - 10);
        key(s, 'v', (c >> 2) % 3);
        break;
    case 'c':
        key(s, 'r', c % 4);
        key(s, 'c', (c >> 2) % 4);
        key(s, 'x', d % 3);
        key(s, 'y', (d >> 2) % 3);
        key(s, 'X', (d >> 4) % 3);
        key(s, 'w', (c >> 4) % 3);
        key(s, 'h', (c >> 6) % 3);
        key(s, 'C', d >> 7);
        break;
    case 'd': {
        static const char kSelectors[] = "aAiInNcCfFpPqQrRxXyYzZ";
        s += std::string(",d=") + kSelectors[c % 22];
        key(s, 'x', d % 4);
        key(s, 'y', (d >> 2) % 4);
        break;
    }
    default:
        break;
    }
    std::string payload;
    if (action == 't' || action == 'T' || action == 'f' || action == 'q') {
        if (keys & 64) key(s, 'f', (c >> 5) % 2 ? 24 : 32);
        if (keys & 128) key(s, 'm', 1);
        // Mostly the right length for the size, sometimes off by a little.
        const uint32_t bpp = (keys & 64) && (c >> 5) % 2 ? 3 : 4;
        size_t len = size_t(w) * h * bpp;
        if (d % 8 == 0) len = len + (d >> 3) % 5 - 2;
        if (keys & 128) len = len / 2 + 1;
        payload.assign(len, char(d));
        if (op & 0x80) {
            key(s, 'o', 'z'); // the letter's code stands for the letter
            payload = zlib(payload, 1);
        }
    }
    if (!payload.empty()) s += ";" + b64(payload);
    return s + "\x1b\\";
}

std::string summary(VtTerminal &vt) {
    const auto &s = vt.screen().kitty_images;
    return std::to_string(s.imageCount()) + " " + std::to_string(s.placementCount()) + " " +
           std::to_string(s.total_bytes) + " " + std::to_string(s.loading != nullptr);
}

void checkStore(VtTerminal &vt, const char *which) {
    const auto problems = vt.integrity();
    if (!problems.empty()) fail(std::string(which) + ": " + test_support::describe(problems));
    for (auto key : {terminal::ScreenKey::primary, terminal::ScreenKey::alternate}) {
        const terminal::Screen *screen = vt.terminal().screens.get(key);
        if (!screen) continue;
        const auto store = test_support::storeIntegrity(*screen);
        if (!store.empty()) fail(std::string(which) + ": " + store.front());
    }
    const auto &c = vt.screen().cursor;
    if (c.x >= vt.terminal().cols || c.y >= vt.terminal().rows)
        fail(std::string(which) + ": cursor outside the screen");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const auto cols = static_cast<uint16_t>(1 + data[0] % 40);
    const auto rows = static_cast<uint16_t>(1 + data[1] % 12);
    static const uint64_t kLimits[] = {10'000'000, 64, 200, 1000};
    const uint64_t limit = kLimits[data[2] % 4];
    const uint8_t split_seed = data[3];
    Input in{data + 4, size - 4};
    std::string bytes;
    while (!in.empty() && bytes.size() < 64 * 1024)
        bytes += nextSequence(in);

    auto make = [&](VtTerminal &vt) {
        vt.terminal().width_px = uint32_t(cols) * 10;
        vt.terminal().height_px = uint32_t(rows) * 20;
        vt.screen().kitty_images.total_limit = limit;
    };
    VtTerminal whole(cols, rows), pieces(cols, rows);
    make(whole);
    make(pieces);
    whole.write(bytes);
    size_t step = 1 + split_seed % 64;
    for (size_t at = 0; at < bytes.size(); at += step, step = 1 + (step * 37 + split_seed) % 64)
        pieces.write(std::string_view(bytes).substr(at, step));
    checkStore(whole, "whole");
    checkStore(pieces, "pieces");
    if (whole.effects != pieces.effects) fail("whole and split writes answer differently");
    if (summary(whole) != summary(pieces)) fail("whole and split writes store differently");

    {
        VtTerminal pressed(cols, rows);
        make(pressed);
        size_t at = 0;
        for (uint32_t round = 0; at < bytes.size(); ++round) {
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + (split_seed ^ round) % 251);
            if (round % 3 == 0) {
                pressed.term.alloc.failFrom(1 + (split_seed + round) % 7);
                pressed.term.pages.failFrom(1 + round % 3);
            } else {
                pressed.term.alloc.never();
                pressed.term.pages.never();
            }
            const uint64_t refused = pressed.term.alloc.refused() + pressed.term.pages.refused();
            pressed.write(std::string_view(bytes).substr(at, n));
            at += n;
            // Checked at once after an error path, before a later write (a
            // reset, a delete) covers what it left.
            if (pressed.term.alloc.refused() + pressed.term.pages.refused() != refused)
                checkStore(pressed, "after a refused allocation");
        }
        pressed.term.alloc.never();
        pressed.term.pages.never();
        checkStore(pressed, "after memory pressure");
        pressed.write("\x1b\\");
        pressed.stream.osc.reset();
        pressed.handler().kitty_clipboard.deinit();
        pressed.term->deinit(pressed.term.alloc.handle());
        if (pressed.term.alloc.liveBlocks() != 0 || pressed.term.pages.liveBlocks() != 0)
            fail("teardown left " + std::to_string(pressed.term.alloc.liveBlocks()) +
                 " general and " + std::to_string(pressed.term.pages.liveBlocks()) +
                 " page blocks");
        pressed.term.t = terminal::Terminal{};
    }
    return 0;
}
