// What a screen keeps in its pages' stores: the cursor's committed style,
// hyperlinks, extra code points; clearing cells and rows; and the recovery
// when a store is full (growing the page, splitting it, or copying a row
// without what cannot fit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace stores_test {

using terminal::PageList;
using terminal::Screen;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;
using terminal::style::Style;
using test_support::expectSound;
using test_support::TestTerminal;

namespace {

// Packs the low 24 bits of n into the foreground colour, low byte in red, so different numbers
// below 2^24 give different styles. 424242 becomes rgb(50, 121, 6).
Style styleNumber(uint32_t n) {
    Style s;
    s.fg_color = Style::Color::rgb({uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)});
    return s;
}

// Gives cell (x, y) of the active area text and a style of its own.
void styledCell(Screen &s, uint16_t x, uint16_t y, const Style &style, uint32_t cp = 'a') {
    auto pin = *s.pages.pin({Tag::active, {x, y}});
    Page &p = pin.node->restore();
    auto rc = pin.rowAndCell();
    // The new reference is taken before the old one is released below. If the cell already wears
    // this style, its count goes up and then down again instead of touching zero.
    auto id = p.addStyle(style);
    ASSERT_TRUE(id.ok());
    // Overwriting the cell wipes its style id, so the reference behind that id has to be given
    // back first or the set would count a user that no longer exists.
    if (rc.cell->styleId()) p.releaseStyle(rc.cell->styleId());
    *rc.cell = Cell::init(cp);
    // The reference taken by addStyle belongs to the cell from here on; nothing in this helper
    // releases it.
    rc.cell->setStyleId(id.value());
    // The cell was written directly, so the row's marks are kept in step by hand: it now holds a
    // styled cell and can no longer pass for blank.
    rc.row->setStyled(true);
    rc.row->setKnownBlank(false);
}

// Fills the style set of the page under active row `y` with distinct styles
// on the cells of rows y.. until one more would not fit.
uint32_t fillStyleSet(Screen &s, uint16_t y) {
    // The page is looked up once, so the rows being filled must all lie in the page that holds row
    // y.
    Page &p = s.pages.pin({Tag::active, {0, y}})->node->restore();
    uint32_t n = 0;
    while (true) {
        // One probe: a style the set has never seen.
        auto probe = p.addStyle(styleNumber(100000 + n));
        // The probe asks for room before a cell is touched, so the loop ends on a refused probe
        // and not inside styledCell. Probes count from 100000 and cell styles from 1, which keeps
        // the two ranges apart for any n below 100000.
        if (!probe.ok()) break;
        // The probe's reference is handed back, leaving the cells written here as the holders of
        // what this function added.
        p.releaseStyle(probe.value());
        // Cells are filled left to right, then down. On 80 columns n = 85 lands in column 5 of row
        // y + 1 and gets style number 86.
        styledCell(s, static_cast<uint16_t>(n % s.pages.cols),
                   static_cast<uint16_t>(y + n / s.pages.cols), styleNumber(n + 1));
        ++n;
    }
    return n;
}

TEST(CursorStyle, FullStyleSetGrowsThePage) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    // Filling starts at row 2 and the cursor still has the default style, so the references in the
    // set come from cells.
    const uint32_t filled = fillStyleSet(s, 2);
    ASSERT_GT(filled, 50u);
    const auto before = test_support::activeRows(s);
    // Read before the cursor's style is committed, since the page under the cursor can be a
    // different one afterwards.
    const uint16_t styles_before = s.cursor.page_pin->node->page.capacity.styles;

    s.cursorAbsolute(10, 15);
    // 999999 matches neither a cell style nor a probe, so the commit needs a new entry in a set
    // that has just refused one.
    s.cursor.style = styleNumber(999999);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    // The page is fetched again through the cursor's pin, because growing may have put the cursor
    // on a replacement.
    const Page &p = s.cursor.page_pin->node->page;
    // At least doubled; more when the rows in use already need more.
    EXPECT_GE(p.capacity.styles, 2 * styles_before);
    // A style id means something only within its own page, so it is resolved in the page the
    // cursor stands on now and compared by value.
    EXPECT_EQ(p.style(s.cursor.style_id), s.cursor.style);
    EXPECT_EQ(test_support::activeRows(s), before);
    expectSound(*t);
}

