// The live screen model with its real thread and engine terminal: output
// order, stale reasons, the feed's budget and admission, back-off and the
// quiet shortcut, reader requests on a full queue, and recovery by
// rebuild.
#include "screen_model/live_model.h"

#include "support/daemon.h"
#include "support/effort.h"
#include "support/process_group.h"
#include "support/stderr_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace live_model_test {

using namespace screen_model;
using namespace std::chrono_literals;

namespace {

// A wait sink whose `pending` can hold the model thread until released:
// the one way a test stalls the thread without hooks in the model.
class GateSink : public lines::WaitSink {
  public:
    bool pending(uint64_t) override {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        return false;
    }
    void answer(uint64_t, lines::WaitOutcome) override {}

    void wait_entered() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::scoped_lock lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// Holds the model thread inside a wait's search for the lifetime of the
// value (or until released).
class Stall {
  public:
    explicit Stall(ScreenModel &model) : sink_(std::make_shared<GateSink>()) {
        EXPECT_EQ(model.wait({std::nullopt, "never", sink_, 1}), WaitAdmission::queued());
        sink_->wait_entered();
    }
    ~Stall() { release(); }
    void release() { sink_->open(); }

  private:
    std::shared_ptr<GateSink> sink_;
};

class CountingSink : public lines::WaitSink {
  public:
    bool pending(uint64_t) override { return true; }
    void answer(uint64_t, lines::WaitOutcome outcome) override {
        std::scoped_lock lock(mu);
        answers.push_back(outcome);
    }
    std::mutex mu;
    std::vector<lines::WaitOutcome> answers;
};

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
    Clock::time_point base = Clock::now();
    std::function<Clock::time_point()> fn() const {
        return [ms = ms, base = base] { return base + std::chrono::milliseconds(ms->load()); };
    }
    void set(std::chrono::milliseconds at) { ms->store(at.count()); }
    std::chrono::milliseconds now() const { return std::chrono::milliseconds(ms->load()); }
};

std::string screen_text(ScreenModel &model) {
    auto asked = model.ask(AskKind::Text, false, 10s);
    if (!asked) return "error: " + asked.error().text();
    auto formatted =
        text::FormattedText::finish(std::get<text::ScreenText>(std::move(*asked)), text::kNoLimit);
    return formatted.text;
}

pty::PtyState retained(std::initializer_list<std::string_view> chunks) {
    pty::PtyState state(24, 80);
    uint64_t seq = 0;
    for (auto c : chunks)
        state.retain(pty::PtyOutput{std::string(c), ++seq});
    return state;
}

} // namespace

TEST(LiveModel, AppliesOutputInSequenceIgnoresRepeatsAndGoesStaleOnAGap) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, std::string>> offers;
        std::string text; // when live at the end
        std::optional<StaleReason> stale;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"in order", {{1, "ab"}, {2, "cd"}, {3, "\r\nef"}}, "abcd\nef", {}, ""},
        {"repeat and older ignored",
         {{1, "ab"}, {2, "cd"}, {2, "XX"}, {1, "YY"}, {3, "e"}},
         "abcde",
         {},
         ""},
        {"gap",
         {{1, "ab"}, {2, "cd"}, {4, "ef"}, {5, "gh"}},
         "",
         StaleReason::Gap,
         "dorvane: screen model expected output 3 and got 4\n"
         "dorvane: screen model is stale: Gap\n"},
        {"first chunk not 1",
         {{2, "ab"}},
         "",
         StaleReason::Gap,
         "dorvane: screen model expected output 1 and got 2\n"
         "dorvane: screen model is stale: Gap\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir tmp("vd-live-model");
        test_support::StderrCapture capture((tmp / "stderr").string());
        auto started = start_live(pack_geometry(5, 20));
        for (const auto &[seq, bytes] : c.offers)
            started.feed.offer(seq, bytes);
        const std::string got = screen_text(started.model);
        capture.restore();
        if (c.stale) {
            EXPECT_EQ(got, "error: Stale(" + std::string(stale_reason_text(*c.stale)) + ")");
            EXPECT_EQ(started.model.stale(), c.stale);
        } else {
            EXPECT_EQ(got, c.text);
            EXPECT_EQ(started.shared->last_applied.load(), 3u);
        }
        EXPECT_EQ(capture.text(), c.log);
    }
}

TEST(LiveModel, StaleMarkingKeepsTheFirstReasonAndLogsOnce) {
    test_support::TempDir tmp("vd-live-model");
    test_support::StderrCapture capture((tmp / "stderr").string());
    auto started = start_live(pack_geometry(5, 20));
    started.shared->mark_stale(StaleReason::ResizeFailed);
    started.shared->mark_stale(StaleReason::Overflow);
    started.shared->mark_stale(StaleReason::Gap);
    capture.restore();
    EXPECT_EQ(started.model.stale(), StaleReason::ResizeFailed);
    EXPECT_EQ(capture.text(), "dorvane: screen model is stale: ResizeFailed\n");
    EXPECT_EQ(started.model.ask(AskKind::Snapshot, false, 1s).error(),
              SnapshotError::stale(StaleReason::ResizeFailed));
    EXPECT_EQ(started.model.lines(10, std::nullopt, 1s).error(),
              SnapshotError::stale(StaleReason::ResizeFailed));
    EXPECT_EQ(started.model.wait({std::nullopt, "x", std::make_shared<CountingSink>(), 2}),
              WaitAdmission::stale(StaleReason::ResizeFailed));
}

