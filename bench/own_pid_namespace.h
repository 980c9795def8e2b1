#pragma once
// Moves a benchmark into a pid namespace of its own with a /proc of its own,
// so that other programs' processes neither add to the table it reads nor
// take the numbers it arranges.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench_ns {

// Where it may (root): the caller returns as that namespace's first process
// while the original waits for it and exits as it does. False where it may
// not, the program running on as it is. `program` names it in an error.
inline bool enter_own_pid_namespace(const char *program) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child > 0) {
        int st = 0;
        while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot mount /proc of its own: %s\n", program,
                     std::strerror(errno));
        ::_exit(1);
    }
    return true;
}

} // namespace bench_ns
