/*
 * Exercises the bounded queue through its sender and receiver handles: order, the capacity limit,
 * blocking and waking, and how each side learns that the other has gone. Single-threaded cases pin
 * down the status codes, while threaded ones move a cloned sender or the receiver into a worker
 * and join it before the test ends. The queue stays connected while one sender handle lives, so a
 * test that expects Disconnected, or the end of a recv loop, must first drop each sender it holds.
 * Short sleeps only make it likely that a worker is already blocked.
 */
#include "base/queue.h"
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace queue_test {

using namespace std::chrono_literals;

namespace {

// Generous bound for anything that must happen "soon" on a loaded machine.
constexpr auto kSoon = 30s;

// The caller must join the returned thread: destroying a std::thread that is still joinable ends
// the whole program.
template <class F> std::thread start(std::string name, F &&body) {
    auto t = thread::spawn(std::move(name), std::forward<F>(body));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

} // namespace

TEST(Queue, KeepsOrderAndReportsFullWithoutTakingTheItem) {
    auto [tx, rx] = queue::bounded<std::unique_ptr<int>>(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tx.try_send(std::make_unique<int>(i)), queue::SendStatus::Sent);
    }
    auto extra = std::make_unique<int>(99);
    // std::move is only a cast, so the pointer is lost only if try_send really moves from it. On
    // Full it must not.
    EXPECT_EQ(tx.try_send(std::move(extra)), queue::SendStatus::Full);
    ASSERT_NE(extra, nullptr) << "a refused item stays with the caller";
    EXPECT_EQ(*extra, 99);
    EXPECT_EQ(rx.len(), 3u);
    for (int i = 0; i < 3; ++i) {
        auto got = rx.try_recv();
        ASSERT_EQ(got.status, queue::RecvStatus::Received);
        EXPECT_EQ(**got.value, i);
    }
    // Empty rather than Disconnected, because tx is still alive.
    EXPECT_EQ(rx.try_recv().status, queue::RecvStatus::Empty);
}

// The 50 rounds offer 297 items and take at most 150, so with room for 100 at least 47 offers are
// refused. The test therefore meets a full queue as well as a wrapped one.
TEST(Queue, RingWrapsAndGrowsUpToCapacityInOrder) {
    // Interleave sends and receives so the ring's head moves before it grows.
    auto [tx, rx] = queue::bounded<int>(100);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < round % 7 + 3; ++i) {
            // The number advances only on Sent, so a refused one is offered again and the receiver
            // sees no gap.
            if (tx.try_send(next_in) == queue::SendStatus::Sent) ++next_in;
        }
        for (int i = 0; i < round % 5 + 1; ++i) {
            auto got = rx.try_recv();
            if (got.status != queue::RecvStatus::Received) break;
            EXPECT_EQ(*got.value, next_out++);
        }
    }
    while (true) {
        auto got = rx.try_recv();
        if (got.status != queue::RecvStatus::Received) break;
        EXPECT_EQ(*got.value, next_out++);
    }
    EXPECT_EQ(next_in, next_out);
}

// The one slot belongs to the queue, not to a handle: an item sent through tx makes its clone
// report Full until the receiver takes it.
TEST(Queue, CapacityOneSpawnSlot) {
    auto [tx, rx] = queue::bounded<std::string>(1);
    auto other = tx.clone();
    EXPECT_EQ(tx.try_send(std::string("first")), queue::SendStatus::Sent);
    EXPECT_EQ(other.try_send(std::string("second")), queue::SendStatus::Full);
    EXPECT_EQ(*rx.recv(), "first");
    EXPECT_EQ(other.try_send(std::string("second")), queue::SendStatus::Sent);
    EXPECT_EQ(*rx.recv(), "second");
}

