// The DECCOLM guard: chunks in, exact calls on the terminal out; the
// engine's own stream behind the sink shows that no DECCOLM ever meets
// column switching allowed, whatever state the parser is in when a 0x9B
// arrives; and the fast skip gives what the byte rules give.
#include "guard_sinks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace deccolm_test {

using screen_model::deccolm::DeccolmGuard;
using screen_model::deccolm::Sink;
using namespace guard_test;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

struct Case {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<Event> expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// `n` parameters "1;1;…" followed by the tail given.
std::string ones(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "1;";
    return s;
}

const Case kCases[] = {
    {"PlainTextIsOneWrite",
     {"hello \xc3\xa9 world\r\n\x1b[1;31mred\x1b[0m"},
     {W("hello \xc3\xa9 world\r\n\x1b[1;31mred\x1b[0m")}},
    {"AllowAloneIsWrittenThenTurnedOff", {"\x1b[?40h"}, {W("\x1b[?40h"), kOff}},
    {"AllowAmidTextSplitsTheChunk", {"ab\x1b[?40hcd"}, {W("ab\x1b[?40h"), kOff, W("cd")}},
    {"SwitchAfterAllowIsDropped", {"\x1b[?40;3h"}, {W("\x1b[?40h"), kOff}},
    {"SwitchBeforeAllowIsKept", {"\x1b[?3;40h"}, {W("\x1b[?3;40h"), kOff}},
    {"OnlySwitchesAtOrAfterTheFirstAllowGo", {"\x1b[?3;40;3;40;3h"}, {W("\x1b[?3;40;40h"), kOff}},
    {"OtherModesStayInTheirOrder", {"\x1b[?40;3;3;1049h"}, {W("\x1b[?40;1049h"), kOff}},
    {"LargeParameterComesBackSaturated", {"\x1b[?40;3;99999h"}, {W("\x1b[?40;65535h"), kOff}},
    {"EmptyAndPaddedParametersAreRead", {"\x1b[?;040;3;h"}, {W("\x1b[?0;40h"), kOff}},
    {"RewriteAmidTextWritesTheTextAround",
     {"ab\x1b[?40;3hcd"},
     {W("ab"), W("\x1b[?40h"), kOff, W("cd")}},
    // Control bytes run in the escape state, after the ESC that ended
    // whatever string came before, as they did inside the sequence.
    {"ControlBytesInsideARewriteAreReplayed",
     {"ab\x1b[?40;\r3h"},
     {W("ab\x1b"), W("\r\x1b[?40h"), kOff}},
    {"ControlBytesBetweenEscAndBracketAreReplayed",
     {"\x1b\n[?40;3h"},
     {W("\x1b"), W("\n\x1b[?40h"), kOff}},
    {"ControlBytesAfterADcsRunOutsideIt",
     {"\x1bPqab\x1b[?40;\n3h"},
     {W("\x1bPqab\x1b"), W("\n\x1b[?40h"), kOff}},
    {"ControlBytesAfterAnOscRunOutsideIt",
     {"\x1b]0;t\x1b[?40;\n3h"},
     {W("\x1b]0;t\x1b"), W("\n\x1b[?40h"), kOff}},
    {"SplitWithLineFeedInTheSecondChunk",
     {"ab\x1b[?40", ";\n3hcd"},
     {W("ab\x1b[?40"), W("\x18\n\x1b[?40h"), kOff, W("cd")}},
    {"SplitRightAfterEsc", {"ab\x1b", "[?40;3h"}, {W("ab\x1b"), W("\x18\x1b[?40h"), kOff}},
    {"SplitInsideTheAllowParameter", {"\x1b[?4", "0h"}, {W("\x1b[?4"), W("0h"), kOff}},
    {"ControlBytesOfTheEarlierChunkAreNotReplayed",
     {"\x1b[?\n4", "0;3h"},
     {W("\x1b[?\n4"), W("\x18\x1b[?40h"), kOff}},
    {"TwentyFourParametersAreExamined",
     {"\x1b[?" + ones(22) + "40;3h"},
     {W("\x1b[?" + ones(22) + "40h"), kOff}},
    {"TwentyFiveParametersPassUntouched",
     {"\x1b[?" + ones(23) + "40;3h"},
     {W("\x1b[?" + ones(23) + "40;3h")}},
    {"ModeRequestWithIntermediatePasses", {"\x1b[?40$p"}, {W("\x1b[?40$p")}},
    {"ColonPasses", {"\x1b[?40:1h"}, {W("\x1b[?40:1h")}},
    {"AnsiModesPass", {"\x1b[40;3h"}, {W("\x1b[40;3h")}},
    {"ResetPasses", {"\x1b[?40;3l"}, {W("\x1b[?40;3l")}},
    {"SecondMarkerPasses", {"\x1b[??40;3h"}, {W("\x1b[??40;3h")}},
    {"CanAbandonsTheSequence", {"\x1b[?40\x18;3h"}, {W("\x1b[?40\x18;3h")}},
    {"SubAbandonsTheSequence", {"\x1b[?40\x1a;3h"}, {W("\x1b[?40\x1a;3h")}},
    {"EscRestartsTheSequence", {"\x1b[?1\x1b[?40;3h"}, {W("\x1b[?1"), W("\x1b[?40h"), kOff}},

    // 0x9B is UTF-8 text in ground and payload in OSC and DCS strings.
    {"RawCsiInTextIsText", {"\xc3\x9b?40;3h\x9b?40;3h"}, {W("\xc3\x9b?40;3h\x9b?40;3h")}},
    {"RawCsiInOscIsPayload", {"\x1b]0;\x9b?40;3h\x07"}, {W("\x1b]0;\x9b?40;3h\x07")}},
    {"RawCsiInDcsPassThroughIsPayload", {"\x1bPq\x9b?40;3h\x1b\\"}, {W("\x1bPq\x9b?40;3h\x1b\\")}},
    {"RawCsiInDcsIgnoreIsPayload", {"\x1bP1:\x9b?40;3h\x1b\\"}, {W("\x1bP1:\x9b?40;3h\x1b\\")}},
    {"RawCsiAfterStringTerminatorIsText", {"\x1b_x\x9c\x9b?40;3h"}, {W("\x1b_x\x9c\x9b?40;3h")}},
    {"RawCsiAfterOtherC1IsText", {"\x1b[\x85\x9b?40;3h"}, {W("\x1b[\x85\x9b?40;3h")}},

    // Everywhere else a 0x9B begins a control sequence, as the engine has it.
    {"RawCsiInApcAllowOnly", {"\x1b_\x9b?40h\x1b\\"}, {W("\x1b_\x9b?40h"), kOff, W("\x1b\\")}},
    {"RawCsiInApcRewriteAbandonsTheStringFirst",
     {"\x1b_x\x9b?40;\n3h\x1b\\"},
     {W("\x1b_x"), W("\x18\n\x1b[?40h"), kOff, W("\x1b\\")}},
    {"RawCsiInSos", {"\x1bX\x9b?40;3h"}, {W("\x1bX"), W("\x18\x1b[?40h"), kOff}},
    {"RawCsiInPm", {"\x1b^\x9b?40;3h"}, {W("\x1b^"), W("\x18\x1b[?40h"), kOff}},
    {"RawCsiInApcOpenedByC1", {"\x1b\x9f\x9b?40;3h"}, {W("\x1b\x9f"), W("\x18\x1b[?40h"), kOff}},
    {"RawCsiInDcsHeader", {"\x1bP1;2\x9b?40;3h"}, {W("\x1bP1;2"), W("\x18\x1b[?40h"), kOff}},
    {"RawCsiInDcsIntermediate", {"\x1bP$\x9b?40;3h"}, {W("\x1bP$"), W("\x18\x1b[?40h"), kOff}},
    {"RawCsiInDcsOpenedByC1", {"\x1b[\x90\x9b?40;3h"}, {W("\x1b[\x90"), W("\x18\x1b[?40h"), kOff}},
    {"RawCsiAfterEscIntermediate", {"\x1b(\x9b?40;3h"}, {W("\x1b("), W("\x1b[?40h"), kOff}},
    {"RawCsiAfterEsc", {"\x1b\x9b?40;3h"}, {W("\x1b"), W("\x1b[?40h"), kOff}},
    {"RawCsiInsideCsi", {"\x1b[1\x9b?40;3h"}, {W("\x1b[1"), W("\x1b[?40h"), kOff}},
    {"RawCsiInApcOfAnEarlierChunkAllowOnly",
     {"\x1b_ab", "\x9b?40h"},
     {W("\x1b_ab"), W("\x9b?40h"), kOff}},
    {"RawCsiInApcOfAnEarlierChunk",
     {"\x1b_ab", "\x9b?40;3h"},
     {W("\x1b_ab"), W("\x18\x1b[?40h"), kOff}},
    {"RawCsiSequenceSplitAcrossChunks",
     {"\x1b_\x9b?4", "0;3h"},
     {W("\x1b_\x9b?4"), W("\x18\x1b[?40h"), kOff}},

    // Bytes the parser skips inside a number (C0 controls but CAN, SUB and
    // ESC; DEL; 0xA0-0xFF) do not hide a 40 from the guard.
    {"NulInsideTheAllowParameter",
     {"X\x1b[?4\x00"
      "0;3h\x1b[?4\x00"
      "0h\x08"
      "after"s},
     {W("X\x1b"), W("\x00\x1b[?40h"s), kOff,
      W("\x1b[?4\x00"
        "0h"s),
      kOff,
      W("\x08"
        "after")}},
    {"LineFeedInsideTheAllowParameter", {"\x1b[?4\n0;3h"}, {W("\x1b"), W("\n\x1b[?40h"), kOff}},
    {"DelInsideTheAllowParameter",
     {"ab\x1b[?4\x7f"
      "0h"},
     {W("ab\x1b[?4\x7f"
        "0h"),
      kOff}},
    {"HighByteInsideTheAllowParameter",
     {"\x1b[?4\xa0\xff"
      "0;3h"},
     {W("\x1b[?40h"), kOff}},
    {"SkippedBytesBeforeAChunkEnd",
     {"\x1b[?4\x01", "\x02"
                     "0;3h"},
     {W("\x1b[?4\x01"), W("\x18\x02\x1b[?40h"), kOff}},
    {"SkippedBytesPastTheFastCompareBlock",
     {"0123456789abcde\x1b[?4\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "0h"s},
     {W("0123456789abcde\x1b[?4\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "0h"s),
      kOff}},
    {"CanBetweenTheDigitsEndsTheSequence",
     {"\x1b[?4\x18"
      "0;3h"},
     {W("\x1b[?4\x18"
        "0;3h")}},
};

class GuardCase : public ::testing::TestWithParam<Case> {};

TEST_P(GuardCase, ExactCallsAndNoColumnSwitch) {
    const Case &c = GetParam();
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "bytewise");
        DeccolmGuard guard;
        EngineSink sink;
        for (const std::string &chunk : c.chunks) {
            if (fast)
                guard.write(chunk, sink);
            else
                guard.write_bytewise(chunk, sink);
            // Column switching stays off between writes, without the
            // backstop's help.
            EXPECT_FALSE(sink.stream.handler.allowed);
        }
        EXPECT_EQ(sink.events, c.expected);
        EXPECT_EQ(sink.switched(), 0);
        EXPECT_EQ(sink.backstop, 0);
        EXPECT_EQ(sink.left_allowed, 0);
        EXPECT_EQ(sink.empty_writes, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, GuardCase, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The engine's parser starts a control sequence on the 0x9B inside the APC
// string: mode 40 must be off again before the next DECCOLM arrives, in the
// next chunk or in the same one.
TEST(DeccolmGuard, RawCsiInsideApcDoesNotAllowColumnSwitching) {
    const std::string allow = "\x1b_\x9b?40h\x1b\\";
    const std::string widen = "\x1b[?3h";
    for (const bool one_chunk : {false, true}) {
        DeccolmGuard guard;
        EngineSink sink;
        if (one_chunk) {
            guard.write(allow + widen, sink);
        } else {
            guard.write(allow, sink);
            guard.write(widen, sink);
        }
        EXPECT_EQ(sink.switched(), 0) << "one chunk: " << one_chunk;
        EXPECT_EQ(sink.backstop, 0);
        EXPECT_FALSE(sink.stream.handler.allowed);
    }
}

// A sink that reports column switching allowed after the writes, however it
// came to be: the guard turns it off before `write` returns.
TEST(DeccolmGuard, BackstopTurnsColumnSwitchingOffAfterEveryWrite) {
    class Fake final : public Sink {
      public:
        bool allowed = false;
        std::vector<std::string> calls;
        void vt_write(std::span<const uint8_t> bytes) override {
            calls.push_back(
                std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        }
        void allow_column_switching_off() override {
            calls.push_back("<off>");
            allowed = false;
        }
        bool allow_column_switching_on() override {
            calls.push_back("<probe>");
            return allowed;
        }
    };
    Fake sink;
    DeccolmGuard guard;
    guard.write("plain", sink);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"plain", "<probe>"}));

    sink.calls.clear();
    sink.allowed = true;
    guard.write("more", sink);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"more", "<probe>", "<off>"}));
    EXPECT_FALSE(sink.allowed);

    // An empty chunk writes nothing but still probes.
    sink.calls.clear();
    sink.allowed = true;
    guard.write("", sink);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"<probe>", "<off>"}));
}

