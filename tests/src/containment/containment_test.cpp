// Tree signalling, identities and the fatal paths, on real process trees.
#include "containment/containment.h"

#include "base/panic.h"
#include "containment/host_scope.h"
#include "platform/pidfd.h"
#include "platform/proc.h"
#include "support/daemon.h"
#include "support/process_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace containment_test {

namespace {

using namespace std::chrono_literals;
using fixture::Reaper;
using Clock = std::chrono::steady_clock;

using fixture::GroupGuard;
using test_support::HeldGroup;

bool killed_by(std::optional<int> status, int sig) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

bool alive(pid_t pid) {
    auto st = platform::proc::read_stat(pid);
    return st && !st->zombie();
}

// ---- identities -------------------------------------------------------

TEST(StartIdentity, FormatsTheStartSecond) {
    const std::pair<int64_t, const char *> cases[] = {
        {0, "darwin:Thu Jan 1 00:00:00 1970"},
        {1'700'000'000, "darwin:Tue Nov 14 22:13:20 2023"},
        {1'678'003'506, "darwin:Sun Mar 5 08:05:06 2023"},
        {951'868'799, "darwin:Tue Feb 29 23:59:59 2000"},
        {-1, "darwin:Wed Dec 31 23:59:59 1969"},
        {4'102'490'096, "darwin:Fri Jan 1 12:34:56 2100"},
    };
    for (auto [secs, text] : cases) {
        auto id = containment::start_identity_from_seconds(secs);
        ASSERT_TRUE(id) << secs;
        EXPECT_EQ(*id, text);
    }
}

TEST(StartIdentity, OfALiveProcessIsStableAndMatchesProc) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100; :")};
    const pid_t pid = guard.pid();
    auto a = containment::process_start_identity_pid(static_cast<uint32_t>(pid));
    auto b = containment::process_start_identity_pid(static_cast<uint32_t>(pid));
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    auto secs = platform::proc::start_time_seconds(pid);
    ASSERT_TRUE(secs);
    EXPECT_EQ(*a, *containment::start_identity_from_seconds(*secs));

    // The same text `ps` gives, in its own layout.
    std::string cmd = "TZ=UTC ps -o lstart= -p " + std::to_string(pid);
    FILE *p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string ps(buf, n), squeezed;
    for (char c : ps) {
        if (c == '\n') continue;
        if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
        squeezed.push_back(c);
    }
    while (!squeezed.empty() && squeezed.back() == ' ')
        squeezed.pop_back();
    // ps pads the day with a zero or a blank depending on its version.
    auto strip_day_zero = [](std::string s) {
        if (s.size() > 8 && s[8] == '0') s.erase(8, 1);
        return s;
    };
    EXPECT_EQ(strip_day_zero(squeezed), a->substr(7));
}

TEST(StartIdentity, OfAnEndedProcessIsNotFound) {
    pid_t pid = fixture::spawn_tree("exit 0");
    ASSERT_TRUE(Reaper::get().status(pid));
    auto id = containment::process_start_identity_pid(static_cast<uint32_t>(pid));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), error::Kind::NotFound);
    auto huge = containment::process_start_identity_pid(3'000'000'000u);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().kind(), error::Kind::NotFound);
}

// ---- refusals -----------------------------------------------------------

TEST(TreeSignalling, EveryOperationRefusesPidsBelowTwo) {
    containment::CollectedFlag flag;
    struct Op {
        const char *verb;
        std::function<void(int32_t)> run;
    };
    const Op ops[] = {
        {"kill", [](int32_t p) { containment::kill_tree(p); }},
        {"kill", [](int32_t p) { containment::kill_tree_after_collection(p); }},
        {"kill", [&](int32_t p) { containment::kill_tree_until_collected(p, flag); }},
        {"hang up", [&](int32_t p) { containment::hangup_until_collected(p, flag); }},
        {"kill", [](int32_t p) { containment::kill_tree_immediately(p); }},
    };
    for (const auto &op : ops) {
        for (int32_t pid : {0, 1, -5}) {
            std::string err = fixture::capture_stderr([&] { op.run(pid); });
            EXPECT_EQ(err, std::string("dorvane: refusing to ") + op.verb + " pid " +
                               std::to_string(static_cast<uint32_t>(pid)) + "\n");
        }
    }
    EXPECT_FALSE(containment::signal_group_until_collected(1, SIGCONT, flag));
}

// ---- kill_tree --------------------------------------------------------------

TEST(TreeSignalling, KillTreeEndsAGroupThatDiesOnTerm) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100 & sleep 100; :")};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    containment::kill_tree(pid);
    EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGTERM));
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
}