// A style set at its largest size cannot grow: the page is split so the
// cursor's row lands in a page with room.
TEST(CursorStyle, StyleSetThatCannotGrowSplitsThePage) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    fillStyleSet(s, 0);
    // Kept from before the split, to tell the node that stays in place from the one that receives
    // the cursor's row.
    PageList::Node *node = s.cursor.page_pin->node;
    // Pretend the set is already as large as styles get.
    node->page.capacity.styles = 65535;
    const auto before = test_support::activeRows(s);
    // Row 20 is well below the top of the page, so there are rows above the cursor that can stay
    // behind in the old node.
    s.cursorAbsolute(4, 20);
    s.cursor.style = styleNumber(777777);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    EXPECT_NE(s.cursor.page_pin->node, node);
    // The new node comes directly after the old one, which keeps the rows in order. The text
    // comparison below would fail if a row were lost, repeated or moved.
    EXPECT_EQ(node->next, s.cursor.page_pin->node);
    EXPECT_EQ(s.cursor.page_pin->node->page.style(s.cursor.style_id), s.cursor.style);
    EXPECT_EQ(test_support::activeRows(s), before);
    // Only the cursor's node changes: its position is counted in the active area, not from the top
    // of a page.
    EXPECT_EQ(s.cursor.x, 4);
    EXPECT_EQ(s.cursor.y, 20);
    expectSound(*t);
}

// When a new style cannot be committed, commitStyle tries to put the previous one back. That works
// while a cell still holds the previous style; with the cursor as its sole user it can fail too,
// and the cursor then falls back to the default style.
TEST(CursorStyle, CommitRollsBackToThePreviousStyle) {
    for (bool previous_on_a_cell : {true, false}) {
        SCOPED_TRACE(previous_on_a_cell ? "previous style still on a cell" : "only the cursor");
        TestTerminal t(80, 24);
        auto &s = t.screen();
        const Style previous = styleNumber(424242);
        s.cursor.style = previous;
        ASSERT_TRUE(s.manualStyleUpdate().ok());
        // The page is new, so the first style added to it gets id 1; id 0 means the default style.
        ASSERT_EQ(s.cursor.style_id, 1);
        // The cell takes a second reference to the same style, which keeps it in the set after the
        // cursor lets go.
        if (previous_on_a_cell) styledCell(s, 0, 23, previous);
        fillStyleSet(s, 2);

        // Both allocators refuse from the next request on, so neither growing nor splitting the
        // page can make room. They are not switched back, so the last commit in this round
        // succeeds without any memory.
        t.pages.failFrom(1);
        t.alloc.failFrom(1);
        test_support::LogCapture log;
        s.cursor.style = styleNumber(555555);
        // The cursor already carries the new style at this point; the argument is the style to
        // return to on failure.
        auto st = s.commitStyle(previous);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
        // The caller gets the same error in both rounds. The difference lies in what the cursor is
        // left with, and in the log line written when the previous style is lost as well.
        if (previous_on_a_cell) {
            EXPECT_EQ(s.cursor.style, previous);
            EXPECT_NE(s.cursor.style_id, 0);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(s.cursor.style.isDefault());
            EXPECT_EQ(s.cursor.style_id, 0);
            EXPECT_EQ(log.count("screen", "commitStyle error restoring old style after failure "
                                          "err=error.OutOfMemory"),
                      1u);
            ASSERT_FALSE(log.lines().empty());
            EXPECT_EQ(log.lines().back().level, 1u);
        }
        expectSound(*t);
        // An unchanged style commits nothing.
        EXPECT_TRUE(s.commitStyle(s.cursor.style).ok());
    }
}

TEST(CursorStyle, GrowthFailureReportsOutOfMemory) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    fillStyleSet(s, 0);
    // Here only the page allocator refuses, which is enough to stop the page from growing.
    t.pages.failFrom(1);
    s.cursor.style = styleNumber(31337);
    auto st = s.manualStyleUpdate();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    // No style had been committed before, so the cursor still refers to the default entry after
    // the failure.
    EXPECT_EQ(s.cursor.style_id, 0);
    expectSound(*t);
}

