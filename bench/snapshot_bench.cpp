// Snapshot codec hot paths: CRC-32C by instruction and by table, the page
// record's encoder and decoder on full 80-column standard pages, and the
// whole-terminal encoder and decoder on terminals with 10,000 and 100,000
// rows of scrollback, all of plain ASCII and of SGR-dense output. Page and
// terminal figures are MB/s of cell data (rows × columns × 8 bytes) with the
// ratio against memcpy of the same cell bytes, measured in the same run (for
// the decoder: into freshly mapped memory, as decoded pages are). Also a
// fresh 80 × 24 terminal and the alternate-screen repaint shape (80 × 24,
// 5,750 rows of history) encoded and decoded. The C entries
// (rezeded_snapshot_encode_alloc, the snapshot decoder object) are measured
// on the same terminals, with their result buffer and handle included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "capi/handle.h"
#include "lib/page_allocator.h"
#include "page/page.h"
#include "rezeded.h"
#include "snapshot/crc32c.h"
#include "snapshot/decoder.h"
#include "snapshot/page.h"
#include "snapshot/record.h"
#include "snapshot/snapshot.h"
#include "terminal/terminal.h"

namespace crc32c = terminal::snapshot::crc32c;
namespace record = terminal::snapshot::record;
namespace io = terminal::snapshot::io;
namespace spage = terminal::snapshot::page;
using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::style::Style;