// Random streams rich in the bytes that move the parser (0x9B in every
// state, other C1 bytes, colons, 25 parameters, intermediates, CAN, SUB),
// split anywhere. The fast skip must give the byte rules' calls; the bytes
// must never switch columns; and the terminal must do exactly what the
// original bytes would have done, but for modes 40 and 3.
std::string random_stream(std::mt19937_64 &rng) {
    static const std::string_view kPieces[] = {
        "\x1bPq",
        "\x00"sv,
        "4\x00"sv,
        "\x01",
        "\xa0",
        "\x1b[?40;\n3h",
        "\x1b[",
        "\x1b[?",
        "\x9b",
        "\x9b?",
        "40",
        "3",
        ";",
        ":",
        "1049",
        "0",
        "h",
        "l",
        "m",
        "$p",
        " ",
        "!",
        "\x1b",
        "\x1b_",
        "\x1bP",
        "\x1bX",
        "\x1b^",
        "\x1b]0;",
        "\x1b(",
        "\x1b#",
        "\x1b\\",
        "\x07",
        "\x18",
        "\x1a",
        "\n",
        "\r",
        "\x7f",
        "\x90",
        "\x98",
        "\x9c",
        "\x9d",
        "\x9e",
        "\x9f",
        "\x85",
        "\xc3\x9b",
        "\xe2\x82",
        "\xff",
        "abc",
        "?",
        ">",
        "q",
        "99999",
        "\x1b[?40h",
        "\x1b[?40;3h",
        "\x1b[?3h",
        "\x1b[?40s",
        "\x1b[?40r",
        "\x1b"
        "c",
        "x y z",
    };
    std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
    std::string s;
    // Some streams are long, so that sequences cross the blocks the fast
    // skip reads at once.
    const size_t pieces = std::uniform_int_distribution<size_t>(1, rng() % 4 == 0 ? 400 : 60)(rng);
    for (size_t k = 0; k < pieces; ++k) {
        if (rng() % 8 == 0) {
            // A run of text, or of ordinary colour changes.
            const size_t n = rng() % 90;
            for (size_t i = 0; i < n; ++i)
                s.push_back(char(' ' + rng() % 95));
            if (rng() % 2) s += "\x1b[1;3" + std::to_string(rng() % 8) + "m";
        } else if (rng() % 16 == 0) {
            // A long parameter list, often with a 40 and a 3 near its end.
            s += rng() % 2 ? "\x1b[?" : "\x9b?";
            const int n = int(rng() % 27);
            for (int i = 0; i < n; ++i)
                s += std::to_string(rng() % 4 == 0 ? 40 : rng() % 4 == 0 ? 3 : rng() % 100) + ";";
            s += rng() % 2 ? "40;3h" : "3h";
        } else {
            s += kPieces[piece(rng)];
        }
    }
    return s;
}

