// The mode tracker of evicted PTY output: the restore sequence and flags it
// keeps for tables of sequences, string sequences followed like a
// terminal's parser, and independence from how the bytes are split.
#include "pty/term_modes.h"

#include <gtest/gtest.h>

#include <random>

namespace term_modes_test {

using term_modes::TerminalModeTracker;
using State = TerminalModeTracker::State;

namespace {

TerminalModeTracker fed(std::string_view bytes) {
    TerminalModeTracker t;
    t.consume(bytes);
    return t;
}

} // namespace

TEST(TerminalModeTracker, RestoreSequenceAndFlags) {
    struct Case {
        const char *name;
        std::string input;
        std::string restore;
        bool alternate = false;
        uint32_t flags = 0;
    };
    const Case cases[] = {
        {"set then reset one", "\x1b[?1;2004h\x1b[?1l", "\x1b[?2004h"},
        {"ascending order", "\x1b[?2004;1006;1h", "\x1b[?1;1006;2004h"},
        {"untracked mode", "\x1b[?25h", ""},
        {"no prefix", "\x1b[1;2h", ""},
        {"intermediate byte", "\x1b[?1$h", ""},
        {"keypad", "\x1b=", "\x1b="},
        {"keypad off", "\x1b=\x1b>", ""},
        {"push on empty", "\x1b[>1u", "\x1b[=0;1u\x1b[>1u", false, 1},
        {"push then pop", "\x1b[>1u\x1b[<u", "", false, 0},
        {"or flags", "\x1b[=5;2u", "\x1b[=5;1u", false, 5},
        {"or then clear", "\x1b[=5;2u\x1b[=5;3u", "", false, 0},
        {"unknown set mode", "\x1b[=5;4u", "", false, 0},
        {"set without mode replaces", "\x1b[=7u\x1b[=2u", "\x1b[=2;1u", false, 2},
        {"alternate active", "\x1b[?1049h\x1b[=3;1u", "\x1b[?1049h\x1b[=3;1u", true, 3},
        {"alternate flags kept on primary", "\x1b[?1049h\x1b[=1;1u\x1b[?1049l",
         "\x1b[?47h\x1b[=1;1u\x1b[?47l", false, 0},
        {"primary flags saved while alternate", "\x1b[=2;1u\x1b[?47h", "\x1b[=2;1u\x1b[?1049h",
         true, 0},
        {"soft reset", "\x1b[?1;1000;1004;1006;2004h\x1b=\x1b[>3u\x1b[?2031h\x1b[!p",
         "\x1b[?1000;1006h", false, 0},
        {"soft reset keeps the screen", "\x1b[?1049h\x1b[!p", "\x1b[?1049h", true, 0},
        {"full reset",
         "\x1b[?1;2004h\x1b=\x1b[?1049h\x1b[>3u\x1b"
         "c",
         "", false, 0},
        {"capped parameter", "\x1b[=99999999999999999999;1u", "\x1b[=2147483647;1u", false,
         2147483647},
        {"empty fields are zero", "\x1b[?;1h", "\x1b[?1h"},
        {"ESC abandons a control sequence", "\x1b[?1\x1b[?2004h", "\x1b[?2004h"},
        // A reset of the alternate screen while on the primary one still
        // switches: the current flags become the alternate screen's saved
        // ones, and the primary screen takes its saved flags (0).
        {"leaving the alternate screen while on the primary", "\x1b[=3;1u\x1b[?1049l",
         "\x1b[?47h\x1b[=3;1u\x1b[?47l", false, 0},
        {"entering twice", "\x1b[=3;1u\x1b[?1049h\x1b[=1;1u\x1b[?1049h", "\x1b[=1;1u\x1b[?1049h",
         true, 0},
        // The second set switches again: the primary screen's saved flags
        // become the alternate screen's (0).
        {"each parameter switches", "\x1b[=3;1u\x1b[?47;1049h", "\x1b[?1049h", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = fed(c.input);
        EXPECT_EQ(t.restore_sequence(), c.restore);
        EXPECT_EQ(t.alternate_screen(), c.alternate);
        EXPECT_EQ(t.current_flags(), c.flags);
        EXPECT_EQ(t.state(), State::Ground);
    }
}

TEST(TerminalModeTracker, ThemeNotifyTravelsApartFromTheRestoreSequence) {
    auto t = fed("\x1b[?2031;1h");
    EXPECT_TRUE(t.theme_notify());
    EXPECT_EQ(t.restore_sequence(), "\x1b[?1h");
    t.consume("\x1b[?2031l");
    EXPECT_FALSE(t.theme_notify());
}

TEST(TerminalModeTracker, SeventeenPushesKeepTheSixteenNewest) {
    TerminalModeTracker t;
    for (uint32_t i = 1; i <= 17; ++i)
        t.consume("\x1b[>" + std::to_string(i) + "u");
    ASSERT_EQ(t.primary_stack().size(), 16u);
    EXPECT_EQ(t.primary_stack().front(), 1u) << "the entry saved before push 1 (0) was dropped";
    EXPECT_EQ(t.primary_stack().back(), 16u);
    EXPECT_EQ(t.current_flags(), 17u);
    t.consume("\x1b[<20u");
    EXPECT_TRUE(t.primary_stack().empty());
    EXPECT_EQ(t.current_flags(), 0u);
}

TEST(TerminalModeTracker, PopTakesTheDeepestEntryPopped) {
    auto t = fed("\x1b[>1u\x1b[>2u\x1b[>3u");
    EXPECT_EQ(t.primary_stack(), (std::vector<uint32_t>{0, 1, 2}));
    t.consume("\x1b[<2u");
    EXPECT_EQ(t.primary_stack(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(t.current_flags(), 1u);
}

TEST(TerminalModeTracker, OverlongControlSequenceIsAbandoned) {
    TerminalModeTracker t;
    t.consume("\x1b[?");
    t.consume(std::string(300, '1'));
    EXPECT_EQ(t.state(), State::Ground);
    t.consume("h");
    EXPECT_EQ(t.restore_sequence(), "");
}

TEST(TerminalModeTracker, SplitSequenceActsAsTheWholeOne) {
    TerminalModeTracker t;
    t.consume("\x1b[?10");
    EXPECT_EQ(t.state(), State::ControlSequence);
    t.consume("49h");
    EXPECT_TRUE(t.alternate_screen());
    EXPECT_EQ(t.state(), State::Ground);
}

// The strings a terminal's parser swallows whole: the tracker is inside a
// sequence until they end, and what they hold is never read as sequences.
TEST(TerminalModeTracker, FollowsStringsAsTheParserDoes) {
    struct Case {
        const char *name;
        std::string input;
        State state;
    };
    const Case cases[] = {
        {"APC payload", "\x1b_Gf=100,a=T;AAAA", State::String},
        {"APC ended by ST", "\x1b_Gf=100;AAAA\x1b\\", State::Ground},
        {"DCS", "\x1bP1$r0m", State::String},
        {"BEL does not end a DCS", "\x1bPq\x07", State::String},
        {"SOS", "\x1bXtext", State::String},
        {"PM", "\x1b^text", State::String},
        {"CAN ends a string", "\x1bPq\x18", State::Ground},
        {"SUB ends a string", "\x1b_x\x1a", State::Ground},
        {"OSC", "\x1b]0;title", State::OscString},
        {"BEL ends an OSC", "\x1b]0;title\x07", State::Ground},
        {"ST ends an OSC", "\x1b]0;title\x1b\\", State::Ground},
        {"CAN ends an OSC", "\x1b]0;t\x18", State::Ground},
        {"ESC in a string starts the next sequence", "\x1b_x\x1b[?1", State::ControlSequence},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fed(c.input).state(), c.state);
    }
    // The same modes as without strings around them.
    EXPECT_EQ(fed("\x1b_x\x1b[?1049h").restore_sequence(), "\x1b[?1049h");
    EXPECT_EQ(fed("\x1b]0;t\x07\x1b[?1h").restore_sequence(), "\x1b[?1h");
}

// Whether bytes after an open string's start hold nothing past its end:
// eviction takes such a chunk with the string, and no other.
TEST(TerminalModeTracker, StringHoldsNothingPastItsEnd) {
    struct Case {
        const char *name;
        std::string intro;
        std::string bytes;
        bool holds;
    };
    const Case cases[] = {
        {"nothing", "\x1b]52;c;", "", true},
        {"payload", "\x1b]52;c;", "QUJD", true},
        {"ended by BEL", "\x1b]52;c;", "QUJD\x07", true},
        {"text after BEL", "\x1b]52;c;", "QUJD\x07x", false},
        {"ended by ST", "\x1b]0;t", "itle\x1b\\", true},
        {"text after ST", "\x1b]0;t", "itle\x1b\\x", false},
        {"ESC last: the terminator may go on", "\x1b]0;t", "itle\x1b", false},
        {"ESC starting a sequence", "\x1b]0;t", "itle\x1b[?1h", false},
        {"BEL inside a DCS", "\x1bPq", "#0\x07#1", true},
        {"ended by CAN", "\x1bPq", "#0\x18", true},
        {"text after SUB", "\x1b_G", "AAAA\x1ax", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = fed(c.intro);
        ASSERT_TRUE(t.in_string());
        EXPECT_EQ(t.string_holds(c.bytes), c.holds);
    }
}

TEST(TerminalModeTracker, KittyScreenSequences) {
    EXPECT_EQ(term_modes::screen_sequence({}, 0), "");
    EXPECT_EQ(term_modes::screen_sequence({}, 5), "\x1b[=5;1u");
    EXPECT_EQ(term_modes::screen_sequence({0, 1, 3}, 7), "\x1b[=0;1u\x1b[>1u\x1b[>3u\x1b[>7u");
}

// Any split of a stream gives the state of the unsplit stream.
TEST(TerminalModeTracker, StateNeverDependsOnTheChunking) {
    static const std::string kTokens[] = {"\x1b",
                                          "[",
                                          "?",
                                          ">",
                                          "<",
                                          "=",
                                          ";",
                                          "1",
                                          "9",
                                          "1049",
                                          "47",
                                          "2004",
                                          "1000",
                                          "2031",
                                          "h",
                                          "l",
                                          "u",
                                          "!p",
                                          "c",
                                          "]",
                                          "P",
                                          "_",
                                          "X",
                                          "^",
                                          "\x07",
                                          "\x18",
                                          "\x1a",
                                          "\\",
                                          "$",
                                          "text",
                                          "\x1b[?1049h",
                                          "\x1b[>3u",
                                          "\x1b[<u",
                                          "\x1b[=5;2u",
                                          "\x1b]0;t",
                                          "\x1b_Gx",
                                          "\x1b\\",
                                          "\x1b"
                                          "c",
                                          "\x1b[!p",
                                          "\n"};
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        std::string stream;
        const int n = std::uniform_int_distribution<int>(1, 200)(rng);
        for (int i = 0; i < n; ++i)
            stream +=
                kTokens[std::uniform_int_distribution<size_t>(0, std::size(kTokens) - 1)(rng)];
        const auto whole = fed(stream);
        TerminalModeTracker split;
        for (size_t at = 0; at < stream.size();) {
            const size_t len = std::uniform_int_distribution<size_t>(1, 9)(rng);
            split.consume(std::string_view(stream).substr(at, len));
            at += len;
        }
        ASSERT_EQ(split, whole) << testing::PrintToString(stream);
        ASSERT_EQ(split.restore_sequence(), whole.restore_sequence());
    }
}

} // namespace term_modes_test
