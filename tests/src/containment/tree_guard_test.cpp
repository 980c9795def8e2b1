// The guards that end a test's trees signal the group they hold, never its
// number. A tree whose shell fails at once (a TMPDIR it cannot use, say) is
// collected by the test's reaper the moment it ends, and its number may be
// another program's group by the time the guard ends: as the test leaves
// its scope, runs past its own limit, or dies. Arranged in a pid namespace
// of the test's own, where that number goes to a process the test starts as
// the leader of a session and group of its own, and no other program takes
// it first.
#include "platform/pidfd.h"
#include "platform/proc.h"
#include "support/own_pid_namespace.h"
#include "support/process_fixture.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace tree_guard_test {

namespace {

using namespace std::chrono_literals;

// How the guard of a tree whose leader was collected comes to its end.
enum class End { GroupGuardLeft, TreeGuardLeft, OwnLimitPassed, TestKilled };

// What the process playing the test reports once its tree's leader has
// been collected: the leader's number, and its guard's watcher (0 when the
// guard has none yet).
struct Report {
    pid_t leader = 0;
    pid_t watcher = 0;
};

using test_support::Pipe;

// The report `fd` gives, or nothing once it closes or `timeout` passes.
std::optional<Report> read_report(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    Report r;
    if (ready != 1 || ::read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return {};
    return r;
}

// The test's side, played by a copy of this single-threaded process: it
// starts a tree whose shell ends at once under the guard `end` names, waits
// until its reaper has collected the shell, reports, and once told to go
// on brings the guard to its end.
[[noreturn]] void play_the_test(End end, int report_to, int go_from) {
    fixture::HeldTree tree = fixture::spawn_held_tree("exit 1");
    const pid_t leader = tree.pid;
    std::optional<fixture::GroupGuard> group_guard;
    std::optional<fixture::TreeEndsWithTheTest> tree_guard;
    if (end == End::GroupGuardLeft) group_guard.emplace(std::move(tree));
    if (end == End::TreeGuardLeft || end == End::TestKilled) tree_guard.emplace(std::move(tree));
    if (leader <= 0 || !fixture::Reaper::get().status(leader, 60s)) ::_exit(2);
    Report r{leader, 0};
    // The tree's shell collected, the guard's watcher is the one child left.
    if (const auto kids = fixture::children_of(::getpid()); tree_guard && kids.size() == 1)
        r.watcher = kids[0];
    if (::write(report_to, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(3);
    char c;
    ssize_t n;
    while ((n = ::read(go_from, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(4);
    switch (end) {
    case End::GroupGuardLeft:
        group_guard.reset();
        break;
    case End::TreeGuardLeft:
        tree_guard.reset();
        break;
    case End::OwnLimitPassed: {
        // Its watchdog kills the group and ends this process at once.
        const fixture::TreeEndsWithTheTest ends{std::move(tree), 0s};
        for (;;)
            ::pause();
    }
    case End::TestKilled:
        for (;;)
            ::pause();
    }
    std::fflush(stdout); // what the guard found wrong, if anything
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Starts `sleep` as the leader of a session, and so of a group, of its own,
// as another session's program would be.
fixture::HeldTree start_stranger() {
    return fixture::start_held_tree([] {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        const char *argv[] = {"/bin/sleep", "1000", nullptr};
        pid_t p = -1;
        if (posix_spawn(&p, argv[0], nullptr, &attr, const_cast<char *const *>(argv), environ) != 0)
            p = -1;
        posix_spawnattr_destroy(&attr);
        return p;
    });
}

struct Case {
    End end;
    const char *name;
    const char *said;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.said; }

const Case kCases[] = {
    {End::GroupGuardLeft, "AGroupGuardIsLeft", "a GroupGuard goes out of scope"},
    {End::TreeGuardLeft, "ATreeGuardIsLeft", "a TreeEndsWithTheTest goes out of scope"},
    {End::OwnLimitPassed, "TheOwnLimitPasses", "the test runs past the guard's own limit"},
    {End::TestKilled, "TheTestIsKilled", "the test dies and the guard's watcher acts"},
};

class TreeGuard : public ::testing::TestWithParam<Case> {};

TEST_P(TreeGuard, SignalsNoLaterGroupUnderTheCollectedLeadersNumber) {
    const test_support::OwnNamespaceRun run = test_support::in_own_pid_namespace();
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    const End end = GetParam().end;
    Pipe report, go;
    ASSERT_GE(report.read, 0);
    ASSERT_GE(go.read, 0);
    // Forked while this process has one thread, before the reaper starts;
    // with nothing of this one's output waiting to be written twice.
    std::fflush(nullptr);
    const pid_t player = ::fork();
    if (player == 0) {
        report.close_read();
        go.close_write();
        play_the_test(end, report.write, go.read);
    }
    ASSERT_GT(player, 0);
    // Nothing has waited for it yet, nor can: no reaper runs.
    auto player_fd = platform::pidfd::open(player);
    ASSERT_TRUE(player_fd);
    // The reaper's thread takes a number of its own: started before one is
    // handed out.
    (void)fixture::Reaper::get();
    report.close_write();
    go.close_read();

    const auto reported = read_report(report.read, 90s);
    ASSERT_TRUE(reported) << "the test's player did not report its collected tree: "
                          << fixture::Reaper::get().status(player, 0ms).value_or(-1);
    ASSERT_EQ(end == End::TreeGuardLeft || end == End::TestKilled, reported->watcher > 0);
    if (!test_support::hand_out_next(reported->leader))
        GTEST_SKIP() << "choosing a process's number needs privilege";
    const fixture::GroupGuard stranger{start_stranger()};
    ASSERT_EQ(stranger.pid(), reported->leader) << "the collected leader's number was not had";
    const auto stat = platform::proc::read_stat(stranger.pid());
    ASSERT_TRUE(stat && stat->pgrp == stranger.pid());
    // Watched from now: it ends once it has done what it does.
    test_support::EndWatch watcher_end(
        reported->watcher > 0 ? std::vector<int32_t>{reported->watcher} : std::vector<int32_t>{});

    ASSERT_EQ(::write(go.write, "x", 1), 1);
    if (end == End::TestKilled) {
        ASSERT_TRUE(platform::pidfd::send_signal(player_fd->get(), SIGKILL));
    }
    const auto status = fixture::Reaper::get().status(player, 60s);
    ASSERT_TRUE(status) << "the test's player did not end";
    switch (end) {
    case End::GroupGuardLeft:
    case End::TreeGuardLeft:
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        break;
    case End::OwnLimitPassed:
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
        break;
    case End::TestKilled:
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
            << "wait status " << *status;
        break;
    }
    ASSERT_TRUE(watcher_end.wait(60s)) << "the guard's watcher did not end";
    EXPECT_TRUE(test_support::untouched(stranger.pid()))
        << "the process that took the collected leader's number was signalled";
}

INSTANTIATE_TEST_SUITE_P(Ends, TreeGuard, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

} // namespace tree_guard_test
