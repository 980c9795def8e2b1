// Rendering. Page ranges: plain text (join on, trim on: the text capture)
// and VT (join on, trim off: the repaint) of a full 80x24 and 200x50 screen,
// of 5,774 rows and of 100,000 rows of the mixed workload (80-column lines
// of words, SGR on one line in four) written into pages directly; HTML once.
// Each run renders into a fresh growable buffer shrunk to its length, as the
// C interface does. The first export over compressed history pages (each
// page decompressed on the way) is measured apart.
//
// Whole terminals: the terminal formatter over a full 80x24 and 200x50
// screen holding the last screenful of the mixed workload (plain: extras 0;
// VT: the repaint's extras 3,054), against libvterm's screen layer fed the
// same bytes through its own input and read with vterm_screen_get_text over
// the whole screen, in the same run. Our terminal is filled through its
// cell operations with what those bytes leave on the screen.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_report.h"
#include "formatter/page_formatter.h"
#include "formatter/terminal_formatter.h"
#include "page/page_list.h"
#include "terminal/terminal.h"
#include "terminal_options.h"
#include "workload_vt.h"

#if defined(VD_HAVE_VTERM)
#include "vterm_peer.h"
#endif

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

// -- whole terminals ---------------------------------------------------------

using terminal::Terminal;
using terminal::formatter::TerminalFormatter;

constexpr size_t kWorkloadBytes = 256 * 1024;

const std::string &mixedWorkload() {
    static const std::string bytes = workload_vt::mixedLines(kWorkloadBytes);
    return bytes;
}

// One screen row: its characters and, per character, 0 for the default
// style or 1 + N for bold with palette foreground N.
struct Line {
    std::string text;
    std::vector<uint8_t> sgr;
};

// What the workload leaves on a screen of `rows` rows: its last rows - 1
// lines, and an empty bottom row where the cursor waits after the last line
// feed. The workload holds only printable ASCII, CR LF, ESC [ 1 ; 3 N m and
// ESC [ 0 m, and no line is longer than 80 columns.
std::vector<Line> lastScreenful(const std::string &bytes, uint16_t rows) {
    std::vector<Line> lines(1);
    uint8_t sgr = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\x1b') {
            const size_t end = bytes.find('m', i);
            const std::string params = bytes.substr(i + 2, end - i - 2);
            sgr = params == "0" ? 0 : static_cast<uint8_t>(1 + (params.back() - '0'));
            i = end;
        } else if (c == '\n') {
            lines.emplace_back();
        } else if (c != '\r') {
            lines.back().text.push_back(c);
            lines.back().sgr.push_back(sgr);
        }
    }
    // The last element is the empty line after the final CR LF.
    if (lines.size() > rows) lines.erase(lines.begin(), lines.end() - rows);
    return lines;
}

using terminal_options::cOptions;

// A terminal whose active screen holds the workload's last screenful,
// written cell by cell, with the cursor on the empty bottom row.
std::unique_ptr<Terminal> screenTerminal(uint16_t cols, uint16_t rows) {
    auto made = Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, cOptions(cols, rows));
    if (!made.ok()) std::abort();
    auto t = std::make_unique<Terminal>(std::move(made.value()));
    terminal::Screen &s = t->activeScreen();
    const std::vector<Line> lines = lastScreenful(mixedWorkload(), rows);
    for (uint16_t y = 0; y < lines.size(); ++y) {
        s.cursorAbsolute(0, y);
        terminal::page::Page &p = s.cursor.page_pin->node->restore();
        terminal::page::Row *row = s.cursor.page_row;
        Cell *cells = p.getCells(row);
        const Line &line = lines[y];
        for (uint16_t x = 0; x < line.text.size() && x < cols; ++x) {
            Cell c = Cell::init(static_cast<uint8_t>(line.text[x]));
            if (line.sgr[x] != 0) {
                terminal::style::Style st;
                st.flags = terminal::style::Style::Flags::bold;
                st.fg_color =
                    terminal::style::Style::Color::palette(static_cast<uint8_t>(line.sgr[x] - 1));
                auto id = p.addStyle(st);
                if (!id.ok()) std::abort();
                c.setStyleId(id.value());
                row->setStyled(true);
            }
            cells[x] = c;
        }
        row->setKnownBlank(false);
        row->setDirty(true);
    }
    s.cursorAbsolute(0, static_cast<uint16_t>(rows - 1));
    return t;
}

struct TerminalShape {
    uint16_t cols, rows;
};

TerminalFormatter terminalFormatter(const Terminal &t, OutputFormat f) {
    TerminalFormatter tf;
    tf.terminal = &t;
    tf.options.output_format = f;
    tf.options.join_soft_wraps = true;
    tf.options.trim_trailing_spaces = f == OutputFormat::plain;
    tf.extras = f == OutputFormat::plain ? 0 : 3054;
    return tf;
}

