#pragma once
// The PTY containment launcher role ("--pty-launch").

#include <span>

namespace pty_launch {

// The whole raw argument vector, program name included. Returns only on
// failure, with the exit status; on success the process becomes the
// program.
int run(std::span<char *const> argv);

} // namespace pty_launch
