#include "lines_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace waits_test {

namespace {

using namespace lines_test;
using Answers = std::vector<std::pair<uint64_t, WaitOutcome>>;

struct Waits : testing::Test {
    Model m = Model::make(20, 6);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    void SetUp() override { m.lines.place(m.t, false); }

    void add(uint64_t id, std::string needle,
             std::optional<proto::LineCursorFrame> from = std::nullopt) {
        m.lines.add_wait(m.t, request(sink, id, std::move(needle), from));
    }
    // What the model's thread does when its queue runs dry.
    void idle() {
        if (m.lines.search_needed()) m.lines.search_waits(m.t);
    }
    uint64_t epoch() const { return m.lines.epoch(); }
};

TEST_F(Waits, TextAlreadyThereDoesNotCountUntilItShowsUpAgain) {
    m.write("ready\r\n");
    add(1, "ready");
    idle();
    EXPECT_TRUE(sink->answers().empty());
    m.write("other\r\n");
    idle();
    EXPECT_TRUE(sink->answers().empty());
    m.write("ready again\r\n");
    idle();
    EXPECT_EQ(sink->answers(), (Answers{{1, WaitOutcome::found(epoch(), 2)}}));
    // Never twice.
    m.write("ready\r\n");
    idle();
    EXPECT_EQ(sink->answers().size(), 1u);
}

TEST_F(Waits, MoreOccurrencesOnALineThanBeforeCount) {
    m.write("ab");
    add(1, "ab");
    idle();
    EXPECT_TRUE(sink->answers().empty());
    m.write(" ab\r\n");
    idle();
    EXPECT_EQ(sink->answers(), (Answers{{1, WaitOutcome::found(epoch(), 0)}}));
}

TEST_F(Waits, ACursorOfThisEpochFindsTextAtOrAfterIt) {
    m.write("x\r\nneedle\r\ny\r\nneedle\r\n");
    add(1, "needle", proto::LineCursorFrame{epoch(), 2});
    add(2, "needle", proto::LineCursorFrame{epoch(), 0});
    // Beyond the end: not usable, a baseline like no cursor.
    add(3, "needle", proto::LineCursorFrame{epoch(), 9});
    // Another epoch: like no cursor.
    add(4, "needle", proto::LineCursorFrame{epoch() + 1, 0});
    EXPECT_EQ(sink->answers(),
              (Answers{{1, WaitOutcome::found(epoch(), 3)}, {2, WaitOutcome::found(epoch(), 1)}}));
    m.write("needle\r\n");
    idle();
    EXPECT_EQ(sink->answers().size(), 4u);
    EXPECT_EQ(sink->answers()[2], (std::pair{uint64_t(3), WaitOutcome::found(epoch(), 4)}));
    EXPECT_EQ(sink->answers()[3], (std::pair{uint64_t(4), WaitOutcome::found(epoch(), 4)}));
}

TEST_F(Waits, ANeedleSplitBySoftWrapIsFoundOneSplitByANewlineIsNot) {
    add(1, "0123456789abcdefghijKLMN");
    add(2, "tail\r\nhead");
    add(3, "tailhead");
    // 20 columns: the first needle soft-wraps after "j".
    m.write("0123456789abcdefghijKLMN\r\n");
    m.write("tail\r\nhead\r\n");
    idle();
    EXPECT_EQ(sink->answers(), (Answers{{1, WaitOutcome::found(epoch(), 0)}}));
}

TEST_F(Waits, AnEraseAndARedrawOfTheSameTextIsNew) {
    m.write("prompt>\r\n");
    add(1, "prompt>");
    idle();
    m.write("\x1b[2J\x1b[Hprompt>");
    idle();
    ASSERT_EQ(sink->answers().size(), 1u);
    EXPECT_EQ(sink->answers()[0].first, 1u);
    EXPECT_EQ(sink->answers()[0].second.kind, WaitOutcome::Kind::Found);
}

// An erase below forgets what the waits saw on the lines it clears
// entirely: from the cursor's line, or from the next one when the erase
// begins inside a line.
TEST(WaitsErase, EraseBelowForgetsOnlyWholeClearedLines) {
    struct Case {
        const char *name;
        std::string redraw; // from the start of the "prompt>" row
        bool found;
    };
    const Case cases[] = {
        {"whole line cleared",
         "\x1b[J"
         "prompt>\r\n",
         true},
        {"whole line cleared, 0J",
         "\x1b[0J"
         "prompt>\r\n",
         true},
        {"cleared from inside the line", "\x1b[3C\x1b[Jmpt>\r\n", false},
    };
    for (const Case &c : cases) {
        Model m = Model::make(20, 6);
        m.lines.place(m.t, false);
        auto s = std::make_shared<RecordingSink>();
        m.write("top\r\nprompt>\r\nbelow\r\n");
        m.lines.add_wait(m.t, request(s, 1, "prompt>"));
        m.write("\x1b[2A" + c.redraw);
        m.lines.search_waits(m.t);
        EXPECT_EQ(s->answers().size(), c.found ? 1u : 0u) << c.name;
        if (c.found && !s->answers().empty()) {
            EXPECT_EQ(s->answers()[0].second, WaitOutcome::found(m.lines.epoch(), 1)) << c.name;
        }
    }
}

// A reset or a scrollback erase would take the text away before the next
// idle search: the pending waits are searched before the erase reaches the
// terminal.
TEST_F(Waits, TextErasedByAResetOrScrollbackEraseIsStillFound) {
    for (const std::string erase : {"\x1b"
                                    "c",
                                    "\x1b[3J\x1b[2J", "\x1b[?3J"}) {
        Model model = Model::make(20, 6);
        model.lines.place(model.t, false);
        auto s = std::make_shared<RecordingSink>();
        model.lines.add_wait(model.t, request(s, 7, "gone soon"));
        std::string out;
        for (int i = 0; i < 10; ++i)
            out += "filler\r\n";
        out += "gone soon\r\n" + erase + "after\r\n";
        model.write(out);
        ASSERT_EQ(s->answers().size(), 1u) << erase.size();
        EXPECT_EQ(s->answers()[0].second.kind, WaitOutcome::Kind::Found);
        EXPECT_EQ(s->answers()[0].second.line, 10u);
    }
}

TEST_F(Waits, AtExitLateTextIsFoundAndTheRestEndExited) {
    add(1, "done");
    add(2, "never");
    m.write("done\r\n");
    // The exit path: one more search, then every other wait ends exited.
    m.lines.search_waits(m.t);
    m.lines.end_waits(WaitOutcome::exited());
    EXPECT_EQ(sink->answers(),
              (Answers{{1, WaitOutcome::found(epoch(), 0)}, {2, WaitOutcome::exited()}}));
    EXPECT_FALSE(m.lines.waits_pending());
}

TEST_F(Waits, ACancelledWaitGetsNoAnswer) {
    add(1, "text");
    add(2, "text");
    sink->live.erase(1);
    m.write("text\r\n");
    idle();
    EXPECT_EQ(sink->answers(), (Answers{{2, WaitOutcome::found(epoch(), 0)}}));
    add(3, "never");
    sink->live.erase(3);
    m.lines.end_waits(WaitOutcome::stale());
    EXPECT_EQ(sink->answers().size(), 1u);
}

TEST_F(Waits, AnEmptyNeedleNeverMatches) {
    add(1, "");
    m.write("anything\r\n");
    idle();
    EXPECT_TRUE(sink->answers().empty());
    EXPECT_TRUE(m.lines.waits_pending());
}

TEST_F(Waits, LongOutputIsSearchedBeforeItScrollsAway) {
    add(1, "needle");
    // One chunk: the needle, then more lines than the scrollback keeps. A
    // search every 4,096 line feeds sees it before it is trimmed.
    std::string out = "needle\r\n";
    for (int i = 0; i < 12'000; ++i)
        out += "x\r\n";
    m.write(out);
    ASSERT_EQ(sink->answers().size(), 1u);
    EXPECT_EQ(sink->answers()[0].second, WaitOutcome::found(epoch(), 0));
}

TEST_F(Waits, AWaitAcrossAnAlternateScreenEpisode) {
    add(1, "back");
    m.write("\x1b[?1049hback on the alternate screen");
    idle();
    EXPECT_TRUE(sink->answers().empty());
    m.write("\x1b[?1049lback\r\n");
    idle();
    EXPECT_EQ(sink->answers(), (Answers{{1, WaitOutcome::found(epoch(), 0)}}));
}

} // namespace

} // namespace waits_test
