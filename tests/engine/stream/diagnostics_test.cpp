// The stream's messages through an installed sink, the once-only table and
// the mode table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log.h"
#include "stream/stream.h"
#include "support/recording_handler.h"
#include "terminal/modes.h"

namespace diagnostics_test {

namespace {

using Stream = terminal::stream::Stream<test_support::RecordingHandler>;

// One entry per sink call, not per message: a message the logger hands over in two pieces makes
// two entries. The sink receives pointer and length pairs, so the text is copied into strings
// here.
struct Line {
    uint32_t level;
    std::string scope;
    std::string message;
};

void sink(void *context, uint32_t level, const char *scope, size_t scope_len, const char *msg,
          size_t msg_len) {
    static_cast<std::vector<Line> *>(context)->push_back(
        {level, std::string(scope, scope_len), std::string(msg, msg_len)});
}

// The once-only table outlives a Stream, so the fixture empties it around each test; a key claimed
// earlier would otherwise keep an expected message out of lines.
class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal::log::resetOnceTableForTest();
        terminal::log::installSinkForTest(sink, &lines);
    }
    void TearDown() override {
        // The sink goes before the fixture does: its context is the address of lines, and a later
        // message would write to a destroyed vector.
        terminal::log::installSinkForTest(nullptr, nullptr);
        terminal::log::resetOnceTableForTest();
    }
    // Runs bytes through a new Stream, so no parser state carries over from the last call, while
    // claims in the once-only table do. The return value is what the handler recorded; the
    // messages stay in lines until the next call clears them.
    std::string feed(std::string_view bytes) {
        lines.clear();
        Stream s;
        s.consumeInput(bytes);
        return s.handler.joined();
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto &l : lines)
            out.push_back(l.message);
        return out;
    }
    std::vector<Line> lines;
};

// Kept apart from the text that follows, since a hex escape takes in as many hex digits as it
// finds: written as one literal, ESC followed by B would read as a single escape.
const std::string E = "\x1b";

TEST_F(Diagnostics, CatalogueTexts) {
    struct Case {
        std::string input;
        std::vector<std::string> messages;
    };
    // The rows share one table of claimed keys, so a row with a once-only message needs a key no
    // earlier row has used, as with mode 9999 and control 0x3. An empty list expects silence. In
    // the row with five opening parentheses four intermediates are kept, and both the excess and
    // the dispatch that follows are reported.
    const Case cases[] = {
        {E + "[1;2;3H", {"invalid CUP command: ESC [  { 1, 2, 3 } H"}},
        {E + "[?1049;9999h", {"unimplemented mode: 9999"}},
        {E + "[7g", {"unknown tab clear mode: @fromBackingInt(7)"}},
        {E + "[300g", {"invalid tab clear mode: 300"}},
        {E + "[x", {"unimplemented CSI action: ESC [  {  } x"}},
        {E + "[?2A", {"ignoring unimplemented CSI A with intermediates: ?"}},
        {E + "[2k", {}},
        {E + "[1;2k", {"invalid cursor up command: ESC [  { 1, 2 } k"}},
        {E + "[?5n", {"invalid device status report command: ESC [ ? { 5 } n"}},
        {E + "[1W", {"invalid cursor tabulation control: ESC [  { 1 } W"}},
        {E + "[3$}", {"unimplemented CSI callback: ESC [ $ { 3 } }"}},
        {E + "[4:3H",
         {"CSI colon or mixed separators only allowed for 'm' command, got: "
          "ESC [  { 4, 3 } H"}},
        {E + "-A", {"invalid charset intermediate: { 45 }"}},
        {E + "B", {"invalid charset intermediate: {  }"}},
        {E + "(D", {"invalid index command: ESC ( D"}},
        {E + "#3", {"unimplemented ESC action: ESC # 3"}},
        {E + "[\x84", {"executing C1 0x84 as ESC D"}},
        {E + "]0;a\xff\x07", {"change title request: invalid utf-8, ignoring request"}},
        {E + "]22;Pointer\x07", {"unknown cursor shape: Pointer"}},
        {E + "]22;hand\x07", {}},
        {E + "]8;id=a:foo=b;U\x07", {"unknown hyperlink option: 'foo'"}},
        {E + "(((((B",
         {"invalid intermediates count", "invalid charset intermediate: { 40, 40, 40, 40 }"}},
        {"a\x03"
         "b",
         {"invalid C0 character, ignoring: 0x3"}},
        {"\xc2\x9b", {"ignoring UTF-8-decoded C1 controls, first: 0x9b"}},
        {E + "[t", {"ignoring CSI t with no parameters: ESC [  {  } t"}},
        {E + "[7 q", {"invalid cursor style value: 7"}},
        {E + "[$1m", {}},
    };
    for (const auto &c : cases) {
        feed(c.input);
        EXPECT_EQ(messages(), c.messages) << c.input;
    }
}