std::vector<std::string> split(const std::string &s, std::mt19937_64 &rng) {
    std::vector<std::string> chunks;
    size_t at = 0;
    while (at < s.size()) {
        const size_t left = s.size() - at;
        const size_t n = rng() % 4 == 0 ? 1 : rng() % 3 == 0 ? left : rng() % (left + 1);
        chunks.push_back(s.substr(at, n));
        at += n;
    }
    return chunks;
}

std::vector<std::string> without_column_modes(std::vector<std::string> trace) {
    std::erase_if(trace, [](const std::string &line) {
        return line == "set_mode dec 40" || line == "set_mode dec 3";
    });
    return trace;
}

TEST(DeccolmGuard, RandomStreamsSplitAnywhere) {
    std::mt19937_64 rng(0xdecc01);
    for (int round = 0; round < 6000; ++round) {
        const std::string bytes = random_stream(rng);
        const std::vector<std::string> chunks = split(bytes, rng);
        DeccolmGuard fast_guard, byte_guard;
        EngineSink fast, bytewise;
        terminal::stream::Stream<ColumnModeHandler> original;
        for (const std::string &chunk : chunks) {
            fast_guard.write(chunk, fast);
            byte_guard.write_bytewise(chunk, bytewise);
            original.consumeInput(chunk);
            ASSERT_FALSE(fast.stream.handler.allowed);
        }
        SCOPED_TRACE(escaped(bytes));
        ASSERT_EQ(fast.events, bytewise.events);
        ASSERT_EQ(fast.switched(), 0);
        ASSERT_EQ(fast.left_allowed, 0);
        ASSERT_EQ(fast.backstop, 0);
        ASSERT_EQ(fast.empty_writes, 0);
        ASSERT_EQ(without_column_modes(fast.stream.handler.trace),
                  without_column_modes(original.handler.trace));
    }
}

} // namespace

} // namespace deccolm_test
