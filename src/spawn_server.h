#pragma once
// The spawn-server role ("--spawn-server"): runs child processes for a
// parent over a binary protocol on its standard streams.

namespace spawn_server {

// Returns the exit status.
int run();

} // namespace spawn_server
