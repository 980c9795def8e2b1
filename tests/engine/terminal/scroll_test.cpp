// Index, SU, SD, IL and DL on small screens whose rows can be named: which
// rows move where for each kind of region, what happens outside the margins,
// wide characters cut by the margins, background fill, rows crossing pages,
// the references a moving cursor carries, failing allocations, and image
// placements carried through the scrolls.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cell_writer.h"
#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace scroll_test {

using terminal::PageList;
using terminal::Screen;
using terminal::ScrollingRegion;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;
using test_support::cursorPos;
using test_support::expectSound;
using test_support::historyText;
using test_support::Pos;
using test_support::putText;
using test_support::putWide;
using test_support::screenText;
using test_support::TestTerminal;
using Rows = std::vector<std::string>;

namespace {

constexpr uint16_t kRowsPerPage80 = 573;

std::string R(char c) { return std::string(10, c); }

// 10x5, rows "aaaaaaaaaa" to "eeeeeeeeee"; with or without scrollback.
struct Five {
    TestTerminal t;
    explicit Five(bool scrollback = true)
        : t(10, 5, [&](Terminal::Options &o) {
              if (scrollback)
                  o.max_scrollback_bytes.reset();
              else
                  o.max_scrollback_bytes = 0;
          }) {
        for (uint16_t y = 0; y < 5; ++y)
            putText(screen(), 0, y, R(static_cast<char>('a' + y)));
    }
    Screen &screen() { return t.screen(); }
    Terminal &term() { return *t; }
    void region(const ScrollingRegion &r) { t->scrolling_region = r; }
    void at(uint16_t x, uint16_t y) { screen().cursorAbsolute(x, y); }
};

const ScrollingRegion kFull{0, 4, 0, 9};

struct IndexCase {
    const char *name;
    bool scrollback;
    ScrollingRegion region;
    Pos cursor;
    Rows rows;
    Rows history;
    Pos after;
};

TEST(Index, MovesOrScrollsByWhereTheCursorStands) {
    const std::string a = R('a'), b = R('b'), c = R('c'), d = R('d'), e = R('e');
    const IndexCase cases[] = {
        {"last row pushes the top row into the scrollback",
         true,
         kFull,
         {3, 4},
         {b, c, d, e, ""},
         {a},
         {3, 4}},
        {"last row without scrollback drops the top row",
         false,
         kFull,
         {3, 4},
         {b, c, d, e, ""},
         {},
         {3, 4}},
        {"bottom of a region below row 0 rotates only the region",
         true,
         {1, 3, 0, 9},
         {0, 3},
         {a, c, d, "", e},
         {},
         {0, 3}},
        {"bottom of a region from row 0 above the last row keeps history",
         true,
         {0, 2, 0, 9},
         {5, 2},
         {b, c, "", d, e},
         {a},
         {5, 2}},
        {"the same without scrollback rotates the region",
         false,
         {0, 2, 0, 9},
         {5, 2},
         {b, c, "", d, e},
         {},
         {5, 2}},
        {"bottom margin outside the left and right margins",
         true,
         {0, 4, 2, 5},
         {7, 4},
         {a, b, c, d, e},
         {},
         {7, 4}},
        {"bottom margin within the left and right margins",
         true,
         {1, 3, 2, 5},
         {2, 3},
         {a, "bbccccbbbb", "ccddddcccc", "dd    dddd", e},
         {},
         {2, 3}},
        {"below the bottom margin moves down",
         true,
         {0, 2, 0, 9},
         {1, 3},
         {a, b, c, d, e},
         {},
         {1, 4}},
        {"the last row below the region stays",
         true,
         {0, 2, 0, 9},
         {1, 4},
         {a, b, c, d, e},
         {},
         {1, 4}},
        {"above the top margin moves down",
         true,
         {2, 4, 0, 9},
         {0, 0},
         {a, b, c, d, e},
         {},
         {0, 1}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Five f(tc.scrollback);
        f.region(tc.region);
        f.at(tc.cursor.x, tc.cursor.y);
        f.screen().cursor.pending_wrap = true;
        ASSERT_TRUE(f.term().index().ok());
        EXPECT_EQ(screenText(f.screen()), tc.rows);
        EXPECT_EQ(historyText(f.screen()), tc.history);
        EXPECT_EQ(cursorPos(f.screen()), tc.after);
        EXPECT_FALSE(f.screen().cursor.pending_wrap);
        expectSound(f.term());
    }
}

struct EditCase {
    const char *name;
    enum class Op { su, sd, il, dl } op;
    uint16_t n;
    bool scrollback;
    ScrollingRegion region;
    Pos cursor;
    Rows rows;
    Rows history;
    Pos after;
};

TEST(LineEdits, MoveRowsWithinTheRegionAndMargins) {
    using Op = EditCase::Op;
    const std::string a = R('a'), b = R('b'), c = R('c'), d = R('d'), e = R('e');
    const EditCase cases[] = {
        {"SU pushes rows into the scrollback",
         Op::su,
         2,
         true,
         kFull,
         {4, 1},
         {c, d, e, "", ""},
         {a, b},
         {4, 1}},
        {"SU of more rows than the screen",
         Op::su,
         9,
         true,
         kFull,
         {4, 1},
         {"", "", "", "", ""},
         {a, b, c, d, e},
         {4, 1}},
        {"SU without scrollback", Op::su, 2, false, kFull, {4, 1}, {c, d, e, "", ""}, {}, {4, 1}},
        {"SU of a region", Op::su, 1, true, {1, 3, 0, 9}, {4, 4}, {a, c, d, "", e}, {}, {4, 4}},
        {"SU with margins",
         Op::su,
         1,
         true,
         {0, 4, 2, 5},
         {0, 0},
         {"aabbbbaaaa", "bbccccbbbb", "ccddddcccc", "ddeeeedddd", "ee    eeee"},
         {},
         {0, 0}},
        {"SD", Op::sd, 2, true, kFull, {4, 1}, {"", "", a, b, c}, {}, {4, 1}},
        {"SD of a region", Op::sd, 1, true, {1, 3, 0, 9}, {4, 4}, {a, "", b, c, e}, {}, {4, 4}},
        {"DL", Op::dl, 1, true, kFull, {3, 1}, {a, c, d, e, ""}, {}, {0, 1}},
        {"DL beyond the bottom clears to the bottom margin",
         Op::dl,
         9,
         true,
         {0, 3, 0, 9},
         {3, 1},
         {a, "", "", "", e},
         {},
         {0, 1}},
        {"IL", Op::il, 2, true, kFull, {3, 1}, {a, "", "", b, c}, {}, {0, 1}},
        {"IL inside a region", Op::il, 1, true, {1, 3, 0, 9}, {3, 2}, {a, b, "", c, e}, {}, {0, 2}},
        {"DL with margins ends at the left margin",
         Op::dl,
         1,
         true,
         {0, 4, 2, 5},
         {3, 1},
         {a, "bbccccbbbb", "ccddddcccc", "ddeeeedddd", "ee    eeee"},
         {},
         {2, 1}},
        {"IL with margins",
         Op::il,
         1,
         true,
         {0, 4, 2, 5},
         {3, 3},
         {a, b, c, "dd    dddd", "eeddddeeee"},
         {},
         {2, 3}},
        {"DL below the region changes nothing",
         Op::dl,
         1,
         true,
         {1, 3, 0, 9},
         {3, 4},
         {a, b, c, d, e},
         {},
         {3, 4}},
        {"IL left of the left margin changes nothing",
         Op::il,
         1,
         true,
         {0, 4, 2, 5},
         {1, 2},
         {a, b, c, d, e},
         {},
         {1, 2}},
        {"DL of 0 rows changes nothing",
         Op::dl,
         0,
         true,
         kFull,
         {3, 2},
         {a, b, c, d, e},
         {},
         {3, 2}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Five f(tc.scrollback);
        f.region(tc.region);
        f.at(tc.cursor.x, tc.cursor.y);
        f.screen().cursor.pending_wrap = true;
        switch (tc.op) {
        case Op::su:
            ASSERT_TRUE(f.term().scrollUp(tc.n).ok());
            break;
        case Op::sd:
            f.term().scrollDown(tc.n);
            break;
        case Op::il:
            f.term().insertLines(tc.n);
            break;
        case Op::dl:
            f.term().deleteLines(tc.n);
            break;
        }
        EXPECT_EQ(screenText(f.screen()), tc.rows);
        EXPECT_EQ(historyText(f.screen()), tc.history);
        EXPECT_EQ(cursorPos(f.screen()), tc.after);
        // SU and SD keep pending wrap; IL and DL clear it unless their guards
        // stopped them.
        const bool guarded = tc.rows == Rows{a, b, c, d, e} && tc.after == tc.cursor;
        EXPECT_EQ(f.screen().cursor.pending_wrap, tc.op == Op::su || tc.op == Op::sd || guarded);
        expectSound(f.term());
    }
}

// The widths of a row's cells: W wide, > spacer tail, < spacer head, . narrow.
std::string widths(const Screen &s, uint16_t y) {
    auto pin = s.pages.pin({Tag::active, {0, y}});
    const Page &p = pin->node->restore();
    const Cell *cells = p.getCells(p.getRow(pin->y));
    std::string out;
    for (uint16_t x = 0; x < p.size.cols; ++x) {
        switch (cells[x].wide()) {
        case Cell::Wide::narrow:
            out += '.';
            break;
        case Cell::Wide::wide:
            out += 'W';
            break;
        case Cell::Wide::spacer_tail:
            out += '>';
            break;
        case Cell::Wide::spacer_head:
            out += '<';
            break;
        }
    }
    return out;
}

Cell cellAt(const Screen &s, uint16_t x, uint16_t y) {
    auto pin = s.pages.pin({Tag::active, {x, y}});
    const Page &p = pin->node->restore();
    return p.getCells(p.getRow(pin->y))[x];
}

// A wide character cut by a margin of a shifted region loses its text and
// width (its spacer becomes an ordinary cell); one that lies inside moves.
TEST(LineEdits, WideCharactersAtTheMarginsAreSplit) {
    const uint32_t kHan = 0x4E2D;
    struct Case {
        const char *name;
        uint16_t wide_x; // the wide character in row 2
        Rows rows;
        std::string widths1, widths2;
    } cases[] = {
        {"across the right margin", 5, {"", "  cc", "", "", ""}, "..........", ".........."},
        {"across the left margin", 1, {"", "", "", "", ""}, "..........", ".........."},
        {"inside the margins", 3, {"", "   中", "", "", ""}, "...W>.....", ".........."},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestTerminal t(10, 5);
        Screen &s = t.screen();
        putWide(s, tc.wide_x, 2, kHan);
        if (tc.wide_x == 5) putText(s, 2, 2, "cc");
        t->scrolling_region = {0, 4, 2, 5};
        s.cursorAbsolute(2, 1);
        t->deleteLines(1);
        EXPECT_EQ(screenText(s), tc.rows);
        EXPECT_EQ(widths(s, 1), tc.widths1);
        EXPECT_EQ(widths(s, 2), tc.widths2);
        expectSound(*t);
    }
}

// A spacer head ends a row whose wide character wrapped to the next one; a
// shift of cells that reaches the last column, or starts within column 1,
// turns it into an ordinary cell.
TEST(LineEdits, SpacerHeadAtTheEndOfAShiftedRow) {
    struct Case {
        const char *name;
        ScrollingRegion region;
        bool kept;
    } cases[] = {
        {"full width", {0, 4, 0, 9}, false},
        {"right margin on the last column", {0, 4, 4, 9}, false},
        {"left margin at column 1", {0, 4, 1, 6}, false},
        {"margins away from both edges", {0, 4, 2, 6}, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestTerminal t(10, 5);
        Screen &s = t.screen();
        auto pin = s.pages.pin({Tag::active, {0, 3}});
        Page &p = pin->node->restore();
        Row *row = p.getRow(pin->y);
        p.getCells(row)[9].setWide(Cell::Wide::spacer_head);
        row->setKnownBlank(false);
        t->scrolling_region = tc.region;
        s.cursorAbsolute(tc.region.left, 3);
        t->insertLines(1);
        // The last cell moved down a row when it lies inside the margins.
        const Cell last = cellAt(s, 9, tc.region.right == 9 ? 4 : 3);
        EXPECT_EQ(last.wide() == Cell::Wide::spacer_head, tc.kept);
        expectSound(*t);
    }
}

// New rows take the cursor's background colour, whichever way they come.
TEST(Scroll, NewRowsTakeTheCursorBackground) {
    struct Case {
        const char *name;
        bool scrollback;
        ScrollingRegion region;
        Pos cursor;
        int op; // 0 index, 1 IL, 2 DL, 3 SU
        uint16_t filled_row;
    } cases[] = {
        {"line feed into the scrollback", true, kFull, {0, 4}, 0, 4},
        {"line feed above the last row", true, {0, 2, 0, 9}, {0, 2}, 0, 2},
        {"line feed without scrollback", false, kFull, {0, 4}, 0, 4},
        {"region rotation", true, {1, 3, 0, 9}, {0, 3}, 0, 3},
        {"IL", true, kFull, {0, 1}, 1, 1},
        {"DL", true, kFull, {0, 1}, 2, 4},
        {"SU without scrollback", false, kFull, {0, 0}, 3, 4},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Five f(tc.scrollback);
        Screen &s = f.screen();
        s.cursor.style.bg_color = terminal::style::Style::Color::palette(4);
        ASSERT_TRUE(s.manualStyleUpdate().ok());
        f.region(tc.region);
        f.at(tc.cursor.x, tc.cursor.y);
        switch (tc.op) {
        case 0:
            ASSERT_TRUE(f.term().index().ok());
            break;
        case 1:
            f.term().insertLines(1);
            break;
        case 2:
            f.term().deleteLines(1);
            break;
        default:
            ASSERT_TRUE(f.term().scrollUp(1).ok());
            break;
        }
        for (uint16_t x = 0; x < 10; ++x) {
            const Cell c = cellAt(s, x, tc.filled_row);
            ASSERT_EQ(c.contentTag(), Cell::ContentTag::bg_color_palette) << "column " << x;
            ASSERT_EQ(c.colorPalette(), 4);
        }
        auto pin = s.pages.pin({Tag::active, {0, tc.filled_row}});
        EXPECT_FALSE(pin->node->restore().getRow(pin->y)->knownBlank());
        expectSound(f.term());
    }
}

// 80x24 with unlimited scrollback whose active area straddles two pages:
// rows 0-11 are the last rows of one page, 12-23 the first of the next. Each
// row is named "rNN" and row 11 holds a styled, hyperlinked cell.
struct Straddling {
    TestTerminal t{80, 24, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); }};
    Straddling() {
        Screen &s = t.screen();
        while (s.pages.total_rows < kRowsPerPage80 + 12)
            (void)s.pages.grow();
        s.cursorReload();
        for (uint16_t y = 0; y < 24; ++y)
            putText(s, 0, y, name(y));
        s.cursorAbsolute(10, 11);
        s.cursor.style.flags = terminal::style::Style::Flags::bold;
        EXPECT_TRUE(s.manualStyleUpdate().ok());
        EXPECT_TRUE(s.startHyperlink("https://example.com/x", std::nullopt).ok());
        putText(s, 10, 11, "L");
        EXPECT_TRUE(s.cursorSetHyperlink().ok());
        s.endHyperlink();
        s.cursor.style = {};
        EXPECT_TRUE(s.manualStyleUpdate().ok());
    }
    static std::string name(int y) { return "r" + std::to_string(100 + y).substr(1); }
    Screen &screen() { return t.screen(); }
    const Page &pageOf(uint16_t y) { return screen().pages.pin({Tag::active, {0, y}})->node->page; }
};

TEST(LineEdits, RowsCrossThePageBoundaryWithTheirReferences) {
    Straddling f;
    Screen &s = f.screen();
    ASSERT_NE(f.pageOf(11).memory, f.pageOf(12).memory);
    const uint64_t serial_top = s.pages.pin({Tag::active, {0, 0}})->node->serial;
    const uint64_t serial_bottom = s.pages.last->serial;

    // IL at row 5 pushes row 11 (with its styled link) into the next page.
    s.cursorAbsolute(0, 5);
    f.t->insertLines(1);
    Rows want;
    for (int y = 0; y < 24; ++y)
        want.push_back(y == 5 ? "" : Straddling::name(y < 5 ? y : y - 1));
    want[12] = Straddling::name(11) + "       L";
    EXPECT_EQ(screenText(s), want);
    expectSound(*f.t);
    const Page &second = f.pageOf(12);
    const Cell moved = second.getCells(second.getRow(0))[10];
    EXPECT_NE(moved.styleId(), 0);
    EXPECT_TRUE(moved.hyperlink());
    EXPECT_EQ(second.hyperlinkUri(*second.lookupHyperlink(&second.getCells(second.getRow(0))[10])),
              "https://example.com/x");
    // Row words moved in both pages: both take new serials.
    EXPECT_NE(s.pages.pin({Tag::active, {0, 0}})->node->serial, serial_top);
    EXPECT_NE(s.pages.last->serial, serial_bottom);

    // DL at row 5 brings it back.
    f.t->deleteLines(1);
    want.erase(want.begin() + 5);
    want.push_back("");
    EXPECT_EQ(screenText(s), want);
    expectSound(*f.t);
}

TEST(Scroll, RegionRotationAcrossPagesMovesPinsWithTheirRows) {
    Straddling f;
    Screen &s = f.screen();
    auto tracked = s.pages.trackPin(*s.pages.pin({Tag::active, {3, 14}}));
    ASSERT_TRUE(tracked.ok());
    f.t->scrolling_region = {2, 20, 0, 79};
    s.cursorAbsolute(0, 20);
    ASSERT_TRUE(f.t->index().ok());
    Rows want;
    for (int y = 0; y < 24; ++y)
        want.push_back(Straddling::name(y));
    want.erase(want.begin() + 2);
    want.insert(want.begin() + 20, "");
    want[10] = Straddling::name(11) + "       L";
    EXPECT_EQ(screenText(s), want);
    // The pin named row 14's content, now on row 13.
    auto pt = s.pages.pointFromPin(Tag::active, *tracked.value());
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->coord.y, 13u);
    EXPECT_TRUE(s.pages.last->page.dirty);
    s.pages.untrackPin(tracked.value());
    expectSound(*f.t);
}

// A top-anchored region above the last row with scrollback: the region's top
// row enters the history and the rows below the region stay on screen, their
// tracked pins with them, even when the rows cross pages.
TEST(Scroll, TopRegionAboveTheLastRowAcrossPages) {
    Straddling f;
    Screen &s = f.screen();
    auto tracked = s.pages.trackPin(*s.pages.pin({Tag::active, {0, 22}}));
    ASSERT_TRUE(tracked.ok());
    const uint64_t history = s.pages.total_rows - 24;
    const uint64_t serial_floor = s.pages.next_page_serial;
    f.t->scrolling_region = {0, 8, 0, 79};
    s.cursorAbsolute(0, 8);
    ASSERT_TRUE(f.t->index().ok());
    Rows want;
    for (int y = 1; y <= 8; ++y)
        want.push_back(Straddling::name(y));
    want.push_back("");
    for (int y = 9; y < 24; ++y)
        want.push_back(Straddling::name(y));
    want[11] = Straddling::name(11) + "       L";
    EXPECT_EQ(screenText(s), want);
    EXPECT_EQ(s.pages.total_rows - 24, history + 1);
    EXPECT_EQ(historyText(s).back(), Straddling::name(0));
    EXPECT_EQ(s.pages.pointFromPin(Tag::active, *tracked.value())->coord.y, 22u);
    s.pages.untrackPin(tracked.value());
    // Both pages had row words rotated.
    for (const auto *n : {s.pages.pin({Tag::active, {0, 0}})->node, s.pages.last}) {
        EXPECT_TRUE(n->page.dirty);
        EXPECT_GE(n->serial, serial_floor);
    }
    expectSound(*f.t);
}

// On a screen without scrollback the last row's line feed rotates the
// active area in place; a viewport showing the top follows the active area
// again when there is no history, as does one pinned in the active area.
TEST(Scroll, RotationInPlaceBringsTheViewportBack) {
    for (const auto kind : {PageList::Viewport::top, PageList::Viewport::pin}) {
        Five f(false);
        Screen &s = f.screen();
        s.pages.viewport = kind;
        *s.pages.viewport_pin = *s.pages.pin({Tag::active, {0, 2}});
        s.pages.viewport_row_cache = 2;
        f.at(0, 0);
        ASSERT_TRUE(f.term().scrollUp(1).ok());
        EXPECT_EQ(screenText(s), (Rows{R('b'), R('c'), R('d'), R('e'), ""}));
        EXPECT_EQ(s.pages.viewport, PageList::Viewport::active);
        expectSound(f.term());
    }
}

// A viewport pinned in rotated rows whose row number the list has cached
// has that number brought down with the row.
TEST(Scroll, RegionRotationKeepsTheViewportRowCache) {
    Five f;
    Screen &s = f.screen();
    s.pages.viewport = PageList::Viewport::pin;
    *s.pages.viewport_pin = *s.pages.pin({Tag::active, {0, 3}});
    s.pages.viewport_row_cache = 3;
    f.region({1, 3, 0, 9});
    f.at(0, 3);
    ASSERT_TRUE(f.term().index().ok());
    EXPECT_EQ(s.pages.viewport_row_cache, std::optional<uint64_t>(2));
    EXPECT_EQ(s.pages.pointFromPin(Tag::screen, *s.pages.viewport_pin)->coord.y, 2u);
}

// A row crossing into a page whose hyperlink map is full, with no memory to
// grow that page: the row is copied without its hyperlink, the copy is
// logged, and the line insertion completes.
TEST(LineEdits, DegradedCopyIsLoggedAndTheEditGoesOn) {
    Straddling f;
    Screen &s = f.screen();
    // Fill the second page's hyperlink map, upwards from row 22: row 23 is
    // the one IL drops, whose word comes round to row 12 and is cleared by
    // the copy into it.
    ASSERT_TRUE(s.startHyperlink("https://example.com/full", std::nullopt).ok());
    for (uint16_t y = 22; y >= 13; --y) {
        for (uint16_t x = 0; x < 80; ++x) {
            const Page &p = f.pageOf(23);
            if (p.hyperlink_map.full(p.memory)) break;
            s.cursorAbsolute(x, y);
            putText(s, x, y, "h");
            ASSERT_TRUE(s.cursorSetHyperlink().ok());
        }
    }
    s.endHyperlink();
    ASSERT_TRUE(f.pageOf(23).hyperlink_map.full(f.pageOf(23).memory));
    test_support::LogCapture log;
    f.t.alloc.failFrom(1);
    f.t.pages.failFrom(1);
    s.cursorAbsolute(0, 5);
    f.t->insertLines(1);
    f.t.alloc.never();
    f.t.pages.never();
    EXPECT_EQ(screenText(s)[12], Straddling::name(11) + "       L");
    const Page &second = f.pageOf(12);
    EXPECT_FALSE(second.getCells(second.getRow(0))[10].hyperlink());
    EXPECT_EQ(log.count("screen", "row copied without its styles, hyperlinks and graphemes, the "
                                  "page cannot grow err=error.OutOfMemory"),
              1u);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().level, 1u);
    expectSound(*f.t);
}

