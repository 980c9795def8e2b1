// Output credit with a hand-driven clock: admission limits, the behind
// mark, patience budgets, room waits and the exit-written wait.
#include "server/output_credit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace output_credit_test {

using namespace std::chrono_literals;
using output_credit::Admission;
using output_credit::Clock;
using output_credit::OutputCredit;

namespace {

// Hand-driven time source: it moves only when a test calls advance, so budgets can be checked to
// the exact second. The counter is atomic because a thread other than the one advancing it may
// read the time.
struct FakeClock {
    std::atomic<int64_t> ns{1'000'000'000};
    Clock::time_point operator()() const {
        return Clock::time_point(std::chrono::nanoseconds(ns.load()));
    }
    void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// The credit's time source captures this and reads the clock member, so clock is declared first:
// it is built before credit and destroyed after it. The spans are a 5s client stall and a 60s
// replay stall, and the patience numbers below derive from them.
struct Fixture {
    FakeClock clock;
    OutputCredit credit{5s, 60s, [this] { return clock(); }};
};

// A failed ASSERT returns from this helper only, not from the calling test. A charge of 0 adds a
// frame without adding bytes, which lets a case reach the frame limit while the byte total stays
// put.
void fill_frames(OutputCredit &c, int frames, uint64_t charge = 1) {
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(c.admit(charge), Admission::Admitted);
}

} // namespace

TEST(OutputCreditAdmit, Limits) {
    // frames_before is the total already queued, including the one frame that carries bytes_before
    // when that is not zero.
    struct Case {
        const char *name;
        int frames_before;
        uint64_t bytes_before;
        uint64_t charge;
        Admission expect;
    };
    // The byte limit is inclusive: 1'048'000 + 576 = 1'048'576 is admitted, and 577 makes it one
    // too many. The last case sums to 1'048'577, so a single frame over the limit is refused even
    // with nothing queued.
    const Case cases[] = {
        {"1023 frames queued admits", 1023, 0, 1, Admission::Admitted},
        {"1024 frames queued falls behind", 1024, 0, 1, Admission::FellBehind},
        {"exactly the byte limit", 1, 1'048'000, 576, Admission::Admitted},
        {"one byte over", 1, 1'048'000, 577, Admission::FellBehind},
        {"oversized frame on empty queue", 0, 0, 1'048'515 + 62, Admission::FellBehind},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.bytes_before) {
            // This frame takes all the bytes and counts as one of frames_before, so only the
            // remaining frames_before - 1 are filled in, at zero charge.
            ASSERT_EQ(f.credit.admit(c.bytes_before), Admission::Admitted);
            fill_frames(f.credit, c.frames_before - 1, 0);
        } else {
            fill_frames(f.credit, c.frames_before, 0);
        }
        EXPECT_EQ(f.credit.admit(c.charge), c.expect);
    }
}

TEST(OutputCreditAdmit, BehindUntilCaughtUpEvenAfterDraining) {
    Fixture f;
    fill_frames(f.credit, 1024);
    ASSERT_EQ(f.credit.admit(1), Admission::FellBehind);
    // Only the 1024 admitted frames need discharging; the refused one was never counted, so the
    // queue reaches exactly zero.
    for (int i = 0; i < 1024; ++i)
        f.credit.wrote_output(1);
    EXPECT_EQ(f.credit.snapshot().queued_frames, 0u);
    // Room alone does not clear the mark. The first refusal reports FellBehind and later ones
    // AlreadyBehind, until caught_up() is called.
    EXPECT_EQ(f.credit.admit(1), Admission::AlreadyBehind);
    EXPECT_TRUE(f.credit.is_behind());
    f.credit.caught_up();
    EXPECT_EQ(f.credit.admit(1), Admission::Admitted);
}

TEST(OutputCreditAdmit, EndedCountsNothingAndDischargeSaturates) {
    Fixture f;
    f.credit.end();
    EXPECT_EQ(f.credit.admit(100), Admission::Admitted);
    EXPECT_EQ(f.credit.snapshot().queued_frames, 0u);
    // Nothing was counted after the end, so this discharge exceeds what is queued. Both counts
    // must stop at zero, as an unsigned subtraction would wrap to a huge value.
    f.credit.discarded(100);
    EXPECT_EQ(f.credit.snapshot().queued_bytes, 0u);
    EXPECT_EQ(f.credit.snapshot().queued_frames, 0u);
}

TEST(OutputCreditPatience, Budgets) {
    {
        SCOPED_TRACE("healthy client: a full stall every time");
        Fixture f;
        // An hour without a write costs a healthy client nothing, since its budget is not measured
        // from the last write.
        f.clock.advance(1h);
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(5s));
    }
    {
        SCOPED_TRACE("behind: budget from the later of refusal and last write");
        Fixture f;
        f.clock.advance(10s); // last write long ago
        fill_frames(f.credit, 1024);
        ASSERT_EQ(f.credit.admit(1), Admission::FellBehind);
        f.clock.advance(2s);
        // 5s less the 2s since the refusal. Measured from the last write, 12s ago, nothing would
        // be left.
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(3s));
        f.credit.wrote(); // progress moves the base
        f.clock.advance(4s);
        // 5s less the 4s since wrote(); the refusal is already 6s old. One second later the budget
        // is exactly used up, which gives nullopt and not a zero duration.
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(1s));
        f.clock.advance(1s);
        EXPECT_EQ(f.credit.patience(), std::nullopt);
    }
    {
        SCOPED_TRACE("replay: replay stall from its start");
        Fixture f;
        f.credit.replay_started();
        f.clock.advance(59s);
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(1s));
        f.clock.advance(1s);
        EXPECT_EQ(f.credit.patience(), std::nullopt);
        // Ending the replay restores the healthy budget at once, although the replay's own 60s are
        // spent.
        f.credit.wrote_live();
        EXPECT_FALSE(f.credit.is_replaying());
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(5s));
    }
    {
        SCOPED_TRACE("resyncing uses the client stall");
        Fixture f;
        f.credit.resyncing(true);
        f.clock.advance(5s);
        EXPECT_EQ(f.credit.patience(), std::nullopt);
        f.credit.resyncing(false);
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(5s));
    }
    {
        SCOPED_TRACE("ended: give up");
        Fixture f;
        f.credit.end();
        EXPECT_EQ(f.credit.patience(), std::nullopt);
    }
    {
        SCOPED_TRACE("ended with its last frame read: the client stall from the later of the "
                     "end and the last write, whatever was under way");
        Fixture f;
        // A running replay would still have 50s left after the 10s below, so the 3s result shows
        // that draining replaces the replay budget.
        f.credit.replay_started();
        f.clock.advance(10s); // last write long ago
        f.credit.end_draining();
        EXPECT_TRUE(f.credit.ended());
        EXPECT_TRUE(f.credit.draining());
        EXPECT_FALSE(f.credit.is_replaying());
        f.clock.advance(2s);
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(3s));
        f.credit.wrote(); // progress moves the base
        f.clock.advance(4s);
        EXPECT_EQ(f.credit.patience(), std::optional<output_credit::Duration>(1s));
        f.clock.advance(1s);
        EXPECT_EQ(f.credit.patience(), std::nullopt);
    }
    {
        // Each case runs one step before end_draining() and one after it. Giving up wins in either
        // order: draining neither revives an ended credit nor survives a later end.
        struct Case {
            const char *name;
            void (*before)(OutputCredit &);
            void (*after)(OutputCredit &);
        };
        const auto nothing = [](OutputCredit &) {};
        const auto let_go = [](OutputCredit &c) { (void)c.let_go(); };
        const auto end = [](OutputCredit &c) { c.end(); };
        const Case cases[] = {
            {"let go after: give up", nothing, let_go},
            {"the writer's end after: give up", nothing, end},
            {"let go before: still given up", let_go, nothing},
            {"ended before: still given up", end, nothing},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Fixture f;
            c.before(f.credit);
            f.credit.end_draining();
            c.after(f.credit);
            EXPECT_FALSE(f.credit.draining());
            EXPECT_EQ(f.credit.patience(), std::nullopt);
        }
    }
}