// Formats into a growable buffer shrunk to its length and handed out, as
// the C interface does; returns the byte count.
size_t formatTerminalOnce(const TerminalFormatter &tf, std::string *copy = nullptr) {
    lib::AllocatingWriter w{lib::allocator::Allocator::cHeap()};
    if (!tf.format(w).ok()) std::abort();
    auto owned = w.toOwnedSlice();
    if (!owned.ok()) std::abort();
    const size_t n = owned->len;
    benchmark::DoNotOptimize(owned->ptr);
    if (copy) copy->assign(reinterpret_cast<const char *>(owned->ptr), n);
    std::free(owned->ptr);
    return n;
}

void BM_Terminal(benchmark::State &state, TerminalShape shape, OutputFormat f) {
    std::unique_ptr<Terminal> t = screenTerminal(shape.cols, shape.rows);
    const TerminalFormatter tf = terminalFormatter(*t, f);
    size_t bytes = 0;
    for (auto _ : state)
        bytes = formatTerminalOnce(tf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * shape.rows));
    state.counters["out_bytes"] = static_cast<double>(bytes);
    t->deinit(lib::allocator::Allocator::cHeap());
}

#if defined(VD_HAVE_VTERM)
// vterm_screen_get_text trims each row's trailing blanks and ends every row
// but the last with a line feed; our capture drops trailing blank rows.
std::string trimTrailingLineFeeds(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

void BM_Vterm(benchmark::State &state, TerminalShape shape) {
    auto [vt, screen] = vterm_peer::openScreen(shape.rows, shape.cols);
    const std::string &bytes = mixedWorkload();
    vterm_input_write(vt, bytes.data(), bytes.size());
    const VTermRect rect{0, shape.rows, 0, shape.cols};
    std::vector<char> buf(size_t{shape.rows} * (shape.cols * 4 + 1));
    size_t n = 0;
    for (auto _ : state) {
        n = vterm_screen_get_text(screen, buf.data(), buf.size(), rect);
        benchmark::DoNotOptimize(buf.data());
    }
    // Both sides must hold the same screen, or the comparison means nothing.
    std::unique_ptr<Terminal> t = screenTerminal(shape.cols, shape.rows);
    std::string ours;
    formatTerminalOnce(terminalFormatter(*t, OutputFormat::plain), &ours);
    t->deinit(lib::allocator::Allocator::cHeap());
    if (trimTrailingLineFeeds(std::string(buf.data(), n)) != ours)
        state.SkipWithError("libvterm's screen differs from ours");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * shape.rows));
    vterm_free(vt);
}
#endif

} // namespace

int main(int argc, char **argv) {
    for (const TerminalShape shape : {TerminalShape{80, 24}, TerminalShape{200, 50}}) {
        const std::string size = std::to_string(shape.cols) + "x" + std::to_string(shape.rows);
        for (const auto &[name, f] :
             {std::pair{"plain", OutputFormat::plain}, std::pair{"vt", OutputFormat::vt}}) {
            benchmark::RegisterBenchmark(("terminal/" + std::string(name) + "/" + size).c_str(),
                                         BM_Terminal, shape, f)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMicrosecond);
        }
#if defined(VD_HAVE_VTERM)
        benchmark::RegisterBenchmark(("vterm_get_text/" + size).c_str(), BM_Vterm, shape)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMicrosecond);
#endif
    }

    benchmark::Initialize(&argc, argv);
    bench_report::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Run names carry the repetition count after the benchmark's own name.
    auto median = [&](const std::string &name) -> double {
        for (const auto &[run, ns] : reporter.medians)
            if (run == name || run.rfind(name + "/", 0) == 0) return ns;
        return -1;
    };
    std::printf("\n%-40s %12s %14s\n", "medians of 5 runs", "per screen", "rows/s");
    for (const TerminalShape shape : {TerminalShape{80, 24}, TerminalShape{200, 50}}) {
        const std::string size = std::to_string(shape.cols) + "x" + std::to_string(shape.rows);
        for (const char *what : {"terminal/plain/", "terminal/vt/", "vterm_get_text/"}) {
            const double ns = median(what + size);
            if (ns < 0) continue;
            std::printf("%-40s %9.2f us %11.1f M\n", (what + size).c_str(), ns / 1e3,
                        shape.rows / ns * 1e3);
        }
        const double ours = median("terminal/plain/" + size);
        const double peer = median("vterm_get_text/" + size);
        if (ours > 0 && peer > 0)
            std::printf("%-40s %11.2fx %14s\n", ("plain vs libvterm get_text " + size).c_str(),
                        peer / ours, ">= 2x");
    }
    benchmark::Shutdown();
    return 0;
}