TEST(Queue, ManyProducersDeliverEverythingOnceAndInPerProducerOrder) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 20000;
    auto [tx, rx] = queue::bounded<std::pair<int, int>>(64);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each producer owns its clone, so the sender count falls as the producers finish. That is
        // what ends the recv loop below.
        producers.push_back(start("q-producer", [p, sender = tx.clone()]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                // Mix blocking sends and offers retried on Full.
                if (i % 2 == 0) {
                    ASSERT_EQ(sender.send(std::pair{p, i}), queue::SendStatus::Sent);
                } else {
                    while (true) {
                        // The pair is built afresh for each try, so nothing has to be kept from a
                        // refused one.
                        auto st = sender.try_send(std::pair{p, i});
                        if (st == queue::SendStatus::Sent) break;
                        ASSERT_EQ(st, queue::SendStatus::Full);
                        std::this_thread::yield();
                    }
                }
            }
        }));
    }
    tx.reset(); // only the producers' clones remain

    std::vector<int> next(kProducers, 0);
    // The per-item check finds gaps and duplicates but not a producer's missing last items. The
    // total does: 8 producers of 20000 items make 160000.
    long total = 0;
    while (auto item = rx.recv()) {
        auto [p, i] = *item;
        // A repeated item gives a number below next[p], a lost one a number above it.
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
        ++total;
    }
    // recv returned nothing: every sender is gone and the queue is drained.
    EXPECT_EQ(total, long(kProducers) * kPerProducer);
    for (auto &t : producers)
        t.join();
}

TEST(Queue, DroppingAllSendersWakesABlockedReceiverAfterDraining) {
    auto [tx, rx] = queue::bounded<int>(4);
    ASSERT_EQ(tx.send(7), queue::SendStatus::Sent);
    auto second = tx.clone();
    std::atomic<bool> done{false};
    // Not locked: the consumer alone writes it, and the test reads it only after the join. The
    // flag above is atomic because it is read while the consumer runs.
    std::vector<int> got;
    auto consumer = start("q-consumer", [&, r = std::move(rx)]() mutable {
        while (auto v = r.recv())
            got.push_back(*v);
        done = true;
    });
    tx.reset();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load()) << "one sender is still alive";
    second.reset();
    consumer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Queue, RecvTimeoutTellsEmptyFromDisconnected) {
    auto [tx, rx] = queue::bounded<int>(4);
    // Taken before the call, so the measured time covers the whole wait and cannot come out
    // shorter than it.
    auto before = std::chrono::steady_clock::now();
    auto r = rx.recv_timeout(30ms);
    EXPECT_EQ(r.status, queue::RecvStatus::Empty);
    EXPECT_FALSE(r.value.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);

    ASSERT_EQ(tx.try_send(1), queue::SendStatus::Sent);
    tx.reset();
    // The sender has gone but its item is still queued: it must be delivered before Disconnected
    // is reported.
    r = rx.recv_timeout(kSoon);
    ASSERT_EQ(r.status, queue::RecvStatus::Received);
    EXPECT_EQ(*r.value, 1);
    // Disconnected is reported at once, not after the timeout.
    r = rx.recv_timeout(std::chrono::hours(1));
    EXPECT_EQ(r.status, queue::RecvStatus::Disconnected);
    EXPECT_EQ(rx.try_recv().status, queue::RecvStatus::Disconnected);
}

TEST(Queue, RecvTimeoutWakesOnASendFromAnotherThread) {
    auto [tx, rx] = queue::bounded<int>(4);
    // tx stays alive here, so the receiver cannot see Disconnected before the item arrives.
    auto producer = start("q-late", [s = tx.clone()]() mutable {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(s.send(5), queue::SendStatus::Sent);
    });
    auto r = rx.recv_timeout(kSoon);
    ASSERT_EQ(r.status, queue::RecvStatus::Received);
    EXPECT_EQ(*r.value, 5);
    producer.join();
}

