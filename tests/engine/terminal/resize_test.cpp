// Terminal resize: arguments, pixel sizes and synchronized output, tab
// stops, rows added and removed with and without cursor anchoring, the
// cursor and saved cursor carried through a reflow, pending wrap, clearing
// the prompt a shell will redraw, the alternate screen (never reflowed,
// dropped or replaced when it cannot follow), every allocation of a resize
// refused in turn, long alternations with a styled, hyperlinked cursor, and
// random resizes and screen switches between random operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/cell_writer.h"
#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"
#include "support/terminal_ops.h"
#include "terminal/terminal.h"

namespace resize_test {

using terminal::Screen;
using terminal::ScreenKey;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;
using test_support::expectSound;
using test_support::putText;
using test_support::putWide;
using test_support::screenText;
using test_support::SeededChooser;
using test_support::TestTerminal;
using Switch = Terminal::ScreenSwitch;
using Style = terminal::style::Style;
using Rows = std::vector<std::string>;
namespace mode_bit = terminal::mode_bit;
namespace sp = terminal::osc::parsers::semantic_prompt;

namespace {

// Every general allocation of the resize comes from the terminal's own counting allocator, so a
// test can refuse the nth one with failNth or failFrom. The false leaves the pixel size alone; the
// two zeros before it are then not used.
lib::Status resizeTo(TestTerminal &t, uint16_t cols, uint16_t rows) {
    return t->resize(t.alloc.handle(), {0, 0, false, cols, rows});
}

// Only the byte limit is lifted. It is passed as the options hook, which runs before the terminal
// is built, so the whole history is kept from the first line on.
void unlimitedScrollback(Terminal::Options &o) { o.max_scrollback_bytes.reset(); }

TestTerminal unlimited(uint16_t cols, uint16_t rows) {
    return TestTerminal(cols, rows, unlimitedScrollback);
}

// Writes `text` from column 0 of the cursor row as printing leaves it:
// wrapped at the screen width with the soft-wrap marks, cells in the
// cursor's style and hyperlink; with `newline` a carriage return and a line
// feed follow, else the cursor stays after the text (pending wrap at the
// last column).
void printLine(TestTerminal &t, std::string_view text, bool newline = true) {
    // The ASSERTs below leave only this helper when they fail, not the test that called it. A
    // caller that must stop then has to ask HasFatalFailure() itself.
    Screen &s = t.screen();
    const uint16_t cols = t->cols;
    size_t at = 0;
    s.cursor.pending_wrap = false;
    s.cursorHorizontalAbsolute(0);
    for (;;) {
        // One screen row is written per pass. At 80 columns a text of 130 characters goes out as
        // 80 and then 50, and the cursor ends at column 50. An empty text still makes one pass
        // with n = 0 and leaves the cursor at column 0.
        const size_t n = std::min<size_t>(cols, text.size() - at);
        putText(s, 0, s.cursor.y, text.substr(at, n));
        // The link is attached to the cell under the cursor, so the cursor has to walk over each
        // cell just written. This moves it, which is why every path below sets the column again.
        if (s.cursor.hyperlink_id)
            for (uint16_t x = 0; x < n; ++x) {
                s.cursorHorizontalAbsolute(x);
                ASSERT_TRUE(s.cursorSetHyperlink().ok());
            }
        at += n;
        if (at == text.size()) {
            // A last piece that fills the row exactly leaves no column after the text: the cursor
            // stays on the last column with pending wrap set. With 80 characters at 80 columns
            // that is column 79, not 80.
            if (n == cols) {
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(cols - 1));
                s.cursor.pending_wrap = true;
            } else {
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(n));
            }
            break;
        }
        // The wrap mark must be set before index(), because page_row follows the cursor down to
        // the next row. The continuation mark goes on that next row, so it is set after.
        s.cursor.page_row->setWrap(true);
        s.cursorHorizontalAbsolute(0);
        ASSERT_TRUE(t->index().ok());
        s.cursor.page_row->setWrapContinuation(true);
    }
    // Pending wrap is cleared together with the return to column 0; left set, the next character
    // printed would wrap once more and leave an empty row.
    if (newline) {
        s.cursor.pending_wrap = false;
        s.cursorHorizontalAbsolute(0);
        ASSERT_TRUE(t->index().ok());
    }
}

// Every row of a screen, scrollback first.
Rows allRows(const Screen &s) {
    Rows out = test_support::historyText(s);
    for (auto &r : screenText(s))
        out.push_back(r);
    return out;
}

std::string cursorRowText(const Screen &s) {
    // The row is found through the cursor's own pin and row pointer, not by counting down to y, so
    // a pointer that a resize left on the wrong row shows up as the wrong text.
    const Page &p = s.cursor.page_pin->node->restore();
    return test_support::rowText(p, s.cursor.page_row);
}

// Odd numbers are bold as well as coloured, so neighbouring numbers differ in more than the
// palette index. Number 0 still sets a colour and so is not the default style.
Style styleNumber(uint32_t n) {
    Style st;
    st.fg_color = Style::Color::palette(static_cast<uint8_t>(n));
    if (n % 2) st.flags = Style::Flags::bold;
    return st;
}

// The letter must be one that kindOf knows, since its result is dereferenced unchecked. The tests
// pass only A, B, C and D.
sp::Command osc133(char letter) {
    return sp::Command{{}, *sp::Command::kindOf(static_cast<uint8_t>(letter))};
}

// ---------------------------------------------------------------------------

