// Erasing cells of styled rows: every erased cell gives its style reference
// back exactly once, whatever the runs of equal ids look like and wherever
// the erased range starts and ends, and the row keeps its styled mark while
// a styled cell is left.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/cpu.h"
#include "page/page.h"
#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/page_integrity.h"

namespace clear_cells_test {

using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::style::Style;
using test_support::OwnedPage;
using test_support::pageIntegrity;

namespace {

Capacity capWith(uint16_t cols, uint16_t rows) {
    Capacity c = terminal::page::std_capacity;
    c.cols = cols;
    c.rows = rows;
    return c;
}

Style paletteFg(uint8_t n) {
    Style s;
    s.fg_color = Style::Color::palette(n);
    return s;
}

// Fills row y with text in runs of the given styles: 0 leaves a run
// unstyled. Every id the page hands out is held by its cells only.
void fillRuns(Page &p, uint16_t y, const std::vector<std::pair<uint8_t, uint16_t>> &runs) {
    Row *row = p.getRow(y);
    uint16_t x = 0;
    for (auto [style, len] : runs) {
        for (uint16_t k = 0; k < len && x < p.size.cols; ++k, ++x) {
            Cell *c = p.getCell(x, y);
            c->setCodepoint('a' + x % 26);
            if (style == 0) continue;
            auto id = p.addStyle(paletteFg(style));
            ASSERT_TRUE(id.ok());
            c->setStyleId(id.value());
            row->setStyled(true);
        }
    }
}

std::string problems(const Page &p) { return test_support::describe(pageIntegrity(p)); }

bool anyStyled(const Page &p, uint16_t y) {
    for (uint16_t x = 0; x < p.size.cols; ++x)
        if (p.getCell(x, y)->styleId() != 0) return true;
    return false;
}

// The shapes an erase meets: runs that cross the eight-cell steps of the
// walk, a range that starts or ends inside a run, a run of the same style
// after an unstyled gap, ranges shorter than a step and the whole row.
TEST(ClearCells, ReferencesGoBackOncePerErasedCell) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint8_t, uint16_t>> runs;
        uint16_t x0, x1;
    };
    const Case kCases[] = {
        {"one run across steps", {{1, 40}}, 3, 37},
        {"runs ending on step edges", {{1, 8}, {2, 8}, {0, 8}, {3, 16}}, 0, 40},
        {"runs ending past step edges", {{1, 9}, {2, 7}, {0, 1}, {1, 5}, {4, 18}}, 1, 40},
        {"same style again after a gap", {{5, 3}, {0, 2}, {5, 3}, {0, 2}, {5, 30}}, 2, 38},
        {"unstyled start, styled tail", {{0, 20}, {6, 20}}, 0, 40},
        {"styled start, unstyled tail", {{6, 20}, {0, 20}}, 10, 40},
        {"a range inside one step", {{1, 2}, {2, 2}, {3, 2}, {0, 34}}, 1, 5},
        {"one cell", {{1, 4}, {2, 36}}, 4, 5},
        {"every cell its own style",
         {{1, 1},
          {2, 1},
          {3, 1},
          {4, 1},
          {5, 1},
          {6, 1},
          {7, 1},
          {8, 1},
          {9, 1},
          {10, 1},
          {11, 29}},
         0,
         40},
        {"whole row", {{7, 13}, {0, 3}, {8, 24}}, 0, 40},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        OwnedPage p(capWith(40, 2));
        fillRuns(p.page, 0, c.runs);
        ASSERT_EQ(problems(p.page), "");
        p->clearCells(p->getRow(0), c.x0, c.x1);
        EXPECT_EQ(problems(p.page), "");
        for (uint16_t x = c.x0; x < c.x1; ++x)
            EXPECT_EQ(p->getCell(x, 0)->raw, 0u) << "cell " << x;
        // The mark may outlive the styled cells, never the other way round.
        if (anyStyled(p.page, 0)) {
            EXPECT_TRUE(p->getRow(0)->styled());
        }
        if (c.x0 == 0 && c.x1 == 40) {
            EXPECT_FALSE(p->getRow(0)->styled());
        }
    }
}

