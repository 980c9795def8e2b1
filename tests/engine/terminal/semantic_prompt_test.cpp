// OSC 133: the option reader, each command's effect on the cursor's content
// and the row marks, prompts that run over several rows through line feeds,
// the options that set the prompt redraw value and the click behaviour, and
// where a resize starts clearing a prompt the shell will redraw.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cell_writer.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace semantic_prompt_test {

using terminal::Screen;
using terminal::Terminal;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;
using test_support::putText;
using test_support::screenText;
using test_support::TestTerminal;
using Mark = Row::SemanticPrompt;
using Content = Screen::SemanticContent;
namespace sp = terminal::osc::parsers::semantic_prompt;
using Rows = std::vector<std::string>;

namespace {

// The reader of the "k" option is tested with the OSC parser; the options
// the terminal itself reads go through the same item search.
TEST(SemanticPromptCommand, FindsTheFirstItemOfAKey) {
    using sp::Command;
    using terminal::osc::Bytes;
    // The key ends at the first equals sign, so later ones belong to the value.
    EXPECT_EQ(Command::option(Bytes::of("redraw=0;cl=m=v"), "cl"), "m=v");
    // An item with no equals sign has no value and is passed over; of the two that have one, the
    // first wins.
    EXPECT_EQ(Command::option(Bytes::of("cl;cl=w;cl=m"), "cl"), "w");
    EXPECT_EQ(Command::option(Bytes::of("redraw=0"), "cl"), std::nullopt);
    // The key must match from the start of an item, so "xcl" is not "cl", and a bare "cl" alone
    // counts as not found.
    EXPECT_EQ(Command::option(Bytes::of("xcl=w;cl"), "cl"), std::nullopt);
    EXPECT_EQ(Command::option(Bytes::of(""), "k"), std::nullopt);
}

// The letters stand in the order of the Kind enumeration, since the index is cast to it: 'A' at
// index 1 must be Kind 1. Reordering either side breaks the test.
TEST(SemanticPromptCommand, KindsByLetter) {
    const std::string_view letters = "LANPBICD";
    for (size_t i = 0; i < letters.size(); ++i) {
        const auto kind = sp::Command::kindOf(static_cast<uint8_t>(letters[i]));
        ASSERT_EQ(kind, static_cast<sp::Kind>(i));
        EXPECT_EQ((sp::Command{{}, *kind}.letter()), letters[i]);
    }
    // Lower case letters are refused even where the capital is a command, as with 'a' and 'l'.
    for (const char c : std::string_view("lXa;0 "))
        EXPECT_EQ(sp::Command::kindOf(static_cast<uint8_t>(c)), std::nullopt);
}

// The letter must be one that kindOf knows, because its result is dereferenced unchecked.
sp::Command cmd(char letter, std::string_view options = {}) {
    return sp::Command{terminal::osc::Bytes::of(options),
                       *sp::Command::kindOf(static_cast<uint8_t>(letter))};
}

// Takes an active row but reads the page's row through pin->y, since the two numbers differ once
// rows lie above the active area or the row is on a later page.
Mark markOf(Screen &s, uint16_t y) {
    auto pin = s.pages.pin({Tag::active, {0, y}});
    return pin->node->restore().getRow(pin->y)->semanticPrompt();
}

struct Pos {
    uint16_t x, y;
    friend bool operator==(const Pos &, const Pos &) = default;
};
std::ostream &operator<<(std::ostream &o, const Pos &p) {
    return o << "(" << p.x << ", " << p.y << ")";
}

// Each case gets a fresh terminal with "abc" on row 1. Four rows leave room for a fresh line from
// row 1 to row 2 without scrolling.
TEST(SemanticPrompt, EachCommandOnTheCursorAndItsRow) {
    struct Case {
        const char *name;
        char letter;
        std::string_view options;
        Pos from;
        Mark row_mark_before;
        Pos to;
        Content content;
        bool clear_eol;
        Mark mark; // of the cursor's row afterwards
        // Set by the commands that begin prompt or input content (A, N, P, B, I) and left unset by
        // L, C and D.
        bool seen;
    } cases[] = {
        {"A at column 0 moves nothing",
         'A',
         "",
         {0, 1},
         Mark::none,
         {0, 1},
         Content::prompt,
         false,
         Mark::prompt,
         true},
        {"A after output starts a new row",
         'A',
         "",
         {3, 1},
         Mark::none,
         {0, 2},
         Content::prompt,
         false,
         Mark::prompt,
         true},
        {"N is A", 'N', "", {3, 1}, Mark::none, {0, 2}, Content::prompt, false, Mark::prompt, true},
        {"A with k=s marks a continuation",
         'A',
         "k=s",
         {0, 1},
         Mark::none,
         {0, 1},
         Content::prompt,
         false,
         Mark::prompt_continuation,
         true},
        {"A with k=c marks a continuation",
         'A',
         "k=c",
         {0, 1},
         Mark::none,
         {0, 1},
         Content::prompt,
         false,
         Mark::prompt_continuation,
         true},
        {"P with k=i marks a prompt where the cursor is",
         'P',
         "k=i",
         {3, 1},
         Mark::none,
         {3, 1},
         Content::prompt,
         false,
         Mark::prompt,
         true},
        {"L at column 0",
         'L',
         "",
         {0, 1},
         Mark::none,
         {0, 1},
         Content::output,
         false,
         Mark::none,
         false},
        {"L after output",
         'L',
         "",
         {3, 1},
         Mark::none,
         {0, 2},
         Content::output,
         false,
         Mark::none,
         false},
        {"B", 'B', "", {3, 1}, Mark::prompt, {3, 1}, Content::input, false, Mark::prompt, true},
        {"I", 'I', "", {3, 1}, Mark::prompt, {3, 1}, Content::input, true, Mark::prompt, true},
        {"C at column 0 of a prompt row removes the mark",
         'C',
         "",
         {0, 1},
         Mark::prompt,
         {0, 1},
         Content::output,
         false,
         Mark::none,
         false},
        {"C elsewhere leaves it",
         'C',
         "",
         {2, 1},
         Mark::prompt,
         {2, 1},
         Content::output,
         false,
         Mark::prompt,
         false},
        {"D",
         'D',
         "",
         {2, 1},
         Mark::prompt_continuation,
         {2, 1},
         Content::output,
         false,
         Mark::prompt_continuation,
         false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestTerminal t(10, 4);
        Screen &s = t.screen();
        // The text is there even in the cases that start at column 0. Those do not move, so it is
        // the cursor's column, not the row's content, that decides whether a new row is needed.
        putText(s, 0, 1, "abc");
        s.cursorAbsolute(tc.from.x, tc.from.y);
        // This writes to the row the cursor is on, so it has to come after the cursor has been
        // placed.
        s.cursor.page_row->setSemanticPrompt(tc.row_mark_before);
        ASSERT_TRUE(t->semanticPrompt(cmd(tc.letter, tc.options)).ok());
        EXPECT_EQ((Pos{s.cursor.x, s.cursor.y}), tc.to);
        EXPECT_EQ(s.cursor.semantic_content, tc.content);
        EXPECT_EQ(s.cursor.semantic_content_clear_eol, tc.clear_eol);
        // The row is the one the cursor ended on: after a fresh line from (3, 1) this reads row 2,
        // not row 1.
        EXPECT_EQ(markOf(s, s.cursor.y), tc.mark);
        EXPECT_EQ(s.semantic_prompts_seen, tc.seen);
    }
}

// The fresh line's carriage return goes to the left margin, or to column 0
// from left of it, or to the left margin under origin mode.
TEST(SemanticPrompt, FreshLineHonoursTheLeftMargin) {
    // The left margin is column 2. From column 6 the cursor goes to (2, 2); from column 1 to (0,
    // 2), or to (2, 2) with origin mode on. Already at column 2 it stays on row 1, so the margin
    // counts as the start of a line.
    struct Case {
        uint16_t x;
        bool origin;
        Pos to;
    } cases[] = {{6, false, {2, 2}}, {1, false, {0, 2}}, {2, false, {2, 1}}, {1, true, {2, 2}}};
    for (const auto &tc : cases) {
        TestTerminal t(10, 4);
        Screen &s = t.screen();
        t->scrolling_region = {0, 3, 2, 7};
        t->setModeBit(terminal::mode_bit::kOrigin, tc.origin);
        s.cursorAbsolute(tc.x, 1);
        ASSERT_TRUE(t->semanticPrompt(cmd('L')).ok());
        EXPECT_EQ((Pos{s.cursor.x, s.cursor.y}), tc.to) << "from column " << tc.x;
    }
}

// Prompt and input content carries on across line feeds, each new row
// marked as a continuation; I's input ends with its line.
TEST(SemanticPrompt, MarksAcrossLineFeeds) {
    TestTerminal t(10, 8);
    Screen &s = t.screen();
    // A line feed and a carriage return together. index() only moves down, and the column matters
    // to the commands that follow. A failed ASSERT in here leaves the lambda, not the test.
    auto lf = [&] {
        ASSERT_TRUE(t->index().ok());
        s.cursorHorizontalAbsolute(0);
    };
    ASSERT_TRUE(t->semanticPrompt(cmd('A')).ok()); // row 0
    lf();                                          // row 1: the prompt's second line
    ASSERT_TRUE(t->semanticPrompt(cmd('B')).ok());
    lf(); // row 2: input continues
    // At column 0, C would remove the row's mark, and row 2 is expected to keep its continuation.
    s.cursorHorizontalAbsolute(4);
    ASSERT_TRUE(t->semanticPrompt(cmd('C')).ok());
    lf(); // row 3: output
    ASSERT_TRUE(t->semanticPrompt(cmd('D')).ok());
    ASSERT_TRUE(t->semanticPrompt(cmd('A')).ok()); // row 3, already at column 0
    ASSERT_TRUE(t->semanticPrompt(cmd('I')).ok());
    lf(); // row 4: the line feed ended the input
    EXPECT_EQ(s.cursor.semantic_content, Content::output);
    EXPECT_FALSE(s.cursor.semantic_content_clear_eol);
    lf(); // row 5
    const std::vector<Mark> want{Mark::prompt,
                                 Mark::prompt_continuation,
                                 Mark::prompt_continuation,
                                 Mark::prompt,
                                 Mark::none,
                                 Mark::none};
    for (uint16_t y = 0; y < want.size(); ++y)
        EXPECT_EQ(markOf(s, y), want[y]) << "row " << y;
}

// On the last row a line feed scrolls instead of moving the cursor: the prompt's row goes up to
// row 1 with its mark, and the row that appears below it must get the continuation mark.
TEST(SemanticPrompt, LineFeedAtTheBottomMarksTheNewRow) {
    TestTerminal t(10, 3);
    Screen &s = t.screen();
    s.cursorAbsolute(0, 2);
    ASSERT_TRUE(t->semanticPrompt(cmd('A')).ok());
    ASSERT_TRUE(t->index().ok());
    EXPECT_EQ(markOf(s, 1), Mark::prompt);
    EXPECT_EQ(markOf(s, 2), Mark::prompt_continuation);
}

// Only A and N read these options here; P leaves both settings alone. An unknown redraw value such
// as "redraw=2" changes nothing.
TEST(SemanticPrompt, PromptOptions) {
    struct Case {
        char letter;
        std::string_view options;
        // This is the stored value, not the number in the option: "redraw=1" is stored as 0,
        // "redraw=0" as 1 and "redraw=last" as 2. promptRedrawStart takes the same values, where 0
        // clears the whole prompt and 1 clears nothing.
        uint8_t redraw; // starting from 1
        // Kind and value. Kind 1 comes from click_events, with its digit less one as the value, so
        // "click_events=2" gives {1, 1}. Kind 2 comes from cl, where m is 1, v is 2 and w is 3. A
        // valid click_events wins wherever it stands; an invalid one, such as 3, falls back to cl.
        // Only the first cl item is tried, so "cl=x;cl=m" stays at {0, 0}.
        Screen::SemanticPromptState click;
    } cases[] = {
        {'A', "redraw=0", 1, {0, 0}},
        {'A', "redraw=1", 0, {0, 0}},
        {'A', "redraw=last", 2, {0, 0}},
        {'A', "redraw=2", 1, {0, 0}},
        {'A', "redraw=x;redraw=0", 1, {0, 0}},
        {'N', "redraw=last", 2, {0, 0}},
        {'P', "redraw=0;click_events=1", 1, {0, 0}},
        {'A', "click_events=1;cl=line", 1, {1, 0}},
        {'A', "cl=line;click_events=2", 1, {1, 1}},
        {'A', "click_events=3;cl=w", 1, {2, 3}},
        {'A', "cl=m", 1, {2, 1}},
        {'A', "cl=v", 1, {2, 2}},
        {'A', "cl=x;cl=m", 1, {0, 0}},
        {'A', "click_events=11", 1, {0, 0}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(1, tc.letter) + ";" + std::string(tc.options));
        TestTerminal t(10, 3);
        // The table's expected values depend on this starting value, so a changed default stops
        // the test here.
        ASSERT_EQ(t->flags.promptRedraw(), 1);
        ASSERT_TRUE(t->semanticPrompt(cmd(tc.letter, tc.options)).ok());
        EXPECT_EQ(t->flags.promptRedraw(), tc.redraw);
        EXPECT_EQ(t.screen().semantic_prompt.click_kind, tc.click.click_kind);
        EXPECT_EQ(t.screen().semantic_prompt.click_value, tc.click.click_value);
    }
}

// A at column 4 must first start a new row, and on the bottom row that means growing the page
// list. When that fails, the error comes back and content, mark and seen flag are as before, so
// the command may change them only after the fresh line has succeeded.
TEST(SemanticPrompt, FailedFreshLineSetsNoMark) {
    TestTerminal t(10, 3, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    Screen &s = t.screen();
    // Fills the last page to its capacity, so that the next row needs a new page and therefore an
    // allocation.
    while (s.pages.last->page.size.rows < s.pages.last->page.capacity.rows)
        (void)s.pages.grow();
    s.cursorReload();
    // Away from column 0 and on the last row: both are needed for the command to ask for another
    // row.
    s.cursorAbsolute(4, 2);
    t.alloc.failFrom(1);
    t.pages.failFrom(1);
    // The status is kept and checked later, so that both allocators work again before an ASSERT
    // can leave the test.
    auto st = t->semanticPrompt(cmd('A'));
    t.alloc.never();
    t.pages.never();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    EXPECT_EQ(markOf(s, 2), Mark::none);
    EXPECT_EQ(s.cursor.semantic_content, Content::output);
    EXPECT_FALSE(s.semantic_prompts_seen);
}

// A three-row prompt (A on row 1, continuations on rows 2 and 3) with the
// cursor on its last row, input typed.
struct Prompt {
    // The terminal has to be declared before the reference, which is bound to its screen when the
    // members are initialised in this order.
    TestTerminal t{10, 6};
    Screen &s = t.screen();
    Prompt() {
        for (uint16_t y = 0; y < 6; ++y)
            putText(s, 0, y, "row" + std::to_string(y));
        // At column 0, A marks row 1 itself; from any other column here it would first move to row
        // 2.
        s.cursorAbsolute(0, 1);
        EXPECT_TRUE(t->semanticPrompt(cmd('A')).ok());
        // Two line feeds take the cursor from row 1 to row 3 and mark rows 2 and 3 as
        // continuations. With six rows nothing scrolls. The checks are EXPECTs because gtest's
        // ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(t->index().ok());
        EXPECT_TRUE(t->index().ok());
        s.cursorHorizontalAbsolute(3);
        EXPECT_TRUE(t->semanticPrompt(cmd('B')).ok());
    }
    // Takes the stored redraw value and gives the active row where clearing would start, or
    // nothing when there is nothing to clear. Clearing works on whole rows, so the pin must be at
    // column 0.
    std::optional<uint32_t> startRow(uint8_t redraw) {
        auto pin = s.promptRedrawStart(redraw);
        if (!pin) return std::nullopt;
        EXPECT_EQ(pin->x, 0);
        return s.pages.pointFromPin(Tag::active, *pin)->coord.y;
    }
};

TEST(PromptRedraw, WhereClearingStarts) {
    Prompt f;
    EXPECT_EQ(f.startRow(0), 1u); // the whole prompt
    EXPECT_EQ(f.startRow(1), std::nullopt);
    EXPECT_EQ(f.startRow(2), 3u); // the cursor's row
    // The cursor is at column 3, so C leaves the marks of the rows in place. That no start is
    // found any more is due to the cursor's content having become output.
    ASSERT_TRUE(f.t->semanticPrompt(cmd('C')).ok());
    for (uint8_t v : {0, 1, 2})
        EXPECT_EQ(f.startRow(v), std::nullopt) << "output at the cursor, value " << int(v);
}

TEST(PromptRedraw, NoPromptFoundIsLogged) {
    test_support::LogCapture log;
    TestTerminal t(10, 3);
    Screen &s = t.screen();
    // Setting the content by hand, without a command, gives a state in which the cursor is in
    // input but no row carries a prompt mark. The search then finds nothing, returns no pin and
    // logs it once.
    s.cursor.semantic_content = Content::input;
    EXPECT_FALSE(s.promptRedrawStart(0));
    EXPECT_EQ(log.count("screen", "cursor on prompt line but promptIterator found no prompt"), 1u);
}

// With 0, clearing starts at the prompt's first row and runs to the bottom of the screen, so rows
// 4 and 5 are emptied although they are not part of the prompt. With 2, only the cursor's row 3 is
// emptied and the rows around it stay.
TEST(PromptRedraw, ClearsThePromptForTheShellToRedraw) {
    struct Case {
        uint8_t redraw;
        Rows rows;
    } cases[] = {
        {0, {"row0", "", "", "", "", ""}},
        {2, {"row0", "row1", "row2", "", "row4", "row5"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(int(tc.redraw));
        Prompt f;
        auto pin = f.s.promptRedrawStart(tc.redraw);
        ASSERT_TRUE(pin);
        // The pin says where clearing starts and the value how far it goes, so both must come from
        // the same redraw setting.
        f.s.clearPromptForRedraw(*pin, tc.redraw);
        EXPECT_EQ(screenText(f.s), tc.rows);
        // The text alone would not show damage to the terminal's internal structures, so those are
        // checked separately after the rows are cleared.
        const auto problems = test_support::terminalIntegrity(*f.t);
        EXPECT_TRUE(problems.empty()) << test_support::describe(problems);
    }
}

} // namespace

} // namespace semantic_prompt_test
