// ICH, DCH, EL and ED: what moves and what is blanked within the margins,
// wide characters at edit boundaries, character protection under the ISO
// and DEC modes, the complete erase that keeps a shell's prompt in the
// scrollback, and the scrollback forms of ED.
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

namespace erase_test {

using terminal::EraseDisplayMode;
using terminal::EraseLineMode;
using terminal::Screen;
using terminal::ScrollingRegion;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;
using test_support::expectSound;
using test_support::historyText;
using test_support::putText;
using test_support::putWide;
using test_support::screenText;
using test_support::TestTerminal;
using Rows = std::vector<std::string>;

namespace {

// U+4E2D, a character two columns wide. The expected rows below spell it as 中, which stands for
// two cells.
constexpr uint32_t kHan = 0x4E2D;

// One row with the page that holds it. The members refer into page memory, so the tests call rowAt
// again after an edit instead of relying on an older At.
struct At {
    Page &page;
    Row *row;
    Cell *cells;
};
// Takes a row counted from the top of the active area and turns it, through a pin, into a row of
// the page that holds it; pin->y counts from the top of that page. The pin is used without a
// check, so y must lie on the screen.
At rowAt(Screen &s, uint16_t y) {
    auto pin = s.pages.pin({Tag::active, {0, y}});
    Page &p = pin->node->restore();
    Row *row = p.getRow(pin->y);
    return {p, row, p.getCells(row)};
}

// Gives one character per cell: '.' narrow, 'W' wide, '>' spacer tail, '<' spacer head. The enum
// value indexes the literal, so the literal must keep the order of Cell::Wide. A whole wide
// character reads "W>"; either sign without the other is half a character.
std::string widths(Screen &s, uint16_t y) {
    At at = rowAt(s, y);
    std::string out;
    for (uint16_t x = 0; x < at.page.size.cols; ++x)
        out += ".W><"[static_cast<int>(at.cells[x].wide())];
    return out;
}

// Resets the byte limit on the scrollback, so tests that read the history find the rows they
// pushed there instead of losing them to the recycling of old pages.
TestTerminal unlimited(uint16_t cols, uint16_t rows) {
    return TestTerminal(cols, rows, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
}

// x is the cursor's column on row 1, and row is the text expected there afterwards. Trailing
// blanks are not part of the text: "abc" stands for three letters and seven blank cells.
struct CharCase {
    const char *name;
    bool insert;
    uint16_t n;
    ScrollingRegion region;
    uint16_t x;
    std::string row;
};

TEST(CharacterEdits, InsertAndDeleteWithinTheMargins) {
    // The fields are top, bottom, left and right, counted from 0 and inclusive, so these margins
    // let columns 2 to 7 move and hold 0, 1, 8 and 9 still.
    const ScrollingRegion full{0, 2, 0, 9}, margins{0, 2, 2, 7};
    // With margins 2 to 7 and the cursor at column 3, ICH 2 moves d, e and f to columns 5 to 7,
    // drops g and h, and leaves i and j in place: "abc  defij". DCH 2 there removes d and e, pulls
    // f, g and h to columns 3 to 5, and blanks 6 and 7: "abcfgh  ij".
    const CharCase cases[] = {
        {"ICH", true, 2, full, 3, "abc  defgh"},
        {"ICH past the right edge blanks the rest", true, 20, full, 3, "abc"},
        {"ICH within margins loses what passes the right margin", true, 2, margins, 3,
         "abc  defij"},
        {"ICH left of the left margin", true, 2, margins, 1, "abcdefghij"},
        {"ICH right of the right margin", true, 2, margins, 8, "abcdefghij"},
        {"DCH", false, 2, full, 3, "abcfghij"},
        {"DCH past the right edge", false, 20, full, 3, "abc"},
        {"DCH within margins", false, 2, margins, 3, "abcfgh  ij"},
        {"DCH left of the left margin", false, 2, margins, 1, "abcdefghij"},
        {"DCH right of the right margin", false, 2, margins, 9, "abcdefghij"},
        {"DCH of 0", false, 0, full, 3, "abcdefghij"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestTerminal t(10, 3);
        Screen &s = t.screen();
        putText(s, 0, 1, "abcdefghij");
        t->scrolling_region = tc.region;
        s.cursorAbsolute(tc.x, 1);
        // Set by hand so that the check below can tell an edit that clears the flag from one that
        // returns early.
        s.cursor.pending_wrap = true;
        if (tc.insert)
            t->insertBlanks(tc.n);
        else
            t->deleteChars(tc.n);
        EXPECT_EQ(screenText(s)[1], tc.row);
        EXPECT_EQ(s.cursor.x, tc.x);
        // ICH always ends pending wrap; DCH only when it acts.
        const bool acted = tc.n != 0 && tc.x >= tc.region.left && tc.x <= tc.region.right;
        // The flag survives in just three of the cases: DCH on either side of the margins and DCH
        // of 0.
        EXPECT_EQ(s.cursor.pending_wrap, !tc.insert && !acted);
        expectSound(*t);
    }
}

// Cells travel with their extra code points and hyperlinks, which the page
// keys by cell.
TEST(CharacterEdits, CellsKeepTheirGraphemesAndHyperlinks) {
    for (const bool insert : {true, false}) {
        SCOPED_TRACE(insert ? "ICH" : "DCH");
        TestTerminal t(10, 3);
        Screen &s = t.screen();
        putText(s, 0, 1, "abcdefghij");
        // The extra code point and the link both go to the cell under the cursor, so the cursor
        // must stand on "f" until both are attached.
        s.cursorAbsolute(5, 1);
        ASSERT_TRUE(s.appendGrapheme(s.cursor.page_cell, 0x301).ok());
        ASSERT_TRUE(s.startHyperlink("https://example.com/f", std::nullopt).ok());
        ASSERT_TRUE(s.cursorSetHyperlink().ok());
        // Ends the cursor's own link, so that during the edit the link belongs to the cell at
        // column 5 and not to the cursor too.
        s.endHyperlink();
        s.cursorAbsolute(2, 1);
        if (insert)
            t->insertBlanks(2);
        else
            t->deleteChars(2);
        // "f" starts at column 5 and the edit is at column 2: ICH 2 takes it to 5 + 2 = 7, DCH 2
        // to 5 - 2 = 3.
        const uint16_t moved = insert ? 7 : 3;
        At at = rowAt(s, 1);
        const Cell *c = &at.cells[moved];
        EXPECT_EQ(c->codepoint(), 'f');
        ASSERT_TRUE(c->hasGrapheme());
        EXPECT_EQ(std::vector<uint32_t>(at.page.lookupGrapheme(c)->begin(),
                                        at.page.lookupGrapheme(c)->end()),
                  std::vector<uint32_t>{0x301});
        ASSERT_TRUE(at.page.lookupHyperlink(c));
        EXPECT_EQ(at.page.hyperlinkUri(*at.page.lookupHyperlink(c)), "https://example.com/f");
        // Exactly one entry in each map means that the old cell's key was given up when the new
        // one was made. A copy that left the old key behind would count 2.
        EXPECT_EQ(at.page.grapheme_map.count(at.page.memory), 1u);
        EXPECT_EQ(at.page.hyperlink_map.count(at.page.memory), 1u);
        expectSound(*t);
    }
}

// An edit may not leave half of a wide character. In the first case the character covers columns 2
// and 3 and the cursor is on 3: both halves are blanked, then one more blank goes in, giving "ab",
// three blanks and "efghi". In the fifth, DCH removes columns 2 to 4 and so the left half at 4;
// the half at 5 becomes a blank and moves to column 2: "ab ghij".
TEST(CharacterEdits, WideCharactersAtEditBoundaries) {
    struct Case {
        const char *name;
        bool insert;
        uint16_t wide_x, x, n;
        std::string row, widths;
    } cases[] = {
        {"ICH on a spacer blanks the whole character first", true, 2, 3, 1, "ab   efghi",
         ".........."},
        {"ICH blanks a wide character whose spacer would pass the margin", true, 8, 0, 1,
         " abcdefgh", ".........."},
        {"ICH moves a wide character that fits", true, 4, 0, 1, " abcd中ghi", ".....W>..."},
        {"DCH whose boundary falls inside a wide character", false, 4, 5, 1, "abcd ghij",
         ".........."},
        {"DCH whose end falls inside a wide character", false, 4, 2, 3, "ab ghij", ".........."},
        {"DCH that removes a wide character whole", false, 4, 4, 2, "abcdghij", ".........."},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestTerminal t(10, 3);
        Screen &s = t.screen();
        putText(s, 0, 1, "abcdefghij");
        putWide(s, tc.wide_x, 1, kHan);
        s.cursorAbsolute(tc.x, 1);
        if (tc.insert)
            t->insertBlanks(tc.n);
        else
            t->deleteChars(tc.n);
        EXPECT_EQ(screenText(s)[1], tc.row);
        // The text has no sign for a spacer: " abcd中ghi" is nine characters for ten cells. The
        // widths show whether a half was left behind.
        EXPECT_EQ(widths(s, 1), tc.widths);
        expectSound(*t);
    }
}

// Row 0 of a screen continues a row whose wide character wrapped: the row
// above, if any, ends in a spacer head. Editing at columns 0 and 1 must find
// that row in the scrollback, or do without it.
TEST(CharacterEdits, WrapContinuationAtTheTopOfTheScreen) {
    for (const bool history : {false, true}) {
        for (const bool insert : {false, true}) {
            for (const uint16_t x : {0, 1}) {
                SCOPED_TRACE(std::string(history ? "with" : "without") + " history, " +
                             (insert ? "ICH" : "DCH") + " at column " + std::to_string(x));
                TestTerminal t = unlimited(10, 3);
                Screen &s = t.screen();
                if (history) {
                    // Makes the row that will end up above the screen: its last cell is a spacer
                    // head and it soft-wraps into the next row, as when a wide character did not
                    // fit in column 9.
                    At top = rowAt(s, 0);
                    top.cells[9].setWide(Cell::Wide::spacer_head);
                    top.row->setWrap(true);
                    // The cell was written directly and not through the terminal, so the row's
                    // blank mark has to be taken off by hand.
                    top.row->setKnownBlank(false);
                    // An index scrolls when the cursor is on the bottom row, so the cursor goes to
                    // row 2 first; the prepared row then becomes the single row of history.
                    s.cursorAbsolute(0, 2);
                    ASSERT_TRUE(t->index().ok());
                    ASSERT_EQ(historyText(s).size(), 1u);
                }
                // Written after the scroll, so that it lands in the row that is now at the top, on
                // columns 0 and 1.
                putWide(s, 0, 0, kHan);
                putText(s, 2, 0, "xyz");
                // Set in the runs without history too, where the flag claims a row above that does
                // not exist.
                rowAt(s, 0).row->setWrapContinuation(true);
                s.cursorAbsolute(x, 0);
                if (insert)
                    t->insertBlanks(1);
                else
                    t->deleteChars(1);
                // Both deletions break up the character on columns 0 and 1: at column 0 the
                // deleted cell is its left half, at column 1 its right half.
                if (history && !insert) {
                    // The spacer head above lost the character it stood for.
                    auto above = s.pages.pin({Tag::history, {9, 0}});
                    const Page &p = above->node->restore();
                    EXPECT_EQ(p.getCells(p.getRow(above->y))[9].wide(), Cell::Wide::narrow);
                }
                // The row holds at most one wide character, so finding both signs or neither
                // proves that no half is left.
                EXPECT_EQ(widths(s, 0).find('>') == std::string::npos,
                          widths(s, 0).find('W') == std::string::npos);
                expectSound(*t);
            }
        }
    }
}

// The row before each erase is "abcd中ghij" with the wide character on columns 4 and 5. The
// cursor's cell is part of the range in both directions, and a range that touches one half takes
// the other: right from 5 also blanks 4, leaving "abcd", and left from 4 also blanks 5, giving six
// blanks before "ghij".
TEST(EraseLine, RangesAndWideCharacters) {
    struct Case {
        const char *name;
        EraseLineMode mode;
        uint16_t x;
        std::string row;
    } cases[] = {
        {"right", EraseLineMode::right, 6, "abcd中"},
        {"right from the right half of a wide character", EraseLineMode::right, 5, "abcd"},
        {"left", EraseLineMode::left, 2, "   d中ghij"},
        {"left from the left half of a wide character", EraseLineMode::left, 4, "      ghij"},
        {"complete", EraseLineMode::complete, 3, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestTerminal t(10, 3);
        Screen &s = t.screen();
        putText(s, 0, 1, "abcdefghij");
        putWide(s, 4, 1, kHan);
        // Margins do not limit erasing.
        t->scrolling_region = {0, 2, 3, 6};
        s.cursorAbsolute(tc.x, 1);
        s.cursor.pending_wrap = true;
        t->eraseLine(tc.mode, false);
        EXPECT_EQ(screenText(s)[1], tc.row);
        EXPECT_FALSE(s.cursor.pending_wrap);
        EXPECT_EQ(widths(s, 1).find('>') == std::string::npos,
                  widths(s, 1).find('W') == std::string::npos);
        expectSound(*t);
    }
}

// Row 0 wraps into row 1 with a spacer head in column 9. From column 3, right and complete reach
// that cell, so the spacer head goes and the wrap flags of both rows are cleared together. Left
// stops at column 3, and all three marks must stay.
TEST(EraseLine, RightAndCompleteUndoTheSoftWrap) {
    for (const auto mode : {EraseLineMode::right, EraseLineMode::complete, EraseLineMode::left}) {
        TestTerminal t(10, 3);
        Screen &s = t.screen();
        putText(s, 0, 0, "abcdefghi");
        At top = rowAt(s, 0);
        top.cells[9].setWide(Cell::Wide::spacer_head);
        top.row->setWrap(true);
        rowAt(s, 1).row->setWrapContinuation(true);
        s.cursorAbsolute(3, 0);
        t->eraseLine(mode, false);
        const bool unwrapped = mode != EraseLineMode::left;
        EXPECT_EQ(rowAt(s, 0).row->wrap(), !unwrapped);
        EXPECT_EQ(rowAt(s, 1).row->wrapContinuation(), !unwrapped);
        EXPECT_EQ(rowAt(s, 0).cells[9].wide() == Cell::Wide::spacer_head, !unwrapped);
    }
}

// A mode that has a name is logged by name, as 4 is, and one without by its number, as 7 is.
// Pending wrap must stay set as well, although the working modes clear it.
TEST(EraseLine, UnimplementedModesAreLoggedAndChangeNothing) {
    struct Case {
        uint8_t mode;
        const char *message;
    } cases[] = {
        {4, "unimplemented erase line mode: right_unless_pending_wrap"},
        {7, "unimplemented erase line mode: 7"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.message);
        test_support::LogCapture log;
        TestTerminal t(10, 3);
        Screen &s = t.screen();
        putText(s, 0, 1, "abcdefghij");
        s.cursorAbsolute(3, 1);
        s.cursor.pending_wrap = true;
        t->eraseLine(static_cast<EraseLineMode>(tc.mode), false);
        EXPECT_EQ(screenText(s)[1], "abcdefghij");
        EXPECT_TRUE(s.cursor.pending_wrap);
        EXPECT_EQ(log.count("terminal", tc.message), 1u);
    }
}

// Row 1 reads "aPbPc" with both P cells protected.
TEST(Erase, ProtectionUnderIsoAndDec) {
    struct Case {
        const char *name;
        Screen::ProtectedMode mode;
        bool selective;
        bool spared;
    } cases[] = {
        {"no protection", Screen::ProtectedMode::off, false, false},
        {"selective erase always spares", Screen::ProtectedMode::off, true, true},
        {"ISO spares in every erase", Screen::ProtectedMode::iso, false, true},
        {"DEC does not spare in a plain erase", Screen::ProtectedMode::dec, false, false},
        {"DEC spares in a selective erase", Screen::ProtectedMode::dec, true, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Four erases that each cover the whole of row 1: the complete line, right from column 0,
        // the complete display, and below from row 0.
        for (int form = 0; form < 4; ++form) {
            TestTerminal t(10, 3);
            Screen &s = t.screen();
            putText(s, 0, 1, "a b c");
            // Cells written while the cursor's flag is set become protected, so it is on for the
            // two P cells and off again before the erase.
            s.cursor.protected_ = true;
            putText(s, 1, 1, "P");
            putText(s, 3, 1, "P");
            s.cursor.protected_ = false;
            s.protected_mode = tc.mode;
            s.cursorAbsolute(0, 1);
            switch (form) {
            case 0:
                t->eraseLine(EraseLineMode::complete, tc.selective);
                break;
            case 1:
                t->eraseLine(EraseLineMode::right, tc.selective);
                break;
            case 2:
                t->eraseDisplay(EraseDisplayMode::complete, tc.selective);
                break;
            default:
                // Started a row higher, so that row 1 is erased as a full row below the cursor and
                // not as the cursor's own row.
                s.cursorAbsolute(0, 0);
                t->eraseDisplay(EraseDisplayMode::below, tc.selective);
                break;
            }
            // The letters at columns 0, 2 and 4 go in every case; a spared P stays at its own
            // column, 1 or 3, because an erase moves nothing.
            EXPECT_EQ(screenText(s)[1], tc.spared ? " P P" : "") << "form " << form;
            expectSound(*t);
        }
    }
}

// Both erases include the cursor's cell. Below from column 3 of row 1 keeps columns 0 to 2, "abc",
// and blanks rows 2 and 3; above from column 3 of row 2 blanks columns 0 to 3, leaving "efghij" at
// column 4, and keeps row 3.
TEST(EraseDisplay, BelowAndAbove) {
    TestTerminal t(10, 4);
    Screen &s = t.screen();
    for (uint16_t y = 0; y < 4; ++y)
        putText(s, 0, y, "abcdefghij");
    s.cursorAbsolute(3, 1);
    t->eraseDisplay(EraseDisplayMode::below, false);
    EXPECT_EQ(screenText(s), (Rows{"abcdefghij", "abc", "", ""}));
    for (uint16_t y = 0; y < 4; ++y)
        putText(s, 0, y, "abcdefghij");
    s.cursorAbsolute(3, 2);
    t->eraseDisplay(EraseDisplayMode::above, false);
    EXPECT_EQ(screenText(s), (Rows{"", "", "    efghij", "abcdefghij"}));
    EXPECT_EQ(s.cursor.x, 3);
    EXPECT_EQ(s.cursor.y, 2);
    // Neither partial erase raises this flag; the complete erase does, as the next test checks.
    EXPECT_FALSE(t->flags.screenCleared());
    expectSound(*t);
}

// A shell that marks its prompts expects a cleared screen to keep its prompt
// in the scrollback: ED 2 on the primary screen pushes the content into the
// scrollback first when the lowest row with text or a prompt mark is a
// prompt row.
TEST(EraseDisplay, CompleteAtAPromptKeepsTheContentInTheScrollback) {
    // The screen ends up blank in every case, so pushed, checked through the history, is what
    // tells the cases apart. With "more" on row 3 the lowest row with text is no prompt, and
    // nothing is saved even though row 2 is marked.
    struct Case {
        const char *name;
        bool prompts_seen;
        bool alternate;
        Row::SemanticPrompt mark; // of row 2
        bool output_below;        // row 3 holds unmarked text
        bool pushed;
    } cases[] = {
        {"prompt row", true, false, Row::SemanticPrompt::prompt, false, true},
        {"prompt continuation row", true, false, Row::SemanticPrompt::prompt_continuation, false,
         true},
        {"output after the prompt", true, false, Row::SemanticPrompt::prompt, true, false},
        {"no prompt marks seen", false, false, Row::SemanticPrompt::prompt, false, false},
        {"alternate screen", true, true, Row::SemanticPrompt::prompt, false, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestTerminal t = unlimited(10, 5);
        if (tc.alternate) {
            // An alternate screen as a switch to it makes one.
            Screen::Options o;
            o.max_scrollback_bytes = 0;
            o.cols = 10;
            o.rows = 5;
            auto alt = terminal::ScreenSet::createScreen(t->allocator(), nullptr, o);
            ASSERT_TRUE(alt.ok());
            // The slot, its presence flag, the active pointer and the active key describe one
            // switch and have to agree, so they are set together.
            t->screens.slots[1] = alt.value();
            t->screens.present[1] = true;
            t->screens.active = alt.value();
            t->screens.active_key = terminal::ScreenKey::alternate;
        }
        // Taken after the block above, so that in the alternate case it is the new screen that
        // gets filled and erased.
        Screen &s = t.screen();
        putText(s, 0, 0, "ls");
        putText(s, 0, 1, "file");
        putText(s, 0, 2, "$ ");
        rowAt(s, 2).row->setSemanticPrompt(tc.mark);
        if (tc.output_below) putText(s, 0, 3, "more");
        // Separate from the mark on the row: in the fourth case row 2 is marked but this is false,
        // and nothing is pushed.
        s.semantic_prompts_seen = tc.prompts_seen;
        s.cursorAbsolute(2, 2);
        t->eraseDisplay(EraseDisplayMode::complete, false);
        EXPECT_EQ(screenText(s), (Rows{"", "", "", "", ""}));
        // Three rows go up, those down to the prompt; the blank rows 3 and 4 do not follow. The
        // blank after "$" is trimmed from the text.
        EXPECT_EQ(historyText(s), (tc.pushed ? Rows{"ls", "file", "$"} : Rows{}));
        EXPECT_TRUE(t->flags.screenCleared());
        expectSound(*t);
    }
}

TEST(EraseDisplay, ScrollbackKeepsTheScreenAndTheCursor) {
    TestTerminal t = unlimited(10, 3);
    Screen &s = t.screen();
    auto &images = s.kitty_images;
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1}).ok());
    std::optional<terminal::kitty::graphics_storage::PlacementKey> scrolled;
    // Each turn scrolls one row off the top and writes a letter at the bottom. After six turns the
    // history holds the three blank rows of the start, then a, b and c, while the screen shows d,
    // e and f.
    for (char c = 'a'; c <= 'f'; ++c) {
        s.cursorAbsolute(0, 2);
        ASSERT_TRUE(t->index().ok());
        putText(s, 0, 2, std::string(1, c));
        // A placement on "a" scrolls into the history with it.
        if (c == 'a') scrolled = test_support::place(*t, {.image_id = 1, .y = 2}).value();
    }
    ASSERT_EQ(historyText(s).size(), 6u);
    auto kept = test_support::place(*t, {.image_id = 1, .y = 1});
    ASSERT_TRUE(kept.ok());
    s.cursorAbsolute(4, 1);
    // Read after the last placement is made, so that the difference comes from the erase alone.
    const uint64_t counter = images.change_counter;
    t->eraseDisplay(EraseDisplayMode::scrollback, false);
    EXPECT_EQ(historyText(s), Rows{});
    EXPECT_EQ(screenText(s), (Rows{"d", "e", "f"}));
    EXPECT_EQ(s.cursor.x, 4);
    EXPECT_EQ(s.cursor.y, 1);
    // The history's placement went, its image stayed; the store changed,
    // then the rows did.
    EXPECT_FALSE(images.placements.contains(*scrolled));
    EXPECT_TRUE(images.placements.contains(kept.value()));
    EXPECT_EQ(images.imageCount(), 1u);
    EXPECT_EQ(images.change_counter, counter + 2);
    EXPECT_TRUE(test_support::storeIntegrity(s).empty());
    expectSound(*t);
}

// The text reaches down to row 1, so two rows are pushed and not the full four; the cursor goes
// from row 3 to 3 - 2 = 1 and keeps its column.
TEST(EraseDisplay, ScrollCompletePushesTheScreenIntoTheScrollback) {
    TestTerminal t = unlimited(10, 4);
    Screen &s = t.screen();
    putText(s, 0, 0, "one");
    putText(s, 0, 1, "two");
    s.cursorAbsolute(5, 3);
    s.cursor.pending_wrap = true;
    auto &images = s.kitty_images;
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1}).ok());
    ASSERT_TRUE(test_support::addImage(*t, {.id = 2}).ok());
    auto on_one = test_support::place(*t, {.image_id = 1, .columns = 1, .rows = 1});
    ASSERT_TRUE(on_one.ok());
    t->eraseDisplay(EraseDisplayMode::scroll_complete, false);
    EXPECT_EQ(historyText(s), (Rows{"one", "two"}));
    EXPECT_EQ(screenText(s), (Rows{"", "", "", ""}));
    // The cursor's row was below the text: it moved up with it.
    EXPECT_EQ(s.cursor.x, 5);
    EXPECT_EQ(s.cursor.y, 1);
    EXPECT_FALSE(s.cursor.pending_wrap);
    // The content was scrolled away and not erased in place, so the flag stays down, unlike after
    // a complete erase.
    EXPECT_FALSE(t->flags.screenCleared());
    // The screen was cleared of images: the placement went up with "one",
    // out of sight, and keeps its image; the unplaced image was freed.
    EXPECT_TRUE(images.placements.contains(on_one.value()));
    EXPECT_EQ(images.imageCount(), 1u);
    EXPECT_TRUE(images.images.contains(1));
    expectSound(*t);
}

TEST(EraseDisplay, FailedScrollCompleteFallsBackToComplete) {
    TestTerminal t = unlimited(10, 4);
    Screen &s = t.screen();
    // Fills the last page to its capacity, so that the next row needs a new page and its
    // allocation can be made to fail.
    while (s.pages.last->page.size.rows < s.pages.last->page.capacity.rows)
        (void)s.pages.grow();
    // The growth moved the active area down past the cursor's row, so the cursor has to be brought
    // back onto the screen before anything is written.
    s.cursorReload();
    putText(s, 0, 0, "one");
    putText(s, 0, 3, "two");
    // The growth above already left rows in the history, so the test compares with this count and
    // not with zero.
    const size_t history = historyText(s).size();
    test_support::LogCapture log;
    // Both allocators fail from their first request on, until never() turns that off again before
    // the results are read.
    t.alloc.failFrom(1);
    t.pages.failFrom(1);
    t->eraseDisplay(EraseDisplayMode::scroll_complete, false);
    t.alloc.never();
    t.pages.never();
    EXPECT_EQ(
        log.count("terminal", "scroll clear failed, doing a normal clear err=error.OutOfMemory"),
        1u);
    EXPECT_EQ(screenText(s), (Rows{"", "", "", ""}));
    // The failed scroll must not leave part of the screen in the scrollback. The flag checked next
    // shows that the complete erase ran in its place.
    EXPECT_EQ(historyText(s).size(), history);
    EXPECT_TRUE(t->flags.screenCleared());
    expectSound(*t);
}

} // namespace

} // namespace erase_test