// Random rows of short runs (an editor's words and the blanks between
// them) erased over random ranges, again and again on the same page so
// that counts reach zero and ids die.
TEST(ClearCells, RandomRunsAndRangesKeepCountsExact) {
    const int rounds = test_support::scaled(400, 40);
    std::mt19937 g(20261213);
    for (const uint16_t cols : {uint16_t{7}, uint16_t{8}, uint16_t{43}, uint16_t{160}}) {
        OwnedPage p(capWith(cols, 3));
        for (int round = 0; round < rounds; ++round) {
            const auto y = static_cast<uint16_t>(g() % 3);
            std::vector<std::pair<uint8_t, uint16_t>> runs;
            for (uint32_t used = 0; used < cols;) {
                const auto len = static_cast<uint16_t>(1 + g() % (g() % 4 == 0 ? 20 : 6));
                runs.push_back({static_cast<uint8_t>(g() % 3 == 0 ? 0 : 1 + g() % 5), len});
                used += len;
            }
            p->clearCells(p->getRow(y), 0, cols);
            fillRuns(p.page, y, runs);
            const auto a = static_cast<uint16_t>(g() % (cols + 1));
            const auto b = static_cast<uint16_t>(g() % (cols + 1));
            p->clearCells(p->getRow(y), std::min(a, b), std::max(a, b));
            ASSERT_EQ(problems(p.page), "") << "cols " << cols << " round " << round;
        }
    }
}

#if defined(REZEDED_STYLE_RUNS_AVX3)
// The walk that gives erased cells' references back exists twice, with
// 128-bit vectors and for processors with AVX-512, and erasing uses the
// second where it can: both, directly, on the same rows over the same
// ranges, answer the same and leave counts that match the cells once the
// range is zeroed. Ranges of every length up to a few steps, starting on and
// off step edges, put every run boundary in every lane and in the masked
// tail.
TEST(ClearCells, BothStyleRunWalksAgree) {
    if (!lib::cpu::kAvx512) GTEST_SKIP() << "no AVX-512 on this processor";
    using Walk = bool (Page::*)(const Cell *, uint16_t, uint16_t);
    const Walk walks[] = {&Page::releaseStyleRuns128, &Page::releaseStyleRunsAvx3};
    const int rounds = test_support::scaled(300, 30);
    for (const uint16_t cols :
         {uint16_t{7}, uint16_t{8}, uint16_t{9}, uint16_t{43}, uint16_t{160}}) {
        std::mt19937 g(cols * 7919u + 5);
        OwnedPage pages[2] = {OwnedPage(capWith(cols, 3)), OwnedPage(capWith(cols, 3))};
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("cols " + std::to_string(cols) + " round " + std::to_string(round));
            const auto y = static_cast<uint16_t>(g() % 3);
            std::vector<std::pair<uint8_t, uint16_t>> runs;
            // Single cells, short words and long runs, unstyled gaps among them.
            const uint32_t shape = g() % 3;
            for (uint32_t used = 0; used < cols;) {
                const auto len =
                    static_cast<uint16_t>(shape == 0 ? 1 : 1 + g() % (shape == 1 ? 6 : 24));
                runs.push_back({static_cast<uint8_t>(g() % 3 == 0 ? 0 : 1 + g() % 4), len});
                used += len;
            }
            const auto a = static_cast<uint16_t>(g() % (cols + 1));
            const auto b = static_cast<uint16_t>(g() % (cols + 1));
            const uint16_t x0 = std::min(a, b), x1 = std::max(a, b);
            bool any[2];
            for (int k = 0; k < 2; ++k) {
                // Each page only ever sees its own walk, the row's reset included.
                Page &p = pages[k].page;
                const Walk walk = walks[k];
                const auto erase = [&](uint16_t from, uint16_t to) {
                    const bool had = (p.*walk)(p.getCells(p.getRow(y)), from, to);
                    for (uint16_t x = from; x < to; ++x)
                        p.getCell(x, y)->raw = 0;
                    p.getRow(y)->setStyled(anyStyled(p, y));
                    return had;
                };
                erase(0, cols);
                fillRuns(p, y, runs);
                any[k] = erase(x0, x1);
                ASSERT_EQ(problems(p), "") << (k == 0 ? "128-bit" : "AVX-512") << " walk over ["
                                           << x0 << ", " << x1 << ")";
            }
            ASSERT_EQ(any[0], any[1]) << "[" << x0 << ", " << x1 << ")";
        }
    }
}
#endif

} // namespace

} // namespace clear_cells_test