TEST(TreeSignalling, KillTreeEscalatesWhenTermIsIgnored) {
    const GroupGuard guard{fixture::spawn_held_tree("trap '' TERM; sleep 100 & sleep 100; :")};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    const auto start = Clock::now();
    containment::kill_tree(pid);
    EXPECT_GE(Clock::now() - start, containment::kKillGrace);
    EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGKILL));
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
}

// A program whose first thread has ended while another runs on, and that
// ignores SIGTERM, still runs: the wait goes on to its SIGKILL, whether it
// is the leader itself or a member the leader left.
TEST(TreeSignalling, KillTreeWaitsForEveryThreadOfAProcess) {
    const std::string program = test_support::first_thread_ends_path();
    struct Case {
        const char *name;
        std::string script;
    };
    const Case cases[] = {
        {"the leader", "exec '" + program + "' ign"},
        {"a member", "'" + program + "' ign & sleep 100; :"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const GroupGuard guard{fixture::spawn_held_tree(c.script)};
        const pid_t pid = guard.pid();
        // Until its first thread has ended.
        ASSERT_TRUE(fixture::wait_until([&] {
            for (int32_t m : fixture::group_members(pid))
                if (auto st = platform::proc::read_stat(m); st && st->zombie()) return true;
            return false;
        }));
        const auto start = Clock::now();
        containment::kill_tree(pid);
        EXPECT_GE(Clock::now() - start, containment::kKillGrace);
        EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
    }
}

TEST(TreeSignalling, KillTreeLeavesAChildThatLeftTheGroup) {
    // The group is the unit of killing: a child in a session of its own is
    // out of reach (only the hang-up looks for such children).
    const GroupGuard guard{fixture::spawn_held_tree("setsid sleep 100 & sleep 100; :")};
    const pid_t pid = guard.pid();
    pid_t moved = fixture::wait_for_moved_child(pid);
    ASSERT_GT(moved, 0);
    // Not this test's child: held only where the number is still of this
    // program's lineage once the descriptor is open.
    const GroupGuard moved_guard{HeldGroup::of_lineage(moved)};
    ASSERT_TRUE(moved_guard.group().held()) << "the moved child " << moved << " is gone";
    containment::kill_tree(pid);
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
    EXPECT_FALSE(moved_guard.group().leader_ended());
}

// ---- kill_tree_after_collection ----------------------------------------

TEST(TreeSignalling, AfterCollectionKillsTheRestOfAGroupWhoseNumberIsFree) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100 & exec sleep 100")};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 2; }));
    ASSERT_TRUE(platform::pidfd::send_signal(guard.group().fd(), SIGKILL));
    ASSERT_TRUE(Reaper::get().status(pid));
    ASSERT_EQ(fixture::group_members(pid).size(), 1u);
    std::string err =
        fixture::capture_stderr([&] { containment::kill_tree_after_collection(pid); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
}

TEST(TreeSignalling, AfterCollectionSignalsNothingWhenTheNumberIsTaken) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100; :")};
    const pid_t pid = guard.pid();
    std::string err =
        fixture::capture_stderr([&] { containment::kill_tree_after_collection(pid); });
    EXPECT_EQ(err, "dorvane: not reaping the tree at pid " + std::to_string(pid) +
                       "; the number is in use again\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(pid));
}

// ---- kill_tree_until_collected -----------------------------------------

TEST(TreeSignalling, UntilCollectedKillsARunningTree) {
    auto flag = std::make_shared<containment::CollectedFlag>();
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100 & sleep 100; :", -1, flag)};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    containment::kill_tree_until_collected(pid, *flag);
    EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGTERM));
    EXPECT_TRUE(flag->collected());
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
}

TEST(TreeSignalling, UntilCollectedSendsNothingOnceCollected) {
    auto flag = std::make_shared<containment::CollectedFlag>();
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100; :")};
    const pid_t pid = guard.pid();
    flag->mark_collected();
    containment::kill_tree_until_collected(pid, *flag);
    EXPECT_FALSE(containment::signal_group_until_collected(pid, SIGTERM, *flag));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(pid));
}

