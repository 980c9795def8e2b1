#pragma once
// The "welcome" a client gets after its "hello", and the JSON-RPC id
// high-water marks rebuilt from the frame log at start-up.

#include "server/state.h"

#include <functional>
#include <optional>
#include <string_view>

namespace server {

inline constexpr std::string_view kDorvaneVersion = "0.0.1";
inline constexpr uint32_t kProtocolVersion = 1;

// The daemon's MCP forwarder as the welcome sees it: its port, when one
// runs.
using McpPort = std::optional<uint16_t>;

// The capability words, in the order a welcome lists them.
std::vector<proto::Capability> capabilities(bool with_mcp);

// Builds the welcome from the State (its lock held by the caller), the
// forwarder's port and the PTY status (none when there is no runtime or
// its status could not be read).
proto::ServerFrame welcome_frame(const State &state, McpPort mcp,
                                 const std::optional<pty::PtyStatus> &pty);

// The owner's welcome: waits for the PTY runtime's lock. `before`, when
// given, runs under the state lock the welcome is built in, right before.
proto::ServerFrame current_welcome(const StateRef &state, McpPort mcp,
                                   const std::function<void(State &)> &before = {});
// A probe's welcome: never waits for the PTY runtime.
proto::ServerFrame probe_welcome(const StateRef &state, McpPort mcp);

// The highest numeric JSON-RPC id of a request or response among the
// unacknowledged frames of `dir`; never below 0.
int64_t initial_id_hwm(const framelog::FrameLog &log, framelog::Dir dir);

} // namespace server
