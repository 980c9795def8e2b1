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

// Ends a tree thousands strong with this test, however the test ends, and
// all at once. ctest stops and kills the processes of a test that ran out
// of its time one by one, reading the whole process table for each one's
// children: for 4,096 that held it many minutes. So the test keeps within
// ctest's limit by a limit of its own, half a minute shorter, past which it
// kills the tree's group with one kill and ends; and a child of the test
// kills the group the moment the test is gone, crashed or killed: it waits
// on a pipe that only the test holds open for writing, which the kernel
// closes when the test dies. A test that kills the group itself tells the
// child first, which then ends without a kill: the kill must reach the
// group while its number is still the group's.
class TreeEndsWithTheTest {
  public:
    // ctest's limit is 300 s, 900 s in a sanitizer build (tests/CMakeLists.txt).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::chrono::seconds kOwnLimit{870};
#else
    static constexpr std::chrono::seconds kOwnLimit{270};
#endif

    explicit TreeEndsWithTheTest(pid_t pgid) : pgid_(pgid) {
        if (pgid_ <= 1) return;
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            const pid_t undertaker = ::fork();
            if (undertaker == 0) {
                // The child of a threaded process: system calls only.
                ::close(pipe[1]);
                char c;
                ssize_t n;
                while ((n = ::read(pipe[0], &c, 1)) < 0 && errno == EINTR) {
                }
                if (n == 0) ::kill(-pgid, SIGKILL);
                ::_exit(0);
            }
            ::close(pipe[0]);
            if (undertaker > 0)
                held_ = pipe[1];
            else
                ::close(pipe[1]);
        }
        EXPECT_GE(held_, 0) << "no child watches for the test's end";
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mu_);
            if (done_cv_.wait_for(lock, kOwnLimit, [&] { return done_; })) return;
            stand_down();
            ::kill(-pgid_, SIGKILL);
            std::fprintf(stderr, "the test ran past its own limit of %lld s: group %d killed\n",
                         static_cast<long long>(kOwnLimit.count()), static_cast<int>(pgid_));
            std::_Exit(1);
        });
    }
    TreeEndsWithTheTest(const TreeEndsWithTheTest &) = delete;
    TreeEndsWithTheTest &operator=(const TreeEndsWithTheTest &) = delete;

    ~TreeEndsWithTheTest() {
        if (watchdog_.joinable()) {
            {
                std::scoped_lock lock(mu_);
                done_ = true;
            }
            done_cv_.notify_all();
            watchdog_.join();
        }
        if (pgid_ <= 1) return;
        stand_down();
        ::kill(-pgid_, SIGKILL);
        if (held_ >= 0) ::close(held_);
        // Collected by the test's reaper, to which the killed members pass
        // once their leader has gone.
        EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(pgid_); }))
            << "group " << pgid_ << " is still there after its kill";
    }

  private:
    void stand_down() {
        if (held_ >= 0) {
            EXPECT_EQ(::write(held_, "x", 1), 1);
        }
    }

    pid_t pgid_;
    int held_ = -1;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// The connection's outbound queue as the lists see it.
struct Outbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<server::ProcessListReply>> replies;
    bool writer_gone = false;

    server::PipeProcessLists::Send sender() {
        return [this](server::ProcessListReply r) {
            std::scoped_lock lock(mu);
            if (writer_gone) return false;
            replies.push_back(std::make_unique<server::ProcessListReply>(std::move(r)));
            cv.notify_all();
            return true;
        };
    }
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

    auto zero = lists.request(0, 1234);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), error::Kind::InvalidData);
    EXPECT_EQ(zero.error().text(), "invalid process list request");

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
    auto gone = lists.request(6, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), error::Kind::BrokenPipe);
    EXPECT_EQ(gone.error().text(), "client writer gone");
}

TEST(PipeProcessLists, ListsTheAgentTree) {
    pid_t pid = fixture::spawn_tree("sleep 100 & sleep 100; :");
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    Outbox box;
    server::PipeProcessLists lists(box.sender());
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
        EXPECT_FALSE(lists.busy());
    });
    EXPECT_TRUE(std::regex_match(err, std::regex("dorvane: process list 7: 3 under " +
                                                 std::to_string(pid) + " in [0-9]+ us\n")))
        << err;
    ::kill(-pid, SIGKILL);
}

TEST(PipeProcessLists, OneListingAtATimePerConnection) {
    pid_t pid = fixture::spawn_tree("sleep 100; :");
    Outbox box, other_box;
    server::PipeProcessLists lists(box.sender()), other(other_box.sender());
    // A second request right behind the first finds it still listing; try a
    // few times in case the first one finished in between.
    bool saw_busy = false;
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
        while (replies < 2) {
            auto r = box.next();
            ASSERT_TRUE(r);
            ++replies;
            if (r->declined == proto::ProcessListDecline::Busy) saw_busy = true;
        }
    }
    EXPECT_TRUE(saw_busy);
    EXPECT_GT(accepted, 0u);
    ::kill(-pid, SIGKILL);
}

TEST(PipeProcessLists, ATreeOverTheLimitIsDeclined) {
    pid_t pid = fixture::spawn_wide_tree(4097);
    TreeEndsWithTheTest ends{pid};
    ASSERT_TRUE(fixture::wait_for_group_size(pid, 4097));
    std::string err;
    server::ProcessListReply r;
    err = fixture::capture_stderr([&] { r = server::answer_pipe_process_list(9, pid); });
    EXPECT_EQ(r.declined, proto::ProcessListDecline::TooLarge);
    EXPECT_FALSE(r.root);
    EXPECT_EQ(err, "dorvane: process list 9 declined: 4097 is over the limit\n");
}

} // namespace

} // namespace process_lists_pipe_test