// Links without an explicit id are numbered from a counter on the cursor. The starts here give 0,
// then 1, then a failure that must not use up 2, then an explicit id that takes no number, then 2.
TEST(Hyperlinks, ImplicitNumbersAndTheirReturn) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    ASSERT_TRUE(s.startHyperlink("https://a", std::nullopt).ok());
    EXPECT_EQ(s.cursor.hyperlink->implicit_id, 0u);
    ASSERT_TRUE(s.startHyperlink("https://a", std::nullopt).ok());
    // The same address started twice gets a new number, so the two are distinct links.
    EXPECT_EQ(s.cursor.hyperlink->implicit_id, 1u);
    // The counter holds the next number to hand out, one past the link that is active now.
    EXPECT_EQ(s.cursor.hyperlink_implicit_id, 2u);

    // A start that fails gives its number back.
    t.alloc.failNth(1);
    auto st = s.startHyperlink("https://b", std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    EXPECT_EQ(s.cursor.hyperlink_implicit_id, 2u);
    // An explicit id takes no number.
    ASSERT_TRUE(s.startHyperlink("https://c", "c").ok());
    EXPECT_EQ(s.cursor.hyperlink_implicit_id, 2u);
    ASSERT_TRUE(s.startHyperlink("https://d", std::nullopt).ok());
    // The number given back by the failed start is used here, so the sequence has no gap.
    EXPECT_EQ(s.cursor.hyperlink->implicit_id, 2u);
    expectSound(*t);
    // Ending the link has to clear both the cursor's own copy and the id into the page's set;
    // either one left behind would disagree with the other.
    s.endHyperlink();
    EXPECT_EQ(s.cursor.hyperlink, nullptr);
    EXPECT_EQ(s.cursor.hyperlink_id, 0);
    expectSound(*t);
}

TEST(Hyperlinks, SameLinkTwiceOnACellCountsOnce) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    ASSERT_TRUE(s.startHyperlink("https://same", "x").ok());
    // The page reference and the id are used throughout the test, which holds as long as two short
    // links do not make the page grow.
    Page &p = s.cursor.page_pin->node->page;
    const uint16_t id = s.cursor.hyperlink_id;
    ASSERT_TRUE(s.cursorSetHyperlink().ok());
    const uint16_t once = p.hyperlink_set.refCount(p.memory, id);
    // One reference is the cursor's, the other the cell's.
    EXPECT_EQ(once, 2);
    ASSERT_TRUE(s.cursorSetHyperlink().ok());
    // Writing the link the cell already has must not add a reference. The cell can release it just
    // once, so an extra count would never come down.
    EXPECT_EQ(p.hyperlink_set.refCount(p.memory, id), once);
    EXPECT_TRUE(s.cursor.page_cell->hyperlink());
    EXPECT_TRUE(s.cursor.page_row->hyperlink());

    // Another link on the same cell lets the first one go.
    ASSERT_TRUE(s.startHyperlink("https://other", "y").ok());
    ASSERT_TRUE(s.cursorSetHyperlink().ok());
    // Starting the other link takes away the cursor's reference, 2 to 1, and writing it to the
    // cell takes away the cell's, 1 to 0.
    EXPECT_EQ(p.hyperlink_set.refCount(p.memory, id), 0);
    EXPECT_EQ(p.lookupHyperlink(s.cursor.page_cell), s.cursor.hyperlink_id);
    expectSound(*t);
}

// Links on more cells than the page's cell map holds, links too long for its
// string store, and more distinct links than its set holds: each store grows
// and the cursor keeps its link.
TEST(Hyperlinks, StoresGrowAsLinksAreWritten) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    const auto caps = s.cursor.page_pin->node->page.capacity;

    // 20 characters of prefix and 3000 of path make an address of 3020 bytes to store.
    const std::string long_uri = "https://example.com/" + std::string(3000, 'p');
    ASSERT_TRUE(s.startHyperlink(long_uri, std::nullopt).ok());
    // 3 rows of 80 columns give 240 linked cells that share one link, which loads the cell map and
    // not the set of links.
    for (uint16_t y = 0; y < 3; ++y)
        for (uint16_t x = 0; x < 80; ++x) {
            s.cursorAbsolute(x, y);
            ASSERT_TRUE(s.cursorSetHyperlink().ok()) << x << "," << y;
        }
    ASSERT_NE(s.cursor.hyperlink, nullptr);
    // Now the reverse: 40 cells with a different link each, so the set of distinct links has to
    // grow. Each round starts its link anew, replacing the one the cursor held.
    for (int i = 0; i < 40; ++i) {
        s.cursorAbsolute(static_cast<uint16_t>(i), 10);
        ASSERT_TRUE(s.startHyperlink("https://n/" + std::to_string(i), std::to_string(i)).ok());
        ASSERT_TRUE(s.cursorSetHyperlink().ok());
    }
    const auto grown = s.cursor.page_pin->node->page.capacity;
    EXPECT_GT(grown.hyperlink_cells, caps.hyperlink_cells);
    EXPECT_GT(grown.string_bytes, caps.string_bytes);
    EXPECT_GT(grown.hyperlink_bytes, caps.hyperlink_bytes);
    const Page &p = s.cursor.page_pin->node->page;
    // The first cell is looked up afresh, since growth can replace the page it was written in. Its
    // address must have come through intact.
    auto first = *s.pages.pin({Tag::active, {0, 0}});
    EXPECT_EQ(p.hyperlinkUri(*p.lookupHyperlink(first.rowAndCell().cell)), long_uri);
    expectSound(*t);
}

