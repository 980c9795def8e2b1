// The kitty image store, each against the same work on an empty store in
// the same run where there is one:
// - LF scrolling a partial region, with images stored but none placed, and
//   with 16 and 1,024 placements inside the region;
// - delete "a" and erasing the screen over 10,000 visible placements;
// - storing an image into a full store of 10,000 images (one victim each);
// - looking an image up by number among 10,000 images.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "terminal/kitty/graphics_storage.h"
#include "terminal/terminal.h"

namespace {

using terminal::Screen;
using terminal::Terminal;
using terminal::kitty::graphics_image::Image;
namespace kgs = terminal::kitty::graphics_storage;

const lib::allocator::Allocator kHeap = lib::allocator::Allocator::cHeap();

Terminal make(uint16_t cols, uint16_t rows, uint64_t image_limit) {
    Terminal::Options o;
    o.max_scrollback_bytes = 10'000'000;
    o.default_modes = 0x64002204;
    o.image_limit = image_limit;
    o.cols = cols;
    o.rows = rows;
    auto t = Terminal::init(kHeap, nullptr, o);
    if (!t.ok()) {
        std::fprintf(stderr, "terminal: %s\n", lib::errorName(t.error()));
        std::abort();
    }
    Terminal out = t.value();
    out.width_px = cols * 10u;
    out.height_px = rows * 20u;
    return out;
}

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::abort();
    }
}

// An image of `bytes` bytes of pixel data.
void addImage(Terminal &t, uint32_t id, uint32_t number, uint64_t bytes) {
    auto &s = t.activeScreen();
    Image img;
    img.id = id;
    img.number = number;
    img.width = 10;
    img.height = 20;
    must(img.data.setCapacity(s.alloc, bytes).ok(), "image data");
    std::memset(img.data.ptr, 1, bytes);
    img.data.len = bytes;
    must(s.kitty_images.addImage(s.alloc, s, std::move(img)).ok(), "addImage");
}

// A one-cell placement pinned at an active-area cell, stored as display
// stores it.
void place(Terminal &t, uint32_t image_id, uint16_t x, uint32_t y) {
    auto &s = t.activeScreen();
    auto &st = s.kitty_images;
    auto pin = s.pages.pin({terminal::point::Tag::active, {x, y}});
    must(pin.has_value(), "cell");
    auto tracked = s.pages.trackPin(*pin);
    must(tracked.ok(), "trackPin");
    kgs::Placement p;
    p.location.pin = tracked.value();
    p.columns = 1;
    p.rows = 1;
    must(st.placements.ensureUnusedCapacity(s.alloc, 1).ok(), "placement map");
    auto put = st.placements.getOrPutAssumeCapacity(
        kgs::PlacementKey::internal(image_id, st.next_internal_placement_id++));
    st.placements.at(put.slot).value = p;
    st.images.get(image_id)->flags += Image::kPlacementUnit;
    st.bump();
}

// LF at the bottom margin of a partial region (rows 2-21 of 24), then SD 1
// to bring the rows back: two region scrolls that move the rows and, with
// placements, carry them up a row and down again. Placements stand on rows
// 4-17, so none leaves the region and every scroll keeps them all.
void regionScrolls(Terminal &t) {
    Screen &s = t.activeScreen();
    s.cursorAbsolute(0, 21);
    must(t.index().ok(), "index");
    t.scrollDown(1);
}

// arg 0: empty store; 1: 64 images stored, none placed; 2: 16 placements
// inside the region (of 16 images); 3: 1,024 placements (of 64 images).
void regionScroll(benchmark::State &state) {
    Terminal t = make(80, 24, 320'000'000);
    t.scrolling_region = {2, 21, 0, 79};
    const int64_t mode = state.range(0);
    const uint32_t placements = mode == 2 ? 16 : mode == 3 ? 1024 : 0;
    if (mode >= 1)
        for (uint32_t id = 1; id <= 64; ++id)
            addImage(t, id, 0, 4096);
    for (uint32_t i = 0; i < placements; ++i)
        place(t, 1 + i % 64, static_cast<uint16_t>((i * 5) % 80), 4 + (i / 16) % 14);
    for (auto _ : state)
        regionScrolls(t);
    must(t.activeScreen().kitty_images.placementCount() == placements, "placements kept");
    state.SetItemsProcessed(state.iterations() * 2);
    t.deinit(kHeap);
}

// 10,000 visible placements of 100 images on an 80 x 24 screen.
void fillPlacements(Terminal &t) {
    for (uint32_t id = 1; id <= 100; ++id)
        addImage(t, id, 0, 64);
    for (uint32_t i = 0; i < 10'000; ++i)
        place(t, 1 + i % 100, static_cast<uint16_t>(i % 80), (i / 80) % 24);
}

// arg 0: delete "a"; 1: erase the screen (ED 2's hook).
void deleteVisible(benchmark::State &state) {
    const bool clear = state.range(0) == 1;
    terminal::kitty::graphics_command::DeleteRequest all;
    for (auto _ : state) {
        state.PauseTiming();
        Terminal t = make(80, 24, 320'000'000);
        fillPlacements(t);
        auto &s = t.activeScreen();
        state.ResumeTiming();
        if (clear)
            s.kitty_images.clearScreen(s.alloc, t);
        else
            s.kitty_images.delete_(s.alloc, t, all);
        state.PauseTiming();
        must(s.kitty_images.placementCount() == 0, "every placement gone");
        t.deinit(kHeap);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}

// arg 0: the store holds 10,000 images of 64 bytes and is full, so every
// new image evicts the oldest; 1: the same images go into an empty store
// with room (the victims freed by hand, outside the timing).
void addIntoFullStore(benchmark::State &state) {
    const bool full = state.range(0) == 0;
    constexpr uint32_t kImages = 10'000;
    Terminal t = make(80, 24, full ? uint64_t{kImages} * 64 : 320'000'000);
    auto &s = t.activeScreen();
    for (uint32_t id = 1; id <= kImages; ++id)
        addImage(t, id, 0, 64);
    uint32_t next = kImages + 1;
    for (auto _ : state) {
        if (!full) {
            state.PauseTiming();
            s.kitty_images.deleteIfUnused(s.alloc, next - kImages);
            state.ResumeTiming();
        }
        addImage(t, next++, 0, 64);
    }
    state.SetItemsProcessed(state.iterations());
    t.deinit(kHeap);
}

// The newest image with a number among 10,000 (100 numbers).
void lookupByNumber(benchmark::State &state) {
    Terminal t = make(80, 24, 320'000'000);
    for (uint32_t id = 1; id <= 10'000; ++id)
        addImage(t, id, id % 100, 16);
    auto &st = t.activeScreen().kitty_images;
    uint32_t number = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(st.imagePtrByIdOrNumber(0, number));
        number = (number + 37) % 100;
    }
    state.SetItemsProcessed(state.iterations());
    t.deinit(kHeap);
}

} // namespace

BENCHMARK(regionScroll)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(deleteVisible)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(addIntoFullStore)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(lookupByNumber)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