TEST(Queue, QuietSendsAreTakenByTheNextLookAndAWakeReachesABlockedReceiver) {
    auto [tx, rx] = queue::bounded<int>(4);
    ASSERT_EQ(tx.try_send_quiet(1), queue::SendStatus::Sent);
    // A receiver that looks before it waits takes a quiet item at once.
    auto r = rx.recv_timeout(kSoon);
    ASSERT_EQ(r.status, queue::RecvStatus::Received);
    EXPECT_EQ(*r.value, 1);

    // One already waiting is woken by the wake that follows a batch.
    std::atomic<int> got{0};
    auto consumer = start("q-quiet", [&, r = std::move(rx)]() mutable {
        while (auto v = r.recv())
            got += *v;
    });
    std::this_thread::sleep_for(20ms); // most likely blocked by now; either way it must see both
    ASSERT_EQ(tx.try_send_quiet(2), queue::SendStatus::Sent);
    ASSERT_EQ(tx.try_send_quiet(3), queue::SendStatus::Sent);
    tx.wake_receiver();
    const auto deadline = std::chrono::steady_clock::now() + kSoon;
    // Polls up to the deadline for 2 + 3 = 5. A missed wake then fails the check below instead of
    // hanging here.
    while (got.load() != 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(got.load(), 5);
    // Ends the consumer's recv loop. Without it the join would wait forever.
    tx.reset();
    consumer.join();
}

TEST(Queue, DroppingTheReceiverFailsSendersAndWakesBlockedOnes) {
    auto [tx, rx] = queue::bounded<std::shared_ptr<int>>(1);
    auto tracked = std::make_shared<int>(1);
    ASSERT_EQ(tx.try_send(std::shared_ptr<int>(tracked)), queue::SendStatus::Sent);
    // One reference is the test's, the other the queued item's. The count shows later whether the
    // queue let go of its own.
    EXPECT_EQ(tracked.use_count(), 2);

    // -1 means that the send has not returned yet.
    std::atomic<int> result{-1};
    auto blocked = start("q-blocked", [&, s = tx.clone()]() mutable {
        auto item = std::make_shared<int>(2);
        result = int(s.send(std::move(item))); // waits: the one slot is taken
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.load(), -1) << "the send must still be waiting for room";

    rx.close();
    blocked.join();
    EXPECT_EQ(result.load(), int(queue::SendStatus::Disconnected));
    EXPECT_EQ(tracked.use_count(), 1) << "queued items are discarded with the receiver";
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_EQ(tx.try_send(std::make_shared<int>(3)), queue::SendStatus::Disconnected);
    EXPECT_EQ(tx.send(std::make_shared<int>(3)), queue::SendStatus::Disconnected);
}

TEST(Queue, BlockedSenderProceedsWhenRoomAppears) {
    auto [tx, rx] = queue::bounded<int>(2);
    ASSERT_EQ(tx.send(1), queue::SendStatus::Sent);
    ASSERT_EQ(tx.send(2), queue::SendStatus::Sent);
    auto blocked = start(
        "q-room", [s = tx.clone()]() mutable { EXPECT_EQ(s.send(3), queue::SendStatus::Sent); });
    std::this_thread::sleep_for(20ms);
    // The waiting item is not counted: it enters only once a slot is free.
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_EQ(*rx.recv(), 1);
    // Once joined, 3 is in the queue behind 2, so both reads below find an item.
    blocked.join();
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(*rx.recv(), 3);
}

TEST(Queue, EmptyHandlesAreDisconnected) {
    queue::Sender<int> tx;
    queue::Receiver<int> rx;
    EXPECT_EQ(tx.try_send(1), queue::SendStatus::Disconnected);
    EXPECT_EQ(tx.send(1), queue::SendStatus::Disconnected);
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_EQ(rx.recv_timeout(1ms).status, queue::RecvStatus::Disconnected);

    // A moved-from sender is empty and does not count as a live sender.
    auto [a, r] = queue::bounded<int>(2);
    queue::Sender<int> b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b.same_queue(b.clone()));
    // Drops the last live sender, since the clone made above ended with its statement. Had the
    // moved-from handle still counted, this wait would end in Empty.
    b = queue::Sender<int>();
    EXPECT_EQ(r.recv_timeout(kSoon).status, queue::RecvStatus::Disconnected);
}

TEST(Queue, CopyAssignmentKeepsTheSenderCountRight) {
    auto [tx, rx] = queue::bounded<int>(2);
    queue::Sender<int> copy;
    copy = tx;
    // The count must come out unchanged, with one reference gained and one released. One too many
    // would keep the queue connected after both resets.
    copy = tx; // replacing a handle with one of the same queue
    tx.reset();
    ASSERT_EQ(copy.try_send(4), queue::SendStatus::Sent);
    EXPECT_EQ(*rx.recv(), 4);
    copy.reset();
    EXPECT_EQ(rx.recv_timeout(kSoon).status, queue::RecvStatus::Disconnected);
}

} // namespace queue_test
