// Cursor motions of a screen and a terminal: absolute and relative moves
// within and across pages, margins, origin mode, reverse wrap, DECSC/DECRC,
// reloads after structural changes, and the style and hyperlink references
// the cursor carries from page to page.
#include <gtest/gtest.h>

#include <vector>

#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace cursor_test {

using terminal::PageList;
using terminal::Screen;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::point::Tag;
using test_support::cursorPos;
using test_support::expectSound;
using test_support::Pos;
using test_support::TestTerminal;
namespace mode_bit = terminal::mode_bit;

namespace {

constexpr uint16_t kRowsPerPage80 = 573;

// An 80x24 terminal whose active area straddles two pages: rows 0-11 are
// the last rows of the first page, rows 12-23 the first of the second.
struct Straddling {
    TestTerminal t{80, 24, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); }};
    Straddling() {
        auto &s = t.screen();
        while (s.pages.total_rows < kRowsPerPage80 + 12)
            (void)s.pages.grow();
        s.cursorReload();
    }
    Screen &screen() { return t.screen(); }
    Terminal &term() { return *t; }
};

const terminal::page::Page &pageOfRow(const Screen &s, uint16_t y) {
    return s.pages.pin({Tag::active, {0, y}})->node->page;
}

TEST(CursorAbsolute, WithinAndAcrossPagesKeepsPinRowAndCell) {
    Straddling f;
    auto &s = f.screen();
    ASSERT_NE(pageOfRow(s, 0).memory, pageOfRow(s, 23).memory);
    const Pos path[] = {{0, 0}, {79, 11}, {0, 12}, {40, 23}, {5, 0}, {5, 23}, {79, 12}, {0, 11}};
    for (const Pos &p : path) {
        s.cursorAbsolute(p.x, p.y);
        EXPECT_EQ(cursorPos(s), p);
        expectSound(f.term());
    }
    s.cursorDown(11);
    EXPECT_EQ(cursorPos(s), (Pos{0, 22}));
    s.cursorUp(22);
    EXPECT_EQ(cursorPos(s), (Pos{0, 0}));
    expectSound(f.term());
}

// A cursor's style is a reference in its page: moving to another page gives
// it up there and takes it in the new one; the default style holds nothing.
TEST(CursorAbsolute, StyleReferenceFollowsThePage) {
    Straddling f;
    auto &s = f.screen();
    auto *top = &pageOfRow(s, 0);
    auto *bottom = &pageOfRow(s, 23);
    s.cursor.style.flags = terminal::style::Style::Flags::bold;
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    const uint16_t id = s.cursor.style_id;
    ASSERT_NE(id, 0);
    EXPECT_EQ(top->styles.refCount(top->memory, id), 1);
    EXPECT_EQ(top->styles.living, 1);
    EXPECT_EQ(bottom->styles.living, 0);

    s.cursorAbsolute(3, 20);
    EXPECT_EQ(top->styles.living, 0);
    EXPECT_EQ(bottom->styles.living, 1);
    EXPECT_EQ(bottom->styles.refCount(bottom->memory, s.cursor.style_id), 1);
    EXPECT_EQ(bottom->style(s.cursor.style_id), s.cursor.style);
    expectSound(f.term());

    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    EXPECT_EQ(s.cursor.style_id, 0);
    s.cursorAbsolute(3, 2);
    EXPECT_EQ(top->styles.living, 0);
    EXPECT_EQ(bottom->styles.living, 0);
    expectSound(f.term());
}

