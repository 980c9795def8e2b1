/*
 * Feeds terminal bytes to small screen models and checks how the rows come back as numbered
 * logical lines. A test makes a `Model`, usually places the numbering, writes bytes and then reads
 * a `ScreenLines`, whose `from` and `end` bound the numbers it covers. The order matters:
 * numbering placed before the first write starts at 0, while without a placement the first read
 * reports 1. A cursor pairs an epoch with a line number, so it resumes only within the numbering
 * it came from.
 */
#include "lines_fixture.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lines_test {

namespace {

using namespace lines_test;
using Strings = std::vector<std::string>;

TEST(ScreenLines, NumbersFromTheFirstLineWhenNothingWasLost) {
    struct Case {
        const char *name;
        std::string bytes;
        Strings lines;
        uint64_t end;
        bool open;
    };
    // `end` is one past the last number and includes an open line: "a\r\nb" gives 2 just as
    // "a\r\nb\r\n" does, and only `open` tells them apart. The empty row under a final newline is
    // not a line.
    const Case cases[] = {
        {"closed", "a\r\nb\r\n", {"a", "b"}, 2, false},
        {"open", "a\r\nb", {"a", "b"}, 2, true},
        {"empty", "", {}, 0, false},
        // A long line that soft-wraps over three rows is one line, its rows
        // joined without newlines.
        {"wrapped",
         std::string(25, 'x') + "\r\nnext\r\n",
         {std::string(25, 'x'), "next"},
         2,
         false},
        {"trailing spaces", "a   \r\n", {"a"}, 1, false},
        {"overwritten", "abc\rX\r\n", {"Xbc"}, 1, false},
    };
    for (const Case &c : cases) {
        Model m = Model::make(10, 5);
        m.lines.place(m.t, false);
        m.write(c.bytes);
        const ScreenLines got = m.read();
        EXPECT_EQ(got.lines, c.lines) << c.name;
        EXPECT_EQ(got.first, 0u) << c.name;
        EXPECT_EQ(got.from, 0u) << c.name;
        EXPECT_EQ(got.end, c.end) << c.name;
        EXPECT_EQ(got.open, c.open) << c.name;
        EXPECT_FALSE(got.truncated) << c.name;
        EXPECT_FALSE(got.alternate) << c.name;
        EXPECT_EQ(got.epoch, 1u) << c.name;
    }
}

TEST(ScreenLines, PlacedLateCountsFromOne) {
    Model m = Model::make(10, 5);
    // Written before the numbering existed, but all still held.
    m.write("start\r\n" + std::string(15, 'w') + "\r\nz\r\n");
    // No `place` came before this read, so the count starts at 1 rather than 0, even though
    // nothing was trimmed.
    const ScreenLines got = m.read();
    EXPECT_EQ(got.first, 1u);
    EXPECT_EQ(got.lines, (Strings{"start", std::string(15, 'w'), "z"}));
    // Three lines numbered 1 to 3, so `end` is 4. The 15 w's fill two ten-column rows but take one
    // number.
    EXPECT_EQ(got.end, 4u);
}

// Once the scrollback limit trims rows, screen row 0 may continue a line
// whose first rows are gone: that partial line is never returned.
TEST(ScreenLines, APartialLineAtTheTopWhoseStartIsGoneIsNotReturned) {
    bool seen_partial = false;
    // Widths 21 to 29 all take three ten-column rows, so trimming can cut inside a line. Widths
    // are tried until row 0 really is a continuation.
    for (size_t width = 21; width < 30 && !seen_partial; ++width) {
        Model m = Model::make(10, 5);
        std::string out;
        for (int i = 0; i < 2'500; ++i) {
            std::string line = "V" + std::to_string(i);
            line.resize(width, '.');
            out += line + "\r\n";
        }
        m.write(out);
        // Must be asked before the read, about the same screen state the read will see.
        auto continues = m.t.continues_row(0);
        ASSERT_TRUE(continues);
        const ScreenLines got = m.read();
        ASSERT_FALSE(got.lines.empty());
        EXPECT_EQ(got.first, 1u);
        // The V and its number fit in the first ten columns, so a leftover continuation row would
        // begin with a dot instead.
        EXPECT_EQ(got.lines.front().front(), 'V') << width;
        EXPECT_EQ(got.lines.back(), "V2499" + std::string(width - 5, '.'));
        for (const auto &l : got.lines)
            ASSERT_EQ(l.size(), width);
        seen_partial = *continues;
    }
    // Without this the test could pass with no partial line ever having been at the top.
    EXPECT_TRUE(seen_partial);
}

TEST(ScreenLines, CursorResumesAndReportsWhatWasLost) {
    Model m = Model::make(20, 5);
    m.lines.place(m.t, false);
    for (int i = 0; i < 10; ++i)
        m.write("L" + std::to_string(i) + "\r\n");
    ScreenLines got = m.read(3);
    EXPECT_EQ(got.lines, (Strings{"L7", "L8", "L9"}));
    EXPECT_EQ(got.from, 7u);
    EXPECT_EQ(got.end, 10u);
    EXPECT_FALSE(got.truncated);
    const uint64_t epoch = got.epoch;

    // Resume from line 4: two lines.
    got = m.read(2, proto::LineCursorFrame{epoch, 4});
    EXPECT_EQ(got.lines, (Strings{"L4", "L5"}));
    EXPECT_EQ(got.from, 4u);
    EXPECT_FALSE(got.truncated);

    // A cursor of another epoch: the last lines, truncated.
    got = m.read(2, proto::LineCursorFrame{epoch + 7, 4});
    // The line number 4 is ignored once the epoch differs, so the reply falls back to the last two
    // of ten lines.
    EXPECT_EQ(got.lines, (Strings{"L8", "L9"}));
    EXPECT_TRUE(got.truncated);

    // A cursor beyond the end is not usable either.
    got = m.read(2, proto::LineCursorFrame{epoch, 11});
    // The fallback again: 10 - 2 = 8. A cursor equal to `end` is still valid, so 11 is the first
    // number that is refused.
    EXPECT_EQ(got.from, 8u);
    EXPECT_TRUE(got.truncated);

    // At the end: nothing new, not truncated.
    got = m.read(5, proto::LineCursorFrame{epoch, 10});
    EXPECT_TRUE(got.lines.empty());
    EXPECT_EQ(got.from, 10u);
    EXPECT_FALSE(got.truncated);
}

TEST(ScreenLines, TrimmedScrollbackKeepsNumbers) {
    Model m = Model::make(20, 5);
    m.lines.place(m.t, false);
    const int n = 9'000; // more than the scrollback keeps
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "L" + std::to_string(i) + "\r\n";
    m.write(out);
    ScreenLines got = m.read(3);
    EXPECT_EQ(got.lines, (Strings{"L8997", "L8998", "L8999"}));
    EXPECT_EQ(got.end, uint64_t(n));
    // Proves that trimming happened; otherwise the checks below would show nothing about lost
    // lines.
    EXPECT_GT(got.first, 0u);
    // Every line still held holds its own number.
    got = m.read(UINT64_MAX, proto::LineCursorFrame{got.epoch, 0});
    EXPECT_TRUE(got.truncated); // line 0 was trimmed
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(got.from, got.first);
    for (size_t i = 0; i < got.lines.size(); ++i)
        ASSERT_EQ(got.lines[i], "L" + std::to_string(got.from + i)) << i;
    // No line is missing at the tail: the reply runs from the oldest held line through 8999.
    EXPECT_EQ(got.from + got.lines.size(), uint64_t(n));
}

TEST(ScreenLines, AlternateScreenFreezesThePrimaryNumbers) {
    Model m = Model::make(20, 5);
    m.lines.place(m.t, false);
    m.write("one\r\ntwo\r\n");
    const ScreenLines before = m.read();
    // `?1049h` switches to the alternate screen, and `[H` homes the cursor so the text starts on
    // its first row.
    m.write("\x1b[?1049h\x1b[Hfull screen\r\nsecond");
    ScreenLines got = m.read();
    EXPECT_TRUE(got.alternate);
    EXPECT_EQ(got.lines, (Strings{"full screen", "second"}));
    EXPECT_EQ(got.epoch, before.epoch);
    EXPECT_EQ(got.end, before.end);
    // Alternate rows take no numbers: `from` and `end` both stay at 2 although two lines are
    // returned.
    EXPECT_EQ(got.from, before.end);
    m.write("\x1b[?1049lthree\r\n");
    got = m.read();
    EXPECT_FALSE(got.alternate);
    EXPECT_EQ(got.epoch, before.epoch);
    // Back on the primary screen, "three" takes number 2, as if the full-screen text had never
    // been written.
    EXPECT_EQ(got.lines, (Strings{"one", "two", "three"}));
}

TEST(ScreenLines, ReplyStaysWithinItsByteCap) {
    Model m = Model::make(200, 10);
    m.lines.place(m.t, false);
    std::string out;
    // 199 cells in 200 columns never wrap, so a line costs 200 bytes with its newline.
    const std::string row(199, 'q');
    for (int i = 0; i < 4'000; ++i)
        out += row + "\r\n";
    m.write(out);
    for (const auto &cursor :
         {std::optional<proto::LineCursorFrame>{}, std::optional<proto::LineCursorFrame>{{1, 0}}}) {
        const ScreenLines got = m.read(UINT64_MAX, cursor);
        uint64_t bytes = 0;
        for (const auto &l : got.lines)
            bytes += l.size() + 1;
        EXPECT_LE(bytes, screen_model::lines::kReplyTextBytes);
        // The cap is also nearly used up: the reply stops at most one 200-byte line short of it.
        EXPECT_GT(bytes, screen_model::lines::kReplyTextBytes - 201);
        if (!cursor) {
            EXPECT_TRUE(got.truncated);
            // Without a cursor the newest lines are kept and the older ones dropped, so the reply
            // still reaches `end`.
            EXPECT_EQ(got.from + got.lines.size(), got.end);
        }
    }
}

TEST(ScreenLines, PlacingOnTheAlternateScreenLeavesNoAnchor) {
    Model m = Model::make(10, 3);
    m.lines.place(m.t, false);
    EXPECT_TRUE(m.lines.has_anchor());
    m.write("\x1b[?1049h");
    EXPECT_TRUE(m.lines.alternate_active());
    // Taken after the switch, so the increase checked below comes from `place` alone.
    const uint64_t epoch = m.lines.epoch();
    m.lines.place(m.t, true);
    EXPECT_FALSE(m.lines.has_anchor());
    EXPECT_EQ(m.lines.epoch(), epoch + 1);
}

} // namespace

} // namespace lines_test
