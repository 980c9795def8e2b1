// A daemon ended by a signal other than a crash: SIGTERM, SIGINT, SIGHUP or
// another whose default action would end it stops its agent's whole process
// group as a fence does, says which signal ended it and exits with 128 plus
// the signal number, in both modes; a second such signal during that stop
// ends it at once. Standard error never holds the stop up, not even a
// terminal that takes the first bytes of the stop's line and not its end.
// A signal ignored by whoever started the daemon stays ignored, in the
// daemon and in its pipe agent, which gets every other signal at its
// default; a daemon started with its signals blocked ends on them all the
// same; and a frame log write past the file-size limit is a failed write
// (its line, status 1, the agent killed), not a death by SIGXFSZ.

#include "pty_test_util.h"
#include "server/framelog.h"
#include "support/process_group.h"
#include "support/terminal_room.h"
#include "support/threads.h"

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>

namespace signal_end_test {

namespace {

using namespace pty_test;
using test_support::describe;
using test_support::group_members;
using test_support::wait_until;

enum class Mode { Pipe, Pty };

// A shell that leaves a second member in its group and becomes a sleep.
// Both ignore SIGHUP, as a program started under nohup does: the hang-up
// of a terminal whose master closes with the daemon does not end them.
const std::vector<std::string> kAgent = {"/bin/sh", "-c",
                                         "trap '' HUP; sleep 1000 & exec sleep 1000"};

// How long a stopped agent's group may take to go once the daemon ended.
constexpr auto kGroupGone = 20s;

// A daemon with its owner and a running agent. Whatever the test's outcome,
// no process of the agent's group outlives it.
struct Session {
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<ControlClient> owner;
    int32_t agent = 0; // the agent's pid, which is its process group
    // The agent's group, held from the moment its number is learnt: the
    // daemon collects the agent, so the number is not the test's to signal.
    test_support::HeldGroup agent_group;

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        owner.reset();
        daemon.reset();
        (void)agent_group.signal(SIGKILL);
    }

