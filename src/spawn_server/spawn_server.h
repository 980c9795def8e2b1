#pragma once
// The spawn-server role ("--spawn-server"): starts, feeds, signals and
// watches child processes for the parent that launched it, over a framed
// binary protocol on its standard streams (src/spawn_server/).
// It runs in its own process: the main thread reads requests, one thread
// writes the events, and a pool of workers (workers.h) runs each child's
// supervisor, output streams and stdin writer. A child's record, the event
// queue and the pool each have a mutex of their own, all of them leaves.

namespace spawn_server {

// Serves until standard input ends (0), reading it fails or standard
// output cannot be taken (1), or a protocol error (2). Threads may still be
// running on return: the caller ends the process with _exit.
int run();

// Makes every panic, on any thread, write "spawn server panic: " and its
// message on standard error and abort. run() installs it first.
void install_panic_hook();

} // namespace spawn_server