// 70 code points are offered per cell and 64 are kept, the first ones in order: 0x300 to 0x33F. At
// 4 bytes each that is the 256 bytes per cell used below.
TEST(Graphemes, SetKeepsAtMost64AndStoresGrow) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    std::vector<uint32_t> cps;
    for (uint32_t i = 0; i < 70; ++i)
        cps.push_back(0x300 + i);
    const uint32_t grapheme_bytes = s.cursor.page_pin->node->page.capacity.grapheme_bytes;
    // Each cell takes 256 bytes: more cells than the store holds.
    const uint16_t cells = static_cast<uint16_t>(grapheme_bytes / 256 + 10);
    for (uint16_t i = 0; i < cells; ++i) {
        // Moving the cursor also refreshes its cell and row pointers, needed because the previous
        // round may have replaced the page.
        s.cursorAbsolute(static_cast<uint16_t>(i % 80), static_cast<uint16_t>(i / 80));
        *s.cursor.page_cell = Cell::init('e');
        // The cell is written without going through the screen, so the blank mark has to be taken
        // off the row here.
        s.cursor.page_row->setKnownBlank(false);
        ASSERT_TRUE(s.setGraphemes(s.cursor.page_cell, cps).ok()) << i;
    }
    const Page &p = s.cursor.page_pin->node->page;
    EXPECT_GT(p.capacity.grapheme_bytes, grapheme_bytes);
    auto first = *s.pages.pin({Tag::active, {0, 0}});
    auto stored = p.lookupGrapheme(first.rowAndCell().cell);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 64u);
    EXPECT_EQ((*stored)[63], 0x300u + 63);
    expectSound(*t);
}

TEST(Graphemes, AppendGrowsTheStore) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    const uint32_t grapheme_bytes = s.cursor.page_pin->node->page.capacity.grapheme_bytes;
    for (uint16_t x = 0; x < 80; ++x) {
        s.cursorAbsolute(x, 3);
        *s.cursor.page_cell = Cell::init('o');
        s.cursor.page_row->setKnownBlank(false);
        // The cell is read from the cursor again for each code point, because an append that grows
        // the store can move it to another page.
        for (uint32_t k = 0; k < 40; ++k)
            ASSERT_TRUE(s.appendGrapheme(s.cursor.page_cell, 0x301 + k).ok());
    }
    const Page &p = s.cursor.page_pin->node->page;
    EXPECT_GT(p.capacity.grapheme_bytes, grapheme_bytes);
    // The cursor still stands on column 79, the last cell written.
    EXPECT_EQ(p.lookupGrapheme(s.cursor.page_cell)->size(), 40u);
    // The base letter takes 1 byte in UTF-8 and each of 0x301 to 0x328 takes 2, so a cell gives 81
    // bytes and the row 6480.
    EXPECT_EQ(test_support::activeRows(s)[3].size(), 80u * (1 + 40 * 2));
    expectSound(*t);
}

