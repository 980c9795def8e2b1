// A tall narrow screen made wide and short in one resize of the terminal:
// 4 columns by 65,535 (or 16,384) rows, text on every row, resized to
// 65,535 columns by 3 rows. Nearly every row ends above the new screen, as
// history the screen then drops: the alternate screen keeps none, and a
// primary screen with wraparound off keeps what its row limit allows
// (5,750 rows, as the daemon's screen model sets).
//
// Reported per resize: the processor time of the resizing thread and its
// page faults, and the address space the terminal holds (page blocks and
// its general memory, counted by the allocators it was given) before, at its
// peak during, and after the resize, with how far the peak rose above what
// the resized terminal holds. No peer keeps such a screen; the figures stand
// against absolute goals (at most a tenth of a second, at most 64 MiB beyond
// the resized terminal's own memory) and against the floor of this machine,
// measured in the same run: the processor time of faulting in one 4 KiB page
// for each row the resized screens hold, which a row written at 65,535
// columns costs whatever writes it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>

#include "bench_util.h"
#include "lib/page_allocator.h"
#include "terminal/terminal.h"

using terminal::page::Cell;
using terminal::page::Page;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Memory of one terminal: bytes held now and at most, page blocks and
// general memory alike.
struct Counted {
    int64_t live = 0;
    int64_t peak = 0;
    void add(int64_t n) {
        live += n;
        peak = std::max(peak, live);
    }
    struct One {
        Counted *owner;
        bool pages;
        static void *allocFn(void *ctx, size_t len, uint8_t align, uintptr_t) {
            auto *self = static_cast<One *>(ctx);
            void *p = self->pages ? os::mach::TaggedPageAllocator::alloc(240, len, align)
                                  : lib::allocator::Allocator().alloc(len, align);
            if (p) self->owner->add(static_cast<int64_t>(len));
            return p;
        }
        static void freeFn(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t) {
            auto *self = static_cast<One *>(ctx);
            self->owner->add(-static_cast<int64_t>(len));
            if (self->pages)
                os::mach::TaggedPageAllocator::free(240, mem, len);
            else
                lib::allocator::Allocator().free(mem, len, align);
        }
        static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
        lib::allocator::Allocator handle() { return {this, &kTable}; }
    };
    One gen{this, false}, pages{this, true};
};

enum class Kind { alternate, primary_row_limit };

// A terminal of 4 x `rows` whose active screen has text on every row, some
// of it styled, with the cursor on the last row as a pager leaves it.
struct Tall {
    Counted mem;
    std::optional<terminal::Terminal> t;
    Tall(Kind kind, uint16_t rows) {
        terminal::Terminal::Options o;
        o.cols = 4;
        o.rows = rows;
        if (kind == Kind::primary_row_limit) o.max_scrollback_rows = 5'750;
        o.page_alloc = mem.pages.handle();
        auto made = terminal::Terminal::init(mem.gen.handle(), nullptr, o);
        if (!made.ok()) std::abort();
        t.emplace(made.value());
        if (kind == Kind::alternate) {
            if (!t->switchScreenMode(terminal::Terminal::ScreenSwitch::mode_1049, true).ok())
                std::abort();
        } else {
            t->setModeBit(terminal::mode_bit::kWraparound, false);
        }
        terminal::Screen &s = t->activeScreen();
        for (uint16_t y = 0; y < rows; ++y) {
            s.cursorAbsolute(0, y);
            const bool styled = y % 8 == 0;
            if (styled) {
                s.cursor.style.fg_color =
                    terminal::style::Style::Color::palette(static_cast<uint8_t>(1 + y % 6));
            } else {
                s.cursor.style = {};
            }
            if (!s.manualStyleUpdate().ok()) std::abort();
            Page &p = s.cursor.page_pin->node->restore();
            Cell *cs = p.getCells(s.cursor.page_row);
            for (uint16_t x = 0; x < 4; ++x) {
                cs[x] = Cell::init(static_cast<uint32_t>('a' + (x + y) % 26));
                if (styled) {
                    cs[x].setStyleId(s.cursor.style_id);
                    p.useStyle(s.cursor.style_id);
                }
            }
            s.cursor.page_row->setStyled(styled);
            s.cursor.page_row->setKnownBlank(false);
        }
        s.cursor.style = {};
        if (!s.manualStyleUpdate().ok()) std::abort();
        s.cursorAbsolute(0, static_cast<uint16_t>(rows - 1));
    }
    ~Tall() { t->deinit(mem.gen.handle()); }
};