TEST(OutputCreditReplay, NestedReplaysAndWroteLiveAtZero) {
    Fixture f;
    // With no replay running this must leave the count at zero, or the starts below would be
    // miscounted.
    f.credit.wrote_live();
    EXPECT_EQ(f.credit.snapshot().replays, 0u);
    f.credit.replay_started();
    f.credit.replay_started();
    // Replays are counted, so two starts need two wrote_live() calls; replay_since stays set until
    // the last one.
    f.credit.wrote_live();
    EXPECT_TRUE(f.credit.is_replaying());
    EXPECT_TRUE(f.credit.snapshot().replay_since.has_value());
    f.credit.wrote_live();
    EXPECT_FALSE(f.credit.is_replaying());
    EXPECT_FALSE(f.credit.snapshot().replay_since.has_value());
}

TEST(OutputCreditRoom, WaiterWokenAt512AndByEnd) {
    Fixture f;
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE(f.credit.wait_to_queue(1));
    // -1 means the waiter has not returned, 1 that it got room, 0 that it was turned away.
    std::atomic<int> result = -1;
    std::thread waiter([&] { result = f.credit.wait_to_queue(1) ? 1 : 0; });
    // Wait until the thread is registered as a waiter, so the writes below happen while it is
    // blocked on a full queue.
    while (f.credit.snapshot().room_waiters == 0)
        std::this_thread::yield();
    for (int i = 0; i < 511; ++i)
        f.credit.wrote_output(1); // 513 left
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.load(), -1) << "513 queued frames must not wake the waiter";
    f.credit.wrote_output(1); // 512 left
    waiter.join();
    EXPECT_EQ(result.load(), 1);

    // The woken waiter queued its own frame, making 513, and 511 more fill the queue to 1024
    // again. These calls return at once: the 512 mark applies to a blocked waiter, not to a caller
    // who finds room.
    for (int i = 0; i < 511; ++i)
        ASSERT_TRUE(f.credit.wait_to_queue(1));
    std::thread ended_waiter([&] { result = f.credit.wait_to_queue(1) ? 1 : 0; });
    while (f.credit.snapshot().room_waiters == 0)
        std::this_thread::yield();
    f.credit.end();
    ended_waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(OutputCreditLetGo, OnlyFirstCallReportsAndCreditEnds) {
    Fixture f;
    EXPECT_TRUE(f.credit.let_go());
    EXPECT_TRUE(f.credit.ended());
    // let_go() also ends the credit, and its true result goes to one caller only, so repeated
    // calls are harmless.
    EXPECT_FALSE(f.credit.let_go());
    EXPECT_FALSE(f.credit.let_go());
}