TEST(TerminalResize, ArgumentsPixelSizeAndSynchronizedOutput) {
    constexpr uint32_t kMax = UINT32_MAX;
    struct Case {
        const char *name;
        Terminal::ResizeOptions options;
        bool ok;
        uint32_t width_px, height_px;
        bool synchronized;
        uint16_t cols, rows;
    };
    // Accepted sizes expect cell size times grid: 10 x 80 = 800 and 20 x 24 = 480. UINT32_MAX x 2
    // must stop at UINT32_MAX instead of wrapping round, while 7 x 3 stays 21. In the last row
    // 65,537 x 65,535 is exactly 2^32 - 1, so the product just reaches the top of the range.
    const Case cases[] = {
        {"0 columns", {10, 20, true, 0, 24}, false, 111, 222, true, 80, 24},
        {"0 rows", {10, 20, true, 80, 0}, false, 111, 222, true, 80, 24},
        {"same size, pixels given", {10, 20, true, 80, 24}, true, 800, 480, false, 80, 24},
        {"same size, no pixels", {10, 20, false, 80, 24}, true, 111, 222, false, 80, 24},
        {"new size", {9, 17, true, 100, 30}, true, 900, 510, false, 100, 30},
        {"saturating width", {kMax, 7, true, 2, 3}, true, kMax, 21, false, 2, 3},
        {"saturating both", {65'537, kMax, true, 65'535, 1}, true, kMax, kMax, false, 65'535, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(80, 24);
        // 111 and 222 are products of none of the cell sizes in the table, so finding them
        // afterwards proves that the resize left the pixel size alone. Synchronized output starts
        // on for the same reason: only an accepted resize may turn it off.
        t->width_px = 111;
        t->height_px = 222;
        t->setModeBit(mode_bit::kSynchronizedOutput, true);
        const uint64_t changes = t.screen().kitty_images.change_counter;
        const uint64_t total = t.screen().pages.total_rows;

        const auto st = t->resize(t.alloc.handle(), c.options);
        ASSERT_EQ(st.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.error(), lib::Error::InvalidValue);
        }
        EXPECT_EQ(t->width_px, c.width_px);
        EXPECT_EQ(t->height_px, c.height_px);
        EXPECT_EQ(t->modeBit(mode_bit::kSynchronizedOutput), c.synchronized);
        EXPECT_EQ(t->cols, c.cols);
        EXPECT_EQ(t->rows, c.rows);
        // Taken from the expected size, so the two refused cases count as not resized and must
        // leave the cleared flag and the image counter alone as well.
        const bool resized = c.cols != 80 || c.rows != 24;
        // The same size touches no screen.
        EXPECT_EQ(t->flags.screenCleared(), resized);
        EXPECT_EQ(t.screen().kitty_images.change_counter, changes + (resized ? 1 : 0));
        if (!resized) {
            EXPECT_EQ(t.screen().pages.total_rows, total);
        }
        EXPECT_EQ(t->scrolling_region, t->fullRegion());
        expectSound(*t);
    }
}

TEST(TerminalResize, TabStopsFollowTheWidth) {
    TestTerminal t(80, 24);
    // Column 3 is no default stop. It shows that a change of width rebuilds the stops from the
    // defaults and drops what a program had set.
    t->tabstops.set(3);
    int64_t blocks = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(resizeTo(t, 600, 24).ok());
        EXPECT_EQ(t->tabstops.cols, 600u);
        EXPECT_EQ(t->tabstops.overflow_len, 11u);
        // Defaults stand at every eighth column but not at column 0. At 600 columns the last one
        // is 592, as the last column, 599, is no multiple of 8.
        for (uint16_t c = 0; c < 600; ++c)
            EXPECT_EQ(t->tabstops.get(c), c % 8 == 0 && c != 0 && c < 599) << "column " << c;

        ASSERT_TRUE(resizeTo(t, 80, 30).ok());
        EXPECT_EQ(t->tabstops.cols, 80u);
        EXPECT_EQ(t->tabstops.overflow, nullptr);
        EXPECT_FALSE(t->tabstops.get(3));
        // The second round trip gives back all it took.
        if (round == 1) {
            // The first round only records how many blocks are live at 80 columns. The second must
            // come back to the same number, so the memory for the extra stops is freed on
            // narrowing.
            EXPECT_EQ(t.alloc.liveBlocks(), blocks);
        }
        blocks = t.alloc.liveBlocks();
    }

    // Only the rows change: the stops a program set stay.
    t->tabstops.set(5);
    ASSERT_TRUE(resizeTo(t, 80, 20).ok());
    EXPECT_TRUE(t->tabstops.get(5));

    // No memory for the new stops: nothing changes, pixel size and
    // synchronized output included.
    t->width_px = 7;
    t->setModeBit(mode_bit::kSynchronizedOutput, true);
    // The width must change here, or no stops would be allocated. Pixel size is asked for too (10
    // x 600), so a width_px still at 7 shows that the failure came before anything was applied.
    t.alloc.failNth(1);
    const auto st = t->resize(t.alloc.handle(), {10, 10, true, 600, 20});
    t.alloc.never();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    EXPECT_EQ(t->cols, 80);
    EXPECT_EQ(t->width_px, 7u);
    EXPECT_TRUE(t->modeBit(mode_bit::kSynchronizedOutput));
    EXPECT_TRUE(t->tabstops.get(5));
    expectSound(*t);
}

