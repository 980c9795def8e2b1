#pragma once
// The daemon: binds its socket, opens the frame log, builds the shared
// State and runs the accept loop on the main thread, one connection thread
// per accepted client.

#include "mcp.h"
#include "server/args.h"
#include "server/connection.h"
#include "server/spawn.h"
#include "server/state.h"

namespace server {

// Frame log budgets.
inline constexpr uint64_t kFrameLogQuotaBytes = 33'554'432;
inline constexpr auto kFrameLogIdleSync = std::chrono::milliseconds(100);
inline constexpr auto kFrameLogLongestSync = std::chrono::seconds(1);

// Accept failures: back off from 1 ms, doubling, capped; the 256th
// consecutive failure is fatal.
inline constexpr auto kAcceptBackoffCap = std::chrono::milliseconds(500);
inline constexpr uint32_t kMaxAcceptFailures = 255;

inline constexpr const char *kClientStallVar = "VELMAR_DORVANE_CLIENT_STALL_MS";
inline constexpr const char *kReplayStallVar = "VELMAR_DORVANE_REPLAY_STALL_MS";

class Server {
  public:
    [[nodiscard]] static error::Result<Server> bind(const Args &args, std::string token);

    // The accept loop; returns only with a fatal error.
    [[nodiscard]] error::Error serve_forever();

    const StateRef &state() const { return state_; }

  private:
    Server(transport::platform::Listener listener, ConnectionContext ctx)
        : listener_(std::move(listener)), ctx_(std::move(ctx)) {}

    transport::platform::Listener listener_;
    ConnectionContext ctx_;
    StateRef state_ = ctx_.state;
};

// The per-connection thread's body: serves the client and reports a
// protocol violation.
void connection_body(transport::platform::Stream stream, const ConnectionContext &ctx);

// The sleep after the n-th consecutive counted accept failure (n from 1).
std::chrono::milliseconds accept_backoff(uint32_t failures);

} // namespace server