    // Notes the agent the daemon announced, which runs.
    void spawned(const json::object &frame) {
        agent = static_cast<int32_t>(u64(frame.at("processIdentity").at("pid")));
        agent_group = test_support::HeldGroup::of_lineage(agent);
    }
};

// Starts the daemon, becomes its owner and spawns `argv`; sets `agent` and
// waits for the agent's group to hold both of its processes.
void start_session(Session &s, Mode mode, const std::vector<std::string> &argv,
                   DaemonOptions options = {}) {
    options.extra_args.push_back("--no-mcp");
    std::string why;
    s.daemon = Daemon::start(std::move(options), &why);
    ASSERT_TRUE(s.daemon) << why;
    s.owner = become_owner(*s.daemon);
    ASSERT_TRUE(s.owner);
    auto spawned = mode == Mode::Pipe ? spawn(*s.owner, argv) : spawn_pty(*s.owner, argv);
    ASSERT_TRUE(spawned);
    s.spawned(*spawned);
    ASSERT_TRUE(wait_until([&] { return group_members(s.agent).size() == 2; }))
        << "the agent's group never held both of its processes";
}

// Waits for the agent's group to be empty.
void expect_group_gone(int32_t agent) {
    EXPECT_TRUE(wait_until([&] { return group_members(agent).empty(); }, kGroupGone))
        << group_members(agent).size() << " process(es) of the agent's group " << agent
        << " outlived the daemon";
}

// The line the daemon writes when a signal begins its stop.
std::string stop_line(int sig, std::string_view name) {
    return "dorvane: signal " + std::to_string(sig) + " (" + std::string(name) +
           ") received, shutting down\n";
}

// Signals the daemon with `sig` and waits for it to end with 128 + `sig`,
// leaving no process of its agent's group.
void expect_ends_on(Session &s, int sig) {
    // Through the fixture's descriptor: a test may have looked whether the
    // daemon runs, which collects one that has ended.
    ASSERT_TRUE(s.daemon->signal(sig));
    auto status = s.daemon->wait_exit(60s);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(describe(*status), "exit " + std::to_string(128 + sig));
    expect_group_gone(s.agent);
}

struct Case {
    Mode mode;
    int sig;
    const char *name;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << (c.mode == Mode::Pipe ? "pipe agent, " : "PTY agent, ") << c.name;
}

const Case kCases[] = {
    {Mode::Pipe, SIGTERM, "SIGTERM"}, {Mode::Pipe, SIGINT, "SIGINT"},
    {Mode::Pipe, SIGHUP, "SIGHUP"},   {Mode::Pipe, SIGUSR1, "SIGUSR1"},
    {Mode::Pty, SIGTERM, "SIGTERM"},  {Mode::Pty, SIGINT, "SIGINT"},
    {Mode::Pty, SIGHUP, "SIGHUP"},    {Mode::Pty, SIGALRM, "SIGALRM"},
};

class SignalEnd : public ::testing::TestWithParam<Case> {};

TEST_P(SignalEnd, StopsTheAgentGroupSaysWhichSignalAndExitsWithIt) {
    const Case &c = GetParam();
    Session s;
    ASSERT_NO_FATAL_FAILURE(start_session(s, c.mode, kAgent));

    ASSERT_NO_FATAL_FAILURE(expect_ends_on(s, c.sig));
    const std::string err = s.daemon->stderr_text();
    EXPECT_NE(err.find(stop_line(c.sig, c.name)), std::string::npos) << err;
    // Stopped as a fence stops it, not by the immediate kill of a crash.
    EXPECT_EQ(err.find("fatal signal"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(ModesAndSignals, SignalEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.mode == Mode::Pipe ? "Pipe" : "Pty") +
                                    "_" + info.param.name;
                         });

// An agent that ignores SIGTERM holds the stop up for the 2 s before
// SIGKILL; a second signal meanwhile (a second Ctrl-C) kills its group at
// once and ends the daemon with that signal's status.
TEST(SignalEndStop, SecondSignalDuringTheStopEndsAtOnce) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(start_session(
        s, Mode::Pipe, {"/bin/sh", "-c", "trap '' HUP TERM; sleep 1000 & exec sleep 1000"}));

    ASSERT_EQ(::kill(s.daemon->pid(), SIGTERM), 0);
    ASSERT_TRUE(s.daemon->wait_for_stderr(stop_line(SIGTERM, "SIGTERM")))
        << s.daemon->stderr_text();
    ASSERT_EQ(::kill(s.daemon->pid(), SIGINT), 0);
    auto status = s.daemon->wait_exit(60s);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(describe(*status), "exit " + std::to_string(128 + SIGINT));
    EXPECT_NE(s.daemon->stderr_text().find("dorvane: fatal signal 002\n"), std::string::npos)
        << s.daemon->stderr_text();
    expect_group_gone(s.agent);
}

// A standard error that nobody drains (its pipe full, a thread stuck in a
// line) does not keep the stop from stopping the agent and ending the
// daemon; the line that says why is given up on.
TEST(SignalEndStop, FullStandardErrorDoesNotHoldTheStopUp) {
    DaemonOptions options;
    options.stderr_undrained_pipe = true;
    Session s;
    ASSERT_NO_FATAL_FAILURE(start_session(s, Mode::Pipe, kAgent, std::move(options)));
    // Without a forwarder each of these prints a line; they fill the pipe
    // many times over, and the owner's connection thread blocks in one.
    std::string burst;
    for (int i = 0; i < 4'000; ++i)
        burst += R"({"t":"mcp_upstream","port":9})"
                 "\n";
    ASSERT_TRUE(s.owner->send_raw(burst));
    ASSERT_TRUE(wait_until([&] { return s.daemon->stderr_pipe_pending() >= 60'000; }, 30s));

    expect_ends_on(s, SIGTERM);
}

// A pseudo-terminal pair for the test alone: neither end is handed on to
// a process the test starts, and the slave's output the reader never took
// is dropped before its last close, which would otherwise wait for it.
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        for (int fd : {master, slave})
            EXPECT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    }
    ~Terminal() {
        ::tcflush(slave, TCOFLUSH);
        ::close(slave);
        ::close(master);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // What the terminal holds for its reader now, with the "\r" its output
    // processing put before every "\n" left out.
    std::string drain() const {
        std::string out = test_support::read_waiting(master);
        std::erase(out, '\r');
        return out;
    }
};

// Standard error a terminal whose reader stalled with room for 20 bytes:
// it takes the stop's line up to its "\n", which needs two bytes there,
// and refuses the end. The agent's group is signalled as soon as with
// room or with none; waiting for the end held it up for the line's whole
// budget.
TEST(SignalEndStop, ATerminalThatTakesTheLineInPartDoesNotHoldTheStopUp) {
    Terminal terminal;
    DaemonOptions options;
    options.stderr_fd = terminal.slave;
    Session s;
    ASSERT_NO_FATAL_FAILURE(start_session(s, Mode::Pipe, kAgent, std::move(options)));
    ASSERT_EQ(test_support::leave_room(terminal.master, terminal.slave, 20), "");

    const auto members = group_members(s.agent);
    ASSERT_EQ(::kill(s.daemon->pid(), SIGTERM), 0);
    // Its reader never coming back, a wait for the rest of the line before
    // the kill takes the line's whole budget. A wait for standard error
    // seen while no member had been reached is such a wait, however loaded
    // the machine.
    const auto kill = test_support::watch_kill(s.daemon->pid(), members, kGroupGone);
    ASSERT_TRUE(kill.reached) << "the stop's kill did not reach the agent; the daemon's threads:\n"
                              << test_support::thread_waits(s.daemon->pid());
    EXPECT_EQ(kill.waited_before, "") << "the stop waited for standard error before its kill";
    EXPECT_TRUE(test_support::wait_group_ended(s.agent, kGroupGone))
        << "the agent's group outlived the stop";
    auto status = s.daemon->wait_exit(60s);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(describe(*status), "exit " + std::to_string(128 + SIGTERM));
    // The line went out without its end, and nothing came after it.
    std::string line = stop_line(SIGTERM, "SIGTERM");
    line.pop_back();
    EXPECT_TRUE(terminal.drain().ends_with(line));
}

// Started with SIGHUP ignored (nohup, a shell's background job), the daemon
// leaves it ignored and lives on through a hang-up; other signals still end
// it as usual.
TEST(SignalEndInherited, IgnoredHangupStaysIgnored) {
    DaemonOptions options;
    options.launch_through = {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"};
    Session s;
    ASSERT_NO_FATAL_FAILURE(start_session(s, Mode::Pipe, kAgent, std::move(options)));

    // Ignored, a signal is dropped as it is sent: once kill returns it can
    // no longer end the daemon.
    ASSERT_TRUE(test_support::ignores_signal(s.daemon->pid(), SIGHUP));
    ASSERT_EQ(::kill(s.daemon->pid(), SIGHUP), 0);
    auto welcome = probe(*s.daemon);
    ASSERT_TRUE(welcome && tag_of(*welcome) == "welcome");
    EXPECT_TRUE(s.daemon->running());
    EXPECT_EQ(group_members(s.agent).size(), 2u);

    expect_ends_on(s, SIGTERM);
}

// Started with every signal at its default but those a case names, the
// daemon hands them to its pipe agent as it found them: one found ignored
// (SIGHUP under nohup, a real-time signal) stays ignored, and every other
// reaches the agent at its default, SIGPIPE and SIGTTOU (which the daemon
// ignores for itself) and the C library's internal signals included.
TEST(SignalEndInherited, ThePipeAgentGetsTheSignalsAsTheDaemonFoundThem) {
    struct Case {
        const char *name;
        std::vector<int> ignored;
    };
    const Case cases[] = {
        {"none ignored", {}},
        {"SIGHUP ignored, as under nohup", {SIGHUP}},
        {"SIGHUP and a real-time signal ignored", {SIGHUP, SIGRTMAX - 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string traps;
        uint64_t ignored = 0;
        for (const int sig : c.ignored) {
            traps += "trap '' " + std::to_string(sig) + "; ";
            ignored |= uint64_t{1} << (sig - 1);
        }
        DaemonOptions options;
        options.signals_at_default = true;
        options.launch_through = {"/bin/sh", "-c", traps + "exec \"$@\"", "sh"};
        options.extra_args.push_back("--no-mcp");
        Session s;
        std::string why;
        s.daemon = Daemon::start(std::move(options), &why);
        ASSERT_TRUE(s.daemon) << why;
        ASSERT_EQ(test_support::ignored_signals(s.daemon->pid()) & ignored, ignored);
        s.owner = become_owner(*s.daemon);
        ASSERT_TRUE(s.owner);
        auto spawned = spawn(*s.owner, {"/bin/sleep", "1000"});
        ASSERT_TRUE(spawned);
        s.spawned(*spawned);
        const uint64_t agent_ignores = test_support::ignored_signals(s.agent);
        EXPECT_EQ(agent_ignores, ignored) << std::hex << "the agent ignores " << agent_ignores;
    }
}

// Started with every signal blocked, as by a program that takes its own
// signals through sigwait or a signalfd and hands its mask on, the daemon
// still ends on an ending signal as it would otherwise, and on a crash
// signal by its crash path, leaving nothing of its agent.
TEST(SignalEndBlocked, ADaemonStartedWithItsSignalsBlockedStillEndsOnThem) {
    struct BlockedCase {
        Mode mode;
        int sig;
        const char *name;
    };
    const BlockedCase cases[] = {
        {Mode::Pipe, SIGTERM, "SIGTERM"}, {Mode::Pipe, SIGINT, "SIGINT"},
        {Mode::Pipe, SIGSEGV, "SIGSEGV"}, {Mode::Pty, SIGTERM, "SIGTERM"},
        {Mode::Pty, SIGHUP, "SIGHUP"},
    };
    for (const BlockedCase &c : cases) {
        SCOPED_TRACE(std::string(c.mode == Mode::Pipe ? "pipe agent, " : "PTY agent, ") + c.name);
        DaemonOptions options;
        options.signals_at_default = true;
        options.launch_through = {test_support::signals_blocked_path()};
        Session s;
        ASSERT_NO_FATAL_FAILURE(start_session(s, c.mode, kAgent, std::move(options)));
        ASSERT_NO_FATAL_FAILURE(expect_ends_on(s, c.sig));
        const std::string err = s.daemon->stderr_text();
        const std::string said =
            c.sig == SIGSEGV ? "dorvane: fatal signal " : stop_line(c.sig, c.name);
        EXPECT_NE(err.find(said), std::string::npos) << err;
    }
}

// Under a file-size limit of 64 KiB, the "send" whose record would cross it
// fails to be logged: the daemon ends as after any failed frame log write,
// and the log it leaves reopens with exactly the lines that were answered.
TEST(SignalEndFileSize, WritePastTheFileSizeLimitIsAFailedLogWrite) {
    DaemonOptions options;
    options.launch_through = {"/bin/sh", "-c", "ulimit -f 128 && exec \"$@\"", "sh"};
    Session s;
    ASSERT_NO_FATAL_FAILURE(start_session(
        s, Mode::Pipe, {"/bin/sh", "-c", "trap '' HUP; sleep 1000 & exec cat >/dev/null"},
        std::move(options)));

    const std::string line =
        R"({"jsonrpc":"2.0","method":"fill","params":")" + std::string(4000, 'x') + R"("})";
    const std::string send = R"({"t":"send","line":)" + json_quoted(line) + "}";
    uint64_t answered = 0;
    // One line at a time: each "sent" is read before the next line goes, so
    // every line answered is one the log took.
    for (int i = 0; i < 64; ++i) {
        if (!s.owner->send_line(send)) break;
        auto reply = s.owner->recv_json();
        if (!reply) break;
        ASSERT_EQ(tag_of(*reply), "sent") << json::serialize(*reply);
        ++answered;
    }
    auto status = s.daemon->wait_exit(60s);
    ASSERT_TRUE(status) << "the daemon did not end after " << answered << " lines";
    EXPECT_EQ(describe(*status), "exit 1");
    const std::string err = s.daemon->stderr_text();
    EXPECT_NE(err.find("dorvane: frame log write failed, shutting down: "), std::string::npos)
        << err;
    expect_group_gone(s.agent);
    EXPECT_GT(answered, 8u);
    EXPECT_LT(answered, 17u);

    // The record cut at the limit is no frame of the reopened log.
    auto log = framelog::FrameLog::open(s.daemon->log_dir(), 1 << 20, 100ms, 1s);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(log->hwm(framelog::Dir::Tx), answered);
    ASSERT_EQ(log->frames().size(), answered);
    EXPECT_EQ(log->frames().back().line, line);
}

} // namespace

} // namespace signal_end_test