TEST_F(Diagnostics, LevelsAndScopes) {
    feed(E + "[t");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 0u);
    EXPECT_EQ(lines[0].scope, "stream");

    feed(E + "[\x84");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2u);

    // The separator rule is checked in the dispatch entry of the parameter
    // loop (scope "stream") and in the parser's table path (scope "parser").
    feed(E + "[4:3H");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].scope, "stream");
    feed(E + "[4:3$H");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].scope, "parser");
    EXPECT_EQ(lines[0].level, 1u);
}

TEST_F(Diagnostics, OnceOnlyMessagesShareOneTable) {
    feed(E + "[?1049;9999h");
    EXPECT_EQ(messages(), std::vector<std::string>{"unimplemented mode: 9999"});
    feed(E + "[?1049;9999h");
    EXPECT_TRUE(lines.empty());
    // The ANSI form uses the same key.
    feed(E + "[9999h");
    EXPECT_TRUE(lines.empty());
    // OSC 1 claims key 0, which silences a DA refusal without parameters.
    feed(E + "]1;icon\x07");
    EXPECT_EQ(messages(),
              std::vector<std::string>{"OSC 1 (change icon) received and ignored icon=icon"});
    feed(E + "[?c");
    EXPECT_TRUE(lines.empty());
}

TEST_F(Diagnostics, FullTableStopsFurtherOnceOnlyMessages) {
    // Sixteen keys, 1000 to 1015, fill the table. The ANSI form is needed because it leaves all
    // these numbers unknown; in the DEC form 1007 is a listed mode and would claim nothing.
    for (unsigned key = 1000; key < 1016; ++key)
        feed(E + "[" + std::to_string(key) + "h");
    feed(E + "[1234h");
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(terminal::log::claimOnce(4321));
}

TEST_F(Diagnostics, StrayControlsAreLoggedOnceWhateverTheTableHolds) {
    // A control's key is claimed once; the table then fills with other keys
    // and a control not seen before is refused, and stays refused, as any
    // new key is. A fresh table takes both again.
    feed("a\x03-\x03z");
    EXPECT_EQ(messages(), std::vector<std::string>{"invalid C0 character, ignoring: 0x3"});
    feed("\x03");
    EXPECT_TRUE(lines.empty());
    // Fifteen keys join 0x03 to make sixteen. ASSERT proves that each found a free slot, so the
    // refusals below come from a full table.
    for (unsigned key = 1000; key < 1015; ++key)
        ASSERT_TRUE(terminal::log::claimOnce(key));
    // The second round shows that the refusal is stable. The two controls are silent for different
    // reasons: 0x04 finds no slot, 0x03 is already claimed.
    for (int i = 0; i < 2; ++i) {
        feed("x\x04-\x03");
        EXPECT_TRUE(lines.empty());
        EXPECT_FALSE(terminal::log::claimOnce(0x04));
    }
    terminal::log::resetOnceTableForTest();
    feed("\x04\x03");
    EXPECT_EQ(messages(), (std::vector<std::string>{"invalid C0 character, ignoring: 0x4",
                                                    "invalid C0 character, ignoring: 0x3"}));
}

TEST_F(Diagnostics, KeyClaimedWithoutSinkIsNeverLoggedLater) {
    terminal::log::installSinkForTest(nullptr, nullptr);
    // The key is claimed here though no sink can take the message, which leaves nothing for the
    // second feed to log.
    feed(E + "[?9999h");
    terminal::log::installSinkForTest(sink, &lines);
    feed(E + "[?9999h");
    EXPECT_TRUE(lines.empty());
}

TEST_F(Diagnostics, LongMessageArrivesInPieces) {
    // The longest icon name the inline capture holds: the message buffer
    // goes out full, text and the start of the name, then the rest.
    std::string icon(2047, 'i');
    feed(E + "]1;" + icon + "\x07");
    // The fixed text is 46 bytes and the name 2,047, together 2,093: the first piece holds 2,048,
    // that is 2,002 bytes of the name, and the second the last 45.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message.size(), 2048u);
    EXPECT_EQ(lines[0].message + lines[1].message,
              "OSC 1 (change icon) received and ignored icon=" + icon);
}

TEST_F(Diagnostics, BehaviourDoesNotDependOnTheSink) {
    const std::string input = E + "[1;2;3H" + E + "[?25;9999h" + E + "(((((B" + "x\x03y" + E +
                              "[4:3m" + E + "#3" + E + "]0;t\x07";
    std::string with = feed(input);
    terminal::log::installSinkForTest(nullptr, nullptr);
    // Without this the second run would find its keys claimed by the first, and the two runs would
    // differ in more than the sink.
    terminal::log::resetOnceTableForTest();
    std::string without = feed(input);
    EXPECT_EQ(with, without);
    EXPECT_TRUE(lines.empty());
}

