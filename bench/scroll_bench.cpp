// Scrolling throughput through the stream: line feeds at the bottom of an
// 80x24 screen whose history is limited to 5,750 rows (as the screen model
// sets it), the same inside DECSTBM regions 1;23, 2;24 and a half screen,
// and IL/DL churn on a screen without scrollback. A bench-only handler
// applies linefeed, index, CR, SU, SD, IL, DL and DECSTBM to the terminal;
// libvterm's screen layer (scrollback callback discarding lines, damage
// merged by scroll) takes the same bytes in 16 KiB writes in the same run.
//
// Then memory: page bytes and resident bytes per history line after 50,000
// line feeds at 80 columns with unlimited scrollback, and the resident size
// as line feeds go on past the 5,750-row limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_report.h"
#include "platform/proc.h"
#include "stream/stream.h"
#include "terminal/terminal.h"

#if defined(VD_HAVE_VTERM)
#include "vterm_peer.h"
#endif

namespace {

using terminal::Terminal;
using terminal::stream::Action;
using terminal::stream::Tag;

constexpr size_t kWriteBytes = 16 * 1024;
constexpr uint16_t kCols = 80, kRows = 24;
constexpr uint64_t kHistoryRows = 5'750;

// What the stream handler does for the actions these workloads use, and
// nothing else; printable text is written into the cursor row without
// wrapping (only the memory measurement sends any).
struct ScrollHandler {
    // Not owned: the terminal has to stay alive for as long as the stream is fed.
    Terminal *t;

    // The condition covers both tests before the ?: applies: with origin mode on, or the cursor at
    // or right of the left margin, it goes to that margin, otherwise to column 0. With a left
    // margin of 4, column 10 returns to 4 and column 2 to 0.
    void carriageReturn() {
        auto &s = t->activeScreen();
        const auto &m = t->scrolling_region;
        s.cursor.pending_wrap = false;
        const uint16_t x =
            t->modeBit(terminal::mode_bit::kOrigin) || s.cursor.x >= m.left ? m.left : uint16_t{0};
        s.cursorHorizontalAbsolute(x);
    }

    void vt(const Action &a) {
        switch (a.tag) {
        // A line feed only moves down or scrolls and keeps the column, which is why the text
        // workloads send CR LF.
        case Tag::linefeed:
        case Tag::index:
            (void)t->index();
            break;
        case Tag::carriage_return:
            carriageReturn();
            break;
        case Tag::scroll_up:
            (void)t->scrollUp(a.count);
            break;
        case Tag::scroll_down:
            t->scrollDown(a.count);
            break;
        case Tag::insert_lines:
            t->insertLines(a.count);
            break;
        case Tag::delete_lines:
            t->deleteLines(a.count);
            break;
        case Tag::cursor_pos:
            t->setCursorPos(a.row, a.col);
            break;
        // Parameters are 1-based and 0 stands for the default, the first or last row. "2;24" on 24
        // rows stores top 1 and bottom 23. A region of fewer than two rows is ignored and leaves
        // the cursor alone; an accepted one homes it, so a workload must position the cursor after
        // setting its region.
        case Tag::top_and_bottom_margin: {
            const uint16_t top = std::max<uint16_t>(a.top, 1);
            const uint16_t bottom = a.bottom == 0 ? t->rows : std::min(a.bottom, t->rows);
            if (top < bottom) {
                t->scrolling_region.top = static_cast<uint16_t>(top - 1);
                t->scrolling_region.bottom = static_cast<uint16_t>(bottom - 1);
                t->setCursorPos(1, 1);
            }
            break;
        }
        default:
            break;
        }
    }