TEST(TerminalResize, RowsAddedAndRemovedWithAndWithoutAnchoring) {
    struct Case {
        const char *name;
        bool cursor_on_last_row; // else on row 4 with blank rows below
        int delta;
        bool anchored;
        uint16_t y;
        const char *top;
    };
    const Case cases[] = {
        {"+5 anchored, last row: rows come back from scrollback", true, 5, true, 14, "line 15"},
        {"+5 free, last row: rows appended", true, 5, false, 9, "line 20"},
        {"+5 anchored, mid screen: rows appended", false, 5, true, 4, "line 20"},
        {"+5 free, mid screen: rows appended", false, 5, false, 4, "line 20"},
        {"-5 anchored, last row: rows go into scrollback", true, -5, true, 4, "line 25"},
        {"-5 free, last row: rows go into scrollback", true, -5, false, 4, "line 25"},
        {"-5 anchored, mid screen: blank rows dropped", false, -5, true, 4, "line 20"},
        {"-5 free, mid screen: blank rows dropped", false, -5, false, 4, "line 20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = unlimited(20, 10);
        t->flags.setCursorAnchored(c.anchored);
        for (int i = 0; i < 30; ++i)
            printLine(t, "line " + std::to_string(i), i < 29);
        Screen &s = t.screen();
        if (!c.cursor_on_last_row) {
            s.cursorAbsolute(3, 4);
            t->eraseDisplay(terminal::EraseDisplayMode::below, false);
        }
        // Read after the erase, which also clears the cursor's row from its column on, so this is
        // the text that the row really holds when the resize starts.
        const std::string text = cursorRowText(s);
        const uint16_t x = s.cursor.x;
        // The saved cursor stands on the same cell as the live one, so both must arrive at the
        // same place after the resize.
        t->saveCursor();

        ASSERT_TRUE(resizeTo(t, 20, static_cast<uint16_t>(10 + c.delta)).ok());
        EXPECT_EQ(s.cursor.y, c.y);
        EXPECT_EQ(s.cursor.x, x);
        EXPECT_EQ(cursorRowText(s), text);
        EXPECT_EQ(screenText(s)[0], c.top);
        EXPECT_EQ(s.saved_cursor.y, c.y);
        EXPECT_EQ(s.saved_cursor.x, x);
        expectSound(*t);

        // Going back need not restore the old row number: after losing five rows without
        // anchoring, the cursor is on row 4 and the returning rows are appended below it. What
        // must hold is that it is still on its own text.
        ASSERT_TRUE(resizeTo(t, 20, 10).ok());
        EXPECT_EQ(cursorRowText(s), text);
        expectSound(*t);
    }
}

TEST(TerminalResize, RowsAppendedAtTheScrollbackLimit) {
    // A wide terminal whose scrollback is full up to its last row: every row
    // appended prunes the oldest page, so the list never holds its old rows
    // plus the new ones. The resize appends the rows and ends.
    TestTerminal t(700, 10);
    Screen &s = t.screen();
    const auto &l = s.pages;
    int i = 0;
    for (; i < 1000; ++i) {
        printLine(t, "line " + std::to_string(i));
        // Stops when one more standard page would pass the byte limit and the last page has no
        // free row. The next row then needs a new page, and with it the oldest one has to go.
        if (l.page_bytes + terminal::page::kStandardPageBytes > l.limits.effectiveBytes() &&
            l.last->page.size.rows == l.last->page.capacity.rows)
            break;
    }
    // Proves that the loop ended at the limit and not by running out of lines, in which case the
    // resize below would not prune.
    ASSERT_LT(i, 1000);
    s.cursorAbsolute(0, 2);
    t->eraseDisplay(terminal::EraseDisplayMode::below, false);
    t->flags.setCursorAnchored(false);

    ASSERT_TRUE(resizeTo(t, 700, 39).ok());
    EXPECT_EQ(t->rows, 39);
    EXPECT_EQ(s.cursor.y, 2);
    // Line i ended with a line feed, so it stood on row 8 above a blank last row, and row 1 held
    // line i - 7. The erase from row 2 down spares that row, and rows appended at the bottom do
    // not move it.
    EXPECT_EQ(screenText(s)[1], "line " + std::to_string(i - 7));
    expectSound(*t);
}

TEST(TerminalResize, PagesNarrowedInPlaceSplitAtTheListWidth) {
    // Narrowed without reflow, a page keeps its wider capacity; a page split
    // off it has the list's width all the same.
    TestTerminal t(100, 6);
    // Without wraparound the resize cuts rows instead of reflowing them, which is what leaves the
    // page with room for 100 columns while the list has 60.
    t->setModeBit(mode_bit::kWraparound, false);
    ASSERT_TRUE(resizeTo(t, 60, 6).ok());
    Screen &s = t.screen();
    s.cursorAbsolute(5, 3);
    ASSERT_TRUE(s.splitForCapacity(*s.cursor.page_pin).ok());
    // There must be a second page now, else the width check below would look at the page that was
    // narrowed and not at one split off it.
    ASSERT_NE(s.pages.first, s.pages.last);
    EXPECT_EQ(s.pages.last->page.size.cols, 60);
    expectSound(*t);
}

TEST(TerminalResize, CursorAtColumnFiftyFollowsItsCharacter) {
    struct Case {
        const char *name;
        bool wraparound;
        uint16_t x, y; // at 40 columns
        Rows narrow;   // the line's rows at 40 columns
    };
    // Sixty characters, with 'Y' at index 50. Reflowed to 40 columns they take rows 2 and 3, and
    // index 50 lands on row 3 at column 50 - 40 = 10. Cut instead, the row keeps its first 40
    // characters, and the cursor is held at the last column, 39.
    const std::string line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567";
    const Case cases[] = {
        {"reflowed", true, 10, 3, {line.substr(0, 40), line.substr(40)}},
        {"cut without wraparound", false, 39, 2, {line.substr(0, 40), ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(80, 6);
        t->setModeBit(mode_bit::kWraparound, c.wraparound);
        printLine(t, "first");
        printLine(t, "second");
        printLine(t, line, false);
        Screen &s = t.screen();
        // Printing left the cursor at column 60, after the text. It is moved back onto a character
        // so that the reflow has a cell to follow.
        s.cursorHorizontalAbsolute(50);
        s.cursor.pending_wrap = false;

        ASSERT_TRUE(resizeTo(t, 40, 6).ok());
        EXPECT_EQ(s.cursor.x, c.x);
        EXPECT_EQ(s.cursor.y, c.y);
        EXPECT_EQ(screenText(s)[2], c.narrow[0]);
        EXPECT_EQ(screenText(s)[3], c.narrow[1]);
        if (c.wraparound) {
            EXPECT_EQ(s.cursor.page_cell->codepoint(), uint32_t(line[50]));
        }
        expectSound(*t);

        // Widening joins the two reflowed rows into one line again and the cursor returns to
        // column 50. The cut row has lost its last 20 characters for good, and the cursor stays at
        // 39.
        ASSERT_TRUE(resizeTo(t, 80, 6).ok());
        if (c.wraparound) {
            EXPECT_EQ(s.cursor.x, 50);
            EXPECT_EQ(s.cursor.y, 2);
            EXPECT_EQ(screenText(s)[2], line);
        } else {
            EXPECT_EQ(s.cursor.x, 39);
            EXPECT_EQ(screenText(s)[2], line.substr(0, 40));
        }
        EXPECT_EQ(screenText(s)[0], "first");
        expectSound(*t);
    }
}

TEST(TerminalResize, PendingWrapAtTheOldLastColumn) {
    struct Case {
        const char *name;
        bool wraparound;
        uint16_t cols;
        uint16_t x;
        bool pending;
    };
    // Pending wrap at column 79 means the place after the 80th character. Given a wider screen
    // that place exists, so the cursor steps to column 80 and the flag goes. Reflowed to 60
    // columns it is 80 - 60 = 20 on the second row. Cut to 60 there is still no column after the
    // text, so the cursor waits at 59 with the flag set.
    const Case cases[] = {
        {"wider, reflowed", true, 100, 80, false},
        {"wider, not reflowed", false, 100, 80, false},
        {"narrower, not reflowed", false, 60, 59, true},
        {"narrower, reflowed", true, 60, 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(80, 5);
        t->setModeBit(mode_bit::kWraparound, c.wraparound);
        printLine(t, std::string(80, 'x'), false);
        Screen &s = t.screen();
        ASSERT_TRUE(s.cursor.pending_wrap);
        ASSERT_EQ(s.cursor.x, 79);
        // The saved cursor holds its own column and pending wrap, and it must be carried by the
        // same rules as the live cursor.
        t->saveCursor();

        ASSERT_TRUE(resizeTo(t, c.cols, 5).ok());
        EXPECT_EQ(s.cursor.x, c.x);
        EXPECT_EQ(s.cursor.pending_wrap, c.pending);
        EXPECT_EQ(s.saved_cursor.x, c.x);
        EXPECT_EQ(s.saved_cursor.pending_wrap, c.pending);
        EXPECT_EQ(s.saved_cursor.y, s.cursor.y);
        expectSound(*t);
    }
}

TEST(TerminalResize, RefusedResizeLeavesPendingWrapAtTheMargin) {
    // Pending wrap at a right margin short of the last column: a resize that
    // fails and leaves the list as it was must not take the successful
    // resize's repair and step the cursor (or the saved cursor) off the
    // margin. Every allocation of the resize is refused in turn.
    bool failed_unchanged = false;
    for (const bool pages : {true, false}) {
        // There is no upper bound on n: the loop ends at the first n beyond the last allocation of
        // the resize, when nothing was refused. Each pass builds a new terminal, as the one before
        // was changed by its resize.
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << (pages ? "page" : "general") << " allocation " << n);
            auto t = std::make_unique<TestTerminal>(80, 5, unlimitedScrollback);
            // 120 characters take two rows at 80 columns and one at 160, so widening has wrapped
            // lines to join in both history and screen.
            for (int i = 0; i < 200; ++i)
                printLine(*t, std::string(120, char('a' + i % 26)));
            Terminal &term = **t;
            // The margins are set directly, columns 9 to 39. Column 39 is thus the right margin
            // while 40 more columns follow it, so a step to column 40 would be possible and is
            // what must not happen.
            term.scrolling_region.left = 9;
            term.scrolling_region.right = 39;
            Screen &s = t->screen();
            s.cursorAbsolute(39, 2);
            s.cursor.pending_wrap = true;
            term.saveCursor();
            const Rows before = allRows(s);

            test_support::FailingAllocator &a = pages ? t->pages : t->alloc;
            a.failNth(n);
            const auto st = resizeTo(*t, 160, 5);
            const bool refused = a.refused() > 0;
            a.never();
            if (!refused) break;
            // Two outcomes are not the subject here: a resize that got by in spite of the refusal,
            // and one that failed after the terminal had already taken the new width.
            if (st.ok() || term.cols != 80) continue;
            failed_unchanged = true;
            EXPECT_EQ(s.pages.cols, 80);
            EXPECT_EQ(s.cursor.x, 39);
            EXPECT_EQ(s.cursor.y, 2);
            EXPECT_TRUE(s.cursor.pending_wrap);
            EXPECT_EQ(s.saved_cursor.x, 39);
            EXPECT_EQ(s.saved_cursor.y, 2);
            EXPECT_TRUE(s.saved_cursor.pending_wrap);
            EXPECT_EQ(allRows(s), before);
            expectSound(term);
        }
    }
    // Guards against an empty pass: at least one refusal must have ended in the unchanged state
    // that the checks above describe.
    EXPECT_TRUE(failed_unchanged);
}

TEST(TerminalResize, SavedCursorPushedIntoScrollbackGoesHome) {
    auto t = unlimited(20, 10);
    for (int i = 0; i < 10; ++i)
        printLine(t, "line " + std::to_string(i), i < 9);
    Screen &s = t.screen();
    // Row 1 is among the five rows that leave the screen when ten become five, as the cursor on
    // row 9 keeps the bottom rows in view. The saved position then has no screen row, so column
    // and pending wrap are reset along with it.
    s.cursorAbsolute(19, 1);
    s.cursor.pending_wrap = true;
    t->saveCursor();
    s.cursor.pending_wrap = false;
    s.cursorAbsolute(2, 9);

    ASSERT_TRUE(resizeTo(t, 20, 5).ok());
    EXPECT_EQ(s.saved_cursor.x, 0);
    EXPECT_EQ(s.saved_cursor.y, 0);
    EXPECT_FALSE(s.saved_cursor.pending_wrap);
    EXPECT_EQ(s.cursor.y, 4);
    t->restoreCursor();
    EXPECT_EQ(cursorRowText(s), "line 5");
    expectSound(*t);
}

TEST(TerminalResize, PromptTheShellWillRedrawIsCleared) {
    struct Case {
        const char *name;
        // As the table below uses it: 0 clears the whole prompt, 1 clears nothing and 2 clears
        // only its last row.
        uint8_t redraw;
        char content; // the last OSC 133 letter before the resize
        size_t prompt_cells_left;
    };
    // "$ " and 50 p's: 40 cells on the prompt's first row, 12 on its second.
    const Case cases[] = {
        {"whole prompt", 0, 'B', 0},
        {"last line", 2, 'B', 38},
        {"none", 1, 'B', 50},
        {"whole prompt, cursor on output", 0, 'C', 50},
        {"last line, cursor on output", 2, 'C', 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // At 40 columns the prompt's first row holds "$ " and 38 p's and the second the other 12.
        // Clearing only the last row therefore leaves 38.
        auto t = unlimited(40, 8);
        for (int i = 0; i < 3; ++i)
            printLine(t, "out " + std::to_string(i));
        ASSERT_TRUE(t->semanticPrompt(osc133('A')).ok());
        printLine(t, "$ " + std::string(50, 'p'), false);
        // After B the cursor is still within the prompt and its input; after C it stands on
        // command output. In the C cases nothing may be cleared, whatever the redraw setting is.
        ASSERT_TRUE(t->semanticPrompt(osc133(c.content)).ok());
        t->flags.setPromptRedraw(c.redraw);

        ASSERT_TRUE(resizeTo(t, 30, 8).ok());
        size_t left = 0;
        bool outputs = true;
        const Rows rows = allRows(t.screen());
        // The output lines contain no p, so the count is of prompt cells alone. It covers history
        // and screen, so it does not matter where the reflow to 30 columns puts the remaining
        // cells.
        for (const auto &r : rows)
            left += static_cast<size_t>(std::count(r.begin(), r.end(), 'p'));
        for (int i = 0; i < 3; ++i)
            outputs &=
                std::find(rows.begin(), rows.end(), "out " + std::to_string(i)) != rows.end();
        EXPECT_EQ(left, c.prompt_cells_left) << test_support::describe(rows);
        EXPECT_TRUE(outputs) << test_support::describe(rows);
        expectSound(*t);
    }
}

TEST(TerminalResize, AlternateScreenIsNeverReflowed) {
    for (const bool wraparound : {true, false}) {
        SCOPED_TRACE(wraparound ? "wraparound" : "no wraparound");
        TestTerminal t(40, 5);
        t->setModeBit(mode_bit::kWraparound, wraparound);
        const std::string line = "0123456789abcdefghijklmnopqrst";
        printLine(t, line);
        ASSERT_TRUE(t->switchScreenMode(Switch::mode_1049, true).ok());
        Screen &alt = t.screen();
        putText(alt, 0, 1, "0123456789abcdefghi");
        // The wide character covers columns 19 and 20. A cut at 20 columns would keep its first
        // half and lose the second, so both halves have to go.
        putWide(alt, 19, 1, 0x4E2D);
        putText(alt, 21, 1, "tail");

        ASSERT_TRUE(resizeTo(t, 20, 5).ok());
        // The wide character whose second half would be cut goes too.
        EXPECT_EQ(screenText(alt)[1], "0123456789abcdefghi");
        // The columns cut off do not come back. Five rows in total show that the alternate screen
        // neither wrapped the long row nor put anything into history.
        ASSERT_TRUE(resizeTo(t, 40, 5).ok());
        EXPECT_EQ(screenText(alt)[1], "0123456789abcdefghi");
        EXPECT_EQ(alt.pages.total_rows, 5u);
        expectSound(*t);

        ASSERT_TRUE(t->switchScreenMode(Switch::mode_1049, false).ok());
        // The primary did follow wraparound: reflowed to 20 columns and back, the 30 characters
        // are whole again. Without it they were cut to 20 while the alternate screen was showing.
        EXPECT_EQ(screenText(t.screen())[0], wraparound ? line : line.substr(0, 20));
        expectSound(*t);
    }
}

TEST(TerminalResize, AlternateThatCannotFollowIsDroppedOrReplaced) {
    struct Case {
        const char *name;
        bool alternate_active;
        bool replacement_fails;
        ScreenKey active;
        bool alternate_present;
        size_t replacement_failed_lines;
    };
    const Case cases[] = {
        {"inactive: dropped", false, false, ScreenKey::primary, false, 0},
        {"active: replaced", true, false, ScreenKey::alternate, true, 0},
        {"active, no memory for a new one: primary", true, true, ScreenKey::primary, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The primary's pages are wide enough to widen in place; the
        // alternate's page is larger than a pooled block, so widening it
        // asks for memory, which is refused.
        TestTerminal t(100, 6);
        t->setModeBit(mode_bit::kWraparound, false);
        // Narrowing in place leaves the primary's page with its capacity of 100 columns, so the
        // way back to 100 asks for no page and the refusal below falls on the alternate.
        ASSERT_TRUE(resizeTo(t, 80, 6).ok());
        ASSERT_TRUE(t->switchScreenMode(Switch::mode_1047, true).ok());
        // Good only until the resize below, which drops or replaces this screen. After it the
        // alternate is looked up again through its key.
        Screen *old_alt = &t.screen();
        ASSERT_TRUE(
            old_alt->increaseCapacity(old_alt->pages.first, terminal::PageList::Dimension::styles)
                .ok());
        ASSERT_TRUE(old_alt->pages.first->non_standard);
        // A charset slot other than the usual one, so that a replacement which did not take over
        // the old screen's charset would be noticed. The open hyperlink gives the old screen one
        // more thing to give back when it goes.
        old_alt->charset.gl = terminal::charsets::Slot::g3;
        ASSERT_TRUE(old_alt->startHyperlink("https://example.test", std::nullopt).ok());
        if (!c.alternate_active) {
            ASSERT_TRUE(t->switchScreenMode(Switch::mode_1047, false).ok());
        }
        putText(*t->screens.get(ScreenKey::primary), 0, 0, "kept");

        test_support::LogCapture log;
        // Refusing from the first allocation on also denies pages to the replacement, so the
        // terminal falls back to the primary. Refusing only the first stops the widening but lets
        // the new screen be made.
        if (c.replacement_fails)
            t.pages.failFrom(1);
        else
            t.pages.failNth(1);
        const auto st = resizeTo(t, 100, 6);
        t.pages.never();
        // Losing the alternate screen is logged but is no failure of the resize: the terminal has
        // its new size in all three cases.
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(log.count("terminal",
                            "alternate screen resize failed, replacing it err=error.OutOfMemory"),
                  1u);
        EXPECT_EQ(log.count("terminal", "alternate screen replacement failed, falling back to "
                                        "primary err=error.OutOfMemory"),
                  c.replacement_failed_lines);
        EXPECT_EQ(t->screens.active_key, c.active);
        EXPECT_EQ(t->screens.get(ScreenKey::alternate) != nullptr, c.alternate_present);
        EXPECT_EQ(t->screens.generation[1], 1u);
        if (Screen *alt = t->screens.get(ScreenKey::alternate)) {
            EXPECT_EQ(alt->charset.gl, terminal::charsets::Slot::g3);
            EXPECT_EQ(alt->pages.cols, 100);
            EXPECT_TRUE(alt->no_scrollback);
        }
        EXPECT_EQ(screenText(*t->screens.get(ScreenKey::primary))[0], "kept");
        EXPECT_EQ(t->cols, 100);
        expectSound(*t);

        // A later switch makes a fresh alternate screen of the new size.
        ASSERT_TRUE(t->switchScreenMode(Switch::mode_1047, true).ok());
        EXPECT_EQ(t.screen().pages.cols, 100);
        expectSound(*t);
    }
}

// A terminal whose resize touches everything a resize carries: styled and
// hyperlinked history, a wrapped prompt, a saved cursor, a styled cursor
// with a hyperlink, and an alternate screen with its own styled cursor.
void furnish(TestTerminal &t, int lines) {
    // The tests that use this call it at 60 columns, where the history lines fit on one row and
    // the prompt, 2 + 67 = 69 cells, wraps with 9 on its second row.
    Screen &s = t.screen();
    for (int i = 0; i < lines; ++i) {
        s.cursor.style = styleNumber(static_cast<uint32_t>(i % 7));
        ASSERT_TRUE(s.manualStyleUpdate().ok());
        if (i % 5 == 0) {
            const std::string uri = "https://example.test/" + std::to_string(i);
            ASSERT_TRUE(s.startHyperlink(uri, std::nullopt).ok());
        }
        if (i % 5 == 2) s.endHyperlink();
        printLine(t, std::string(static_cast<size_t>(i % 53), char('a' + i % 26)) + "|" +
                         std::to_string(i));
    }
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_1049, true).ok());
    t.screen().cursor.style = styleNumber(3);
    ASSERT_TRUE(t.screen().manualStyleUpdate().ok());
    printLine(t, "alternate");
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_1049, false).ok());
    ASSERT_TRUE(t->semanticPrompt(osc133('A')).ok());
    // The style and link set here are the ones the cursor holds when the resize starts.
    // FailedReflowKeepsTheListsWidth compares against styleNumber(5), so the two must be changed
    // together.
    s.cursor.style = styleNumber(5);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    ASSERT_TRUE(s.startHyperlink("https://example.test/prompt", "p").ok());
    printLine(t, "$ " + std::string(t->cols + 7u, 'q'), false);
    ASSERT_TRUE(t->semanticPrompt(osc133('B')).ok());
    t->saveCursor();
    t->flags.setPromptRedraw(0);
}