// The cleared cells take their background from the cursor's style. The row may be marked known
// blank only when the clear covers its full width and leaves no colour; the four cases vary the
// width and the colour.
TEST(Clearing, CellsAndTheKnownBlankMark) {
    struct Case {
        const char *name;
        Style::Color bg;
        // Half-open range of columns: x0 is cleared, x1 is not.
        uint16_t x0, x1;
        bool known_blank;
        Cell::ContentTag fill_tag;
    } cases[] = {
        {"whole row, default style", Style::Color::none(), 0, 20, true,
         Cell::ContentTag::codepoint},
        {"half row, red background", Style::Color::rgb({255, 0, 0}), 0, 10, false,
         Cell::ContentTag::bg_color_rgb},
        {"whole row, palette background", Style::Color::palette(4), 0, 20, false,
         Cell::ContentTag::bg_color_palette},
        {"half row, default style", Style::Color::none(), 5, 15, false,
         Cell::ContentTag::codepoint},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 4);
        auto &s = t.screen();
        for (uint16_t x = 0; x < 20; ++x)
            styledCell(s, x, 1, styleNumber(x % 3 + 1), 'a' + x);
        s.cursorAbsolute(0, 1);
        ASSERT_TRUE(s.startHyperlink("https://h", std::nullopt).ok());
        // Cell 0 now has a style, a link and an extra code point, so a clear that covers it must
        // release entries in three stores. The last case starts at column 5 and must leave them
        // alone.
        ASSERT_TRUE(s.cursorSetHyperlink().ok());
        ASSERT_TRUE(s.setGraphemes(s.cursor.page_cell, std::vector<uint32_t>{0x301}).ok());
        // The link is ended so that the cell is its only holder when the clear runs.
        s.endHyperlink();
        s.cursor.style.bg_color = c.bg;
        ASSERT_TRUE(s.manualStyleUpdate().ok());
        Page &p = s.cursor.page_pin->node->page;
        Row *row = s.cursor.page_row;
        s.clearCells(p, row, {p.getCells(row) + c.x0, static_cast<size_t>(c.x1 - c.x0)});
        EXPECT_EQ(row->knownBlank(), c.known_blank);
        for (uint16_t x = c.x0; x < c.x1; ++x) {
            const Cell cell = p.getCells(row)[x];
            // A background is stored in the cell's own content, so a coloured blank needs no style
            // and its id is 0.
            EXPECT_EQ(cell.contentTag(), c.fill_tag) << x;
            EXPECT_EQ(cell.styleId(), 0) << x;
            EXPECT_FALSE(cell.hyperlink());
        }
        if (c.fill_tag == Cell::ContentTag::bg_color_rgb) {
            EXPECT_EQ(p.getCells(row)[c.x0].colorRgb(), (terminal::color::RGB{255, 0, 0}));
        }
        expectSound(*t);
    }
}

TEST(Clearing, RowsWithAndWithoutProtection) {
    for (bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "protected" : "plain");
        TestTerminal t(20, 6);
        auto &s = t.screen();
        for (uint16_t y = 1; y < 4; ++y)
            for (uint16_t x = 0; x < 20; ++x) {
                styledCell(s, x, y, styleNumber(x + 1), 'a' + x);
                // Columns 3, 4 and 12 hold d, e and m, the letters expected to survive a protected
                // clear.
                if (x == 3 || x == 4 || x == 12)
                    s.pages.pin({Tag::active, {x, y}})->rowAndCell().cell->setProtected(true);
            }
        for (uint16_t y = 1; y < 4; ++y)
            s.pages.pin({Tag::active, {0, y}})->rowAndCell().row->setWrap(true);
        // Both ends are included: rows 1 and 2 are cleared and row 3 keeps its text.
        s.clearRows({Tag::active, {0, 1}}, terminal::point::Point{Tag::active, {0, 2}}, protect);
        const auto rows = test_support::activeRows(s);
        const std::string full = "abcdefghijklmnopqrst";
        // Three blanks, d and e in columns 3 and 4, seven blanks, then m in column 12. The dump
        // leaves out blanks at the end of a row.
        const std::string kept = "   de       m";
        EXPECT_EQ(rows[1], protect ? kept : "");
        EXPECT_EQ(rows[2], protect ? kept : "");
        EXPECT_EQ(rows[3], full);
        for (uint16_t y = 1; y < 3; ++y) {
            const Row *row = s.pages.pin({Tag::active, {0, y}})->rowAndCell().row;
            EXPECT_TRUE(row->dirty());
            // A protected clear works on cells and leaves the row's own state alone, so the wrap
            // mark stays. A plain clear resets the row and may mark it blank.
            EXPECT_EQ(row->wrap(), protect);
            EXPECT_EQ(row->knownBlank(), !protect);
        }
        // Without a bottom the clear runs to the end of the space.
        s.clearRows({Tag::active, {0, 3}}, std::nullopt, false);
        EXPECT_EQ(test_support::activeRows(s)[3], "");
        expectSound(*t);
    }
}

