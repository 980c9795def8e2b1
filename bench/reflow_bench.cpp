// Resizing a page list with reflow: histories of 200,000 and 5,774 rows at 80
// columns (or 200 for the 200 -> 80 case) in four shapes, resized as a
// terminal window is. Reported per resize: wall time (ms), page allocations
// made, and the page memory mapped (bytes) before, at its peak during and
// after the resize, as the list's page allocator sees it. No in-process peer
// keeps a history to reflow, so the figures stand against absolute floors.
//
// Shapes: "80" lines of 80 characters (one row each at 80 columns), "100"
// lines of 100 characters (two rows each), "4000" lines of 4,000 characters
// (fifty rows each), and "styled": runs of styled text and wide characters.
//
// "Terminal/..." resizes the same histories through the terminal, which
// also carries the cursor (styled, with a hyperlink), the saved cursor and
// an alternate screen through the resize. "AltScreen/..." resizes a full,
// styled alternate screen while it is active: the terminal with an empty
// primary, and the alternate's page list alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/page_allocator.h"
#include "page/page_list.h"
#include "terminal/terminal.h"

using terminal::PageList;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;

namespace {

constexpr uint64_t kStd = terminal::page::kStandardPageBytes;

// Page memory of one list: allocations made, bytes mapped now and at most.
struct PageMemory {
    int64_t allocs = 0;
    int64_t live = 0;
    int64_t peak = 0;
    static void *allocFn(void *ctx, size_t len, uint8_t align, uintptr_t) {
        auto *self = static_cast<PageMemory *>(ctx);
        void *p = os::mach::TaggedPageAllocator::alloc(240, len, align);
        if (p) {
            ++self->allocs;
            self->live += static_cast<int64_t>(len);
            self->peak = std::max(self->peak, self->live);
        }
        return p;
    }
    static void freeFn(void *ctx, void *mem, size_t len, uint8_t, uintptr_t) {
        static_cast<PageMemory *>(ctx)->live -= static_cast<int64_t>(len);
        os::mach::TaggedPageAllocator::free(240, mem, len);
    }
    static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
    lib::allocator::Allocator handle() { return {this, &kTable}; }
};

enum class Shape { cols80, cols100, cols4000, styled };

// One logical line of the shape, as (codepoint, wide, style index) cells.
struct LineCell {
    uint32_t cp;
    bool wide;
    uint8_t style; // 0 = default
};

std::vector<LineCell> lineOf(Shape shape, uint64_t n) {
    std::vector<LineCell> cells;
    auto text = [&](size_t len) {
        for (size_t i = 0; i < len; ++i)
            cells.push_back({static_cast<uint32_t>('a' + (n + i) % 26), false, 0});
    };
    switch (shape) {
    case Shape::cols80:
        text(80);
        break;
    case Shape::cols100:
        text(100);
        break;
    case Shape::cols4000:
        text(4000);
        break;
    case Shape::styled:
        // A compiler-like line: a styled tag, text, wide characters, a
        // styled path, text.
        for (int i = 0; i < 8; ++i)
            cells.push_back({static_cast<uint32_t>("warning:"[i]), false, 1});
        text(20);
        for (int i = 0; i < 4; ++i)
            cells.push_back({0x4E00u + static_cast<uint32_t>((n + i) % 500), true, 2});
        for (int i = 0; i < 16; ++i)
            cells.push_back({static_cast<uint32_t>('a' + i), false, 3});
        text(static_cast<size_t>(n % 20));
        break;
    }
    return cells;
}

// Writes logical lines directly into the pages below the list's (blank)
// active rows until the list holds `rows` rows, wrapping at the list's width
// as printing does.
void fillHistory(PageList &l, Shape shape, uint64_t rows) {
    terminal::style::Style styles[4];
    styles[1].fg_color = terminal::style::Style::Color::palette(3);
    styles[2].fg_color = terminal::style::Style::Color::palette(5);
    styles[2].flags = 1;
    styles[3].underline_color = terminal::style::Style::Color::palette(9);
    const PageList::Node *style_node = nullptr;
    uint64_t style_generation = 0;
    uint16_t ids[4] = {};

    Page *pg = nullptr;
    Row *row = nullptr;
    auto newRow = [&](bool continuation) {
        if (row) row->setWrap(continuation);
        if (!l.grow().ok()) std::abort();
        pg = &l.last->restore();
        row = pg->getRow(pg->size.rows - 1);
        row->setWrapContinuation(continuation);
        row->setKnownBlank(false);
    };
    for (uint64_t n = 0; l.total_rows < rows; ++n) {
        const auto line = lineOf(shape, n);
        if (row) row->setWrap(false);
        row = nullptr;
        newRow(false);
        uint16_t x = 0;
        for (const LineCell &c : line) {
            const uint16_t w = c.wide ? 2 : 1;
            if (x + w > l.cols) {
                if (c.wide && x + 1 == l.cols)
                    pg->getCells(row)[x].setWide(Cell::Wide::spacer_head);
                newRow(true);
                x = 0;
            }
            Cell *cs = pg->getCells(row);
            cs[x] = Cell::init(c.cp);
            uint16_t id = 0;
            if (c.style) {
                if (style_node != l.last || style_generation != l.last->generation) {
                    for (int i = 1; i < 4; ++i) {
                        auto added = pg->addStyle(styles[i]);
                        if (!added.ok()) std::abort();
                        // One reference more than the cells hold; harmless here.
                        ids[i] = added.value();
                    }
                    style_node = l.last;
                    style_generation = l.last->generation;
                }
                id = ids[c.style];
                cs[x].setStyleId(id);
                pg->useStyle(id);
                row->setStyled(true);
            }
            if (c.wide) {
                cs[x].setWide(Cell::Wide::wide);
                cs[x + 1] = Cell{};
                cs[x + 1].setWide(Cell::Wide::spacer_tail);
                if (id) {
                    cs[x + 1].setStyleId(id);
                    pg->useStyle(id);
                }
            }
            x = static_cast<uint16_t>(x + w);
        }
    }
}

struct Setup {
    PageMemory mem;
    std::optional<PageList> list;
};

void build(Setup &s, Shape shape, uint64_t rows, uint16_t cols) {
    s.list.reset();
    auto r = PageList::init(lib::allocator::Allocator(), cols, 24, std::nullopt, std::nullopt,
                            s.mem.handle());
    if (!r.ok()) std::abort();
    s.list.emplace(std::move(r.value()));
    fillHistory(*s.list, shape, rows);
}

bool resizeTo(PageList &l, uint16_t cols) {
    PageList::Resize r;
    r.cols = cols;
    r.rows = 24;
    r.reflow = true;
    return l.resize(r).ok();
}

// One benchmark: build at `from`, optionally move to `start` untimed, then time
// the resize through every width of `path`.
void runCase(benchmark::State &state, Shape shape, uint64_t rows, uint16_t from,
             std::vector<uint16_t> path, std::optional<uint64_t> max_bytes = std::nullopt) {
    Setup s;
    double before = 0, peak = 0, after = 0, allocs = 0, total_rows = 0, list_before = 0,
           list_after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        build(s, shape, rows, from);
        if (max_bytes) {
            // The history the limit keeps of it.
            s.list->limits.max_bytes = *max_bytes;
            s.list->enforceLimits(PageList::Limits::Mode::bytes, false);
        }
        s.mem.allocs = 0;
        s.mem.peak = s.mem.live;
        before = static_cast<double>(s.mem.live);
        list_before = static_cast<double>(s.list->page_bytes);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (uint16_t w : path)
            if (!resizeTo(*s.list, w)) std::abort();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() /
                               static_cast<double>(path.size()));
        peak = static_cast<double>(s.mem.peak);
        after = static_cast<double>(s.mem.live);
        list_after = static_cast<double>(s.list->page_bytes);
        allocs = static_cast<double>(s.mem.allocs);
        total_rows = static_cast<double>(s.list->total_rows);
    }
    state.counters["rows_after"] = total_rows;
    state.counters["page_allocs"] = allocs;
    state.counters["bytes_before"] = before;
    state.counters["bytes_peak"] = peak;
    state.counters["bytes_after"] = after;
    state.counters["list_bytes_before"] = list_before;
    state.counters["list_bytes_after"] = list_after;
    // How far the peak rose above the larger end, and the round trip's drift,
    // in standard pages.
    state.counters["peak_over_pages"] = (peak - std::max(before, after)) / kStd;
    state.counters["drift_pages"] = (after - before) / kStd;
}