namespace {

// How long the calling thread has waited, runnable, for a processor so far.
std::chrono::nanoseconds own_processor_wait() {
    // "<ns on a processor> <ns waiting for one> <timeslices>".
    std::ifstream in("/proc/thread-self/schedstat");
    uint64_t run = 0;
    uint64_t waited = 0;
    in >> run >> waited;
    return std::chrono::nanoseconds(waited);
}

} // namespace

TEST(LiveModel, AStalledThreadMakesOffersWaitTheirBudgetThenOverflow) {
    test_support::TempDir tmp("vd-live-model");
    test_support::StderrCapture capture((tmp / "stderr").string());
    auto started = start_live(pack_geometry(5, 20));
    Stall stall(started.model);

    // 960 outputs are admitted at once; the next waits its budget. An offer
    // that waits sleeps through the whole budget, so the longest one tells,
    // less what the machine kept it waiting for a processor (a sleeping
    // offer is never kept waiting for one): a bound on the total, or on the
    // time as it passed, would also count a loaded machine's pauses.
    auto longest_offer = [&](uint64_t from, uint64_t to, const std::string &bytes) {
        Clock::duration longest{};
        for (uint64_t seq = from; seq <= to; ++seq) {
            const auto held = own_processor_wait();
            const auto t = Clock::now();
            started.feed.offer(seq, bytes);
            const auto took = Clock::now() - t;
            longest = std::max(longest, took - (own_processor_wait() - held));
        }
        return longest;
    };
    // Half the budget: an offer that waited slept through all of it, and a
    // moment the machine took from it just before it fell asleep is taken
    // off too.
    EXPECT_LT(longest_offer(1, kMaxQueuedOutputs, "x"), kFeedBudget / 2)
        << "admitted outputs never wait";
    EXPECT_FALSE(started.feed.stale());
    EXPECT_EQ(started.shared->queued_outputs.load(), kMaxQueuedOutputs);

    const auto t1 = Clock::now();
    started.feed.offer(kMaxQueuedOutputs + 1, "y");
    const auto waited = Clock::now() - t1;
    EXPECT_GE(waited, kFeedBudget);
    EXPECT_EQ(started.model.stale(), StaleReason::Overflow);

    // Later offers of a stale model return at once.
    EXPECT_LT(longest_offer(kMaxQueuedOutputs + 2, kMaxQueuedOutputs + 50, "z"), kFeedBudget / 2);
    capture.restore();
    EXPECT_EQ(capture.text(), "dorvane: screen model is stale: Overflow\n");

    stall.release();
    // The thread drains the queue: every counter returns to zero.
    for (auto deadline = Clock::now() + 10s;
         started.shared->queued_messages.load() != 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(started.shared->queued_messages.load(), 0u);
    EXPECT_EQ(started.shared->queued_bytes.load(), 0u);
    EXPECT_EQ(started.shared->queued_outputs.load(), 0u);
}

TEST(LiveModel, TheByteLimitHoldsAChunkUntilTheThreadTakesOne) {
    auto started = start_live(pack_geometry(5, 20));
    Stall stall(started.model);
    // One byte short of room for the tail: taking the one-byte chunk frees
    // exactly enough, so the room comes as soon as the thread runs again,
    // however slowly a loaded machine lets it apply the big one.
    const std::string big(kMaxQueuedBytes - 4, 'a');
    started.feed.offer(1, "b");
    started.feed.offer(2, big);
    std::atomic<bool> done{false};
    // The third chunk exceeds 1 MiB queued: it waits, and is admitted when
    // the thread frees room inside the budget.
    std::thread feeder([&] {
        started.feed.offer(3, "tail");
        done = true;
    });
    for (auto deadline = Clock::now() + 10s;
         started.shared->feeder_waiting.load() == 0 && !done.load() && Clock::now() < deadline;)
        std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "a chunk over the byte limit waits for room";
    stall.release();
    feeder.join();
    EXPECT_FALSE(started.feed.stale()) << "room freed inside the budget admits the chunk";
    EXPECT_EQ(screen_text(started.model).substr(0, 5), "aaaaa");
    EXPECT_EQ(started.shared->last_applied.load(), 3u);
}

TEST(LiveModel, ResizeAppliesAtLeastOneCellAndAFullQueueOverflows) {
    {
        auto started = start_live(pack_geometry(5, 20));
        started.feed.resize(0, 0);
        auto asked = started.model.ask(AskKind::Text, false, 10s);
        ASSERT_TRUE(asked);
        const auto &t = std::get<text::ScreenText>(*asked);
        EXPECT_EQ(t.cols, 1);
        EXPECT_EQ(t.rows, 1);
        EXPECT_EQ(started.shared->geometry.load(), pack_geometry(0, 0));
    }
    {
        test_support::TempDir tmp("vd-live-model");
        test_support::StderrCapture capture((tmp / "stderr").string());
        auto started = start_live(pack_geometry(5, 20));
        Stall stall(started.model);
        auto sink = std::make_shared<CountingSink>();
        size_t queued = 0;
        while (started.model.wait({std::nullopt, "n", sink, 100 + queued}) ==
               WaitAdmission::queued())
            ++queued;
        EXPECT_EQ(queued, kQueueMessages);
        EXPECT_EQ(started.model.wait({std::nullopt, "n", sink, 1}), WaitAdmission::queue_full());
        started.feed.resize(30, 100);
        capture.restore();
        EXPECT_EQ(started.model.stale(), StaleReason::Overflow);
        EXPECT_EQ(started.shared->geometry.load(), pack_geometry(30, 100))
            << "the geometry a rebuild will use";
        EXPECT_EQ(capture.text(), "dorvane: screen model is stale: Overflow\n");
        stall.release();
    }
}

TEST(LiveModel, ReadersOnAFullQueueFailFastOrWaitTheirBudget) {
    auto started = start_live(pack_geometry(5, 20));
    Stall stall(started.model);
    auto sink = std::make_shared<CountingSink>();
    for (uint64_t id = 0;
         started.model.wait({std::nullopt, "n", sink, id + 10}) == WaitAdmission::queued(); ++id) {
    }

    // Budgets far longer than a loaded machine's stalls: a request that
    // waited its budget would take a minute, one that fails at once takes
    // milliseconds.
    auto t0 = Clock::now();
    EXPECT_EQ(started.model.ask(AskKind::Text, true, 20s).error(), SnapshotError::timed_out());
    EXPECT_EQ(started.model.lines_at_exit(20s).error(), SnapshotError::timed_out());
    EXPECT_EQ(started.model.finish_waits(20s).error(), SnapshotError::timed_out());
    EXPECT_LT(Clock::now() - t0, 10s) << "no-wait requests fail at once";

    t0 = Clock::now();
    EXPECT_EQ(started.model.ask(AskKind::Snapshot, false, 150ms).error(),
              SnapshotError::timed_out());
    EXPECT_GE(Clock::now() - t0, 150ms);
    t0 = Clock::now();
    EXPECT_EQ(started.model.lines(5, std::nullopt, 100ms).error(), SnapshotError::timed_out());
    EXPECT_GE(Clock::now() - t0, 100ms);

    // A reader waiting for room is let in once the thread takes messages.
    std::optional<Outcome<Capture>> late;
    // The thread then handles the full queue first: on a loaded machine,
    // under the sanitizers, that took more than ten seconds.
    std::thread reader([&] { late = started.model.ask(AskKind::Text, false, 120s); });
    while (started.shared->waiting_senders.load() == 0)
        std::this_thread::sleep_for(1ms);
    stall.release();
    reader.join();
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(*late) << late->error().text();
}

TEST(LiveModel, AReaderWaitingForRoomLearnsOfStaleAtOnce) {
    auto started = start_live(pack_geometry(5, 20));
    Stall stall(started.model);
    auto sink = std::make_shared<CountingSink>();
    for (uint64_t id = 0;
         started.model.wait({std::nullopt, "n", sink, id + 10}) == WaitAdmission::queued(); ++id) {
    }
    std::optional<Outcome<Capture>> got;
    Clock::duration took{};
    std::thread reader([&] {
        const auto t0 = Clock::now();
        got = started.model.ask(AskKind::Text, false, 20s);
        took = Clock::now() - t0;
    });
    while (started.shared->waiting_senders.load() == 0)
        std::this_thread::sleep_for(1ms);
    started.shared->mark_stale(StaleReason::Gap);
    reader.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error(), SnapshotError::stale(StaleReason::Gap));
    EXPECT_LT(took, 10s);
}