// IL and DL come from any program: they must work with no memory to be had,
// which they do by never asking for any.
TEST(LineEdits, NeverAllocate) {
    Straddling f;
    Screen &s = f.screen();
    f.t.alloc.failFrom(1);
    f.t.pages.failFrom(1);
    for (uint16_t y : {0, 5, 11, 12, 23}) {
        s.cursorAbsolute(3, y);
        f.t->insertLines(2);
        f.t->deleteLines(3);
        f.t->scrolling_region = {1, 20, 5, 60};
        f.t->insertLines(1);
        f.t->deleteLines(1);
        f.t->scrolling_region = f.t->fullRegion();
    }
    EXPECT_EQ(f.t.alloc.calls(), 0u);
    EXPECT_EQ(f.t.pages.calls(), 0u);
    f.t.alloc.never();
    f.t.pages.never();
    expectSound(*f.t);
}

// The cursor leaves its page for a row that growth added: the style and
// hyperlink references it held there are given up, whether the new row is in
// a fresh page or in the oldest page recycled at the byte limit.
TEST(Scroll, CursorMovingToANewPageGivesUpItsReferences) {
    for (const bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "recycled page" : "fresh page");
        TestTerminal t(80, 24, [&](Terminal::Options &o) {
            // 10,000 bytes: the limit is the floor of two pages.
            if (!recycle) o.max_scrollback_bytes.reset();
        });
        Screen &s = t.screen();
        s.cursor.style.flags = terminal::style::Style::Flags::italic;
        ASSERT_TRUE(s.manualStyleUpdate().ok());
        ASSERT_TRUE(s.startHyperlink("https://example.com/", "id").ok());
        s.cursorAbsolute(0, 23);
        bool recycled = false;
        for (int i = 0; i < 3 * kRowsPerPage80; ++i) {
            PageList::Node *before = s.cursor.page_pin->node;
            const PageList::Node *first = s.pages.first;
            ASSERT_TRUE(t->index().ok());
            if (s.cursor.page_pin->node == before) continue;
            recycled |= s.cursor.page_pin->node == first;
            // The page left behind holds nothing for the cursor any more.
            EXPECT_EQ(before->page.styles.living, 0u) << "line feed " << i;
            EXPECT_EQ(before->page.hyperlink_set.living, 0u) << "line feed " << i;
            EXPECT_NE(s.cursor.style_id, 0);
            EXPECT_NE(s.cursor.hyperlink_id, 0);
            expectSound(*t);
        }
        EXPECT_EQ(recycled, recycle);
        expectSound(*t);
    }
}

