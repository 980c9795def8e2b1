// The ordered-action ledger, the announcement channel and the reply of a
// plain action.
#include "pty/ledger.h"
#include "pty/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ledger_test {

using namespace std::chrono_literals;
using pty::ActionOutcome;
using pty::OrderedActionKey;
using pty::OrderedActionLedger;
using Code = proto::PtyActionCode;

namespace {

// Two digests of equal length that differ in content only, so a conflict can come from nothing but
// the comparison.
const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

OrderedActionKey key(const std::string &producer, uint64_t seq) { return {producer, seq}; }

// Admits and checks the verdict.
void admit(OrderedActionLedger &l, const std::string &producer, uint64_t seq,
           const std::string &digest = kDigest) {
    // The ASSERT below ends only this helper, not the calling test, so its message names the
    // producer and sequence that were refused.
    auto a = l.admit(key(producer, seq), digest);
    ASSERT_TRUE(a.accepted) << producer << " " << seq;
    EXPECT_EQ(a.result.outcome, ActionOutcome::pending());
}

} // namespace

// Each case prepares a fresh ledger, makes one admission and checks the whole answer. The order of
// the checks shows in the cases: a known sequence is answered from its record, and only an unknown
// one is measured against the next number in line or the producer's failure.
TEST(OrderedActionLedger, AdmissionVerdicts) {
    struct Case {
        const char *name;
        std::function<void(OrderedActionLedger &)> before;
        OrderedActionKey key;
        std::string digest;
        bool accepted;
        ActionOutcome outcome;
        std::optional<uint64_t> input_bytes;
    };
    // Leaves producer p with sequence 1 complete and 2 as the next number in line.
    auto applied_1 = [](OrderedActionLedger &l) {
        admit(l, "p", 1);
        l.complete_with(key("p", 1), ActionOutcome::applied(7), 42);
    };
    // Leaves 3 failed while 1, 2, 4 and 5 are still pending. Sequence 6 would be next in line, yet
    // it is refused with 3 as the expected number, whereas resends of 3 and 4 still get their own
    // recorded state.
    auto failed_at_3 = [](OrderedActionLedger &l) {
        for (uint64_t s = 1; s <= 5; ++s)
            admit(l, "p", s);
        l.complete_with(key("p", 3), ActionOutcome::rejected(Code::WriteFailed), std::nullopt);
    };
    const Case cases[] = {
        {"a new producer must start at 1",
         {},
         key("p", 2),
         kDigest,
         false,
         ActionOutcome::rejected(Code::SequenceGap, 1),
         {}},
        {"a new producer at 1", {}, key("p", 1), kDigest, true, ActionOutcome::pending(), {}},
        {"a resend with its digest gets the stored result", applied_1, key("p", 1), kDigest, false,
         ActionOutcome::applied(7), 42},
        {"a resend with another digest conflicts",
         applied_1,
         key("p", 1),
         kOtherDigest,
         false,
         ActionOutcome::rejected(Code::SequenceConflict),
         {}},
        {"a skip ahead names the next",
         applied_1,
         key("p", 3),
         kDigest,
         false,
         ActionOutcome::rejected(Code::SequenceGap, 2),
         {}},
        {"the next in line", applied_1, key("p", 2), kDigest, true, ActionOutcome::pending(), {}},
        {"a failed producer points at its failure",
         failed_at_3,
         key("p", 6),
         kDigest,
         false,
         ActionOutcome::rejected(Code::SequenceGap, 3),
         {}},
        {"the failed action resent keeps its outcome",
         failed_at_3,
         key("p", 3),
         kDigest,
         false,
         ActionOutcome::rejected(Code::WriteFailed),
         {}},
        {"a resend still pending says so",
         failed_at_3,
         key("p", 4),
         kDigest,
         false,
         ActionOutcome::pending(),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OrderedActionLedger l;
        // An empty before means the case starts from a ledger that has seen no producer.
        if (c.before) c.before(l);
        auto a = l.admit(c.key, c.digest);
        EXPECT_EQ(a.accepted, c.accepted);
        EXPECT_EQ(a.result.outcome, c.outcome);
        EXPECT_EQ(a.result.input_bytes, c.input_bytes);
        // The answer carries the key that was asked about even when the admission is refused.
        EXPECT_EQ(a.result.producer, c.key.producer);
        EXPECT_EQ(a.result.seq, c.key.seq);
    }
}

// Completions arrive out of order here (1, 3, then 2), so the failure mark has to follow the
// lowest failed sequence rather than the first or the latest one reported.
TEST(OrderedActionLedger, CompletionRecordsOnceAndFailsTheProducerAtItsLowestFailure) {
    OrderedActionLedger l;
    for (uint64_t s = 1; s <= 4; ++s)
        admit(l, "p", s);

    // Unknown producer or sequence: the given outcome comes back, nothing
    // is recorded.
    auto stray = l.complete_with(key("q", 1), ActionOutcome::applied(9), 3);
    EXPECT_EQ(stray.outcome, ActionOutcome::applied(9));
    EXPECT_EQ(stray.input_bytes, 3u);
    // Still only p: completing an action of the unknown producer q does not create q.
    EXPECT_EQ(l.producers(), 1u);

    auto first = l.complete_with(key("p", 1), ActionOutcome::applied(1), 10);
    EXPECT_EQ(first.outcome, ActionOutcome::applied(1));
    auto again = l.complete_with(key("p", 1), ActionOutcome::rejected(Code::WriteFailed), {});
    EXPECT_EQ(again.outcome, ActionOutcome::applied(1)) << "the first outcome stays";
    // The byte count stays with the first outcome too: the second completion passed none and gets
    // the stored 10 back.
    EXPECT_EQ(again.input_bytes, 10u);
    EXPECT_FALSE(l.failed_before(key("p", 4)));

    // An unknown outcome marks the producer as failed just as a rejection does, so 4 now has a
    // failure below it at 3.
    l.complete_with(key("p", 3), ActionOutcome::unknown(), {});
    EXPECT_EQ(l.failed_before(key("p", 4)), 3u);
    EXPECT_FALSE(l.failed_before(key("p", 3))) << "only a failure below the action counts";
    l.complete_with(key("p", 2), ActionOutcome::rejected(Code::QueueFull), {});
    EXPECT_EQ(l.failed_before(key("p", 4)), 2u) << "a lower failure lowers the mark";
    // Sequence 3 had no failure below it a moment ago; with 2 failed it has one, although 3 failed
    // first.
    EXPECT_EQ(l.failed_before(key("p", 3)), 2u);
}

// A producer with a pending entry cannot be retired, so a full ledger refuses newcomers until one
// goes idle. The test fills every slot, frees two and checks which one gives way.
TEST(OrderedActionLedger, BoundsRetireTheLeastRecentlyTouchedIdleProducer) {
    OrderedActionLedger l;
    for (size_t i = 0; i < OrderedActionLedger::kMaxProducers; ++i)
        admit(l, "p" + std::to_string(i), 1);
    // Every producer holds a pending entry: no room for another.
    auto full = l.admit(key("new", 1), kDigest);
    EXPECT_FALSE(full.accepted);
    EXPECT_EQ(full.result.outcome, ActionOutcome::rejected(Code::QueueFull));

    // p7 and p3 go idle; p7 is then touched again, so p3 is the one retired.
    l.complete_with(key("p7", 1), ActionOutcome::applied(1), 1);
    // Completed after p7, so by completion order alone p7 would be the older of the two. The
    // resend of p7 below is what turns p3 into the least recently touched.
    l.complete_with(key("p3", 1), ActionOutcome::applied(2), 1);
    (void)l.admit(key("p7", 1), kDigest);
    admit(l, "new", 1);
    // The newcomer took p3's slot, so the count stays at the bound.
    EXPECT_EQ(l.producers(), OrderedActionLedger::kMaxProducers);
    EXPECT_TRUE(l.retired("p3"));
    auto gone = l.admit(key("p3", 1), kDigest);
    // A retired producer is remembered as such. Without that, p3 with sequence 1 would look like a
    // new producer and be admitted a second time.
    EXPECT_EQ(gone.result.outcome, ActionOutcome::rejected(Code::HistoryExpired));
    auto stale = l.complete_with(key("p3", 1), ActionOutcome::rejected(Code::WriteFailed), {});
    EXPECT_EQ(stale.outcome, ActionOutcome::rejected(Code::WriteFailed))
        << "a retired producer's completion records nothing";
}

// The bound counts entries per ledger history, and a pending entry is not evicted to make room,
// since its outcome is still to come.
TEST(OrderedActionLedger, HistoryEvictsTheOldestCompleteEntry) {
    OrderedActionLedger l;
    for (uint64_t s = 1; s <= OrderedActionLedger::kMaxHistory; ++s)
        admit(l, "p", s);
    // 1'025 is the next number in line only if kMaxHistory is 1'024, so this literal and the ones
    // below have to change along with that constant.
    auto full = l.admit(key("p", 1'025), kDigest);
    EXPECT_EQ(full.result.outcome, ActionOutcome::rejected(Code::QueueFull)) << "all pending";

    // Sequence 5 is the only complete entry, so it is the one evicted although 1 to 4 are older:
    // they are still pending.
    l.complete_with(key("p", 5), ActionOutcome::applied(5), 5);
    admit(l, "p", 1'025);
    EXPECT_EQ(l.history(), OrderedActionLedger::kMaxHistory);
    auto expired = l.admit(key("p", 5), kDigest);
    // The evicted action cannot be answered from its record any more, so the refusal names the
    // next number the producer may use: 1'026, one past the 1'025 just admitted.
    EXPECT_EQ(expired.result.outcome, ActionOutcome::rejected(Code::HistoryExpired, 1'026));
}

// Offering never waits for room: when the channel is full the result is lost and a flag tells the
// receiver that something is missing.
TEST(OrderedPtyAnnouncer, AFullChannelDropsTheResultAndRaisesTheFlag) {
    auto ch = pty::ordered_pty_announcements();
    for (uint64_t s = 1; s <= pty::kAnnouncementCapacity; ++s)
        ch.announcer.offer({std::nullopt, ActionOutcome::applied(s), "p", s});
    // Filling the channel exactly to its capacity is not an overflow; only the next offer raises
    // the flag.
    EXPECT_FALSE(ch.announcements.take_overflow());
    ch.announcer.offer({std::nullopt, ActionOutcome::applied(0), "p", 1'025});
    EXPECT_TRUE(ch.announcements.take_overflow());
    EXPECT_FALSE(ch.announcements.take_overflow()) << "taking clears it";
    for (uint64_t s = 1; s <= pty::kAnnouncementCapacity; ++s) {
        auto r = ch.announcements.recv();
        ASSERT_TRUE(r);
        // The queued results come out in the order they were offered, undisturbed by the one that
        // found no room.
        EXPECT_EQ(r->seq, s);
    }
    auto late = ch.announcements.recv_timeout(1ms);
    EXPECT_EQ(late.status, queue::RecvStatus::Empty) << "the overflowing result was dropped";

    // A closed receiving end drops quietly.
    auto closed = pty::ordered_pty_announcements();
    { auto gone = std::move(closed.announcements); }
    // The receiving end was moved into gone and destroyed at the end of that block. There is
    // nothing to compare here: the offer only has to return.
    closed.announcer.offer({std::nullopt, ActionOutcome::applied(1), "p", 1});
}

// An outcome is spread over separate frame fields: the number of an applied action goes to
// server_order, the one of a sequence gap to expected_seq. The unknown outcome carries no code of
// its own, yet its frame reports PartialWrite.
TEST(OrderedPtyResult, FrameFields) {
    struct Case {
        ActionOutcome outcome;
        std::optional<uint64_t> input_bytes;
        proto::PtyActionStatus status;
        std::optional<Code> code;
        std::optional<uint64_t> expected, order;
    };
    using S = proto::PtyActionStatus;
    const Case cases[] = {
        {ActionOutcome::pending(), {}, S::Pending, {}, {}, {}},
        {ActionOutcome::applied(9), 100, S::Applied, {}, {}, 9},
        {ActionOutcome::rejected(Code::SequenceGap, 3), {}, S::Rejected, Code::SequenceGap, 3, {}},
        {ActionOutcome::unknown(), {}, S::Unknown, Code::PartialWrite, {}, {}},
    };
    for (const Case &c : cases) {
        auto f = pty::frame_fields({c.input_bytes, c.outcome, "p", 1});
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.expected_seq, c.expected);
        EXPECT_EQ(f.server_order, c.order);
        EXPECT_EQ(f.input_bytes, c.input_bytes);
    }
}

// Each case runs the worker's end on another thread while this one waits, then checks that a send
// made after the submitter has gone is reported as disconnected.
TEST(PendingPtyAction, WaitAnswers) {
    using pty::ActionReply;
    struct Case {
        const char *name;
        std::chrono::milliseconds budget;
        // What the worker side does with its end.
        std::function<void(queue::HandoverSender<ActionReply> &)> worker;
        error::Kind kind; // Other: expect the value 7
        // Empty means the wait must succeed with 7; otherwise it must fail with exactly this text.
        std::string message;
    };
    const Case cases[] = {
        {"an answer", 30s, [](auto &tx) { (void)tx.send(ActionReply(uint64_t{7})); },
         error::Kind::Other, ""},
        {"an error answer, unchanged", 30s,
         [](auto &tx) { (void)tx.send(ActionReply(error::Error::from_errno(EIO))); },
         error::Kind::Other, "Input/output error (os error 5)"},
        {"a worker gone without answering", 30s, [](auto &tx) { tx.reset(); },
         error::Kind::BrokenPipe, "PTY lifetime worker stopped"},
        {"no answer in the budget", 5ms, [](auto &) {}, error::Kind::TimedOut,
         "PTY did not apply the action within its budget"},
        {"a budget past every deadline waits for the answer", std::chrono::milliseconds::max(),
         [](auto &tx) {
             // The delay lets the wait begin before the answer exists. Adding milliseconds::max()
             // to the current time would overflow the clock, so a deadline computed that way could
             // already lie in the past and end the wait early.
             std::this_thread::sleep_for(10ms);
             (void)tx.send(ActionReply(uint64_t{7}));
         },
         error::Kind::Other, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = queue::handover<ActionReply>();
        // Held in an optional so that the receiving end can be destroyed at a chosen moment,
        // before the worker is let go.
        std::optional<pty::PendingPtyAction> pending(std::in_place, std::move(rx));
        std::promise<void> gave_up;
        // The sender moves into the thread, which plays the case's part and then holds its end
        // open until gave_up is set. In the timeout case this keeps the wait from ending as a
        // broken pipe instead.
        auto worker = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
            c.worker(tx);
            // Once the submitter has given up, an answer fails at once.
            gave_up.get_future().wait();
            return tx.send(ActionReply(uint64_t{1}));
        });
        auto got = pending->wait(c.budget);
        if (c.message.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, 7u);
        } else {
            ASSERT_FALSE(got);
            // For an expected error, Other in the table means the kind is not checked, only the
            // text.
            if (c.kind != error::Kind::Other) {
                EXPECT_EQ(got.error().kind(), c.kind);
            }
            EXPECT_EQ(got.error().text(), c.message);
        }
        // The receiver has to be gone before the worker is released; in the other order the late
        // send could still find it there and succeed.
        pending.reset();
        gave_up.set_value();
        // Expected in every case, including those where the worker has already sent its answer or
        // reset its sender.
        EXPECT_EQ(worker.get(), queue::SendStatus::Disconnected);
    }
}

} // namespace ledger_test