TEST(TerminalResize, EveryAllocationOfOneResizeCanFail) {
    // Widening reflows the primary into more pages than it had; each refused
    // allocation must leave a sound terminal whose size is its lists' size.
    const int lines = test_support::scaled(1500, 2);
    bool reached_new_width = false;
    for (const bool pages : {true, false}) {
        // One refusal lets later allocations succeed, which exercises recovery by another way;
        // refusing everything from n on also denies memory to that recovery.
        for (const bool sticky : {false, true}) {
            uint64_t n = 1;
            // Page allocations are few and each may fall mid-reflow: try
            // every one; slow builds step over general allocations.
            for (;; n += pages || !test_support::kSlowBuild ? 1 : 3) {
                SCOPED_TRACE(testing::Message() << (pages ? "page" : "general") << " allocation "
                                                << n << (sticky ? " on" : ""));
                auto t = std::make_unique<TestTerminal>(60, 12, unlimitedScrollback);
                furnish(*t, lines);
                // A failed ASSERT in furnish ends only furnish, so the test has to stop here by
                // itself.
                if (HasFatalFailure()) return;
                test_support::FailingAllocator &a = pages ? t->pages : t->alloc;
                if (sticky)
                    a.failFrom(n);
                else
                    a.failNth(n);
                const auto st = resizeTo(*t, 150, 9);
                const bool refused = a.refused() > 0;
                a.never();
                Terminal &term = **t;
                const auto &primary = term.screens.slots[0]->pages;
                // Holds for success and failure alike: a reflow that stops half way may leave the
                // list at the new width, and the terminal must then report that width.
                EXPECT_EQ(term.cols, primary.cols);
                EXPECT_EQ(term.rows, primary.rows);
                expectSound(term);
                if (!st.ok()) {
                    // A resize may fail only because memory was refused. The reverse does not
                    // hold, since some refusals are survived, such as one that only costs the
                    // alternate screen.
                    EXPECT_TRUE(refused);
                    reached_new_width |= term.cols == 150;
                }
                // Whatever happened, the terminal goes on working.
                printLine(*t, "after");
                ASSERT_TRUE(resizeTo(*t, 60, 12).ok());
                expectSound(term);
                // Nothing was refused, so n has passed the last allocation of the resize and this
                // combination is done.
                if (!refused) break;
            }
            // The first allocation at least was refused, so the resize really does draw on this
            // allocator.
            EXPECT_GT(n, 1u);
        }
    }
    // Some refusal fell in the middle of the reflow.
    EXPECT_TRUE(reached_new_width);
}

