#pragma once
// TCP details of the loopback relays: a plain socket address value, and
// the user owning a TCP socket, as the kernel's socket diagnostics report
// it or, on a kernel without them, as /proc/net/tcp and /proc/net/tcp6
// list it.
//
// The owner of a connection's far end is how the daemon tells its own
// user's programs from another local user's: on loopback both ends live in
// this network namespace, so the far end is listed with the user that
// created it.

#include "base/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace platform::sock_diag {
class Session;
} // namespace platform::sock_diag

namespace platform::net {

// An IPv4 or IPv6 address with a port. `bytes` holds the address in
// network order (an IPv4 address in its first four bytes).
struct SocketAddress {
    enum class Family : uint8_t { V4, V6 };

    Family family = Family::V4;
    std::array<uint8_t, 16> bytes{};
    uint16_t port = 0;

    static SocketAddress v4(std::array<uint8_t, 4> address, uint16_t port);
    static SocketAddress v6(std::array<uint8_t, 16> address, uint16_t port);
    // 127.0.0.1 with `port`.
    static SocketAddress localhost_v4(uint16_t port);
    // From a kernel address; none for a family other than IPv4 and IPv6.
    static std::optional<SocketAddress> from_sockaddr(const sockaddr *address, socklen_t length);

    // Fills `out` and returns the length to pass to the kernel.
    socklen_t to_sockaddr(sockaddr_storage &out) const;
    int os_family() const { return family == Family::V4 ? AF_INET : AF_INET6; }
    // 127.0.0.0/8 or ::1.
    bool is_loopback() const;
    // "127.0.0.1:9000", "[::1]:9000".
    std::string text() const;

    bool operator==(const SocketAddress &) const = default;
};

// The address a socket is bound to (getsockname).
[[nodiscard]] error::Result<SocketAddress> local_address(int fd);

// What the socket has sent that its peer has not yet read, in the kernel's
// own accounting (SIOCOUTQ). On a Unix stream socket it falls only when
// the peer has read the whole of one of the pieces the kernel queued the
// bytes in, each at most as long as the write that made it.
[[nodiscard]] error::Result<uint64_t> send_queue_bytes(int fd);

// Where the owner lookups below learn of the kernel's sockets. Its socket
// diagnostics answer for one socket, or for one port's listeners, from the
// kernel's hash tables. Its TCP tables are text of every socket on the
// machine, formatted and read whole for each lookup: several milliseconds
// once a workstation holds a few thousand, which is why they are only the
// fallback for a kernel that answers no diagnostics.
enum class OwnerSource : uint8_t { SocketDiagnostics, Tables };

// The source this kernel offers, found out by the first call. A call that
// cannot tell (out of descriptors or memory) answers SocketDiagnostics,
// whose lookups then fail on their own, and leaves the question open.
OwnerSource owner_source();

// What holds one TCP socket, found by its two ends.
struct SocketHolder {
    enum class Kind : uint8_t {
        // No process can read from it, nor ever will: it is not listed, or
        // only as a closed socket or a time-wait remnant.
        Nobody,
        // A connection that waits in its listener's queue (its handshake
        // done or under way) until the listener's holder accepts it. A
        // listener that closes resets the connections still in its queue,
        // so a connection queued at two moments was in the queue of one
        // listener that existed all the time between them.
        Queued,
        // A process of user `uid` holds it.
        User,
    };
    Kind kind = Kind::Nobody;
    uid_t uid = 0;
    // For a queued connection: the user owning the listener whose queue
    // holds it, where the source tells. A connection whose handshake is
    // done is a socket of its own, made as a copy of its listener, and the
    // kernel lists it with that listener's owner whatever the listener's
    // device or address has become since; one whose handshake is under way
    // is listed with no owner. A kernel that lists every socket no process
    // holds as root's tells nothing, so root is never taken for the owner
    // here: such a connection has none.
    std::optional<uid_t> listener_owner;

