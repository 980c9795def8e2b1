// The numbering against an oracle: a program prints unique lines in every
// way that leaves the same final text (colours, overwrites, cursor motion,
// erases, alternate-screen episodes, soft-wrapping lengths), in random
// chunkings, with trimming, resizes and rebuilds in between; line k must
// always hold the k-th line printed.

#include "lines_fixture.h"

#include "support/daemon.h"
#include "support/effort.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lines_oracle_test {

namespace {

using namespace lines_test;

class Program {
  public:
    explicit Program(uint64_t seed, uint16_t cols) : rng_(seed), cols_(cols) {}

    // The bytes of the next line, its expected text appended to `lines`.
    std::string next(std::vector<std::string> &lines) {
        const uint64_t k = lines.size();
        std::string text = "L" + std::to_string(k);
        const unsigned kind = rng_() % 10;
        if (kind < 3) {
            // Long enough to soft-wrap once or twice.
            const size_t len = text.size() + 1 + rng_() % (cols_ * 2u + 10);
            text += '-';
            while (text.size() < len)
                text += char('a' + rng_() % 26);
        }
        lines.push_back(text);
        std::string out;
        switch (rng_() % 8) {
        case 0: // colours around a part
            out = "\x1b[1;3" + std::to_string(rng_() % 8) + "m" + text.substr(0, 2) + "\x1b[0m" +
                  text.substr(2);
            break;
        case 1: // junk overwritten after a carriage return
            out = std::string(std::min<size_t>(text.size(), 3), '#') + "\r" + text;
            break;
        case 2: // junk after the text, taken back and erased to the end
            if (text.size() + 4 < cols_) {
                out = text + "JUNK\x1b[4D\x1b[K";
            } else {
                out = text;
            }
            break;
        case 3: // cursor motion back over the last characters, rewritten
            if (text.size() < cols_ && text.size() > 2) {
                out = text + "\x1b[2D" + text.substr(text.size() - 2);
            } else {
                out = text;
            }
            break;
        case 4: // an erase below from the start of a fresh row
            out = "\x1b[J" + text;
            break;
        case 5: // a full-screen episode on the alternate screen
            out = "\x1b[?1049h\x1b[H\x1b[2Jeditor " + std::to_string(k) + "\r\nmore\x1b[?1049l" +
                  text;
            break;
        default:
            out = text;
            break;
        }
        return out + "\r\n";
    }

    std::mt19937_64 &rng() { return rng_; }

