#pragma once
// Process file descriptors: a handle on one process that stays bound to it
// even after its number is reused, so a signal sent through it can never
// reach a stranger.

#include "base/error.h"
#include "platform/fs.h"

#include <sys/types.h>

namespace platform::pidfd {

// A close-on-exec descriptor for the live process `pid` (ESRCH when there
// is none).
[[nodiscard]] error::Result<fs::Fd> open(pid_t pid);

// Sends `sig` to the process the descriptor names (ESRCH once it has
// exited).
[[nodiscard]] error::Status send_signal(int pidfd, int sig);

} // namespace platform::pidfd
