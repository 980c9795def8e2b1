#pragma once
// The daemon: locks its log directory so that no other daemon writes its
// frame log, binds its socket, opens the frame log, builds the shared
// State and runs the accept loop on the main thread, one connection thread
// per accepted client.
//
// The session server: this folder holds the accept loop, each connection
// (a connection thread reading client frames, a writer thread alone writing
// its socket), ownership and the welcome, spawning (the spawner thread),
// replay and catch-up, output credit (output_credit.h), the frame log and
// its "dorvane-framelog-sync" thread (framelog.h), pause, the detached
// lifetime and pool claim ("dorvane-detached-ttl", "dorvane-pool-unclaimed"),
// the fence, the MCP forwarder ("dorvane-mcp-core", mcp.h) and the PTY
// services a client asks for ("dorvane-pty-action-results",
// "dorvane-pty-screen", "dorvane-pty-text", "dorvane-pty-wait",
// "dorvane-process-list", "dorvane-fence-pty-stop"). All of it shares one
// `State` behind one lock; the daemon's lock order is the comment at the
// top of server/state.h.

#include "platform/fs.h"
#include "server/args.h"
#include "server/connection.h"
#include "server/mcp.h"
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

// A start refused because another daemon of this program holds the log
// directory; followed by the directory and " (pid <pid>)".
inline constexpr std::string_view kLogDirHeld = "dorvane already running on log directory ";
// A start refused because some other process holds the log directory, or
// one that cannot be told for a daemon: the directory stands between these
// two, followed by " (pid <pid>)" when the pid is known.
inline constexpr std::string_view kLogDirLocked = "log directory ";
inline constexpr std::string_view kLogDirLockedByOther = " is locked by another process";

inline constexpr const char *kClientStallVar = "VELMAR_DORVANE_CLIENT_STALL_MS";
inline constexpr const char *kReplayStallVar = "VELMAR_DORVANE_REPLAY_STALL_MS";

class Server {
  public:
    [[nodiscard]] static error::Result<Server> bind(const Args &args, std::string token);

    // The accept loop; returns only with a fatal error.
    [[nodiscard]] error::Error serve_forever();

    const StateRef &state() const { return state_; }

  private:
    Server(transport::platform::Listener listener, platform::fs::Fd log_dir_lock,
           ConnectionContext ctx)
        : listener_(std::move(listener)), log_dir_lock_(std::move(log_dir_lock)),
          ctx_(std::move(ctx)) {}

    transport::platform::Listener listener_;
    // The log directory's exclusive lock. Never released by the daemon: the
    // kernel drops it when the process ends, however it ends, which is after
    // the frame log's last write.
    platform::fs::Fd log_dir_lock_;
    ConnectionContext ctx_;
    StateRef state_ = ctx_.state;
};

// The per-connection thread's body: serves the client and reports a
// protocol violation.
void connection_body(transport::platform::Stream stream, const ConnectionContext &ctx);

// The sleep after the n-th consecutive counted accept failure (n from 1).
std::chrono::milliseconds accept_backoff(uint32_t failures);

} // namespace server