namespace {

// ---------------------------------------------------------------------------
// CRC-32C

std::vector<uint8_t> randomBytes(size_t n) {
    // The fixed seed gives both CRC variants the same bytes at equal sizes, and the same bytes
    // from run to run. Each draw supplies one byte, its low eight bits.
    std::mt19937_64 rng(1);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Crc32cHardware(benchmark::State &state) {
    // The instruction variant may run only where the CPU has it, so the benchmark is marked
    // skipped and returns before touching it.
    if (!crc32c::hardwareAvailable()) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    // Built before the loop, so generating the input is not timed.
    const auto buf = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32c::updateHardware(crc32c::kInit, buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cHardware)->Arg(1024)->Arg(4096)->Arg(65536)->Arg(1 << 20);

// The table variant needs no CPU check. Its sizes 1024, 65536 and 1 << 20 also appear in the list
// above, which allows a direct comparison.
void BM_Crc32cTable(benchmark::State &state) {
    const auto buf = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32c::updateTable(crc32c::kInit, buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(1024)->Arg(65536)->Arg(1 << 20);

// ---------------------------------------------------------------------------
// Pages

struct Block {
    // Memory for one page, held for the scope of the block. A Page laid over it by initBuf must
    // not be used after the block is gone.
    uint8_t *mem;
    size_t len;
    explicit Block(size_t n)
        : mem(static_cast<uint8_t *>(os::mach::TaggedPageAllocator::alloc(240, n, 12))), len(n) {}
    // The free call repeats the first argument of the allocation and needs the original length,
    // which is why len is kept.
    ~Block() { os::mach::TaggedPageAllocator::free(240, mem, len); }
};

// The row count comes out of the adjustment to 80 columns, so the code below reads it from the
// capacity or the page instead of assuming a number.
Capacity cap80() { return Capacity::adjust(terminal::page::std_capacity, 80).value(); }

// The benchmarks cast their first argument to this type, so the order must stay 0, 1, 2 as their
// argument names say.
enum class Fill { ascii, sgr16, truecolor };

// A full standard page at 80 columns: every cell printed. ascii: plain text;
// sgr16: every word in one of 16 palette styles (style ids below 64, the
// four-byte cell encoding); truecolor: 100 distinct 24-bit colours (ids above
// 64 too, the eight-byte encoding).
void fillRows(Page &p, Fill f, std::mt19937 &rng) {
    // Plain text gets 100 here too, but leaves the loop body before the number is used.
    const uint32_t styles = f == Fill::sgr16 ? 16 : 100;
    for (uint16_t y = 0; y < p.size.rows; ++y) {
        bool styled = false;
        // Starts afresh in each row; the x == 0 case below picks a style at once, so no row
        // inherits the one before it.
        uint16_t style_id = 0;
        for (uint16_t x = 0; x < p.size.cols; ++x) {
            Cell *c = p.getCell(x, y);
            // About one cell in six is a space, which makes words of varying length.
            const bool space = rng() % 6 == 0;
            *c = Cell::init(space ? ' ' : 'a' + rng() % 26);
            if (f == Fill::ascii) continue;
            // A space starts a new style and carries it itself, and the letters after it keep that
            // style up to the next space.
            if (space || x == 0) {
                Style s;
                // With sgr16, n = 5 gives palette colour 5 in bold, as odd numbers are bold. With
                // truecolor, n = 10 gives red 370 mod 256 = 114, green 110, blue 200 on palette
                // colour 2. Multiplying by the odd 37 keeps red distinct for all 100 values of n.
                const uint32_t n = rng() % styles;
                if (f == Fill::sgr16) {
                    s.fg_color = Style::Color::palette(static_cast<uint8_t>(n));
                    if (n & 1) s.flags |= Style::Flags::bold;
                } else {
                    s.fg_color = Style::Color::rgb(
                        {static_cast<uint8_t>(n * 37), static_cast<uint8_t>(n * 11), 200});
                    s.bg_color = Style::Color::palette(static_cast<uint8_t>(n % 8));
                }
                auto id = p.addStyle(s);
                // If the page cannot take another style, the id becomes 0 and the cells up to the
                // next pick stay unstyled; the fill carries on.
                style_id = id.ok() ? id.value() : 0;
                // No other addStyle comes between this release and the useStyle a few lines down
                // for the same cell, so the id still names this style when the cell takes its
                // reference.
                if (style_id) p.releaseStyle(style_id); // the cells below hold the references
            }
            if (style_id) {
                // One use per styled cell keeps the page's count equal to the number of cells that
                // carry the id.
                p.useStyle(style_id);
                c->setStyleId(style_id);
                styled = true;
            }
        }
        // The row flag must agree with its cells: true if at least one of them received a style,
        // false for plain text.
        p.getRow(y)->setStyled(styled);
    }
}

void fill(Page &p, Fill f) {
    // A fixed seed gives the encode and decode benchmarks the same page for the same fill.
    std::mt19937 rng(42);
    // Must come before fillRows, which walks size.rows; raising it to the capacity is what makes
    // the page full.
    p.size.rows = p.capacity.rows;
    fillRows(p, f, rng);
}

// At 80 columns a row counts 640 bytes. Widening the first factor makes the whole product 64-bit.
uint64_t cellBytes(const Page &p) { return uint64_t{p.size.rows} * p.size.cols * 8; }

// Nanoseconds of one memcpy of `bytes`, the best of many (fewer for large
// copies, which take long enough to time alone).
double memcpyNanos(size_t bytes) {
    // Constructing both vectors writes to all their memory, so the timed copies do not pay for
    // first-touch page faults.
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    double best = 1e18;
    // The limit is 8 MiB. A terminal of about 10,000 rows has 6.4 MB of cells and gets 200 rounds;
    // one of about 100,000 rows has 64 MB and gets 10.
    const int rounds = bytes > (size_t{8} << 20) ? 10 : 200;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        // Makes the compiler treat the copied bytes as observed, so the copy is not dropped.
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        // Taking the minimum discards rounds slowed by interrupts or a cold cache.
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    benchmark::DoNotOptimize(b.data());
    return best;
}

// Collects what a record writer emits in a string that the benchmarks can clear and read directly.
// The base class delivers the bytes through the private drain override.
class VectorSink final : public lib::Writer {
  public:
    std::string out;

  private:
    lib::Status drain(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
};

// Called after the timed loop, since it runs its own memcpy measurement. The caller passes its own
// nanoseconds per iteration, which the ratio is built on.
void report(benchmark::State &state, const Page &p, double ns_per_iter, size_t record_bytes) {
    const double cells = static_cast<double>(cellBytes(p));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cellBytes(p)));
    state.counters["record_bytes_per_row"] = static_cast<double>(record_bytes) / p.size.rows;
    // A value of 2 means the codec took twice as long as copying the same cell bytes.
    state.counters["x_memcpy"] = ns_per_iter / memcpyNanos(static_cast<size_t>(cells));
}

void BM_PageEncode(benchmark::State &state) {
    const Capacity cap = cap80();
    Block b(Page::layoutSize(cap));
    Page p = Page::initBuf(b.mem, cap);
    fill(p, static_cast<Fill>(state.range(0)));
    VectorSink sink;
    // Reserved once and cleared per round, so the buffer keeps its capacity and regrowing it does
    // not dominate the figures.
    sink.out.reserve(1 << 20);
    record::Writer w(sink, lib::allocator::Allocator::cHeap());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Without this the records would pile up, and the size passed to report would cover all
        // rounds instead of one.
        sink.out.clear();
        if (!spage::encode(p, w)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(sink.out.data());
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(state.iterations());
    report(state, p, ns, sink.out.size());
}
BENCHMARK(BM_PageEncode)->ArgName("ascii0_sgr16_1_truecolor2")->DenseRange(0, 2);

void BM_PageDecode(benchmark::State &state) {
    const Capacity cap = cap80();
    Block src(Page::layoutSize(cap));
    Page p = Page::initBuf(src.mem, cap);
    fill(p, static_cast<Fill>(state.range(0)));
    VectorSink sink;
    record::Writer w(sink, lib::allocator::Allocator::cHeap());
    // The record is made once, untimed; the loop then decodes the same bytes again and again.
    if (!spage::encode(p, w)) {
        state.SkipWithError("encode failed");
        return;
    }
    const std::span<const uint8_t> rec(reinterpret_cast<const uint8_t *>(sink.out.data()),
                                       sink.out.size());
    // Sized for the source page. The loop lays a page of the capacity read from the record over
    // it, so that capacity must not need more room than this.
    Block dst(Page::layoutSize(cap));
    double ns = 0;
    for (auto _ : state) {
        // The decoder fills a fresh page; clearing it is the caller's work.
        state.PauseTiming();
        std::memset(dst.mem, 0, dst.len);
        state.ResumeTiming();
        // This clock starts after the clearing, so the ratio to memcpy leaves the memset out just
        // as the paused library timer does.
        const auto t0 = std::chrono::steady_clock::now();
        io::FixedReader in(rec);
        // The steps depend on each other: the header is read first, init takes the reader and that
        // header, capacity() shapes the target page, and decode fills it.
        auto h = record::nextHeader(in);
        spage::Decoder d;
        if (!h || !d.init(in, h.value())) state.SkipWithError("init failed");
        Page out = Page::initBuf(dst.mem, d.capacity());
        if (!d.decode(out, lib::allocator::Allocator::cHeap()))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.memory);
        ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, p, ns / static_cast<double>(state.iterations()), rec.size());
}
BENCHMARK(BM_PageDecode)->ArgName("ascii0_sgr16_1_truecolor2")->DenseRange(0, 2);

// ---------------------------------------------------------------------------
// Whole terminals

// An 80 × 24 terminal with `history` rows of scrollback (no limit), every
// row of every page printed through the page's cell operations.
struct FilledTerminal {
    terminal::Terminal t;
    // Rows in all pages, the visible ones as well as the history, so that throughput matches what
    // is really encoded.
    uint64_t rows = 0;
    explicit FilledTerminal(uint64_t history, Fill f) {
        terminal::Terminal::Options o;
        o.cols = 80;
        o.rows = 24;
        auto made = terminal::Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
        if (!made.ok()) std::abort();
        t = made.value();
        // Slot 0 is the primary screen; the repaint benchmark below puts its alternate screen in
        // slot 1.
        terminal::Screen &s = *t.screens.slots[0];
        // Each round asks the page list for one more row. This bypasses printing, so building
        // 100,000 rows stays quick.
        for (uint64_t i = 0; i < history; ++i)
            if (!s.pages.grow().ok()) std::abort();
        // The rows were added directly to the page list, behind the cursor's back, so the cursor
        // has to be reloaded before the screen is used.
        s.cursorReload();
        // One generator runs through all pages, so their contents differ from one another yet
        // repeat from run to run.
        std::mt19937 rng(42);
        for (auto *n = s.pages.first; n; n = n->next) {
            // The page is reached through restore() because a list node may hold its page in
            // compressed form, and cells can only be written to the real page.
            fillRows(n->restore(), f, rng);
            rows += n->page.size.rows;
        }
    }
    ~FilledTerminal() { t.deinit(lib::allocator::Allocator::cHeap()); }
};

// Encodes into a growing buffer from the C heap, as the exported entry
// point does, a fresh one every round.
void BM_TerminalEncode(benchmark::State &state) {
    const auto f = static_cast<Fill>(state.range(0));
    FilledTerminal ft(static_cast<uint64_t>(state.range(1)), f);
    const auto alloc = lib::allocator::Allocator::cHeap();
    size_t snapshot_bytes = 0;
    // The interval covers the whole loop, including construction and destruction of the writer in
    // each round.
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        lib::AllocatingWriter out(alloc);
        if (!terminal::snapshot::snapshot::encode(alloc, out, ft.t, std::nullopt))
            state.SkipWithError("encode failed");
        // The terminal does not change between rounds, so the size from the last one stands for
        // all.
        snapshot_bytes = out.written().size();
        benchmark::DoNotOptimize(out.written().data());
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(state.iterations());
    // For 10,000 rows this is 10,000 × 80 × 8 = 6.4 MB. It measures the cells, not the snapshot,
    // whose own size shows up as bytes per row.
    const double cells = static_cast<double>(ft.rows) * 80 * 8;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cells));
    state.counters["ms"] = ns / 1e6;
    state.counters["snapshot_bytes_per_row"] =
        static_cast<double>(snapshot_bytes) / static_cast<double>(ft.rows);
    state.counters["x_memcpy"] = ns / memcpyNanos(static_cast<size_t>(cells));
}
BENCHMARK(BM_TerminalEncode)
    ->ArgNames({"ascii0_sgr16_1_truecolor2", "history"})
    ->ArgsProduct({{0, 1, 2}, {10'000, 100'000}})
    ->Unit(benchmark::kMillisecond);

// With next to no content, this shows the fixed cost of a snapshot. It reports the encoded size
// and no memcpy ratio.
void BM_FreshTerminalEncode(benchmark::State &state) {
    terminal::Terminal::Options o;
    o.cols = 80;
    o.rows = 24;
    auto fresh = terminal::Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!fresh.ok()) std::abort();
    const auto alloc = lib::allocator::Allocator::cHeap();
    size_t bytes = 0;
    for (auto _ : state) {
        lib::AllocatingWriter out(alloc);
        if (!terminal::snapshot::snapshot::encode(alloc, out, fresh.value(), std::nullopt))
            state.SkipWithError("encode failed");
        bytes = out.written().size();
        benchmark::DoNotOptimize(out.written().data());
    }
    state.counters["snapshot_bytes"] = static_cast<double>(bytes);
    // Released with the allocator that init was given.
    fresh.value().deinit(alloc);
}
BENCHMARK(BM_FreshTerminalEncode)->Unit(benchmark::kMicrosecond);

// Nanoseconds of one memcpy of `bytes` into memory mapped just before (its
// page faults included, as a decoder filling fresh pages takes them), the
// best of a few.
double memcpyFreshNanos(size_t bytes) {
    // The source is written in advance, so page faults in the timed part come from the
    // destination.
    std::vector<uint8_t> a(bytes, 1);
    double best = 1e18;
    for (int i = 0; i < 5; ++i) {
        // A new mapping per round is essential: reusing one would have its pages present already
        // after the first copy.
        void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(m, a.data(), bytes);
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        // Unmapping comes after the second clock reading and is not part of the result.
        munmap(m, bytes);
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best;
}

// A decode benchmark's figures from `ns_total` over all its iterations, for
// a terminal of `rows` rows of 80 cells of 8 bytes whose pages then held
// `memory` bytes.
void reportDecode(benchmark::State &state, double ns_total, uint64_t rows, uint64_t memory) {
    // Callers sum only the stretches they timed themselves, so this leaves out work such as
    // freeing the decoded terminal, which the library's own time includes.
    const double ns = ns_total / static_cast<double>(state.iterations());
    const double cells = static_cast<double>(rows) * 80 * 8;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cells));
    state.counters["ms"] = ns / 1e6;
    // Bytes per nanosecond times 1000 is MB/s: 6.4 MB in 3.2 ms gives 2 × 1000 = 2000.
    state.counters["MBps"] = cells / ns * 1e3;
    state.counters["memory_MB"] = static_cast<double>(memory) / 1e6;
    state.counters["x_memcpy_fresh"] = ns / memcpyFreshNanos(static_cast<size_t>(cells));
}

