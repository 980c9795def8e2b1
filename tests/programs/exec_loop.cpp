// Runs itself again and again, each time through an exec of the same
// process, so that at any moment it may be between two programs: the one
// process, with its environment, under one number throughout.
//   vd_exec_loop
#include <cstdio>
#include <unistd.h>

int main(int, char **argv) {
    ::execv("/proc/self/exe", argv);
    std::perror("vd_exec_loop: exec");
    return 127;
}