// A terminal over `mem` with an unlimited scrollback, its primary history
// filled as `build` fills a list, a styled and hyperlinked cursor on the last
// row, a saved cursor and an alternate screen.
struct TerminalSetup {
    PageMemory mem;
    std::optional<terminal::Terminal> t;
    ~TerminalSetup() { reset(); }
    void reset() {
        if (t) t->deinit(lib::allocator::Allocator());
        t.reset();
    }
};

terminal::Terminal::ResizeOptions sized(uint16_t cols, uint16_t rows) {
    terminal::Terminal::ResizeOptions o;
    o.cols = cols;
    o.rows = rows;
    return o;
}

void styleCursor(terminal::Screen &s, uint8_t colour) {
    s.cursor.style.fg_color = terminal::style::Style::Color::palette(colour);
    if (!s.manualStyleUpdate().ok()) std::abort();
}

void buildTerminal(TerminalSetup &s, Shape shape, uint64_t rows, uint16_t cols, bool alternate) {
    s.reset();
    terminal::Terminal::Options o;
    o.cols = cols;
    o.rows = 24;
    o.page_alloc = s.mem.handle();
    auto made = terminal::Terminal::init(lib::allocator::Allocator(), nullptr, o);
    if (!made.ok()) std::abort();
    s.t.emplace(made.value());
    terminal::Terminal &t = *s.t;
    if (alternate && (!t.switchScreenMode(terminal::Terminal::ScreenSwitch::mode_1049, true).ok() ||
                      !t.switchScreenMode(terminal::Terminal::ScreenSwitch::mode_1049, false).ok()))
        std::abort();
    terminal::Screen &primary = t.activeScreen();
    fillHistory(primary.pages, shape, rows);
    primary.cursorReload();
    primary.cursorAbsolute(5, 23);
    styleCursor(primary, 4);
    if (!primary.startHyperlink("https://example.test/cursor", std::nullopt).ok()) std::abort();
    t.saveCursor();
}

