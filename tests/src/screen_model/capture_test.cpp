// Screen captures and repaints: the shaping rules, and the repaint oracle
// (a repaint and its continuation written into a fresh terminal give the
// live terminal back).
#include "screen_model/capture.h"

#include <rezeded.h>

#include <gtest/gtest.h>

namespace capture_test {

using namespace screen_model;
using screen_model::terminal::Terminal;

namespace {

// Moves the terminal out of the result that create returns, so the caller owns it.
Terminal make(uint16_t cols, uint16_t rows) {
    auto t = Terminal::create(cols, rows);
    EXPECT_TRUE(t);
    return std::move(*t);
}

// Runs both steps of a capture: take reads the live terminal, finish turns what was taken into the
// repaint and its continuation. The 7 and the 1 come back as `through` and `since`, which the
// primary repaint test checks. The live terminal stays usable afterwards, and callers go on
// writing to it.
snapshot::Formatted repaint_of(Terminal &live) {
    auto taken = snapshot::take(live, 7, 1);
    EXPECT_TRUE(taken) << taken.error().text();
    auto done = snapshot::Formatted::finish(std::move(*taken));
    EXPECT_TRUE(done) << done.error().text();
    return std::move(*done);
}

// Plain text with no extras, so a difference in styles does not show here; expect_same compares
// those through the VT format.
std::string plain(Terminal &t) { return *t.format(REZEDED_FORMAT_PLAIN, 0, true, true); }

// What must survive a repaint: the text, the cursor, the screen, the
// styled content and the state sequences of the repaint extras without the
// modes (compared one by one below).
void expect_same(Terminal &live, Terminal &fresh) {
    EXPECT_EQ(plain(fresh), plain(live));
    EXPECT_EQ(*fresh.cursor(), *live.cursor());
    EXPECT_EQ(*fresh.alternate_active(), *live.alternate_active());
    // The live terminal may hold modes that a repaint leaves out on purpose, such as 2031 and
    // 2048, so the mode sequences of the two need not agree.
    const uint32_t no_modes = snapshot::kRepaintExtras & ~REZEDED_EXTRA_MODES;
    EXPECT_EQ(*fresh.format(REZEDED_FORMAT_VT, no_modes, true, false),
              *live.format(REZEDED_FORMAT_VT, no_modes, true, false));
    // Modes 3, 2031 and 2048 are not in this list because the repaint drops them. A mode added
    // here has to be one that the repaint carries over.
    for (uint16_t mode : {1, 5, 6, 7, 12, 25, 45, 66, 69, 1000, 1002, 1004, 1006, 2004}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(*fresh.mode(mode), *live.mode(mode));
    }
}

} // namespace

// The length counts from the ESC through the final byte: ESC, [, 12, ;, 34 and H make 8, and the
// text after them is not counted. An empty number, a single number, a third number, another
// introducer, another final or an end before the final gives no length.
TEST(Capture, NumbersThenMatchesOnlyTwoNumbersAndTheFinal) {
    struct Case {
        std::string_view bytes;
        char final;
        std::optional<size_t> len;
    };
    const Case cases[] = {
        {"\x1b[12;34Hrest", 'H', 8}, {"\x1b[1;1H", 'H', 6},  {"\x1b[1;1r", 'H', {}},
        {"\x1b[;1H", 'H', {}},       {"\x1b[1H", 'H', {}},   {"\x1b[1;H", 'H', {}},
        {"\x1b[1;2;3H", 'H', {}},    {"\x1b]1;1H", 'H', {}}, {"\x1b[5;9r", 'r', 6},
        {"\x1b[5;9", 'r', {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(snapshot::numbers_then(c.bytes, c.final), c.len);
    }
}

// Indexes 0 to 7 become 30+n or 40+n, and 8 to 15 become 90+(n-8) or 100+(n-8): background 12
// gives 100+4, so 104. From 16 up the long form stays.
TEST(Capture, BrightenSgrRewritesOnlyLowIndexedColours) {
    struct Case {
        std::string_view in, out;
    };
    // The 5s in 38;2;5;5;5 are colour components and the 5 in 0;5 is blink, so parameters must be
    // read in order rather than searched for "5;n". Colon forms, a missing index and a sequence
    // without its final byte pass through unchanged.
    const Case cases[] = {
        {"\x1b[38;5;3m", "\x1b[33m"},
        {"\x1b[48;5;12m", "\x1b[104m"},
        {"\x1b[38;5;8m", "\x1b[90m"},
        {"\x1b[48;5;7m", "\x1b[47m"},
        {"\x1b[38;5;15m", "\x1b[97m"},
        {"\x1b[38;5;16m", "\x1b[38;5;16m"},
        {"\x1b[38;5;200m", "\x1b[38;5;200m"},
        {"\x1b[38;2;5;5;5m", "\x1b[38;2;5;5;5m"},
        {"\x1b[1;38;2;5;5;5;48;5;1;4m", "\x1b[1;38;2;5;5;5;41;4m"},
        {"\x1b[0;5;38;5;9m", "\x1b[0;5;91m"},
        {"a\x1b[38;5;1mb\x1b[0mc\x1b[48;5;0m", "a\x1b[31mb\x1b[0mc\x1b[40m"},
        {"\x1b[38:5:3m", "\x1b[38:5:3m"},
        {"\x1b[38;5m", "\x1b[38;5m"},
        {"\x1b[38;5;m", "\x1b[38;5;m"},
        {"\x1b[5H\x1b[38;5;2", "\x1b[5H\x1b[38;5;2"},
        {"plain text 5", "plain text 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        std::string out;
        snapshot::brighten_sgr(c.in, out);
        EXPECT_EQ(out, c.out);
    }
}

// A repaint's pieces are rewritten one by one, each cut just before an ESC:
// the rewrite of the pieces joined is that of the whole, wherever the cuts.
TEST(Capture, BrightenSgrOfPiecesCutBeforeAnEscIsThatOfTheWhole) {
    // Besides ordinary sequences, these hold one broken off by the next ESC, doubled ESCs, and one
    // still unfinished at the end of the input.
    const std::string_view inputs[] = {
        "a\x1b[38;5;3mb\x1b[?2004h\x1b[4h\x1b[2;3H",
        "x\x1b[38;5\x1b[38;5;9mred\x1b[1;1H",
        "\x1b\x1b[48;5;1m\x1b\x1b[m\x1b[3g\x1b[9G\x1bH\x1b[H",
        "\x1b[38;5;2;48;5;15m5\x1b[0m\x1b[1;38;2;5;5;5m\x1b[12;",
    };
    for (std::string_view in : inputs) {
        SCOPED_TRACE(testing::PrintToString(std::string(in)));
        std::string whole;
        snapshot::brighten_sgr(in, whole);
        // Tries each pair of ESCs as the two cuts; four ESCs give six pairs. An input that starts
        // with ESC also gives an empty first piece, which must add nothing.
        for (size_t cut = in.find('\x1b'); cut != std::string_view::npos;
             cut = in.find('\x1b', cut + 1)) {
            for (size_t second = in.find('\x1b', cut + 1); second != std::string_view::npos;
                 second = in.find('\x1b', second + 1)) {
                // All three calls share one string, so brighten_sgr has to append to its output
                // and not replace it.
                std::string pieces;
                snapshot::brighten_sgr(in.substr(0, cut), pieces);
                snapshot::brighten_sgr(in.substr(cut, second - cut), pieces);
                snapshot::brighten_sgr(in.substr(second), pieces);
                EXPECT_EQ(pieces, whole) << cut << " " << second;
            }
        }
    }
}

TEST(Capture, PrimaryRepaintDropsScreenSwitchesKeepsModesAfterContentEndsAtCursor) {
    Terminal live = make(40, 6);
    // Mode 1047 is set and reset again, so the terminal ends on the primary screen but has used a
    // screen switch that the repaint could wrongly repeat.
    live.write(std::string_view("\x1b[?2004h\x1b[?1h\x1b[4h\x1b[?2031h\x1b[?2048h\x1b[?1047h"
                                "\x1b[?1047lhello\r\nworld\x1b[2;3H"));
    const auto f = repaint_of(live);
    // Most entries stop before the h or l so that they catch both setting and resetting. Mode 3 is
    // spelled out in both forms, because the bare prefix would also match other modes whose number
    // starts with 3.
    for (std::string_view banned : {"\x1b[?3h", "\x1b[?3l", "\x1b[?47", "\x1b[?1047", "\x1b[?1048",
                                    "\x1b[?1049", "\x1b[?2031", "\x1b[?2048"}) {
        EXPECT_EQ(f.repaint.find(banned), std::string::npos)
            << testing::PrintToString(std::string(banned));
    }
    const size_t paste = f.repaint.find("\x1b[?2004h");
    const size_t insert = f.repaint.find("\x1b[4h");
    // npos is the largest size_t, so without these checks a missing sequence would pass the
    // "greater than" comparison below.
    ASSERT_NE(paste, std::string::npos);
    ASSERT_NE(insert, std::string::npos);
    EXPECT_GT(paste, f.repaint.find("world")) << "modes follow the content";
    // Searches from the back because only the last cursor position matters; the same bytes could
    // also occur earlier in the drawing.
    const size_t cursor = f.repaint.rfind("\x1b[2;3H");
    ASSERT_NE(cursor, std::string::npos);
    EXPECT_GT(cursor, paste) << "the final cursor position follows the modes";
    // Other control sequences may follow the cursor position; what fails the test is one that
    // starts with ESC [ ?.
    EXPECT_EQ(f.repaint.find("\x1b[", cursor + 1) == std::string::npos ||
                  f.repaint.substr(cursor).find("\x1b[?") == std::string::npos,
              true)
        << "no mode after the cursor position: " << testing::PrintToString(f.repaint);
    EXPECT_FALSE(f.alternate);
    EXPECT_EQ(f.cols, 40);
    EXPECT_EQ(f.rows, 6);
    EXPECT_EQ(f.through, 7u);
    EXPECT_EQ(f.since, 1u);
    EXPECT_TRUE(f.continuation.empty());

    Terminal fresh = make(40, 6);
    fresh.write(f.repaint);
    expect_same(live, fresh);
}

TEST(Capture, TabStopBlockOnlyWhenStopsDifferFromTheDefault) {
    {
        // With the default stops untouched, the repaint must not clear them, even though the
        // program used a tab.
        Terminal live = make(80, 4);
        live.write(std::string_view("a\tb"));
        const auto f = repaint_of(live);
        EXPECT_EQ(f.repaint.find("\x1b[3g"), std::string::npos);
    }
    {
        Terminal live = make(80, 4);
        // The first stop is wiped by ESC[3g, then stops are set at columns 5 and 30. The two tabs
        // therefore put x in column 5 and y in column 30.
        live.write(std::string_view("\x1b[5G\x1bH\r\x1b[3g\x1b[5G\x1bH\x1b[30G\x1bH\r\tx\ty"));
        const auto f = repaint_of(live);
        // The stops come first and end with a cursor home, since setting them moves the cursor and
        // the content has to start from the top left.
        EXPECT_TRUE(f.repaint.starts_with("\x1b[3g\x1b[5G\x1bH\x1b[30G\x1bH\x1b[H"))
            << testing::PrintToString(f.repaint);
        Terminal fresh = make(80, 4);
        fresh.write(f.repaint);
        expect_same(live, fresh);
        // Equal screens do not prove equal stops, as the text could have been placed without tabs.
        // New tabs written to both show whether the stops agree.
        live.write(std::string_view("\r\tA\tB"));
        fresh.write(std::string_view("\r\tA\tB"));
        EXPECT_EQ(plain(fresh), plain(live)) << "the stops themselves came across";
    }
}

// For a table of screens, the repaint and its continuation written into a
// fresh terminal of the same size give back the live terminal.
TEST(Capture, RepaintOracle) {
    struct Case {
        const char *name;
        uint16_t cols, rows;
        std::string program;
        std::string after; // written to both afterwards
    };
    std::string history;
    // Far more lines than the five rows of the screen, so most of them end up in the scrollback.
    for (int i = 0; i < 300; ++i)
        history += "history line " + std::to_string(i) + "\r\n";
    // The `after` text exposes state that the screen alone hides. In "pending wrap" ten characters
    // fill ten columns, and the w must go to the next line instead of over the 9. In the half
    // received cases it completes the open sequence: ESC[3 plus 1m is red, ESC[1 plus 0G is column
    // 10, and C3 plus A9 is one character.
    const std::vector<Case> cases = {
        {"plain", 30, 5, "one\r\ntwo\r\nthree", "!"},
        {"styles", 30, 5,
         "\x1b[1;4mbold\x1b[0m \x1b[38;5;3mthree\x1b[38;5;12m twelve\x1b[38;5;200m 200"
         "\x1b[48;2;1;2;3m rgb\x1b[7m inv",
         "x"},
        {"16-colour boundary", 30, 5,
         "\x1b[38;5;15ma\x1b[38;5;16mb\x1b[48;5;15mc\x1b[48;5;16md\x1b[38;5;7;48;5;8me", "f"},
        {"margins and origin", 30, 8, "top\x1b[3;6r\x1b[?6h\x1b[2;4Hin region", "\r\nnext"},
        {"left right margins", 30, 8, "\x1b[?69h\x1b[5;20s\x1b[3;8Hmargined text", "more"},
        {"modes", 30, 5, "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[4h\x1b[?25lok", "z"},
        {"wrapped", 10, 4, "0123456789abcdefghij", "k"},
        {"pending wrap", 10, 4, "0123456789", "w"},
        {"scrollback", 30, 5, history + "last", "\r\nend"},
        {"half received CSI", 30, 5, "abc\x1b[3", "1mred"},
        {"half received OSC", 30, 5, "abc\x1b]0;tit", "le\x07done"},
        {"half received UTF-8", 30, 5, "abc\xc3", "\xa9!"},
        {"alternate over history", 30, 5,
         history + "shell$ \x1b[?1049h\x1b[H\x1b[2Jeditor\r\n~\r\n~\x1b[1;3H", "X"},
        {"alternate half received", 30, 5, "prompt\x1b[?1049h\x1b[2Jfull\x1b[1", "0Gq"},
        {"charset", 30, 5, "\x1b(0lqk\x1b(B abc", "q"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Terminal live = make(c.cols, c.rows);
        live.write(c.program);
        const auto f = repaint_of(live);
        Terminal fresh = make(c.cols, c.rows);
        // The repaint goes first and the continuation last, so that the fresh parser is left
        // inside the same open sequence as the live one. Anything written between them would be
        // taken as part of that sequence.
        fresh.write(f.repaint);
        fresh.write(f.continuation);
        expect_same(live, fresh);
        live.write(c.after);
        fresh.write(c.after);
        expect_same(live, fresh);
        // Leaving the alternate screen has to come after the other comparisons, because it changes
        // both terminals.
        if (*live.alternate_active()) {
            EXPECT_TRUE(f.alternate);
            // The primary screen under it came across too.
            live.write(std::string_view("\x1b[?1049l"));
            fresh.write(std::string_view("\x1b[?1049l"));
            EXPECT_EQ(plain(fresh), plain(live)) << "the primary screen";
        }
    }
}

TEST(Capture, AlternateRepaintDrawsThePrimaryFirstWithACancelForAnOpenSequence) {
    Terminal live = make(20, 4);
    live.write(std::string_view("below\x1b[?1049h\x1b[2Jabove"));
    auto f = repaint_of(live);
    EXPECT_TRUE(f.alternate);
    // The enter sequence divides the repaint: what is drawn before it lands on the primary screen,
    // what follows on the alternate one.
    const size_t enter = f.repaint.find(snapshot::kEnterAlternate);
    ASSERT_NE(enter, std::string::npos);
    EXPECT_LT(f.repaint.find("below"), enter);
    EXPECT_GT(f.repaint.find("above"), enter);
    EXPECT_TRUE(f.continuation.empty());

    live.write(std::string_view("\x1b[3"));
    // A second capture of the same terminal, now with a sequence open: the three bytes received so
    // far must come back unchanged as the continuation.
    f = repaint_of(live);
    EXPECT_EQ(f.continuation, "\x1b[3");
    // The cancel went into the decoded terminal, not into the repaint: the
    // primary part is drawn without the open sequence's bytes.
    EXPECT_LT(f.repaint.find("below"), f.repaint.find(snapshot::kEnterAlternate));
}

TEST(Capture, TakeFailsMidSequenceWhenTheOpenSequenceCannotBeCaptured) {
    Terminal live = make(20, 4);
    // Longer than the terminal tracks: the bytes of the open sequence are
    // gone.
    live.write("\x1b]0;" + std::string(70'000, 'a'));
    auto taken = snapshot::take(live, 1, 1);
    // Stops the test here if the capture succeeded, since there would be no error to read below.
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), SnapshotError::mid_sequence());
    EXPECT_EQ(taken.error().text(), "Failed(MidSequence)");
}

TEST(Capture, TextTakeAndFinishCutToTheWantedLines) {
    Terminal live = make(20, 12);
    for (int i = 1; i <= 10; ++i)
        live.write("line " + std::to_string(i) + (i < 10 ? "\r\n" : ""));
    auto taken = text::take(live, 10, 1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->cols, 20);
    EXPECT_EQ(taken->rows, 12);
    EXPECT_FALSE(taken->alternate);
    struct Case {
        uint64_t wanted;
        std::string text;
        bool truncated;
    };
    const Case cases[] = {
        {3, "line 8\nline 9\nline 10", true},
        {0, "", true},
        {10, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10",
         false},
        {text::kNoLimit,
         "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        // Passed without a move because each case, and the copy made after the loop, needs the
        // same capture again.
        auto f = text::FormattedText::finish(*taken, c.wanted);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.truncated, c.truncated);
        EXPECT_EQ(f.through, 10u);
    }
    // Nothing is cut by the line limit here; `since` above 1 is enough by itself to mark the text
    // as truncated.
    auto later = *taken;
    later.since = 2;
    EXPECT_TRUE(text::FormattedText::finish(later, text::kNoLimit).truncated)
        << "output before the model's first chunk is missing";
}

TEST(Capture, TextFinishReplacesInvalidBytesWhetherCutOrNot) {
    struct Case {
        uint64_t wanted;
        std::string text;
    };
    // Each bad byte becomes U+FFFD, the bytes EF BF BD. With a limit of 2 the result is l2 and l3,
    // so the empty lines at the end of the input do not use up the limit.
    const Case cases[] = {
        {text::kNoLimit, "l\xef\xbf\xbd" "1\nl2\nl3\xef\xbf\xbd"},
        {2, "l2\nl3\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        text::ScreenText damaged;
        damaged.through = 3;
        damaged.since = 1;
        damaged.cols = 20;
        damaged.rows = 4;
        // FF cannot occur in UTF-8, and C3 lacks its second byte because a line feed follows. The
        // literal is split after \xff so that the 1 is not read as another hex digit.
        damaged.text = "l\xff" "1\nl2\nl3\xc3\n\n";
        const auto f = text::FormattedText::finish(std::move(damaged), c.wanted);
        EXPECT_EQ(f.text, c.text);
    }
}

} // namespace capture_test