  private:
    std::mt19937_64 rng_;
    uint16_t cols_;
};

// Reads the lines after `from` and checks every complete one.
void check(Model &m, const std::vector<std::string> &lines, uint64_t epoch, uint64_t from,
           uint64_t limit, const char *where) {
    const ScreenLines got = m.read(limit, proto::LineCursorFrame{epoch, from});
    if (got.alternate) return;
    ASSERT_EQ(got.epoch, epoch) << where;
    EXPECT_LE(got.end, lines.size() + 1) << where;
    EXPECT_GE(got.end + 1, lines.size()) << where;
    for (size_t i = 0; i < got.lines.size(); ++i) {
        const uint64_t line = got.from + i;
        if (line >= lines.size()) break;
        if (line + 1 == got.end && got.open) break; // still being written
        ASSERT_EQ(got.lines[i], lines[line]) << where << ": line " << line;
    }
}

struct Split {
    size_t lines;
    uint64_t seed;
};

TEST(ScreenLinesOracle, LineKHoldsTheKthLinePrinted) {
    const size_t total_lines = test_support::scaled<size_t>(100'000, 20);
    for (uint64_t seed : {1u, 2u}) {
        Model m = Model::make(80, 24);
        m.lines.place(m.t, false);
        const uint64_t epoch = m.lines.epoch();
        Program program(seed, 80);
        std::vector<std::string> lines;
        std::string pending;
        size_t reads = 0;
        while (lines.size() < total_lines) {
            pending += program.next(lines);
            if (pending.size() < 4'096 && program.rng()() % 8) continue;
            // Random chunking, cuts anywhere (inside sequences too).
            size_t at = 0;
            while (at < pending.size()) {
                const size_t n = 1 + program.rng()() % 3'000;
                m.write(std::string_view(pending).substr(at, n));
                at += n;
            }
            pending.clear();
            if (++reads % 7 == 0) {
                const uint64_t back = program.rng()() % 6'000;
                const uint64_t from = lines.size() > back ? lines.size() - back : 0;
                check(m, lines, epoch, from, 64, "mid-stream");
                if (testing::Test::HasFatalFailure()) return;
            }
        }
        m.write(pending);
        check(m, lines, epoch, lines.size() - std::min<size_t>(lines.size(), 5'000), UINT64_MAX,
              "at the end");
        EXPECT_EQ(m.lines.epoch(), epoch);
    }
}

TEST(ScreenLinesOracle, ResizesKeepTheNumbers) {
    const size_t rounds = test_support::scaled<size_t>(30, 6);
    Model m = Model::make(80, 24);
    m.lines.place(m.t, false);
    const uint64_t epoch = m.lines.epoch();
    Program program(9, 40); // lines long enough to wrap at 40 columns
    std::vector<std::string> lines;
    for (size_t round = 0; round < rounds; ++round) {
        std::string out;
        const size_t n = 20 + program.rng()() % 400;
        for (size_t i = 0; i < n; ++i)
            out += program.next(lines);
        m.write(out);
        for (const uint16_t cols : {40, 80}) {
            ASSERT_TRUE(m.t.resize(cols, 24));
            ASSERT_FALSE(m.lines.settle_after_reflow(m.t)) << round;
            check(m, lines, epoch, lines.size() - std::min<size_t>(lines.size(), 300), UINT64_MAX,
                  "after a resize");
            if (testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_EQ(m.lines.epoch(), epoch);
}

// A rebuild replays the retained chunks into a fresh terminal. When the
// fingerprint's chunk is still retained the numbering goes on in the same
// epoch; when it is not, a new epoch starts and the lines are numbered anew.
TEST(ScreenLinesOracle, RebuildJoinsTheOldNumberingOnlyWithItsChunk) {
    for (const bool keep_print_chunk : {true, false}) {
        Model m = Model::make(80, 24);
        m.lines.place(m.t, false);
        const uint64_t epoch = m.lines.epoch();
        Program program(keep_print_chunk ? 3 : 4, 80);
        std::vector<std::string> lines;
        std::vector<pty::PtyOutput> chunks;
        uint64_t seq = 0;
        auto emit = [&](size_t n) {
            std::string out;
            for (size_t i = 0; i < n; ++i)
                out += program.next(lines);
            chunks.push_back(pty::PtyOutput{out, ++seq});
            m.write(out);
        };
        for (int i = 0; i < 40; ++i)
            emit(60);
        m.lines.let_go(m.t, seq);
        ASSERT_TRUE(m.lines.fingerprint().has_value());
        // The output the dropped terminal never saw.
        std::vector<pty::PtyOutput> later;
        for (int i = 0; i < 3; ++i) {
            std::string out;
            for (size_t j = 0; j < 30; ++j)
                out += program.next(lines);
            later.push_back(pty::PtyOutput{out, ++seq});
        }
        // Retained: the last 10 chunks, or only what came after the print.
        std::vector<pty::PtyOutput> retained;
        const size_t from = keep_print_chunk ? chunks.size() - 10 : chunks.size();
        retained.assign(chunks.begin() + ptrdiff_t(from), chunks.end());
        retained.insert(retained.end(), later.begin(), later.end());

        auto fresh = Terminal::create(80, 24);
        ASSERT_TRUE(fresh);
        m.t = std::move(*fresh);
        test_support::TempDir tmp("vd-lines");
        test_support::StderrCapture err((tmp / "stderr").string());
        m.lines.rebuilt(m.t, retained.front().seq, true, retained);
        err.restore();
        EXPECT_EQ(err.text(), "");
        if (keep_print_chunk) {
            EXPECT_EQ(m.lines.epoch(), epoch);
            check(m, lines, epoch, lines.size() - 300, UINT64_MAX, "joined");
        } else {
            EXPECT_EQ(m.lines.epoch(), epoch + 1);
            // Numbered anew from what was retained: the first whole line is 1.
            const ScreenLines got = m.read();
            EXPECT_EQ(got.epoch, epoch + 1);
            EXPECT_EQ(got.first, 1u);
            ASSERT_EQ(got.lines.size(), 90u);
            EXPECT_EQ(got.lines.front(), lines[lines.size() - 90]);
            EXPECT_EQ(got.lines.back(), lines.back());
        }
    }
}

// Retained output that begins inside a line: its first row is the tail of a
// line whose start is gone, so it is not counted as a line of its own and
// the numbering still joins.
TEST(ScreenLinesOracle, RebuildFromTheMiddleOfALineJoins) {
    Model m = Model::make(40, 10);
    m.lines.place(m.t, false);
    const uint64_t epoch = m.lines.epoch();
    std::string rest = "def\r\n";
    for (int i = 1; i <= 100; ++i)
        rest += "L" + std::to_string(i) + "\r\n";
    std::vector<pty::PtyOutput> chunks = {{"abc", 1}, {rest, 2}};
    for (const auto &c : chunks)
        m.write(c.bytes);
    m.lines.let_go(m.t, 2);
    std::vector<pty::PtyOutput> retained = {chunks[1], {"L101\r\n", 3}};
    auto fresh = Terminal::create(40, 10);
    ASSERT_TRUE(fresh);
    m.t = std::move(*fresh);
    test_support::TempDir tmp("vd-lines");
    test_support::StderrCapture err((tmp / "stderr").string());
    m.lines.rebuilt(m.t, 2, false, retained);
    err.restore();
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(m.lines.epoch(), epoch);
    const ScreenLines got = m.read(UINT64_MAX, proto::LineCursorFrame{epoch, 0});
    EXPECT_EQ(got.first, 1u);
    EXPECT_TRUE(got.truncated);
    ASSERT_EQ(got.lines.size(), 101u);
    EXPECT_EQ(got.lines.front(), "L1");
    EXPECT_EQ(got.lines.back(), "L101");
    EXPECT_EQ(got.end, 102u);
}

TEST(ScreenLinesOracle, RebuildOfADifferentScreenStartsANewEpoch) {
    Model m = Model::make(40, 10);
    m.lines.place(m.t, false);
    const uint64_t epoch = m.lines.epoch();
    std::vector<pty::PtyOutput> chunks;
    chunks.push_back({"one\r\ntwo\r\n", 1});
    chunks.push_back({"three\r\n", 2});
    for (const auto &c : chunks)
        m.write(c.bytes);
    m.lines.let_go(m.t, 2);
    // The retained copy of chunk 1 differs from what the terminal saw (as
    // when the retained output begins in the middle of a redraw).
    std::vector<pty::PtyOutput> retained = {{"uno\r\ntwo\r\n", 1}, {"three\r\n", 2}};
    auto fresh = Terminal::create(40, 10);
    ASSERT_TRUE(fresh);
    m.t = std::move(*fresh);
    test_support::TempDir tmp("vd-lines");
    test_support::StderrCapture err((tmp / "stderr").string());
    m.lines.rebuilt(m.t, 1, true, retained);
    err.restore();
    EXPECT_EQ(err.text(), screen_model::lines::kDifferLine);
    EXPECT_EQ(m.lines.epoch(), epoch + 1);
}

} // namespace

} // namespace lines_oracle_test