TEST(TreeSignalling, UntilCollectedStopsWithoutKillOnceTheLeaderIsCollected) {
    // The leader dies on TERM and is collected; a member ignoring TERM stays.
    // Once the exit is collected the group number may be taken by anyone,
    // so no SIGKILL may follow.
    auto flag = std::make_shared<containment::CollectedFlag>();
    const GroupGuard guard{
        fixture::spawn_held_tree("(trap '' TERM; sleep 100; :) & exec sleep 100", -1, flag)};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    containment::kill_tree_until_collected(pid, *flag);
    EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGTERM));
    EXPECT_TRUE(flag->collected());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fixture::group_members(pid).size(), 2u);
}

// ---- hang-up ------------------------------------------------------------

TEST(TreeSignalling, HangupReachesChildrenThatLeftTheGroup) {
    auto flag = std::make_shared<containment::CollectedFlag>();
    const GroupGuard guard{fixture::spawn_held_tree("setsid sleep 100 & sleep 100; :", -1, flag)};
    const pid_t pid = guard.pid();
    pid_t moved = fixture::wait_for_moved_child(pid);
    ASSERT_GT(moved, 0);
    const GroupGuard moved_guard{HeldGroup::of_lineage(moved)};
    ASSERT_TRUE(moved_guard.group().held()) << "the moved child " << moved << " is gone";
    containment::hangup_until_collected(pid, *flag);
    EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGHUP));
    // The shell may collect the moved child itself before it dies, so its
    // end is seen through its descriptor, whoever collected it: only SIGHUP
    // was sent, so it died of the hang-up.
    EXPECT_TRUE(fixture::wait_until([&] { return moved_guard.group().leader_ended(); }));
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
}

namespace {

// Whether `pid` holds a SIGHUP sent to it, blocked, pending.
bool hangup_pending(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("ShdPnd:"))
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGHUP - 1))) != 0;
    return false;
}

// What thread `tid` of this process has had of a processor so far: time on
// one and time waiting, runnable, for one. What is left of a stretch of its
// time once this is taken off, it slept.
std::optional<std::chrono::nanoseconds> processor_had(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ran = 0, waited = 0;
    if (!(in >> ran >> waited)) return std::nullopt;
    return std::chrono::nanoseconds(ran + waited);
}

// The first line `fd` gives, or nothing once `timeout` has passed without one.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    for (;;) {
        if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n <= 0) continue;
        char buf[64];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) return std::nullopt;
        line.append(buf, static_cast<size_t>(got));
    }
}