TEST(Scroll, FailedGrowthLeavesTheScreenAndStillStepsTheSemanticContent) {
    TestTerminal t(80, 24, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    Screen &s = t.screen();
    while (s.pages.last->page.size.rows < s.pages.last->page.capacity.rows)
        (void)s.pages.grow();
    s.cursorReload();
    for (uint16_t y = 0; y < 24; ++y)
        putText(s, 0, y, std::string(1, static_cast<char>('A' + y)));
    const Rows before = screenText(s);
    s.cursorAbsolute(7, 23);
    s.cursor.semantic_content = Screen::SemanticContent::input;
    t.alloc.failFrom(1);
    t.pages.failFrom(1);

    auto st = t->index();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    EXPECT_EQ(screenText(s), before);
    EXPECT_EQ(cursorPos(s), (Pos{7, 23}));
    EXPECT_EQ(s.cursor.page_row->semanticPrompt(), Row::SemanticPrompt::prompt_continuation);

    s.cursorAbsolute(7, 10);
    s.cursor.pending_wrap = true;
    st = t->scrollUp(3);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(cursorPos(s), (Pos{7, 10}));
    EXPECT_TRUE(s.cursor.pending_wrap);
    expectSound(*t);

    t.alloc.never();
    t.pages.never();
    ASSERT_TRUE(t->scrollUp(3).ok());
    EXPECT_EQ(screenText(s)[0], "D");
    expectSound(*t);
}

// While placements exist, the scrolls run through the image store's scroll
// margins: a one-cell placement in the middle of the screen ends where the
// scroll puts it, or goes when it leaves a region. A scroll that fails
// leaves the placement where it stood and frees what it recorded.
TEST(Scroll, PlacementsThroughScrolls) {
    struct Case {
        const char *name;
        ScrollingRegion region;
        Pos cursor;
        int op; // 0 index, 1 SU, 2 SD
        uint16_t n;
        bool fail;
        Pos placed;
        std::optional<Pos> after; // none: removed
        uint64_t counter;         // change counter increase
    } cases[] = {
        {"index into the history", kFull, {0, 4}, 0, 1, false, {0, 2}, Pos{0, 1}, 2},
        {"index rotating a region", {1, 3, 0, 9}, {0, 3}, 0, 1, false, {0, 2}, Pos{0, 1}, 1},
        {"index with margins", {0, 4, 2, 5}, {3, 4}, 0, 1, false, {3, 2}, Pos{3, 1}, 2},
        {"failed index into the history", kFull, {0, 4}, 0, 1, true, {0, 2}, Pos{0, 2}, 2},
        {"failed SU of a top region", {0, 3, 0, 9}, {0, 0}, 1, 1, true, {0, 2}, Pos{0, 2}, 1},
        {"SU into the history", kFull, {0, 0}, 1, 3, false, {0, 3}, Pos{0, 0}, 4},
        {"SU of a region: the placement leaves",
         {1, 3, 0, 9},
         {0, 0},
         1,
         9,
         false,
         {0, 2},
         std::nullopt,
         2},
        // A whole-screen region is left to the rows; IL swaps them under the pins.
        {"SD", kFull, {0, 0}, 2, 2, false, {0, 1}, Pos{0, 1}, 1},
        {"SD of a region", {1, 3, 0, 9}, {0, 0}, 2, 1, false, {0, 2}, Pos{0, 3}, 1},
        {"SD of a region: the placement leaves",
         {1, 3, 0, 9},
         {0, 0},
         2,
         9,
         false,
         {0, 2},
         std::nullopt,
         2},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Five f;
        Screen &s = f.screen();
        auto &images = s.kitty_images;
        if (tc.fail) {
            // The last page is full, so the line feed needs a new one.
            while (s.pages.last->page.size.rows < s.pages.last->page.capacity.rows)
                (void)s.pages.grow();
            s.cursorReload();
        }
        ASSERT_TRUE(test_support::addImage(f.term(), {.id = 1}).ok());
        auto key = test_support::place(
            f.term(), {.image_id = 1, .x = tc.placed.x, .y = tc.placed.y, .columns = 1, .rows = 1});
        ASSERT_TRUE(key.ok());
        f.region(tc.region);
        f.at(tc.cursor.x, tc.cursor.y);
        const uint64_t counter = images.change_counter;
        const int64_t blocks = f.t.alloc.liveBlocks();
        if (tc.fail) {
            // The scroll margins take their one block; then memory runs out.
            f.t.alloc.failFrom(2);
            f.t.pages.failFrom(1);
        }
        bool ok = true;
        switch (tc.op) {
        case 0:
            ok = f.term().index().ok();
            break;
        case 1:
            ok = f.term().scrollUp(tc.n).ok();
            break;
        default:
            f.term().scrollDown(tc.n);
            break;
        }
        f.t.alloc.never();
        f.t.pages.never();
        EXPECT_EQ(ok, !tc.fail);
        if (tc.fail) {
            EXPECT_EQ(f.t.alloc.liveBlocks(), blocks);
        }
        const auto *p = images.placements.get(key.value());
        ASSERT_EQ(p != nullptr, tc.after.has_value());
        if (p) {
            auto pt = s.pages.pointFromPin(Tag::active, *p->location.pin);
            ASSERT_TRUE(pt);
            EXPECT_EQ((Pos{pt->coord.x, static_cast<uint16_t>(pt->coord.y)}), *tc.after);
        }
        EXPECT_EQ(images.change_counter - counter, tc.counter);
        const auto store = test_support::storeIntegrity(s);
        EXPECT_TRUE(store.empty()) << test_support::describe(store);
        expectSound(f.term());
    }
}

// Without placements the scrolls never reach the store beyond its change
// counter.
TEST(Scroll, NoImageStoreWorkWithoutPlacements) {
    Five f;
    auto &images = f.screen().kitty_images;
    ASSERT_TRUE(test_support::addImage(f.term(), {.id = 1}).ok());
    const uint64_t generation = images.generation;
    f.at(0, 4);
    ASSERT_TRUE(f.term().index().ok());
    ASSERT_TRUE(f.term().scrollUp(2).ok());
    f.term().scrollDown(2);
    f.region({1, 3, 0, 9});
    f.at(0, 3);
    ASSERT_TRUE(f.term().index().ok());
    EXPECT_EQ(images.generation, generation);
    EXPECT_EQ(images.imageCount(), 1u);
}

} // namespace

} // namespace scroll_test
