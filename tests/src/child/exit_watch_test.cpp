#include "child/exit_watch.h"

#include "child/launch.h"
#include "child_test_util.h"

#include "containment/containment.h"
#include "platform/proc.h"
#include "support/daemon.h"
#include "support/process_fixture.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <thread>

namespace exit_watch_test {

using StampExit = proto::AgentExit;
using child_test::TempDir;

namespace {

// Records the watcher's steps in order, with the relay's frames beside them.
struct RecordingExitPort : child::ExitPort {
    std::mutex mu;
    std::vector<std::string> steps;
    std::chrono::milliseconds stall{2000};

    void push(std::string s) {
        std::scoped_lock lock(mu);
        steps.push_back(std::move(s));
    }
    static std::string describe(const StampExit &e) {
        return "code=" + (e.code ? std::to_string(*e.code) : std::string("null")) +
               " signal=" + (e.signal ? std::to_string(*e.signal) : std::string("null"));
    }
    void clear_owned_agent() override { push("clear"); }
    void record_exit(const StampExit &e) override { push("record " + describe(e)); }
    std::chrono::milliseconds drain_stall() override { return stall; }
    void announce(const StampExit &e) override { push("exit " + describe(e)); }
};

child::Process start(std::vector<std::string_view> argv) {
    child::LaunchRequest req;
    req.argv = std::move(argv);
    req.env = {{"PATH", "/usr/bin:/bin"}};
    req.cwd = "/";
    auto p = child::start_process(req);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return std::move(*p);
}

// A stand-in host control command: records each command line it is given
// and answers every listing with no units, so a stop is proven at once.
std::string fake_control(const TempDir &dir) {
    return dir.script("control",
                      "#!/bin/sh\necho \"$*\" >> '" + dir.file("control.log") + "'\nexit 0\n");
}

} // namespace

TEST(ExitWatch, HostScopeIsStoppedBetweenTheRecordAndTheNotice) {
    TempDir dir;
    const std::string control = fake_control(dir);
    // What the host was asked by the time the exit is announced.
    struct Port : RecordingExitPort {
        std::string log_path;
        void announce(const StampExit &e) override {
            push("host: " + child_test::read_file(log_path));
            RecordingExitPort::announce(e);
        }
    };
    struct Case {
        const char *name;
        std::vector<std::string> control;
        std::string asked;
        std::string err;
    };
    const Case cases[] = {
        {"stopped and proven",
         {control, "myhost"},
         "myhost systemctl --user stop -- agent-1.scope agent-1-*.scope\n"
         "myhost systemctl --user list-units --all --plain --no-legend --full -- agent-1.scope "
         "agent-1-*.scope\n",
         ""},
        {"the control command fails",
         {},
         "",
         "dorvane: the agent's host scope was not stopped after it exited: the host control "
         "command failed: empty host control\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dir.file("control.log").c_str());
        child::Process p = start({"/bin/sh", "-c", "exit 3"});
        child::RxDrained drained;
        drained.end();
        child::ExitWatch watch;
        Port port;
        port.log_path = dir.file("control.log");
        child_test::StderrCapture err(dir);
        child::wait_for_exit(p.pid(), watch, drained, port, proto::HostScope{"agent-1", c.control});
        err.restore();
        EXPECT_EQ(port.steps,
                  (std::vector<std::string>{"record code=3 signal=null", "host: " + c.asked,
                                            "exit code=3 signal=null"}));
        child::collect_when_group_ends(p.pid(), watch, port);
        EXPECT_EQ(err.text(), c.err);
    }
}

TEST(ExitWatch, HostAgentStillRunningAfterItsOutputEndedIsEnded) {
    using namespace std::chrono_literals;
    TempDir dir;
    struct Case {
        const char *name;
        const char *script;
        std::chrono::milliseconds grace;
        std::string recorded;
        std::string announced;
        std::string err;
    };
    const Case cases[] = {
        {"exits within the grace", "exec >&-; exit 5", 60s, "record code=5 signal=null",
         "exit code=5 signal=null", ""},
        {"still running after it", "exec >&-; exec sleep 60", 100ms, "record code=null signal=15",
         "exit code=null signal=null", std::string(child::kMsgHostAgentStillRunning)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child::Process p = start({"/bin/sh", "-c", c.script});
        const int pid = p.pid();
        const int out = p.take_stdout();
        child::RxDrained drained;
        child::ExitWatch watch;
        RecordingExitPort port;
        child_test::StderrCapture err(dir);
        std::thread relay([&] {
            // The relay's end: output over, then the host-exit grace.
            child_test::read_all(out);
            ::close(out);
            drained.end();
            child::end_client_after_eof(pid, watch, c.grace);
        });
        child::wait_for_exit(pid, watch, drained, port);
        relay.join();
        err.restore();
        ASSERT_EQ(port.steps.size(), 2u);
        EXPECT_EQ(port.steps[0], c.recorded);
        EXPECT_EQ(port.steps[1], c.announced);
        child::collect_when_group_ends(pid, watch, port);
        EXPECT_EQ(err.text(), c.err);
    }
}

TEST(ExitWatch, StatusBecomesCodeOrSignal) {
    struct Case {
        const char *script;
        int kill_with;
        const char *announced;
    } cases[] = {
        {"exit 3", 0, "exit code=3 signal=null"},
        {"exit 0", 0, "exit code=0 signal=null"},
        {"exec sleep 30", SIGKILL, "exit code=null signal=9"},
        {"exec sleep 30", SIGTERM, "exit code=null signal=15"},
    };
    for (auto &c : cases) {
        child::Process p = start({"/bin/sh", "-c", c.script});
        ::close(p.take_stdin());
        ::close(p.take_stderr());
        child::RxDrained drained;
        child::ExitWatch watch;
        RecordingExitPort port;
        int out = p.take_stdout();
        std::thread relay([&] {
            // Stand-in for the stdout relay: ends when the agent's stdout does.
            child_test::read_all(out);
            ::close(out);
            drained.end();
        });
        if (c.kill_with) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::kill(p.pid(), c.kill_with);
        }
        child::wait_for_exit(p.pid(), watch, drained, port);
        relay.join();
        EXPECT_TRUE(watch.exited);
        // Announced, and held uncollected.
        ASSERT_EQ(port.steps.size(), 2u);
        EXPECT_EQ(port.steps[0], std::string("record ") + (c.announced + 5));
        EXPECT_EQ(port.steps[1], c.announced);
        EXPECT_FALSE(watch.collected.collected());
        EXPECT_EQ(::kill(p.pid(), 0), 0);
        // Nothing of its group runs: forgotten, then collected.
        child::collect_when_group_ends(p.pid(), watch, port);
        EXPECT_EQ(port.steps.back(), "clear");
        EXPECT_TRUE(watch.collected.collected());
        EXPECT_EQ(::waitpid(p.pid(), nullptr, WNOHANG), -1);
    }
}

TEST(ExitWatch, ExitSeenBeforeItIsCollected) {
    // While the watcher's clear/mark run, the zombie still holds the pid: the
    // fatal paths can never signal a reused number.
    child::Process p = start({"/bin/sh", "-c", "exit 7"});
    struct Port : RecordingExitPort {
        int pid = 0;
        bool zombie_at_clear = false;
        void clear_owned_agent() override {
            std::string stat = child_test::read_file("/proc/" + std::to_string(pid) + "/stat");
            auto close = stat.rfind(')');
            zombie_at_clear =
                close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
        }
    } port;
    port.pid = p.pid();
    child::RxDrained drained;
    drained.end();
    child::ExitWatch watch;
    child::wait_for_exit(p.pid(), watch, drained, port);
    child::collect_when_group_ends(p.pid(), watch, port);
    EXPECT_TRUE(port.zombie_at_clear);
}

TEST(ExitWatch, DaemonEndedAgentIsAnnouncedWithoutCodeOrSignal) {
    child::Process p = start({"/bin/sh", "-c", "exit 4"});
    child::RxDrained drained;
    drained.end();
    child::ExitWatch watch;
    watch.ended_by_daemon = true;
    RecordingExitPort port;
    child::wait_for_exit(p.pid(), watch, drained, port);
    EXPECT_EQ(port.steps.back(), "exit code=null signal=null");
    EXPECT_EQ(port.steps[0], "record code=4 signal=null");
}

TEST(ExitWatch, BackgroundChildHoldingStdoutDelaysTheNoticeByTheStall) {
    TempDir dir;
    // The agent exits at once; its child keeps stdout open for a minute.
    child::Process p = start({"/bin/sh", "-c", "sleep 60 & exit 0"});
    // Held before the watch collects the leader, so that the end below
    // reaches this group's members and never a later group of its number.
    const auto group = test_support::HeldGroup::of_uncollected(p.pid());
    int out = p.take_stdout();
    child::RxDrained drained;
    child::ExitWatch watch;
    RecordingExitPort port;
    port.stall = std::chrono::milliseconds(300);
    child_test::StderrCapture err(dir);
    auto begin = std::chrono::steady_clock::now();
    child::wait_for_exit(p.pid(), watch, drained, port);
    auto waited = std::chrono::steady_clock::now() - begin;
    err.restore();
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(port.steps.back(), "exit code=0 signal=null");
    EXPECT_EQ(err.text(), child::kMsgNotDrained);
    // End the background child's group.
    (void)group.signal(SIGKILL);
    ::close(out);
}

TEST(ExitWatch, RecordsStartingKeepTheDrainWaitGoing) {
    // With no progress at all the wait gives up after the stall.
    child::RxDrained idle;
    TempDir dir;
    child_test::StderrCapture err(dir);
    EXPECT_FALSE(child::drain_wait(idle, std::chrono::milliseconds(50)));
    err.restore();
    EXPECT_EQ(err.text(), child::kMsgNotDrained);

    // Records for three times the stall budget, then the relay ends. The
    // producer means one each 50 ms; a round in which the machine held it
    // for the budget or longer between two tells nothing and is run again.
    constexpr auto kStall = std::chrono::milliseconds(500);
    bool judged = false;
    std::chrono::steady_clock::duration longest{};
    for (int round = 0; round < 5 && !judged; ++round) {
        child::RxDrained drained;
        longest = {};
        std::thread producer([&] {
            auto last = std::chrono::steady_clock::now();
            for (int i = 0; i < 30; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                drained.record_started();
                const auto now = std::chrono::steady_clock::now();
                longest = std::max(longest, now - last);
                last = now;
            }
            drained.end();
        });
        const bool waited_out = child::drain_wait(drained, kStall);
        producer.join();
        if (longest >= kStall) continue;
        judged = true;
        EXPECT_TRUE(waited_out);
    }
    if (!judged)
        GTEST_SKIP() << "the producer was held past the stall in every round, the last for "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                     << " ms";
}

// ---- a leader held while members of its group run -------------------------

namespace {

using namespace std::chrono_literals;

// Does at the collection what the daemon's port does, forgetting the agent
// on the fatal paths, and notes whether a member of the group still ran.
struct CollectingPort : RecordingExitPort {
    int pid = 0;
    std::atomic<bool> member_ran_at_clear{false};
    void clear_owned_agent() override {
        member_ran_at_clear = !test_support::group_members(pid).empty();
        containment::clear_owned_agent(pid);
        RecordingExitPort::clear_owned_agent();
    }
};

// An agent `sh -c script`, recorded as the daemon records it, whose exit
// has been announced: its leader is held uncollected from then on.
struct HeldAgent {
    explicit HeldAgent(const char *script) : process(start({"/bin/sh", "-c", script})) {
        pid = process.pid();
        process.close_pipes();
        port.pid = pid;
        containment::set_fatal_signal_group(pid);
        if (auto identity = containment::process_start_identity_pid(static_cast<uint32_t>(pid)))
            containment::register_owned_agent(pid, *identity);
        drained.end();
        child::wait_for_exit(pid, watch, drained, port);
    }
    ~HeldAgent() {
        (void)containment::signal_group_until_collected(pid, SIGKILL, watch.collected);
        if (!watch.collected.collected()) ::waitpid(pid, nullptr, 0);
        containment::clear_owned_agent(pid);
    }
    // Whether the leader has ended and is still uncollected.
    bool held() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    }

    child::Process process;
    int pid = 0;
    child::RxDrained drained;
    child::ExitWatch watch;
    CollectingPort port;
};

} // namespace

// The leader has ended, leaving a member of its group running. It is held
// uncollected until the member is gone, so every stop still reaches the
// member through the group, and the fatal paths as well; then it is
// collected, and the fatal paths forget it.
TEST(HeldLeader, EveryStopReachesTheMembersItLeftAndTheLeaderIsCollectedOnlyThen) {
    struct Case {
        const char *name;
        std::string script;
        std::function<void(HeldAgent &)> stop;
        bool first_thread_ends = false; // the member's: waited for
    };
    const auto graceful = [](HeldAgent &a) {
        containment::kill_tree_until_collected(a.pid, a.watch.collected);
    };
    // Its first thread ends at once; another runs on.
    const std::string first_thread_ends = "'" + test_support::first_thread_ends_path() + "'";
    const Case cases[] = {
        {"stop", "sleep 100 & exit 0", graceful},
        {"stop, a member whose first thread has ended", first_thread_ends + " & exit 0", graceful,
         true},
        {"stop, the same ignoring SIGTERM", first_thread_ends + " ign & exit 0", graceful, true},
        {"stop, SIGTERM ignored", "trap '' TERM; sleep 100 & exit 0", graceful},
        {"fatal signal", "trap '' TERM; sleep 100 & exit 0",
         [](HeldAgent &) { containment::kill_fatal_signal_group_immediately(); }},
        {"panic", "trap '' TERM; sleep 100 & exit 0",
         [](HeldAgent &) { containment::kill_owned_agent_immediately(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeldAgent a(c.script.c_str());
        ASSERT_TRUE(test_support::wait_until([&] {
            const auto members = test_support::group_members(a.pid);
            if (members.size() != 1 || members[0] == a.pid) return false;
            auto st = platform::proc::read_stat(members[0]);
            return st && (!c.first_thread_ends || st->zombie());
        })) << "the member did not start, or the leader did not end";
        ASSERT_TRUE(a.held());
        EXPECT_TRUE(containment::group_has_running_member(a.pid));

        std::thread holder([&] { child::collect_when_group_ends(a.pid, a.watch, a.port, 20ms); });
        c.stop(a);
        holder.join();
        EXPECT_FALSE(a.port.member_ran_at_clear) << "collected while a member ran";
        EXPECT_TRUE(test_support::group_members(a.pid).empty());
        EXPECT_TRUE(a.watch.collected.collected());
        EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), 0);
        EXPECT_EQ(::waitpid(a.pid, nullptr, WNOHANG), -1) << "the leader was not collected";
    }
}

// Members that have ended and that nobody collects (this process adopts
// the orphans and never collects them, as a daemon that is the init of its
// pid namespace does) are no members: a stop does not wait for them, and
// the leader is collected.
TEST(HeldLeader, MembersThatHaveEndedHoldUpNothing) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Cleanup {
        int group = 0;
        ~Cleanup() {
            // The orphans that came back to this process, collected here.
            if (auto pids = platform::proc::list_pids())
                for (int32_t pid : *pids)
                    if (auto st = platform::proc::read_stat(pid);
                        st && st->ppid == ::getpid() && st->pgrp == group)
                        ::waitpid(pid, nullptr, 0);
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } cleanup;
    HeldAgent a("sleep 0.2 & exit 0");
    cleanup.group = a.pid;
    ASSERT_TRUE(
        test_support::wait_until([&] { return test_support::group_members(a.pid).empty(); }));
    ASSERT_EQ(::kill(-a.pid, 0), 0) << "the group's zombies should still answer to it";
    EXPECT_FALSE(containment::group_has_running_member(a.pid));

    const auto begin = std::chrono::steady_clock::now();
    containment::kill_tree_until_collected(a.pid, a.watch.collected);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, containment::kKillGrace)
        << "the stop waited for members that had ended";
    child::collect_when_group_ends(a.pid, a.watch, a.port, 20ms);
    EXPECT_TRUE(a.watch.collected.collected());
}

// Once the leader is collected its number is free, and another process
// may lead a group under it. Nothing the daemon does to its agent reaches
// that group.
TEST(HeldLeader, ANumberHandedOnAfterTheCollectionIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "choosing a pid number needs privilege";
    HeldAgent a("sleep 100 & exit 0");
    ASSERT_TRUE(
        test_support::wait_until([&] { return test_support::group_members(a.pid).size() == 1; }));
    // Through the leader this test holds uncollected: the member is an
    // orphan that anyone may collect once it ends.
    ASSERT_TRUE(test_support::HeldGroup::of_uncollected(a.pid).signal(SIGKILL));
    child::collect_when_group_ends(a.pid, a.watch, a.port, 20ms);
    ASSERT_TRUE(a.watch.collected.collected());
    ASSERT_TRUE(test_support::wait_until([&] { return ::kill(-a.pid, 0) != 0 && errno == ESRCH; }));

    pid_t reused = -1;
    for (int attempt = 0; attempt < 20 && reused != a.pid; ++attempt) {
        if (reused > 0) {
            ::kill(-reused, SIGKILL);
            ::waitpid(reused, nullptr, 0);
        }
        if (!test_support::hand_out_next(a.pid)) break;
        reused = fixture::spawn_tree_unreaped("sleep 100 & exit 0");
    }
    if (reused != a.pid) {
        if (reused > 0) {
            ::kill(-reused, SIGKILL);
            ::waitpid(reused, nullptr, 0);
        }
        GTEST_SKIP() << "could not start a process under a chosen pid";
    }
    // Held before its leader is collected: its member, an orphan then, is
    // signalled through the group the leader made, never by a number.
    const auto reused_group = test_support::HeldGroup::of_uncollected(reused);
    ASSERT_EQ(::waitpid(reused, nullptr, 0), reused);
    ASSERT_TRUE(
        test_support::wait_until([&] { return test_support::group_members(reused).size() == 1; }));
    const int32_t member = test_support::group_members(reused)[0];

    containment::kill_tree_until_collected(a.pid, a.watch.collected);
    containment::kill_fatal_signal_group_immediately();
    containment::kill_owned_agent_immediately();
    EXPECT_TRUE(test_support::untouched(member))
        << "a process the daemon never started was signalled";
    (void)reused_group.signal(SIGKILL);
}

} // namespace exit_watch_test