TEST(TerminalResize, FailedReflowKeepsTheListsWidth) {
    // The reflow runs out of pages half way: the list has the new width and
    // the rows written so far, and so has the terminal; the cursor's style
    // and hyperlink are references of the page it is in now.
    const int lines = test_support::scaled(1500, 2);
    bool found = false;
    // Searches for the first page refusal that falls in the reflow and does not assume which one
    // it is. If n passes the last page allocation without a match, the ASSERT below ends the loop.
    for (uint64_t n = 1; !found; ++n) {
        SCOPED_TRACE(testing::Message() << "page allocation " << n);
        auto t = std::make_unique<TestTerminal>(60, 12, unlimitedScrollback);
        furnish(*t, lines);
        if (HasFatalFailure()) return;
        Terminal &term = **t;
        t->pages.failNth(n);
        const auto st = resizeTo(*t, 150, 9);
        const bool refused = t->pages.refused() > 0;
        t->pages.never();
        ASSERT_TRUE(refused) << "no refusal left the list at the new width";
        if (st.ok() || term.cols != 150) continue;
        found = true;
        EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
        const auto &primary = term.screens.slots[0]->pages;
        EXPECT_EQ(primary.cols, 150);
        EXPECT_EQ(term.rows, primary.rows);
        // Although the resize reports an error, everything that depends on the width has followed
        // the list: tab stops, scrolling region and the alternate screen.
        EXPECT_EQ(term.tabstops.cols, 150u);
        EXPECT_EQ(term.scrolling_region, term.fullRegion());
        EXPECT_EQ(term.screens.get(ScreenKey::alternate)->pages.cols, 150);
        // Pixel size and synchronized output are as they were.
        EXPECT_EQ(term.width_px, 0u);
        const Screen &s = term.activeScreen();
        // Both halves are checked: the value that furnish set, and a non-zero id, which shows that
        // the cursor still holds an entry in a page's store. The same goes for the hyperlink.
        EXPECT_TRUE(s.cursor.style == styleNumber(5));
        EXPECT_NE(s.cursor.style_id, 0);
        ASSERT_NE(s.cursor.hyperlink, nullptr);
        EXPECT_NE(s.cursor.hyperlink_id, 0);
        expectSound(term);
    }
}