    // Text beyond the right edge is dropped. From column 0, a run of 79 leaves the cursor at
    // column 79, the last one; a run of 80 fills the row and is clamped to the same column.
    void vtPrintAscii(std::span<const uint8_t> run) {
        auto &s = t->activeScreen();
        const uint16_t room = static_cast<uint16_t>(t->cols - s.cursor.x);
        const auto n = static_cast<uint16_t>(std::min<size_t>(run.size(), room));
        for (uint16_t i = 0; i < n; ++i)
            s.cursor.page_cell[i].setCodepoint(run[i]);
        // The cells were written directly, so the row's own flags must be brought in line: it no
        // longer counts as blank and it has changed.
        s.cursor.page_row->setKnownBlank(false);
        s.cursor.page_row->setDirty(true);
        s.cursorHorizontalAbsolute(
            static_cast<uint16_t>(std::min<int>(s.cursor.x + n, t->cols - 1)));
    }
};

using ScrollStream = terminal::stream::Stream<ScrollHandler>;

// The two cases set different limits: with scrollback, history is capped by rows; without it, a
// byte limit of zero leaves no room for history.
Terminal makeTerminal(bool scrollback) {
    Terminal::Options o;
    if (scrollback)
        o.max_scrollback_rows = kHistoryRows;
    else
        o.max_scrollback_bytes = 0;
    o.image_limit = 0;
    o.cols = kCols;
    o.rows = kRows;
    o.default_cursor_blink = false;
    auto t = Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!t.ok()) {
        std::fprintf(stderr, "terminal: %s\n", lib::errorName(t.error()));
        std::abort();
    }
    return t.value();
}

struct Workload {
    const char *name;
    bool scrollback;
    std::string setup; // sent once, untimed
    std::string unit;  // one operation
    // Counts control operations, not bytes or lines moved: CR LF counts as one line feed, and
    // "\x1b[2L\x1b[3M\x1b[T\x1b[S" as four although it shifts more lines than that.
    uint64_t ops_per_unit;
};

// Appends whole units until the size is reached, so the result can run over by less than one unit.
// An 81-byte line and 16,384 bytes give 203 copies, 16,443 bytes.
std::string repeat(const std::string &unit, size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes)
        out += unit;
    return out;
}

constexpr size_t kBodyBytes = 256 * 1024;

// Each line feed setup ends by placing the cursor on the bottom row of its region, so that each
// "\n" scrolls instead of just moving down. The IL/DL rows start inside the screen or region, with
// lines below the cursor to shift.
const Workload kWorkloads[] = {
    {"lf_bottom", true, "\x1b[24;1H", "\n", 1},
    {"crlf_bottom", true, "\x1b[24;1H", "\r\n", 1},
    {"decstbm_1_23", true, "\x1b[1;23r\x1b[23;1H", "\n", 1},
    {"decstbm_2_24", true, "\x1b[2;24r\x1b[24;1H", "\n", 1},
    {"decstbm_7_18", true, "\x1b[7;18r\x1b[18;1H", "\n", 1},
    {"il_dl", false, "\x1b[5;1H", "\x1b[L\x1b[M", 2},
    {"il_dl_region", false, "\x1b[3;20r\x1b[9;1H", "\x1b[2L\x1b[3M\x1b[T\x1b[S", 4},
};

// Built once per workload and keyed by name, so names must be unique. Map entries don't move on
// later inserts, so the returned reference stays valid for the rest of the run.
const std::string &bodyOf(const Workload &w) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(w.name);
    if (it == cache.end()) it = cache.emplace(w.name, repeat(w.unit, kBodyBytes)).first;
    return it->second;
}

// The division is exact because a body holds whole units. For il_dl, 6-byte units fill 262,146
// bytes: 43,691 units and 87,382 operations.
uint64_t opsOf(const Workload &w) { return bodyOf(w).size() / w.unit.size() * w.ops_per_unit; }

// Writes may end in the middle of an escape sequence, so the stream has to carry its parser state
// from one call to the next. With il_dl's 6-byte unit, the first 16,384 bytes end just after an
// ESC.
void feed(ScrollStream &stream, const std::string &bytes) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    for (size_t at = 0; at < bytes.size(); at += kWriteBytes) {
        const size_t n = std::min(kWriteBytes, bytes.size() - at);
        stream.consumeInput(std::span<const uint8_t>(p + at, n));
    }
}

