// Runs a command in a pid namespace of its own under the same number there
// as in the namespace it was started in, with that namespace's /proc left
// in place: the command's own number cannot tell which namespace /proc
// shows. The program's child is the new namespace's init; it collects
// every orphan and ends, with the command's status, once nothing of the
// namespace is left; it dies with its parent, and the namespace with it.
//   vd_same_number_namespace <program> [arguments...]
// Exit 125: no such namespace can be made here.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/sched.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The number to try first: spread by the caller's own, so that programs
// run side by side try different ones.
constexpr pid_t kFirstTried = 20000;
constexpr int kTries = 10000;

[[noreturn]] void run_init(char **command) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t child = -1;
    const pid_t first = kFirstTried + ::getppid() % 5000;
    for (int i = 0; i < kTries && child < 0; ++i) {
        pid_t numbers[2] = {first + i, first + i}; // this namespace's, then the parent's
        struct clone_args args;
        std::memset(&args, 0, sizeof args);
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<uintptr_t>(numbers);
        args.set_tid_size = 2;
        const long r = ::syscall(SYS_clone3, &args, sizeof args);
        if (r == 0) {
            ::execv(command[0], command);
            std::perror(command[0]);
            ::_exit(127);
        }
        if (r > 0)
            child = static_cast<pid_t>(r);
        else if (errno != EEXIST)
            ::_exit(125);
    }
    if (child < 0) ::_exit(125);
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t w = ::wait(&st);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (w == child) status = status_of(st);
    }
    ::_exit(status);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("usage: vd_same_number_namespace <program> [arguments...]\n", stderr);
        return 2;
    }
    if (::unshare(CLONE_NEWPID) != 0) return 125;
    const pid_t init = ::fork();
    if (init < 0) return 125;
    if (init == 0) run_init(argv + 1);
    int st = 0;
    while (::waitpid(init, &st, 0) < 0)
        if (errno != EINTR) ::_exit(125);
    // Without the work an exit does: a process whose children would be
    // born into a namespace whose init has ended can start none, and a
    // sanitizer's leak check at exit needs to.
    ::_exit(status_of(st));
}