    static SocketHolder user(uid_t uid) { return {Kind::User, uid, std::nullopt}; }
    static SocketHolder queued(std::optional<uid_t> listener_owner = std::nullopt) {
        return {Kind::Queued, 0, listener_owner};
    }
    bool operator==(const SocketHolder &) const = default;
};

// What holds the TCP socket whose own end is `local` and whose far end is
// `remote`. An IPv4 socket is also found where an IPv6 socket carries it
// (as its IPv4-mapped form in the IPv6 table).
[[nodiscard]] error::Result<SocketHolder> tcp_socket_holder(const SocketAddress &local,
                                                            const SocketAddress &remote,
                                                            OwnerSource source = owner_source());

// The user holding that socket; none unless a process holds it.
[[nodiscard]] error::Result<std::optional<uid_t>>
tcp_socket_owner(const SocketAddress &local, const SocketAddress &remote,
                 OwnerSource source = owner_source());

// The same lookups over the text of one table; `v6` tells which table.
SocketHolder find_tcp_holder(std::string_view table, bool v6, const SocketAddress &local,
                             const SocketAddress &remote);
std::optional<uid_t> find_tcp_owner(std::string_view table, bool v6, const SocketAddress &local,
                                    const SocketAddress &remote);

// The users owning the listening sockets that a connection from this
// machine to `address` can have reached, and so may hold it in their
// queues: those on its address or on its family's wildcard address at its
// port, and for an IPv4 address also the IPv6 ones on its mapped form, on
// the mapped wildcard (::ffff:0.0.0.0) or on the IPv6 wildcard. The socket
// diagnostics also tell IPv6 listeners that take IPv6 connections only
// apart; the tables do not, so there such listeners count too. A listener's
// device does not matter: one bound to a device since it took a connection
// holds it all the same. A connection the far end has not yet accepted is
// held by no process until it is; the listener it waits on is listed with
// its owner all along. Each user once, in increasing order; empty when
// none is listed.
[[nodiscard]] error::Result<std::vector<uid_t>>
tcp_listener_owners(const SocketAddress &address, OwnerSource source = owner_source());

// The lookups a check of socket owners asks; answered by the kernel
// (TcpOwners) or, in tests, by a script.
class OwnerLookups {
  public:
    virtual ~OwnerLookups() = default;
    [[nodiscard]] virtual error::Result<SocketHolder>
    socket_holder(const SocketAddress &local, const SocketAddress &remote) = 0;
    [[nodiscard]] virtual error::Result<std::vector<uid_t>>
    listener_owners(const SocketAddress &address) = 0;

    // The user holding the socket; none unless a process holds it.
    [[nodiscard]] error::Result<std::optional<uid_t>> socket_owner(const SocketAddress &local,
                                                                   const SocketAddress &remote);
};

// The lookups above for a caller that makes many: what they ask the
// kernel through is opened once, at construction, and kept, so that a
// lookup opens and closes nothing. After a failed lookup it is opened anew
// by the next one.
class TcpOwners final : public OwnerLookups {
  public:
    explicit TcpOwners(OwnerSource source = owner_source());
    ~TcpOwners() override;
    TcpOwners(const TcpOwners &) = delete;
    TcpOwners &operator=(const TcpOwners &) = delete;

    [[nodiscard]] error::Result<SocketHolder> socket_holder(const SocketAddress &local,
                                                            const SocketAddress &remote) override;
    [[nodiscard]] error::Result<std::vector<uid_t>>
    listener_owners(const SocketAddress &address) override;

  private:
    OwnerSource source_;
    // None until opened, and again after a failed lookup.
    std::unique_ptr<sock_diag::Session> session_;
};

// The same lookup over the text of one table; `v6` tells which table.
std::vector<uid_t> find_tcp_listener_owners(std::string_view table, bool v6,
                                            const SocketAddress &address);

} // namespace platform::net
