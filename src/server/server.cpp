#include "server/server.h"

#include "base/diag.h"
#include "base/thread.h"
#include "platform/proc.h"
#include "server/welcome.h"

#include <cerrno>
#include <thread>

namespace server {

std::chrono::milliseconds accept_backoff(uint32_t failures) {
    const uint32_t shift = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 9);
    return std::min(std::chrono::milliseconds(1u << shift), kAcceptBackoffCap);
}

namespace {

// The error of a start whose log directory `dir` another process holds.
// It names a running daemon only when the holder is known to be one, so that
// nobody stops some other program's process as a stale daemon.
error::Error log_dir_in_use(const std::string &dir, std::optional<pid_t> holder) {
    bool daemon = false;
    if (holder) {
        // A holder whose program cannot be looked at is not taken for one.
        auto same = platform::proc::runs_this_program(*holder);
        daemon = same && *same;
    }
    std::string text = daemon
                           ? std::string(kLogDirHeld) + dir
                           : std::string(kLogDirLocked) + dir + std::string(kLogDirLockedByOther);
    if (holder) text += " (pid " + std::to_string(*holder) + ")";
    return error::make(error::Kind::AddrInUse, std::move(text));
}

// Makes this daemon the only writer of the log directory's frame log, before
// anything reads or rewrites it. The socket alone cannot guarantee that: a
// daemon whose socket file was removed runs on unreachable, and a start on
// the same paths finds the socket path free. Two daemons on one log would
// number frames over each other, and the first rewrite by either would
// drop the other's. Taken before the socket is bound, so that a refused
// start has touched nothing in the directory, a socket placed in it
// included. `unbound_socket` is this start's socket path while it is not
// bound yet, null once it is (then it would answer itself).
error::Result<platform::fs::Fd> claim_log_dir(const std::string &dir,
                                              const std::string *unbound_socket) {
    auto lock = platform::fs::try_lock_dir(dir);
    if (!lock) return lock.error();
    if (lock->held) return std::move(lock->held);
    // A daemon that still answers on this start's own socket is the usual
    // double start, refused as the endpoint itself would refuse it.
    if (unbound_socket && transport::platform::endpoint_answers(*unbound_socket))
        return error::make(error::Kind::AddrInUse, std::string(transport::kAlreadyRunning));
    // The holder's pid only makes the refusal clearer; without it the start
    // is refused all the same.
    auto holder = platform::proc::flock_holder(lock->id.dev, lock->id.ino);
    return log_dir_in_use(dir, holder ? *holder : std::nullopt);
}

// A missing log directory, or a path that is no directory, is reported by
// the frame log's open, which names the file it could not make there.
bool log_dir_absent(const error::Error &e) {
    return e.os_errno() == ENOENT || e.os_errno() == ENOTDIR;
}

// Takes the bound socket away again unless the start succeeds, so that a
// failed start leaves no socket behind.
class SocketUntilStarted {
  public:
    explicit SocketUntilStarted(const transport::platform::Listener &listener)
        : listener_(&listener) {}
    ~SocketUntilStarted() {
        if (listener_) listener_->remove_socket_file();
    }
    SocketUntilStarted(const SocketUntilStarted &) = delete;
    SocketUntilStarted &operator=(const SocketUntilStarted &) = delete;
    void started() { listener_ = nullptr; }

  private:
    const transport::platform::Listener *listener_;
};

} // namespace

