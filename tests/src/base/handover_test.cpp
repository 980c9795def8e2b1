// The hand-over channel: a value passes only to a receiver that takes it,
// and neither side is left waiting for a peer that has gone.
#include "base/handover.h"
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace handover_test {

using namespace std::chrono_literals;

namespace {

// How long "still waiting" is watched. Only a negative is checked against
// it, which a slow machine cannot make fail.
constexpr auto kWatch = 30ms;

} // namespace

TEST(Handover, TheSenderWaitsUntilTheReceiverTakesTheValue) {
    auto [tx, rx] = queue::handover<std::unique_ptr<int>>();
    std::atomic<bool> returned{false};
    auto sent = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        auto status = tx.send(std::make_unique<int>(7));
        returned = true;
        return status;
    });
    EXPECT_EQ(sent.wait_for(kWatch), std::future_status::timeout);
    EXPECT_FALSE(returned);
    auto got = rx.recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 7);
    EXPECT_EQ(sent.get(), queue::SendStatus::Sent);
}

TEST(Handover, AReceiverThatGaveUpNeverLeavesTheSenderWaiting) {
    struct Case {
        const char *name;
        bool close_before_send;
    };
    for (const Case c : {Case{"closed before the send", true}, Case{"closed during it", false}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = queue::handover<std::unique_ptr<int>>();
        if (c.close_before_send) rx.close();
        auto sent = std::async(std::launch::async, [tx = std::move(tx)]() mutable {
            auto value = std::make_unique<int>(5);
            auto status = tx.send(std::move(value));
            // A value nobody took stays with the sender.
            return std::make_pair(status, value ? *value : -1);
        });
        if (!c.close_before_send) {
            EXPECT_EQ(sent.wait_for(kWatch), std::future_status::timeout);
            rx.close();
        }
        auto [status, kept] = sent.get();
        EXPECT_EQ(status, queue::SendStatus::Disconnected);
        EXPECT_EQ(kept, 5);
    }
}

TEST(Handover, TheReceiverSeesTheSenderGoWithoutAValue) {
    {
        auto [tx, rx] = queue::handover<int>();
        auto dropped =
            std::async(std::launch::async, [tx = std::move(tx)]() mutable { tx.reset(); });
        EXPECT_FALSE(rx.recv().has_value());
    }
    {
        auto [tx, rx] = queue::handover<int>();
        auto r = rx.recv_until(std::chrono::steady_clock::now() + 1ms);
        EXPECT_EQ(r.status, queue::RecvStatus::Empty) << "a sender that is still there";
        tx.reset();
        r = rx.recv_until(std::chrono::steady_clock::now() + 30s);
        EXPECT_EQ(r.status, queue::RecvStatus::Disconnected);
    }
}

} // namespace handover_test
