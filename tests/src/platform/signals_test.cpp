// Which signals the daemon catches: every signal whose default action would
// end a process, and so end the daemon with its agent left running, is an
// ending signal, a crash signal, or one that the daemon ignores or turns
// into a failed call (SIGPIPE, SIGXFSZ); SIGKILL alone cannot be caught.
// The bounded raw write of the fatal paths and of every diagnostic line:
// what a descriptor takes at once is written, the first bytes and the
// whole are each waited for only as long as asked, and the descriptor's
// description keeps its flags.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace signals_test {

namespace {

// Whether a process that leaves `sig` at its default action is ended by it
// (not stopped, not left alone): 'y' or 'n', from the process's parent.
char probe_default_action(int sig) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // No core files from the signals that dump one.
        ::prctl(PR_SET_DUMPABLE, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(0);
    }
    if (pid < 0) return '?';
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0)
        if (errno != EINTR) return '?';
    if (WIFSTOPPED(status)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 'n';
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == sig ? 'y' : 'n';
}

// As probe_default_action, asked of a grandchild whose parent reports
// through a pipe: the reaper thread that other tests of this program start
// collects every child of this process, and would take the status first.
bool default_ends_process(int sig) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << errno;
        return false;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(fds[0]);
        const char verdict = probe_default_action(sig);
        (void)!::write(fds[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    EXPECT_GT(middle, 0);
    char verdict = '?';
    while (::read(fds[0], &verdict, 1) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    // Collected here or by the reaper; either way it is gone.
    if (middle > 0)
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    EXPECT_NE(verdict, '?') << "no answer for signal " << sig;
    return verdict == 'y';
}

TEST(EndingSignals, EverySignalThatWouldEndTheDaemonIsCaughtOrIgnoredOnPurpose) {
    const auto listed = platform::signals::ending_signals();
    const std::set<int> ending(listed.begin(), listed.end());
    const std::set<int> elsewhere = {SIGKILL, SIGABRT, SIGSEGV, SIGBUS,  SIGILL,
                                     SIGFPE,  SIGTRAP, SIGSYS,  SIGPIPE, SIGXFSZ};
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        // The C library's own, which a program never sees.
        if (sig > SIGSYS && sig < SIGRTMIN) continue;
        const std::string name = platform::signals::signal_name(sig);
        const bool ends = default_ends_process(sig);
        if (ending.count(sig)) {
            EXPECT_TRUE(ends) << name << " is listed, but would not end a process";
        } else if (!elsewhere.count(sig)) {
            EXPECT_FALSE(ends) << name << " would end the daemon without being caught";
        }
    }
}

// A descriptor to write to, and the test's end of it.
struct Ends {
    int writer = -1;
    int reader = -1;
    Ends() = default;
    Ends(const Ends &) = delete;
    Ends &operator=(const Ends &) = delete;
    ~Ends() {
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    }
};

void make_pipe(Ends &ends, int size) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ends.reader = fds[0];
    ends.writer = fds[1];
    if (size > 0) {
        ASSERT_GT(::fcntl(ends.writer, F_SETPIPE_SZ, size), 0);
    }
}

// Writes until even a byte is refused, without touching the flags of the
// writer's description (its pipe opened again, a socket sent to).
void fill(const Ends &ends, bool socket) {
    const int fd = socket ? ends.writer
                          : ::open(("/proc/self/fd/" + std::to_string(ends.writer)).c_str(),
                                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string filler(4096, 'f');
    for (size_t piece = filler.size(); piece > 0;) {
        const ssize_t n = socket ? ::send(fd, filler.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(fd, filler.data(), piece);
        if (n < 0) piece /= 2;
    }
    if (!socket) ::close(fd);
}

using platform::signals::Taken;
using namespace std::chrono_literals;

struct BoundedCase {
    const char *what;
    std::function<void(Ends &)> make;
    size_t len;
    int first_ms;
    int whole_ms;
    Taken taken;
    std::chrono::milliseconds at_least;
};

TEST(SignalSafeBoundedWrite, TakesWhatTheDescriptorTakesAndWaitsOnlyAsLongAsAsked) {
    const BoundedCase cases[] = {
        {"a one-page pipe with room in its last page",
         [](Ends &e) {
             make_pipe(e, 4096);
             ASSERT_EQ(::write(e.writer, std::string(88, 'a').data(), 88), 88);
         },
         88, 0, 0, Taken::Whole, 0ms},
        {"a full pipe, with no wait for the first bytes",
         [](Ends &e) {
             make_pipe(e, 0);
             fill(e, false);
         },
         10, 0, 10'000, Taken::None, 0ms},
        {"a full pipe, waited for",
         [](Ends &e) {
             make_pipe(e, 0);
             fill(e, false);
         },
         10, 200, 10'000, Taken::None, 190ms},
        {"a pipe with a page of room, for twice that",
         [](Ends &e) {
             make_pipe(e, 0);
             fill(e, false);
             char page[4096];
             ASSERT_EQ(::read(e.reader, page, sizeof page), 4096);
         },
         8192, 0, 300, Taken::Part, 290ms},
        {"a pipe whose reader is gone",
         [](Ends &e) {
             make_pipe(e, 0);
             ::close(e.reader);
             e.reader = -1;
         },
         10, 10'000, 10'000, Taken::None, 0ms},
        {"a full socket",
         [](Ends &e) {
             int fds[2];
             ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
             e.reader = fds[0];
             e.writer = fds[1];
             fill(e, true);
         },
         10, 0, 10'000, Taken::None, 0ms},
        {"/dev/null", [](Ends &e) { e.writer = ::open("/dev/null", O_WRONLY | O_CLOEXEC); },
         100'000, 0, 0, Taken::Whole, 0ms},
    };
    for (const BoundedCase &c : cases) {
        SCOPED_TRACE(c.what);
        Ends ends;
        ASSERT_NO_FATAL_FAILURE(c.make(ends));
        ASSERT_GE(ends.writer, 0);
        const int flags = ::fcntl(ends.writer, F_GETFL);
        const std::string data(c.len, 'd');
        const auto start = std::chrono::steady_clock::now();
        const Taken taken = platform::signals::write_raw_bounded(
            ends.writer, data.data(), data.size(), c.first_ms, c.whole_ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(taken, c.taken);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.at_least + 5s);
        EXPECT_EQ(::fcntl(ends.writer, F_GETFL), flags);
    }
}

} // namespace

} // namespace signals_test