// One terminal serves all iterations and the setup is sent before timing. A pass of "\n" alone
// feeds 262,144 lines, so history reaches its row limit early in the first pass and the rest
// measures the steady state.
void engineBench(benchmark::State &state, const Workload *w) {
    Terminal t = makeTerminal(w->scrollback);
    ScrollStream stream(ScrollHandler{&t});
    stream.consumeInput(w->setup);
    const std::string &body = bodyOf(*w);
    for (auto _ : state) {
        feed(stream, body);
        benchmark::DoNotOptimize(t.activeScreen().cursor.y);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(opsOf(*w)));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    t.deinit(lib::allocator::Allocator::cHeap());
}

#if defined(VD_HAVE_VTERM)
void vtermBench(benchmark::State &state, const Workload *w) {
    // libvterm keeps a pointer to this table rather than a copy, so it must outlive the terminal,
    // which is freed at the end of this function.
    VTermScreenCallbacks callbacks{};
    callbacks.damage = vterm_peer::ignoreDamage;
    callbacks.moverect = vterm_peer::ignoreMoveRect;
    callbacks.movecursor = vterm_peer::ignoreMoveCursor;
    callbacks.sb_pushline = vterm_peer::dropLine;
    auto [vt, screen] = vterm_peer::openScreen(kRows, kCols, &callbacks);
    vterm_input_write(vt, w->setup.data(), w->setup.size());
    const std::string &body = bodyOf(*w);
    for (auto _ : state) {
        for (size_t at = 0; at < body.size(); at += kWriteBytes) {
            const size_t n = std::min(kWriteBytes, body.size() - at);
            vterm_input_write(vt, body.data() + at, n);
            // Merged damage is held back until it is flushed; doing so once per write makes its
            // delivery part of the measured cost.
            vterm_screen_flush_damage(screen);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(opsOf(*w)));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    vterm_free(vt);
}
#endif

// Gives 0 when the platform can't supply the figure, so the report still prints.
uint64_t resident() {
    auto r = platform::proc::resident_bytes();
    return r ? *r : 0;
}

// Page bytes and resident bytes per history line after `lines` lines of 79
// characters and CR LF on a screen with unlimited scrollback.
void memoryPerLine(uint64_t lines) {
    // Read before the terminal exists, so the growth includes the terminal itself as well as its
    // history.
    const uint64_t rss_before = resident();
    // Neither scrollback limit is set, unlike in makeTerminal; the defaults leave history
    // unlimited.
    Terminal::Options o;
    o.image_limit = 0;
    o.cols = kCols;
    o.rows = kRows;
    auto made = Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!made.ok()) std::abort();
    Terminal t = made.value();
    {
        // The inner scope destroys the stream and the text buffers before the resident size is
        // read again.
        ScrollStream stream(ScrollHandler{&t});
        std::string line(79, 'x');
        // Cycles through printable characters from '!' to 'z'. Since 7 and 90 share no factor, all
        // 79 positions differ.
        for (size_t i = 0; i < line.size(); ++i)
            line[i] = static_cast<char>('!' + (i * 7) % 90);
        line += "\r\n";
        stream.consumeInput("\x1b[24;1H");
        std::string chunk = repeat(line, kWriteBytes);
        chunk.resize(chunk.size() / line.size() * line.size());
        const uint64_t per_chunk = chunk.size() / line.size();
        // Sends whole chunks, so it can overshoot: at 203 lines a chunk, 50,000 becomes 247 chunks
        // or 50,141 lines. The averages divide by the history rows actually held, so they aren't
        // skewed by this.
        for (uint64_t sent = 0; sent < lines; sent += per_chunk)
            stream.consumeInput(chunk);
    }
    const auto &pages = t.activeScreen().pages;
    // total_rows includes the visible screen, which isn't history.
    const uint64_t history = pages.total_rows - pages.rows;
    const uint64_t rss_after = resident();
    std::printf("\nMemory after %llu lines of 79 characters at 80 columns, unlimited scrollback:\n",
                static_cast<unsigned long long>(lines));
    std::printf("  history rows %llu, page bytes %llu (%.0f B per history line)\n",
                static_cast<unsigned long long>(history),
                static_cast<unsigned long long>(pages.page_bytes),
                double(pages.page_bytes) / double(history));
    std::printf("  resident growth %llu bytes (%.0f B per history line)\n",
                static_cast<unsigned long long>(rss_after - rss_before),
                double(rss_after - rss_before) / double(history));
    t.deinit(lib::allocator::Allocator::cHeap());
}