TEST(TerminalResize, AlternatingResizesKeepEveryCountExact) {
    // Rows removed below the cursor renew a page's serial without rebuilding
    // it; widths rebuild pages. Either way the cursor's references stay
    // exactly counted and memory does not creep.
    auto t = unlimited(80, 24);
    for (int i = 0; i < 300; ++i)
        printLine(t, std::string(static_cast<size_t>(i % 130), 'w') + std::to_string(i));
    Screen &s = t.screen();
    // Row 6 stays on the screen at each height used below, the smallest being 14, and the erased
    // rows under it can be dropped without moving anything into history. Its own row is emptied
    // too, so that it holds just "styled" in the end.
    s.cursorAbsolute(10, 6);
    t->eraseDisplay(terminal::EraseDisplayMode::below, false);
    t->eraseLine(terminal::EraseLineMode::complete, false);
    s.cursor.style = styleNumber(9);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    ASSERT_TRUE(s.startHyperlink("https://example.test/cursor", std::nullopt).ok());
    putText(s, 0, 6, "styled");
    // The cycle changes height alone, width alone, and height again, and ends at 80x24 where it
    // began. Block counts can therefore be compared between rounds of the same size.
    const Terminal::ResizeOptions sizes[] = {
        {0, 0, false, 80, 19}, {0, 0, false, 120, 19}, {0, 0, false, 120, 24},
        {0, 0, false, 80, 24}, {0, 0, false, 80, 14},  {0, 0, false, 80, 24},
    };
    const int rounds = test_support::scaled(1000, 20);
    int64_t blocks = 0, pages = 0;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(testing::Message() << "resize " << i);
        ASSERT_TRUE(t->resize(t.alloc.handle(), sizes[i % std::size(sizes)]).ok());
        const auto problems = test_support::terminalIntegrity(*t);
        ASSERT_TRUE(problems.empty()) << test_support::describe(problems);
        ASSERT_TRUE(s.cursor.style == styleNumber(9));
        ASSERT_NE(s.cursor.hyperlink_id, 0);
        // The baseline is taken after one full cycle, when each size has been used once. A full
        // run of 1,000 ends on entry 999 % 6 = 3, which is 80x24 as well, so the counts at the end
        // are for the same size.
        if (i == static_cast<int>(std::size(sizes)) - 1) {
            blocks = t.alloc.liveBlocks();
            pages = t.pages.liveBlocks();
        }
    }
    // With fewer rounds than one cycle no baseline was recorded, and the counts would be compared
    // with zero.
    if (rounds >= static_cast<int>(std::size(sizes))) {
        EXPECT_EQ(t.alloc.liveBlocks(), blocks);
        EXPECT_LE(t.pages.liveBlocks(), pages + 1);
    }
    EXPECT_EQ(cursorRowText(s), "styled");
}

