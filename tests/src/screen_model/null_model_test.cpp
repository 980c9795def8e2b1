// The screen-model handles over the null model, the error texts readers
// log, and the finishing of a text capture.
#include "screen_model/null_model.h"

#include <gtest/gtest.h>

#include <mutex>

namespace null_model_test {

using namespace screen_model;
using namespace std::chrono_literals;

namespace {

// Stands in for whatever waits on a line: it notes each question and answer in the order they
// come, so a test can compare them afterwards. Both methods hold the mutex, so calls from another
// thread can't corrupt the vectors.
class RecordingSink : public lines::WaitSink {
  public:
    bool pending(uint64_t id) override {
        std::scoped_lock lock(mu);
        asked.push_back(id);
        return id != cancelled;
    }
    void answer(uint64_t id, lines::WaitOutcome outcome) override {
        std::scoped_lock lock(mu);
        answers.emplace_back(id, outcome);
    }
    std::mutex mu;
    // The one id that pending() reports as no longer wanted; the id is still noted in asked. The
    // test's waits use 7 and 8, so the default of 0 cancels neither.
    uint64_t cancelled = 0;
    std::vector<uint64_t> asked;
    std::vector<std::pair<uint64_t, lines::WaitOutcome>> answers;
};

} // namespace

TEST(NullModel, LiveRecordsOutputAndGeometryDeclinesReadsAndEndsWaitsAsExited) {
    auto started = start_null(24, 80);
    ScreenFeed feed = started.feed;
    ScreenModel model = feed.reader();
    EXPECT_FALSE(feed.stale());
    // Rows come before columns here and in resize(), so 24, 80 is 24 rows of 80 columns.
    EXPECT_EQ(started.null->geometry(), pack_geometry(24, 80));

    feed.offer(1, "abc");
    feed.offer(2, "de");
    feed.resize(50, 132);
    // This is the number passed with the latest offer, not a count of offers; the byte total below
    // adds up the lengths, 3 + 2 = 5.
    EXPECT_EQ(started.null->last_offered(), 2u);
    EXPECT_EQ(started.null->offered_bytes(), 5u);
    EXPECT_EQ(geometry_cols(started.null->geometry()), 132);
    EXPECT_EQ(geometry_rows(started.null->geometry()), 50);

    for (const auto kind : {AskKind::Snapshot, AskKind::Text}) {
        const auto asked = model.ask(kind, false, 1s);
        ASSERT_FALSE(asked);
        EXPECT_EQ(asked.error(), SnapshotError::timed_out());
    }
    EXPECT_EQ(model.lines(10, std::nullopt, 1s).error(), SnapshotError::timed_out());

    auto sink = std::make_shared<RecordingSink>();
    // Wait 8 is still queued and held like wait 7. The cancellation shows only when the waits are
    // finished, where pending() is asked about both and only 7 is answered.
    sink->cancelled = 8;
    EXPECT_EQ(model.wait({std::nullopt, "needle", sink, 7}), WaitAdmission::queued());
    EXPECT_EQ(model.wait({proto::LineCursorFrame{1, 2}, "x", sink, 8}), WaitAdmission::queued());
    EXPECT_EQ(started.null->waits_held(), 2u);
    EXPECT_TRUE(sink->answers.empty()) << "a wait is kept until the exit";

    // The sink's vectors are read without its lock below, so the waits must have finished first; a
    // failure here ends the test.
    ASSERT_TRUE(model.finish_waits(500ms));
    EXPECT_EQ(sink->asked, (std::vector<uint64_t>{7, 8}));
    ASSERT_EQ(sink->answers.size(), 1u) << "a wait no longer pending gets no answer";
    EXPECT_EQ(sink->answers[0].first, 7u);
    EXPECT_EQ(sink->answers[0].second, lines::WaitOutcome::exited());
    EXPECT_EQ(started.null->waits_held(), 0u);

    // Two layers are checked: the call itself succeeds, but the optional inside it is empty.
    const auto at_exit = model.lines_at_exit(500ms);
    ASSERT_TRUE(at_exit);
    EXPECT_FALSE(at_exit->has_value());
}

TEST(ScreenModel, ErrorAndReasonTexts) {
    EXPECT_EQ(SnapshotError::stale(StaleReason::Gap).text(), "Stale(Gap)");
    EXPECT_EQ(SnapshotError::stale(StaleReason::Unavailable).text(), "Stale(Unavailable)");
    EXPECT_EQ(SnapshotError::stale(StaleReason::Overflow).text(), "Stale(Overflow)");
    EXPECT_EQ(SnapshotError::stale(StaleReason::ResizeFailed).text(), "Stale(ResizeFailed)");
    EXPECT_EQ(SnapshotError::mid_sequence().text(), "Failed(MidSequence)");
    EXPECT_EQ(SnapshotError::library(-2).text(), "Failed(Library(-2))");
    EXPECT_EQ(SnapshotError::timed_out().text(), "TimedOut");
    // The codes have a gap: 3 and 5 name reasons while 0 and 4 don't, so a plain upper-bound check
    // can't replace the mapping.
    EXPECT_EQ(stale_reason_of(0), std::nullopt);
    EXPECT_EQ(stale_reason_of(3), StaleReason::ResizeFailed);
    EXPECT_EQ(stale_reason_of(4), std::nullopt);
    EXPECT_EQ(stale_reason_of(5), StaleReason::Gap);
}

TEST(FormattedText, KeepsTheLastLinesWithinTheLimits) {
    std::string ten;
    for (int i = 1; i <= 10; ++i)
        ten += "line" + std::to_string(i) + "\n";
    struct Case {
        const char *name;
        std::string text;
        uint64_t limit;
        uint64_t since;
        uint64_t scrollback;
        std::string want;
        bool truncated;
    };
    // Truncated covers more than dropped lines: a since of 2 or a scrollback of 5,000 sets it even
    // when all ten lines are kept. Trailing newlines go without setting it. In both byte-cap cases
    // 524,289 bytes are too many: a last line that long leaves nothing, while 524,287 + newline +
    // "z" loses its whole first line and keeps "z".
    const Case cases[] = {
        {"three of ten", ten, 3, 1, 0, "line8\nline9\nline10", true},
        {"none wanted", ten, 0, 1, 0, "", true},
        {"all of them", ten + "\n\n", text::kNoLimit, 1, 0, ten.substr(0, ten.size() - 1), false},
        {"all, but output was lost", ten, 10, 2, 0, ten.substr(0, ten.size() - 1), true},
        {"all, but a long history", ten, 10, 1, 5'000, ten.substr(0, ten.size() - 1), true},
        {"empty", "\n\n", 5, 1, 0, "", false},
        {"invalid bytes replaced", "a\xff", 5, 1, 0, "a\xef\xbf\xbd", false},
        {"a last line over the byte cap", "x\n" + std::string(524'289, 'y'), 5, 1, 0, "", true},
        {"the byte cap cuts at a line", std::string(524'287, 'y') + "\nz", 5, 1, 0, "z", true},
        {"empty lines count", "a\n\nb", 2, 1, 0, "\nb", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are positional: 9 must come back as through, and columns precede rows, the
        // reverse of start_null().
        text::ScreenText capture{c.text, 9, c.since, c.scrollback, 80, 24, false};
        const auto got = text::FormattedText::finish(capture, c.limit);
        EXPECT_EQ(got.text, c.want);
        EXPECT_EQ(got.truncated, c.truncated);
        EXPECT_EQ(got.through, 9u);
        EXPECT_EQ(got.cols, 80);
        EXPECT_EQ(got.rows, 24);
    }
}

} // namespace null_model_test
