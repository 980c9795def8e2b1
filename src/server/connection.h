#pragma once
// One client connection: hello and its rules, ownership and detach, the
// owner's frames dispatched in order, and the drain of refused
// connections. Replies never touch the socket from the connection thread:
// they go on the outbound queue that the connection's writer drains.

#include "server/control_line.h"
#include "server/mcp.h"
#include "server/spawn.h"
#include "server/state.h"

#include <memory>
#include <string>

namespace server {

inline constexpr std::string_view kMalformedFrame = "malformed dorvane control frame";
inline constexpr std::string_view kBadSendPayload =
    "dorvane send payload is not one bounded record";
inline constexpr std::string_view kAckTooHigh = "dorvane ack exceeds high-water mark";
inline constexpr std::string_view kBadOrderedIdentity = "invalid ordered PTY action identity";
// A client dropped because one of its two threads (the connection's own or
// its writer) could not start; followed by the error.
inline constexpr std::string_view kMsgNoClientThread =
    "dorvane: could not start a thread for a client: ";
// The client's two threads, unnamed, as the line above names the one that
// could not start.
inline constexpr std::string_view kClientThread = "the client's connection thread";
inline constexpr std::string_view kClientWriterThread = "the client's writer thread";
// The longest line "send" accepts: the control line limit less room for
// the frame around it.
inline constexpr size_t kMaxSendLineBytes = 8'323'072;

using McpRef = std::shared_ptr<mcp::McpForwarder>;

// Everything a connection needs of the daemon.
struct ConnectionContext {
    std::string token;
    StateRef state;
    SpawnSender spawns;
    McpRef mcp;
};

// Serves one accepted connection to its end. Invalid-data errors are
// protocol violations the caller reports; others end it silently.
[[nodiscard]] error::Status handle_client(transport::platform::Stream stream,
                                          const ConnectionContext &ctx);

// The owner slot of one connection; releasing it is the detach.
class SlotGuard {
  public:
    SlotGuard(StateRef state, McpRef mcp) : state_(std::move(state)), mcp_(std::move(mcp)) {}
    ~SlotGuard();
    SlotGuard(const SlotGuard &) = delete;
    SlotGuard &operator=(const SlotGuard &) = delete;

  private:
    StateRef state_;
    McpRef mcp_;
};

} // namespace server
