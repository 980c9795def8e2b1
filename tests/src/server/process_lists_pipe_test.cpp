// "process_list" for a pipe-mode agent: immediate declines, the worker's
// reply, one listing at a time per connection.
#include "server/process_lists_pipe.h"

#include "support/process_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <thread>

namespace process_lists_pipe_test {

namespace {

using namespace std::chrono_literals;

// The connection's outbound queue as the lists see it.
struct Outbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<server::ProcessListReply>> replies;
    bool writer_gone = false;

    // The returned function keeps a pointer to this Outbox, so the box must outlive the lists that
    // send through it; the tests declare it first. A false return stands for a connection whose
    // writer has gone, and the reply is then dropped.
    server::PipeProcessLists::Send sender() {
        return [this](server::ProcessListReply r) {
            std::scoped_lock lock(mu);
            if (writer_gone) return false;
            replies.push_back(std::make_unique<server::ProcessListReply>(std::move(r)));
            cv.notify_all();
            return true;
        };
    }
    // Waits because a reply may come from a worker thread. Null means that none came in time, so
    // callers assert the pointer before using it.
    std::unique_ptr<server::ProcessListReply> next(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, timeout, [&] { return !replies.empty(); })) return nullptr;
        auto r = std::move(replies.front());
        replies.pop_front();
        return r;
    }
};

TEST(PipeProcessLists, ImmediateAnswers) {
    Outbox box;
    server::PipeProcessLists lists(box.sender());

    // Id 0 is refused with an error from request itself, even with a pid given, and no reply is
    // expected in the box.
    auto zero = lists.request(0, 1234);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), error::Kind::InvalidData);
    EXPECT_EQ(zero.error().text(), "invalid process list request");

    // Without a pid there is nothing to list. The request still succeeds, and the refusal travels
    // as an ordinary reply carrying the request's id.
    ASSERT_TRUE(lists.request(5, std::nullopt));
    auto r = box.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 5u);
    EXPECT_EQ(r->declined, proto::ProcessListDecline::Unavailable);
    EXPECT_FALSE(r->root);
    EXPECT_FALSE(r->processes);

    {
        std::scoped_lock lock(box.mu);
        box.writer_gone = true;
    }
    // The same request as before, but now the decline cannot be delivered: send returns false and
    // request reports it as a broken pipe.
    auto gone = lists.request(6, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), error::Kind::BrokenPipe);
    EXPECT_EQ(gone.error().text(), "client writer gone");
}

TEST(PipeProcessLists, ListsTheAgentTree) {
    // The closing ":" gives the shell something left to do, so it does not replace itself with the
    // last sleep. The group is then three processes: the shell and two sleeps.
    const fixture::HeldTree tree = fixture::spawn_held_tree("sleep 100 & sleep 100; :");
    const pid_t pid = tree.pid;
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    Outbox box;
    server::PipeProcessLists lists(box.sender());
    // The capture spans the wait for the reply, because the line is printed while the request is
    // being answered. A failed ASSERT in here leaves the lambda alone, so the check of the text
    // and the kill still run.
    std::string err = fixture::capture_stderr([&] {
        ASSERT_TRUE(lists.request(7, static_cast<uint32_t>(pid)));
        auto r = box.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, 7u);
        EXPECT_FALSE(r->declined);
        EXPECT_EQ(r->root, static_cast<uint32_t>(pid));
        ASSERT_TRUE(r->processes);
        ASSERT_EQ(r->processes->size(), 3u);
        EXPECT_EQ((*r->processes)[0].pid, static_cast<uint32_t>(pid));
        // Holding the reply must mean that the next request is welcome, so the busy mark has to be
        // cleared before the reply is sent.
        EXPECT_FALSE(lists.busy());
    });
    EXPECT_TRUE(std::regex_match(err, std::regex("dorvane: process list 7: 3 under " +
                                                 std::to_string(pid) + " in [0-9]+ us\n")))
        << err;
    tree.group.signal(SIGKILL);
}

TEST(PipeProcessLists, OneListingAtATimePerConnection) {
    const fixture::HeldTree tree = fixture::spawn_held_tree("sleep 100; :");
    const pid_t pid = tree.pid;
    Outbox box, other_box;
    server::PipeProcessLists lists(box.sender()), other(other_box.sender());
    // A second request right behind the first finds it still listing; try a
    // few times in case the first one finished in between.
    bool saw_busy = false;
    // Ids climb by three in each attempt, starting 101, 102, 103, and never reach the invalid 0.
    uint64_t id = 100;
    size_t accepted = 0;
    for (int attempt = 0; attempt < 50 && !saw_busy; ++attempt) {
        ASSERT_TRUE(lists.request(++id, static_cast<uint32_t>(pid)));
        ++accepted;
        ASSERT_TRUE(lists.request(++id, static_cast<uint32_t>(pid)));
        ASSERT_TRUE(other.request(++id, static_cast<uint32_t>(pid)));
        // The other connection's request is never declined busy.
        auto o = other_box.next();
        ASSERT_TRUE(o);
        EXPECT_FALSE(o->declined);
        size_t replies = 0;
        // Both replies are collected before the next attempt, so none is left over to be taken for
        // a later one. Their order is open: a busy decline can overtake the listing it collided
        // with.
        while (replies < 2) {
            auto r = box.next();
            ASSERT_TRUE(r);
            ++replies;
            if (r->declined == proto::ProcessListDecline::Busy) saw_busy = true;
        }
    }
    EXPECT_TRUE(saw_busy);
    EXPECT_GT(accepted, 0u);
    tree.group.signal(SIGKILL);
}

TEST(PipeProcessLists, ATreeOverTheLimitIsDeclined) {
    const fixture::TreeEndsWithTheTest ends{fixture::spawn_wide_tree(4097)};
    const pid_t pid = ends.tree().pid;
    ASSERT_TRUE(fixture::wait_for_group_size(ends.tree(), 4097));
    std::string err;
    server::ProcessListReply r;
    // Calls the answering function directly, with no worker or connection, so the reply is the
    // return value and the printed line is complete when the capture ends.
    err = fixture::capture_stderr([&] { r = server::answer_pipe_process_list(9, pid); });
    // The tree of 4097 processes is declined as a whole: no root and no shortened list, and the
    // count appears in the printed line.
    EXPECT_EQ(r.declined, proto::ProcessListDecline::TooLarge);
    EXPECT_FALSE(r.root);
    EXPECT_EQ(err, "dorvane: process list 9 declined: 4097 is over the limit\n");
}

} // namespace

} // namespace process_lists_pipe_test
