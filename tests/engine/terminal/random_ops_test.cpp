// Random sequences of screen and terminal operations — motions across
// pages, many styles, hyperlinks, graphemes, cell writes, clears, DECSC and
// DECRC, splits, page growth, full resets — with allocations refused at
// random. After every step the whole terminal is checked: references
// recounted from cells plus what the cursor holds, tracked pins on live
// nodes, and the cursor's pin, row and cell naming (x, y). At the end every
// block must have been given back.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/terminal_ops.h"

namespace random_ops_test {

using terminal::Terminal;
using test_support::SeededChooser;

namespace {

TEST(RandomOperations, TerminalStaysConsistent) {
    struct Size {
        uint16_t cols, rows;
        bool unlimited;
    } sizes[] = {{80, 24, true}, {20, 5, false}, {215, 40, true}, {600, 8, false}};
    for (uint32_t seed = 1; seed <= test_support::scaled(12u, 4u); ++seed) {
        const Size &size = sizes[seed % 4];
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", " << size.cols << "x" << size.rows);
        auto t = std::make_unique<test_support::TestTerminal>(
            size.cols, size.rows, [&](Terminal::Options &o) {
                if (size.unlimited) o.max_scrollback_bytes.reset();
            });
        SeededChooser chooser(seed);
        for (int step = 0; step < 1500; ++step) {
            // Now and then memory runs out for a while.
            if (step % 50 == 0) test_support::randomMemoryPressure(*t, chooser);
            test_support::randomTerminalOperation(*t, chooser);
            const auto problems = test_support::terminalIntegrity(**t);
            ASSERT_TRUE(problems.empty()) << "step " << step << "\n"
                                          << test_support::describe(problems);
        }
        t->release();
        EXPECT_EQ(t->alloc.liveBlocks(), 0);
        EXPECT_EQ(t->pages.liveBlocks(), 0);
    }
}

} // namespace

} // namespace random_ops_test