int64_t ms_of(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

// The grace is timed from the hang-up itself: a member that blocks every
// signal holds it pending, which shows when it was sent. The wait's end is
// at least a grace after the last look that found nothing pending, however
// slow the looks. Slow looks would hide a cut grace, though: a wait whose
// look at the group outlasts the grace returns as late with either. So the
// hanging-up thread's own time is read as well. What it did not have of a
// processor, nor wait for one, it slept; a grace cut to a fifth sleeps a
// fifth and a probe or two, so where the thread had a processor or waited
// for one for at most seven tenths of the grace since that last look, such
// a wait returns before the grace is out. A round in which the looks took
// more (beside thousands of processes, under a sanitizer, on busy cores)
// cannot tell the two apart, and is run again.
TEST(TreeSignalling, HangupGivesUpAfterItsGraceWithoutEscalating) {
    constexpr auto kMostBusy = containment::kHangupGrace * 7 / 10;
    const pid_t self = static_cast<pid_t>(::gettid());
    if (!processor_had(self)) GTEST_SKIP() << "the kernel keeps no scheduler figures of a thread";
    std::string rounds;
    const auto give_up = Clock::now() + 90s;
    for (int round = 0; round < 10 && Clock::now() < give_up; ++round) {
        auto flag = std::make_shared<containment::CollectedFlag>();
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        // Started before the trap: an ignored hang-up would not be held. The
        // shell reports the holder's number once its own trap is set.
        const GroupGuard guard{fixture::spawn_held_tree(
            "'" + test_support::signals_blocked_path() +
                "' /bin/sleep 100 & trap '' HUP; echo $! >&2; sleep 100; :",
            report[1], flag)};
        const pid_t pid = guard.pid();
        ::close(report[1]);
        const auto reported = read_line(report[0], 30s);
        ::close(report[0]);
        ASSERT_TRUE(reported) << "the shell did not report the holder";
        const pid_t holder = std::stoi(*reported);
        // Its mask is set once it runs the program it was handed.
        ASSERT_TRUE(fixture::wait_until([&] {
            std::ifstream in("/proc/" + std::to_string(holder) + "/comm");
            std::string comm;
            return std::getline(in, comm) && comm == "sleep";
        })) << "the holder "
            << holder << " did not start";
        ASSERT_FALSE(hangup_pending(holder));

        struct Look {
            Clock::time_point at;
            std::chrono::nanoseconds had;
        };
        std::atomic<bool> returned_yet{false}, looked{false};
        std::optional<Look> clear; // the last look that found nothing pending
        std::optional<Clock::time_point> hung_up;
        std::thread watch([&] {
            while (!returned_yet.load()) {
                // Read before the holder: a hang-up found pending was sent after.
                const Look look{Clock::now(), processor_had(self).value_or(0ns)};
                if (hangup_pending(holder)) {
                    hung_up = Clock::now();
                    looked = true;
                    return;
                }
                clear = look;
                looked = true;
                std::this_thread::sleep_for(1ms);
            }
        });
        while (!looked.load())
            std::this_thread::sleep_for(1ms);
        containment::hangup_until_collected(pid, *flag);
        const auto returned = Clock::now();
        const auto had = processor_had(self).value_or(0ns);
        returned_yet = true;
        watch.join();
        ASSERT_TRUE(hung_up) << "the hang-up never reached the group";
        EXPECT_TRUE(alive(pid));
        EXPECT_FALSE(flag->collected());
        // The member that blocks SIGTERM is killed once the stop's grace is out.
        containment::kill_tree_until_collected(pid, *flag);
        EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGTERM));
        // Found pending at the first look: when it was sent is not known.
        if (!clear) continue;
        const auto waited = returned - clear->at;
        const auto busy = had - clear->had;
        rounds += " returned " + std::to_string(ms_of(waited)) +
                  " ms after the last look that found no hang-up, of which the thread had " +
                  std::to_string(ms_of(busy)) + " ms of a processor or waited for one;";
        if (busy > kMostBusy) continue;
        EXPECT_GE(waited, containment::kHangupGrace) << rounds;
        return;
    }
    GTEST_SKIP() << "the hanging-up thread's looks took more than seven tenths of the grace in "
                    "every round:"
                 << rounds;
}

TEST(TreeSignalling, HangupSendsNothingOnceCollected) {
    auto flag = std::make_shared<containment::CollectedFlag>();
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100; :")};
    const pid_t pid = guard.pid();
    flag->mark_collected();
    containment::hangup_until_collected(pid, *flag);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(pid));
}

TEST(TreeSignalling, KillImmediatelySendsKillToTheGroup) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100 & sleep 100; :")};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    containment::kill_tree_immediately(pid);
    EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGKILL));
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));
}

// ---- owned agent --------------------------------------------------------

class OwnedAgent : public ::testing::Test {
  protected:
    void TearDown() override {
        std::scoped_lock lock(containment::OWNED_AGENT.mutex);
        containment::OWNED_AGENT.agent.reset();
        containment::FATAL_SIGNAL_GROUP.store(0);
    }
    static std::optional<std::pair<int32_t, std::string>> recorded() {
        std::scoped_lock lock(containment::OWNED_AGENT.mutex);
        return containment::OWNED_AGENT.agent;
    }
};

TEST_F(OwnedAgent, RegisterAndClearFollowThePid) {
    // Above any pid the kernel hands out: the group a clear hands on is
    // probed, and would be signalled by a stop in a later test.
    constexpr int32_t kOld = 4'194'400, kNew = 4'194'500;
    containment::set_fatal_signal_group(kOld);
    containment::register_owned_agent(kOld, "darwin:x");
    containment::clear_owned_agent(kOld + 1); // another pid: nothing changes
    EXPECT_EQ(recorded(), std::make_pair(kOld, std::string("darwin:x")));
    EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), kOld);

    // A newer agent's group survives the late cleanup of an older one.
    containment::set_fatal_signal_group(kNew);
    containment::clear_owned_agent(kOld);
    EXPECT_FALSE(recorded());
    EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), kNew);
    containment::clear_owned_agent(kNew);
    EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), 0);

    containment::set_fatal_signal_group(1);
    EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), 0);
    containment::set_fatal_signal_group(-7);
    EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), 0);
}