TEST(CursorAbsolute, HyperlinkIsStartedAgainInTheNewPage) {
    Straddling f;
    auto &s = f.screen();
    ASSERT_TRUE(s.startHyperlink("https://one", "explicit").ok());
    ASSERT_TRUE(s.cursorSetHyperlink().ok());
    s.cursorAbsolute(0, 23);
    ASSERT_NE(s.cursor.hyperlink, nullptr);
    const auto &bottom = pageOfRow(s, 23);
    EXPECT_EQ(bottom.hyperlinkUri(s.cursor.hyperlink_id), "https://one");
    EXPECT_EQ(bottom.hyperlinkExplicitId(s.cursor.hyperlink_id), "explicit");
    expectSound(f.term());

    // An implicit link takes the next number when it moves.
    ASSERT_TRUE(s.startHyperlink("https://two", std::nullopt).ok());
    EXPECT_EQ(s.cursor.hyperlink->implicit_id, 0u);
    s.cursorAbsolute(0, 0);
    EXPECT_EQ(s.cursor.hyperlink->implicit_id, 1u);
    EXPECT_EQ(s.cursor.hyperlink_implicit_id, 2u);
    expectSound(f.term());
}

TEST(TerminalMotions, SetCursorPosition) {
    struct Case {
        const char *name;
        bool origin;
        terminal::ScrollingRegion region;
        uint16_t row, col;
        Pos want;
    } cases[] = {
        {"home by zeros", false, {0, 23, 0, 79}, 0, 0, {0, 0}},
        {"home", false, {0, 23, 0, 79}, 1, 1, {0, 0}},
        {"inside", false, {0, 23, 0, 79}, 5, 10, {9, 4}},
        {"clamped", false, {0, 23, 0, 79}, 99, 999, {79, 23}},
        {"largest", false, {0, 23, 0, 79}, 65535, 65535, {79, 23}},
        {"margins ignored", false, {5, 10, 3, 20}, 1, 1, {0, 0}},
        {"origin home", true, {5, 10, 3, 20}, 1, 1, {3, 5}},
        {"origin zeros", true, {5, 10, 3, 20}, 0, 0, {3, 5}},
        {"origin clamped", true, {5, 10, 3, 20}, 99, 99, {20, 10}},
        {"origin largest", true, {5, 10, 3, 20}, 65535, 65535, {20, 10}},
        {"origin inside", true, {5, 10, 3, 20}, 2, 4, {6, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Straddling f;
        auto &t = f.term();
        t.scrolling_region = c.region;
        t.setModeBit(mode_bit::kOrigin, c.origin);
        f.screen().cursorAbsolute(7, 7);
        f.screen().cursor.pending_wrap = true;
        t.setCursorPos(c.row, c.col);
        EXPECT_EQ(cursorPos(f.screen()), c.want);
        EXPECT_FALSE(f.screen().cursor.pending_wrap);
        expectSound(t);
    }
}

TEST(TerminalMotions, CursorUp) {
    struct Case {
        const char *name;
        uint16_t top, bottom;
        Pos from;
        uint16_t n;
        Pos want;
    } cases[] = {
        {"one", 0, 23, {4, 10}, 1, {4, 9}},
        {"zero moves one", 0, 23, {4, 10}, 0, {4, 9}},
        {"stops at row 0", 0, 23, {4, 10}, 50, {4, 0}},
        {"inside the region stops at its top", 5, 20, {4, 15}, 50, {4, 5}},
        {"at the top of the region", 5, 20, {4, 5}, 3, {4, 5}},
        {"above the region stops at row 0", 8, 20, {4, 6}, 50, {4, 0}},
        {"across the page boundary", 0, 23, {4, 20}, 15, {4, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Straddling f;
        f.term().scrolling_region = {c.top, c.bottom, 0, 79};
        f.screen().cursorAbsolute(c.from.x, c.from.y);
        f.screen().cursor.pending_wrap = true;
        f.term().cursorUp(c.n);
        EXPECT_EQ(cursorPos(f.screen()), c.want);
        EXPECT_FALSE(f.screen().cursor.pending_wrap);
        expectSound(f.term());
    }
}

TEST(TerminalMotions, CursorLeftAndReverseWrap) {
    enum Wrap { none, plain, reverse, extended };
    struct Case {
        const char *name;
        Wrap wrap;
        terminal::ScrollingRegion region;
        Pos from;
        bool pending;
        std::vector<uint16_t> soft_wrapped; // rows whose wrap bit is set
        uint16_t n;
        Pos want;
    } cases[] = {
        {"no wraparound", none, {0, 23, 0, 79}, {10, 5}, true, {}, 3, {7, 5}},
        {"zero moves one", plain, {0, 23, 0, 79}, {10, 5}, false, {}, 0, {9, 5}},
        {"stops at column 0", plain, {0, 23, 0, 79}, {2, 5}, false, {4}, 9, {0, 5}},
        {"stops at the left margin", plain, {0, 23, 10, 70}, {20, 5}, false, {}, 30, {10, 5}},
        {"left of the margin stops at 0", plain, {0, 23, 10, 70}, {5, 5}, false, {}, 30, {0, 5}},
        {"pending wrap only clears", reverse, {0, 23, 0, 79}, {79, 5}, true, {}, 1, {79, 5}},
        {"pending wrap uses one step", reverse, {0, 23, 0, 79}, {79, 5}, true, {}, 3, {77, 5}},
        {"reverse wrap into a soft-wrapped row",
         reverse,
         {0, 23, 0, 79},
         {0, 5},
         false,
         {4},
         1,
         {79, 4}},
        {"reverse wrap stops at a hard line end",
         reverse,
         {0, 23, 0, 79},
         {0, 5},
         false,
         {},
         5,
         {0, 5}},
        {"reverse wrap across two rows",
         reverse,
         {0, 23, 0, 79},
         {2, 5},
         false,
         {3, 4},
         85,
         {77, 3}},
        {"reverse wrap across the page boundary",
         reverse,
         {0, 23, 0, 79},
         {0, 12},
         false,
         {11},
         2,
         {78, 11}},
        {"reverse wrap at the top margin", reverse, {3, 20, 0, 79}, {0, 3}, false, {2}, 1, {0, 3}},
        {"reverse wrap above the top margin goes to it",
         reverse,
         {6, 20, 0, 79},
         {0, 2},
         false,
         {1},
         1,
         {0, 6}},
        {"extended wraps without a soft wrap",
         extended,
         {0, 23, 0, 79},
         {0, 5},
         false,
         {},
         1,
         {79, 4}},
        {"extended from the top margin to the bottom right",
         extended,
         {3, 20, 2, 60},
         {2, 3},
         false,
         {},
         1,
         {60, 20}},
        {"extended stops at row 0 above the region",
         extended,
         {3, 20, 0, 79},
         {0, 0},
         false,
         {},
         4,
         {0, 0}},
        {"extended through rows", extended, {0, 23, 0, 79}, {1, 7}, false, {}, 163, {78, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Straddling f;
        auto &t = f.term();
        auto &s = f.screen();
        t.scrolling_region = c.region;
        t.setModeBit(mode_bit::kWraparound, c.wrap != none);
        t.setModeBit(mode_bit::kReverseWrap, c.wrap == reverse);
        t.setModeBit(mode_bit::kReverseWrapExtended, c.wrap == extended);
        for (uint16_t y : c.soft_wrapped)
            s.pages.pin({Tag::active, {0, y}})->rowAndCell().row->setWrap(true);
        s.cursorAbsolute(c.from.x, c.from.y);
        s.cursor.pending_wrap = c.pending;
        t.cursorLeft(c.n);
        EXPECT_EQ(cursorPos(s), c.want);
        EXPECT_FALSE(s.cursor.pending_wrap);
        expectSound(t);
    }
}

TEST(TerminalMotions, SaveAndRestoreCursor) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    s.cursorAbsolute(30, 10);
    s.cursor.style.fg_color = terminal::style::Style::Color::palette(3);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    s.cursor.pending_wrap = true;
    s.cursor.protected_ = true;
    s.charset.charsets[1] = terminal::charsets::Charset::british;
    s.charset.gl = terminal::charsets::Slot::g1;
    t->setModeBit(mode_bit::kOrigin, true);
    t->saveCursor();

    // Change everything, then restore.
    s.cursorAbsolute(1, 1);
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    s.cursor.pending_wrap = false;
    s.cursor.protected_ = false;
    s.charset = {};
    t->setModeBit(mode_bit::kOrigin, false);
    t->restoreCursor();
    EXPECT_EQ(cursorPos(s), (Pos{30, 10}));
    EXPECT_EQ(s.cursor.style.fg_color, terminal::style::Style::Color::palette(3));
    EXPECT_NE(s.cursor.style_id, 0);
    EXPECT_TRUE(s.cursor.pending_wrap);
    EXPECT_TRUE(s.cursor.protected_);
    EXPECT_EQ(s.charset.charsets[1], terminal::charsets::Charset::british);
    EXPECT_TRUE(t->modeBit(mode_bit::kOrigin));
    EXPECT_TRUE(s.saved_cursor.present); // restoring keeps it saved
    expectSound(*t);

    // A saved position beyond a smaller screen is clamped to the screen,
    // not to the margins.
    s.saved_cursor.x = 200;
    s.saved_cursor.y = 100;
    t->scrolling_region = {2, 10, 5, 50};
    t->restoreCursor();
    EXPECT_EQ(cursorPos(s), (Pos{79, 23}));
    expectSound(*t);
}

TEST(TerminalMotions, RestoreWithoutSaveHomesAndResets) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    s.cursorAbsolute(12, 12);
    s.cursor.style.flags = terminal::style::Style::Flags::inverse;
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    s.charset.charsets[0] = terminal::charsets::Charset::dec_special;
    s.cursor.protected_ = true;
    t->setModeBit(mode_bit::kOrigin, true);
    t->restoreCursor();
    EXPECT_EQ(cursorPos(s), (Pos{0, 0}));
    EXPECT_TRUE(s.cursor.style.isDefault());
    EXPECT_EQ(s.cursor.style_id, 0);
    EXPECT_EQ(s.charset, terminal::charsets::State{});
    EXPECT_FALSE(s.cursor.protected_);
    EXPECT_FALSE(t->modeBit(mode_bit::kOrigin));
    expectSound(*t);
}

// When the page list pushes the cursor's row into the scrollback, a reload
// moves the cursor to the top left of the active area; otherwise it follows
// its pin.
TEST(CursorReload, FollowsThePinOrRestartsAtTheTop) {
    TestTerminal t(80, 24, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    auto &s = t.screen();
    s.cursorAbsolute(10, 20);
    s.cursor.style.flags = terminal::style::Style::Flags::bold;
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(s.pages.grow().ok());
    s.cursorReload();
    EXPECT_EQ(cursorPos(s), (Pos{10, 17}));
    expectSound(*t);

    for (int i = 0; i < kRowsPerPage80 + 40; ++i)
        ASSERT_TRUE(s.pages.grow().ok());
    s.cursorReload();
    EXPECT_EQ(cursorPos(s), (Pos{0, 0}));
    EXPECT_NE(s.cursor.style_id, 0);
    expectSound(*t);
}

// Growth at the scrollback limit recycles the oldest page. When that page
// held the cursor's row (and so its style and hyperlink references), the
// references went with it, even when the pin, moved from page to page by
// later recycling, comes back to the same node: the reload takes them again
// and releases nothing in a page that never held them.
TEST(CursorReload, AfterItsPageWasRecycled) {
    // Two pages of 77 rows cycle under the 10,000-byte limit.
    TestTerminal t(600, 8);
    auto &s = t.screen();
    const uint16_t per_page = s.pages.first->page.capacity.rows;
    PageList::Node *home = s.pages.first;
    s.cursorAbsolute(5, 0);
    s.cursor.style.flags = terminal::style::Style::Flags::bold;
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    ASSERT_TRUE(s.startHyperlink("https://recycled", std::nullopt).ok());
    ASSERT_TRUE(s.cursorSetHyperlink().ok());
    // Until the cursor's first page has been recycled twice and the newest
    // page holds only 3 rows, so the active area starts in the old node.
    for (int i = 0; i < 3 * per_page - 5; ++i)
        ASSERT_TRUE(s.pages.grow().ok());
    ASSERT_EQ(s.cursor.page_pin->node, home);
    ASSERT_TRUE(s.cursor.page_pin->garbage);
    s.cursorReload();
    EXPECT_EQ(cursorPos(s), (Pos{0, 0}));
    EXPECT_EQ(s.cursor.page_pin->node, home);
    EXPECT_NE(s.cursor.style_id, 0);
    ASSERT_NE(s.cursor.hyperlink, nullptr);
    EXPECT_FALSE(s.cursor.page_pin->garbage);
    expectSound(*t);
}

TEST(CursorWrap, ResetWrapUndoesTheSoftWrap) {
    Straddling f;
    auto &s = f.screen();
    // Row 11 (end of the first page) soft-wraps into row 12 with a wide
    // character that left a spacer head in its last cell.
    auto pin11 = *s.pages.pin({Tag::active, {0, 11}});
    auto rc = pin11.rowAndCell();
    rc.row->setWrap(true);
    // Written behind the terminal's back, so the row loses its blank mark
    // here as any writer would take it off.
    rc.row->setKnownBlank(false);
    (rc.cell + 79)->setWide(Cell::Wide::spacer_head);
    auto pin12 = *s.pages.pin({Tag::active, {0, 12}});
    pin12.rowAndCell().row->setWrapContinuation(true);
    s.cursorAbsolute(79, 11);
    s.cursor.pending_wrap = true;
    s.cursorResetWrap();
    EXPECT_FALSE(s.cursor.pending_wrap);
    EXPECT_FALSE(rc.row->wrap());
    EXPECT_FALSE(pin12.rowAndCell().row->wrapContinuation());
    EXPECT_EQ((rc.cell + 79)->wide(), Cell::Wide::narrow);
    expectSound(f.term());
}

TEST(CursorWrap, CellEndOfPreviousRowCrossesPages) {
    Straddling f;
    auto &s = f.screen();
    s.cursorAbsolute(0, 12);
    Cell *end = s.cursorCellEndOfPrev();
    auto pin = *s.pages.pin({Tag::active, {79, 11}});
    EXPECT_EQ(end, pin.rowAndCell().cell);
    s.cursorAbsolute(5, 3);
    EXPECT_EQ(s.cursorCellEndOfPrev(), s.pages.pin({Tag::active, {79, 2}})->rowAndCell().cell);
}

// An edit boundary must not split a wide character; at the top of a list
// with no history a wrapped wide character has no row above to fix.
TEST(CursorWrap, SplitCellBoundary) {
    auto wideAt = [](const terminal::PageList::Pin &p, uint16_t x) {
        auto rc = p.rowAndCell();
        rc.row->setKnownBlank(false);
        Cell *c = rc.cell - p.x + x;
        *c = Cell::init(0x4E2D);
        c->setWide(Cell::Wide::wide);
        *(c + 1) = Cell();
        (c + 1)->setWide(Cell::Wide::spacer_tail);
    };
    {
        // Boundary in the middle of a wide character clears both halves.
        TestTerminal t(20, 5);
        auto &s = t.screen();
        wideAt(*s.cursor.page_pin, 4);
        s.splitCellBoundary(5);
        EXPECT_EQ((s.cursor.page_cell + 4)->raw, 0u);
        EXPECT_EQ((s.cursor.page_cell + 5)->raw, 0u);
        // A boundary before it leaves it alone.
        wideAt(*s.cursor.page_pin, 4);
        s.splitCellBoundary(4);
        EXPECT_EQ((s.cursor.page_cell + 4)->wide(), Cell::Wide::wide);
        expectSound(*t);
    }
    {
        // A continuation row whose wide character came from the row above.
        TestTerminal t(20, 5);
        auto &s = t.screen();
        auto above = *s.pages.pin({Tag::active, {0, 1}});
        above.rowAndCell().row->setWrap(true);
        (above.rowAndCell().cell + 19)->setWide(Cell::Wide::spacer_head);
        s.cursorAbsolute(0, 2);
        s.cursor.page_row->setWrapContinuation(true);
        wideAt(*s.cursor.page_pin, 0);
        s.splitCellBoundary(0);
        EXPECT_EQ((above.rowAndCell().cell + 19)->wide(), Cell::Wide::narrow);
        EXPECT_TRUE(above.rowAndCell().row->dirty());
        expectSound(*t);
    }
    {
        // The same at row 0 of a list without history: nothing above, no harm.
        TestTerminal t(20, 5);
        auto &s = t.screen();
        s.cursor.page_row->setWrapContinuation(true);
        wideAt(*s.cursor.page_pin, 0);
        s.splitCellBoundary(0);
        s.splitCellBoundary(1);
        EXPECT_EQ(s.cursor.page_cell->wide(), Cell::Wide::narrow);
        expectSound(*t);
    }
    {
        // At the right edge only a soft-wrapped row's spacer head goes.
        TestTerminal t(20, 5);
        auto &s = t.screen();
        (s.cursor.page_cell + 19)->setWide(Cell::Wide::spacer_head);
        s.splitCellBoundary(20);
        EXPECT_EQ((s.cursor.page_cell + 19)->wide(), Cell::Wide::spacer_head);
        s.cursor.page_row->setWrap(true);
        s.splitCellBoundary(20);
        EXPECT_EQ((s.cursor.page_cell + 19)->wide(), Cell::Wide::narrow);
    }
}

// Style and hyperlink failures never fail a motion: they are logged with
// the error's name and the cursor goes on with the default style or without
// its link.
TEST(CursorFailures, AreLoggedAndTheMotionCompletes) {
    Straddling f;
    auto &s = f.screen();
    // The bottom page's style set is full, and no memory is left to grow it.
    {
        auto pin = *s.pages.pin({Tag::active, {0, 12}});
        auto &p = pin.node->page;
        for (uint32_t n = 0;; ++n) {
            terminal::style::Style st;
            st.fg_color = terminal::style::Style::Color::rgb({uint8_t(n), uint8_t(n >> 8), 1});
            auto id = p.addStyle(st);
            if (!id.ok()) break;
            auto *cell =
                p.getCell(static_cast<uint16_t>(n % 80), static_cast<uint16_t>(pin.y + 1 + n / 80));
            *cell = Cell::init('s');
            cell->setStyleId(id.value());
            p.getRow(static_cast<uint16_t>(pin.y + 1 + n / 80))->setStyled(true);
        }
    }
    s.cursor.style.flags = terminal::style::Style::Flags::faint;
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    ASSERT_TRUE(s.startHyperlink("https://lost", std::nullopt).ok());
    f.t.pages.failFrom(1);
    f.t.alloc.failFrom(1);
    test_support::LogCapture log;
    s.cursorAbsolute(2, 13);
    EXPECT_EQ(cursorPos(s), (Pos{2, 13}));
    EXPECT_TRUE(s.cursor.style.isDefault());
    EXPECT_EQ(s.cursor.style_id, 0);
    EXPECT_EQ(s.cursor.hyperlink, nullptr);
    EXPECT_EQ(log.count("screen", "failed to update style on cursor change err=error.OutOfMemory"),
              1u);
    EXPECT_EQ(
        log.count("screen", "failed to update hyperlink on cursor change err=error.OutOfMemory"),
        1u);
    for (const auto &line : log.lines())
        EXPECT_EQ(line.level, 0u) << line.message;
    expectSound(f.term());

    // DECRC of a style that cannot be committed there falls back as well.
    log.clear();
    s.saved_cursor.present = true;
    s.saved_cursor.style.flags = terminal::style::Style::Flags::strikethrough;
    s.saved_cursor.x = 4;
    s.saved_cursor.y = 14;
    f.term().restoreCursor();
    EXPECT_EQ(cursorPos(s), (Pos{4, 14}));
    EXPECT_TRUE(s.cursor.style.isDefault());
    EXPECT_EQ(log.count("terminal", "restoreCursor error updating style err=error.OutOfMemory"),
              1u);
    expectSound(f.term());
}

} // namespace

} // namespace cursor_test