TEST(LiveModel, BackoffDoublesFromOneSecondToSixtyAndRestartsAfterAQuietMinute) {
    ManualClock clock;
    auto started = start_live(pack_geometry(5, 20), clock.fn());
    auto *live = static_cast<LiveModel *>(started.model.backend().get());
    pty::PtyState state = retained({"hello\r\n", "world"});
    const std::vector<int> expected = {1, 2, 4, 8, 16, 32, 60, 60};
    std::chrono::milliseconds at = 0ms;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        clock.set(at);
        started.shared->mark_stale(StaleReason::Gap);
        ASSERT_EQ(started.shared->recovery().consecutive_stale, i);
        clock.set(at + std::chrono::seconds(expected[i]) - 1ms);
        live->retained_uncopied(state);
        EXPECT_TRUE(started.feed.stale()) << "inside the back-off";
        clock.set(at + std::chrono::seconds(expected[i]));
        live->retained_uncopied(state);
        EXPECT_FALSE(started.feed.stale()) << "rebuilt once the back-off ran out";
        EXPECT_EQ(screen_text(started.model), "hello\nworld");
        at = clock.now() + 10s;
    }
    // A failure a minute or more after the last rebuild starts over.
    clock.set(clock.now() + 60s);
    started.shared->mark_stale(StaleReason::Overflow);
    EXPECT_EQ(started.shared->recovery().consecutive_stale, 0u);
    clock.set(clock.now() + 1s);
    live->retained_uncopied(state);
    EXPECT_FALSE(started.feed.stale());
}

