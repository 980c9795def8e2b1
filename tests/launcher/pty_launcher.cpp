// The PTY launcher role alone, for the tests that start thousands of
// launchers: the daemon's executable plays the role the same way, but under
// the sanitizers its start (registering and poisoning every global of the
// whole daemon and engine) costs several times this program's.
#include "base/panic.h"
#include "containment/pty_launch_role.h"
#include "platform/signals.h"

#include <csignal>
#include <cstring>
#include <span>

int main(int argc, char **argv) {
    // As the daemon's executable does before it takes the role.
    std::signal(SIGPIPE, SIG_IGN);
    platform::signals::reset_child_signal();
    panic::install_terminate_handler();
    if (argc > 1 && std::strcmp(argv[1], "--pty-launch") == 0)
        return pty_launch::run(std::span<char *const>(argv, static_cast<size_t>(argc)));
    return 2;
}
