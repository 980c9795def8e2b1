#pragma once
// Signal plumbing for the fatal paths: the alternate stack that lets a
// handler run after a stack overflow, and the raw handler installation.

#include "base/error.h"

#include <spawn.h>

namespace platform::signals {

// Gives the calling thread an alternate signal stack unless it already has
// one; the stack is released when the thread ends. A SIGSEGV from a stack
// overflow can only be handled on such a stack, so every long-lived thread
// of the daemon should call this once.
[[nodiscard]] error::Status ensure_alternate_stack();

using Handler = void (*)(int);

// Installs `handler` for `sig` with SA_ONSTACK | SA_RESETHAND and a mask
// of exactly `mask_signals` (so none of them interrupts the handler).
[[nodiscard]] error::Status install_fatal_handler(int sig, Handler handler, const int *mask_signals,
                                                  int mask_count);

// Gives SIGCHLD its default disposition. Ignored, the kernel would reap
// every child itself and its exit status could never be collected.
void reset_child_signal();

// Makes a child spawned with `attr` start as from a shell: SIGPIPE (which
// this process ignores) back at its default disposition and no signal
// blocked. 0, or the error number of the first call that failed.
int set_spawn_signal_defaults(posix_spawnattr_t &attr);

// Writes all of `len` bytes of `data` to `fd` with raw write calls;
// async-signal-safe. Errors are ignored.
void write_raw(int fd, const char *data, unsigned long len) noexcept;

} // namespace platform::signals