std::vector<uint8_t> encodeToBytes(const terminal::Terminal &t) {
    lib::AllocatingWriter out(lib::allocator::Allocator::cHeap());
    if (!terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out, t,
                                              std::nullopt))
        std::abort();
    // The written bytes belong to the writer, which goes away on return, so they are copied out.
    const auto w = out.written();
    return std::vector<uint8_t>(w.begin(), w.end());
}

// Decodes both phases; the decoded terminal's memory after the decode (page
// blocks, or the compressed copies of compressed pages) goes to `bytes`.
double decodeOnce(const std::vector<uint8_t> &snap, bool compress, uint64_t *bytes = nullptr) {
    const auto alloc = lib::allocator::Allocator::cHeap();
    namespace snapshot = terminal::snapshot::snapshot;
    snapshot::DecodeOptions o;
    o.compress_history = compress;
    // Reads from the caller's vector, which has to outlive the decode.
    io::FixedReader in(snap);
    const auto t0 = std::chrono::steady_clock::now();
    auto d = snapshot::decode(in, alloc, nullptr, o);
    // Taken directly after the decode, which keeps the memory count and the release below out of
    // the returned time.
    const auto t1 = std::chrono::steady_clock::now();
    if (!d) std::abort();
    if (bytes) {
        *bytes = 0;
        // A slot is null when the terminal lacks that screen, and the inner loop then has nothing
        // to walk. A compressed page counts with the length of its compressed copy, others with
        // their full block.
        for (const auto *s : d->terminal->screens.slots)
            for (auto *n = s ? s->pages.first : nullptr; n; n = n->next)
                *bytes += n->compressed ? n->compressed_copy.len : n->page.memory_len;
    }
    // The decoded terminal is released on every call, so repeated rounds do not accumulate memory.
    d.value().deinit(alloc);
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// The encoder's terminals decoded, both phases, a fresh terminal each round.
void BM_TerminalDecode(benchmark::State &state) {
    const auto f = static_cast<Fill>(state.range(0));
    const bool compress = state.range(2) != 0;
    std::vector<uint8_t> snap;
    uint64_t rows = 0;
    {
        // The inner scope frees the source terminal before decoding starts; the snapshot and the
        // row count are all that remains of it.
        FilledTerminal ft(static_cast<uint64_t>(state.range(1)), f);
        snap = encodeToBytes(ft.t);
        rows = ft.rows;
    }
    double ns = 0;
    // decodeOnce resets this on each call, so the report shows the memory of one decoded terminal,
    // not a sum.
    uint64_t bytes = 0;
    for (auto _ : state)
        ns += decodeOnce(snap, compress, &bytes);
    reportDecode(state, ns, rows, bytes);
}
// Two products make ten runs: three fills by two history sizes uncompressed, and two fills by two
// sizes with compression, which leaves truecolor out.
BENCHMARK(BM_TerminalDecode)
    ->ArgNames({"ascii0_sgr16_1_truecolor2", "history", "compress"})
    ->ArgsProduct({{0, 1, 2}, {10'000, 100'000}, {0}})
    ->ArgsProduct({{0, 1}, {10'000, 100'000}, {1}})
    ->Unit(benchmark::kMillisecond);

void BM_FreshTerminalDecode(benchmark::State &state) {
    terminal::Terminal::Options o;
    o.cols = 80;
    o.rows = 24;
    auto fresh = terminal::Terminal::init(lib::allocator::Allocator::cHeap(), nullptr, o);
    if (!fresh.ok()) std::abort();
    // The snapshot is an independent copy, so the source terminal can be released before the loop.
    const auto snap = encodeToBytes(fresh.value());
    fresh.value().deinit(lib::allocator::Allocator::cHeap());
    double ns = 0;
    for (auto _ : state)
        ns += decodeOnce(snap, false);
    // Decoding time alone; the time column of the library also contains the release of each
    // decoded terminal.
    state.counters["us"] = ns / static_cast<double>(state.iterations()) / 1e3;
}
BENCHMARK(BM_FreshTerminalDecode)->Unit(benchmark::kMicrosecond);

// What a reattach repaint of a full-screen program does: the terminal with
// its alternate screen active and 5,750 rows of primary history, encoded,
// then decoded at once.
void BM_RepaintShapeEncodeDecode(benchmark::State &state) {
    FilledTerminal ft(5'750, Fill::sgr16);
    terminal::Screen::Options so;
    so.cols = 80;
    so.rows = 24;
    // The alternate screen is created without any scrollback allowance, so the history in this
    // snapshot is the primary screen's.
    so.max_scrollback_bytes = 0;
    auto alt = terminal::ScreenSet::createScreen(lib::allocator::Allocator::cHeap(), nullptr, so);
    if (!alt.ok()) std::abort();
    {
        // A different seed from the primary's 42, so the two screens do not show the same text.
        std::mt19937 rng(7);
        // Only the first page is filled, through restore() as for the primary screen.
        fillRows(alt.value()->pages.first->restore(), Fill::sgr16, rng);
    }
    // These four assignments belong together: the slot, its present flag, the active pointer and
    // the active key must all describe the same screen, or the terminal contradicts itself when it
    // is encoded.
    ft.t.screens.slots[1] = alt.value();
    ft.t.screens.present[1] = true;
    ft.t.screens.active = alt.value();
    ft.t.screens.active_key = terminal::ScreenKey::alternate;
    double encode_ns = 0, decode_ns = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The encoding time includes copying the result into a vector, which encodeToBytes does on
        // top of the encoder's work.
        const auto snap = encodeToBytes(ft.t);
        encode_ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        // Adds decodeOnce's own measurement, so releasing the decoded terminal counts in neither
        // sum.
        decode_ns += decodeOnce(snap, false);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["encode_ms"] = encode_ns / n / 1e6;
    state.counters["decode_ms"] = decode_ns / n / 1e6;
    state.counters["total_ms"] = (encode_ns + decode_ns) / n / 1e6;
}
BENCHMARK(BM_RepaintShapeEncodeDecode)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The C entries

// A C terminal handle filled as FilledTerminal fills its terminal.
struct FilledHandle {
    RezededTerminal *h = nullptr;
    // As in FilledTerminal, the rows of all pages and not just the history.
    uint64_t rows = 0;
    FilledHandle(uint64_t history, Fill f) {
        // The C entries report success as 0; anything else ends the benchmark.
        if (rezeded_terminal_new(nullptr, &h, 80, 24) != 0) std::abort();
        // The limit is lifted before the rows are added, so that the default cannot cut the
        // history short. The option is passed by address, hence the named variable.
        const uint64_t unlimited = UINT64_MAX;
        if (rezeded_terminal_set(h, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, &unlimited) != 0)
            std::abort();
        // Goes through the handle to the terminal inside, so the pages can be filled with the same
        // steps and the same seed as FilledTerminal. Both then hold equal contents for equal
        // arguments.
        terminal::Screen &s = *h->term->screens.slots[0];
        for (uint64_t i = 0; i < history; ++i)
            if (!s.pages.grow().ok()) std::abort();
        s.cursorReload();
        std::mt19937 rng(42);
        for (auto *n = s.pages.first; n; n = n->next) {
            fillRows(n->restore(), f, rng);
            rows += n->page.size.rows;
        }
    }
    // Frees the terminal together with its handle.
    ~FilledHandle() { rezeded_terminal_free(h); }
};

// rezeded_snapshot_encode_alloc: the continuation copy, the encoder and the
// exact-length result on the C heap, freed after each round.
void BM_CEncodeAlloc(benchmark::State &state) {
    const auto f = static_cast<Fill>(state.range(0));
    FilledHandle fh(static_cast<uint64_t>(state.range(1)), f);
    size_t snapshot_bytes = 0;
    // Covers the whole loop, so the cost of giving the result back through rezeded_free is part of
    // the figure.
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint8_t *out = nullptr;
        size_t len = 0;
        if (rezeded_snapshot_encode_alloc(fh.h, nullptr, &out, &len) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out);
        snapshot_bytes = len;
        // The release needs the exact length returned by the encoder and the same null allocator
        // that was passed to it.
        rezeded_free(nullptr, out, len);
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(state.iterations());
    const double cells = static_cast<double>(fh.rows) * 80 * 8;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cells));
    state.counters["ms"] = ns / 1e6;
    state.counters["MBps"] = cells / ns * 1e3;
    state.counters["snapshot_bytes_per_row"] =
        static_cast<double>(snapshot_bytes) / static_cast<double>(fh.rows);
    state.counters["x_memcpy"] = ns / memcpyNanos(static_cast<size_t>(cells));
}
BENCHMARK(BM_CEncodeAlloc)
    ->ArgNames({"ascii0_sgr16_1", "history"})
    ->ArgsProduct({{0, 1}, {10'000, 100'000}})
    ->Unit(benchmark::kMillisecond);

