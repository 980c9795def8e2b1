// Printing: print once per code point against printSlice on the same text
// (79-character ASCII lines with CR LF, full-screen overwrites without
// scrollback, Latin-1 and CJK rows, emoji ZWJ clusters, hyperlinked runs),
// at 80x24 and 200x50 with grapheme clustering (DEC 2027) on and a
// 5,750-row scrollback limit. Then the whole path: the stream with a
// handler that prints, returns and feeds lines, against libvterm with its
// screen layer fed the same bytes in 16 KiB writes in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "stream/stream.h"
#include "terminal/print_scan.h"
#include "terminal/terminal.h"

#if defined(VD_HAVE_VTERM)
#include "vterm_peer.h"
#endif

namespace {

using terminal::Terminal;

// Both the stream and libvterm paths are fed in writes of this size, so their ratio compares equal
// input and an equal number of calls.
constexpr size_t kWriteBytes = 16 * 1024;
// A lower bound, since linesOf adds whole lines until it is reached. ASCII lines are 81 bytes with
// CR LF, so 12,946 of them give 1,048,626 bytes: 64 full writes and one of 50 bytes.
constexpr size_t kStreamBytes = 1024 * 1024;

Terminal::Options options(uint16_t cols, uint16_t rows) {
    Terminal::Options o;
    o.max_scrollback_rows = 5'750;
    o.default_modes = 0x64002204;
    o.image_limit = 10'000'000;
    o.image_load_options = {nullptr, 0, 1, 0};
    o.cols = cols;
    o.rows = rows;
    o.default_cursor_blink = false;
    return o;
}

// The returned terminal must be released by its user with deinit and the C heap allocator that
// init is given here; each benchmark does so as its last step. Grapheme clustering is switched on
// after init, on top of the default modes, and the emoji text depends on it to join five code
// points into one two-cell cluster.
Terminal make(uint16_t cols, uint16_t rows) {
    auto t = Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, options(cols, rows));
    if (!t.ok()) std::abort();
    Terminal term = t.value();
    term.setModeBit(terminal::mode_bit::kGraphemeCluster, true);
    return term;
}

// Aborting keeps a failed call from counting as finished work and inflating the rate.
void must(lib::Status st) {
    if (!st.ok()) {
        std::fprintf(stderr, "print failed: %s\n", lib::errorName(st.error()));
        std::abort();
    }
}

// --- Text -------------------------------------------------------------------

std::vector<uint32_t> asciiLine(std::mt19937 &g, size_t n) {
    std::vector<uint32_t> v(n);
    // Yields 0x20 to 0x7E, space included, so every code point takes one cell.
    for (auto &c : v)
        c = 0x20 + g() % 95;
    return v;
}

enum class Kind { ascii, latin1, cjk, emoji_zwj };

// One screen's worth of cells of a kind, as code points.
std::vector<uint32_t> screenText(Kind kind, uint16_t cols, uint16_t rows) {
    // The fixed seed gives the per-code-point run and the slice run the same text, so their ratio
    // reflects only the way of printing.
    std::mt19937 g(42);
    std::vector<uint32_t> v;
    const size_t cells = size_t{cols} * rows;
    // Only the returns inside the cases end this loop. Each tests the room before it appends, so
    // the text never exceeds the screen.
    while (true) {
        switch (kind) {
        case Kind::ascii:
            if (v.size() + 1 > cells) return v;
            v.push_back(0x21 + g() % 94);
            break;
        case Kind::latin1:
            if (v.size() + 1 > cells) return v;
            v.push_back(g() % 3 ? 0xC0 + g() % 64 : 0x61 + g() % 26);
            break;
        case Kind::cjk:
            // Two cells per character: 80x24 has 1,920 cells and gets 960 code points. Both
            // benchmarked widths are even, so no wide character meets a single free cell at the
            // right edge.
            if (2 * (v.size() + 1) > cells) return v;
            v.push_back(0x4E00 + g() % 0x5000);
            break;
        case Kind::emoji_zwj: {
            // Family of three: five code points, two cells.
            static const uint32_t kFamily[] = {0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467};
            // The size divided by five is the number of clusters so far, exact because clusters
            // are inserted whole. At 80x24 the text ends at 960 clusters, or 4,800 code points.
            if (2 * (v.size() / 5 + 1) > cells) return v;
            v.insert(v.end(), std::begin(kFamily), std::end(kFamily));
            break;
        }
        }
    }
}

