// "process_list" of a PTY agent through its controller: a real process tree,
// the reaped flag looked at around the listing, one listing at a time per
// connection.
#include "server/process_lists.h"

#include "pty/runtime.h"
#include "support/output_fixture.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace process_lists_test {

using namespace std::chrono_literals;
using proto::ServerFrame;

namespace {

// A shell in a process group of its own with two sleeping children, as a
// PTY agent leads its group. Collected by this test alone, after the kill;
// the group is held from the start all the same, so that the kill never
// depends on what else collects children here.
struct Tree {
    Tree() {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const char *argv[] = {"sh", "-c", "sleep 100 & sleep 100 & wait", nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attr);
        if (pid > 0) group = test_support::HeldGroup::of_uncollected(pid);
    }
    ~Tree() {
        if (pid <= 0) return;
        group.signal(SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Waits until both children run "sleep 100" (a child is a copy of the
    // shell until it has replaced itself).
    bool grown() const {
        for (int i = 0; i < 1'000; ++i) {
            auto rows = process_list::list(static_cast<uint32_t>(pid));
            if (rows && std::count_if(rows->begin(), rows->end(),
                                      [](const auto &r) { return r.args == "sleep 100"; }) == 2)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    pid_t pid = -1;
    test_support::HeldGroup group;
};

ServerFrame::ProcessListResult next_result(server::OutboundReceiver &rx) {
    auto got = rx.recv_timeout(30s);
    if (!got.value) return {};
    const auto &frame = std::get<server::Outbound::Frame>(got.value->item).frame;
    return std::get<ServerFrame::ProcessListResult>(frame.value);
}

TEST(PtyProcessLists, TheAgentsTreeUntilItIsReaped) {
    test_support::OutputFixture f("vd-pty-lists");
    Tree tree;
    ASSERT_GT(tree.pid, 0);
    ASSERT_TRUE(tree.grown());
    auto controller = std::make_shared<pty::AgentController>(tree.pid, false);
    f.state().pty_controller = controller;
    server::ProcessLists lists(f.sender);

    ASSERT_TRUE(lists.request(4, f.shared));
    auto r = next_result(f.receiver);
    EXPECT_EQ(r.id, 4u);
    EXPECT_FALSE(r.declined);
    EXPECT_EQ(r.root, static_cast<uint32_t>(tree.pid));
    ASSERT_TRUE(r.processes);
    ASSERT_EQ(r.processes->size(), 3u);
    int sleeps = 0;
    for (const auto &p : *r.processes) {
        if (p.pid == static_cast<uint32_t>(tree.pid)) continue;
        EXPECT_EQ(p.ppid, static_cast<uint32_t>(tree.pid));
        EXPECT_EQ(p.pgid, static_cast<uint32_t>(tree.pid));
        sleeps += p.args == "sleep 100";
    }
    EXPECT_EQ(sleeps, 2);

    // Once the agent is reaped its pid may name another process.
    controller->reaped_flag().mark_collected();
    ASSERT_TRUE(lists.request(5, f.shared));
    r = next_result(f.receiver);
    EXPECT_EQ(r.id, 5u);
    EXPECT_EQ(r.declined, proto::ProcessListDecline::Unavailable);
    EXPECT_FALSE(r.root);
    EXPECT_FALSE(r.processes);

    f.err.restore();
    const std::string err = f.err.text();
    EXPECT_TRUE(std::regex_search(err, std::regex("^dorvane: process list 4: 3 under " +
                                                      std::to_string(tree.pid) + " in [0-9]+ us\n",
                                                  std::regex::multiline)))
        << err;
    EXPECT_EQ(err.find("process list 5"), std::string::npos) << "unavailable prints nothing";
}

// The flag is looked at before and after the walk: rows taken while the
// agent was reaped are thrown away.
TEST(PtyProcessLists, ReapedFlagAroundTheListing) {
    struct Case {
        std::string name;
        bool reaped_before;
        bool reaped_during;
        bool listed;
        bool rows;
    };
    const std::vector<Case> cases = {
        {"running", false, false, true, true},
        {"reaped before", true, false, false, false},
        {"reaped during", false, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pty::AgentController controller(4242, false);
        if (c.reaped_before) controller.reaped_flag().mark_collected();
        bool listed = false;
        auto out = controller.list_processes_with([&](uint32_t root) -> process_list::ListResult {
            listed = true;
            EXPECT_EQ(root, 4242u);
            if (c.reaped_during) controller.reaped_flag().mark_collected();
            return std::vector<process_list::ListedProcess>{{4242, 1, 4242, "agent"}};
        });
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(out.has_value(), c.rows);
    }
}

// A controller whose listing waits at a gate, so that a test can hold one
// in flight.
class GatedController final : public pty::PtyController {
  public:
    int32_t pid() const override { return 77; }
    void kill_immediately() override {}
    std::optional<process_list::ListResult> list_processes() override {
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        return process_list::ListResult{std::vector<process_list::ListedProcess>{}};
    }
    void await_entered(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_ >= n; });
    }
    void open() {
        std::scoped_lock lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

TEST(PtyProcessLists, OneListingAtATimePerConnection) {
    test_support::OutputFixture f("vd-pty-lists");
    auto gated = std::make_shared<GatedController>();
    f.state().pty_controller = gated;
    auto [other_tx, other_rx] = queue::bounded<server::Outbound>(16);
    server::ProcessLists first(f.sender);
    server::ProcessLists second(other_tx);

    ASSERT_TRUE(first.request(1, f.shared));
    gated->await_entered(1);
    ASSERT_TRUE(first.request(2, f.shared));
    auto r = next_result(f.receiver);
    EXPECT_EQ(r.id, 2u);
    EXPECT_EQ(r.declined, proto::ProcessListDecline::Busy);
    // Another connection's listing is not held up by this one's flag.
    ASSERT_TRUE(second.request(3, f.shared));
    gated->await_entered(2);
    gated->open();
    r = next_result(f.receiver);
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.root, 77u);
    r = next_result(other_rx);
    EXPECT_EQ(r.id, 3u);
    EXPECT_EQ(r.root, 77u);
    // Free again once the reply is out.
    ASSERT_TRUE(first.request(4, f.shared));
    r = next_result(f.receiver);
    EXPECT_EQ(r.id, 4u);
    EXPECT_FALSE(r.declined);
}

} // namespace

} // namespace process_lists_test