TEST(LiveModel, AReadRebuildsAQuietProgramInsideItsBackoffButNotABusyOne) {
    ManualClock clock;
    auto started = start_live(pack_geometry(5, 20), clock.fn());
    auto *live = static_cast<LiveModel *>(started.model.backend().get());
    pty::PtyState state = retained({"quiet"});
    // Three episodes in a row: the back-off is 8 s.
    for (int i = 0; i < 3; ++i) {
        started.shared->mark_stale(StaleReason::Gap);
        clock.set(clock.now() + backoff(started.shared->recovery().consecutive_stale));
        ASSERT_TRUE(live->rebuild_for_read(state));
        EXPECT_EQ(screen_text(started.model), "quiet");
        clock.set(clock.now() + 1s);
    }
    const auto t0 = clock.now();
    started.shared->mark_stale(StaleReason::Gap);
    ASSERT_EQ(backoff(started.shared->recovery().consecutive_stale), 8s);

    clock.set(t0 + 500ms);
    live->retained_uncopied(state); // output while stale
    clock.set(t0 + 1200ms);
    EXPECT_FALSE(live->rebuild_for_read(state)) << "output 0.7 s ago: busy";
    live->retained_uncopied(state);
    EXPECT_TRUE(started.feed.stale()) << "the pump never takes the shortcut";
    clock.set(t0 + 2200ms);
    EXPECT_TRUE(live->rebuild_for_read(state)) << "quiet for 1 s";
    EXPECT_FALSE(started.feed.stale());
    EXPECT_EQ(screen_text(started.model), "quiet");

    // With no output at all since the stale marking, 1 s after it counts.
    const auto t1 = clock.now();
    started.shared->mark_stale(StaleReason::Overflow);
    clock.set(t1 + 999ms);
    EXPECT_FALSE(live->rebuild_for_read(state));
    clock.set(t1 + 1s);
    EXPECT_TRUE(live->rebuild_for_read(state));
    EXPECT_EQ(screen_text(started.model), "quiet");

    // Unavailable is never rebuilt.
    started.shared->mark_stale(StaleReason::Unavailable);
    clock.set(clock.now() + 600s);
    EXPECT_FALSE(live->rebuild_for_read(state));
    live->retained_uncopied(state);
    EXPECT_EQ(started.model.stale(), StaleReason::Unavailable);
}

TEST(LiveModel, NoRebuildIsQueuedWhileOutputsAreQueued) {
    ManualClock clock;
    auto started = start_live(pack_geometry(5, 20), clock.fn());
    auto *live = static_cast<LiveModel *>(started.model.backend().get());
    pty::PtyState state = retained({"abc"});
    {
        Stall stall(started.model);
        started.feed.offer(1, "abc");
        started.shared->mark_stale(StaleReason::Gap);
        clock.set(100s);
        EXPECT_FALSE(live->rebuild_for_read(state));
        live->retained_uncopied(state);
        EXPECT_TRUE(started.feed.stale());
    }
    for (auto deadline = Clock::now() + 10s;
         started.shared->queued_outputs.load() != 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(live->rebuild_for_read(state));
    EXPECT_EQ(screen_text(started.model), "abc");
}

TEST(LiveModel, ARebuildReplaysRetainedOutputWithItsRestoreAndLogs) {
    test_support::TempDir tmp("vd-live-model");
    test_support::StderrCapture capture((tmp / "stderr").string());
    ManualClock clock;
    auto started = start_live(pack_geometry(5, 20), clock.fn());
    auto *live = static_cast<LiveModel *>(started.model.backend().get());
    started.feed.offer(1, "one\r\n");
    started.feed.offer(3, "three");
    EXPECT_EQ(started.model.ask(AskKind::Text, false, 5s).error(),
              SnapshotError::stale(StaleReason::Gap));
    started.feed.resize(6, 30);
    pty::PtyState state = retained({"one\r\n", "two\r\n", "three"});
    clock.set(2s);
    ASSERT_TRUE(live->rebuild_for_read(state));
    auto asked = started.model.ask(AskKind::Text, false, 5s);
    ASSERT_TRUE(asked);
    const auto &t = std::get<text::ScreenText>(*asked);
    EXPECT_EQ(t.through, 3u);
    EXPECT_EQ(t.since, 1u);
    EXPECT_EQ(t.cols, 30) << "the geometry of the last resize";
    EXPECT_EQ(t.rows, 6);
    capture.restore();
    const std::string text = capture.text();
    EXPECT_NE(text.find("dorvane: screen model rebuilt from output 1 through 3 in "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(" us\n")) << text;

    // Output after the rebuild continues from the retained high-water mark.
    started.feed.offer(4, "\r\nfour");
    EXPECT_EQ(screen_text(started.model), "one\ntwo\nthree\nfour");
}

TEST(LiveModel, WaitsEndStaleOnTeardownAndExitedAtFinish) {
    auto started = start_live(pack_geometry(5, 20));
    auto sink = std::make_shared<CountingSink>();
    EXPECT_EQ(started.model.wait({std::nullopt, "absent", sink, 1}), WaitAdmission::queued());
    auto exit_lines = started.model.lines_at_exit(5s);
    ASSERT_TRUE(exit_lines);
    EXPECT_TRUE(exit_lines->has_value()) << "a wait placed the numbering";
    ASSERT_TRUE(started.model.finish_waits(5s));
    {
        std::scoped_lock lock(sink->mu);
        ASSERT_EQ(sink->answers.size(), 1u);
        EXPECT_EQ(sink->answers[0], lines::WaitOutcome::exited());
    }

    auto torn = start_live(pack_geometry(5, 20));
    EXPECT_EQ(torn.model.wait({std::nullopt, "absent", sink, 2}), WaitAdmission::queued());
    torn.feed.offer(1, "x");
    torn.feed.offer(3, "gap");
    // The first request after the gap finds the model stale; the thread
    // has already ended the wait as stale when it dropped the terminal.
    EXPECT_EQ(torn.model.lines(5, std::nullopt, 5s).error(),
              SnapshotError::stale(StaleReason::Gap));
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;
         std::this_thread::sleep_for(1ms)) {
        std::scoped_lock lock(sink->mu);
        if (sink->answers.size() == 2) break;
    }
    std::scoped_lock lock(sink->mu);
    ASSERT_EQ(sink->answers.size(), 2u);
    EXPECT_EQ(sink->answers[1], lines::WaitOutcome::stale());
}

// A wait whose request reaches the thread after the exit ended the waits
// (it raced the exit) is still answered once: found from a cursor that
// reaches text already there, otherwise exited. Without an answer here its
// client would wait forever, as no output follows the exit.
TEST(LiveModel, AWaitAfterTheExitIsAnsweredFoundFromItsCursorOrExited) {
    auto started = start_live(pack_geometry(5, 20));
    started.feed.offer(1, "a\r\ndone\r\n");
    auto read = started.model.lines(10, std::nullopt, 5s);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->lines, (std::vector<std::string>{"a", "done"}));
    const uint64_t epoch = read->epoch;
    const uint64_t done_line = read->from + 1;
    ASSERT_TRUE(started.model.finish_waits(5s));

    struct Case {
        std::optional<proto::LineCursorFrame> from;
        lines::WaitOutcome outcome;
    };
    const std::vector<Case> cases = {
        {std::nullopt, lines::WaitOutcome::exited()},
        {proto::LineCursorFrame{epoch, read->from}, lines::WaitOutcome::found(epoch, done_line)},
        {proto::LineCursorFrame{epoch + 1, 0}, lines::WaitOutcome::exited()},
    };
    for (const Case &c : cases) {
        auto sink = std::make_shared<CountingSink>();
        EXPECT_EQ(started.model.wait({c.from, "done", sink, 7}), WaitAdmission::queued());
        // The thread takes requests in order: once the read is answered,
        // the wait before it has had its one answer.
        ASSERT_TRUE(started.model.lines(1, std::nullopt, 5s));
        std::scoped_lock lock(sink->mu);
        EXPECT_EQ(sink->answers, std::vector<lines::WaitOutcome>{c.outcome});
    }
}

