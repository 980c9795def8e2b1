// Set key 22 refuses grid references that do not name a cell of the active
// screen: a reference is a raw node pointer from the caller, and a stale or
// foreign one would otherwise be tracked into the page list.
#include <gtest/gtest.h>

#include <cstring>

#include "capi/handle.h"

namespace selection_key_test {

namespace {

// Drives the selection key through two paths: set a selection and read it back, or set a bad one
// and check that the earlier selection survives. Term owns one terminal handle and reaches behind
// it to the active screen's page list, whose count of tracked pins shows whether corners were
// taken, released or leaked. The test bodies take that count first and compare against it after
// each set.
struct Term {
    RezededTerminal *t = nullptr;
    Term(uint16_t cols, uint16_t rows) {
        EXPECT_EQ(rezeded_terminal_new(nullptr, &t, cols, rows), 0);
    }
    ~Term() { rezeded_terminal_free(t); }
    terminal::PageList &pages() { return t->term->activeScreen().pages; }
    size_t tracked() { return pages().trackedPins().size(); }
    // Nothing is range-checked here, which lets the refusal test build a reference with x equal to
    // the page's column count.
    RezededGridRef ref(uint16_t x, uint16_t y) { return {pages().first, x, y}; }
};

RezededSelection selection(RezededGridRef a, RezededGridRef b, uint8_t rect_byte) {
    RezededSelection s;
    std::memset(&s, 0, sizeof s);
    s.start = a;
    s.end = b;
    // Written as a raw byte so that values such as 0x03 and 0xFE reach the setter as they are; an
    // assignment through the field could turn them into 0 or 1 first.
    reinterpret_cast<uint8_t *>(&s)[offsetof(RezededSelection, rectangle)] = rect_byte;
    return s;
}

TEST(SelectionKey, StoresTrackedCornersAndClears) {
    Term t(80, 24);
    const size_t base = t.tracked();
    auto s = selection(t.ref(3, 1), t.ref(10, 5), 0x03);
    ASSERT_EQ(rezeded_terminal_set(t.t, REZEDED_TERMINAL_SET_SELECTION, &s), 0);
    // One pin for each corner, start and end.
    EXPECT_EQ(t.tracked(), base + 2);

    RezededSelection got;
    ASSERT_EQ(rezeded_terminal_get(t.t, REZEDED_TERMINAL_GET_SELECTION, &got), 0);
    EXPECT_EQ(got.start.node, t.pages().first);
    EXPECT_EQ(got.start.x, 3);
    EXPECT_EQ(got.start.y, 1);
    EXPECT_EQ(got.end.x, 10);
    EXPECT_EQ(got.end.y, 5);
    // 0x03 reads back as 1 and, further down, 0xFE as 0, although both are nonzero: the lowest bit
    // decides.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&got)[offsetof(RezededSelection, rectangle)], 1);

    // Replacing releases the old corners.
    s = selection(t.ref(0, 0), t.ref(1, 0), 0xFE);
    ASSERT_EQ(rezeded_terminal_set(t.t, REZEDED_TERMINAL_SET_SELECTION, &s), 0);
    // Corners left over from the first selection would make this base + 4.
    EXPECT_EQ(t.tracked(), base + 2);
    ASSERT_EQ(rezeded_terminal_get(t.t, REZEDED_TERMINAL_GET_SELECTION, &got), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&got)[offsetof(RezededSelection, rectangle)], 0);

    ASSERT_EQ(rezeded_terminal_set(t.t, REZEDED_TERMINAL_SET_SELECTION, nullptr), 0);
    EXPECT_EQ(t.tracked(), base);
    EXPECT_EQ(rezeded_terminal_get(t.t, REZEDED_TERMINAL_GET_SELECTION, &got), -4);
}

TEST(SelectionKey, RefusesReferencesOutsideTheActiveScreen) {
    Term t(80, 24);
    Term other(80, 24);
    // Valid columns run from 0 to page_cols - 1, so page_cols is the first one refused; the same
    // goes for rows.
    const auto page_cols = t.pages().first->page.size.cols;
    const auto page_rows = t.pages().first->page.size.rows;
    auto good = selection(t.ref(1, 1), t.ref(2, 2), 0);
    ASSERT_EQ(rezeded_terminal_set(t.t, REZEDED_TERMINAL_SET_SELECTION, &good), 0);
    const size_t tracked = t.tracked();

    const struct {
        const char *name;
        RezededSelection sel;
    } cases[] = {
        {"column past the page", selection(t.ref(1, 1), t.ref(page_cols, 0), 0)},
        {"row past the page", selection(t.ref(1, 1), t.ref(0, page_rows), 0)},
        {"start of another terminal", selection(other.ref(0, 0), t.ref(1, 1), 0)},
        {"end of another terminal", selection(t.ref(0, 0), other.ref(1, 1), 0)},
        {"null start", selection({nullptr, 0, 0}, t.ref(1, 1), 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rezeded_terminal_set(t.t, REZEDED_TERMINAL_SET_SELECTION, &c.sel), -2);
        EXPECT_EQ(t.tracked(), tracked);
        // The end column 2 comes from the good selection alone, since no refused case ends there.
        RezededSelection got;
        ASSERT_EQ(rezeded_terminal_get(t.t, REZEDED_TERMINAL_GET_SELECTION, &got), 0);
        EXPECT_EQ(got.start.x, 1);
        EXPECT_EQ(got.end.x, 2);
    }

    // A page of the primary screen is not one of the alternate screen's.
    auto primary = selection(t.ref(0, 0), t.ref(1, 0), 0);
    // The selection had to be built before this switch: ref() follows the active screen and would
    // now return a page of the alternate one.
    rezeded_terminal_vt_write(t.t, reinterpret_cast<const uint8_t *>("\x1b[?1049h"), 8);
    EXPECT_EQ(rezeded_terminal_set(t.t, REZEDED_TERMINAL_SET_SELECTION, &primary), -2);
}

} // namespace

} // namespace selection_key_test