// Splitting a 215-row page at row 100 moves the rows from there (or from
// the next row) into a new node right after it; pins on them follow.
TEST(Capacity, SplitAPageAtARow) {
    TestTerminal t(215, 215);
    auto &s = t.screen();
    ASSERT_EQ(s.pages.first, s.pages.last);
    // The rest of the test needs the 215 rows in a single page, so that page row and active row
    // are the same number.
    ASSERT_EQ(s.pages.first->page.size.rows, 215);
    for (uint16_t y = 0; y < 215; ++y) {
        auto rc = s.pages.pin({Tag::active, {0, y}})->rowAndCell();
        *rc.cell = Cell::init('0' + y % 10);
        rc.row->setKnownBlank(false);
        // Each seventh row gets a style of its own, so both halves have style references to carry
        // over.
        if (y % 7 == 0) styledCell(s, 1, y, styleNumber(y + 1));
    }
    const auto before = test_support::activeRows(s);
    PageList::Node *node = s.pages.first;
    // Tracked pins just above the cut, on it and well below it; the list must update them when
    // their rows move.
    auto *above = s.pages.trackPin(PageList::Pin{node, 99, 5}).value();
    auto *on = s.pages.trackPin(PageList::Pin{node, 100, 6}).value();
    auto *below = s.pages.trackPin(PageList::Pin{node, 200, 7}).value();
    // The cursor stands in the part that moves and holds a style and a link, so its references
    // have to be carried to the new page as well.
    s.cursorAbsolute(9, 150);
    s.cursor.style = styleNumber(5000);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    ASSERT_TRUE(s.startHyperlink("https://split", std::nullopt).ok());

    ASSERT_TRUE(s.splitForCapacity(*on).ok());
    ASSERT_EQ(node->next, s.pages.last);
    const uint16_t kept = node->page.size.rows;
    // The cut may fall before or after the pinned row, and the expectations below are derived from
    // the side it took.
    EXPECT_TRUE(kept == 100 || kept == 101) << kept;
    EXPECT_EQ(s.pages.last->page.size.rows, 215 - kept);
    EXPECT_EQ(above->node, node);
    EXPECT_EQ(above->y, 99);
    EXPECT_EQ(below->node, s.pages.last);
    // Rows in the new node count from its own top: 200 becomes 100 when 100 rows stayed, or 99
    // when 101 did.
    EXPECT_EQ(below->y, 200 - kept);
    EXPECT_EQ(below->x, 7);
    EXPECT_EQ(on->node, kept == 100 ? s.pages.last : node);
    EXPECT_EQ(s.cursor.page_pin->node, s.pages.last);
    EXPECT_EQ(s.cursor.y, 150);
    EXPECT_EQ(test_support::activeRows(s), before);
    expectSound(*t);

    // A page of one row cannot be split.
    TestTerminal one(10, 1);
    auto st = one.screen().splitForCapacity(*one.screen().cursor.page_pin);
    ASSERT_FALSE(st.ok());
    // The error is OutOfSpace and not OutOfMemory, since the refusal comes from the page's shape
    // and not from an allocation.
    EXPECT_EQ(st.error(), lib::Error::OutOfSpace);
}

TEST(Capacity, GrowingTheCursorPageKeepsItsReferences) {
    TestTerminal t(80, 24);
    auto &s = t.screen();
    s.cursorAbsolute(7, 7);
    s.cursor.style = styleNumber(77);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    ASSERT_TRUE(s.startHyperlink("https://kept", "k").ok());
    // The first round names no dimension, the next two grow the styles and the string bytes. Each
    // round starts from the page the one before it produced.
    for (auto dim :
         {std::optional<PageList::Dimension>(), std::optional(PageList::Dimension::styles),
          std::optional(PageList::Dimension::string_bytes)}) {
        auto grown = s.increaseCapacity(s.cursor.page_pin->node, dim);
        ASSERT_TRUE(grown.ok());
        // The call returns the node that now holds the rows, and the cursor's pin must already
        // point to it.
        EXPECT_EQ(s.cursor.page_pin->node, grown.value());
        EXPECT_NE(s.cursor.style_id, 0);
        ASSERT_NE(s.cursor.hyperlink, nullptr);
        // The id is looked up in the returned page, which shows that the link went along with the
        // cursor and was not just left in the cursor's own copy.
        EXPECT_EQ(grown.value()->page.hyperlinkUri(s.cursor.hyperlink_id), "https://kept");
        expectSound(*t);
    }
}

