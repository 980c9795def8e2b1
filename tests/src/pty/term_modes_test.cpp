// The mode tracker of evicted PTY output: the restore sequence and flags it
// keeps for tables of sequences, sequences and strings followed where the
// engine's parser follows them (the same bytes run through the engine's
// stream), and independence from how the bytes are split.
#include "pty/term_modes.h"

#include "support/effort.h"
#include "support/parser_walk.h"

#include <gtest/gtest.h>

#include <random>

// Failures name the state.
namespace term_modes {
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace that
// holds the tracker, not in the test's own.
void PrintTo(TerminalModeTracker::State s, std::ostream *os) {
    // Indexed by the enumerator's value, so the names must stand in the order of State and cover
    // each of its values.
    static const char *const kNames[] = {
        "Ground",   "Escape",          "EscapeIntermediate", "ControlSequence", "DcsEntry",
        "DcsParam", "DcsIntermediate", "DcsString",          "OscString",       "ApcString"};
    *os << kNames[static_cast<size_t>(s)];
}
} // namespace term_modes

namespace term_modes_test {

using term_modes::TerminalModeTracker;
using State = TerminalModeTracker::State;

namespace {

// Passes all bytes in a single consume call, in contrast to the byte-by-byte walk below.
TerminalModeTracker fed(std::string_view bytes) {
    TerminalModeTracker t;
    t.consume(bytes);
    return t;
}

using test_support::parser_walk;
using test_support::ParserWalk;

// Makes control bytes readable in failure messages: ESC followed by [ prints as "1b 5b".
std::string hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Made unsigned first. Where char is signed, a byte such as 0x9c would be negative and the
        // shift would give a negative index.
        const auto b = static_cast<uint8_t>(c);
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Feeds `bytes` to the tracker one at a time, and asserts after each that
// it stands where the engine does and has counted the same strings.
void expect_walks_with_the_engine(std::string_view bytes) {
    // The engine's walk over the whole input is taken first. Entry i of its lists belongs to the
    // position after byte i, which is what the tracker is compared with in the loop.
    const ParserWalk walk = parser_walk(bytes);
    TerminalModeTracker t;
    uint64_t opened = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        t.consume(bytes.substr(i, 1));
        // The walk tells what each single byte opened, while the tracker keeps a running count, so
        // the former is summed before comparing.
        opened += walk.opened[i];
        // A failed assertion leaves only this helper, not the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(t.state(), walk.states[i]) << "after byte " << i << " of " << hex(bytes);
        ASSERT_EQ(t.strings_opened(), opened) << "after byte " << i << " of " << hex(bytes);
    }
}

} // namespace

TEST(TerminalModeTracker, RestoreSequenceAndFlags) {
    // The defaults describe a terminal on its primary screen with no keyboard flags, so rows about
    // plain modes can leave them out.
    struct Case {
        const char *name;
        std::string input;
        std::string restore;
        bool alternate = false;
        uint32_t flags = 0;
    };
    // A push saves the current flags and then sets new ones: after >1u the stack holds 0 and the
    // flags are 1, so the restore sequence sets 0 and repeats the push. Mode 2 ors flags in (0
    // with 5 gives 5) and mode 3 clears them (5 without 5 gives 0). The soft reset row loses modes
    // 1, 1004 and 2004, the keypad and the pushed flags, but keeps 1000 and 1006. Flags of the
    // screen not in use are restored too, by switching to it and back with mode 47 or by setting
    // them before the switch with 1049.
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
        // Compared as exact bytes, so the order of the parts counts as well as their presence.
        EXPECT_EQ(t.restore_sequence(), c.restore);
        EXPECT_EQ(t.alternate_screen(), c.alternate);
        EXPECT_EQ(t.current_flags(), c.flags);
        // Each input ends with a finished sequence, so nothing half-read is left that could change
        // the values checked above.
        EXPECT_EQ(t.state(), State::Ground);
    }
}

TEST(TerminalModeTracker, ThemeNotifyTravelsApartFromTheRestoreSequence) {
    // One control sequence sets both modes. Mode 1 shows up in the restore sequence, while 2031
    // can be read only through theme_notify.
    auto t = fed("\x1b[?2031;1h");
    EXPECT_TRUE(t.theme_notify());
    EXPECT_EQ(t.restore_sequence(), "\x1b[?1h");
    t.consume("\x1b[?2031l");
    EXPECT_FALSE(t.theme_notify());
}

