// A selection's order and corners, for streams and rectangles, with ends on
// one page or across pages, tracked or plain, and with an end whose page
// has left the list.
#include <gtest/gtest.h>

#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace selection_test {

using terminal::PageList;
using terminal::Selection;
using terminal::Terminal;
using terminal::point::Tag;
using Order = Selection::Order;

namespace {

struct Corner {
    uint16_t x;
    uint32_t y;
    // gtest's EXPECT_EQ needs this equality, and prints a failed pair through the stream operator
    // below, which it finds because both are in the same namespace.
    friend bool operator==(const Corner &, const Corner &) = default;
};
std::ostream &operator<<(std::ostream &o, const Corner &c) {
    return o << "(col " << c.x << ", row " << c.y << ")";
}

// A stream keeps its two ends whole and only swaps them: from {0, 9} to {70, 2} the top left is
// {70, 2}, though its column is the larger. A rectangle takes the smaller and larger of columns
// and rows separately: {40, 2} to {5, 9} gives {5, 2} and {40, 9}, neither of which is an end. It
// is mirrored only when column and row run in opposite directions, so a tie in one of them, as
// with {40, 4} to {5, 4}, counts as plain reverse.
TEST(SelectionShape, OrderAndCorners) {
    struct Case {
        const char *name;
        bool rectangle;
        Corner start, end;
        Order order;
        Corner top_left, bottom_right;
    } cases[] = {
        {"stream forward", false, {3, 2}, {10, 9}, Order::forward, {3, 2}, {10, 9}},
        {"stream one cell", false, {4, 4}, {4, 4}, Order::forward, {4, 4}, {4, 4}},
        {"stream reverse on one row", false, {10, 5}, {3, 5}, Order::reverse, {3, 5}, {10, 5}},
        {"stream reverse across rows", false, {0, 9}, {70, 2}, Order::reverse, {70, 2}, {0, 9}},
        {"stream across the page boundary",
         false,
         {5, 20},
         {5, 3},
         Order::reverse,
         {5, 3},
         {5, 20}},
        {"rectangle forward", true, {5, 2}, {40, 9}, Order::forward, {5, 2}, {40, 9}},
        {"rectangle dragged down-left",
         true,
         {40, 2},
         {5, 9},
         Order::forward_mirrored,
         {5, 2},
         {40, 9}},
        {"rectangle dragged up-right",
         true,
         {5, 9},
         {40, 2},
         Order::reverse_mirrored,
         {5, 2},
         {40, 9}},
        {"rectangle dragged up-left", true, {40, 9}, {5, 2}, Order::reverse, {5, 2}, {40, 9}},
        {"rectangle on one row, start right",
         true,
         {40, 4},
         {5, 4},
         Order::reverse,
         {5, 4},
         {40, 4}},
        {"rectangle in one column, start below",
         true,
         {7, 9},
         {7, 2},
         Order::reverse,
         {7, 2},
         {7, 9}},
        {"rectangle across the page boundary",
         true,
         {60, 22},
         {10, 1},
         Order::reverse,
         {10, 1},
         {60, 22}},
        {"rectangle mirrored across pages",
         true,
         {60, 1},
         {10, 22},
         Order::forward_mirrored,
         {10, 1},
         {60, 22}},
    };
    // 80x24 with the active area straddling two pages (rows 0-11 and 12-23).
    test_support::TestTerminal t(80, 24,
                                 [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    auto &s = t.screen();
    // With 573 + 12 = 585 rows in total, the 24 active rows start at 561. A first page of 573 rows
    // then ends at active row 11, which puts the boundary in the middle of the screen.
    while (s.pages.total_rows < 573 + 12)
        ASSERT_TRUE(s.pages.grow().ok());
    // Growing moves the active area, so the cursor has to look its place up again before the
    // screen is used further.
    s.cursorReload();
    // The result is dereferenced unchecked, so the coordinates of a new case must stay inside
    // 80x24.
    auto pinAt = [&](Corner c) { return *s.pages.pin({Tag::active, {c.x, c.y}}); };
    // A pin outside the active area has no active point. It becomes {9999, 9999}, which no case
    // expects, so the comparison fails with a readable value.
    auto cornerOf = [&](const PageList::Pin &p) {
        auto pt = s.pages.pointFromPin(Tag::active, p);
        return pt ? Corner{pt->coord.x, pt->coord.y} : Corner{9999, 9999};
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Tracked selections hold pointers to pins and plain ones hold the pins themselves; order
        // and corners must come out the same for both.
        for (bool tracked : {false, true}) {
            SCOPED_TRACE(tracked ? "tracked" : "plain pins");
            Selection sel;
            PageList::Pin *a = nullptr, *b = nullptr;
            if (tracked) {
                a = s.pages.trackPin(pinAt(c.start)).value();
                b = s.pages.trackPin(pinAt(c.end)).value();
                sel = Selection::tracked(a, b, c.rectangle);
            } else {
                sel = Selection::untracked(pinAt(c.start), pinAt(c.end), c.rectangle);
            }
            EXPECT_EQ(sel.order(s), c.order);
            EXPECT_EQ(cornerOf(sel.topLeft(s)), c.top_left);
            EXPECT_EQ(cornerOf(sel.bottomRight(s)), c.bottom_right);
            if (tracked) {
                // The terminal is shared by the whole table, so the pins are released before the
                // next case. The checks above are EXPECTs, which let a failing case still get
                // here.
                s.pages.untrackPin(a);
                s.pages.untrackPin(b);
            }
        }
    }
}

// A corner takes the garbage mark of the end whose row it takes.
TEST(SelectionShape, CornersCarryTheirRowsGarbageMark) {
    test_support::TestTerminal t(80, 24);
    auto &s = t.screen();
    auto start = *s.pages.pin({Tag::active, {40, 2}});
    auto end = *s.pages.pin({Tag::active, {5, 9}});
    // Only this local pin is marked; the row it points at is not touched.
    start.garbage = true;
    const auto sel = Selection::untracked(start, end, true);
    // The checks below rest on this order. Mirrored corners mix the ends: the top left has column
    // 5 from the end but row 2 from the start, so it is marked, while the bottom right has column
    // 40 from the marked start but row 9 from the end, so it is not.
    ASSERT_EQ(sel.order(s), Order::forward_mirrored);
    EXPECT_TRUE(sel.topLeft(s).garbage);
    EXPECT_FALSE(sel.bottomRight(s).garbage);
}

// An end on a page that is no longer in the list counts as the top left.
TEST(SelectionShape, EndOnAPageOutsideTheListOrdersAsTheTopLeft) {
    test_support::TestTerminal t(80, 24);
    auto &s = t.screen();
    // A copy of the node has its own address, so a pin to it matches no node of the list. Its
    // links are cleared so that nothing can walk from it back into the list.
    PageList::Node stray = *s.pages.first;
    stray.prev = stray.next = nullptr;
    const PageList::Pin gone{&stray, 10, 30, false};
    const auto inside = *s.pages.pin({Tag::active, {5, 3}});
    EXPECT_EQ(Selection::untracked(inside, gone, false).order(s), Order::reverse);
    EXPECT_EQ(Selection::untracked(gone, inside, false).order(s), Order::forward);
    // The missing end ties with the first cell rather than coming before it, and a tie is forward,
    // as for a selection of one cell.
    const auto origin = *s.pages.pin({Tag::active, {0, 0}});
    EXPECT_EQ(Selection::untracked(origin, gone, false).order(s), Order::forward);
}

// The screen drops its selection with its tracked pins and says so.
TEST(SelectionShape, ClearingUntracksThePins) {
    test_support::TestTerminal t(80, 24);
    auto &s = t.screen();
    // Counts are compared with this one, so pins that the screen tracks for itself do not matter.
    const size_t before = s.pages.trackedPins().size();
    auto *a = s.pages.trackPin(*s.pages.pin({Tag::active, {1, 1}})).value();
    auto *b = s.pages.trackPin(*s.pages.pin({Tag::active, {2, 2}})).value();
    // From here on the selection is responsible for both pins: the test never untracks them, so
    // the count below can only return to its old value through clearSelection.
    s.selection = Selection::tracked(a, b, false);
    s.clearSelection();
    EXPECT_FALSE(s.selection);
    EXPECT_EQ(s.pages.trackedPins().size(), before);
    EXPECT_TRUE(s.flags & terminal::Screen::kSelectionChanged);
    // One pin for both ends is untracked once.
    auto *c = s.pages.trackPin(*s.pages.pin({Tag::active, {3, 3}})).value();
    s.selection = Selection::tracked(c, c, false);
    s.clearSelection();
    EXPECT_EQ(s.pages.trackedPins().size(), before);
}

} // namespace

} // namespace selection_test
