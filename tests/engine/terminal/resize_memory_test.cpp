// Memory a terminal resize takes at the extremes of the accepted sizes: one
// huge dimension traded for the other must cost about what the old and the
// new screen cost, never the product of the two largest sides. Every byte of
// the terminal, pages included, comes from one allocator that counts its
// peak and refuses whatever would pass a budget, so a regression fails the
// test instead of exhausting the machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "support/cell_writer.h"
#include "support/list_integrity.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace resize_memory_test {

using terminal::Terminal;

namespace {

// Far above what either screen needs (a 65,535-cell side costs about a
// megabyte per page) and far below one 65,535 x 65,535 screen (32 GiB).
constexpr int64_t kBudgetBytes = int64_t{768} << 20;

struct BudgetHeap {
    int64_t live = 0;
    int64_t peak = 0;
    uint64_t refused = 0;

    static void *allocFn(void *ctx, size_t len, uint8_t align_log, uintptr_t) {
        auto *h = static_cast<BudgetHeap *>(ctx);
        if (h->live + static_cast<int64_t>(len) > kBudgetBytes) {
            ++h->refused;
            return nullptr;
        }
        size_t a = size_t{1} << align_log;
        if (a < sizeof(void *)) a = sizeof(void *);
        void *p = nullptr;
        if (mapped(len, align_log)) {
            // Zeroed and untouched until written, as the system's page
            // allocator gives it: a screen that writes a few cells of huge
            // pages costs the test no time.
            p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return nullptr;
        } else {
            if (posix_memalign(&p, a, len ? len : 1) != 0) return nullptr;
            // Page memory comes zeroed, as the system's page allocator gives it.
            std::memset(p, 0, len);
        }
        h->live += static_cast<int64_t>(len);
        h->peak = std::max(h->peak, h->live);
        return p;
    }
    static void freeFn(void *ctx, void *mem, size_t len, uint8_t align_log, uintptr_t) {
        static_cast<BudgetHeap *>(ctx)->live -= static_cast<int64_t>(len);
        if (mapped(len, align_log))
            munmap(mem, len);
        else
            std::free(mem);
    }
    static bool mapped(size_t len, uint8_t align_log) {
        return len >= (1u << 20) && align_log <= 12;
    }
    static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
    lib::allocator::Allocator handle() { return {this, &kTable}; }
};

struct Case {
    const char *name;
    uint16_t from_cols, from_rows, to_cols, to_rows;
    bool wraparound;
    // Text on the first rows before the resize, one line each.
    int text_rows;
    // Where the cursor stands before the resize.
    uint16_t cursor_row = 0;
    // The text is written on the alternate screen, which keeps no history.
    bool alternate = false;
    // A scrollback row limit on the primary screen.
    std::optional<uint64_t> max_rows = std::nullopt;
};

class ResizeMemory : public testing::TestWithParam<Case> {};

TEST_P(ResizeMemory, StaysWithinBudgetAndTakesTheNewSize) {
    const Case &c = GetParam();
    BudgetHeap heap;
    {
        auto o = test_support::cTerminalOptions(c.from_cols, c.from_rows);
        o.page_alloc = heap.handle();
        o.max_scrollback_rows = c.max_rows;
        auto made = Terminal::init(heap.handle(), nullptr, o);
        ASSERT_TRUE(made.ok()) << lib::errorName(made.error());
        Terminal t = made.value();
        t.setModeBit(terminal::mode_bit::kWraparound, c.wraparound);
        if (c.alternate) {
            ASSERT_TRUE(t.switchScreenMode(Terminal::ScreenSwitch::mode_1049, true).ok());
        }
        // Each row's last digit, so the rows left on the screen tell which
        // they were.
        for (int y = 0; y < c.text_rows; ++y)
            test_support::putText(*t.screens.active, 0, static_cast<uint16_t>(y),
                                  std::string(1, static_cast<char>('0' + y % 10)));
        t.screens.active->cursorAbsolute(0, c.cursor_row);
        const int64_t before = heap.peak;

        const auto st = t.resize(heap.handle(), {0, 0, false, c.to_cols, c.to_rows});
        EXPECT_TRUE(st.ok()) << lib::errorName(st.error());
        EXPECT_EQ(heap.refused, 0u);
        EXPECT_EQ(t.cols, c.to_cols);
        EXPECT_EQ(t.rows, c.to_rows);
        EXPECT_EQ(t.screens.active->pages.cols, c.to_cols);
        EXPECT_EQ(t.screens.active->pages.rows, c.to_rows);
        const auto problems = test_support::terminalIntegrity(t);
        EXPECT_TRUE(problems.empty()) << test_support::describe(problems);
        if (c.text_rows == c.from_rows && c.to_rows < c.from_rows) {
            // Every row had text, so none was dropped from the bottom: the
            // last rows are the screen.
            std::vector<std::string> want;
            for (int y = c.from_rows - c.to_rows; y < c.from_rows; ++y)
                want.push_back(std::string(1, static_cast<char>('0' + y % 10)));
            EXPECT_EQ(test_support::screenText(*t.screens.active), want);
        }
        std::printf("%s: peak %lld bytes before the resize, %lld after\n", c.name,
                    static_cast<long long>(before), static_cast<long long>(heap.peak));
        t.deinit(heap.handle());
    }
    EXPECT_EQ(heap.live, 0);
}

const Case kCases[] = {
    {"TallToWideReflowed", 1, 65535, 65535, 1, true, 0},
    {"TallToWideWithText", 1, 65535, 65535, 1, true, 40},
    {"TallToWideNotReflowed", 1, 65535, 65535, 1, false, 0},
    {"WideToTallReflowed", 65535, 1, 1, 65535, true, 0},
    {"WideToTallWithText", 65535, 1, 1, 65535, true, 1},
    {"WideToTallNotReflowed", 65535, 1, 1, 65535, false, 0},
    {"TallToWideAndTall", 1, 65535, 65535, 3, true, 2},
    // Every row up to the cursor far down is written at the new width
    // before the history limit prunes it: the reflow lets it go as it goes.
    {"TallToWideCursorFarDown", 4, 65535, 65535, 3, true, 65001, 65000},
    {"TallOneColumnToWideOneRowCursorFarDown", 1, 65535, 65535, 1, true, 65001, 65000},
    {"TallToWideBlankRowsAboveCursor", 2, 65535, 65535, 2, true, 0, 65000},
    // Every row of a full screen ends above the new one: the alternate screen
    // erases all of them, a row limit prunes most, and what goes is never
    // made 65,535 columns wide (32 GiB for every row).
    {"FullAlternateTallToWide", 4, 65535, 65535, 3, true, 65535, 65534, true},
    {"FullTallToWideNotReflowedAtTheRowLimit", 4, 65535, 65535, 3, false, 65535, 65534, false, 400},
};

INSTANTIATE_TEST_SUITE_P(Extremes, ResizeMemory, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

} // namespace resize_memory_test