// The resident size as line feeds go on past the history row limit: it must
// stop growing once the limit is reached.
void residentAtTheRowLimit() {
    Terminal t = makeTerminal(true);
    ScrollStream stream(ScrollHandler{&t});
    stream.consumeInput("\x1b[24;1H");
    std::string line(40, 'y');
    line += "\r\n";
    const std::string chunk = repeat(line, kWriteBytes);
    const uint64_t per_chunk = chunk.size() / line.size();
    std::printf("\nResident size with line feeds past the %llu-row history limit:\n",
                static_cast<unsigned long long>(kHistoryRows));
    uint64_t sent = 0;
    // The marks are cumulative and must ascend, since one terminal is fed throughout. Chunks of
    // 391 lines make the first reading 5,083 lines, still below the limit; the later ones are past
    // it and should show a level size.
    for (const uint64_t mark : {5'000ull, 10'000ull, 50'000ull, 200'000ull, 1'000'000ull}) {
        while (sent < mark) {
            stream.consumeInput(chunk);
            sent += per_chunk;
        }
        const auto &pages = t.activeScreen().pages;
        std::printf("  %8llu lines: history %5llu rows, page bytes %8llu, resident %8llu\n",
                    static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(pages.total_rows - pages.rows),
                    static_cast<unsigned long long>(pages.page_bytes),
                    static_cast<unsigned long long>(resident()));
    }
    t.deinit(lib::allocator::Allocator::cHeap());
}

} // namespace

int main(int argc, char **argv) {
    // "--skip_memory" leaves out the memory measurements (for profiling).
    bool memory = true;
    // Removes the flag by shifting the later arguments down, before Initialize reads the command
    // line, so that the library sees only its own options.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--skip_memory") continue;
        memory = false;
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        break;
    }
    // The loop variable must stay a reference: its address is stored and used when the benchmarks
    // run later, which works because the table itself has static lifetime.
    for (const auto &w : kWorkloads) {
        benchmark::RegisterBenchmark((std::string("engine/") + w.name).c_str(), engineBench, &w)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
#if defined(VD_HAVE_VTERM)
        benchmark::RegisterBenchmark((std::string("vterm/") + w.name).c_str(), vtermBench, &w)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
#endif
    }
    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"items_per_second"}, false, true});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-14s %14s %14s %8s\n", "workload", "engine M op/s", "libvterm M/s", "ratio");
    for (const auto &w : kWorkloads) {
        auto ours = reporter.rates.find(std::string("engine/") + w.name);
        // Rates are looked up by the exact registered name. A workload filtered out on the command
        // line gets no row, and one without a libvterm result shows dashes.
        if (ours == reporter.rates.end()) continue;
        auto peer = reporter.rates.find(std::string("vterm/") + w.name);
        const double mine = ours->second / 1e6;
        if (peer == reporter.rates.end()) {
            std::printf("%-14s %14.2f %14s %8s\n", w.name, mine, "-", "-");
            continue;
        }
        const double theirs = peer->second / 1e6;
        // Both figures are rates, so a ratio above 1 means the engine is faster than libvterm.
        std::printf("%-14s %14.2f %14.2f %7.1fx\n", w.name, mine, theirs, mine / theirs);
    }
    if (memory) {
        memoryPerLine(50'000);
        residentAtTheRowLimit();
    }
    benchmark::Shutdown();
    return 0;
}
