#pragma once
// Signal plumbing for the daemon's ends: the alternate stack that lets a
// handler run after a stack overflow, the raw handler installations, which
// signals would end the process by default, and the pipe through which a
// handler hands a signal to a thread.

#include "base/error.h"
#include "platform/fs.h"

#include <cstdint>
#include <span>
#include <spawn.h>
#include <string>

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

// Installs `handler` for `sig` with SA_RESTART | SA_ONSTACK and a mask of
// `mask_signals`: the handler returns, and the call it interrupted goes on
// where the kernel can restart it.
[[nodiscard]] error::Status install_returning_handler(int sig, Handler handler,
                                                      std::span<const int> mask_signals);

// Whether `sig` is ignored at this moment. Asked before a handler replaces
// the disposition, it tells whether whoever started the process meant the
// signal to be ignored.
[[nodiscard]] bool is_ignored(int sig);

// The signals whose default action ends the process and that a handler can
// catch, apart from the crash signals (SIGABRT, SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP, SIGSYS), SIGPIPE and SIGXFSZ: SIGHUP, SIGINT, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGIO, SIGPWR and the real-time signals the C library leaves to
// programs.
[[nodiscard]] std::span<const int> ending_signals();

// "SIGTERM", "SIGRTMIN+3"; the bare number for a signal without a name.
[[nodiscard]] std::string signal_name(int sig);

// A pipe from a signal handler to the thread that acts on the signal. Both
// ends are close-on-exec; the write end never blocks, so a handler that
// writes to it cannot hang.
struct SignalPipe {
    fs::Fd read;
    fs::Fd write;
};
[[nodiscard]] error::Result<SignalPipe> open_signal_pipe();

// Waits for the next byte on a signal pipe's read end.
[[nodiscard]] error::Result<uint8_t> read_signal_byte(int fd);

// Gives SIGCHLD its default disposition. Ignored, the kernel would reap
// every child itself and its exit status could never be collected.
void reset_child_signal();

// Notes which signals this process found ignored when it started, before
// it changes any disposition of its own: its children get every other
// signal back at its default, real-time signals and the C library's own
// included (restore_own_ignored, set_spawn_signal_defaults), and keep
// ignored what was found ignored (a SIGHUP under nohup). Called first
// thing by the executable's entry; later calls change nothing. Without the
// note, a child gets back at its default every signal this process does
// not ignore at the spawn.
void note_start_dispositions();

// Unblocks `signals` in the calling thread, and so in every thread it
// starts from now on. A program that takes its signals through sigwait or
// a signalfd blocks them and may hand that mask on to what it starts: a
// handler of a signal that stays blocked never runs. Failures are ignored
// (a number that names no signal unblocks nothing).
void unblock(std::span<const int> signals);

// Ignores SIGTTOU from now on. A process in the background of its
// controlling terminal whose `tostop` is set is stopped by SIGTTOU at its
// first write to that terminal, and a stopped daemon acts on nothing, not
// even SIGTERM; with SIGTTOU ignored the write goes through. Remembers
// whether SIGTTOU was at its default disposition, which children get back.
// Called once, early, by the daemon alone.
void ignore_terminal_output_stops();

// Makes a child spawned with `attr` get back at its default every signal
// that this process found at its default (see note_start_dispositions), on
// top of whatever `attr` already resets (POSIX_SPAWN_SETSIGDEF is added to
// its flags), and start with no signal blocked (POSIX_SPAWN_SETSIGMASK).
// The C library's spawn would otherwise hand the child its internal
// signals ignored, the signals this process ignores for itself (SIGPIPE,
// SIGTTOU) as it keeps them, and the spawning thread's mask. 0, or the
// error number of the first call that failed.
int restore_own_ignored(posix_spawnattr_t &attr);

// Makes a child spawned with `attr` start as from a shell: every signal as
// restore_own_ignored gives it, SIGPIPE at its default even when this
// process found it ignored, and no signal blocked. Sets the flags of
// `attr`. 0, or the error number of the first call that failed.
int set_spawn_signal_defaults(posix_spawnattr_t &attr);

// Writes all of `len` bytes of `data` to `fd` with raw write calls;
// async-signal-safe. Errors are ignored.
void write_raw(int fd, const char *data, unsigned long len) noexcept;

// How much of a bounded write its descriptor took.
enum class Taken { None, Part, Whole };

// Writes `len` bytes of `data` to `fd` without ever waiting inside a write
// call: waits at most `first_ms` for `fd` to take the first bytes, and at
// most `whole_ms` (both counted from the call) for all of them. A terminal
// or a pipe is written through a description of its own, opened again
// without blocking; a socket with sends that do not wait; a regular file
// as it is, its writes never wait for a reader. Where none of these works
// (a terminal this process may not open again, a device), a write follows
// poll's word that there is room, and carries no more than that room is
// sure (a pipe) or likely (a terminal) to take. `fd` and the description
// it names keep their flags, so a shell sharing the terminal is left
// alone. A first_ms of 0 is a single attempt: what `fd` takes at once.
// Async-signal-safe.
[[nodiscard]] Taken write_raw_bounded(int fd, const char *data, unsigned long len, int first_ms,
                                      int whole_ms) noexcept;

// Writes the line `line` to standard error as write_raw_bounded does, and
// keeps lines apart there: when the last line written this way was cut
// short (its first bytes taken, its end not), this one begins with "\n",
// on a row of its own, and Whole means that "\n" was taken with it. Whether
// standard error's row is left open is one flag for the whole process, kept
// atomically and stored after every write that took bytes: diagnostic lines
// and a fatal signal's line written from a handler see the same row, even
// while a line waits for the rest of its room. `line_taken`, when given, is
// set to how many bytes of `line` itself were taken. Async-signal-safe.
[[nodiscard]] Taken write_stderr_line(const char *line, unsigned long len, int first_ms,
                                      int whole_ms, unsigned long *line_taken = nullptr) noexcept;

// As write_stderr_line, for the rest of a line cut short whose row is still
// open and still its own (nothing was written to standard error since): no
// "\n" goes before it, and the line is finished where it stopped. `taken`,
// when given, is set to how many of its bytes were taken.
// Async-signal-safe.
[[nodiscard]] Taken write_stderr_rest(const char *rest, unsigned long len, int first_ms,
                                      int whole_ms, unsigned long *taken = nullptr) noexcept;

// As write_raw, but within `budget_ms` in all (write_raw_bounded with that
// budget for both): for lines that must not hold up what comes next (a
// fatal path's last line, any diagnostic) when `fd` is a pipe nobody
// drains or a terminal whose reader stalled. A line for standard error is
// written with write_stderr_line, so that it stands on a row of its own
// after a line cut short. Whether all of `data` was written.
// Async-signal-safe.
bool write_raw_within(int fd, const char *data, unsigned long len, int budget_ms) noexcept;

} // namespace platform::signals