// The floor under such a resize on this machine: at 65,535 columns every row
// the resized screens hold is half a megabyte apart from the next, so
// writing it faults in a 4 KiB page of its own. The processor time of
// touching one byte in each of `rows` rows of a fresh mapping at that
// stride.
double faultFloorS(uint64_t rows) {
    constexpr size_t kRowBytes = size_t{65'535} * 8;
    const size_t len = rows * kRowBytes;
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) std::abort();
    auto *bytes = static_cast<volatile uint8_t *>(m);
    const double c0 = bench_util::threadCpuNs();
    for (uint64_t i = 0; i < rows; ++i)
        bytes[i * kRowBytes] = 1;
    const double s = (bench_util::threadCpuNs() - c0) / 1e9;
    munmap(m, len);
    return s;
}

// Page faults of the calling thread so far: at 65,535 columns every row
// written is a fresh 4 KiB page of its own.
double threadFaults() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_minflt + ru.ru_majflt);
}

void runWidenTall(benchmark::State &state, Kind kind, uint16_t rows) {
    double cpu_s = 0, before = 0, peak = 0, after = 0, faults = 0, floor_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<Tall> tall;
        tall.emplace(kind, rows);
        Counted &m = tall->mem;
        m.peak = m.live;
        before = static_cast<double>(m.live);
        terminal::Terminal::ResizeOptions o;
        o.cols = 65'535;
        o.rows = 3;
        state.ResumeTiming();
        const double c0 = bench_util::threadCpuNs();
        const double f0 = threadFaults();
        if (!tall->t->resize(tall->mem.gen.handle(), o).ok()) std::abort();
        cpu_s = (bench_util::threadCpuNs() - c0) / 1e9;
        faults = threadFaults() - f0;
        state.PauseTiming();
        peak = static_cast<double>(m.peak);
        after = static_cast<double>(m.live);
        uint64_t held = 0;
        for (const terminal::Screen *s : tall->t->screens.slots)
            if (s) held += s->pages.total_rows;
        tall.reset();
        floor_s = faultFloorS(held);
        state.ResumeTiming();
    }
    state.counters["cpu_s"] = cpu_s;
    state.counters["page_faults"] = faults;
    state.counters["floor_s"] = floor_s;
    state.counters["cpu_over_floor"] = floor_s > 0 ? cpu_s / floor_s : 0;
    state.counters["before_MiB"] = before / kMiB;
    state.counters["peak_MiB"] = peak / kMiB;
    state.counters["after_MiB"] = after / kMiB;
    state.counters["peak_over_after_MiB"] = (peak - after) / kMiB;
}

void registerAll() {
    struct Case {
        const char *name;
        Kind kind;
        uint16_t rows;
    };
    const Case cases[] = {
        {"WidenTall/alternate/4x65535to65535x3", Kind::alternate, 65'535},
        {"WidenTall/primary_row_limit/4x16384to65535x3", Kind::primary_row_limit, 16'384},
        {"WidenTall/primary_row_limit/4x65535to65535x3", Kind::primary_row_limit, 65'535},
    };
    for (const Case &c : cases) {
        const Kind kind = c.kind;
        const uint16_t rows = c.rows;
        benchmark::RegisterBenchmark(c.name,
                                     [=](benchmark::State &st) { runWidenTall(st, kind, rows); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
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