TEST_F(OwnedAgent, KillsTheRecordedAgentOnlyWhileItIsTheSameProcess) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100 & sleep 100; :")};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));

    containment::register_owned_agent(pid, "darwin:Thu Jan 1 00:00:00 1970");
    std::string err = fixture::capture_stderr([] { containment::kill_owned_agent_immediately(); });
    EXPECT_EQ(err, "dorvane: not killing pid " + std::to_string(pid) +
                       "; it is no longer the owned agent\n");
    EXPECT_TRUE(alive(pid));

    containment::register_owned_agent(pid, *containment::process_start_identity_pid(pid));
    err = fixture::capture_stderr([] { containment::kill_owned_agent_immediately(); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(killed_by(Reaper::get().status(pid), SIGKILL));
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(guard.group()); }));

    // Gone now: its identity cannot be read, so nothing is signalled.
    err = fixture::capture_stderr([] { containment::kill_owned_agent_immediately(); });
    EXPECT_TRUE(err.starts_with("dorvane: not killing pid " + std::to_string(pid) +
                                "; its identity is unreadable: "))
        << err;
}

TEST_F(OwnedAgent, ABusyRegistryIsSkippedAfterFiftyMilliseconds) {
    containment::register_owned_agent(4242, "darwin:x");
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        std::scoped_lock reg(containment::OWNED_AGENT.mutex);
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    std::string err = fixture::capture_stderr([] { containment::kill_owned_agent_immediately(); });
    {
        std::scoped_lock lock(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(err, "dorvane: owned agent registry was busy; not killing the agent\n");
}

// Starts `script` (by default `sleep 100`) under the pid number `want`, as
// the leader of its own group, by setting the kernel's last-used pid just
// below it (needs privilege; other processes forking at the same moment
// can take the number, so a few tries are made). Returns the tree, or one
// whose pid is -1 when the number could not be had.
fixture::HeldTree spawn_with_pid(pid_t want, const std::string &script = "sleep 100; :") {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!test_support::hand_out_next(want)) return {};
        fixture::HeldTree tree = fixture::spawn_held_tree(script);
        if (tree.pid == want) return tree;
        tree.group.signal(SIGKILL);
    }
    return {};
}

