// Entry point of velmar-dorvane: chooses the role from the environment and
// the first argument, then runs it.
#include "panic.h"

#include <csignal>
#include <cstdio>

int main(int, char **) {
    std::signal(SIGPIPE, SIG_IGN);
    panic::install_terminate_handler();
    std::fputs("velmar-dorvane: the daemon is not built yet\n", stderr);
    return 1;
}
