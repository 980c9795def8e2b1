#pragma once
// The MCP forwarder: a loopback listener whose port the welcome announces,
// relaying every accepted connection byte for byte, unexamined, to a new
// connection to the upstream the owner names, and parked (the upstream
// forgotten) when the owner goes. Connections that arrive while no
// upstream is known wait unread; pairs already relaying survive every
// redirect and park.
//
// Threads: one worker, "dorvane-mcp-core", owns every socket and the
// poller; nothing else touches them. Other threads reach it through a
// command queue of one place and a waker. The worker never takes the
// daemon's state lock, so callers may hold it while they call in here.
//
// Only connections whose far end belongs to the daemon's own user are
// taken: on a shared machine any local user can reach a loopback port,
// and the upstream is the owner's. For the same reason the upstream's end
// of every new pair must be the daemon's user's too, before a byte moves
// either way: another user who takes the upstream's port once the owner's
// server has gone must not receive the agent's traffic.

#include "base/error.h"
#include "base/queue.h"
#include "platform/fs.h"
#include "platform/net.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

namespace mcp {

inline constexpr const char *kCoreThreadName = "dorvane-mcp-core";

inline constexpr std::string_view kInvalidUpstream =
    "MCP upstream must be a distinct loopback address with a nonzero port";
inline constexpr std::string_view kForwarderClosed = "MCP forwarder is closed";
inline constexpr std::string_view kWorkerPanicked = "MCP forwarder worker panicked";
inline constexpr std::string_view kDestinationStopped =
    "MCP proxy destination stopped accepting bytes";

// The line printed when a pair is closed because its upstream's end is not
// the daemon's user's (or cannot be told to be): the prefix, the upstream's
// address, ": ", one of the reasons, "\n".
inline constexpr std::string_view kUpstreamRefused = "dorvane: closing MCP connection to upstream ";
// Followed by the owner's uid, kNotOwnUid and the daemon's uid.
inline constexpr std::string_view kOwnedByUid = "owned by uid ";
inline constexpr std::string_view kNotOwnUid = ", not uid ";
inline constexpr std::string_view kNoOwnerFound = "no owner found";
// Followed by the error.
inline constexpr std::string_view kOwnerLookupFailed = "owner lookup failed: ";

// Pairs plus waiting connections allowed at once.
inline constexpr size_t kMaxConnections = 32;
// Bytes of each relay buffer; a pair holds two.
inline constexpr size_t kBufferBytes = 16'384;

using Address = platform::net::SocketAddress;

// None when the upstream's end of a completed connection may receive the
// client's bytes: the far end `far` of the socket whose own end is `ours`
// is held by the daemon's user `own_uid`, or waits in the queue of a
// listener that user owns: as the kernel tells for a connection whose
// handshake is done, or, where it tells no owner, as every listener that
// could have taken it is that user's. Otherwise the line that says why the
// pair is closed. Asks `owners` one to three lookups.
[[nodiscard]] std::optional<std::string> upstream_refusal(platform::net::OwnerLookups &owners,
                                                          uid_t own_uid, const Address &far,
                                                          const Address &ours);

// How long a connection may wait for an upstream, and how long the
// connection to the upstream may take. The daemon always uses these
// defaults; tests shorten them.
struct Budgets {
    std::chrono::milliseconds pending_wait{120'000};
    std::chrono::milliseconds connect_timeout{1'000};
};

// The worker's answer to a command that waits for one. The reply queue
// holds one place so that answering never blocks the worker; a receiver
// that went away makes the answer a no-op.
using Reply = queue::Sender<std::monostate>;

struct Command {
    struct SetUpstream {
        std::optional<Address> address;
        Reply reply;
    };
    struct ShutDown {
        Reply reply;
    };
    struct Park {};
    std::variant<SetUpstream, ShutDown, Park> what;
};

namespace detail {
// What the handle and the worker share besides the queue.
struct Shared {
    // Park commands queued but not yet taken by the worker. While it is not
    // 0 the worker pairs no waiting connection, so an owner's departure
    // takes effect before the worker has even read the park command.
    std::atomic<uint64_t> park_requests{0};
    // The worker ended by an exception rather than by a command.
    std::atomic<bool> panicked{false};
};
} // namespace detail

class McpForwarder {
  public:
    // Listens on 127.0.0.1 at a port the system chooses and starts
    // "dorvane-mcp-core", which asks `owners` who holds each end it checks.
    [[nodiscard]] static error::Result<std::shared_ptr<McpForwarder>>
    start(Budgets budgets = {}, platform::net::OwnerSource owners = platform::net::owner_source());
    // The same with the lookups given, asked on the worker's thread only
    // (none: the kernel's, from the source this kernel offers).
    [[nodiscard]] static error::Result<std::shared_ptr<McpForwarder>>
    start(Budgets budgets, std::unique_ptr<platform::net::OwnerLookups> owners);
    // Shuts the worker down (closing every connection) and joins it;
    // returns at once when the worker already ended.
    ~McpForwarder();
    McpForwarder(const McpForwarder &) = delete;
    McpForwarder &operator=(const McpForwarder &) = delete;

    uint16_t port() const { return port_; }

    // Installs the upstream for connections paired from now on (none: new
    // connections wait). Returns once the worker has installed it.
    [[nodiscard]] error::Status set_upstream(std::optional<Address> upstream);
    // The owner went: forget the upstream. Does not wait for the worker.
    [[nodiscard]] error::Status request_park();
    // Queues a command, waiting while the queue's one place is taken, and
    // wakes the worker.
    [[nodiscard]] error::Status send(Command command);

  private:
    McpForwarder(uint16_t port, platform::fs::Fd waker, std::shared_ptr<detail::Shared> shared,
                 queue::Sender<Command> commands)
        : port_(port), waker_(std::move(waker)), shared_(std::move(shared)),
          commands_(std::move(commands)) {}

    [[nodiscard]] error::Status wake();
    // Waits for the worker's end; an error when it ended by an exception.
    [[nodiscard]] error::Status join_worker();

    uint16_t port_;
    // Outlives the worker: the destructor joins it before the members go.
    platform::fs::Fd waker_;
    std::shared_ptr<detail::Shared> shared_;
    queue::Sender<Command> commands_;
    std::thread worker_;
};

} // namespace mcp