TEST(TerminalModeTracker, SeventeenPushesKeepTheSixteenNewest) {
    TerminalModeTracker t;
    // Push i saves the flags set by push i - 1. Seventeen pushes would save 0 to 16, one entry too
    // many for a stack of sixteen, so the 0 at the bottom goes and 1 to 16 stay, with 17 as the
    // current flags.
    for (uint32_t i = 1; i <= 17; ++i)
        t.consume("\x1b[>" + std::to_string(i) + "u");
    ASSERT_EQ(t.primary_stack().size(), 16u);
    EXPECT_EQ(t.primary_stack().front(), 1u) << "the entry saved before push 1 (0) was dropped";
    EXPECT_EQ(t.primary_stack().back(), 16u);
    EXPECT_EQ(t.current_flags(), 17u);
    // Popping more entries than there are empties the stack and sets the flags to 0. The dropped
    // entry plays no part in this.
    t.consume("\x1b[<20u");
    EXPECT_TRUE(t.primary_stack().empty());
    EXPECT_EQ(t.current_flags(), 0u);
}

TEST(TerminalModeTracker, PopTakesTheDeepestEntryPopped) {
    // Each push saves what was current before it, so three pushes leave 0, 1 and 2 on the stack
    // and 3 as the current flags.
    auto t = fed("\x1b[>1u\x1b[>2u\x1b[>3u");
    EXPECT_EQ(t.primary_stack(), (std::vector<uint32_t>{0, 1, 2}));
    // Popping two removes 2 and then 1. The last one removed becomes current, so the flags are 1
    // and not 2.
    t.consume("\x1b[<2u");
    EXPECT_EQ(t.primary_stack(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(t.current_flags(), 1u);
}

// An escape or control sequence past 256 bytes after its introducer no
// longer holds eviction back; it is still followed to its end, as the
// engine follows it, but a control sequence that long is never acted on.
TEST(TerminalModeTracker, OverlongSequencesStopHoldingEviction) {
    // The filler is a byte that keeps the parser in the row's state however often it comes, so
    // only the length changes. The end is the byte that finishes the sequence.
    struct Case {
        const char *name;
        std::string intro;
        char filler;
        State state;
        std::string end;
        std::string restore;
    };
    // The three rows end differently. The long control sequence sets no mode 1-something at its h.
    // The long escape still acts, so its = turns the keypad on. After an intermediate byte, = is
    // the final byte of a different escape and leaves the keypad alone.
    const Case cases[] = {
        {"control sequence", "\x1b[?", '1', State::ControlSequence, "h", ""},
        {"escape", "\x1b", '\n', State::Escape, "=", "\x1b="},
        {"escape intermediates", "\x1b(", ' ', State::EscapeIntermediate, "=", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TerminalModeTracker t;
        t.consume(c.intro);
        // In the rows with ? or ( that byte already counts, so 255 more make exactly 256. The
        // plain escape stands at 255 here.
        t.consume(std::string(255, c.filler));
        EXPECT_TRUE(t.in_escape_or_control_sequence()) << "up to 256 bytes after the introducer";
        // Two more bytes bring the counts to 258 and 257, past the limit in each row.
        t.consume(std::string(2, c.filler));
        EXPECT_FALSE(t.in_escape_or_control_sequence());
        // Only the hold on eviction ends. The state is still that of an open sequence, so the next
        // bytes are not taken for text.
        EXPECT_EQ(t.state(), c.state);
        t.consume(c.end);
        EXPECT_EQ(t.state(), State::Ground);
        EXPECT_EQ(t.restore_sequence(), c.restore);
    }
}

TEST(TerminalModeTracker, SplitSequenceActsAsTheWholeOne) {
    TerminalModeTracker t;
    // The cut falls inside the number. The digits 10 must be kept and joined with 49 to give 1049,
    // since neither half alone is the mode.
    t.consume("\x1b[?10");
    EXPECT_EQ(t.state(), State::ControlSequence);
    t.consume("49h");
    EXPECT_TRUE(t.alternate_screen());
    EXPECT_EQ(t.state(), State::Ground);
}

// Where sequences and strings begin and end, as the engine's parser has
// them: each input runs through the engine's stream and the tracker, which
// must stand in the state named after every byte of it (and the engine
// there too), and must count the strings the engine opened.
TEST(TerminalModeTracker, EndsSequencesAndStringsWhereTheEngineDoes) {
    // The state is the one in which both parsers stand after the last byte of the input.
    struct Case {
        const char *name;
        std::string input;
        State state;
    };
    // What a C1 byte (0x80 to 0x9f) does depends on the state. In ground and in an OSC it is plain
    // content. In an APC, and in a DCS before its final byte, it can end the string or open
    // another; after that final byte it is DCS data. So E2 82 AC leaves an APC at 82, while C3 A9
    // stays inside, both bytes being 0xA0 or above. SOS and PM share the ApcString state. Literals
    // are broken before a 0 because "\x9d0" would be read as one hex number.
    const Case cases[] = {
        {"APC payload", "\x1b_Gf=100,a=T;AAAA", State::ApcString},
        {"APC ended by ST", "\x1b_Gf=100;AAAA\x1b\\", State::Ground},
        {"APC ended by 8-bit ST", "\x1b_Gf=100;AAAA\x9c", State::Ground},
        {"APC ended by a C1 control", "\x1b_Ga\x84", State::Ground},
        {"APC ended by UTF-8 with a byte below 0xA0", "\x1b_G\xe2\x82\xac", State::Ground},
        {"APC keeps UTF-8 from 0xA0 up", "\x1b_G\xc3\xa9", State::ApcString},
        {"APC left for an OSC",
         "\x1b_G\x9d"
         "0;t",
         State::OscString},
        {"APC left for a DCS", "\x1b_G\x90q", State::DcsString},
        {"APC left for a control sequence", "\x1b_G\x9b?1", State::ControlSequence},
        {"SOS, PM and APC introducers inside an APC", "\x1b_G\x98\x9e\x9f", State::ApcString},
        {"APC keeps C0 controls and BEL", "\x1b_G\n\x07\x7f", State::ApcString},
        {"SOS", "\x1bXtext", State::ApcString},
        {"PM", "\x1b^text", State::ApcString},
        {"PM ended by 8-bit ST", "\x1b^text\x9c", State::Ground},
        {"DCS entry", "\x1bP", State::DcsEntry},
        {"DCS parameters", "\x1bP1;2", State::DcsParam},
        {"DCS private marker", "\x1bP>", State::DcsParam},
        {"DCS intermediates", "\x1bP1$", State::DcsIntermediate},
        {"DCS data", "\x1bP1$r0m", State::DcsString},
        {"malformed DCS ignored to its end", "\x1bP1:", State::DcsString},
        {"DCS marker after a parameter", "\x1bP1?", State::DcsString},
        {"DCS parameter after an intermediate", "\x1bP$1", State::DcsString},
        {"BEL does not end a DCS", "\x1bPq\x07", State::DcsString},
        {"DCS data keeps C1 bytes", "\x1bPq\x9c\x90\x9d\x84", State::DcsString},
        {"malformed DCS keeps C1 bytes", "\x1bP1:\x9c", State::DcsString},
        {"DCS ended by 8-bit ST before its data", "\x1bP1;2\x9c", State::Ground},
        {"DCS ended by a C1 control before its data", "\x1bP1\x85", State::Ground},
        {"DCS restarted before its data", "\x1bP1\x90", State::DcsEntry},
        {"DCS introducer again at its entry", "\x1bP\x90", State::DcsEntry},
        {"8-bit DCS after ESC", "\x1b\x90q", State::DcsString},
        {"CAN ends a string", "\x1bPq\x18", State::Ground},
        {"SUB ends a string", "\x1b_x\x1a", State::Ground},
        {"OSC", "\x1b]0;title", State::OscString},
        {"BEL ends an OSC", "\x1b]0;title\x07", State::Ground},
        {"ST ends an OSC", "\x1b]0;title\x1b\\", State::Ground},
        {"CAN ends an OSC", "\x1b]0;t\x18", State::Ground},
        {"OSC keeps C1 bytes", "\x1b]0;t\x9c\x84\x9b", State::OscString},
        {"OSC keeps C0 controls", "\x1b]0;t\n", State::OscString},
        {"ESC in a string starts the next sequence", "\x1b_x\x1b[?1", State::ControlSequence},
        {"ESC ESC in a string", "\x1b]0;t\x1b\x1b", State::Escape},
        {"C0 controls keep an escape", "\x1b\n\r", State::Escape},
        {"an OSC after C0 controls in an escape", "\x1b\n]0;t", State::OscString},
        {"DEL and bytes from 0xA0 keep an escape", "\x1b\x7f\xa0", State::Escape},
        {"8-bit OSC after ESC",
         "\x1b\x9d"
         "0;t",
         State::OscString},
        {"C1 control after ESC", "\x1b\x85", State::Ground},
        {"intermediates", "\x1b( ", State::EscapeIntermediate},
        {"intermediates and a final", "\x1b(B", State::Ground},
        {"8-bit OSC after intermediates",
         "\x1b(\x9d"
         "0;t",
         State::OscString},
        {"C0 controls keep a control sequence", "\x1b[?1\n\r", State::ControlSequence},
        {"CAN cuts a control sequence", "\x1b[?1\x18", State::Ground},
        {"SUB cuts a control sequence", "\x1b[?1\x1a", State::Ground},
        {"8-bit ST cuts a control sequence", "\x1b[?1\x9c", State::Ground},
        {"8-bit OSC inside a control sequence",
         "\x1b[?1\x9d"
         "0;t",
         State::OscString},
        {"8-bit SOS inside a control sequence", "\x1b[\x98x", State::ApcString},
        {"bytes from 0xA0 keep a control sequence", "\x1b[1\xa0\xff", State::ControlSequence},
        {"8-bit OSC after an overlong control sequence",
         "\x1b[" + std::string(300, '1') +
             "\x9d"
             "0;t",
         State::OscString},
        {"8-bit control sequence in ground is text", "\x9b\x9d\x90\x98", State::Ground},
        {"UTF-8 encoded C1 in ground is text",
         "\xc2\x9d"
         "0;t",
         State::Ground},
        {"ESC in a half-read character", "\xe2\x82\x1b]0;t", State::OscString},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stops at the first row where the two walks part. The final states below would say less
        // about where it happened.
        ASSERT_NO_FATAL_FAILURE(expect_walks_with_the_engine(c.input));
        // Engine and tracker are each held against the table, so a failure shows whether the row's
        // expectation or the tracker is off.
        EXPECT_EQ(parser_walk(c.input).states.back(), c.state) << "the engine";
        // The same bytes in one call, since the walk above only fed single bytes.
        EXPECT_EQ(fed(c.input).state(), c.state) << "the tracker, fed at once";
    }
    // The same modes as without strings around them, and none read from a
    // string's inside.
    EXPECT_EQ(fed("\x1b_x\x1b[?1049h").restore_sequence(), "\x1b[?1049h");
    // BEL has closed the OSC, so the ESC after it starts an ordinary sequence whose mode is kept.
    EXPECT_EQ(fed("\x1b]0;t\x07\x1b[?1h").restore_sequence(), "\x1b[?1h");
    // The 8-bit ST closes an APC just as ESC backslash does, and the mode set after it counts.
    EXPECT_EQ(fed("\x1b_x\x9c\x1b[?1h").restore_sequence(), "\x1b[?1h");
    // An escape goes on through C0 controls: the keypad is set after them.
    EXPECT_EQ(fed("\x1b\r=").restore_sequence(), "\x1b=");
    // The ( makes = the final byte of an escape with an intermediate, which is not the keypad
    // escape.
    EXPECT_EQ(fed("\x1b(=").restore_sequence(), "");
    // CSI as a C1 byte outside ground starts a control sequence afresh.
    EXPECT_EQ(fed("\x1b[\n\x9b?1049h").restore_sequence(), "\x1b[?1049h");
    // Here the C1 byte first leaves an open APC, then its parameters are read as those of any
    // control sequence.
    EXPECT_EQ(fed("\x1b_G\x9b?1h").restore_sequence(), "\x1b[?1h");
}

// Random bytes dense in everything that moves a parser, fed one at a time
// to the engine and the tracker: the tracker stands where the engine does
// after every byte and has counted the same strings. Wherever a string is
// open, whether the bytes from there up to each point that matters hold
// nothing past its end is read off the engine's walk.
TEST(TerminalModeTracker, WalksWithTheEngineOverRandomBytes) {
    // ESC stands three times in the list, which makes it three times as likely to be drawn as a
    // byte listed once. Sequences and strings then open often enough in short inputs.
    static const std::string kBytes = [] {
        std::string bytes = "\x1b\x1b\x1b\x18\x1a\x07\n\r\x7f\xa0\xc3\xe2\xff"
                            "[]PX^_\\ ($#019;:<=>?@Bhlmpqu~";
        // Added on its own because a string built from a literal stops at the first zero byte.
        bytes += '\0';
        // All 32 C1 bytes, as these are the ones whose effect differs most between the states.
        for (int b = 0x80; b <= 0x9f; ++b)
            bytes += static_cast<char>(b);
        return bytes;
    }();
    std::mt19937 rng(61);
    const int rounds = test_support::scaled(400, 10);
    for (int round = 0; round < rounds; ++round) {
        std::string bytes;
        const size_t n = std::uniform_int_distribution<size_t>(1, 300)(rng);
        for (size_t i = 0; i < n; ++i)
            bytes += kBytes[std::uniform_int_distribution<size_t>(0, kBytes.size() - 1)(rng)];
        // Checked first, so that below the engine's states can stand for the tracker's when the
        // expected answers are worked out.
        ASSERT_NO_FATAL_FAILURE(expect_walks_with_the_engine(bytes));

        const ParserWalk walk = parser_walk(bytes);
        const std::string_view all = bytes;
        TerminalModeTracker t;
        // The byte is consumed in the loop's step, so in the body the tracker has taken the bytes
        // before i and not byte i itself. A continue still feeds that byte.
        for (size_t i = 0; i < n; t.consume(all.substr(i++, 1))) {
            if (!t.in_string()) continue;
            // The byte at which the engine leaves the string open before i.
            size_t leave = i;
            // This relies on the order of State: DcsEntry and the values after it are the string
            // states. The check on opened is needed as well, because a byte that leaves one string
            // for another, such as 0x90 inside an APC, keeps the state in that range. With no such
            // byte, leave ends up at n.
            while (leave < n && walk.states[leave] >= State::DcsEntry && !walk.opened[leave])
                ++leave;
            // The expected answer for bytes i up to but not including j. If the string is still
            // open at j, they hold nothing past its end.
            auto holds = [&](size_t j) {
                if (leave >= j) return true;
                const auto b = static_cast<uint8_t>(all[leave]);
                // ESC leaves the string at once, but is only part of its end when a backslash
                // follows. That backslash has to be the last byte: with ESC at 10, j must be 12.
                if (b == 0x1b) return leave + 2 == j && all[j - 1] == '\\';
                // A one-byte end has to be the last byte and lead to ground. The list of bytes
                // matters too: 0x85 also leads from an APC to ground, but it is a control of its
                // own and not the string's terminator.
                return leave + 1 == j && walk.states[leave] == State::Ground &&
                       (b == 0x07 || b == 0x18 || b == 0x1a || b == 0x9c);
            };
            // The answer can change only around the byte that leaves the string, so the ends just
            // before and after it are tried, together with the rest of the input.
            std::vector<size_t> ends = {n, leave, leave + 1, leave + 2, leave + 3};
            // Short ranges from i are added, as the string's end may lie far away.
            for (size_t j = i + 1; j <= i + 8; ++j)
                ends.push_back(j);
            for (const size_t j : ends) {
                // The candidates may pass the end of the input, for instance when leave is n, or
                // may give an empty range. Both are skipped.
                if (j <= i || j > n) continue;
                // The question leaves the tracker as it is, so many ends can be tried from the
                // same position.
                ASSERT_EQ(t.string_holds(all.substr(i, j - i)), holds(j))
                    << "bytes " << i << " to " << j << " of " << hex(all);
            }
        }
    }
}

// Whether bytes after an open string's start hold nothing past its end:
// eviction takes such a chunk with the string, and no other.
TEST(TerminalModeTracker, StringHoldsNothingPastItsEnd) {
    // The intro leaves a string open, and the bytes are then judged from that position without
    // being consumed.
    struct Case {
        const char *name;
        std::string intro;
        std::string bytes;
        bool holds;
    };
    // A row is false when something follows the end, when the closing byte has an effect of its
    // own, or when the end is not certain yet. A last ESC may still become ESC backslash or start
    // another sequence, so it is false. In "#0\x07#1" the BEL is DCS data and closes nothing.
    // After "\x1bP1" the bytes "$q" reach the final byte, so the C1 bytes behind it are data,
    // whereas in ";2\x9c" the 0x9c still ends the string.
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
        {"APC ended by 8-bit ST", "\x1b_G", "AAAA\x9c", true},
        {"text after 8-bit ST", "\x1b_G", "AAAA\x9cx", false},
        {"a C1 control ends an APC and acts", "\x1b_G", "AAAA\x85", false},
        {"UTF-8 with a byte below 0xA0 ends an APC", "\x1b_G", "\xe2\x82\xac", false},
        {"UTF-8 from 0xA0 up stays in an APC", "\x1b_G", "\xc3\xa9", true},
        {"another string opened from an APC", "\x1b_G",
         "AA\x9d"
         "0;t\x07",
         false},
        {"APC introducer inside an APC", "\x1b_G",
         "AA\x9f"
         "AA",
         true},
        {"8-bit ST is data in a DCS", "\x1bPq", "#0\x9c#1", true},
        {"8-bit ST is payload in an OSC", "\x1b]0;t", "\x9c\x85", true},
        {"DCS ended by 8-bit ST before its data", "\x1bP1", ";2\x9c", true},
        {"DCS data after its final byte", "\x1bP1", "$q\x85\x9c", true},
        {"DCS restarted before its data", "\x1bP1", "\x90q", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = fed(c.intro);
        // The answers below mean something only while a string is open, so a wrong intro stops the
        // test here.
        ASSERT_TRUE(t.in_string());
        EXPECT_EQ(t.string_holds(c.bytes), c.holds);
    }
}

TEST(TerminalModeTracker, KittyScreenSequences) {
    // An empty stack with flags 0 is what a fresh terminal has, so there is nothing to send.
    EXPECT_EQ(term_modes::screen_sequence({}, 0), "");
    EXPECT_EQ(term_modes::screen_sequence({}, 5), "\x1b[=5;1u");
    // The bottom entry is set directly and the others are pushed, each push saving the value
    // before it. >1u saves 0, >3u saves 1 and >7u saves 3, which rebuilds the stack 0, 1, 3 and
    // leaves 7 current.
    EXPECT_EQ(term_modes::screen_sequence({0, 1, 3}, 7), "\x1b[=0;1u\x1b[>1u\x1b[>3u\x1b[>7u");
}

// Any split of a stream gives the state of the unsplit stream.
TEST(TerminalModeTracker, StateNeverDependsOnTheChunking) {
    // Single bytes and number pieces are mixed with whole sequences, so joins give valid,
    // malformed and abandoned ones. "\x1b" and "c" are separate literals because c is a hex digit.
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
                                          "\n",
                                          "\x9c",
                                          "\x9d",
                                          "\x9b",
                                          "\x90",
                                          "\x85",
                                          "\x1b("};
    // The seed is fixed, so the test draws the same numbers from the generator on each run.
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
            // Pieces of 1 to 9 bytes are short enough to cut within a parameter such as 1049, or
            // between ESC and the byte that gives it meaning.
            const size_t len = std::uniform_int_distribution<size_t>(1, 9)(rng);
            split.consume(std::string_view(stream).substr(at, len));
            // This may pass the end of the stream on the last piece, which substr has already
            // shortened. The loop then stops.
            at += len;
        }
        // Compares the trackers themselves, so a stream that stops in the middle of a sequence or
        // string is covered too. The restore sequence is compared after it, as the result a
        // terminal would be sent.
        ASSERT_EQ(split, whole) << testing::PrintToString(stream);
        ASSERT_EQ(split.restore_sequence(), whole.restore_sequence());
    }
}

} // namespace term_modes_test