error::Result<Server> Server::bind(const Args &args, std::string token) {
    auto dir_lock = claim_log_dir(args.log_dir, &args.socket_path);
    if (!dir_lock && !log_dir_absent(dir_lock.error())) return dir_lock.error();

    auto listener = transport::platform::Listener::bind(args.socket_path);
    if (!listener) return listener.error();
    diag::startup_trace("bound");
    SocketUntilStarted socket_guard(*listener);

    auto log = framelog::FrameLog::open(args.log_dir, kFrameLogQuotaBytes, kFrameLogIdleSync,
                                        kFrameLogLongestSync);
    if (!log) return log.error();
    // The directory appeared after the claim looked for it (the bind may
    // have made it, as the socket's own directory).
    if (!dir_lock) dir_lock = claim_log_dir(args.log_dir, nullptr);
    if (!dir_lock) return dir_lock.error();
    const int64_t rx_id = initial_id_hwm(*log, framelog::Dir::Rx);
    const int64_t tx_id = initial_id_hwm(*log, framelog::Dir::Tx);

    auto [spawns, spawn_rx] = queue::bounded<SpawnRequest>(kSpawnQueueCapacity);
    auto spawner = thread::spawn_unnamed(
        kSpawnerThread, [rx = std::move(spawn_rx)]() mutable { spawner_thread(std::move(rx)); });
    if (!spawner) thread::panic_not_started(spawner.error());
    spawner->detach();

    McpRef mcp;
    if (args.mcp) {
        auto started = mcp::McpForwarder::start();
        if (!started) return started.error();
        mcp = std::move(*started);
    }

    State s(std::move(*log));
    s.rx_id_hwm = rx_id;
    s.tx_id_hwm = tx_id;
    std::shared_ptr<DetachedTtl> ttl;
    if (args.max_detached)
        ttl = std::make_shared<DetachedTtl>(*args.max_detached, false, !args.detached_clock);
    std::shared_ptr<PoolClaim> claim;
    if (args.pool) claim = std::make_shared<PoolClaim>();
    s.detached = ttl;
    s.pool_claim = claim;
    s.hangup_on_stop = args.hangup_on_stop;
    s.client_stall = duration_override(kClientStallVar, std::chrono::seconds(5));
    s.replay_stall = duration_override(kReplayStallVar, std::chrono::seconds(60));
    s.log_dir = args.log_dir;
    s.socket_path = args.socket_path;
    auto shared = std::make_shared<SharedState>(std::move(s));

    if (ttl) {
        std::string why;
        if (!start_detached_expiry(ttl, shared, &why)) return error::other(why);
    }
    if (claim) {
        const auto budget = duration_override(kPoolUnclaimedVar, kPoolUnclaimedDefault);
        auto t = thread::spawn(kPoolUnclaimedThreadName, [claim, shared, budget] {
            exit_if_never_claimed(claim, shared, budget);
        });
        if (!t) return t.error();
        t->detach();
    }

    ConnectionContext ctx{std::move(token), shared, std::move(spawns), std::move(mcp)};
    socket_guard.started();
    return Server(std::move(*listener), std::move(*dir_lock), std::move(ctx));
}

void connection_body(transport::platform::Stream stream, const ConnectionContext &ctx) {
    auto st = handle_client(std::move(stream), ctx);
    if (!st && st.error().kind() == error::Kind::InvalidData)
        diag::line("dorvane: dropped a client that broke the protocol: " + st.error().text() +
                   "\n");
}

error::Error Server::serve_forever() {
    uint32_t failures = 0;
    for (;;) {
        auto accepted = listener_.accept();
        if (accepted) {
            failures = 0;
            auto t = thread::spawn_unnamed(kClientThread,
                                           [stream = std::move(*accepted), ctx = ctx_]() mutable {
                                               connection_body(std::move(stream), ctx);
                                           });
            if (!t) {
                diag::line(std::string(kMsgNoClientThread) + t.error().text() + "\n");
                continue;
            }
            t->detach();
            continue;
        }
        const int e = accepted.error().os_errno();
        if (e == EINTR) continue;
        if (e == ENOTCONN || e == EINVAL || e == EBADF) return accepted.error();
        if (++failures > kMaxAcceptFailures) return accepted.error();
        diag::line("dorvane: accepting a client failed: " + accepted.error().text() +
                   "; retrying\n");
        std::this_thread::sleep_for(accept_backoff(failures));
    }
}

} // namespace server
