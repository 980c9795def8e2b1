// Grid references into a compressed history page: the row word is read
// after the page is restored, and the reference is checked against the
// page's size before anything of the page is read.
#include <gtest/gtest.h>

#include <string>

#include "capi/handle.h"
#include "rezeded.h"

namespace grid_ref_test {

namespace {

TEST(GridRefRow, CompressedHistoryPageIsRestoredBeforeTheRowIsRead) {
    RezededTerminal *t = nullptr;
    ASSERT_EQ(rezeded_terminal_new(nullptr, &t, 20, 5), 0);
    const uint64_t no_limit = UINT64_MAX;
    ASSERT_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, &no_limit), 0);
    // Enough soft-wrapped lines to fill a first page that leaves the active
    // area: row 0 wraps, row 1 does not.
    std::string out;
    for (int i = 0; i < 3000; ++i)
        out += "0123456789abcdefghij" + std::to_string(i) + "\r\n";
    rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(out.data()), out.size());

    terminal::PageList &pages = t->term->activeScreen().pages;
    terminal::PageList::Node *first = pages.first;
    ASSERT_NE(first, pages.last);
    ASSERT_TRUE(pages.compressPage(first));
    ASSERT_TRUE(first->compressed);

    RezededGridRef ref{};
    ASSERT_EQ(rezeded_terminal_grid_ref(t, &ref, {REZEDED_POINT_SCREEN, {3, 0}}), 0);
    ASSERT_EQ(ref.node, first);
    // Out of the page: refused while the page stays compressed.
    RezededGridRef outside = ref;
    outside.y = first->page.size.rows;
    uint64_t row = 7;
    EXPECT_EQ(rezeded_grid_ref_row(&outside, &row), REZEDED_RESULT_INVALID_VALUE);
    EXPECT_EQ(row, 7u);
    EXPECT_TRUE(first->compressed);

    ASSERT_EQ(rezeded_grid_ref_row(&ref, &row), 0);
    EXPECT_FALSE(first->compressed);
    uint8_t wrap = 0, continuation = 1;
    EXPECT_EQ(rezeded_row_get(row, REZEDED_ROW_WRAP, &wrap), 0);
    EXPECT_EQ(rezeded_row_get(row, REZEDED_ROW_WRAP_CONTINUATION, &continuation), 0);
    EXPECT_EQ(wrap, 1);
    EXPECT_EQ(continuation, 0);
    ref.y = 1;
    ASSERT_EQ(rezeded_grid_ref_row(&ref, &row), 0);
    EXPECT_EQ(rezeded_row_get(row, REZEDED_ROW_WRAP_CONTINUATION, &continuation), 0);
    EXPECT_EQ(continuation, 1);
    rezeded_terminal_free(t);
}

} // namespace

} // namespace grid_ref_test