TEST(LiveModel, LinesAtExitBeforeAnyLineReadAnswersNone) {
    auto started = start_live(pack_geometry(5, 20));
    started.feed.offer(1, "text");
    auto got = started.model.lines_at_exit(5s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    auto read = started.model.lines(10, std::nullopt, 5s);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->lines, std::vector<std::string>{"text"});
    EXPECT_EQ(read->through, 1u);
    EXPECT_EQ(read->cols, 20);
    got = started.model.lines_at_exit(5s);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->lines, std::vector<std::string>{"text"});
}

namespace {

// What a thread has spent on a processor and waiting, runnable, for one.
struct ThreadTimes {
    std::chrono::nanoseconds run{0};
    std::chrono::nanoseconds waited{0};
};

// The thread of one round's model, whose times are read before every
// offer: through its schedstat file kept open, a read costs a couple of
// microseconds, far less than the thread takes to write a chunk, so the
// feed still outruns the thread.
class ModelThread {
  public:
    struct Reading {
        Clock::time_point at;
        ThreadTimes times;
    };

    // The model thread that is not among `earlier` (those of earlier
    // rounds may still be ending). It names itself once it runs.
    explicit ModelThread(const std::vector<std::string> &earlier) {
        std::string tid;
        const bool found = test_support::wait_until(
            [&] {
                for (const auto &t : test_support::threads_named(kThreadName))
                    if (std::find(earlier.begin(), earlier.end(), t) == earlier.end()) tid = t;
                return !tid.empty();
            },
            10s);
        if (!found) {
            ADD_FAILURE() << "no new model thread came up; the threads waited:\n"
                          << test_support::thread_waits();
            return;
        }
        const std::string path = "/proc/self/task/" + tid + "/schedstat";
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    }
    ~ModelThread() {
        if (fd_ >= 0) ::close(fd_);
    }
    ModelThread(const ModelThread &) = delete;
    ModelThread &operator=(const ModelThread &) = delete;

    bool followed() const { return fd_ >= 0; }

    Reading read() const {
        Reading r{Clock::now(), {}};
        // "<ns on a processor> <ns waiting for one> <timeslices>", made
        // anew by every read from the start of the file.
        char text[128];
        const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
        unsigned long long run = 0;
        unsigned long long waited = 0;
        if (n > 0) {
            text[n] = '\0';
            if (std::sscanf(text, "%llu %llu", &run, &waited) == 2)
                r.times = {std::chrono::nanoseconds(run), std::chrono::nanoseconds(waited)};
        }
        return r;
    }

  private:
    int fd_ = -1;
};

// What the model's thread did over the offer that made the model stale
// (on a processor, waiting for one, and off one by its own doing, asleep
// or blocked, the rest of the offer's span), and what it had of a
// processor over its whole handling of that offer: from the offer until
// it had taken every output queued ahead of the stale mark.
struct Stretch {
    std::chrono::nanoseconds span{0};
    ThreadTimes model;
    std::optional<std::chrono::nanoseconds> handled;

