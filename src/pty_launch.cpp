// This build has no PTY containment launcher: it fails before starting
// anything, with the launcher's own failure line.
#include "pty_launch.h"

#include "diag.h"

namespace pty_launch {

int run(std::span<char *const>) {
    diag::line("PTY containment launcher failed: this build has no PTY containment launcher\n");
    return 1;
}

} // namespace pty_launch
