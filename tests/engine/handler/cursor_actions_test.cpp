// Byte streams through the stream and its handler into a real terminal, with
// the screen, cursor, pending wrap, tab stops, margins and effect calls that
// must result, family by family: motion, tabs, line feeds and returns,
// margins and cursor save, erasing characters, repeats, column editing,
// DECALN and the two resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/vt_terminal.h"

namespace cursor_actions_test {

namespace {

using terminal::mode_bit::kInsert;
using terminal::mode_bit::kOrigin;
using terminal::mode_bit::kSynchronizedOutput;
using terminal::mode_bit::kWraparound;
using test_support::VtTerminal;

// Turns a mode number into its mask in the 64-bit mode word, through the bit index the engine
// assigns to that mode.
uint64_t modeBit(uint16_t mode) { return uint64_t{1} << terminal::modes::bitOf(mode); }
// ANSI and DEC private modes can share a number, so ANSI mode 20 is marked with kAnsiBit; 69 below
// is a DEC mode and goes unmarked.
const uint64_t kLineFeedMode = modeBit(terminal::modes::kAnsiBit | 20);
const uint64_t kLeftRightMarginMode = modeBit(69);

// Filled by position, so the order of the fields matters. Sequence parameters count from 1 while x
// and y count from 0: "\x1b[2;3HAB" starts at column 2 of row 1 and ends at x 4, y 1.
struct Case {
    const char *name;
    uint16_t cols, rows;
    // Mode bits turned on before the input (the mode actions are not this
    // handler's).
    uint64_t modes_on;
    // Some inputs are split into several literals because a hex escape swallows every hex digit
    // after it: in "\x1bDc" the D and c would join the number, so they stand in a literal of their
    // own.
    std::string input;
    std::vector<std::string> screen;
    uint16_t x, y;
    // Checked in every case, so a case that ends with the last column just printed has to say
    // true.
    bool pending_wrap = false;
    // Effects recorded, joined by " | "; checked when not null.
    const char *effects = nullptr;
};

// Brackets mark where each row ends, so blank rows and blanks at the edges can be told apart in a
// failure: "AB" and an empty row give [AB][].
std::string describe(const std::vector<std::string> &rows) {
    std::string out;
    for (const auto &r : rows)
        out += "[" + r + "]";
    return out;
}

// Plays one case on a terminal of its own, so cases do not depend on each other's order. Besides
// the expected screen and cursor, each case must leave the terminal's structures intact and the
// handler without a failure.
void run(const Case &c) {
    SCOPED_TRACE(c.name);
    VtTerminal vt(c.cols, c.rows);
    // The bits are added to the defaults: wrapping cases rely on wraparound without naming it. Set
    // this way, a mode brings no side effect, so turning origin mode on does not move the cursor.
    vt.terminal().modes.current |= c.modes_on;
    vt.write(c.input);
    auto rows = test_support::activeRows(vt.screen());
    // Compare the rows given; the ones after them must be empty.
    std::vector<std::string> want = c.screen;
    // A case for three rows that lists only {"a"} thus expects "a" and two empty rows. A list
    // longer than the screen would be cut here, and its extra rows never compared.
    want.resize(rows.size());
    EXPECT_EQ(describe(rows), describe(want));
    const auto &cur = vt.screen().cursor;
    EXPECT_EQ(cur.x, c.x);
    EXPECT_EQ(cur.y, c.y);
    EXPECT_EQ(cur.pending_wrap, c.pending_wrap);
    // Null leaves the effects unchecked, while an empty string demands that there were none.
    if (c.effects) {
        EXPECT_EQ(vt.effectLog(), c.effects);
    }
    EXPECT_EQ(test_support::describe(vt.integrity()), "");
    EXPECT_FALSE(vt.handler().failed);
}

// Movement is held by the screen edge or by a margin, depending on where the cursor starts. With
// margins 3 to 6, CUF from column 4 stops at x 5, but from column 8, already past the margin, it
// runs on to x 9.
TEST(CursorActions, Motion) {
    // A zero parameter is not treated alike everywhere: CUF 0 moves one column, HPR 0 none. HPR
    // 65535 from x 2 must clamp to 9; added in 16 bits it would come round to 1. In origin mode
    // positions count from the margins: with a left margin of 3, CHA 2 lands on x 3.
    const Case cases[] = {
        {"CUP then text", 10, 3, 0, "\x1b[2;3HAB", {"", "  AB"}, 4, 1},
        {"CUP clamps to the screen", 10, 3, 0, "\x1b[9;99H", {}, 9, 2},
        {"CUF 0 moves one column", 10, 3, 0, "\x1b[0C", {}, 1, 0},
        {"CUF stops at the right margin", 10, 3, 0, "\x1b[1;6H\x1b[100C", {}, 9, 0},
        {"CUF inside margins stops at the right margin",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[3;6s\x1b[1;4H\x1b[100C",
         {},
         5,
         0},
        {"CUF beyond the right margin stops at the last column",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[3;6s\x1b[1;8H\x1b[100C",
         {},
         9,
         0},
        {"CUF clears pending wrap and never wraps",
         10,
         3,
         0,
         "0123456789\x1b[C",
         {"0123456789"},
         9,
         0},
        {"CUD never scrolls at the bottom margin",
         10,
         3,
         0,
         "a\x1b[1;2r\x1b[2;1H\x1b[5B",
         {"a"},
         0,
         1},
        {"CUD below the bottom margin stops at the last row",
         10,
         4,
         0,
         "\x1b[1;2r\x1b[3;1H\x1b[9B",
         {},
         0,
         3},
        {"CUU stops at row 0", 10, 3, 0, "\x1b[2;2H\x1b[9A", {}, 1, 0},
        {"CNL and CPL return to column 0",
         10,
         3,
         0,
         "\x1b[1;5H\x1b[E\x1b[1;5H\x1b[2E\x1b[F",
         {},
         0,
         1},
        {"CHA 0 and CHA 1 both go to column 1", 10, 3, 0, "\x1b[1;5H\x1b[0G", {}, 0, 0},
        {"CHA past the right edge stops at the last column",
         10,
         3,
         0,
         "\x1b[2;3H\x1b[99G",
         {},
         9,
         1},
        {"CHA ends a pending wrap", 10, 3, 0, "\x1b[1;10HX\x1b[4G", {"         X"}, 3, 0},
        {"CHA in origin mode counts from the left margin",
         10,
         3,
         kOrigin | kLeftRightMarginMode,
         "\x1b[3;6s\x1b[2G",
         {},
         3,
         0},
        {"CHA in origin mode stops at the right margin",
         10,
         3,
         kOrigin | kLeftRightMarginMode,
         "\x1b[3;6s\x1b[2;1H\x1b[99G",
         {},
         5,
         1},
        {"HPA with the alias final", 10, 3, 0, "\x1b[2;1H\x1b[7`", {}, 6, 1},
        {"VPA 0 goes to row 1", 10, 3, 0, "\x1b[3;4H\x1b[0d", {}, 3, 0},
        {"VPA keeps the column", 10, 3, 0, "\x1b[1;4H\x1b[3d", {}, 3, 2},
        {"CHA and VPA in origin mode are relative to the margins",
         10,
         5,
         kOrigin | kLeftRightMarginMode,
         "\x1b[2;4r\x1b[3;8s\x1b[2G\x1b[2d",
         {},
         3,
         2},
        {"HPR clamps at the right edge", 10, 3, 0, "\x1b[1;3H\x1b[999a", {}, 9, 0},
        {"HPR 65535 does not wrap around", 10, 3, 0, "\x1b[1;3H\x1b[65535a", {}, 9, 0},
        {"HPR 0 only clears pending wrap",
         10,
         3,
         0,
         "0123456789\x1b[0aZ",
         {"012345678Z"},
         9,
         0,
         true},
        {"VPR moves down and clamps", 10, 3, 0, "\x1b[1;3H\x1b[e\x1b[99e", {}, 2, 2},
        {"HPR in origin mode clamps at the region",
         10,
         3,
         kOrigin | kLeftRightMarginMode,
         "\x1b[2;5s\x1b[99a",
         {},
         4,
         0},
        {"CUP in origin mode is relative to the region",
         10,
         5,
         kOrigin,
         "\x1b[2;4r\x1b[2;3HX",
         {"", "", "  X"},
         3,
         2},
        {"CUP in origin mode clamps to the region", 10, 5, kOrigin, "\x1b[2;4r\x1b[9;1H", {}, 0, 3},
        {"BS moves left and stops at column 0", 10, 3, 0, "ab\b\b\bc", {"cb"}, 1, 0},
    };
    for (const Case &c : cases)
        run(c);
}

// Covers the ways down, back and up: LF, VT, FF, IND, CR, NEL and RI. Only a move past the edge of
// the region scrolls, and a line feed keeps its column unless LNM is on.
TEST(CursorActions, LineFeedsAndReturns) {
    // LF cancels a pending wrap, so after ten digits the A goes below the 9 instead of starting a
    // new row. For RI with region rows 2 to 4 and columns 3 to 6: on row 2, column 4 the region
    // scrolls and the a drops a row; on row 2, column 9 nothing scrolls and the cursor stays on
    // row 2, so X replaces the a.
    const Case cases[] = {
        {"LF keeps the column", 10, 3, 0, "ab\ncd", {"ab", "  cd"}, 4, 1},
        {"VT and FF are line feeds",
         10,
         3,
         0,
         "a\x0b"
         "b\x0c"
         "c",
         {"a", " b", "  c"},
         3,
         2},
        {"LF with LNM also returns", 10, 3, kLineFeedMode, "ab\ncd", {"ab", "cd"}, 2, 1},
        {"LF at the bottom scrolls", 10, 3, 0, "a\r\nb\r\nc\r\nd", {"b", "c", "d"}, 1, 2},
        {"LF clears pending wrap",
         10,
         3,
         0,
         "0123456789\nA",
         {"0123456789", "         A"},
         9,
         1,
         true},
        {"CR goes to column 0", 10, 3, 0, "abc\rX", {"Xbc"}, 1, 0},
        {"CR goes to the left margin",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[3;8s\x1b[1;6H\rX",
         {"  X"},
         3,
         0},
        {"CR left of the left margin goes to column 0",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[3;8s\x1b[1;2H\rX",
         {"X"},
         1,
         0},
        {"CR in origin mode goes to the left margin",
         10,
         3,
         kLeftRightMarginMode | kOrigin,
         "\x1b[3;8s\rX",
         {"  X"},
         3,
         0},
        {"IND moves down and keeps the column",
         10,
         3,
         0,
         "ab\x1b"
         "Dc",
         {"ab", "  c"},
         3,
         1},
        {"IND at the bottom scrolls",
         10,
         2,
         0,
         "a\x1b[2;1Hb\x1b"
         "Dc",
         {"b", " c"},
         2,
         1},
        {"NEL returns too",
         10,
         3,
         0,
         "ab\x1b"
         "Ec",
         {"ab", "c"},
         1,
         1},
        {"RI at the top margin scrolls the region down",
         10,
         3,
         0,
         "a\r\nb\x1b[1;1H\x1b"
         "MX",
         {"X", "a", "b"},
         1,
         0},
        {"RI below the top margin moves up",
         10,
         3,
         0,
         "\x1b[3;1H\x1b"
         "MX",
         {"", "X"},
         1,
         1},
        {"RI at the top margin outside the side margins moves up",
         10,
         4,
         kLeftRightMarginMode,
         "\x1b[2;4r\x1b[3;6s\x1b[2;9Ha\x1b[2;9H\x1b"
         "MX",
         {"", "        X"},
         9,
         1},
        {"RI at the top margin inside the side margins scrolls",
         10,
         4,
         kLeftRightMarginMode,
         "\x1b[2;4r\x1b[3;6s\x1b[2;4Ha\x1b[2;4H\x1b"
         "MX",
         {"", "   X", "   a"},
         4,
         1},
    };
    for (const Case &c : cases)
        run(c);
}

// CSI s has two meanings, chosen by DEC mode 69: with it reset the sequence saves the cursor, with
// it set it is the side margin request. The table takes both branches, then a longer-lived
// terminal shows the stored margins.
TEST(CursorActions, MarginsAndCursorSave) {
    // In the scrolling case the region is rows 2 and 3: a is printed on row 3, and each line feed
    // there pushes the region up, so a is lost, b ends on row 2 and c on row 3, each one column
    // further right. With margins 3 to 6, abcdef wraps after d and goes on in column 3, not column
    // 1.
    const Case cases[] = {
        {"DECSTBM with top equal to bottom is ignored", 10, 3, 0, "\x1b[2;3H\x1b[2;2r", {}, 2, 1},
        {"DECSTBM homes the cursor and scrolls only the region",
         10,
         3,
         0,
         "\x1b[2;3r\x1b[3;1Ha\nb\nc",
         {"", " b", "  c"},
         3,
         2},
        {"DECSTBM without parameters restores the whole screen",
         10,
         3,
         0,
         "\x1b[2;3r\x1b[r\x1b[3;1Ha\r\nb",
         {"", "a", "b"},
         1,
         2},
        {"DECSLRM while DEC 69 is reset changes nothing",
         10,
         3,
         0,
         "\x1b[1;5H\x1b[3;6s\x1b[1;9HXY",
         {"        XY"},
         9,
         0,
         true},
        {"CSI s without DEC 69 saves the cursor",
         10,
         3,
         0,
         "\x1b[2;4H\x1b[s\x1b[3;9H\x1b[uX",
         {"", "   X"},
         4,
         1},
        {"DECSLRM sets margins, homes, and text wraps inside them",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[3;6s\x1b[1;3Habcdef",
         {"  abcd", "  ef"},
         4,
         1},
        {"CSI s with DEC 69 resets the side margins",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[3;6s\x1b[s\x1b[1;9Habc",
         {"        ab", "c"},
         1,
         1},
        {"DECSC and DECRC",
         10,
         3,
         0,
         "\x1b[2;4H\x1b"
         "7\x1b[3;9H\x1b"
         "8X",
         {"", "   X"},
         4,
         1},
        {"DECRC without a save homes the cursor",
         10,
         3,
         0,
         "\x1b[2;4H\x1b"
         "8X",
         {"X"},
         1,
         0},
    };
    for (const Case &c : cases)
        run(c);

    VtTerminal vt(10, 4);
    vt.terminal().modes.current |= kLeftRightMarginMode;
    vt.write("\x1b[2;3r\x1b[4;7s");
    // A reference, so the checks after the second write read the new margins.
    const auto &m = vt.terminal().scrolling_region;
    EXPECT_EQ(m.top, 1);
    EXPECT_EQ(m.bottom, 2);
    // Margins are stored from 0 with both ends included: columns 4 to 7 become 3 and 6.
    EXPECT_EQ(m.left, 3);
    EXPECT_EQ(m.right, 6);
    // A margin request whose first margin is not below the second changes
    // nothing.
    vt.write("\x1b[7;7s\x1b[3;2r\x1b[0;0s");
    // Of the three requests only the last takes effect: zeros stand for the defaults, so 0;0
    // restores the full width, 0 to 9. The row margins are still those of the first write because
    // 3;2 was refused.
    EXPECT_EQ(m.left, 0);
    EXPECT_EQ(m.right, 9);
    EXPECT_EQ(m.top, 1);
    EXPECT_EQ(m.bottom, 2);
}

// Tab stops as the list of their columns.
std::vector<uint16_t> stops(const terminal::Terminal &t) {
    // Gives columns counted from 0, in rising order, so results can be compared directly with a
    // written list.
    std::vector<uint16_t> out;
    for (uint16_t c = 0; c < t.cols; ++c)
        if (t.tabstops.get(c)) out.push_back(c);
    return out;
}

// Default stops stand at every eighth column from x 8. Forward tabs end at the right margin when
// no stop comes first; backward tabs run to column 0, or to the left margin in origin mode.
TEST(CursorActions, Tabs) {
    // HT in the last column must leave the pending wrap alone, or X would overwrite the 9 instead
    // of opening the next row. In the CSI W case the stop at x 8 is removed and one at x 2 added,
    // so two tabs from the left edge reach 2 and then 16.
    const Case cases[] = {
        {"HT goes to the next stop", 80, 3, 0, "a\tb", {"a       b"}, 9, 0},
        {"CHT counts stops", 80, 3, 0, "\x1b[2I", {}, 16, 0},
        {"CHT 0 does nothing", 80, 3, 0, "\x1b[1;4H\x1b[0I", {}, 3, 0},
        {"HT without stops goes to the right margin",
         80,
         3,
         0,
         "\x1b[3g\tx",
         {std::string(79, ' ') + "x"},
         79,
         0,
         true},
        {"HT at the right margin keeps pending wrap",
         10,
         3,
         0,
         "0123456789\tX",
         {"0123456789", "X"},
         1,
         1},
        {"HT stops at the right margin",
         80,
         3,
         kLeftRightMarginMode,
         "\x1b[1;20s\x1b[9I",
         {},
         19,
         0},
        {"HT right of the right margin does not move",
         80,
         3,
         kLeftRightMarginMode,
         "\x1b[1;20s\x1b[1;31H\t",
         {},
         30,
         0},
        {"CBT goes to the previous stop", 80, 3, 0, "\x1b[1;21H\x1b[Z", {}, 16, 0},
        {"CBT without origin mode stops at column 0",
         80,
         3,
         kLeftRightMarginMode,
         "\x1b[5;40s\x1b[1;20H\x1b[9Z",
         {},
         0,
         0},
        {"CBT in origin mode stops at the left margin",
         80,
         3,
         kLeftRightMarginMode | kOrigin,
         "\x1b[5;40s\x1b[1;20H\x1b[9Z",
         {},
         4,
         0},
        {"CBT 0 does nothing", 80, 3, 0, "\x1b[1;21H\x1b[0Z", {}, 20, 0},
        {"HTS sets a stop", 80, 3, 0, "\x1b[1;4H\x1bH\r\t", {}, 3, 0},
        {"TBC clears the stop at the cursor", 80, 3, 0, "\x1b[1;9H\x1b[g\r\t", {}, 16, 0},
        {"CSI 2 W clears and CSI W sets",
         80,
         3,
         0,
         "\x1b[1;9H\x1b[2W\x1b[1;3H\x1b[W\r\t\t",
         {},
         16,
         0},
    };
    for (const Case &c : cases)
        run(c);

    struct St8c {
        uint16_t cols;
        std::vector<uint16_t> stops;
    };
    // 8 to 72 is the whole list for 80 columns and also for 81: column 80 would be the last one
    // there, and the last column gets no default stop. For the same reason 9 columns have none and
    // 10 have just the stop at 8.
    std::vector<uint16_t> every8;
    for (uint16_t c = 8; c <= 72; c += 8)
        every8.push_back(c);
    for (const St8c &c : {St8c{9, {}}, St8c{10, {8}}, St8c{80, every8}, St8c{81, every8}}) {
        SCOPED_TRACE(c.cols);
        VtTerminal vt(c.cols, 2);
        // Clears all stops and sets one at x 1 first, so CSI ? 5 W has to remove that stop as well
        // as bring the default ones back.
        vt.write("\x1b[3g\x1b[1;2H\x1bH\x1b[?5W");
        EXPECT_EQ(stops(vt.terminal()), c.stops);
    }

    // Columns past the first 512 keep their stops apart: CSI 3 g clears
    // them too.
    VtTerminal wide(600, 2);
    wide.write("\x1b[1;590H\x1bH");
    // 589 is no multiple of 8, so this stop can only come from the HTS just sent.
    EXPECT_TRUE(wide.terminal().tabstops.get(589));
    wide.write("\x1b[3g");
    EXPECT_TRUE(stops(wide.terminal()).empty());
    wide.write("\x1b[?5W");
    // 592 is 74 times 8: the default pattern is laid out past column 512 too.
    EXPECT_TRUE(wide.terminal().tabstops.get(592));
}

// ECH blanks cells in place without moving the cursor or shifting what follows. It must not leave
// half a wide character behind, and it respects protection of the ISO kind only.
TEST(CursorActions, EraseCharacters) {
    // Each kana fills two cells. Three cells from column 1 take the first kana and the first half
    // of the second, so the second's spacer goes too: four blanks, with the third kana still at x
    // 4. After a pending wrap ECH erases the 9 and Z takes its cell, which sets the wrap pending
    // again.
    const Case cases[] = {
        {"ECH erases from the cursor", 10, 3, 0, "ABCDEF\x1b[1;2H\x1b[2X", {"A  DEF"}, 1, 0},
        {"ECH 0 erases one cell", 10, 3, 0, "ABCDEF\x1b[1;2H\x1b[0X", {"A CDEF"}, 1, 0},
        {"ECH stops at the end of the row",
         10,
         3,
         0,
         "ABCDEFGHIJ\x1b[1;8H\x1b[99X",
         {"ABCDEFG"},
         7,
         0},
        {"ECH clears pending wrap", 10, 3, 0, "0123456789\x1b[XZ", {"012345678Z"}, 9, 0, true},
        {"ECH on the spacer of a wide character erases all of it",
         10,
         3,
         0,
         "\xe3\x81\x82\xe3\x81\x84\x1b[1;2H\x1b[X",
         {"  \xe3\x81\x84"},
         1,
         0},
        {"ECH across the first half of a wide character takes the spacer too",
         10,
         3,
         0,
         "\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86\x1b[1;1H\x1b[3X",
         {"    \xe3\x81\x86"},
         0,
         0},
        {"ECH with DEC protection erases protected cells",
         10,
         3,
         0,
         "\x1b[1\"qAB\x1b[0\"qCD\x1b[1;1H\x1b[4X",
         {""},
         0,
         0},
        {"ECH with ISO protection keeps protected cells",
         10,
         3,
         0,
         "\x1bVAB\x1bWCD\x1b[1;1H\x1b[4X",
         {"AB"},
         0,
         0},
    };
    for (const Case &c : cases)
        run(c);

    // The soft wrap of the row goes with ECH.
    VtTerminal vt(10, 3);
    // Twelve characters on ten columns make row 0 soft-wrap into row 1; the erased cell is in the
    // middle of row 0, not at the wrap itself.
    vt.write("0123456789ab\x1b[1;3H\x1b[X");
    // Returns a copy of the row's flags. The pin leads from the active row to its page and to the
    // row's index within that page, which need not equal y.
    auto rowAt = [&](uint32_t y) {
        auto pin = vt.screen().pages.pin({terminal::point::Tag::active, {0, y}});
        return *pin->node->restore().getRow(pin->y);
    };
    EXPECT_FALSE(rowAt(0).wrap());
    // The two flags describe one join from both sides, so clearing the first without the second
    // would leave row 1 continuing a row that no longer wraps.
    EXPECT_FALSE(rowAt(1).wrapContinuation());
}

// REP prints the remembered character again as if it had been typed, so charset, width and
// wrapping apply to the copies. Moving the cursor or erasing the screen does not forget it.
TEST(CursorActions, Repeat) {
    // Zero counts as one copy. In the charset case one q and four repeats make five line
    // characters, four on the first row of the four-column screen and one on the next. Three wide
    // characters end at x 6.
    const Case cases[] = {
        {"REP repeats the last character", 10, 3, 0, "a\x1b[3b", {"aaaa"}, 4, 0},
        {"REP 0 prints one copy", 10, 3, 0, "a\x1b[0b", {"aa"}, 2, 0},
        {"REP before anything was printed does nothing", 10, 3, 0, "\x1b[5b", {}, 0, 0},
        {"REP survives motion and erasing", 10, 3, 0, "q\x1b[2;1H\x1b[2J\x1b[2b", {"", "qq"}, 2, 1},
        {"REP goes through the charset and wraps",
         4,
         3,
         0,
         "\x1b(0q\x1b[4b",
         {"\u2500\u2500\u2500\u2500", "\u2500"},
         1,
         1},
        {"REP repeats a wide character",
         10,
         3,
         0,
         "\xe3\x81\x82\x1b[2b",
         {"\xe3\x81\x82\xe3\x81\x82\xe3\x81\x82"},
         6,
         0},
    };
    for (const Case &c : cases)
        run(c);

    // 10,000 copies, in chunks of 4,096 and more than a screenful.
    VtTerminal vt(80, 24);
    vt.write("a\x1b[10000b");
    EXPECT_FALSE(vt.handler().failed);
    // 10,001 characters: 125 full rows and one more.
    const auto rows = test_support::activeRows(vt.screen());
    // 125 rows of 80 take 10,000 characters, so the last one stands alone on the bottom row and
    // the row above it is full.
    EXPECT_EQ(rows[22], std::string(80, 'a'));
    EXPECT_EQ(rows[23], "a");
    EXPECT_EQ(vt.screen().cursor.x, 1);
    EXPECT_EQ(vt.screen().cursor.y, 23);
    // The copies leave the remembered character in place, so another REP could follow.
    EXPECT_EQ(vt.terminal().previous_char, uint32_t('a'));
}

// Column edits act on every row of the scrolling region, not just the cursor's, and stay between
// the side margins. DECFI and DECBI are plain cursor moves until the cursor is on a margin, where
// they shift the region instead.
TEST(CursorActions, ColumnEditing) {
    // No letter repeats across the rows, so a wrong shift cannot look right. There is no line
    // break at the end, since one would scroll the first row off the three-row screens.
    const std::string fill = "ABCDEFGHIJ\r\nKLMNOPQRST\r\nUVWXYZ0123";
    // DECDC with margins 3 to 8 and the cursor on column 4 drops D, moves E to H left, leaves a
    // blank in column 8 and does not touch IJ: "ABCEFGH IJ". DECFI on column 8 drops column 3
    // instead, the far side of the region, and DECBI on column 3 opens a blank there and pushes H
    // out of column 8.
    const Case cases[] = {
        {"DECIC inserts columns in every row of the region",
         10,
         3,
         0,
         fill + "\x1b[2;3H\x1b[2'}",
         {"AB  CDEFGH", "KL  MNOPQR", "UV  WXYZ01"},
         2,
         1},
        {"DECIC 0 inserts one",
         10,
         3,
         0,
         fill + "\x1b[1;1H\x1b[0'}",
         {" ABCDEFGHI", " KLMNOPQRS", " UVWXYZ012"},
         0,
         0},
        {"DECDC deletes columns in every row of the region",
         10,
         3,
         0,
         fill + "\x1b[2;3H\x1b[2'~",
         {"ABEFGHIJ", "KLOPQRST", "UVYZ0123"},
         2,
         1},
        {"DECIC outside the region does nothing",
         10,
         3,
         0,
         fill + "\x1b[1;2r\x1b[3;3H\x1b[2'}",
         {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ0123"},
         2,
         2},
        {"DECDC keeps to the side margins",
         10,
         3,
         kLeftRightMarginMode,
         fill + "\x1b[3;8s\x1b[1;4H\x1b['~",
         {"ABCEFGH IJ", "KLMOPQR ST", "UVWYZ01 23"},
         3,
         0},
        {"DECFI inside the margins moves right",
         10,
         3,
         0,
         "\x1b[1;4H\x1b"
         "9",
         {},
         4,
         0},
        {"DECFI at the last column does nothing",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[2;5s\x1b[1;10H\x1b"
         "9",
         {},
         9,
         0},
        {"DECFI at the right margin shifts the region left",
         10,
         3,
         kLeftRightMarginMode,
         fill + "\x1b[3;8s\x1b[2;8H\x1b"
                "9",
         {"ABDEFGH IJ", "KLNOPQR ST", "UVXYZ01 23"},
         7,
         1},
        {"DECBI at the left margin shifts the region right",
         10,
         3,
         kLeftRightMarginMode,
         fill + "\x1b[3;8s\x1b[2;3H\x1b"
                "6",
         {"AB CDEFGIJ", "KL MNOPQST", "UV WXYZ023"},
         2,
         1},
        {"DECBI elsewhere moves left",
         10,
         3,
         0,
         "\x1b[1;4H\x1b"
         "6",
         {},
         2,
         0},
        {"DECBI at column 0 outside the margins does nothing",
         10,
         3,
         kLeftRightMarginMode,
         "\x1b[3;8s\x1b[1;1H\x1b"
         "6",
         {},
         0,
         0},
        {"DECBI clears pending wrap",
         10,
         3,
         0,
         "0123456789\x1b"
         "6",
         {"0123456789"},
         8,
         0},
    };
    for (const Case &c : cases)
        run(c);

    // Margins 10 to 20 of 30 columns, cursor on column 20: column 10 goes
    // in every row of the region, the cursor stays on column 20.
    VtTerminal vt(30, 3);
    vt.terminal().modes.current |= kLeftRightMarginMode;
    vt.write("abcdefghijklmnopqrstuvwxyzABCD\x1b[10;20s\x1b[1;20H\x1b"
             "9");
    // The j in column 10 is gone, k to t have moved one to the left, and the blank in column 20
    // keeps u and the rest where they were.
    EXPECT_EQ(test_support::activeRows(vt.screen())[0], "abcdefghiklmnopqrst uvwxyzABCD");
    EXPECT_EQ(vt.screen().cursor.x, 19);
}

// DECALN fills the whole screen with E, whatever margins are set, and puts margins, origin mode
// and cursor back. The second half checks what the fill does with a cursor that carries style,
// protection and a link.
TEST(CursorActions, Alignment) {
    VtTerminal vt(10, 3);
    vt.terminal().modes.current |= kOrigin | kLeftRightMarginMode;
    vt.write("\x1b[2;3r\x1b[3;6s\x1b"
             "#8");
    // The margins set above enclose only rows 2 and 3 and columns 3 to 6, so full rows of E show
    // that the fill ignores them.
    for (const auto &row : test_support::activeRows(vt.screen()))
        EXPECT_EQ(row, "EEEEEEEEEE");
    EXPECT_EQ(vt.terminal().scrolling_region, vt.terminal().fullRegion());
    EXPECT_FALSE(vt.terminal().modeBit(kOrigin));
    EXPECT_EQ(vt.screen().cursor.x, 0);
    EXPECT_EQ(vt.screen().cursor.y, 0);
    EXPECT_EQ(test_support::describe(vt.integrity()), "");

    // With a styled cursor: colours kept, attributes dropped, every cell
    // counted once on the style, protection and hyperlinks not written.
    VtTerminal styled(10, 3);
    auto &s = styled.screen();
    s.cursor.style.bg_color = terminal::style::Style::Color::palette(4);
    s.cursor.style.flags = terminal::style::Style::Flags::bold;
    s.cursor.style.underline_color = terminal::style::Style::Color::palette(1);
    // The style fields were edited directly, so the cursor's style id has to be brought into line
    // before anything is printed with it.
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    s.cursor.protected_ = true;
    ASSERT_TRUE(s.startHyperlink("https://example.test", std::nullopt).ok());
    // The x leaves a bold, protected and linked cell at the top left, the very cell read back
    // below, so the E must have replaced all of that.
    styled.write("x\x1b"
                 "#8");
    EXPECT_EQ(s.cursor.style.bg_color, terminal::style::Style::Color::palette(4));
    EXPECT_EQ(s.cursor.style.flags, 0);
    // The underline colour is dropped along with the attributes; the background, checked above, is
    // kept.
    EXPECT_EQ(s.cursor.style.underline_color, terminal::style::Style::Color::none());
    auto pin = s.pages.pin({terminal::point::Tag::active, {0, 0}});
    const auto &page = pin->node->restore();
    const auto *cell = page.getCell(0, pin->y);
    EXPECT_EQ(cell->codepoint(), uint32_t('E'));
    EXPECT_FALSE(cell->isProtected());
    EXPECT_FALSE(cell->hyperlink());
    // 30 cells and the cursor's own reference.
    EXPECT_EQ(page.styles.refCount(page.memory, s.cursor.style_id), 31);
    EXPECT_EQ(test_support::describe(styled.integrity()), "");
}

TEST(CursorActions, AlignmentWithoutMemoryForItsStyle) {
    // The cursor page's style set is filled with bold styles while pages
    // cannot grow; DECALN then needs the same colours without bold, a style
    // the set has no room for: the cursor keeps its style, the failure is
    // logged by its tag, and nothing else happens.
    test_support::LogCapture log;
    // A large screen gives the loop below room for thousands of cells, each holding on to its own
    // style so that the set really fills.
    VtTerminal vt(250, 40);
    auto &t = vt.terminal();
    auto &h = vt.handler();
    vt.write("\x1b[2;30r");
    // Must come before the loop: a page that could still grow would make room for more styles.
    vt.term.pages.failFrom(1);
    terminal::style::Style before;
    int n = 0;
    for (; n < 9000 && !h.failed; ++n) {
        // Remembers the style in force before each write. When the write fails, this is the style
        // the cursor is left with.
        before = vt.screen().cursor.style;
        // Splits n over two colour parts so that no style repeats: 300 gives 44 and 1. The bound
        // of 9,000 ends the loop if the set does not fill.
        vt.write("\x1b[1;38;2;" + std::to_string(n & 255) + ";" + std::to_string(n >> 8) + ";9mX");
    }
    ASSERT_TRUE(h.failed) << "the style set never filled after " << n << " styles";
    // Makes sure that at least one bold style was taken before the failure; otherwise DECALN would
    // have no attribute to drop and would need no new style.
    ASSERT_TRUE(before.flags & terminal::style::Style::Flags::bold);
    // The flag stays set once raised, so it is lowered here to let the check below speak for
    // DECALN alone. The log is emptied for the same reason.
    h.failed = false;
    log.clear();
    // Moves away from the top left, since a DECALN that went through would home the cursor and
    // must be told apart from one that did nothing.
    vt.write("\x1b[5;7H");
    const auto rows = test_support::activeRows(vt.screen());
    const auto region = t.scrolling_region;
    vt.write("\x1b"
             "#8");
    // Ends the forced failures before the checks, so that they and the clean-up run with working
    // allocation.
    vt.term.pages.never();

    EXPECT_TRUE(h.failed);
    // Either tag may be logged, depending on which step runs out of memory; the sum of 1 demands
    // one of them, once.
    EXPECT_EQ(
        log.count("stream_terminal",
                  "error handling VT action action=.decaln err=error.OutOfMemory") +
            log.count("stream_terminal",
                      "error handling VT action action=.decaln err=error.StyleSetOutOfMemory"),
        1u);
    EXPECT_TRUE(vt.screen().cursor.style == before);
    // The rows and the region were copied before the attempt. The fill and the margin reset may
    // only follow once the new style is secured, so both must be unchanged.
    EXPECT_EQ(test_support::activeRows(vt.screen()), rows);
    EXPECT_EQ(t.scrolling_region, region);
    EXPECT_EQ(vt.screen().cursor.x, 6);
    EXPECT_EQ(vt.screen().cursor.y, 4);
    EXPECT_EQ(test_support::describe(vt.integrity()), "");
}

// RIS returns the terminal to its defaults and tells the host what it must drop, in a fixed order
// that ends with the reset itself. The reset must also work with no effects attached.
TEST(CursorActions, FullReset) {
    struct ResetCase {
        const char *name;
        bool synchronized;
        bool effects;
        const char *log;
    };
    // The release of held rendering is announced only when synchronized output was on at the time;
    // the other notices come either way.
    for (const ResetCase &c :
         {ResetCase{"RIS with DEC 2026 set", true, true,
                    "render_hold false | progress_report 0 none | program_status 5 \"\" | reset"},
          ResetCase{"RIS without DEC 2026", false, true,
                    "progress_report 0 none | program_status 5 \"\" | reset"},
          ResetCase{"RIS without effects", true, false, ""}}) {
        SCOPED_TRACE(c.name);
        VtTerminal vt(10, 3);
        vt.recordEffects(c.effects);
        auto &t = vt.terminal();
        // A first reset takes what a reset keeps for later ones.
        vt.write("\x1b"
                 "c");
        // Drops the first reset's own notices so that only those of the second are compared.
        vt.effects.clear();
        // Taken after the first reset. The same count after the second means that the grant made
        // below, and whatever else the input allocated, was freed.
        const auto before = vt.term.alloc.liveBlocks();
        if (c.synchronized) t.modes.current |= kSynchronizedOutput;
        t.modes.current |= kOrigin | kInsert;
        t.modes.current &= ~kWraparound;
        ASSERT_TRUE(
            vt.handler()
                .kitty_clipboard.grants
                .grant(t.allocator(),
                       terminal::stream_terminal::Bytes(reinterpret_cast<const uint8_t *>("pw"), 2),
                       false)
                .ok());
        vt.handler().title_report = true;
        vt.write("hello\x1b[2;3r\x1b[3g\x1b"
                 "c");
        EXPECT_EQ(vt.effectLog(), c.log);
        EXPECT_EQ(test_support::activeRows(vt.screen())[0], "");
        // Covers both directions at once: origin and insert were turned on and wraparound off, and
        // all of them must be back at their defaults.
        EXPECT_EQ(t.modes.current, t.modes.defaults);
        EXPECT_EQ(t.scrolling_region, t.fullRegion());
        // The input had cleared all tab stops, so a stop at column 8 shows that the default ones
        // were laid out again.
        EXPECT_TRUE(t.tabstops.get(8));
        // The grants are freed; the handler's own settings stay.
        EXPECT_EQ(vt.handler().kitty_clipboard.grants.len, 0u);
        EXPECT_EQ(vt.term.alloc.liveBlocks(), before);
        EXPECT_TRUE(vt.handler().title_report);
        EXPECT_EQ(test_support::describe(vt.integrity()), "");
    }
}

// DECSTR resets some state and leaves the rest. Values away from their defaults are set on both
// sides of that line, then each is checked for being reset or kept.
TEST(CursorActions, SoftReset) {
    VtTerminal vt(10, 3);
    auto &t = vt.terminal();
    auto &s = vt.screen();
    const uint64_t dec1049 = modeBit(1049), dec1000 = modeBit(1000);
    // 1049 and 1000 are modes a soft reset must keep. They are set as bits only, so no screen
    // switch happens and s stays the screen under test.
    t.modes.current |= kOrigin | kInsert | dec1049 | dec1000 | kLeftRightMarginMode;
    t.modes.current &= ~kWraparound;
    // The default and the current value differ, and neither is zero, so the later check for 7
    // proves a return to the default and not a plain clearing.
    t.flags.setChecksumDefault(7);
    t.flags.setChecksum(3);
    t.flags.setModifyOtherKeys2(true);
    t.status_display = terminal::StatusDisplay::status_line;
    s.cursor.style.fg_color = terminal::style::Style::Color::palette(2);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    s.kitty_keyboard.flags[0] = 5;
    // Origin mode is on, so CUP 2;5 counts from row 2 and column 3 and lands on x 6, y 2, the
    // position checked at the end. The rest saves the cursor, protects by both kinds, changes the
    // charsets and asks for a steady block.
    vt.write("\x1b[3;8s\x1b[2;3r\x1b[2;5H\x1b"
             "7\x1b[1\"q\x1bV\x1b(0\x1b)A\x0e\x1b[2 q");
    EXPECT_EQ(s.cursor.cursor_style, terminal::CursorStyle::block);
    t.palette.mask.set(3);
    t.palette.current[3] = terminal::color::RGB{1, 2, 3};
    // Lowered after the colour is overridden, so that a raised flag below can only come from the
    // reset restoring entry 3.
    t.flags.setPaletteChanged(false);
    vt.write("\x1b[!p");

    EXPECT_FALSE(t.modeBit(kOrigin));
    EXPECT_FALSE(t.modeBit(kInsert));
    EXPECT_TRUE(t.modeBit(kWraparound));
    EXPECT_FALSE(t.modes.current & kLeftRightMarginMode);
    EXPECT_TRUE(t.modes.current & dec1049);
    EXPECT_TRUE(t.modes.current & dec1000);
    EXPECT_EQ(t.scrolling_region, t.fullRegion());
    EXPECT_TRUE(s.cursor.style.isDefault());
    EXPECT_EQ(s.cursor.style_id, 0);
    EXPECT_FALSE(s.cursor.protected_);
    EXPECT_EQ(s.protected_mode, terminal::Screen::ProtectedMode::off);
    EXPECT_EQ(s.charset, terminal::charsets::State{});
    // The save made in the input above is discarded too, so a later restore finds none.
    EXPECT_FALSE(s.saved_cursor.present);
    EXPECT_EQ(t.status_display, terminal::StatusDisplay::main);
    EXPECT_EQ(t.flags.checksum(), 7);
    EXPECT_FALSE(t.flags.modifyOtherKeys2());
    EXPECT_TRUE(t.cursor_style_is_default);
    // The test terminal's default blink is off, its default style a block.
    EXPECT_FALSE(t.modeBit(terminal::mode_bit::kCursorBlink));
    EXPECT_EQ(s.cursor.cursor_style, terminal::CursorStyle::block);
    EXPECT_EQ(t.palette.current[3], terminal::color::kBuiltInPalette[3]);
    EXPECT_TRUE(t.palette.mask.none());
    EXPECT_TRUE(t.flags.paletteChanged());
    // Position and keyboard flags stay.
    EXPECT_EQ(s.cursor.x, 6);
    EXPECT_EQ(s.cursor.y, 2);
    EXPECT_EQ(s.kitty_keyboard.flags[0], 5);

    // An unchanged palette is left alone, changed flag included.
    t.flags.setPaletteChanged(false);
    vt.write("\x1b[!p");
    EXPECT_FALSE(t.flags.paletteChanged());
    EXPECT_EQ(test_support::describe(vt.integrity()), "");
}

// DECSCUSR pairs shapes with blinking: odd numbers blink, the even ones from 2 up are steady. 0 or
// no number goes back to the configured style and blink and marks the style as the default.
TEST(CursorActions, CursorStyle) {
    struct StyleCase {
        const char *input;
        terminal::CursorStyle style;
        bool blink;
        bool is_default;
    };
    using terminal::CursorStyle;
    for (bool configured_blink : {false, true}) {
        // The last two cases pick a bar first, so the configured underline has to be seen coming
        // back.
        for (const StyleCase &c : {
                 StyleCase{"\x1b[1 q", CursorStyle::block, true, false},
                 StyleCase{"\x1b[2 q", CursorStyle::block, false, false},
                 StyleCase{"\x1b[3 q", CursorStyle::underline, true, false},
                 StyleCase{"\x1b[4 q", CursorStyle::underline, false, false},
                 StyleCase{"\x1b[5 q", CursorStyle::bar, true, false},
                 StyleCase{"\x1b[6 q", CursorStyle::bar, false, false},
                 StyleCase{"\x1b[6 q\x1b[0 q", CursorStyle::underline, configured_blink, true},
                 StyleCase{"\x1b[6 q\x1b[ q", CursorStyle::underline, configured_blink, true},
             }) {
            // Skips the ESC at the front, which would not show in the trace.
            SCOPED_TRACE(std::string(c.input + 1) + (configured_blink ? " blink" : ""));
            VtTerminal vt(10, 3, [&](terminal::Terminal::Options &o) {
                o.default_cursor_style = CursorStyle::underline;
                o.default_cursor_blink = configured_blink;
            });
            vt.write(c.input);
            EXPECT_EQ(vt.screen().cursor.cursor_style, c.style);
            EXPECT_EQ(vt.terminal().modeBit(terminal::mode_bit::kCursorBlink), c.blink);
            // Shape and blink cannot tell a chosen style from the default: CSI 4 q gives the same
            // steady underline as an unblinking default, yet it must count as chosen.
            EXPECT_EQ(vt.terminal().cursor_style_is_default, c.is_default);
        }
    }
    // No default blink configured: DECSCUSR 0 sets DEC 12.
    VtTerminal unset(10, 3, [](terminal::Terminal::Options &o) { o.default_cursor_blink.reset(); });
    // Turns blinking off first, so that the bit found set below must come from the 0.
    unset.write("\x1b[2 q\x1b[0 q");
    EXPECT_TRUE(unset.terminal().modeBit(terminal::mode_bit::kCursorBlink));
}

// Sends short sequences whose whole result is a change to a stored field, one after another on one
// terminal, so later checks build on the state left by earlier ones.
TEST(CursorActions, TerminalStateInPlace) {
    VtTerminal vt(10, 3);
    auto &t = vt.terminal();
    auto &s = vt.screen();
    // Charsets: designation, locking shifts and a single shift that covers
    // one character.
    vt.write("\x1b*0\x1bnq\x1b(A#\x0f#\x1b"
             "Nq\x1b"
             "Oq");
    // G2 gets line drawing and is locked in, so q becomes a line and # has no drawing there. The
    // shift back to G0, now the British set, turns # into a pound sign. A single shift to G2 draws
    // one more line, and one to G3, still plain, leaves q as it is.
    EXPECT_EQ(test_support::activeRows(s)[0], "\u2500#\u00a3\u2500q");
    vt.write("\x1b~");
    EXPECT_EQ(s.charset.gr, terminal::charsets::Slot::g1);

    // Kitty keyboard flags: a ring of eight.
    vt.write("\x1b[>3u\x1b[=4;2u\x1b[=1;3u");
    EXPECT_EQ(s.kitty_keyboard.idx, 1);
    // The push stores 3, mode 2 adds 4 to make 7, and mode 3 takes 1 away, leaving 6.
    EXPECT_EQ(s.kitty_keyboard.flags[1], 6);
    for (int i = 0; i < 8; ++i)
        vt.write("\x1b[>9u");
    // Eight pushes go once round the ring and end on the same index, where 9 has replaced the 6.
    EXPECT_EQ(s.kitty_keyboard.idx, 1);
    EXPECT_EQ(s.kitty_keyboard.flags[1], 9);
    vt.write("\x1b[=31u\x1b[=21;3u");
    // With no mode the value is replaced by 31; mode 3 then removes 16, 4 and 1, leaving 10.
    EXPECT_EQ(s.kitty_keyboard.flags[1], 10);

    // Key format, shift capture, status display, protection.
    vt.write("\x1b[>4;2m");
    EXPECT_TRUE(t.flags.modifyOtherKeys2());
    vt.write("\x1b[>1n");
    EXPECT_FALSE(t.flags.modifyOtherKeys2());
    // Three states are kept apart: 0 until a program asks, 2 after CSI > 1 s, and 1 after the
    // request without a number.
    EXPECT_EQ(t.flags.mouseShiftCapture(), 0);
    vt.write("\x1b[>1s");
    EXPECT_EQ(t.flags.mouseShiftCapture(), 2);
    vt.write("\x1b[>s");
    EXPECT_EQ(t.flags.mouseShiftCapture(), 1);
    vt.write("\x1b[1$}");
    EXPECT_EQ(t.status_display, terminal::StatusDisplay::status_line);
    vt.write("x\x1b[0$}");
    EXPECT_EQ(t.status_display, terminal::StatusDisplay::main);
    vt.write("\x1b[1\"q");
    EXPECT_TRUE(s.cursor.protected_);
    EXPECT_EQ(s.protected_mode, terminal::Screen::ProtectedMode::dec);
    vt.write("\x1bW");
    EXPECT_FALSE(s.cursor.protected_);
    // Ending protection changes only the cursor. The kind stays on record until ESC V switches it
    // to ISO, which decides how erasing treats cells already protected.
    EXPECT_EQ(s.protected_mode, terminal::Screen::ProtectedMode::dec);
    vt.write("\x1bV");
    EXPECT_EQ(s.protected_mode, terminal::Screen::ProtectedMode::iso);

    // XTCHECKSUM only while checksum reports are on.
    vt.write("\x1b[5#y");
    // With reports off the request for 5 is ignored, so the field is still 0.
    EXPECT_EQ(t.flags.checksum(), 0);
    vt.handler().checksum_reports = true;
    vt.write("\x1b[37#y");
    // 37 is 32 and 5, and only the 5 is kept.
    EXPECT_EQ(t.flags.checksum(), 5);

    // Pointer shape, hyperlink end, tab clear all.
    vt.write("\x1b]22;pointer\x07");
    EXPECT_EQ(t.mouse_shape, terminal::mouse::Shape::pointer);
    ASSERT_TRUE(s.startHyperlink("https://example.test", std::nullopt).ok());
    vt.write("\x1b]8;;\x07");
    EXPECT_EQ(s.cursor.hyperlink_id, 0);
    // The id and the stored link must go together: an id of 0 beside a remaining link would leave
    // the cursor in two minds.
    EXPECT_EQ(s.cursor.hyperlink, nullptr);
    vt.write("\x1b[5W");
    EXPECT_TRUE(stops(t).empty());
    EXPECT_EQ(test_support::describe(vt.integrity()), "");
}

// Each input must call exactly one effect with the values parsed from it, or none for the title
// stack. Missing values still reach the host, as none for progress and as zeros for a resize.
TEST(CursorActions, Effects) {
    struct EffectCase {
        const char *name;
        std::string input;
        const char *log;
    };
    for (const EffectCase &c : {
             EffectCase{"BEL", "\x07", "bell"},
             EffectCase{"notification", "\x1b]777;notify;Title;Body\x07",
                        "desktop_notification Title|Body"},
             EffectCase{"progress with a value", "\x1b]9;4;1;50\x07", "progress_report 1 50"},
             EffectCase{"progress without a value", "\x1b]9;4;3\x07", "progress_report 3 none"},
             EffectCase{"resize request", "\x1b[8;24;80t", "resize_window 24 80"},
             EffectCase{"resize request without values", "\x1b[8t", "resize_window 0 0"},
             EffectCase{"title stack does nothing", "\x1b[22;0t\x1b[23;0t", ""},
         }) {
        SCOPED_TRACE(c.name);
        VtTerminal vt(10, 3);
        vt.write(c.input);
        EXPECT_EQ(vt.effectLog(), c.log);

        // Without effects nothing is called and nothing fails.
        VtTerminal bare(10, 3);
        // The same input without effects attached: the handler has to skip the call and must not
        // count that as a failure.
        bare.recordEffects(false);
        bare.write(c.input);
        EXPECT_EQ(bare.effectLog(), "");
        EXPECT_FALSE(bare.handler().failed);
    }

    // An OSC the engine does not know reaches the unknown-sequence effect
    // once collection is on.
    VtTerminal vt(10, 3);
    // Four bytes are enough for the number alone, so "4242" is reported, the rest is marked as
    // truncated, and the terminator that was used follows.
    vt.stream.osc.unknown_limit = 4;
    vt.write("\x1b]4242;abcdef\x07");
    EXPECT_EQ(vt.effectLog(), "unknown_sequence osc 4242 truncated bel");
}

} // namespace

} // namespace cursor_actions_test
