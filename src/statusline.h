#pragma once
// The status-line forwarder role ("--statusline").

namespace statusline {

// Reads its environment and standard input itself; returns the exit status.
int run();

} // namespace statusline