    std::chrono::nanoseconds off() const {
        return std::max(span - model.run - model.waited, std::chrono::nanoseconds{0});
    }
    // The output the offer waited behind cost the thread more of a
    // processor than the budget: a model too slow by its own work. That is
    // the thread's own time, which a load does not lengthen (it only adds
    // waits for a processor), so it tells whatever the machine did.
    bool too_slow_by_itself() const { return handled && *handled > kFeedBudget; }
    // A model that goes stale by itself otherwise stalls: its thread
    // sleeps or blocks while output waits, through all of the budget. One
    // the machine made stale waited for a processor for a good part of the
    // budget and was on one or waiting for one for most of the rest (a
    // lock a preempted thread holds can block it a while).
    bool machine_made_stale() const {
        return model.waited >= kFeedBudget / 4 && off() < kFeedBudget * 3 / 4;
    }
    std::string text() const {
        return std::to_string(span / 1ms) + " ms: the model's thread ran " +
               std::to_string(model.run / 1ms) + " ms, waited for a processor " +
               std::to_string(model.waited / 1ms) + " ms and was off one by itself " +
               std::to_string(off() / 1ms) + " ms; it ran " +
               (handled ? std::to_string(*handled / 1ms) + " ms" : std::string("(not known)")) +
               " in all from the offer until it had taken what was queued";
    }
};

} // namespace

// The feeder and readers race the thread for room under a load the model
// carries: a wake-up lost between a waiter's check and its wait would
// show as a stale model or a timed-out read. A model whose thread spends
// more than the feed's budget on a processor over an offer that went
// stale (from the offer until it has taken what was queued) is too slow
// by its own work and fails at once: that time is its own, however
// loaded the machine. Otherwise a machine that keeps the model's thread
// from a processor while its work takes the rest of the feed's budget
// makes the model stale too, by design: a round whose offer went stale so
// proves nothing and is run again. Only that offer's stretch counts, so a
// model that goes stale by itself (its thread asleep or blocked while
// output waits) fails however loaded the machine is. Once in the test a
// round may go stale with the thread off a processor and nothing in the
// process to explain it (a loaded machine has held every thread of the
// process for the budget, none of them waiting for a processor): a model
// that stalls by itself does so round after round, and every way of
// feeding needs several live rounds. A machine that holds the model round
// after round leaves a way of feeding without its live rounds: nothing is
// concluded of it, and the test says so and is skipped once the other way
// has run, rather than passing or failing on what the machine did. A
// model that goes stale or is too slow by itself meanwhile still fails.
TEST(LiveModel, AFlatOutFeedWithConcurrentReadersNeverGoesStale) {
    constexpr int kLiveRounds = 3;
    constexpr int kUnexplainedStale = 1;
    constexpr int kMachineStalePerWay = 20;
    const uint64_t chunks = test_support::scaled<uint64_t>(20'000, 20);
    std::string chunk;
    for (int i = 0; i < 40; ++i)
        chunk += "line of output with some text " + std::to_string(i) + "\r\n";
    std::string stale_rounds;
    int unexplained = 0;
    int machine = 0;
    std::string inconclusive;
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "one by one");
        machine = 0;
        for (int live = 0; live < kLiveRounds && machine < kMachineStalePerWay;) {
            const auto earlier = test_support::threads_named(kThreadName);
            auto started = start_live(pack_geometry(24, 80));
            const ModelThread thread(earlier);
            ASSERT_TRUE(thread.followed());
            std::atomic<bool> stop{false};
            std::atomic<int> failures{0};
            std::vector<std::thread> readers;
            for (int r = 0; r < 4; ++r) {
                readers.emplace_back([&] {
                    while (!stop.load()) {
                        auto got = started.model.ask(AskKind::Text, false, 30s);
                        if (!got) ++failures;
                    }
                });
            }
            // What the model's thread did over the offer that made the
            // model stale, and what it had run before that offer.
            std::optional<Stretch> episode;
            std::chrono::nanoseconds run_before{0};
            // Where the threads waited as the model went stale, for a round
            // nothing explains.
            std::string waits;
            for (uint64_t seq = 1; seq <= chunks; ++seq) {
                const auto before = thread.read();
                if (batched)
                    started.feed.offer_batched(seq, chunk);
                else
                    started.feed.offer(seq, chunk);
                if (!episode && started.feed.stale()) {
                    const auto after = thread.read();
                    episode = Stretch{after.at - before.at,
                                      {after.times.run - before.times.run,
                                       after.times.waited - before.times.waited},
                                      std::nullopt};
                    run_before = before.times.run;
                    if (!episode->machine_made_stale()) waits = test_support::thread_waits();
                }
            }
            started.feed.flush();
            stop = true;
            for (auto &t : readers)
                t.join();
            if (!started.feed.stale()) {
                EXPECT_EQ(failures.load(), 0);
                // The thread takes what is queued at its own pace: a loaded
                // machine can keep it from a processor well past the feed.
                EXPECT_TRUE(test_support::wait_until(
                    [&] { return started.shared->last_applied.load() == chunks; }, 60s))
                    << "applied through " << started.shared->last_applied.load() << " of "
                    << chunks;
                const std::string text = screen_text(started.model);
                EXPECT_TRUE(!text.empty() && text.rfind("error: ", 0) != 0) << text;
                ++live;
                continue;
            }
            if (episode) {
                // Nothing is queued after the stale mark: the outputs queued
                // before it are the rest of the thread's handling of the
                // offer, however long a loaded machine makes it take them.
                const bool caught_up = test_support::wait_until(
                    [&] { return started.shared->queued_messages.load() == 0; }, 60s);
                ASSERT_TRUE(caught_up) << "the stale model's thread still had "
                                       << started.shared->queued_messages.load()
                                       << " messages queued after 60 s; the threads waited:\n"
                                       << test_support::thread_waits();
                episode->handled = thread.read().times.run - run_before;
            }
            const bool by_machine = episode && episode->machine_made_stale();
            stale_rounds += std::string("\n  ") + (batched ? "batched" : "one by one") +
                            ", over the offer that went stale, " +
                            (episode ? episode->text() : std::string("not seen"));
            ASSERT_FALSE(episode && episode->too_slow_by_itself())
                << "the model's thread was on a processor longer than the feed's budget ("
                << kFeedBudget.count() << " ms) handling one offer; stale rounds:" << stale_rounds;
            if (by_machine) {
                ++machine;
            } else {
                ++unexplained;
                if (!waits.empty()) stale_rounds += "; the threads waited:\n" + waits;
            }
            ASSERT_LE(unexplained, kUnexplainedStale)
                << "the model went stale by itself; stale rounds:" << stale_rounds;
        }
        if (machine >= kMachineStalePerWay) inconclusive += batched ? " batched" : " one by one";
    }
    if (!inconclusive.empty())
        GTEST_SKIP() << "the machine kept the model from a processor round after round, so "
                        "nothing is concluded of the feed"
                     << inconclusive << "; stale rounds:" << stale_rounds;
}