TEST(TerminalResize, RandomResizesAndSwitchesBetweenRandomOperations) {
    const uint32_t seeds = test_support::scaled(10u, 5u);
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // Starting sizes grow with the seed, from 27x5 for seed 1 to 90x14 for seed 10. Odd seeds
        // have no byte limit on history; even ones keep the default and so prune as well.
        auto t = std::make_unique<TestTerminal>(static_cast<uint16_t>(20 + seed * 7),
                                                static_cast<uint16_t>(4 + seed), [&](auto &o) {
                                                    if (seed % 2) o.max_scrollback_bytes.reset();
                                                });
        SeededChooser c(seed);
        const int steps = test_support::scaled(1200, 6);
        for (int step = 0; step < steps; ++step) {
            if (step % 40 == 0) test_support::randomMemoryPressure(*t, c);
            Terminal &term = **t;
            // Three values in twenty choose a resize, a screen switch or a prompt mark. The other
            // seventeen run an ordinary random operation, so that there is content between
            // resizes.
            const uint32_t what = c.below(20);
            if (what == 0) {
                term.setModeBit(mode_bit::kWraparound, c.below(4) != 0);
                term.flags.setCursorAnchored(c.below(3) != 0);
                term.flags.setPromptRedraw(static_cast<uint8_t>(c.below(3)));
                // Seven times in eight the width is at most 140, else up to 700, so very wide
                // screens turn up without slowing each run. The 1 added keeps both sides from
                // being 0, which a resize refuses.
                const uint16_t cols = static_cast<uint16_t>(1 + c.below(c.below(8) ? 140 : 700));
                const uint16_t rows = static_cast<uint16_t>(1 + c.below(40));
                (void)term.resize(t->alloc.handle(),
                                  {1 + c.below(20), 1 + c.below(40), c.below(2) == 0, cols, rows});
                // The result of the resize is ignored, as memory may be short, but terminal and
                // primary list must agree on the width either way.
                EXPECT_EQ(term.cols, term.screens.slots[0]->pages.cols);
            } else if (what == 1) {
                (void)term.switchScreenMode(static_cast<Switch>(c.below(3)), c.below(2) == 0);
            } else if (what == 2) {
                // The array also holds the closing NUL. below(4) picks from the four letters only,
                // as osc133 needs a letter that it knows.
                const char letters[] = "ABCD";
                (void)term.semanticPrompt(osc133(letters[c.below(4)]));
            } else {
                test_support::randomTerminalOperation(*t, c);
            }
            const auto problems = test_support::terminalIntegrity(term);
            ASSERT_TRUE(problems.empty()) << "step " << step << " operation " << what << "\n"
                                          << test_support::describe(problems);
        }
        // The terminal must let go of its memory before the counts are read; the block counters
        // outlive it in the test object, so anything still live now was leaked.
        t->release();
        EXPECT_EQ(t->alloc.liveBlocks(), 0);
        EXPECT_EQ(t->pages.liveBlocks(), 0);
    }
}

} // namespace

} // namespace resize_test