TEST(Modes, LookupAndBits) {
    using terminal::modes::modeFromInt;
    EXPECT_FALSE(modeFromInt(0, true));
    EXPECT_FALSE(modeFromInt(0, false));
    // An id is the mode number with 0x8000 added for the ANSI form: 0x8000 + 2 = 0x8002.
    EXPECT_EQ(modeFromInt(2, true), 0x8002);
    EXPECT_FALSE(modeFromInt(2, false));
    EXPECT_FALSE(modeFromInt(5522, true));
    EXPECT_EQ(modeFromInt(5522, false), 5522);
    // 0x8019 is 25 with the ANSI flag already in it; a number taken from input must not pass as an
    // id.
    EXPECT_FALSE(modeFromInt(0x8019, false));
    EXPECT_EQ(modeFromInt(25, false), 25);
    EXPECT_FALSE(modeFromInt(25, true));

    // Bit order: ANSI 2, 4, 12, 20 first, then the DEC modes ascending.
    EXPECT_EQ(terminal::modes::bitOf(0x8002), 0u);
    EXPECT_EQ(terminal::modes::bitOf(0x8014), 3u);
    EXPECT_EQ(terminal::modes::bitOf(1), 4u);
    EXPECT_EQ(terminal::modes::bitOf(25), 13u);
    // The last mode has bit 42, so 43 bits of the 64 are in use, which is what the shift by 43
    // below relies on.
    EXPECT_EQ(terminal::modes::bitOf(5522), 42u);

    uint64_t defaults = 0;
    for (terminal::modes::ModeId m : {0x800Cu, 7u, 25u, 1007u, 1035u, 1036u})
        terminal::modes::setPacked(defaults, terminal::modes::ModeId(m), true);
    EXPECT_EQ(defaults, terminal::modes::kBuiltInDefault);

    for (auto m : terminal::modes::kModeTable) {
        uint64_t set = terminal::modes::kBuiltInDefault;
        terminal::modes::setPacked(set, m, true);
        EXPECT_TRUE(terminal::modes::getPacked(set, m));
        terminal::modes::setPacked(set, m, false);
        EXPECT_FALSE(terminal::modes::getPacked(set, m));
        // Masks out the mode's own bit and compares the rest, so a write that touches a neighbour
        // is caught.
        EXPECT_EQ(set & ~(uint64_t(1) << terminal::modes::bitOf(m)),
                  terminal::modes::kBuiltInDefault & ~(uint64_t(1) << terminal::modes::bitOf(m)));
        EXPECT_EQ(set >> 43, 0u);
    }
}

TEST(Modes, ReportsAndReplies) {
    terminal::modes::ModeState state;
    auto report = [&](uint16_t number, bool ansi) {
        auto r = state.getReport({number, ansi});
        char buf[terminal::modes::kMaxReportBytes];
        return std::string(buf, r.encode(buf));
    };
    // The digit before '$' is the answer: 0 not recognised, 1 set, 2 reset, 4 permanently reset.
    // 117 shows that the same number can be fixed in the DEC form and unknown in the ANSI form.
    EXPECT_EQ(report(117, false), "\x1b[?117;4$y");
    EXPECT_EQ(report(117, true), "\x1b[117;0$y");
    EXPECT_EQ(report(1, true), "\x1b[1;4$y");
    EXPECT_EQ(report(13, true), "\x1b[13;4$y");
    EXPECT_EQ(report(1, false), "\x1b[?1;2$y");
    EXPECT_EQ(report(25, false), "\x1b[?25;1$y");
    EXPECT_EQ(report(4, true), "\x1b[4;2$y");
    EXPECT_EQ(report(9999, false), "\x1b[?9999;0$y");
    EXPECT_EQ(report(65535, false), "\x1b[?65535;0$y");
    // ESC, '[' and '?', five digits, then ';', the value, '$' and 'y': 3 + 5 + 4 = 12.
    EXPECT_EQ(report(65535, false).size(), 12u);
    // Fresh defaults: DEC 7, 25, 1007, 1035, 1036 and ANSI 12 set.
    for (auto m : terminal::modes::kModeTable) {
        bool ansi = (m & 0x8000) != 0;
        uint16_t number = m & 0x7FFF;
        bool set =
            (ansi && number == 12) || (!ansi && (number == 7 || number == 25 || number == 1007 ||
                                                 number == 1035 || number == 1036));
        EXPECT_EQ(state.getReport({number, ansi}).value, set ? 1 : 2) << m;
    }
    // Only the current set is read.
    state.saved = 0;
    terminal::modes::setPacked(state.current, 25, false);
    EXPECT_EQ(state.getReport({25, false}).value, 2);
}

} // namespace

} // namespace diagnostics_test