// new_buf, the options, decode: the terminal handle with its whole history;
// the handle is freed outside the timed part.
void BM_CDecoderDecode(benchmark::State &state) {
    const auto f = static_cast<Fill>(state.range(0));
    // A variable of this type, not a bool expression, because the option setter is given its
    // address.
    const uint8_t compress = state.range(2) != 0;
    std::vector<uint8_t> snap;
    uint64_t rows = 0;
    {
        // The source handle lives only in this scope; its snapshot is copied to the vector and the
        // C buffer returned before the loop.
        FilledHandle fh(static_cast<uint64_t>(state.range(1)), f);
        uint8_t *out = nullptr;
        size_t len = 0;
        if (rezeded_snapshot_encode_alloc(fh.h, nullptr, &out, &len) != 0) std::abort();
        snap.assign(out, out + len);
        rezeded_free(nullptr, out, len);
        rows = fh.rows;
    }
    double ns = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        RezededSnapshotDecoder *d = nullptr;
        RezededTerminal *t = nullptr;
        // Short-circuit evaluation keeps the order: create the decoder, set the option, then
        // decode. The option has to be in place before decoding starts, and a failed step stops
        // the ones after it.
        if (rezeded_snapshot_decoder_new_buf(nullptr, &d, snap.data(), snap.size()) != 0 ||
            rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_COMPRESS_HISTORY, &compress) !=
                0 ||
            rezeded_snapshot_decoder_decode(d, &t) != 0)
            std::abort();
        // The decoder is freed inside the timed part, while the terminal it produced stays in use
        // below and has its own release.
        rezeded_snapshot_decoder_free(d);
        ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        bytes = 0;
        // The same count as in decodeOnce, reached through the handle and made after the clock has
        // stopped.
        for (const auto *s : t->term->screens.slots)
            for (auto *n = s ? s->pages.first : nullptr; n; n = n->next)
                bytes += n->compressed ? n->compressed_copy.len : n->page.memory_len;
        rezeded_terminal_free(t);
    }
    reportDecode(state, ns, rows, bytes);
}
// Six runs: two fills by two history sizes uncompressed, and plain text at both sizes with
// compression.
BENCHMARK(BM_CDecoderDecode)
    ->ArgNames({"ascii0_sgr16_1", "history", "compress"})
    ->ArgsProduct({{0, 1}, {10'000, 100'000}, {0}})
    ->ArgsProduct({{0}, {10'000, 100'000}, {1}})
    ->Unit(benchmark::kMillisecond);

