// Printing one code point at a time: widths, wrap at the edges and margins,
// grapheme clustering and presentation selectors, zero-width attachment,
// charsets and single shifts, insert mode, wide-character halves and the
// cell write's store references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"
#include "terminal/charsets.h"
#include "terminal/terminal.h"

namespace print_test {

using terminal::Screen;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Row;
using test_support::expectSound;
using test_support::TestTerminal;
using Wide = Cell::Wide;
namespace mode_bit = terminal::mode_bit;
namespace charsets = terminal::charsets;

namespace {

// Must match the logged text exactly, since the log is searched for this string.
constexpr std::string_view kNoPrior = "zero-width character with no prior character, ignoring";

// Looks up the page holding an active row counted from 0. The row must exist, because the pin is
// used without a check.
const terminal::page::Page &pageOf(Screen &s, uint16_t y) {
    return s.pages.pin({terminal::point::Tag::active, {0, y}})->node->page;
}
Row *rowAt(Screen &s, uint16_t y) {
    auto pin = s.pages.pin({terminal::point::Tag::active, {0, y}});
    // The pin's y is the row inside its page, which can differ from the active row passed in.
    return pin->node->page.getRow(pin->y);
}
// Takes x before y and counts both from 0, unlike setCursorPos: the cell reached by
// setCursorPos(1, 10) is cellAt(s, 9, 0). The reference is to the live cell, so it shows later
// writes.
Cell &cellAt(Screen &s, uint16_t x, uint16_t y) {
    auto pin = s.pages.pin({terminal::point::Tag::active, {x, y}});
    return *pin->rowAndCell().cell;
}
// The code points of a cluster after its first one, which is stored in the cell itself. An empty
// result means that the cell has no grapheme entry.
std::vector<uint32_t> extras(Screen &s, uint16_t x, uint16_t y) {
    Cell &c = cellAt(s, x, y);
    auto found = pageOf(s, y).lookupGrapheme(&c);
    if (!found) return {};
    return {found->begin(), found->end()};
}

// A failed ASSERT leaves this helper and not the calling test, which goes on with its own checks.
void printAll(TestTerminal &t, std::initializer_list<uint32_t> cps) {
    for (uint32_t c : cps)
        ASSERT_TRUE(t->print(c).ok()) << std::hex << c;
}

// A terminal of 10 columns and 5 rows. Clustering is set explicitly either way, so a test doesn't
// depend on the terminal's default for that mode.
struct Fixture {
    TestTerminal t{10, 5};
    Fixture(bool cluster = false) { t->setModeBit(mode_bit::kGraphemeCluster, cluster); }
    Screen &s() { return t.screen(); }
};

TEST(Charsets, TablesTranslateOnlyTheirCharacters) {
    for (unsigned c = 0; c < 256; ++c) {
        EXPECT_EQ(charsets::british[c], c == 0x23 ? 0xA3u : c) << c;
        // Outside 0x60 to 0x7E the table must be the identity. The samples after the loop pin the
        // two ends of the translated range, the line-drawing strokes and the unchanged character
        // just below it.
        if (c < 0x60 || c > 0x7E) {
            EXPECT_EQ(charsets::dec_special[c], c) << c;
        }
    }
    EXPECT_EQ(charsets::dec_special[0x5F], '_');
    EXPECT_EQ(charsets::dec_special[0x60], 0x25C6);
    EXPECT_EQ(charsets::dec_special[0x71], 0x2500);
    EXPECT_EQ(charsets::dec_special[0x78], 0x2502);
    EXPECT_EQ(charsets::dec_special[0x7E], 0x00B7);
}

TEST(Print, WideAtTheScreenEdgeLeavesASpacerHeadAndWraps) {
    Fixture f;
    // Column 10 is the last one, so a character of width two has a single cell left and must move
    // to the next row.
    f.t->setCursorPos(1, 10);
    printAll(f.t, {0x4E00});
    EXPECT_EQ(cellAt(f.s(), 9, 0).wide(), Wide::spacer_head);
    EXPECT_TRUE(rowAt(f.s(), 0)->wrap());
    EXPECT_TRUE(rowAt(f.s(), 1)->wrapContinuation());
    EXPECT_EQ(cellAt(f.s(), 0, 1).codepoint(), 0x4E00u);
    EXPECT_EQ(cellAt(f.s(), 0, 1).wide(), Wide::wide);
    EXPECT_EQ(cellAt(f.s(), 1, 1).wide(), Wide::spacer_tail);
    // The character starts at column 0 of the next row and takes two cells, which leaves the
    // cursor at 2.
    EXPECT_EQ(f.s().cursor.x, 2);
    EXPECT_EQ(f.s().cursor.y, 1);
    expectSound(*f.t);
}

TEST(Print, WideAtARightMarginLeavesAnEmptyNarrowCellAndNoWrapMarks) {
    Fixture f;
    // Margins count from 0 while the cursor position counts from 1, so position 7 is column 6, the
    // last inside the region.
    f.t->scrolling_region.left = 2;
    f.t->scrolling_region.right = 6;
    f.t->setCursorPos(1, 7);
    printAll(f.t, {0x4E00});
    // The cell left behind is an ordinary empty one. A spacer head belongs to the real screen
    // edge, and rows are marked as wrapped just there.
    EXPECT_EQ(cellAt(f.s(), 6, 0).wide(), Wide::narrow);
    EXPECT_EQ(cellAt(f.s(), 6, 0).codepoint(), 0u);
    EXPECT_FALSE(rowAt(f.s(), 0)->wrap());
    EXPECT_FALSE(rowAt(f.s(), 1)->wrapContinuation());
    // The wrap goes to the left margin, not to column 0: the character takes columns 2 and 3 and
    // the cursor ends at 4.
    EXPECT_EQ(cellAt(f.s(), 2, 1).wide(), Wide::wide);
    EXPECT_EQ(f.s().cursor.x, 4);
    EXPECT_EQ(f.s().cursor.y, 1);
}

TEST(Print, WideAtTheLimitWithoutWraparoundIsDroppedButRemembered) {
    Fixture f;
    f.t->setModeBit(mode_bit::kWraparound, false);
    f.t->setCursorPos(1, 10);
    printAll(f.t, {0x4E00});
    // The cell stays untouched and no wrap is left pending, yet the character is still recorded as
    // the previous one.
    EXPECT_EQ(cellAt(f.s(), 9, 0).raw, 0u);
    EXPECT_EQ(f.s().cursor.x, 9);
    EXPECT_FALSE(f.s().cursor.pending_wrap);
    EXPECT_EQ(f.t->previous_char, 0x4E00u);
}

TEST(Print, WideInAOneColumnRegionBecomesAnEmptyNarrowCell) {
    Fixture f;
    // With both margins at 3 there is no row in the region where two cells would fit, so wrapping
    // wouldn't help. An empty cell is written in place and the neighbour at column 4 must stay as
    // it was.
    f.t->scrolling_region.left = 3;
    f.t->scrolling_region.right = 3;
    f.t->setCursorPos(1, 4);
    printAll(f.t, {0x4E00});
    EXPECT_EQ(cellAt(f.s(), 3, 0).wide(), Wide::narrow);
    EXPECT_EQ(cellAt(f.s(), 3, 0).codepoint(), 0u);
    EXPECT_EQ(cellAt(f.s(), 4, 0).raw, 0u);
    EXPECT_TRUE(f.s().cursor.pending_wrap);
}

TEST(Print, LastColumnSetsPendingWrapThatTheNextCharacterResolves) {
    struct Case {
        bool wraparound;
        uint16_t x, y;
        uint32_t last_cell;
    };
    // With wraparound 'a' stays in the last column and 'b' lands at column 0 of the next row,
    // leaving the cursor at 1,1. Without it 'b' replaces 'a' and the cursor stays at 9,0.
    for (const Case c : {Case{true, 1, 1, 'a'}, Case{false, 9, 0, 'b'}}) {
        Fixture f;
        f.t->setModeBit(mode_bit::kWraparound, c.wraparound);
        f.t->setCursorPos(1, 10);
        printAll(f.t, {'a'});
        // Pending wrap is set in both modes. The mode matters when the next character arrives.
        EXPECT_TRUE(f.s().cursor.pending_wrap);
        EXPECT_EQ(f.s().cursor.x, 9);
        printAll(f.t, {'b'});
        EXPECT_EQ(cellAt(f.s(), 9, 0).codepoint(), c.last_cell) << c.wraparound;
        EXPECT_EQ(f.s().cursor.x, c.x);
        EXPECT_EQ(f.s().cursor.y, c.y);
        EXPECT_EQ(rowAt(f.s(), 0)->wrap(), c.wraparound);
    }
}

TEST(Print, CombiningMarkJoinsTheLetterWithOrWithoutClustering) {
    for (bool cluster : {false, true}) {
        Fixture f(cluster);
        printAll(f.t, {'e', 0x301, 'x'});
        // The mark becomes an extra code point of the letter's cell and takes no column, so 'x'
        // lands in column 1.
        EXPECT_EQ(cellAt(f.s(), 0, 0).codepoint(), uint32_t{'e'});
        EXPECT_EQ(extras(f.s(), 0, 0), std::vector<uint32_t>{0x301}) << cluster;
        EXPECT_EQ(cellAt(f.s(), 1, 0).codepoint(), uint32_t{'x'});
        EXPECT_TRUE(rowAt(f.s(), 0)->grapheme());
        EXPECT_EQ(f.t->previous_char, uint32_t{'x'});
        expectSound(*f.t);
    }
}

TEST(Print, ZeroWidthAtColumnZeroIsIgnoredAndLoggedOnlyWithoutClustering) {
    for (bool cluster : {false, true}) {
        // Created afresh for each mode and before the terminal, so the count covers one print and
        // doesn't carry over.
        test_support::LogCapture log;
        Fixture f(cluster);
        // The start of the second row has no cell to its left, so the mark has nothing to attach
        // to, although there is a row above.
        f.t->setCursorPos(2, 1);
        printAll(f.t, {0x301});
        EXPECT_EQ(cellAt(f.s(), 0, 1).raw, 0u);
        EXPECT_EQ(f.s().cursor.x, 0);
        EXPECT_EQ(log.count("terminal", kNoPrior), cluster ? 0u : 1u);
        EXPECT_FALSE(f.t->previous_char.has_value());
    }
}

TEST(Print, EmojiPresentationSelectorWidensTheHeart) {
    Fixture f(true);
    // The heart starts narrow in column 0 and grows to two cells with the selector, so 'a' goes to
    // column 2. The cursor then stands at 3, and the second selector must not move it.
    printAll(f.t, {0x2764, 0xFE0F, 'a', 0xFE0F});
    EXPECT_EQ(cellAt(f.s(), 0, 0).wide(), Wide::wide);
    EXPECT_EQ(extras(f.s(), 0, 0), std::vector<uint32_t>{0xFE0F});
    EXPECT_EQ(cellAt(f.s(), 1, 0).wide(), Wide::spacer_tail);
    // The selector after a letter is dropped.
    EXPECT_EQ(cellAt(f.s(), 2, 0).codepoint(), uint32_t{'a'});
    EXPECT_TRUE(extras(f.s(), 2, 0).empty());
    EXPECT_EQ(f.s().cursor.x, 3);
    // The dropped selector doesn't replace the previous character.
    EXPECT_EQ(f.t->previous_char, uint32_t{'a'});
    expectSound(*f.t);
}

TEST(Print, EmojiPresentationAtTheLastColumnWrapsTheCluster) {
    Fixture f(true);
    f.t->setCursorPos(1, 10);
    // The heart alone fits the last column and leaves a wrap pending. The selector then makes it
    // two cells wide, so the whole cluster moves to the next row and a spacer head takes its old
    // place.
    printAll(f.t, {0x2764, 0xFE0F});
    EXPECT_EQ(cellAt(f.s(), 9, 0).wide(), Wide::spacer_head);
    EXPECT_TRUE(rowAt(f.s(), 0)->wrap());
    EXPECT_TRUE(rowAt(f.s(), 1)->wrapContinuation());
    EXPECT_EQ(cellAt(f.s(), 0, 1).codepoint(), 0x2764u);
    EXPECT_EQ(cellAt(f.s(), 0, 1).wide(), Wide::wide);
    EXPECT_EQ(extras(f.s(), 0, 1), std::vector<uint32_t>{0xFE0F});
    EXPECT_EQ(cellAt(f.s(), 1, 1).wide(), Wide::spacer_tail);
    EXPECT_EQ(f.s().cursor.x, 2);
    EXPECT_EQ(f.s().cursor.y, 1);
    expectSound(*f.t);
}

TEST(Print, TextPresentationNarrowsAWideCluster) {
    Fixture f(true);
    printAll(f.t, {0x231A, 0xFE0E}); // a wide watch that takes selectors
    EXPECT_EQ(cellAt(f.s(), 0, 0).wide(), Wide::narrow);
    EXPECT_EQ(extras(f.s(), 0, 0), std::vector<uint32_t>{0xFE0E});
    // The former spacer tail must become a plain empty cell, or it would be a tail without a wide
    // cell before it. The cursor steps back from 2 to 1 to match the new width.
    EXPECT_EQ(cellAt(f.s(), 1, 0).wide(), Wide::narrow);
    EXPECT_EQ(cellAt(f.s(), 1, 0).codepoint(), 0u);
    EXPECT_EQ(f.s().cursor.x, 1);
    EXPECT_FALSE(f.s().cursor.pending_wrap);
    expectSound(*f.t);
}

TEST(Print, RegionalIndicatorsPairUp) {
    Fixture f(true);
    // The first two form one wide cell over columns 0 and 1. A pair is complete at two, so the
    // third starts a new cell in column 2 instead of joining.
    printAll(f.t, {0x1F1E6, 0x1F1E8, 0x1F1E9});
    EXPECT_EQ(cellAt(f.s(), 0, 0).codepoint(), 0x1F1E6u);
    EXPECT_EQ(extras(f.s(), 0, 0), std::vector<uint32_t>{0x1F1E8});
    EXPECT_EQ(cellAt(f.s(), 0, 0).wide(), Wide::wide);
    EXPECT_EQ(cellAt(f.s(), 2, 0).codepoint(), 0x1F1E9u);
    EXPECT_TRUE(extras(f.s(), 2, 0).empty());
    expectSound(*f.t);
}

TEST(Print, ZeroWidthJoinerSequenceIsOneCell) {
    Fixture f(true);
    // Five code points share one cell: the first in the cell and four as extras. It is two columns
    // wide, so 'z' follows in column 2.
    printAll(f.t, {0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467, 'z'});
    EXPECT_EQ(cellAt(f.s(), 0, 0).codepoint(), 0x1F468u);
    EXPECT_EQ(extras(f.s(), 0, 0), (std::vector<uint32_t>{0x200D, 0x1F469, 0x200D, 0x1F467}));
    EXPECT_EQ(cellAt(f.s(), 2, 0).codepoint(), uint32_t{'z'});
    // Without clustering each pictograph is its own wide cell and the
    // joiners attach to the cell before them.
    Fixture g(false);
    printAll(g.t, {0x1F468, 0x200D, 0x1F469});
    EXPECT_EQ(extras(g.s(), 0, 0), std::vector<uint32_t>{0x200D});
    EXPECT_EQ(cellAt(g.s(), 2, 0).codepoint(), 0x1F469u);
}

TEST(Print, InsertModeShiftsTheRowUnlessTheCharacterReachesTheEnd) {
    Fixture f;
    printAll(f.t, {'a', 'b', 'c'});
    f.t->setCursorPos(1, 1);
    // Switched on after the cursor has gone back to the start, so 'X' pushes the three letters
    // right by one.
    f.t->setModeBit(mode_bit::kInsert, true);
    printAll(f.t, {'X'});
    EXPECT_EQ(test_support::activeRows(f.s())[0], "Xabc");
    // A wide character shifts the rest by two columns, one for each of its cells.
    printAll(f.t, {0x4E00});
    EXPECT_EQ(test_support::activeRows(f.s())[0], "X\u4e00abc");
    // At the last column nothing is shifted.
    f.t->setCursorPos(2, 10);
    printAll(f.t, {'q'});
    EXPECT_EQ(cellAt(f.s(), 9, 1).codepoint(), uint32_t{'q'});
}

TEST(Print, OverwritingHalfAWideCharacterClearsTheOtherHalf) {
    Fixture f;
    printAll(f.t, {0x4E00, 0x4E01});
    f.t->setCursorPos(1, 2); // the first one's spacer tail
    printAll(f.t, {'a'});
    // Writing on the tail in column 1 must also clear the wide cell in column 0, because half a
    // character can't be shown.
    EXPECT_EQ(cellAt(f.s(), 0, 0).raw, 0u);
    EXPECT_EQ(cellAt(f.s(), 1, 0).codepoint(), uint32_t{'a'});
    f.t->setCursorPos(1, 3); // the second one's wide cell
    printAll(f.t, {'b'});
    // The reverse case: replacing the wide cell in column 2 clears its tail in column 3.
    EXPECT_EQ(cellAt(f.s(), 3, 0).raw, 0u);
    expectSound(*f.t);

    // A wide character wrapped from the row above left a spacer head there;
    // splitting it turns that head narrow.
    Fixture g;
    g.t->setCursorPos(1, 10);
    printAll(g.t, {0x4E00});
    ASSERT_EQ(cellAt(g.s(), 9, 0).wide(), Wide::spacer_head);
    g.t->setCursorPos(2, 1);
    printAll(g.t, {'c'});
    // The repair reaches into the row above: once the wrapped character is gone, its spacer head
    // would mark a wrap that no longer holds a character.
    EXPECT_EQ(cellAt(g.s(), 9, 0).wide(), Wide::narrow);
    EXPECT_EQ(cellAt(g.s(), 1, 1).raw, 0u);
}

TEST(Print, PlaceholderMarksItsRow) {
    Fixture f;
    // The flag belongs to the row that received the code point, so the next row must stay
    // unmarked.
    printAll(f.t, {0x10EEEE});
    EXPECT_TRUE(rowAt(f.s(), 0)->kittyVirtualPlaceholder());
    EXPECT_FALSE(rowAt(f.s(), 1)->kittyVirtualPlaceholder());
}

TEST(Print, SingleShiftCoversOneCodePointEvenWhenItIsDropped) {
    Fixture f;
    auto &cs = f.s().charset;
    cs.charsets[2] = charsets::Charset::dec_special;
    cs.charsets[0] = charsets::Charset::british;
    cs.single_shift = charsets::Slot::g2;
    // The shift covers the first 'q', which becomes a horizontal line. The second goes through the
    // British set, which leaves it alone, and '#' becomes a pound sign there.
    printAll(f.t, {'q', 'q', '#'});
    EXPECT_EQ(cellAt(f.s(), 0, 0).codepoint(), 0x2500u);
    EXPECT_EQ(cellAt(f.s(), 1, 0).codepoint(), uint32_t{'q'});
    EXPECT_EQ(cellAt(f.s(), 2, 0).codepoint(), 0xA3u);
    // The previous character is kept as it came in, before the charset translated it.
    EXPECT_EQ(f.t->previous_char, uint32_t{'#'});
    // A shifted zero-width code point is dropped and still uses the shift.
    cs.single_shift = charsets::Slot::g2;
    f.t->setCursorPos(2, 1);
    // At column 0 the mark has no cell to join. It still uses up the shift, so 'q' prints as a
    // plain letter and not as a line.
    printAll(f.t, {0x301, 'q'});
    EXPECT_FALSE(cs.single_shift.has_value());
    EXPECT_EQ(cellAt(f.s(), 0, 1).codepoint(), uint32_t{'q'});
}

TEST(Print, StatusLinePrintsNothing) {
    Fixture f;
    // With the status line selected, printing must leave the main screen, its cursor and the
    // previous character untouched.
    f.t->status_display = terminal::StatusDisplay::status_line;
    printAll(f.t, {'a'});
    EXPECT_EQ(cellAt(f.s(), 0, 0).raw, 0u);
    EXPECT_EQ(f.s().cursor.x, 0);
    EXPECT_FALSE(f.t->previous_char.has_value());
}

TEST(Print, CellWriteMovesStyleAndHyperlinkReferences) {
    Fixture f;
    Screen &s = f.s();
    s.cursor.style.flags = terminal::style::Style::Flags::bold;
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    // Remembered now, because the cursor's style changes below while the count refers to this
    // style.
    const uint16_t bold = s.cursor.style_id;
    ASSERT_TRUE(s.startHyperlink("https://example.test/a", std::nullopt).ok());
    printAll(f.t, {'a', 'b'});
    const auto &page = pageOf(s, 0);
    EXPECT_EQ(page.styles.refCount(page.memory, bold), 3); // two cells and the cursor
    EXPECT_TRUE(rowAt(s, 0)->styled());
    EXPECT_TRUE(rowAt(s, 0)->hyperlink());
    EXPECT_TRUE(cellAt(s, 0, 0).hyperlink());

    // Plain text over them gives every reference back.
    s.endHyperlink();
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    f.t->setCursorPos(1, 1);
    printAll(f.t, {'c', 'd'});
    EXPECT_FALSE(cellAt(s, 0, 0).hyperlink());
    // The row flag goes too, since none of the row's cells is linked any longer.
    EXPECT_FALSE(rowAt(s, 0)->hyperlink());
    EXPECT_EQ(page.hyperlink_map.count(page.memory), 0u);
    EXPECT_EQ(cellAt(s, 0, 0).styleId(), 0);
    expectSound(*f.t);
}

TEST(Print, SoftWrapKeepsThePromptContent) {
    Fixture f;
    Screen &s = f.s();
    s.cursor.semantic_content = Screen::SemanticContent::prompt;
    // Set along with the prompt content to show that a soft wrap leaves both alone. The flag would
    // show if the wrap were treated as the end of the line.
    s.cursor.semantic_content_clear_eol = true;
    f.t->setCursorPos(1, 10);
    // 'a' fills the last column and 'b' resolves the pending wrap, so the second row continues the
    // prompt and its cell carries the same content.
    printAll(f.t, {'a', 'b'});
    EXPECT_EQ(s.cursor.y, 1);
    EXPECT_EQ(s.cursor.semantic_content, Screen::SemanticContent::prompt);
    EXPECT_TRUE(s.cursor.semantic_content_clear_eol);
    EXPECT_EQ(rowAt(s, 1)->semanticPrompt(), Row::SemanticPrompt::prompt_continuation);
    EXPECT_EQ(cellAt(s, 0, 1).semanticContent(), Screen::SemanticContent::prompt);
}

TEST(Print, WideWrappedIntoAOneColumnRegionStaysInsideTheScreen) {
    // Cursor right of a one-column region at column 11 of 13: the wide
    // character wraps to the region's column, where it has no room.
    for (bool cluster : {false, true}) {
        TestTerminal t(13, 5);
        t->setModeBit(mode_bit::kGraphemeCluster, cluster);
        t->scrolling_region.left = 11;
        t->scrolling_region.right = 11;
        t->setCursorPos(1, 13);
        ASSERT_TRUE(t->print(0x4E00).ok());
        Screen &s = t.screen();
        // The first row ends at the real screen edge, column 12, so it gets a spacer head although
        // the margins lie elsewhere.
        EXPECT_EQ(cellAt(s, 12, 0).wide(), Wide::spacer_head);
        EXPECT_EQ(cellAt(s, 11, 1).wide(), Wide::narrow);
        // Column 12 is outside the region. A wide cell at column 11 would have put its tail there.
        EXPECT_EQ(cellAt(s, 12, 1).raw, 0u);
        EXPECT_EQ(s.cursor.x, 11);
        EXPECT_TRUE(s.cursor.pending_wrap);
        // A selector that would widen a cluster there keeps it narrow.
        t->setCursorPos(3, 12);
        ASSERT_TRUE(t->print(0x2764).ok());
        ASSERT_TRUE(t->print(0xFE0F).ok());
        EXPECT_LT(s.cursor.x, 13);
        EXPECT_EQ(cellAt(s, 11, 2).wide(), Wide::narrow);
        expectSound(*t);
    }
}

} // namespace

} // namespace print_test