TEST(Capacity, RowCopyGrowsOrDegrades) {
    for (bool can_grow : {true, false}) {
        SCOPED_TRACE(can_grow ? "page can grow" : "no memory to grow");
        TestTerminal t(80, 24, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
        auto &s = t.screen();
        // Two pages: the source row in the first, the cursor in the second.
        while (s.pages.total_rows < 573 + 12)
            ASSERT_TRUE(s.pages.grow().ok());
        // The list was grown without the screen, which shifts the active area, so the cursor has
        // to find its row and cell again.
        s.cursorReload();
        for (uint16_t x = 0; x < 80; ++x)
            styledCell(s, x, 2, styleNumber(900 + x), 'A' + x % 26);
        auto src_pin = *s.pages.pin({Tag::active, {0, 2}});
        {
            auto rc = src_pin.rowAndCell();
            rc.cell[5].setWide(Cell::Wide::wide);
            // Cell 6 becomes the second half of a wide character. Its style reference is released
            // before the cell is overwritten, as in styledCell.
            src_pin.node->page.releaseStyle(rc.cell[6].styleId());
            rc.cell[6] = Cell();
            rc.cell[6].setWide(Cell::Wide::spacer_tail);
            rc.cell[7].setColorPalette(3);
        }
        s.cursorAbsolute(0, 2);
        // Cell 0 gets a link and an extra code point, so the row draws on the link and grapheme
        // stores besides the 80 styles.
        ASSERT_TRUE(s.startHyperlink("https://copy", std::nullopt).ok());
        ASSERT_TRUE(s.cursorSetHyperlink().ok());
        ASSERT_TRUE(s.setGraphemes(s.cursor.page_cell, std::vector<uint32_t>{0x302}).ok());
        s.endHyperlink();
        fillStyleSet(s, 14); // the destination page has no room for 80 styles

        s.cursorAbsolute(40, 20);
        // Style number 1 was the first one fillStyleSet added to this page, so the cursor can
        // share it although the set is full.
        s.cursor.style = styleNumber(1);
        ASSERT_TRUE(s.manualStyleUpdate().ok());
        auto dst = *s.pages.pin({Tag::active, {0, 22}});
        ASSERT_NE(dst.node, src_pin.node);
        ASSERT_EQ(dst.node, s.cursor.page_pin->node);
        // Refusal begins only now, after the setup has had the memory it needed.
        if (!can_grow) t.pages.failFrom(1);
        test_support::LogCapture log;
        // Copies columns 0 up to but not including 80. The result names the node that holds the
        // row afterwards, which may differ from the one passed in, and says whether content had to
        // be dropped.
        auto r =
            s.clonePartialRowGrowCapacity(dst.node, dst.y, src_pin.node->page, src_pin.y, 0, 80);
        t.pages.never();
        EXPECT_EQ(r.degraded, !can_grow);
        EXPECT_EQ(r.node, s.cursor.page_pin->node);
        const auto rows = test_support::activeRows(s);
        const Page &p = r.node->page;
        // The active row is resolved again, because making room can change both its page and its
        // index within the page.
        const Row *row = p.getRow(s.pages.pin({Tag::active, {0, 22}})->y);
        const Cell *cells = p.getCells(row);
        // Width, base characters and cell colours live in the cell itself, so they must survive
        // even a degraded copy.
        EXPECT_EQ(cells[5].wide(), Cell::Wide::wide);
        EXPECT_EQ(cells[6].wide(), Cell::Wide::spacer_tail);
        EXPECT_EQ(cells[7].contentTag(), Cell::ContentTag::bg_color_palette);
        EXPECT_EQ(cells[1].codepoint(), 'B');
        if (can_grow) {
            EXPECT_EQ(rows[22], rows[2]);
            EXPECT_NE(cells[1].styleId(), 0);
            EXPECT_TRUE(cells[0].hyperlink());
            EXPECT_TRUE(log.lines().empty());
        } else {
            // What needs a store is dropped together: style, link and extra code points. The row's
            // styled mark has to go too, as no cell has a style any more.
            EXPECT_EQ(cells[1].styleId(), 0);
            EXPECT_FALSE(cells[0].hyperlink());
            EXPECT_FALSE(cells[0].hasGrapheme());
            EXPECT_FALSE(row->styled());
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].scope, "screen");
            EXPECT_EQ(log.lines()[0].level, 1u);
        }
        expectSound(*t);
    }
}

} // namespace

} // namespace stores_test