// One terminal benchmark: built at `from` columns, optionally widened to
// `start` untimed, then `path` timed.
void runTerminalCase(benchmark::State &state, Shape shape, uint64_t rows, uint16_t from,
                     uint16_t start, std::vector<uint16_t> path) {
    TerminalSetup s;
    double before = 0, peak = 0, after = 0, allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        buildTerminal(s, shape, rows, from, true);
        terminal::Terminal &t = *s.t;
        if (start != from && !t.resize(lib::allocator::Allocator(), sized(start, 24)).ok())
            std::abort();
        s.mem.allocs = 0;
        s.mem.peak = s.mem.live;
        before = static_cast<double>(s.mem.live);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (uint16_t w : path)
            if (!t.resize(lib::allocator::Allocator(), sized(w, 24)).ok()) std::abort();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() /
                               static_cast<double>(path.size()));
        peak = static_cast<double>(s.mem.peak);
        after = static_cast<double>(s.mem.live);
        allocs = static_cast<double>(s.mem.allocs);
    }
    state.counters["page_allocs"] = allocs;
    state.counters["bytes_before"] = before;
    state.counters["bytes_peak"] = peak;
    state.counters["bytes_after"] = after;
    state.counters["peak_over_pages"] = (peak - std::max(before, after)) / kStd;
}