// A fresh 80 × 24 handle through both C entries.
void BM_CFreshEncodeDecode(benchmark::State &state) {
    RezededTerminal *h = nullptr;
    if (rezeded_terminal_new(nullptr, &h, 80, 24) != 0) std::abort();
    double encode_ns = 0, decode_ns = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        uint8_t *out = nullptr;
        size_t len = 0;
        if (rezeded_snapshot_encode_alloc(h, nullptr, &out, &len) != 0) std::abort();
        // One reading ends the encoding interval and starts the decoding one, so the two meet
        // without a gap.
        const auto t1 = std::chrono::steady_clock::now();
        RezededSnapshotDecoder *d = nullptr;
        RezededTerminal *t = nullptr;
        // Decodes straight from the encoder's buffer, which therefore is not freed until the
        // decoder is done. No option is set, so history compression stays at its default.
        if (rezeded_snapshot_decoder_new_buf(nullptr, &d, out, len) != 0 ||
            rezeded_snapshot_decoder_decode(d, &t) != 0)
            std::abort();
        rezeded_snapshot_decoder_free(d);
        // Taken after the decoder is freed but before the terminal and the buffer are, so those
        // two releases count in neither sum.
        const auto t2 = std::chrono::steady_clock::now();
        rezeded_terminal_free(t);
        rezeded_free(nullptr, out, len);
        encode_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        decode_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["encode_us"] = encode_ns / n / 1e3;
    state.counters["decode_us"] = decode_ns / n / 1e3;
    rezeded_terminal_free(h);
}
BENCHMARK(BM_CFreshEncodeDecode)->Unit(benchmark::kMicrosecond);

// The plain copy of one full page's cells, timed by the library itself, as a yardstick beside the
// page benchmarks. The size follows the 80-column capacity, the same row count that fill gives its
// pages.
void BM_MemcpyCells(benchmark::State &state) {
    const Capacity cap = cap80();
    const size_t bytes = size_t{cap.rows} * cap.cols * 8;
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyCells);

} // namespace

BENCHMARK_MAIN();
