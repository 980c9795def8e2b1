// libvterm as the peer the terminal benchmarks measure against in the same
// run: its terminal with the screen layer set up the one way every program
// compares with, and the screen callbacks that discard what they are told.
#pragma once

#if defined(VD_HAVE_VTERM)
#include <algorithm>
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>
#include <vterm.h>

namespace vterm_peer {

inline int ignoreDamage(VTermRect, void *) { return 1; }
inline int ignoreMoveRect(VTermRect, VTermRect, void *) { return 1; }
inline int ignoreMoveCursor(VTermPos, VTermPos, int, void *) { return 1; }
// Lines pushed out of the screen are dropped, as the history limit would.
inline int dropLine(int, const VTermScreenCell *, void *) { return 1; }

struct Screen {
    VTerm *vt;
    VTermScreen *screen;
};

// A rows x cols terminal taking UTF-8, its screen layer reset. With
// `callbacks` (which must outlive the terminal) damage is merged by scroll
// and reported to them; `altscreen` lets the alternate screen be used.
// Freed with vterm_free(vt).
inline Screen openScreen(int rows, int cols, const VTermScreenCallbacks *callbacks = nullptr,
                         bool altscreen = false) {
    VTerm *vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    if (callbacks) {
        vterm_screen_set_callbacks(screen, callbacks, nullptr);
        vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
    }
    if (altscreen) vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    return {vt, screen};
}

// Feeds `data` in writes of at most `chunk` bytes, as PTY reads would come.
inline void writeInChunks(VTerm *vt, const std::string &data, size_t chunk) {
    for (size_t at = 0; at < data.size(); at += chunk)
        vterm_input_write(vt, data.data() + at, std::min(chunk, data.size() - at));
}

// The peer's throughput on `data` for a terminal of range(0) columns and
// range(1) rows: the screen layer with the alternate screen, damage and
// lines scrolled off discarded, fed in writes of `chunk` bytes. One untimed
// pass first, so history is full and every run after it is alike; damage is
// flushed after each pass.
inline void screenThroughput(benchmark::State &state, const std::string &data, size_t chunk) {
    const int cols = int(state.range(0)), rows = int(state.range(1));
    static VTermScreenCallbacks callbacks{};
    callbacks.damage = ignoreDamage;
    callbacks.sb_pushline = dropLine;
    auto [vt, screen] = openScreen(rows, cols, &callbacks, true);
    writeInChunks(vt, data, chunk);
    vterm_screen_flush_damage(screen);
    for (auto _ : state) {
        writeInChunks(vt, data, chunk);
        vterm_screen_flush_damage(screen);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    vterm_free(vt);
}

} // namespace vterm_peer
#endif
