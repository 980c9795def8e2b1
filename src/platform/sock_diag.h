#pragma once
// TCP sockets as the kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG)
// report them: one socket looked up by its two ends, or the listeners on
// one port. The kernel answers both from its hash tables, so a lookup costs
// the same whether the machine holds ten sockets or ten thousand; reading
// /proc/net/tcp formats and walks every one of them.

#include "base/error.h"
#include "platform/fs.h"
#include "platform/net.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform::sock_diag {

// The loopback device: the kernel gives it this index in every network
// namespace. Every connection between two ends on this machine crosses it.
inline constexpr uint32_t kLoopbackIndex = 1;

// One TCP socket as the kernel reports it. An IPv6 socket that carries an
// IPv4 connection reports its ends in their mapped form (::ffff:a.b.c.d).
struct TcpSocket {
    net::SocketAddress local;
    net::SocketAddress remote;
    // The kernel's TCP state number (TCP_ESTABLISHED, TCP_LISTEN, ...).
    uint8_t state = 0;
    uid_t uid = 0;
    // 0 when no process holds the socket: closed and lingering, a time-wait
    // remnant, a handshake in progress, or a connection not yet accepted
    // from its listener's queue.
    uint64_t inode = 0;
    // Whether an IPv6 listener takes IPv6 connections only
    // (IPV6_V6ONLY); none for an IPv4 socket, for a socket that is not
    // listening, and on a kernel that does not report it.
    std::optional<bool> v6_only;
};

// A netlink socket that asks the kernel about TCP sockets, one request at
// a time. Kept open, a lookup is two system calls.
class Session {
  public:
    [[nodiscard]] static error::Result<Session> open();
    Session(Session &&) = default;
    Session &operator=(Session &&) = default;

    // The socket whose own end is `local` and whose far end is `remote`;
    // none when the kernel has none. An IPv4 pair is also found where an
    // IPv6 socket carries it. Never a listener, which the kernel offers in
    // place of a connection it does not know. Asked on the loopback device,
    // which every connection between two ends on this machine crosses: a
    // socket bound to that device is found as well as one bound to none.
    [[nodiscard]] error::Result<std::optional<TcpSocket>> find(const net::SocketAddress &local,
                                                               const net::SocketAddress &remote);

    // The listening sockets of the family (AF_INET or AF_INET6) on `port`,
    // whatever address each is bound to; every listener when `port` is 0.
    [[nodiscard]] error::Result<std::vector<TcpSocket>> listeners(int family, uint16_t port);

  private:
    explicit Session(fs::Fd fd);
    // Sends one request and passes each answer (a socket and its
    // attributes) to `visit`: one at most for a lookup, every match of a dump. A lookup
    // that finds nothing is the error ENOENT.
    template <class Visit>
    error::Status ask(int family, bool dump, uint32_t states, const void *id, Visit visit);

    fs::Fd fd_;
    std::unique_ptr<char[]> answers_;
    // Each request's own number: answers to an earlier one that was given
    // up on are passed over.
    uint32_t seq_ = 0;
};

} // namespace platform::sock_diag
