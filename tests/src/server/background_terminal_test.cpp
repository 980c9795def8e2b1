// A daemon started in the background of its controlling terminal, as a
// shell with job control starts a command with "&" after "stty tostop":
// its lines reach the terminal instead of stopping it, SIGTERM ends it with
// its agent, and its agent gets SIGTTOU as the daemon was started with it,
// not as the daemon keeps it for itself.

#include "base/diag.h"
#include "pty_test_util.h"
#include "support/daemon.h"
#include "support/helper_process.h"
#include "support/process_group.h"
#include "support/threads.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <vector>

namespace background_terminal_test {

namespace {

using namespace pty_test;
using test_support::describe;
using test_support::group_members;
using test_support::ignores_signal;
using test_support::TempDir;
using test_support::wait_until;

enum class Mode { Pipe, Pty };

// What the session leader writes to the test: the daemon's pid first, then
// this byte each time the daemon stops.
constexpr char kStopped = 'T';

// The session leader's part, as a shell with job control plays it: a
// session of its own whose controlling terminal is `slave`, with `tostop`
// set and the leader's group in the foreground; the daemon in a group of
// its own, in the background, with the terminal as its standard error.
// The leader waits for the daemon and ends with its status (128 + the
// signal when a signal ended it). Runs in a child of this multi-threaded
// process, so only async-signal-safe calls.
[[noreturn]] void lead_session(const char *slave, bool ttou_ignored, int null_fd, int ready_fd,
                               int report_fd, char *const *argv, char *const *envp) noexcept {
    if (::setsid() < 0) ::_exit(120);
    // Opened by a session leader without O_NOCTTY: its controlling terminal.
    const int tty = ::open(slave, O_RDWR | O_CLOEXEC);
    if (tty < 0) ::_exit(121);
    termios tio{};
    if (::tcgetattr(tty, &tio) != 0) ::_exit(122);
    tio.c_lflag |= TOSTOP;
    if (::tcsetattr(tty, TCSANOW, &tio) != 0) ::_exit(122);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::setpgid(0, 0);
        struct sigaction sa {};
        sa.sa_handler = ttou_ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTTOU, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(null_fd, 0);
        ::dup2(ready_fd, 1);
        ::dup2(tty, 2);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    if (daemon < 0) ::_exit(123);
    // In its own group whichever of the two runs first.
    ::setpgid(daemon, daemon);
    if (::write(report_fd, &daemon, sizeof daemon) != sizeof daemon) ::_exit(124);
    for (;;) {
        int status = 0;
        if (::waitpid(daemon, &status, WUNTRACED) < 0) {
            if (errno == EINTR) continue;
            ::_exit(125);
        }
        if (WIFSTOPPED(status)) {
            (void)!::write(report_fd, &kStopped, 1);
            continue;
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

// Reads one byte from `fd` within `timeout`; none on timeout or end.
std::optional<char> read_byte(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    return c;
}

// The daemon in the background of a terminal of the test's own, and the
// session leader that started it. Whatever the test's outcome, neither
// they nor the agent's group outlive it.
struct Background {
    TempDir dir{"vd-background"};
    std::string socket_path = dir / "dorvane.sock";
    std::string token = "test-token";
    int master = -1;
    int ready = -1;   // the daemon's standard output
    int reports = -1; // from the leader
    pid_t leader = -1;
    pid_t daemon = -1;
    int32_t agent = 0;
    // The daemon and the agent's group, held from the moment their numbers
    // are learnt: the leader collects the daemon and the daemon the agent,
    // each as soon as it ends, so their numbers are not the test's to
    // signal.
    test_support::HeldProcess daemon_held;
    test_support::HeldGroup agent_group;
    std::string seen; // what the terminal showed so far
    int stops = 0;    // reported by the leader and read so far
    // The leader's end once collected: the daemon's, as the leader ends
    // with the daemon's status.
    std::optional<test_support::ExitStatus> ended;

    Background() = default;
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background() {
        (void)daemon_held.signal(SIGKILL);
        (void)agent_group.signal(SIGKILL);
        // The leader is this test's own child, which nothing but
        // collect_leader and the wait here collects: its number is held.
        if (leader > 1 && !test_support::wait_child(leader, 30s)) {
            ::kill(leader, SIGKILL);
            (void)test_support::wait_child(leader, 30s);
        }
        for (int fd : {master, ready, reports})
            if (fd >= 0) ::close(fd);
    }

    // Collects the leader once it has ended, within `timeout`.
    bool collect_leader(std::chrono::milliseconds timeout) {
        if (leader <= 1) return ended.has_value();
        ended = test_support::wait_child(leader, timeout);
        if (!ended) return false;
        leader = -1;
        daemon = -1;
        return true;
    }

    // Reads what the leader reported since the last look; the stops it
    // reported so far.
    int stops_reported() {
        if (reports < 0) return stops;
        const std::string reported = test_support::read_waiting(reports);
        stops += static_cast<int>(std::count(reported.begin(), reported.end(), kStopped));
        return stops;
    }

    // For a test that waited in vain or saw the wrong thing: the state of
    // every thread of the daemon, of its children and of the agent's group,
    // whether the leader saw the daemon stop or end (and how), and all the
    // terminal showed, where the daemon's lines and its sanitizer's reports
    // go.
    std::string state() {
        std::string out;
        std::vector<int32_t> shown;
        auto threads_of = [&out, &shown](pid_t pid) {
            if (std::find(shown.begin(), shown.end(), pid) != shown.end()) return;
            shown.push_back(pid);
            out += "\n" + std::to_string(pid) + ":\n" + test_support::thread_waits(pid);
        };
        (void)collect_leader(0ms);
        if (daemon > 1) {
            threads_of(daemon);
            for (int32_t child : test_support::children_of(daemon))
                threads_of(child);
        }
        if (agent > 1)
            for (int32_t member : group_members(agent))
                threads_of(member);
        out += "\nstops reported: " + std::to_string(stops_reported());
        out += "\nleader: " + (ended ? "ended, " + describe(*ended) : "running");
        if (master >= 0) seen += test_support::read_waiting(master);
        out += "\nterminal shows: " + seen;
        return out;
    }

    // Waits until the terminal has shown `needle`, reading it as it comes.
    bool terminal_shows(std::string_view needle) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        char buf[4096];
        while (seen.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
};

// Starts the daemon (with its start-up trace, so that it writes lines
// before it is ready) and waits for its readiness line; fails at once if
// the daemon stops instead.
void start(Background &b, bool ttou_ignored) {
    b.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(b.master, 0);
    ASSERT_EQ(::grantpt(b.master), 0);
    ASSERT_EQ(::unlockpt(b.master), 0);
    char slave[64];
    ASSERT_EQ(::ptsname_r(b.master, slave, sizeof slave), 0);

    const std::string log_dir = b.dir / "log";
    std::filesystem::create_directories(log_dir);
    std::vector<std::string> args = {test_support::executable_path(),
                                     "--socket",
                                     b.socket_path,
                                     "--log-dir",
                                     log_dir,
                                     "--ready-stdout",
                                     "--no-mcp"};
    std::vector<std::string> env = test_support::child_environment(
        {{"VELMAR_DORVANE_TOKEN", b.token}, {std::string(diag::kStartupTraceVar), "1"}});
    auto argv = test_support::pointers(args);
    auto envp = test_support::pointers(env);

    int ready[2], reports[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    b.ready = ready[0];
    b.reports = reports[0];
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    b.leader = ::fork();
    if (b.leader == 0)
        lead_session(slave, ttou_ignored, null_fd, ready[1], reports[1], argv.data(), envp.data());
    ::close(null_fd);
    ::close(ready[1]);
    ::close(reports[1]);
    ASSERT_GT(b.leader, 0);

    pollfd p{b.reports, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the leader never started the daemon" << b.state();
    ASSERT_EQ(::read(b.reports, &b.daemon, sizeof b.daemon), static_cast<ssize_t>(sizeof b.daemon));
    b.daemon_held = test_support::HeldProcess::of_lineage(b.daemon);

    pollfd both[] = {{b.ready, POLLIN, 0}, {b.reports, POLLIN, 0}};
    ASSERT_GE(::poll(both, 2, 30'000), 1) << "no readiness line" << b.state();
    // A line to the terminal that stopped the daemon shows here, and so
    // does a daemon that ended (or never ran) as the leader ends with it.
    ASSERT_FALSE(both[1].revents) << "the daemon stopped or ended before its readiness line"
                                  << b.state();
    EXPECT_EQ(read_byte(b.ready, 0ms), '\n') << b.state();
    // Its lines went out, not only past it.
    EXPECT_TRUE(b.terminal_shows("dorvane-startup-trace ready")) << b.state();
}

struct Case {
    Mode mode;
    bool ttou_ignored; // as the daemon was started
    bool agent_ignores;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << (c.mode == Mode::Pipe ? "pipe agent" : "PTY agent")
        << (c.ttou_ignored ? ", started with SIGTTOU ignored" : "");
}

const Case kCases[] = {
    {Mode::Pipe, false, false},
    {Mode::Pipe, true, true},
    // A PTY agent starts on a terminal of its own as from a login there,
    // every signal at its default.
    {Mode::Pty, true, false},
};

class BackgroundOfItsTerminal : public ::testing::TestWithParam<Case> {};

TEST_P(BackgroundOfItsTerminal, WritesItsLinesEndsOnSigtermAndHandsOnSigttouAsItFoundIt) {
    const Case &c = GetParam();
    Background b;
    ASSERT_NO_FATAL_FAILURE(start(b, c.ttou_ignored));

    auto owner = ControlClient::connect(b.socket_path);
    ASSERT_TRUE(owner) << b.state();
    auto welcome = owner->hello(b.token);
    ASSERT_TRUE(welcome && tag_of(*welcome) == "welcome") << b.state();
    const std::vector<std::string> argv = {"/bin/sh", "-c", "exec sleep 1000"};
    auto spawned = c.mode == Mode::Pipe ? spawn(*owner, argv) : spawn_pty(*owner, argv);
    ASSERT_TRUE(spawned) << b.state();
    b.agent = static_cast<int32_t>(agent_pid(*spawned));
    b.agent_group = test_support::HeldGroup::of_lineage(b.agent);
    // Its own program, not a launcher or shell before it.
    const std::string comm = "/proc/" + std::to_string(b.agent) + "/comm";
    ASSERT_TRUE(wait_until([&] { return slurp(comm) == "sleep\n"; }))
        << "the agent runs " << slurp(comm) << b.state();
    EXPECT_EQ(ignores_signal(b.agent, SIGTTOU), c.agent_ignores) << b.state();

    ASSERT_TRUE(b.daemon_held.signal(SIGTERM)) << b.state();
    ASSERT_TRUE(b.collect_leader(60s)) << "the daemon did not end" << b.state();
    EXPECT_EQ(describe(*b.ended), "exit " + std::to_string(128 + SIGTERM)) << b.state();
    EXPECT_EQ(b.stops_reported(), 0) << "the daemon was stopped" << b.state();
    EXPECT_TRUE(wait_until([&] { return group_members(b.agent).empty(); }, 20s))
        << "the agent's group outlived the daemon" << b.state();
}

INSTANTIATE_TEST_SUITE_P(Agents, BackgroundOfItsTerminal, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.mode == Mode::Pipe ? "Pipe" : "Pty") +
                                    (info.param.ttou_ignored ? "_StartedIgnoringSigttou" : "");
                         });

} // namespace

} // namespace background_terminal_test
