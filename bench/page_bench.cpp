// Page-level hot paths: page set-up and clearing, style sets, row copies and
// the cold-page codec, with memcpy of the same block as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/page_allocator.h"
#include "page/lz4.h"
#include "page/page.h"

using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::style::Style;

namespace {

// Measures page operations on raw blocks of memory, each owned by a Block that frees it at scope
// end with the tag and length it was allocated with. A Page is laid over a Block's memory, so the
// Block is declared first and outlives it. The row and codec benchmarks fill their pages with
// seeded pseudo-random text before timing, which gives the same contents on every run. The memcpy
// benchmark copies a block of the default size as the yardstick for the byte rates.
struct Block {
    uint8_t *mem;
    size_t len;
    explicit Block(size_t n = terminal::page::kStandardPageBytes)
        : mem(static_cast<uint8_t *>(os::mach::TaggedPageAllocator::alloc(240, n, 12))), len(n) {}
    ~Block() { os::mach::TaggedPageAllocator::free(240, mem, len); }
};

Capacity cap80() { return Capacity::adjust(terminal::page::std_capacity, 80).value(); }

// A page the way a busy terminal leaves it: text rows, a few styles.
void fillRealistic(Page &p, uint32_t seed, bool styled) {
    std::mt19937 rng(seed);
    const char *words[] = {"build",    "ok",   "error:", "src/page.cpp:41:7",
                           "warning:", "fn",   "return", "0x1f",
                           "const",    "auto", "PASS",   "test"};
    p.size.rows = p.capacity.rows;
    for (uint16_t y = 0; y < p.size.rows; ++y) {
        uint16_t x = 0;
        // Stopping 20 columns short leaves room for the longest word, 17 characters, and the gap
        // after it: at 80 columns a word starts at column 59 at the latest and ends by column 75.
        // One draw in eight ends the row early, so line lengths vary.
        while (x + 20 < p.size.cols && rng() % 8) {
            for (const char *c = words[rng() % 12]; *c; ++c)
                *p.getCell(x++, y) = Cell::init(*c);
            ++x;
        }
        // Every third row gets a colour from 1 to 7 on its first six cells: row 0 takes 1, row 3
        // takes 4, row 9 takes 3. BM_RowClone steps by three to land on these rows.
        if (styled && y % 3 == 0) {
            Style s;
            s.fg_color = Style::Color::palette(static_cast<uint8_t>(1 + y % 7));
            for (uint16_t k = 0; k < 6; ++k) {
                // Added once per cell rather than once per row, so that each styled cell has its
                // own reference. A failed add leaves the rest of the row's cells unstyled.
                auto id = p.addStyle(s);
                if (!id.ok()) break;
                p.getCell(k, y)->setStyleId(id.value());
            }
            p.getRow(y)->setStyled(true);
        }
    }
}

void BM_PageInit(benchmark::State &state) {
    Block b;
    // Clearing happens once, outside the loop, so the timing covers set-up alone; later passes set
    // up over what the one before left.
    std::memset(b.mem, 0, b.len);
    const Capacity c = cap80();
    for (auto _ : state) {
        Page p = Page::initBuf(b.mem, c);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_PageInit);

void BM_PageClear(benchmark::State &state) {
    Block b;
    Page p = Page::initBuf(b.mem, cap80());
    for (auto _ : state) {
        p.reinit();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.memory_len));
}
BENCHMARK(BM_PageClear);

void BM_StyleAddRelease(benchmark::State &state) {
    Block b;
    Page p = Page::initBuf(b.mem, terminal::page::std_capacity);
    std::vector<Style> styles(64);
    for (size_t i = 0; i < styles.size(); ++i)
        styles[i].fg_color = Style::Color::rgb({static_cast<uint8_t>(i), 3, 9});
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index because there are 64 styles: 65 & 63 is 1. Releasing at once
        // keeps references from piling up over the passes.
        auto id = p.addStyle(styles[i++ & 63]);
        p.releaseStyle(id.value());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StyleAddRelease);

void BM_StyleLookup(benchmark::State &state) {
    Block b;
    Page p = Page::initBuf(b.mem, terminal::page::std_capacity);
    std::vector<Style> styles(100);
    // These styles are never released, so the loop searches a populated set for entries that were
    // added to it. The red value i makes all 100 distinct.
    for (size_t i = 0; i < styles.size(); ++i) {
        styles[i].fg_color = Style::Color::rgb({static_cast<uint8_t>(i), 3, 9});
        (void)p.addStyle(styles[i]);
    }
    terminal::page::StyleCtx ctx;
    size_t i = 0;
    for (auto _ : state) {
        auto id = p.styles.lookup(p.memory, styles[i++ % 100], ctx);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StyleLookup);

// Row copies between two pages: plain rows copy words, managed rows recreate
// references per cell.
void BM_RowClone(benchmark::State &state) {
    const bool managed = state.range(0);
    Block a, b;
    Page src = Page::initBuf(a.mem, cap80());
    Page dst = Page::initBuf(b.mem, cap80());
    fillRealistic(src, 1, managed);
    dst.size.rows = dst.capacity.rows;
    uint16_t y = 0;
    for (auto _ : state) {
        auto r = dst.clonePartialRowFrom(src, dst.getRow(y), src.getRow(y), 0, 80);
        benchmark::DoNotOptimize(r);
        // Walks rows 0, 3, 6 up to 570 and then wraps, since 573 % 573 is 0. That is 191 rows, so
        // both pages need at least 571. After the first round the destination rows already hold
        // earlier copies.
        y = static_cast<uint16_t>((y + 3) % 573 / 3 * 3); // styled rows when managed
    }
    state.SetBytesProcessed(state.iterations() * 80 * 8);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowClone)->Arg(0)->Arg(1)->ArgNames({"managed"});

void BM_Lz4Compress(benchmark::State &state) {
    Block a;
    Page p = Page::initBuf(a.mem, cap80());
    fillRealistic(p, 2, true);
    std::vector<uint8_t> out(p.memory_len);
    size_t n = 0;
    for (auto _ : state) {
        // A failed compression counts as size 0. The output buffer is only as large as the page
        // itself.
        n = terminal::compress::lz4::compress({p.memory, p.memory_len}, out).value_or(0);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.memory_len));
    state.counters["ratio"] = static_cast<double>(p.memory_len) / static_cast<double>(n);
}
BENCHMARK(BM_Lz4Compress);

void BM_Lz4Decompress(benchmark::State &state) {
    Block a;
    Page p = Page::initBuf(a.mem, cap80());
    fillRealistic(p, 2, true);
    std::vector<uint8_t> c(p.memory_len), out(p.memory_len);
    const size_t n = terminal::compress::lz4::compress({p.memory, p.memory_len}, c).value();
    // Cuts the buffer to the compressed length, so the decoder is not handed the unused tail as
    // input.
    c.resize(n);
    for (auto _ : state) {
        auto r = terminal::compress::lz4::decompress(c, out);
        benchmark::DoNotOptimize(r);
    }
    // Counts the decompressed size, not the n bytes read, so the rate compares directly with
    // compression and memcpy.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.memory_len));
}
BENCHMARK(BM_Lz4Decompress);

void BM_MemcpyPage(benchmark::State &state) {
    Block a, b;
    std::memset(a.mem, 1, a.len);
    for (auto _ : state) {
        std::memcpy(b.mem, a.mem, a.len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.len));
}
BENCHMARK(BM_MemcpyPage);

} // namespace

BENCHMARK_MAIN();
