// Runs a command with every signal that can be blocked blocked, as a
// program that takes its signals through sigwait or a signalfd hands its
// mask on to what it starts without resetting it.
//   vd_signals_blocked <program> [arguments...]
#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("usage: vd_signals_blocked <program> [arguments...]\n", stderr);
        return 2;
    }
    sigset_t all;
    sigfillset(&all);
    if (::sigprocmask(SIG_BLOCK, &all, nullptr) != 0) return 125;
    ::execv(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
