// Which signals the daemon catches: every signal whose default action would
// end a process, and so end the daemon with its agent left running, is an
// ending signal, a crash signal, or one that the daemon ignores or turns
// into a failed call (SIGPIPE, SIGXFSZ); SIGKILL alone cannot be caught.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace signals_test {

namespace {

// Whether a process that leaves `sig` at its default action is ended by it
// (not stopped, not left alone).
bool default_ends_process(int sig) {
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
    EXPECT_GT(pid, 0);
    if (pid <= 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0)
        if (errno != EINTR) return false;
    if (WIFSTOPPED(status)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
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

} // namespace

} // namespace signals_test