// Turns code points back into cells by the same widths screenText uses, so the two must change
// together. For the emoji text at 80x24, 4,800 code points come back as 1,920 cells.
size_t cellsOf(Kind kind, const std::vector<uint32_t> &v) {
    if (kind == Kind::cjk) return 2 * v.size();
    if (kind == Kind::emoji_zwj) return 2 * (v.size() / 5);
    return v.size();
}

// --- Direct benchmarks -------------------------------------------------------

// 79-character lines, each followed by CR LF, scrolling into the history.
void asciiLines(benchmark::State &state) {
    const bool slice = state.range(0);
    const auto cols = static_cast<uint16_t>(state.range(1));
    const auto rows = static_cast<uint16_t>(state.range(2));
    Terminal t = make(cols, rows);
    std::mt19937 g(7);
    std::vector<std::vector<uint32_t>> lines;
    // The lines are built before timing starts. Their number is a power of two, so masking with 63
    // below cycles through them without a division.
    for (int k = 0; k < 64; ++k)
        lines.push_back(asciiLine(g, 79));
    size_t k = 0;
    for (auto _ : state) {
        const auto &line = lines[k++ & 63];
        if (slice) {
            must(t.printSlice(line));
        } else {
            for (uint32_t c : line)
                must(t.print(c));
        }
        // CR LF done by hand, in the same steps as PrintHandler's. A line of 79 characters fits
        // even the 80-column screen, so only index moves to the next row.
        terminal::Screen &s = t.activeScreen();
        s.cursorHorizontalAbsolute(0);
        s.cursor.pending_wrap = false;
        must(t.index());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 79);
    state.counters["cells/s"] =
        benchmark::Counter(double(state.iterations()) * 79, benchmark::Counter::kIsRate);
    t.deinit(lib::allocator::Allocator::cHeap());
}

// A whole screen written from the top left without scrolling, again and
// again over what the previous pass left.
void overwrite(benchmark::State &state, Kind kind, bool link) {
    const bool slice = state.range(0);
    const auto cols = static_cast<uint16_t>(state.range(1));
    const auto rows = static_cast<uint16_t>(state.range(2));
    Terminal t = make(cols, rows);
    // Opened once before the timed loop and never closed, so every pass prints linked cells and
    // the cost of opening the link is not measured.
    if (link) must(t.activeScreen().startHyperlink("https://example.test/run", "bench"));
    const auto text = screenText(kind, cols, rows);
    for (auto _ : state) {
        // The text fills the screen to its last cell. Without going home first, the next pass
        // would continue from the bottom row and scroll instead of overwriting.
        t.setCursorPos(1, 1);
        if (slice) {
            must(t.printSlice(text));
        } else {
            for (uint32_t c : text)
                must(t.print(c));
        }
    }
    // Items are code points while the counter below is cells: a CJK pass at 80x24 is 960 items but
    // 1,920 cells. The table printed by main uses the items.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["cells/s"] = benchmark::Counter(
        double(state.iterations()) * double(cellsOf(kind, text)), benchmark::Counter::kIsRate);
    t.deinit(lib::allocator::Allocator::cHeap());
}

// --- Whole path ----------------------------------------------------------------

// The handler a terminal host would have for text: print, print_slice,
// ASCII runs, CR and LF; everything else is dropped.
struct PrintHandler {
    // Borrowed, not owned. It must be set before the first input, because the printing and cursor
    // actions use it without a check.
    Terminal *t = nullptr;
    // Scratch space for widening bytes to code points, kept in the handler so that a run needs no
    // allocation.
    std::array<uint32_t, 4096> wide{};

