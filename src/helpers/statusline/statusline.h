#pragma once
// The status-line forwarder role ("--statusline").
//
// src/helpers/ holds the three small commands the agent's command-line
// interface runs, each in a process of its own: this one, the inbox
// long-poll (inbox_wait/) and the askpass relay (askpass/), with the HTTP
// client the first two share (http.h). None of them touches the daemon's
// state: each takes only locks of its own, and its threads (output copiers
// and a forward here, a relay exchange in the askpass relay) end with it.

namespace statusline {

// Reads its environment and standard input itself; returns the exit status.
int run();

} // namespace statusline
