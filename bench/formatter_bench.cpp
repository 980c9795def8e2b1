// Page-range rendering: plain text (join on, trim on: the text capture) and
// VT (join on, trim off: the repaint) of a full 80x24 and 200x50 screen, of
// 5,774 rows and of 100,000 rows of the mixed workload (80-column lines of
// words, SGR on one line in four) written into pages directly; HTML once.
// Each run renders into a fresh growable buffer shrunk to its length, as the
// C interface does. The first export over compressed history pages (each
// page decompressed on the way) is measured apart.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>

#include "formatter/page_formatter.h"
#include "page/page_list.h"

namespace {

using terminal::PageList;
using terminal::formatter::Options;
using terminal::formatter::OutputFormat;
using terminal::formatter::RangeFormatter;
using terminal::page::Cell;

constexpr uint16_t kLineCols = 80;

// Fills every row with an 80-column line of words; one line in four starts
// with a coloured, bold word run and returns to the default style.
std::unique_ptr<PageList> makeList(uint16_t cols, uint16_t screen_rows, uint64_t total_rows) {
    auto r = PageList::init(lib::allocator::Allocator(), cols, screen_rows);
    if (!r.ok()) std::abort();
    auto list = std::make_unique<PageList>(std::move(r.value()));
    for (uint64_t i = screen_rows; i < total_rows; ++i)
        if (!list->grow().ok()) std::abort();
    terminal::style::Style sgr;
    sgr.fg_color = terminal::style::Style::Color::palette(2);
    sgr.flags = terminal::style::Style::Flags::bold;
    static const char kWords[] = "the quick brown fox jumps over a lazy dog while seven "
                                 "wizards quietly hex jolly boxes of frozen mangoes ";
    uint64_t line = 0, at = 0;
    for (auto *n = list->first; n; n = n->next) {
        auto &p = n->page;
        uint16_t style_id = 0;
        for (uint16_t y = 0; y < p.size.rows; ++y, ++line) {
            auto *row = p.getRow(y);
            Cell *cells = p.getCells(row);
            const bool styled = line % 4 == 0;
            for (uint16_t x = 0; x < std::min(cols, kLineCols); ++x) {
                Cell c = Cell::init(static_cast<uint8_t>(kWords[at++ % (sizeof kWords - 1)]));
                if (styled && x < 16) {
                    if (style_id == 0) {
                        auto id = p.addStyle(sgr);
                        if (!id.ok()) std::abort();
                        style_id = id.value();
                    } else {
                        p.useStyle(style_id);
                    }
                    c.setStyleId(style_id);
                    row->setStyled(true);
                }
                cells[x] = c;
            }
        }
    }
    return list;
}

struct Shape {
    uint16_t cols, screen_rows;
    uint64_t total_rows;
};

PageList &listFor(const Shape &s) {
    static std::map<std::tuple<uint16_t, uint16_t, uint64_t>, std::unique_ptr<PageList>> cache;
    auto &slot = cache[{s.cols, s.screen_rows, s.total_rows}];
    if (!slot) slot = makeList(s.cols, s.screen_rows, s.total_rows);
    return *slot;
}

Options optionsFor(OutputFormat f) {
    Options o;
    o.output_format = f;
    o.join_soft_wraps = true;
    o.trim_trailing_spaces = f == OutputFormat::plain;
    return o;
}

// Renders the whole list once into a buffer shrunk to its length; returns
// the byte count.
size_t renderOnce(PageList &list, const Options &o) {
    RangeFormatter rf;
    rf.start = {list.first, 0, 0};
    rf.end = {list.last, static_cast<uint16_t>(list.last->page.size.rows - 1),
              static_cast<uint16_t>(list.cols - 1)};
    rf.options = o;
    lib::AllocatingWriter w{lib::allocator::Allocator()};
    if (!rf.format(w).ok()) std::abort();
    auto owned = w.toOwnedSlice();
    if (!owned.ok()) std::abort();
    const size_t n = owned->len;
    benchmark::DoNotOptimize(owned->ptr);
    std::free(owned->ptr);
    return n;
}

void BM_Format(benchmark::State &state, Shape shape, OutputFormat f) {
    PageList &list = listFor(shape);
    const Options o = optionsFor(f);
    size_t bytes = 0;
    for (auto _ : state)
        bytes = renderOnce(list, o);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.total_rows));
    state.counters["rows"] = static_cast<double>(list.total_rows);
    state.counters["out_bytes"] = static_cast<double>(bytes);
}

// Every history page compressed before each run: the first export after the
// pages went cold decompresses each one on the way.
void BM_FormatCompressed(benchmark::State &state, Shape shape, OutputFormat f) {
    PageList &list = listFor(shape);
    const Options o = optionsFor(f);
    size_t bytes = 0, compressed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        compressed = 0;
        for (auto *n = list.first; n && n != list.last; n = n->next)
            compressed += list.compressPage(n) ? 1 : 0;
        state.ResumeTiming();
        bytes = renderOnce(list, o);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.total_rows));
    state.counters["compressed_pages"] = static_cast<double>(compressed);
}

const Shape kScreen80x24{80, 24, 24};
const Shape kScreen200x50{200, 50, 50};
const Shape kHistory5774{80, 24, 5'774};
const Shape kHistory100k{80, 24, 100'000};

BENCHMARK_CAPTURE(BM_Format, plain_80x24, kScreen80x24, OutputFormat::plain);
BENCHMARK_CAPTURE(BM_Format, vt_80x24, kScreen80x24, OutputFormat::vt);
BENCHMARK_CAPTURE(BM_Format, plain_200x50, kScreen200x50, OutputFormat::plain);
BENCHMARK_CAPTURE(BM_Format, vt_200x50, kScreen200x50, OutputFormat::vt);
BENCHMARK_CAPTURE(BM_Format, plain_5774_rows, kHistory5774, OutputFormat::plain)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Format, vt_5774_rows, kHistory5774, OutputFormat::vt)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Format, html_5774_rows, kHistory5774, OutputFormat::html)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Format, plain_100000_rows, kHistory100k, OutputFormat::plain)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Format, vt_100000_rows, kHistory100k, OutputFormat::vt)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatCompressed, plain_100000_rows_first_export, kHistory100k,
                  OutputFormat::plain)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_FormatCompressed, vt_100000_rows_first_export, kHistory100k, OutputFormat::vt)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace

BENCHMARK_MAIN();