    void vt(const terminal::stream::Action &a) {
        using Tag = terminal::stream::Tag;
        switch (a.tag) {
        case Tag::print:
            must(t->print(a.codepoint));
            break;
        case Tag::print_slice:
            must(t->printSlice(a.codepoints));
            break;
        case Tag::carriage_return: {
            terminal::Screen &s = t->activeScreen();
            s.cursorHorizontalAbsolute(0);
            // Drops a wrap left over from a full row, so the next character is written on this row
            // rather than after an extra line break.
            s.cursor.pending_wrap = false;
            break;
        }
        case Tag::linefeed:
            must(t->index());
            break;
        default:
            break;
        }
    }
    void vtPrintAscii(std::span<const uint8_t> run) {
        // With a hyperlink open, the bytes go to the batched call as they are. The generated
        // streams contain no escape sequences, so wholePath takes the widening route below.
        if (t->activeScreen().cursor.hyperlink_id != 0) {
            must(t->printSliceBatched(run));
            return;
        }
        // Splits a run to fit the buffer: 10,000 bytes are printed as 4,096, 4,096 and 1,808. An
        // empty run prints nothing.
        while (!run.empty()) {
            const size_t n = std::min(run.size(), wide.size());
            for (size_t i = 0; i < n; ++i)
                wide[i] = run[i];
            must(t->printSlice(std::span<const uint32_t>(wide.data(), n)));
            run = run.subspan(n);
        }
    }
};

std::string linesOf(Kind kind) {
    std::mt19937 g(11);
    std::string out;
    while (out.size() < kStreamBytes) {
        if (kind == Kind::ascii) {
            for (int i = 0; i < 79; ++i)
                out.push_back(char(0x20 + g() % 95));
        } else {
            // 39 wide characters take 78 cells, so these lines, like the 79-character ASCII ones,
            // never wrap at 80 columns.
            for (int i = 0; i < 39; ++i) {
                const uint32_t c = 0x4E00 + g() % 0x5000;
                // Three-byte UTF-8, which suits the whole range drawn above. For example, 0x4E00
                // becomes E4 B8 80.
                out.push_back(char(0xE0 | (c >> 12)));
                out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(char(0x80 | (c & 0x3F)));
            }
        }
        // The text therefore ends on a complete line, and repeating it starts again at column 0.
        out += "\r\n";
    }
    return out;
}

const std::string &streamText(Kind kind) {
    // Built on first use, outside the timed loops, and then shared, so both parsers read identical
    // bytes. References to map elements survive later insertions, so callers may keep the result.
    static std::map<Kind, std::string> cache;
    auto it = cache.find(kind);
    if (it == cache.end()) it = cache.emplace(kind, linesOf(kind)).first;
    return it->second;
}