TEST(OutputCreditExit, WaitOutcomes) {
    {
        SCOPED_TRACE("already written");
        Fixture f;
        // The exit write is remembered, so a wait that starts afterwards still succeeds.
        f.credit.wrote_exit();
        EXPECT_TRUE(f.credit.wait_for_exit_written(500ms, 3s));
    }
    {
        SCOPED_TRACE("written while waiting");
        // Built without a time source, this credit runs on real time, as do the remaining cases.
        OutputCredit c(5s, 60s);
        std::thread t([&] {
            std::this_thread::sleep_for(20ms);
            c.wrote_exit();
        });
        EXPECT_TRUE(c.wait_for_exit_written(30s, 60s));
        // The thread uses c by reference, so it must be joined before c goes out of scope.
        t.join();
    }
    {
        SCOPED_TRACE("idle client: gives up after the idle span");
        OutputCredit c(5s, 60s);
        const auto start = Clock::now();
        EXPECT_FALSE(c.wait_for_exit_written(50ms, 30s));
        // The bound is loose for slow machines yet below the 30s second span, so passing shows
        // that the 50ms idle span ended the wait.
        EXPECT_LT(Clock::now() - start, 20s);
    }
    {
        SCOPED_TRACE("credit ends while waiting");
        OutputCredit c(5s, 60s);
        std::thread t([&] {
            std::this_thread::sleep_for(20ms);
            c.end();
        });
        // An ended credit makes the wait report false, as the exit was never written.
        EXPECT_FALSE(c.wait_for_exit_written(30s, 60s));
        t.join();
    }
}

} // namespace output_credit_test
