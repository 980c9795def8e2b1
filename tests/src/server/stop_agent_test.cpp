// However the daemon's stop comes (a signal, a client's "fence", a crash
// signal) and whatever else is going on, it leaves no process of its agent
// behind: not when standard error is a pipe nobody drains and there are
// lines to report, not when the stop meets a spawn still in flight, and not
// when the agent's leader has already ended and left members of its group
// running, before its exit was announced or after; and once that group has
// emptied and its number been handed on, it signals nothing under it.

#include "child/exit_watch.h"
#include "child/spawn.h"
#include "containment/containment.h"
#include "marked_agent_util.h"
#include "platform/proc.h"
#include "platform/signals.h"
#include "server/shutdown.h"
#include "server/spawn.h"
#include "support/process_group.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace stop_agent_test {

namespace {

using namespace marked_agent;
using test_support::describe;
using test_support::group_members;
using test_support::untouched;
using test_support::wait_until;

// Waits for the daemon to end as `exit` says ("exit 0", "exit 143") and for
// nothing of the agent marked `mark` to be left.
void expect_ends_leaving_no_agent(Daemon &d, const std::string &exit, const std::string &mark) {
    auto status = d.wait_exit(60s);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(describe(*status), exit);
    expect_marked_gone(mark);
}

// The line a signal's stop begins with.
std::string stop_line(int sig, std::string_view name) {
    return "dorvane: signal " + std::to_string(sig) + " (" + std::string(name) +
           ") received, shutting down\n";
}

// Fills the pipe that is the daemon's standard error to the last byte,
// writing into it through the daemon's own descriptor.
void fill_stderr_pipe(const Daemon &d) {
    const int fd = ::open(("/proc/" + std::to_string(d.pid()) + "/fd/2").c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string filler(4096, 'f');
    size_t piece = filler.size();
    while (piece > 0) {
        if (::write(fd, filler.data(), piece) < 0) piece /= 2;
    }
    ::close(fd);
}

} // namespace

// The owner has left with a line the agent's pipe holds part of (the agent
// never reads) and a second line queued behind it; standard error is a
// full pipe that nobody drains. A SIGTERM, or a new owner's "fence", still
// stops the agent and ends the daemon: the lines said of the dropped input
// are given up on, not waited for.
TEST(StopWithStuckStderr, EndsAndLeavesNoAgent) {
    struct Case {
        const char *name;
        bool by_fence;
    };
    for (const Case c : {Case{"SIGTERM", false}, Case{"fence", true}}) {
        SCOPED_TRACE(c.name);
        DaemonOptions options;
        options.stderr_undrained_pipe = true;
        // The new owner's welcome gives up soon on the lines in flight.
        options.env = {{"VELMAR_DORVANE_CLIENT_STALL_MS", "300"}};
        auto d = start_daemon(std::move(options));
        ASSERT_TRUE(d);
        MarkedAgents agent{fresh_mark()};
        auto owner = become_owner(*d);
        ASSERT_TRUE(owner);
        auto spawned = spawn_marked(*owner, Mode::Pipe,
                                    {"/bin/sh", "-c", "trap '' HUP; sleep 1000 & exec sleep 1000"},
                                    agent.entry);
        ASSERT_TRUE(spawned);

        // The first line is more than the agent's pipe holds; the second is
        // read and queued once the owner has left; the redirect behind it
        // is refused with a line, which tells that both were taken.
        const size_t before = d->stderr_pipe_pending();
        const std::string refused = "dorvane: no MCP forwarder to redirect\n";
        const std::string big =
            R"({"jsonrpc":"2.0","method":"a","params":")" + std::string(200'000, 'x') + R"("})";
        ASSERT_TRUE(owner->send_line(R"({"t":"send","line":)" + json_quoted(big) + "}"));
        ASSERT_TRUE(
            owner->send_line(R"({"t":"send","line":"{\"jsonrpc\":\"2.0\",\"method\":\"b\"}"})"));
        ASSERT_TRUE(owner->send_line(R"({"t":"mcp_upstream","port":9})"));
        owner.reset();
        ASSERT_TRUE(
            wait_until([&] { return d->stderr_pipe_pending() >= before + refused.size(); }, 30s));
        ASSERT_NO_FATAL_FAILURE(fill_stderr_pipe(*d));

        if (c.by_fence) {
            auto next = become_owner(*d);
            ASSERT_TRUE(next) << "no welcome for the next owner";
            ASSERT_TRUE(next->send_line(R"({"t":"fence"})"));
        } else {
            ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
        }
        expect_ends_leaving_no_agent(*d, c.by_fence ? "exit 0" : "exit 143", agent.entry);
    }
}

// A stop that comes while the agent's spawn is still under way waits for
// the spawn and stops what it started, in either mode, whether the stop is
// a signal or a "fence" sent right behind the "spawn".
TEST(StopDuringSpawn, LeavesNoAgent) {
    struct Case {
        Mode mode;
        bool by_fence;
    };
    const Case cases[] = {
        {Mode::Pipe, false}, {Mode::Pipe, true}, {Mode::Pty, false}, {Mode::Pty, true}};
    constexpr int kTries = 8;
    for (const Case &c : cases) {
        for (int t = 0; t < kTries; ++t) {
            SCOPED_TRACE(std::string(mode_name(c.mode)) + (c.by_fence ? ", fence" : ", SIGTERM") +
                         ", try " + std::to_string(t));
            auto d = start_daemon();
            ASSERT_TRUE(d);
            MarkedAgents agent{fresh_mark()};
            auto owner = become_owner(*d);
            ASSERT_TRUE(owner);
            const std::string spawn = spawn_request(
                c.mode, {"/bin/sh", "-c", "trap '' HUP; sleep 1000 & exec sleep 1000"},
                agent.entry);
            if (c.by_fence) {
                ASSERT_TRUE(owner->send_raw(spawn + "\n" + R"({"t":"fence"})" + "\n"));
            } else {
                ASSERT_TRUE(owner->send_line(spawn));
                // Lands anywhere from before the spawner has taken the
                // request up to the launch's last steps.
                std::this_thread::sleep_for(std::chrono::milliseconds(t * 2));
                ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
            }
            expect_ends_leaving_no_agent(*d, c.by_fence ? "exit 0" : "exit 143", agent.entry);
        }
    }
}

// The agent's leader has ended and been collected, leaving a member of its
// group that ignores SIGTERM and SIGHUP. The immediate kill of the crash
// path (a second ending signal during the stop, as a closed terminal sends;
// a crash signal) stops that member as a fence would. A terminal agent's
// exit ends what its leader left within seconds: a round whose look did not
// see the member left alone before that (a loaded machine) tells nothing
// and is run again.
TEST(CrashPathAfterTheLeaderEnded, LeavesNoMember) {
    constexpr int kAttempts = 5;
    struct Case {
        Mode mode;
        int first;
        int second; // 0: none
        const char *name;
    };
    const Case cases[] = {
        {Mode::Pipe, SIGTERM, SIGTERM, "SIGTERM twice"},
        {Mode::Pipe, SIGHUP, SIGHUP, "SIGHUP twice"},
        {Mode::Pipe, SIGSEGV, 0, "SIGSEGV"},
        {Mode::Pty, SIGTERM, SIGTERM, "SIGTERM twice"},
        {Mode::Pty, SIGHUP, SIGHUP, "SIGHUP twice"},
        {Mode::Pty, SIGSEGV, 0, "SIGSEGV"},
    };
    std::string untold;
    for (const Case &c : cases) {
        bool told = false;
        for (int attempt = 0; attempt < kAttempts && !told; ++attempt) {
            SCOPED_TRACE(std::string(mode_name(c.mode)) + ", " + c.name + ", attempt " +
                         std::to_string(attempt));
            auto d = start_daemon();
            ASSERT_TRUE(d);
            MarkedAgents agent{fresh_mark()};
            auto owner = become_owner(*d);
            ASSERT_TRUE(owner);
            auto spawned = spawn_marked(*owner, c.mode,
                                        {"/bin/sh", "-c", "trap '' TERM HUP; sleep 1000 & exit 0"},
                                        agent.entry);
            ASSERT_TRUE(spawned);
            const auto leader = static_cast<int32_t>(agent_pid(*spawned));
            // Only the member is left once the leader has gone; a terminal's
            // daemon may have ended it too before the look came.
            bool alone = false;
            ASSERT_TRUE(wait_until([&] {
                const auto members = group_members(leader);
                alone = members.size() == 1 && members[0] != leader;
                return alone || (members.empty() && c.mode == Mode::Pty);
            })) << "the leader did not end alone";
            if (!alone) {
                (void)d->signal(SIGKILL);
                (void)d->wait_exit();
                continue;
            }
            told = true;

            ASSERT_EQ(::kill(d->pid(), c.first), 0);
            if (c.second != 0) {
                ASSERT_TRUE(d->wait_for_stderr(
                    stop_line(c.first, c.first == SIGTERM ? "SIGTERM" : "SIGHUP")))
                    << d->stderr_text();
                ASSERT_EQ(::kill(d->pid(), c.second), 0);
            }
            const int fatal = c.second != 0 ? c.second : c.first;
            expect_ends_leaving_no_agent(*d, "exit " + std::to_string(128 + fatal), agent.entry);
            char line[26];
            const size_t n = containment::format_fatal_signal_line(fatal, line);
            EXPECT_NE(d->stderr_text().find(std::string(line, n)), std::string::npos)
                << d->stderr_text();
        }
        if (!told)
            untold += std::string(untold.empty() ? "" : "; ") + mode_name(c.mode) + ", " + c.name;
    }
    if (!untold.empty())
        GTEST_SKIP() << "the member left was never seen alone before the daemon ended it: "
                     << untold;
}

namespace {

// Whether the daemon's probe says its agent's exit has been announced.
bool exit_announced(const Daemon &d) {
    return probe_until(d, [](const json::object &w) { return !w.at("exit").is_null(); });
}

// Starts `sh -c script` with `mark` in its environment, leading a group of
// its own, its standard streams on the null device (nobody reads them).
// The pid, or -1.
pid_t spawn_group(const std::string &script, const std::string &mark) {
    const std::string path = "PATH=/usr/bin:/bin";
    char *env[] = {const_cast<char *>(path.c_str()), const_cast<char *>(mark.c_str()), nullptr};
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char *const *>(argv), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// As spawn_group, under the pid number `want`, by setting the kernel's
// last-used pid just below it (needs privilege; another process forking at
// the same moment can take the number, so a few tries are made).
pid_t spawn_group_with_pid(pid_t want, const std::string &script, const std::string &mark) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!test_support::hand_out_next(want)) return -1;
        const pid_t pid = spawn_group(script, mark);
        if (pid < 0 || pid == want) return pid;
        // Its leader, uncollected until the wait below, keeps the group's
        // number from being handed on.
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

} // namespace

// The agent's leader has ended and its exit has been announced, leaving a
// member of its group running (a shell's background job); or the leader
// ends at the end of its input, which the stop itself brings. Every stop
// still stops the member: a signal, a "fence", the detached lifetime and
// a crash signal.
TEST(StopAfterTheLeaderEnded, LeavesNoMember) {
    enum class By { Term, Fence, Detached, Segv };
    struct Case {
        const char *name;
        const char *script;
        bool announced_first;
        By by;
        const char *exit;
    };
    const char *exits = "sleep 1000 & exit 0";
    const char *on_eof = "sleep 1000 & exec cat";
    const Case cases[] = {
        {"SIGTERM", exits, true, By::Term, "exit 143"},
        {"fence", exits, true, By::Fence, "exit 0"},
        {"detached lifetime", exits, true, By::Detached, "exit 0"},
        {"SIGSEGV", exits, true, By::Segv, "exit 139"},
        {"cat, SIGTERM", on_eof, false, By::Term, "exit 143"},
        {"cat, fence", on_eof, false, By::Fence, "exit 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonOptions options;
        options.env = {{"VELMAR_DORVANE_RX_DRAIN_STALL_MS", "100"}};
        // Long enough for the owner to arrive on a loaded machine: the
        // lifetime runs from the start until an owner is there.
        if (c.by == By::Detached) options.extra_args = {"--max-detached-ms", "2000"};
        auto session = start_marked(std::move(options), Mode::Pipe, c.script);
        ASSERT_NE(session.leader, 0);
        auto &d = session.daemon;
        auto &owner = session.owner;
        const auto &agent = session.agent;
        const int32_t leader = session.leader;
        ASSERT_TRUE(wait_until([&] {
            const auto members = group_members(leader);
            return std::any_of(members.begin(), members.end(),
                               [&](int32_t m) { return m != leader; });
        })) << "the member did not start";
        if (c.announced_first) {
            ASSERT_TRUE(exit_announced(*d)) << "the agent's exit was not announced";
            ASSERT_EQ(group_members(leader).size(), 1u);
        }

        switch (c.by) {
        case By::Term:
            ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
            break;
        case By::Segv:
            ASSERT_EQ(::kill(d->pid(), SIGSEGV), 0);
            break;
        case By::Fence:
            ASSERT_TRUE(owner->send_line(R"({"t":"fence"})"));
            break;
        case By::Detached:
            owner.reset();
            break;
        }
        expect_ends_leaving_no_agent(*d, c.exit, agent.entry);
    }
}

// The agent's group has emptied after its leader ended, and another
// process then leads a group under the same number, as soon as the number
// is free, and leaves a member in it. Neither a stop nor the crash path
// signals that member, in either mode: the number is free only once the
// daemon has collected the leader, and nothing signals it after that.
TEST(StopAfterTheGroupEmptied, LeavesAGroupUnderTheSameNumberAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "choosing a pid number needs privilege";
    struct Case {
        Mode mode;
        int sig; // 0: a "fence"
    };
    const Case cases[] = {{Mode::Pipe, SIGSEGV}, {Mode::Pipe, SIGTERM}, {Mode::Pipe, 0},
                          {Mode::Pty, SIGSEGV},  {Mode::Pty, SIGTERM},  {Mode::Pty, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + ", " +
                     (c.sig ? platform::signals::signal_name(c.sig) : "fence"));
        auto d = start_daemon();
        ASSERT_TRUE(d);
        MarkedAgents agent{fresh_mark()};
        MarkedAgents other{fresh_mark()};
        auto owner = become_owner(*d);
        ASSERT_TRUE(owner);
        auto spawned =
            spawn_marked(*owner, c.mode, {"/bin/sh", "-c", "sleep 1000 & exit 0"}, agent.entry);
        ASSERT_TRUE(spawned);
        const auto leader = static_cast<int32_t>(agent_pid(*spawned));
        ASSERT_TRUE(exit_announced(*d)) << "the agent's exit was not announced";
        // Emptied (a PTY agent's exit has done so already); the number is
        // free once the daemon has collected the leader, and is handed on
        // at once.
        kill_marked(agent.entry);
        ASSERT_TRUE(wait_until([&] { return ::kill(-leader, 0) != 0 && errno == ESRCH; }));

        const pid_t reused = spawn_group_with_pid(leader, "sleep 1000 & exit 0", other.entry);
        if (reused < 0) GTEST_SKIP() << "could not start a process under a chosen pid";
        int status = 0;
        ASSERT_EQ(::waitpid(reused, &status, 0), reused);
        ASSERT_TRUE(wait_until([&] { return group_members(reused).size() == 1; }));
        const int32_t member = group_members(reused)[0];

        if (c.sig != 0)
            ASSERT_EQ(::kill(d->pid(), c.sig), 0);
        else
            ASSERT_TRUE(owner->send_line(R"({"t":"fence"})"));
        auto ended = d->wait_exit(60s);
        ASSERT_TRUE(ended) << "the daemon did not end";
        EXPECT_EQ(describe(*ended), "exit " + std::to_string(c.sig ? 128 + c.sig : 0));
        EXPECT_TRUE(untouched(member)) << "a process the daemon never started was signalled";
    }
}

namespace {

// Whether a process of the agent marked `mark` shows its first thread
// ended while others run on.
bool first_thread_ended(const std::string &mark) {
    for (int32_t pid : processes_with_env(mark))
        if (auto st = platform::proc::read_stat(pid); st && st->zombie()) return true;
    return false;
}

} // namespace

// A program whose first thread has ended while its other threads work on
// (a server that leaves main through pthread_exit) still runs: as a member
// the agent's leader left, or as the agent itself, in either mode, the
// daemon neither collects the leader nor ends a stop's wait while it runs.
// Every stop ends it, and a terminal agent's exit does.
TEST(StopWithAFirstThreadEnded, LeavesNothingRunning) {
    enum class By { Term, Fence, Segv, Detached, TermTwice, Exit };
    struct Case {
        const char *name;
        Mode mode;
        std::string script;
        bool exit_first; // the leader ends, and its exit is announced, first
        By by;
        const char *exit;
    };
    const std::string program = "'" + test_support::first_thread_ends_path() + "'";
    const std::string member = program + " & exit 0";
    const std::string agent = "exec " + program + " ign";
    const std::string beside_leader = program + " ign & exec sleep 1000";
    // A terminal agent's exit ends its group a grace period later: its
    // leader leaves on a line of input, given once the program's first
    // thread is seen to have ended, which a loaded machine may delay past
    // any time chosen in advance.
    const std::string pty_member = program + " ign & read _; exit 0";
    const Case cases[] = {
        {"pipe, a member, SIGTERM", Mode::Pipe, member, true, By::Term, "exit 143"},
        {"pipe, a member, fence", Mode::Pipe, member, true, By::Fence, "exit 0"},
        {"pipe, a member, SIGSEGV", Mode::Pipe, member, true, By::Segv, "exit 139"},
        {"pipe, a member, a second SIGTERM", Mode::Pipe, member, true, By::TermTwice, "exit 143"},
        {"pipe, a member, the detached lifetime", Mode::Pipe, member, true, By::Detached, "exit 0"},
        {"pipe, the agent, SIGTERM", Mode::Pipe, agent, false, By::Term, "exit 143"},
        {"pipe, the agent, fence", Mode::Pipe, agent, false, By::Fence, "exit 0"},
        {"pipe, beside the leader, SIGTERM", Mode::Pipe, beside_leader, false, By::Term,
         "exit 143"},
        {"pipe, beside the leader, fence", Mode::Pipe, beside_leader, false, By::Fence, "exit 0"},
        {"pty, a member, the exit", Mode::Pty, pty_member, true, By::Exit, nullptr},
        {"pty, the agent, fence", Mode::Pty, agent, false, By::Fence, "exit 0"},
        {"pty, beside the leader, SIGTERM", Mode::Pty, beside_leader, false, By::Term, "exit 143"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonOptions options;
        options.env = {{"VELMAR_DORVANE_RX_DRAIN_STALL_MS", "100"}};
        // Long enough for the owner to arrive on a loaded machine: the
        // lifetime runs from the start until an owner is there.
        if (c.by == By::Detached) options.extra_args = {"--max-detached-ms", "2000"};
        auto session = start_marked(std::move(options), c.mode, c.script);
        ASSERT_NE(session.leader, 0);
        auto &d = session.daemon;
        auto &owner = session.owner;
        const auto &marked = session.agent;
        ASSERT_TRUE(wait_until([&] { return first_thread_ended(marked.entry); }))
            << "the program's first thread did not end";
        if (c.by == By::Exit) {
            ASSERT_TRUE(owner->send_line(R"({"t":"pty_input","b64":"Z28K"})"));
        }
        if (c.exit_first) {
            ASSERT_TRUE(exit_announced(*d)) << "the agent's exit was not announced";
        }
        if (c.by == By::Exit) {
            // Its exit ends what a terminal agent's leader left.
            expect_marked_gone(marked.entry);
            ASSERT_TRUE(owner->send_line(R"({"t":"fence"})"));
            auto status = d->wait_exit(60s);
            ASSERT_TRUE(status);
            EXPECT_EQ(describe(*status), "exit 0");
            continue;
        }
        // The leader is held while the program runs (a pipe agent's is
        // looked at every second): a stop still finds it there.
        EXPECT_FALSE(processes_with_env(marked.entry).empty());

        switch (c.by) {
        case By::Term:
            ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
            break;
        case By::TermTwice:
            ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
            ASSERT_TRUE(d->wait_for_stderr(stop_line(SIGTERM, "SIGTERM"))) << d->stderr_text();
            ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
            break;
        case By::Segv:
            ASSERT_EQ(::kill(d->pid(), SIGSEGV), 0);
            break;
        case By::Fence:
            if (!c.exit_first && c.mode == Mode::Pipe) {
                // Attached, so that the exit reaches this connection live.
                ASSERT_TRUE(owner->send_line(R"({"t":"attach","fromRx":0,"fromTx":0})"));
                for (auto frame = owner->recv_json(); frame && tag_of(*frame) != "live";)
                    frame = owner->recv_json();
            }
            ASSERT_TRUE(owner->send_line(R"({"t":"fence"})"));
            if (!c.exit_first && c.mode == Mode::Pipe) {
                // The agent's exit comes before the fence's answer.
                std::string seen;
                bool exit_frame = false;
                while (auto frame = owner->recv_json()) {
                    seen += tag_of(*frame) + " ";
                    if (tag_of(*frame) == "exit") exit_frame = true;
                    if (tag_of(*frame) == "fenced") break;
                }
                EXPECT_TRUE(exit_frame) << "frames: " << seen;
            }
            break;
        case By::Detached:
            owner.reset();
            break;
        case By::Exit:
            break;
        }
        expect_ends_leaving_no_agent(*d, c.exit, marked.entry);
    }
}

namespace {} // namespace

// A daemon that is the init of its pid namespace (the entry point of a
// container without an init of its own) inherits its agent's orphans and
// never collects them. Members that have ended are no members, nor is the
// leader's zombie: they hold up no stop, and a stop of a group that
// ignores SIGTERM takes one grace period, not two. That holds as well
// where the namespace has no /proc of its own and sees its parent's. (A
// PTY agent's launcher refuses a parent whose pid is 1, so such a daemon
// hosts pipe agents only.)
TEST(StopAsInitOfItsPidNamespace, WaitsOnlyForMembersThatRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs privilege";
    std::vector<std::string> probe = kOwnPidNamespace;
    probe.push_back("/bin/true");
    if (!test_support::runs_cleanly(probe))
        GTEST_SKIP() << "no pid namespace of its own can be made here";
    // The same namespace with the /proc of the namespace it was made in.
    std::vector<std::string> parents_proc = kOwnPidNamespace;
    std::erase(parents_proc, "--mount-proc");
    // A stop that waited for what has ended would take a grace period
    // more: the bounds are those grace periods (a quiet machine stops in a
    // few tens of milliseconds, and in one grace period where a member
    // ignores SIGTERM). Such a daemon overruns the bound in every round; a
    // machine loaded enough to hold a correct one past it seldom does so
    // three rounds running, so a case is run again when it overran, up to
    // three rounds, and fails only where none kept within the bound.
    constexpr auto kGrace = containment::kKillGrace;
    struct Case {
        const char *name;
        const char *script;
        bool member_ends;
        bool by_fence;
        std::chrono::milliseconds within;
    };
    const Case cases[] = {
        {"no member, SIGTERM", "exit 0", true, false, kGrace},
        {"no member, fence", "exit 0", true, true, kGrace},
        {"a member that has ended, SIGTERM", "sleep 0.2 & exit 0", true, false, kGrace},
        {"a member that has ended, fence", "sleep 0.2 & exit 0", true, true, kGrace},
        {"a member that ignores SIGTERM, fence", "trap '' TERM; sleep 1000 & exit 0", false, true,
         2 * kGrace},
        {"a member that ignores SIGTERM, SIGTERM", "trap '' TERM; sleep 1000 & exit 0", false,
         false, 2 * kGrace},
    };
    for (const bool own_proc : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (own_proc ? "" : ", the parent's /proc"));
            std::string overruns;
            bool kept = false;
            for (int round = 0; round < 3 && !kept; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                DaemonOptions options;
                options.launch_through = own_proc ? kOwnPidNamespace : parents_proc;
                auto d = start_daemon(std::move(options));
                ASSERT_TRUE(d);
                MarkedAgents agent{fresh_mark()};
                // The daemon, as this namespace sees it: the one child of unshare.
                ASSERT_TRUE(
                    wait_until([&] { return test_support::children_of(d->pid()).size() == 1; }));
                const pid_t daemon = test_support::children_of(d->pid())[0];
                // Collected by unshare, not by this test: held from here on.
                const auto daemon_held = test_support::HeldProcess::of_lineage(daemon);
                auto owner = become_owner(*d);
                ASSERT_TRUE(owner);
                auto spawned =
                    spawn_marked(*owner, Mode::Pipe, {"/bin/sh", "-c", c.script}, agent.entry);
                ASSERT_TRUE(spawned);
                ASSERT_TRUE(exit_announced(*d));
                if (c.member_ends) {
                    // Every process of the agent has ended; the zombies stay.
                    ASSERT_TRUE(
                        wait_until([&] { return processes_with_env(agent.entry).empty(); }));
                } else {
                    ASSERT_EQ(processes_with_env(agent.entry).size(), 1u);
                }

                const auto begin = std::chrono::steady_clock::now();
                if (c.by_fence)
                    ASSERT_TRUE(owner->send_line(R"({"t":"fence"})"));
                else
                    ASSERT_TRUE(daemon_held.signal(SIGTERM));
                auto status = d->wait_exit(60s);
                const auto took = std::chrono::steady_clock::now() - begin;
                ASSERT_TRUE(status) << "the daemon did not end";
                EXPECT_EQ(describe(*status), c.by_fence ? "exit 0" : "exit 143");
                if (took < c.within)
                    kept = true;
                else
                    overruns +=
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                        " ms ";
                expect_marked_gone(agent.entry);
            }
            EXPECT_TRUE(kept) << "every stop took " << c.within.count()
                              << " ms or longer: " << overruns;
        }
    }
}

// A pipe agent fills its user's process limit with background jobs and
// exits. Nothing on the way from its exit to the notice needs a new
// thread: the daemon lives on, tells its owner of the exit, and a SIGTERM
// then stops every member.
TEST(StopAfterTheProcessLimitFilled, TheAgentsExitLeavesTheDaemonRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the daemon as another user needs privilege";
    // Whoever runs the daemon must reach its program.
    if (auto why = test_support::closed_to_other_users()) GTEST_SKIP() << *why;
    // A user of its own, so that nothing else counts against its limit.
    const uid_t user = 200000 + static_cast<uid_t>(::getpid() % 100000);
    DaemonOptions options;
    options.owner = user;
    options.launch_through = test_support::as_user_under_process_limit(user, 60);
    auto d = start_daemon(std::move(options));
    ASSERT_TRUE(d);
    MarkedAgents agent{fresh_mark()};
    auto owner = become_owner(*d);
    ASSERT_TRUE(owner);
    // It starts its jobs once told to, when the daemon's threads for it
    // are all there.
    auto spawned = spawn_marked(
        *owner, Mode::Pipe,
        {"/bin/sh", "-c",
         "read go; i=0; while [ $i -lt 100 ]; do sleep 1000 & i=$((i+1)); done; exit 0"},
        agent.entry);
    ASSERT_TRUE(spawned);
    // Attached, so that the notice reaches this connection live.
    ASSERT_TRUE(owner->send_line(R"({"t":"attach","fromRx":0,"fromTx":0})"));
    for (auto frame = owner->recv_json(); frame && tag_of(*frame) != "live";)
        frame = owner->recv_json();
    ASSERT_TRUE(
        owner->send_line(R"({"t":"send","line":"{\"jsonrpc\":\"2.0\",\"method\":\"go\"}"})"));
    bool announced = false;
    std::string seen;
    while (auto frame = owner->recv_json()) {
        seen += json::serialize(*frame) + "\n";
        if (tag_of(*frame) == "exit") {
            announced = true;
            break;
        }
    }
    ASSERT_TRUE(announced) << "the exit was not announced: " << seen << d->stderr_text();
    EXPECT_TRUE(d->running()) << d->stderr_text();
    EXPECT_GT(processes_with_env(agent.entry).size(), 10u) << "the agent filled no limit";

    // Through the fixture's descriptor: the look above collects a daemon
    // that has ended.
    ASSERT_TRUE(d->signal(SIGTERM));
    expect_ends_leaving_no_agent(*d, "exit 143", agent.entry);
    EXPECT_EQ(d->stderr_text().find("panic"), std::string::npos) << d->stderr_text();
}

namespace {

// A session state of this process with the spawner thread serving it, as
// the daemon has them: the stop itself can then be run and looked at after
// it returns, with the process that would have exited still here.
struct InProcessSession {
    InProcessSession() {
        auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
        EXPECT_TRUE(log);
        shared = std::make_shared<server::SharedState>(server::State(std::move(*log)));
        shared->state.log_dir = tmp.path();
        shared->state.socket_path = tmp.path() + "/sock";
        auto [tx, rx] = queue::bounded<server::SpawnRequest>(server::kSpawnQueueCapacity);
        spawns.emplace(std::move(tx));
        spawner =
            std::thread([rx = std::move(rx)]() mutable { server::spawner_thread(std::move(rx)); });
    }
    ~InProcessSession() {
        spawns.reset();
        spawner.join();
    }

    // Asks for the spawn of `spec` as a connection does.
    void request(const proto::SpawnSpec &spec) {
        server::OutboundSender sender = reply_tx.clone();
        proto::ClientFrame::Spawn spawn{spec, std::nullopt};
        ASSERT_TRUE(server::request_spawn(shared, *spawns, sender, spawn));
    }
    // The next reply's tag, or "" when none came.
    std::string reply_tag() {
        auto got = replies.recv_timeout(30s);
        if (got.status != queue::RecvStatus::Received) return "";
        const auto *frame = std::get_if<server::Outbound::Frame>(&got.value->item);
        if (!frame) return "";
        if (const auto *failed = std::get_if<proto::ServerFrame::SpawnFailed>(&frame->frame.value))
            return "spawnfailed: " + failed->message;
        return std::holds_alternative<proto::ServerFrame::Spawned>(frame->frame.value) ? "spawned"
                                                                                       : "other";
    }

    test_support::TempDir tmp{"vd-stop-spawn"};
    server::StateRef shared;
    std::optional<server::SpawnSender> spawns;
    std::thread spawner;
    std::pair<server::OutboundSender, server::OutboundReceiver> channel =
        queue::bounded<server::Outbound>(16);
    server::OutboundSender &reply_tx = channel.first;
    server::OutboundReceiver &replies = channel.second;
};

proto::SpawnSpec marked_spec(Mode mode, const std::string &mark) {
    proto::SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", "trap '' HUP; sleep 1000 & exec sleep 1000"};
    const auto eq = mark.find('=');
    spec.env = {{"PATH", "/usr/bin:/bin"}, {mark.substr(0, eq), mark.substr(eq + 1)}};
    spec.cwd = "/";
    spec.mode = mode == Mode::Pipe ? proto::SpawnMode::Acp : proto::SpawnMode::Pty;
    return spec;
}

} // namespace

// The stop begins while a spawn is in flight: when it returns, whatever the
// spawn started has been stopped, in either mode, and a spawn asked for
// after that is refused.
TEST(StopDuringSpawnInProcess, StopsWhatTheSpawnStartedAndStartsNothingMore) {
    for (const Mode mode : {Mode::Pipe, Mode::Pty}) {
        SCOPED_TRACE(mode_name(mode));
        InProcessSession session;
        MarkedAgents agent{fresh_mark()};
        ASSERT_NO_FATAL_FAILURE(session.request(marked_spec(mode, agent.entry)));
        server::fence_agent_and_flush(session.shared);
        // Stopped already, not merely on its way out with the process.
        EXPECT_EQ(processes_with_env(agent.entry), std::vector<int32_t>{});
        const std::string first = session.reply_tag();
        EXPECT_TRUE(first == "spawned" || first == "spawnfailed: dorvane is stopping") << first;

        MarkedAgents later{fresh_mark()};
        ASSERT_NO_FATAL_FAILURE(session.request(marked_spec(mode, later.entry)));
        EXPECT_EQ(session.reply_tag(), "spawnfailed: dorvane is stopping");
        EXPECT_EQ(processes_with_env(later.entry), std::vector<int32_t>{});
    }
}

namespace {

// A stdin writer whose report of the line it cut short cannot be written,
// standard error being full: it closed the agent's input at once, and its
// report then waits. It notes whether the agent had exited by the time a
// stop first waited for that report.
class ReportStuckOnStderr final : public server::AgentStdin {
  public:
    ReportStuckOnStderr(pid_t agent, const std::atomic<bool> &exit_seen)
        : agent_(agent), exit_seen_(exit_seen) {}
    std::optional<error::Error> stopped() const override { return error::Error::from_errno(EPIPE); }
    error::Result<server::StdinHanded> push(server::StdinLine &) override {
        return error::Error::from_errno(EPIPE);
    }
    std::deque<server::StdinLine> stop(const error::Error &) override { return {}; }
    Unbegun drop_unbegun() override { return {}; }
    uint64_t drops() const override { return 0; }
    bool wait_input_closed(std::chrono::milliseconds) override { return true; }
    bool wait_writer_done(std::chrono::milliseconds) override {
        if (!waited) exited_when_waited = exit_seen_.load() || ended_uncollected();
        waited = true;
        return true;
    }

    bool waited = false;
    bool exited_when_waited = false;

  private:
    // Whether the agent has ended, its exit not yet collected: the stop
    // may see its end before the exit watcher does.
    bool ended_uncollected() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(agent_), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == agent_;
    }

    pid_t agent_;
    const std::atomic<bool> &exit_seen_;
};

} // namespace

// A pipe agent's stop signals the agent's group as soon as its input is
// closed, before it waits for the stdin writer's report of a line it cut
// short: that report may be waiting on a full standard error.
TEST(StopWithAReportPending, SignalsTheAgentBeforeWaitingForTheReport) {
    InProcessSession session;
    MarkedAgents agent{fresh_mark()};
    const pid_t pid = spawn_group("exec sleep 1000", agent.entry);
    ASSERT_GT(pid, 0);
    std::atomic<bool> exit_seen{false};
    auto writer = std::make_shared<ReportStuckOnStderr>(pid, exit_seen);
    auto collected = std::make_shared<containment::CollectedFlag>();
    {
        std::scoped_lock lock(session.shared->mutex);
        server::PipeAgent record;
        record.identity = {static_cast<uint32_t>(pid),
                           *containment::process_start_identity_pid(static_cast<uint32_t>(pid))};
        record.stdin_handle = writer;
        record.collected = collected;
        session.shared->state.pipe_agent = std::move(record);
    }
    // The agent's exit watcher, as far as a stop looks at it.
    std::thread watcher([&] {
        ASSERT_TRUE(child::wait_exit_seen(pid));
        // Before the collection: until then the exit can be seen without it.
        exit_seen = true;
        int status = 0;
        (void)collected->collect([&] { return ::waitpid(pid, &status, 0) == pid; });
        std::scoped_lock lock(session.shared->mutex);
        session.shared->state.pipe_agent->exit = child::exit_from_status(status);
        session.shared->state.pipe_agent->exit_announced = true;
    });

    child::fence(session.shared);
    watcher.join();
    EXPECT_TRUE(writer->waited);
    EXPECT_TRUE(writer->exited_when_waited) << "the stop waited for the report before the kill";
}

} // namespace stop_agent_test