TEST_F(OwnedAgent, APidReusedByAnotherProcessIsNotSignalled) {
    const fixture::HeldTree first = fixture::spawn_held_tree("sleep 100; :");
    const pid_t old = first.pid;
    const std::string old_identity = *containment::process_start_identity_pid(old);
    first.group.signal(SIGKILL);
    ASSERT_TRUE(Reaper::get().status(old));
    // Identities have one-second resolution: the newcomer must start in a
    // later second to be told apart.
    std::this_thread::sleep_for(1100ms);
    const GroupGuard guard{spawn_with_pid(old)};
    const pid_t reused = guard.pid();
    if (reused < 0) GTEST_SKIP() << "could not start a process under a chosen pid";
    ASSERT_NE(*containment::process_start_identity_pid(reused), old_identity);

    containment::register_owned_agent(old, old_identity);
    std::string err = fixture::capture_stderr([] { containment::kill_owned_agent_immediately(); });
    EXPECT_EQ(err, "dorvane: not killing pid " + std::to_string(old) +
                       "; it is no longer the owned agent\n");
    err = fixture::capture_stderr([&] { containment::kill_tree_after_collection(old); });
    EXPECT_EQ(err, "dorvane: not reaping the tree at pid " + std::to_string(old) +
                       "; the number is in use again\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(reused));
}

// ---- fatal signals and panics ---------------------------------------------

TEST(FatalSignal, LineHasThreeDigits) {
    const std::pair<int, const char *> cases[] = {
        {SIGBUS, "dorvane: fatal signal 007\n"},  {SIGSEGV, "dorvane: fatal signal 011\n"},
        {SIGABRT, "dorvane: fatal signal 006\n"}, {0, "dorvane: fatal signal 000\n"},
        {-3, "dorvane: fatal signal 000\n"},      {1234, "dorvane: fatal signal 999\n"},
    };
    for (auto [sig, text] : cases) {
        char buf[26];
        size_t n = containment::format_fatal_signal_line(sig, buf);
        EXPECT_EQ(n, 26u);
        EXPECT_EQ(std::string(buf, n), text);
    }
}

// A daemon stand-in: this test program started again (a fresh,
// single-threaded process, as the daemon is when it installs its fatal
// paths) with VD_CONTAINMENT_STAND set. It installs the fatal paths, starts
// an agent leading its own group and records it, reports the agent's pid on
// fd 3, then does what it was told: wait, overflow its stack, or panic.
struct Stand {
    pid_t pid = -1;
    // The stand-in, signalled through this: the reaper collects it the
    // moment it ends, and its number is then free for any program.
    platform::fs::Fd handle;
    pid_t agent = -1;
    int err_fd = -1;
};

enum class Arm { SignalsOnly, PanicHook };
enum class Then { Wait, Overflow, Panic };

constexpr const char *kStandVariable = "VD_CONTAINMENT_STAND";
constexpr const char *kStandControlVariable = "VD_CONTAINMENT_STAND_CONTROL";

volatile bool g_keep_going = true;

void overflow_the_stack() {
    // Unbounded recursion that the optimiser cannot turn into a loop.
    volatile char pad[4096];
    pad[0] = 1;
    if (g_keep_going) overflow_the_stack();
    pad[1] = pad[0];
}

[[noreturn]] void stand_main(std::string_view how) {
    // how = <arm><agent><then>: "s"/"p", "1"/"0", "w"/"o"/"p".
    if (how.size() != 3) ::_exit(92);
    if (how[0] == 's')
        containment::install_fatal_signal_handlers();
    else
        containment::install_fatal_panic_hook();
    if (const char *control = std::getenv(kStandControlVariable))
        host_scope::register_scope(host_scope::HostScope{"agent-1", {control}});
    pid_t agent = 0;
    if (how[1] == '1') {
        agent = fixture::spawn_tree_unreaped("sleep 100 & sleep 100; :");
        if (agent <= 0) ::_exit(90);
        containment::set_fatal_signal_group(agent);
        auto id = containment::process_start_identity_pid(agent);
        if (!id) ::_exit(90);
        containment::register_owned_agent(agent, *id);
    }
    if (::write(3, &agent, sizeof agent) != sizeof agent) ::_exit(91);
    ::close(3);
    if (how[2] == 'o') overflow_the_stack();
    if (how[2] == 'p') panic::panic("broken on purpose");
    for (;;)
        ::pause();
}

// Runs before the test framework when this program is a stand-in.
const bool g_stand_checked = [] {
    if (const char *how = std::getenv(kStandVariable)) stand_main(how);
    return true;
}();

Stand start_stand(Arm arm, bool with_agent, const std::optional<std::string> &control,
                  Then then = Then::Wait) {
    int report[2], err[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::string how;
    how += arm == Arm::SignalsOnly ? 's' : 'p';
    how += with_agent ? '1' : '0';
    how += then == Then::Wait ? 'w' : then == Then::Overflow ? 'o' : 'p';
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kStandVariable) + "=" + how);
    if (control) env.push_back(std::string(kStandControlVariable) + "=" + *control);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char *argv[] = {self.data(), nullptr};

    Stand s;
    s.pid = Reaper::get().start_guarded(
        [&] {
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, err[1], 2);
            posix_spawn_file_actions_adddup2(&fa, report[1], 3);
            pid_t p = -1;
            if (posix_spawn(&p, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) p = -1;
            posix_spawn_file_actions_destroy(&fa);
            // Opened before the reaper, held off meanwhile, can collect it.
            if (p > 0) {
                if (auto fd = platform::pidfd::open(p)) s.handle = std::move(*fd);
            }
            return p;
        },
        nullptr);
    ::close(report[1]);
    ::close(err[1]);
    if (s.pid <= 0 || ::read(report[0], &s.agent, sizeof s.agent) != sizeof s.agent) s.agent = -1;
    ::close(report[0]);
    s.err_fd = err[0];
    return s;
}

