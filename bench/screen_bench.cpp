// The terminal and its screen: creating and freeing a terminal (against
// libvterm's terminal with its screen layer, in the same run), moving a
// styled cursor to random cells within one page and across pages, committing
// the cursor style while cycling through 100 styles, and a full reset with a
// 5,750-row history.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "terminal/terminal.h"
#include "terminal_options.h"

#if defined(VD_HAVE_VTERM)
#include "vterm_peer.h"
#endif

namespace {

using terminal::Terminal;

using terminal_options::cOptions;

// A failed init prints the geometry and the error name and aborts, so callers use the result
// without checking it. They own the terminal and release it with deinit on the same C heap
// allocator.
Terminal make(const Terminal::Options &o) {
    auto t = Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!t.ok()) {
        std::fprintf(stderr, "terminal %ux%u: %s\n", o.cols, o.rows, lib::errorName(t.error()));
        std::abort();
    }
    return t.value();
}

// The timed body covers both init and deinit; only the options are built ahead of the loop. The
// registered arguments are columns first, then rows.
void createTerminal(benchmark::State &state) {
    const auto o =
        cOptions(static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(1)));
    for (auto _ : state) {
        Terminal t = make(o);
        // Keeps the new terminal's state observable, so the compiler can't drop the work being
        // timed.
        benchmark::DoNotOptimize(t.screens.active);
        t.deinit(lib::allocator::Allocator::cHeap());
    }
    state.SetItemsProcessed(state.iterations());
}

#if defined(VD_HAVE_VTERM)
void createVterm(benchmark::State &state) {
    const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // openScreen takes rows before columns, the reverse of the registered argument order.
        auto [vt, screen] = vterm_peer::openScreen(rows, cols);
        benchmark::DoNotOptimize(screen);
        // Frees the screen layer along with the terminal, so the screen needs no release of its
        // own.
        vterm_free(vt);
    }
    state.SetItemsProcessed(state.iterations());
}
#endif

// 80x24 with unlimited scrollback; `straddle` grows history until the
// active area's rows 0-11 are the last rows of one page and 12-23 the first
// of the next.
Terminal styledTerminal(bool straddle) {
    auto o = cOptions(80, 24);
    o.max_scrollback_bytes.reset();
    Terminal t = make(o);
    auto &s = t.activeScreen();
    if (straddle) {
        const uint16_t per_page = s.pages.first->page.capacity.rows;
        // The active area is the last 24 rows. If a page holds P rows, stopping at P + 12 starts
        // it at row P - 12: its first 12 rows end the first page and the other 12 open the second.
        while (s.pages.total_rows < per_page + 12u)
            (void)s.pages.grow();
        // The cursor caches pointers to its row and cell. Growing the page list directly moves the
        // active area without updating them, so they have to be looked up again.
        s.cursorReload();
    }
    // The style is written straight into the cursor's fields, so manualStyleUpdate must follow for
    // the screen to take it up before any move is timed.
    s.cursor.style.fg_color = terminal::style::Style::Color::palette(3);
    s.cursor.style.flags = terminal::style::Style::Flags::bold;
    (void)s.manualStyleUpdate();
    return t;
}

// Targets are drawn before the loop so that the random generator isn't timed, and the fixed seed
// gives each run the same sequence of moves.
void cursorMoves(benchmark::State &state) {
    const bool across = state.range(0) != 0;
    Terminal t = styledTerminal(across);
    // CUP is 1-based. Across pages every move lands on the other page.
    std::vector<std::pair<uint16_t, uint16_t>> targets(4096);
    std::mt19937 rng(7);
    for (size_t i = 0; i < targets.size(); ++i) {
        uint16_t row = static_cast<uint16_t>(1 + rng() % 24);
        // Even entries land in rows 1-12 and odd ones in 13-24: a draw of 5 gives row 6 at i = 0
        // and row 18 at i = 1. The last index, 4095, is odd, so the alternation also holds when
        // the list wraps to 0.
        if (across) row = static_cast<uint16_t>(1 + (i % 2 ? 12 + rng() % 12 : rng() % 12));
        targets[i] = {row, static_cast<uint16_t>(1 + rng() % 80)};
    }
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division and works only while the list holds 4096
        // entries, a power of two; change both together.
        const auto &[row, col] = targets[i++ & 4095];
        t.setCursorPos(row, col);
    }
    benchmark::DoNotOptimize(t.activeScreen().cursor.page_cell);
    state.SetItemsProcessed(state.iterations());
    t.deinit(lib::allocator::Allocator::cHeap());
}

void styleCommits(benchmark::State &state) {
    Terminal t = styledTerminal(false);
    auto &s = t.activeScreen();
    std::vector<terminal::style::Style> styles(100);
    // The palette index differs for each entry, so no two of the 100 styles are equal and each
    // commit is a real change. Entry 3 has a background and italics, entry 6 italics only, entry 5
    // a background only.
    for (size_t i = 0; i < styles.size(); ++i) {
        styles[i].fg_color = terminal::style::Style::Color::palette(static_cast<uint8_t>(i));
        if (i % 2) styles[i].bg_color = terminal::style::Style::Color::rgb({uint8_t(i), 1, 2});
        if (i % 3 == 0) styles[i].flags = terminal::style::Style::Flags::italic;
    }
    size_t i = 0;
    for (auto _ : state) {
        // commitStyle takes the style being replaced as well as the new one in the cursor, so the
        // old one is copied before the assignment.
        const terminal::style::Style previous = s.cursor.style;
        s.cursor.style = styles[i++ % 100];
        if (!s.commitStyle(previous).ok()) state.SkipWithError("style commit failed");
    }
    state.SetItemsProcessed(state.iterations());
    t.deinit(lib::allocator::Allocator::cHeap());
}

