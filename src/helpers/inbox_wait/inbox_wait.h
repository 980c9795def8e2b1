#pragma once
// The inbox long-poll role ("--inbox-wait").

namespace inbox_wait {

// Reads its environment itself; returns the exit status.
int run();

} // namespace inbox_wait