// A full alternate screen of styled text, active, resized back and forth
// between two sizes: through the terminal (`whole`), or its page list alone.
void runAltScreenCase(benchmark::State &state, bool whole, uint16_t cols_a, uint16_t rows_a,
                      uint16_t cols_b, uint16_t rows_b) {
    TerminalSetup s;
    s.reset();
    terminal::Terminal::Options o;
    o.cols = cols_a;
    o.rows = rows_a;
    o.page_alloc = s.mem.handle();
    auto made = terminal::Terminal::init(lib::allocator::Allocator(), nullptr, o);
    if (!made.ok()) std::abort();
    s.t.emplace(made.value());
    terminal::Terminal &t = *s.t;
    if (!t.switchScreenMode(terminal::Terminal::ScreenSwitch::mode_1049, true).ok()) std::abort();
    terminal::Screen &alt = t.activeScreen();
    for (uint16_t y = 0; y < rows_a; ++y) {
        alt.cursorAbsolute(0, y);
        styleCursor(alt, static_cast<uint8_t>(1 + y % 6));
        Page &p = alt.cursor.page_pin->node->restore();
        Cell *cs = p.getCells(alt.cursor.page_row);
        for (uint16_t x = 0; x < cols_a; ++x) {
            cs[x] = Cell::init(static_cast<uint32_t>('a' + (x + y) % 26));
            cs[x].setStyleId(alt.cursor.style_id);
            p.useStyle(alt.cursor.style_id);
        }
        alt.cursor.page_row->setStyled(true);
        alt.cursor.page_row->setKnownBlank(false);
    }
    alt.cursorAbsolute(3, static_cast<uint16_t>(rows_a / 2));

    uint64_t n = 0;
    for (auto _ : state) {
        const bool to_b = n++ % 2 == 0;
        const uint16_t c = to_b ? cols_b : cols_a, r = to_b ? rows_b : rows_a;
        if (whole) {
            if (!t.resize(lib::allocator::Allocator(), sized(c, r)).ok()) std::abort();
        } else {
            PageList::Resize req;
            req.cursor = PageList::Resize::Cursor{alt.cursor.page_pin, alt.cursor.x, alt.cursor.y};
            req.cols = c;
            req.rows = r;
            alt.releaseCursorReferences();
            if (!alt.pages.resize(req).ok()) std::abort();
            alt.cursorReload();
            if (!alt.manualStyleUpdate().ok()) std::abort();
        }
    }
    state.counters["resizes_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// A tall narrow screen (4 columns, `rows` rows, text on every row, the
// cursor 500 rows above the bottom) made 8,000 columns wide and 3 rows tall.
// Every row up to the cursor is written 64 KB wide; with a history limit
// (the C interface's 10,000 bytes) the reflow lets go of what the limit
// prunes as it goes, without one it keeps all of it, as every reflow did
// before it learnt to.
void runTallToWide(benchmark::State &state, uint64_t rows, bool limited) {
    double before = 0, peak = 0, after = 0, total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Setup s;
        auto r = PageList::init(lib::allocator::Allocator(), 4, static_cast<uint16_t>(rows),
                                limited ? std::optional<uint64_t>(10'000) : std::nullopt,
                                std::nullopt, s.mem.handle());
        if (!r.ok()) std::abort();
        s.list.emplace(std::move(r.value()));
        PageList &l = *s.list;
        for (uint32_t y = 0; y < rows; ++y) {
            auto at = l.pin({terminal::point::Tag::active, {0, y}});
            Page &p = at->node->restore();
            Row *row = p.getRow(at->y);
            for (uint16_t x = 0; x < 4; ++x)
                p.getCells(row)[x] = Cell::init(static_cast<uint32_t>('a' + (x + y) % 26));
            row->setKnownBlank(false);
        }
        const uint16_t cursor_y = static_cast<uint16_t>(rows - 500);
        auto cur = l.trackPin(*l.pin({terminal::point::Tag::active, {1, cursor_y}}));
        if (!cur.ok()) std::abort();
        PageList::Resize req;
        req.cols = 8000;
        req.rows = 3;
        req.reflow = true;
        req.cursor_anchored = true;
        req.cursor = PageList::Resize::Cursor{cur.value(), 1, cursor_y};
        s.mem.peak = s.mem.live;
        before = static_cast<double>(s.mem.live);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!l.resize(req).ok()) std::abort();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.PauseTiming();
        peak = static_cast<double>(s.mem.peak);
        after = static_cast<double>(s.mem.live);
        total = static_cast<double>(l.total_rows);
        l.untrackPin(cur.value());
        s.list.reset();
        state.ResumeTiming();
    }
    state.counters["rows_before"] = static_cast<double>(rows);
    state.counters["rows_after"] = total;
    state.counters["bytes_before"] = before;
    state.counters["bytes_peak"] = peak;
    state.counters["bytes_after"] = after;
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

const char *shapeName(Shape s) {
    switch (s) {
    case Shape::cols80:
        return "80";
    case Shape::cols100:
        return "100";
    case Shape::cols4000:
        return "4000";
    case Shape::styled:
        return "styled";
    }
    return "?";
}

void registerAll() {
    struct Resize {
        const char *name;
        uint16_t from;
        std::vector<uint16_t> path;
    };
    const Resize resizes[] = {
        {"80to120", 80, {120}},
        {"120to80", 120, {80}},
        {"80to40to80", 80, {40, 80}},
        {"200to80", 200, {80}},
    };
    for (const uint64_t rows : {uint64_t{200'000}, uint64_t{5'774}}) {
        for (Shape shape : {Shape::cols80, Shape::cols100, Shape::cols4000, Shape::styled}) {
            for (const Resize &r : resizes) {
                // 120 -> 80 starts from the 80-column history widened untimed,
                // so the rows are the same ones.
                std::vector<uint16_t> path = r.path;
                uint16_t from = r.from;
                const bool widen_first = std::string(r.name) == "120to80";
                if (widen_first) {
                    from = 80;
                    path = {120, 80};
                }
                const std::string name = std::string("Reflow/") + shapeName(shape) + "/" +
                                         std::to_string(rows) + "/" + r.name;
                auto *b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) {
                    if (widen_first) {
                        // Time only the second step.
                        Setup s;
                        double before = 0, peak = 0, after = 0, allocs = 0;
                        for (auto _ : st) {
                            st.PauseTiming();
                            build(s, shape, rows, 80);
                            if (!resizeTo(*s.list, 120)) std::abort();
                            s.mem.allocs = 0;
                            s.mem.peak = s.mem.live;
                            before = static_cast<double>(s.mem.live);
                            st.ResumeTiming();
                            const auto t0 = std::chrono::steady_clock::now();
                            if (!resizeTo(*s.list, 80)) std::abort();
                            const auto t1 = std::chrono::steady_clock::now();
                            st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
                            peak = static_cast<double>(s.mem.peak);
                            after = static_cast<double>(s.mem.live);
                            allocs = static_cast<double>(s.mem.allocs);
                        }
                        st.counters["page_allocs"] = allocs;
                        st.counters["bytes_before"] = before;
                        st.counters["bytes_peak"] = peak;
                        st.counters["bytes_after"] = after;
                        st.counters["peak_over_pages"] = (peak - std::max(before, after)) / kStd;
                    } else {
                        runCase(st, shape, rows, from, path);
                    }
                });
                b->UseManualTime()->Unit(benchmark::kMillisecond);
                b->Iterations(rows > 100'000 ? 5 : 40);

                const std::string tname = std::string("Terminal/") + shapeName(shape) + "/" +
                                          std::to_string(rows) + "/" + r.name;
                const uint16_t start = widen_first ? 120 : r.from;
                const std::vector<uint16_t> tpath = widen_first ? std::vector<uint16_t>{80} : path;
                auto *tb = benchmark::RegisterBenchmark(tname.c_str(), [=](benchmark::State &st) {
                    runTerminalCase(st, shape, rows, from, start, tpath);
                });
                tb->UseManualTime()->Unit(benchmark::kMillisecond);
                tb->Iterations(rows > 100'000 ? 5 : 40);
            }
        }
    }
    // A history kept at a 10 MB limit: the reflow lets go of the pages the
    // limit prunes after it while it runs.
    for (const Resize &r : {resizes[0], resizes[2]}) {
        const std::string name = std::string("ReflowLimited/80/10MB/") + r.name;
        const uint16_t from = r.from;
        const std::vector<uint16_t> path = r.path;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State &st) {
                                         runCase(st, Shape::cols80, 200'000, from, path,
                                                 uint64_t{10} << 20);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(20);
    }
    for (const bool limited : {true, false}) {
        const std::string name =
            std::string("TallToWide/") + (limited ? "limited" : "unlimited") + "/20000";
        benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State &st) { runTallToWide(st, 20'000, limited); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }
    for (const bool whole : {true, false}) {
        const std::string name =
            std::string("AltScreen/") + (whole ? "terminal" : "list") + "/80x24to120x40";
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) {
            runAltScreenCase(st, whole, 80, 24, 120, 40);
        })->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char **argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