// Fills `rows` rows of history with text, as a program's output leaves it.
void fillHistory(Terminal &t, uint32_t rows) {
    auto &s = t.activeScreen();
    // Counts the active rows too: 5,750 rows of history on a 24-row screen means growing to 5,774.
    // Only missing rows are added, so a refill costs whatever the last reset removed.
    while (s.pages.total_rows < rows + s.pages.rows) {
        (void)s.pages.grow();
        auto &p = s.pages.last->page;
        // The row just grown is the last one of the last page, so its index comes from the page's
        // current size.
        auto *row = p.getRow(p.size.rows - 1);
        auto *cells = p.getCells(row);
        for (uint16_t x = 0; x < p.size.cols; ++x)
            cells[x] = terminal::page::Cell::init('a' + x % 26);
    }
    s.cursorReload();
}

void fullReset(benchmark::State &state) {
    auto o = cOptions(80, 24);
    o.max_scrollback_bytes.reset();
    Terminal t = make(o);
    const uint32_t history = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        fillHistory(t, history);
        // Only the reset lies between the two clock reads; the refill above stays out of the
        // result. This needs UseManualTime at registration, since SetIterationTime is what reports
        // the duration.
        const auto start = std::chrono::steady_clock::now();
        t.fullReset();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    t.deinit(lib::allocator::Allocator::cHeap());
}

} // namespace

int main(int argc, char **argv) {
    // Returns the benchmark so that each call can chain its own arguments and unit. The five
    // repetitions produce the medians that the closing table reads.
    auto reg = [](const std::string &name, auto fn) {
        return benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    };
    for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 50}}) {
        const std::string size = std::to_string(cols) + "x" + std::to_string(rows);
        reg("create_free/terminal/" + size, createTerminal)
            ->Args({cols, rows})
            ->Unit(benchmark::kMicrosecond);
#if defined(VD_HAVE_VTERM)
        reg("create_free/vterm/" + size, createVterm)
            ->Args({cols, rows})
            ->Unit(benchmark::kMicrosecond);
#endif
    }
    reg("set_cursor_pos/in_page", cursorMoves)->Arg(0);
    reg("set_cursor_pos/across_pages", cursorMoves)->Arg(1);
    reg("style_commit/cycle_100", styleCommits);
    // The iteration count is fixed because the library would otherwise choose it from the short
    // manual time, and each iteration also pays for an untimed history refill.
    reg("full_reset/history_5750", fullReset)
        ->Arg(5750)
        ->UseManualTime()
        ->Iterations(200)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    bench_report::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Matches by prefix because the library appends arguments to the registered name:
    // "set_cursor_pos/in_page" runs as "set_cursor_pos/in_page/0". Gives -1 for a benchmark that
    // didn't run, for instance one filtered out on the command line.
    auto median = [&](const std::string &prefix) -> double {
        for (const auto &[name, ns] : reporter.medians)
            if (name.rfind(prefix, 0) == 0) return ns;
        return -1;
    };
    std::printf("\n%-34s %14s %12s\n", "medians of 5 runs", "per operation", "floor");
    // Medians are in nanoseconds, so 1e3 / ns is millions per second: 50 ns prints as 20.0 M/s.
    // The floor is only printed beside the result, not compared with it, and a row without a
    // result is left out.
    auto row = [&](const char *what, const std::string &prefix, const char *floor, bool as_rate) {
        const double ns = median(prefix);
        if (ns < 0) return;
        if (as_rate)
            std::printf("%-34s %11.1f M/s %12s\n", what, 1e3 / ns, floor);
        else
            std::printf("%-34s %11.1f us %12s\n", what, ns / 1e3, floor);
    };
    row("create+free 80x24", "create_free/terminal/80x24", "<= 50 us", false);
    row("create+free 200x50", "create_free/terminal/200x50", "", false);
    row("libvterm create+free 80x24", "create_free/vterm/80x24", "", false);
    row("libvterm create+free 200x50", "create_free/vterm/200x50", "", false);
    // A ratio above 1 means this terminal takes longer than libvterm. It needs both medians, so a
    // build without libvterm prints none.
    for (const char *size : {"80x24", "200x50"}) {
        const double ours = median(std::string("create_free/terminal/") + size);
        const double peer = median(std::string("create_free/vterm/") + size);
        if (ours > 0 && peer > 0)
            std::printf("%-34s %13.2fx\n",
                        (std::string("creation time vs libvterm ") + size).c_str(), ours / peer);
    }
    row("setCursorPos within a page", "set_cursor_pos/in_page", ">= 20 M/s", true);
    row("setCursorPos across pages", "set_cursor_pos/across_pages", ">= 5 M/s", true);
    row("style commits, 100 styles", "style_commit/cycle_100", ">= 10 M/s", true);
    row("fullReset, 5,750-row history", "full_reset/history_5750", "<= 1000 us", false);
    benchmark::Shutdown();
    return 0;
}