void wholePath(benchmark::State &state, Kind kind) {
    const auto cols = static_cast<uint16_t>(state.range(0));
    const auto rows = static_cast<uint16_t>(state.range(1));
    Terminal t = make(cols, rows);
    terminal::stream::Stream<PrintHandler> stream;
    stream.handler.t = &t;
    const std::string &data = streamText(kind);
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    for (auto _ : state) {
        // Writes may cut a character in two, so the stream has to carry its state between calls.
        // CJK lines are 119 bytes, and the second boundary, at 32,768, falls one byte into a
        // character.
        for (size_t at = 0; at < data.size(); at += kWriteBytes)
            stream.consumeInput(
                std::span<const uint8_t>(p + at, std::min(kWriteBytes, data.size() - at)));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    t.deinit(lib::allocator::Allocator::cHeap());
}

#if defined(VD_HAVE_VTERM)
void vtermPath(benchmark::State &state, Kind kind) {
    const int cols = int(state.range(0)), rows = int(state.range(1));
    // Static, so the address passed to openScreen stays valid after this function returns.
    static VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = vterm_peer::dropLine;
    auto [vt, screen] = vterm_peer::openScreen(rows, cols, &callbacks);
    const std::string &data = streamText(kind);
    for (auto _ : state) {
        vterm_peer::writeInChunks(vt, data, kWriteBytes);
        // Inside the timed loop, so that damage the screen layer has held back is counted as part
        // of its work.
        vterm_screen_flush_damage(screen);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    vterm_free(vt);
}
#endif

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> direct;
    // The argument order must match the range indexes read in asciiLines and overwrite. The names
    // become part of the benchmark name, as in "ascii_lines/slice:1/cols:80/rows:24", which the
    // tables below rebuild to find a rate.
    auto sized = [](benchmark::internal::Benchmark *b) {
        for (auto [c, r] : {std::pair{80, 24}, std::pair{200, 50}})
            for (int slice : {0, 1})
                b->Args({slice, c, r});
        b->ArgNames({"slice", "cols", "rows"})->Repetitions(5)->ReportAggregatesOnly(true);
    };
    benchmark::RegisterBenchmark("ascii_lines", asciiLines)->Apply(sized);
    struct Over {
        const char *name;
        Kind kind;
        bool link;
    };
    for (const Over &o :
         {Over{"overwrite_ascii", Kind::ascii, false},
          Over{"overwrite_latin1", Kind::latin1, false}, Over{"overwrite_cjk", Kind::cjk, false},
          Over{"overwrite_emoji_zwj", Kind::emoji_zwj, false},
          Over{"overwrite_hyperlinked", Kind::ascii, true}}) {
        // Captures by value, because the list being looped over is gone by the time the benchmarks
        // run.
        benchmark::RegisterBenchmark(o.name, [o](benchmark::State &s) {
            overwrite(s, o.kind, o.link);
        })->Apply(sized);
        direct.push_back(o.name);
    }
    for (auto [name, kind] : {std::pair{"ascii", Kind::ascii}, std::pair{"cjk", Kind::cjk}}) {
        const Kind k = kind;
        auto reg = [](benchmark::internal::Benchmark *b) {
            b->Args({80, 24})->Args({200, 50})->ArgNames({"cols", "rows"});
            b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
        };
        benchmark::RegisterBenchmark((std::string("stream_print/") + name).c_str(),
                                     [k](benchmark::State &s) { wholePath(s, k); })
            ->Apply(reg);
#if defined(VD_HAVE_VTERM)
        benchmark::RegisterBenchmark((std::string("vterm_screen/") + name).c_str(),
                                     [k](benchmark::State &s) { vtermPath(s, k); })
            ->Apply(reg);
#endif
    }

    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"items_per_second", "bytes_per_second"}, true, false});
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Works only after the run has filled the reporter's rates. A name with no entry, such as one
    // excluded by a filter, gives -1, which the tables treat as absent.
    auto rate = [&](const std::string &name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? -1.0 : it->second;
    };
    std::printf("\nvector target: %s\n", terminal::print_scan::targetName());
    std::printf("%-28s %8s %14s %14s %9s %8s\n", "medians of 5 runs", "size", "print cp/s",
                "printSlice", "ratio", "floor");
    std::vector<std::string> all{"ascii_lines"};
    all.insert(all.end(), direct.begin(), direct.end());
    for (const auto &name : all) {
        for (const char *size : {"cols:80/rows:24", "cols:200/rows:50"}) {
            const double one = rate(name + "/slice:0/" + size);
            const double run = rate(name + "/slice:1/" + size);
            // A ratio needs both ways of printing, so a row with either one absent is left out.
            if (one <= 0 || run <= 0) continue;
            // The floors are only printed beside the measured ratio; they do not affect the exit
            // status.
            const char *floor = name == "ascii_lines"       ? ">= 3x"
                                : name == "overwrite_ascii" ? ">= 5x"
                                                            : "";
            // Index 5 is the first digit after "cols:", which is 8 for 80 columns and 2 for 200.
            std::printf("%-28s %8s %12.1fM %12.1fM %8.2fx %8s\n", name.c_str(),
                        size[5] == '8' ? "80x24" : "200x50", one / 1e6, run / 1e6, run / one,
                        floor);
        }
    }
    std::printf("\n%-28s %8s %14s %14s %9s %8s\n", "whole path, MB/s", "size", "stream+print",
                "libvterm", "ratio", "floor");
    for (const char *kind : {"ascii", "cjk"}) {
        for (const char *size : {"cols:80/rows:24", "cols:200/rows:50"}) {
            const double ours = rate(std::string("stream_print/") + kind + "/" + size);
            const double peer = rate(std::string("vterm_screen/") + kind + "/" + size);
            // Only our own rate is required here. Without a libvterm rate the row is still
            // printed, with a ratio of 0.
            if (ours <= 0) continue;
            std::printf("%-28s %8s %14.1f %14.1f %8.2fx %8s\n", kind,
                        size[5] == '8' ? "80x24" : "200x50", ours / 1e6, peer / 1e6,
                        peer > 0 ? ours / peer : 0.0,
                        std::string(kind) == "ascii" ? ">= 10x" : ">= 5x");
        }
    }
    benchmark::Shutdown();
    return 0;
}