// One processor crowded by two busy threads, shared with a model's thread:
// a thread takes its creator's affinity, so a model started while this
// thread is pinned (between construction and `crowd`) runs there. After
// `crowd` this thread runs free again.
class BusyProcessor {
  public:
    BusyProcessor() {
        EXPECT_EQ(::sched_getaffinity(0, sizeof all_, &all_), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    ~BusyProcessor() {
        if (busy_.empty()) (void)::sched_setaffinity(0, sizeof all_, &all_);
        stop_ = true;
        for (auto &t : busy_)
            t.join();
    }
    void crowd() {
        for (int i = 0; i < 2; ++i)
            busy_.emplace_back([&] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        EXPECT_EQ(::sched_setaffinity(0, sizeof all_, &all_), 0);
    }

  private:
    cpu_set_t all_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> busy_;
};

// On a busy processor, a thread that gave way before every message would
// take one message per turn of the busy work. A program writing many small
// chunks: the thread, behind by many outputs, stops giving way and catches
// up, so the feed never waits for room (and never goes stale).
TEST(LiveModel, SmallChunksOnABusyProcessorNeverFillTheQueue) {
    BusyProcessor cpu;
    auto started = start_live(pack_geometry(24, 80));
    cpu.crowd();
    // About 2,000 chunks a second for two seconds, in bursts of 20.
    uint64_t seq = 0;
    uint64_t most_queued = 0;
    for (int burst = 0; burst < 200 && !started.feed.stale(); ++burst) {
        for (int i = 0; i < 20; ++i)
            started.feed.offer_batched(++seq, "ab");
        started.feed.flush();
        most_queued = std::max(most_queued, started.shared->queued_outputs.load());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(started.model.stale()) << "went stale after " << seq << " chunks";
    EXPECT_LT(most_queued, kMaxQueuedOutputs - 20) << "the feed waited for room";
    EXPECT_TRUE(started.model.ask(AskKind::Text, false, 60s));
    EXPECT_EQ(started.shared->last_applied.load(), seq);
}

// A queue full of waits is taken without giving way: a reader behind it is
// answered in a moment, not after a thousand turns of the busy work.
TEST(LiveModel, AQueueOfWaitsOnABusyProcessorIsTakenAtOnce) {
    if (test_support::kSlowBuild)
        GTEST_SKIP() << "taking a thousand waits is itself seconds of work in this build";
    BusyProcessor cpu;
    auto started = start_live(pack_geometry(24, 80));
    cpu.crowd();
    Stall stall(started.model);
    auto sink = std::make_shared<CountingSink>();
    for (uint64_t id = 0;
         started.model.wait({std::nullopt, "n", sink, id + 10}) == WaitAdmission::queued(); ++id) {
    }
    stall.release();
    auto got = started.model.ask(AskKind::Text, false, 3s);
    EXPECT_TRUE(got) << got.error().text();
}

// Without a flush, a batch that reaches either bound wakes the thread by
// itself; one that must wait for room wakes it first instead of sleeping
// its budget away and going stale.
TEST(LiveModel, AFullBatchOrOneWaitingForRoomWakesTheThread) {
    struct Case {
        const char *name;
        uint64_t chunks;
        size_t chunk_bytes;
    };
    const std::vector<Case> cases = {
        {"a batch of outputs", kBatchOutputs, 10},
        {"a batch of bytes", 1, kBatchBytes},
        {"more than admission takes at once", 8, kMaxQueuedBytes / 4 + 1},
    };
    // Each chunk rewrites the first row: 79 cells and a carriage return, over
    // and over. Taking a chunk then costs the thread no fresh memory, whose
    // first touches on a loaded machine can take longer than the budget.
    auto chunk = [](size_t bytes) {
        std::string out;
        out.reserve(bytes);
        while (out.size() + 80 <= bytes)
            out.append(79, 'x').push_back('\r');
        out.append(bytes - out.size(), 'x');
        return out;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A thread left asleep fails every attempt; a loaded machine that
        // stalls the thread past the budget can fail one.
        uint64_t applied = 0;
        bool stale = true;
        for (int attempt = 0; attempt < 3 && (stale || applied != c.chunks); ++attempt) {
            auto started = start_live(pack_geometry(24, 80));
            ASSERT_TRUE(started.model.ask(AskKind::Text, false, 10s)); // the thread now sleeps
            for (uint64_t seq = 1; seq <= c.chunks; ++seq)
                started.feed.offer_batched(seq, chunk(c.chunk_bytes));
            const auto deadline = Clock::now() + 10s;
            while (started.shared->last_applied.load() < c.chunks && !started.feed.stale() &&
                   Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            applied = started.shared->last_applied.load();
            stale = started.feed.stale();
        }
        EXPECT_EQ(applied, c.chunks);
        EXPECT_FALSE(stale);
    }
}

TEST(LiveModel, TheThreadEndsWhenTheLastHandleGoes) {
    auto count_threads = [] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(e.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "dorvane-screen-") ++n;
        }
        return n;
    };
    // Models of earlier tests end on their own; none may stay.
    const size_t before = 0;
    for (int i = 0; i < test_support::scaled(200, 10); ++i) {
        auto started = start_live(pack_geometry(5, 20));
        started.feed.offer(1, "x");
        ScreenModel reader = started.feed.reader();
        EXPECT_EQ(screen_text(reader), "x");
    }
    size_t after = count_threads();
    for (auto deadline = Clock::now() + 10s; after > before && Clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
        after = count_threads();
    }
    EXPECT_EQ(after, before);
}

TEST(LiveModel, AResizeKeepsTheNumberingAndItsEpoch) {
    auto started = start_live(pack_geometry(5, 20));
    std::string out;
    for (int i = 1; i <= 30; ++i)
        out += "numbered line " + std::to_string(i) + "\r\n";
    started.feed.offer(1, out);
    auto before = started.model.lines(100, std::nullopt, 5s);
    ASSERT_TRUE(before) << before.error().text();
    started.feed.resize(8, 10); // rows 8, 10 columns: every line rewraps
    auto narrow = started.model.lines(100, std::nullopt, 5s);
    ASSERT_TRUE(narrow) << narrow.error().text();
    EXPECT_EQ(narrow->epoch, before->epoch);
    EXPECT_EQ(narrow->end, before->end);
    EXPECT_EQ(narrow->lines, before->lines);
    EXPECT_EQ(narrow->cols, 10);
    EXPECT_EQ(narrow->rows, 8);
    started.feed.offer(2, "after resize");
    auto later = started.model.lines(2, std::nullopt, 5s);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->epoch, before->epoch);
    EXPECT_EQ(later->lines.back(), "after resize");
    EXPECT_EQ(later->end, before->end + 1);
}

// Without its thread the model is stale Unavailable from the start, says so
// once on stderr, and never holds anyone up: the feed, readers, waits and
// the exit path all answer at once, and no read rebuilds it.
TEST(LiveModel, AModelWhoseThreadDidNotStartIsUnavailableAndNeverBlocks) {
    test_support::TempDir tmp("vd-live-model");
    test_support::StderrCapture err((tmp / "stderr").string());
    refuse_model_thread_for_tests(true);
    auto started = start_live(pack_geometry(5, 20));
    refuse_model_thread_for_tests(false);
    const auto t0 = Clock::now();
    EXPECT_EQ(started.model.stale(), StaleReason::Unavailable);
    for (uint64_t seq = 1; seq <= 3; ++seq)
        started.feed.offer(seq, "output");
    started.feed.resize(6, 30);
    EXPECT_EQ(started.model.ask(AskKind::Snapshot, false, 10s).error(),
              SnapshotError::stale(StaleReason::Unavailable));
    EXPECT_EQ(started.model.ask(AskKind::Text, true, 10s).error(),
              SnapshotError::stale(StaleReason::Unavailable));
    EXPECT_EQ(started.model.lines(5, std::nullopt, 10s).error(),
              SnapshotError::stale(StaleReason::Unavailable));
    auto sink = std::make_shared<CountingSink>();
    EXPECT_EQ(started.model.wait({std::nullopt, "x", sink, 1}),
              WaitAdmission::stale(StaleReason::Unavailable));
    auto finished = started.model.finish_waits(10s);
    auto exit_lines = started.model.lines_at_exit(10s);
    EXPECT_EQ(finished.error(), SnapshotError::stale(StaleReason::Unavailable));
    EXPECT_EQ(exit_lines.error(), SnapshotError::stale(StaleReason::Unavailable));
    EXPECT_LT(Clock::now() - t0, 1s) << "nothing waited for a thread that is not there";
    // A read never rebuilds an unavailable model, whatever was retained.
    {
        pty::PtyState state = retained({"a", "b"});
        EXPECT_FALSE(started.model.rebuild_for_read(state));
    }
    EXPECT_EQ(started.model.stale(), StaleReason::Unavailable);
    err.restore();
    const std::string text = err.text();
    EXPECT_EQ(text, std::string(kNotStartedPrefix) +
                        "failed to start thread dorvane-screen-model: Resource temporarily "
                        "unavailable (os error 11)\n" +
                        std::string(kStalePrefix) + "Unavailable\n");
}

} // namespace live_model_test