TEST(FatalSignal, KillsTheAgentGroupAndExitsWithTheSignalStatus) {
    for (int sig : {SIGBUS, SIGSEGV, SIGABRT, SIGILL, SIGFPE}) {
        SCOPED_TRACE(sig);
        Stand s = start_stand(Arm::SignalsOnly, true, std::nullopt);
        ASSERT_GT(s.agent, 1);
        // The stand-in's child, which it does not collect: held where the
        // number is still of this program's lineage once the descriptor is
        // open.
        const GroupGuard guard{HeldGroup::of_lineage(s.agent)};
        ASSERT_TRUE(
            fixture::wait_until([&] { return fixture::group_members(s.agent).size() == 3; }));
        ASSERT_TRUE(platform::pidfd::send_signal(s.handle.get(), sig));
        auto status = Reaper::get().status(s.pid);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 128 + sig);
        char expect[26];
        containment::format_fatal_signal_line(sig, expect);
        EXPECT_EQ(fixture::read_all(s.err_fd), std::string(expect, 26));
        ::close(s.err_fd);
        // Every member of the agent's group got SIGKILL, none is left.
        EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(s.agent); }));
    }
}

TEST(FatalSignal, WithoutAnAgentOnlyReportsAndExits) {
    Stand s = start_stand(Arm::SignalsOnly, false, std::nullopt);
    ASSERT_EQ(s.agent, 0);
    ASSERT_TRUE(platform::pidfd::send_signal(s.handle.get(), SIGBUS));
    auto status = Reaper::get().status(s.pid);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 135);
    EXPECT_EQ(fixture::read_all(s.err_fd), "dorvane: fatal signal 007\n");
    ::close(s.err_fd);
}

TEST(FatalSignal, AStackOverflowIsHandledOnTheAlternateStack) {
    Stand s = start_stand(Arm::SignalsOnly, true, std::nullopt, Then::Overflow);
    ASSERT_GT(s.agent, 1);
    const GroupGuard guard{HeldGroup::of_lineage(s.agent)};
    auto status = Reaper::get().status(s.pid);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGSEGV);
    EXPECT_EQ(fixture::read_all(s.err_fd), "dorvane: fatal signal 011\n");
    ::close(s.err_fd);
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(s.agent); }));
}

TEST(PanicHook, KillsTheAgentAndAsksTheHostToStopItsScope) {
    test_support::TempDir tmp("vd-panic");
    const std::string &dir = tmp.path();
    const std::string control = dir + "/control";
    {
        std::ofstream f(control);
        f << "#!/bin/sh\necho \"$@\" > " << dir << "/asked\n";
    }
    ::chmod(control.c_str(), 0755);

    Stand s = start_stand(Arm::PanicHook, true, control, Then::Panic);
    ASSERT_GT(s.agent, 1);
    const GroupGuard guard{HeldGroup::of_lineage(s.agent)};
    auto status = Reaper::get().status(s.pid);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(fixture::read_all(s.err_fd), "dorvane: panic: broken on purpose\n");
    ::close(s.err_fd);
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(s.agent); }));
    std::string asked;
    EXPECT_TRUE(fixture::wait_until([&] {
        std::ifstream f(dir + "/asked");
        std::getline(f, asked);
        return !asked.empty();
    }));
    EXPECT_EQ(asked, "systemctl --user --no-block stop -- agent-1.scope agent-1-*.scope");
}

TEST(BindChild, FailsWithTheErrorWhenTheGroupCannotBeMade) {
    // A session leader cannot start a new group: the hook reports EPERM.
    pid_t child = Reaper::get().start_guarded(
        [] {
            pid_t c = ::fork();
            if (c == 0) {
                ::setsid();
                ::_exit(containment::bind_child());
            }
            return c;
        },
        nullptr);
    auto status = Reaper::get().status(child);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), EPERM);

    pid_t ok = Reaper::get().start_guarded(
        [] {
            pid_t c = ::fork();
            if (c == 0)
                ::_exit(containment::bind_child() == 0 && ::getpgrp() == ::getpid() ? 0 : 1);
            return c;
        },
        nullptr);
    status = Reaper::get().status(ok);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

} // namespace

} // namespace containment_test
