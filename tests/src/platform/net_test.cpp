// Socket owners from the kernel's socket diagnostics and from its TCP
// tables, against hand-made tables and live loopback connections.
#include "platform/net.h"

#include "support/helper_process.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::net {

// For failure messages.
void PrintTo(const SocketHolder &h, std::ostream *os) {
    switch (h.kind) {
    case SocketHolder::Kind::Nobody:
        *os << "nobody";
        break;
    case SocketHolder::Kind::Queued:
        *os << "queued";
        if (h.listener_owner) *os << " in a listener of uid " << *h.listener_owner;
        break;
    case SocketHolder::Kind::User:
        *os << "uid " << h.uid;
        break;
    }
}

} // namespace platform::net

namespace net_test {

using platform::fs::Fd;
using platform::net::find_tcp_owner;
using platform::net::SocketAddress;

namespace {

const std::string kHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n";

std::string row(const char *local, const char *remote, const char *state, const char *uid,
                const char *inode = "4242") {
    return std::string("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
           " 1 0 20 4 30 10 -1\n";
}

std::array<uint8_t, 16> v6_loopback() {
    std::array<uint8_t, 16> a{};
    a[15] = 1;
    return a;
}

} // namespace

TEST(TcpOwner, FindsTheFarEndInATable) {
    using platform::net::SocketHolder;
    // A peer at 127.0.0.1:40000 connected to a listener at 127.0.0.1:8080.
    const auto peer = SocketAddress::v4({127, 0, 0, 1}, 40000);
    const auto ours = SocketAddress::v4({127, 0, 0, 1}, 8080);
    const std::string accepted_side = row("0100007F:1F90", "0100007F:9C40", "01", "1000");
    const std::string time_wait = row("0100007F:9C40", "0100007F:1F90", "06", "0", "0");
    // Closed by its process but still sending its last bytes.
    const std::string orphan = row("0100007F:9C40", "0100007F:1F90", "04", "1001", "0");
    // Waiting in its listener's queue, its handshake done or not yet. The
    // tables list both with the listener's owner; the socket diagnostics
    // list a half-open one with none, so neither source names one for it.
    // A kernel that lists every socket no process holds as root's names
    // nobody.
    const std::string queued = row("0100007F:9C40", "0100007F:1F90", "01", "1001", "0");
    const std::string half_open = row("0100007F:9C40", "0100007F:1F90", "03", "1001", "0");
    const std::string queued_as_roots = row("0100007F:9C40", "0100007F:1F90", "01", "0", "0");
    const std::string peer_row = row("0100007F:9C40", "0100007F:1F90", "01", "1001");
    const std::string v6_peer = row("00000000000000000000000001000000:9C40",
                                    "00000000000000000000000001000000:1F90", "01", "1002");
    const std::string mapped_peer = row("0000000000000000FFFF00000100007F:9C40",
                                        "0000000000000000FFFF00000100007F:1F90", "01", "1003");
    const SocketHolder nobody{};
    struct Case {
        const char *name;
        std::string table;
        bool v6;
        SocketAddress local, remote;
        SocketHolder holder;
    };
    const Case cases[] = {
        {"the peer, not its reversed twin or a remnant",
         kHeader + accepted_side + time_wait + peer_row, false, peer, ours,
         SocketHolder::user(1001)},
        {"only the reversed twin, a remnant and a closed socket",
         kHeader + accepted_side + time_wait + orphan, false, peer, ours, nobody},
        {"the peer after a closed socket of the same ends", kHeader + orphan + peer_row, false,
         peer, ours, SocketHolder::user(1001)},
        {"waiting in its listener's queue, after a remnant", kHeader + time_wait + queued, false,
         peer, ours, SocketHolder::queued(1001)},
        {"its handshake under way", kHeader + half_open, false, peer, ours, SocketHolder::queued()},
        {"waiting, listed as root's", kHeader + queued_as_roots, false, peer, ours,
         SocketHolder::queued()},
        {"held, whatever else is listed with its ends", kHeader + queued + peer_row + orphan, false,
         peer, ours, SocketHolder::user(1001)},
        {"another port", kHeader + peer_row, false, SocketAddress::v4({127, 0, 0, 1}, 40001), ours,
         nobody},
        {"another loopback address", kHeader + peer_row, false,
         SocketAddress::v4({127, 0, 0, 2}, 40000), ours, nobody},
        {"malformed lines are skipped",
         kHeader + "   0: junk\n" + "garbage 0100007F:9C40\n" + peer_row, false, peer, ours,
         SocketHolder::user(1001)},
        {"no lines", kHeader, false, peer, ours, nobody},
        {"IPv6 loopback", kHeader + v6_peer, true, SocketAddress::v6(v6_loopback(), 40000),
         SocketAddress::v6(v6_loopback(), 8080), SocketHolder::user(1002)},
        {"IPv4 through a mapped IPv6 socket", kHeader + mapped_peer, true, peer, ours,
         SocketHolder::user(1003)},
        {"an IPv6 address is not in the IPv4 table", kHeader + peer_row, false,
         SocketAddress::v6(v6_loopback(), 40000), SocketAddress::v6(v6_loopback(), 8080), nobody},
        // A table read while other sockets come and go can list a row twice.
        {"the peer listed twice", kHeader + peer_row + accepted_side + peer_row, false, peer, ours,
         SocketHolder::user(1001)},
        {"a queued connection listed twice", kHeader + queued + time_wait + queued, false, peer,
         ours, SocketHolder::queued(1001)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::net::find_tcp_holder(c.table, c.v6, c.local, c.remote), c.holder);
        // The owner is the holder's user, only when a process holds it.
        EXPECT_EQ(find_tcp_owner(c.table, c.v6, c.local, c.remote),
                  c.holder.kind == SocketHolder::Kind::User ? std::optional<uid_t>(c.holder.uid)
                                                            : std::nullopt);
    }
}

TEST(TcpOwner, FindsTheListenersThatCanTakeAConnection) {
    // Connections to 127.0.0.1:8080 (or [::1]:8080).
    const auto v4 = SocketAddress::v4({127, 0, 0, 1}, 8080);
    const auto v6 = SocketAddress::v6(v6_loopback(), 8080);
    const char *any4 = "00000000:0000";
    const char *any6 = "00000000000000000000000000000000:0000";
    const std::string on_address = row("0100007F:1F90", any4, "0A", "1001");
    const std::string on_wildcard = row("00000000:1F90", any4, "0A", "1002");
    const std::string other_address = row("0200007F:1F90", any4, "0A", "1003");
    const std::string other_port = row("0100007F:1F91", any4, "0A", "1004");
    // Bound to the address but not listening, and a connection from it.
    const std::string bound_only = row("0100007F:1F90", any4, "07", "1005");
    const std::string connection = row("0100007F:1F90", "0100007F:9C40", "01", "1006");
    const std::string not_held = row("0100007F:1F90", any4, "0A", "1007", "0");
    const std::string v6_wildcard =
        row("00000000000000000000000000000000:1F90", any6, "0A", "1008");
    const std::string v6_mapped = row("0000000000000000FFFF00000100007F:1F90", any6, "0A", "1009");
    const std::string v6_loop = row("00000000000000000000000001000000:1F90", any6, "0A", "1010");
    const std::string v6_mapped_any =
        row("0000000000000000FFFF000000000000:1F90", any6, "0A", "1011");
    struct Case {
        const char *name;
        std::string table;
        bool v6;
        SocketAddress address;
        std::vector<uid_t> owners;
    };
    const Case cases[] = {
        {"on the address and on the wildcard",
         kHeader + other_port + on_address + bound_only + connection + on_wildcard,
         false,
         v4,
         {1001, 1002}},
        {"neither another address, another port nor a socket that only looks alike",
         kHeader + other_address + other_port + bound_only + connection + not_held,
         false,
         v4,
         {}},
        {"an IPv4 connection reaches the IPv6 wildcard and its mapped form",
         kHeader + v6_wildcard + v6_mapped + v6_loop,
         true,
         v4,
         {1008, 1009}},
        {"an IPv6 connection reaches ::1 and the IPv6 wildcard",
         kHeader + v6_wildcard + v6_mapped + v6_loop,
         true,
         v6,
         {1008, 1010}},
        {"an IPv4 connection reaches the mapped wildcard, an IPv6 one does not",
         kHeader + v6_mapped_any,
         true,
         v4,
         {1011}},
        {"the mapped wildcard takes no IPv6 connection", kHeader + v6_mapped_any, true, v6, {}},
        {"an IPv6 address is not in the IPv4 table",
         kHeader + on_address + on_wildcard,
         false,
         v6,
         {}},
        // The owners are a set: a table read while other sockets come and go
        // can list a row twice, and one user can hold several listeners.
        {"a listener listed twice counts once",
         kHeader + on_wildcard + on_address + on_wildcard,
         false,
         v4,
         {1001, 1002}},
        {"an IPv6 listener listed twice counts once",
         kHeader + v6_wildcard + v6_loop + v6_wildcard,
         true,
         v4,
         {1008}},
        {"one user's listeners on the address and the wildcard count once",
         kHeader + on_address + row("00000000:1F90", any4, "0A", "1001"),
         false,
         v4,
         {1001}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::net::find_tcp_listener_owners(c.table, c.v6, c.address), c.owners);
    }
}

namespace {

// Live sockets must read the same from every source.
using test_support::kOwnerSources;

SocketAddress v4_mapped(const SocketAddress &a) {
    std::array<uint8_t, 16> bytes{};
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, a.bytes.data(), 4);
    return SocketAddress::v6(bytes, a.port);
}

// A connection to `to` from a socket of `family` (AF_INET6 reaching an
// IPv4 address through its mapped form).
Fd connect_from(int family, const SocketAddress &to) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const SocketAddress target =
        family == AF_INET6 && to.family == SocketAddress::Family::V4 ? v4_mapped(to) : to;
    sockaddr_storage ss{};
    const socklen_t len = target.to_sockaddr(ss);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0) return Fd();
    return fd;
}

// The address of `fd`'s own end as the other end's host sees it: an
// IPv4 connection carried by an IPv6 socket in its plain IPv4 form.
SocketAddress end_of(int fd) {
    auto a = platform::net::local_address(fd);
    EXPECT_TRUE(a);
    if (!a) return {};
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (a->family == SocketAddress::Family::V6 && std::memcmp(a->bytes.data(), kMapped, 12) == 0)
        return SocketAddress::v4({a->bytes[12], a->bytes[13], a->bytes[14], a->bytes[15]}, a->port);
    return *a;
}

SocketAddress v6_any() { return SocketAddress::v6({}, 0); }

// How a connection waiting in a listener of this user's is listed: with
// that user as the listener's owner, unless that user is root, which the
// lookups never name for a connection no process holds.
platform::net::SocketHolder queued_in_own_listener() {
    const uid_t own = ::geteuid();
    return platform::net::SocketHolder::queued(own != 0 ? std::optional<uid_t>(own) : std::nullopt);
}

} // namespace

// Until the far end accepts a connection, its socket there is queued,
// held by no process; the listener it waits on is this user's all along.
TEST(TcpOwner, AConnectionNotYetAcceptedIsKnownByItsListener) {
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        // Its listeners are counted: on a port no other socket uses.
        test_support::FreePortListener listener(SocketAddress::localhost_v4(0));
        ASSERT_TRUE(listener);
        auto far = platform::net::local_address(listener.fd());
        ASSERT_TRUE(far);
        auto client = test_support::connect_loopback(far->port);
        ASSERT_TRUE(client);
        auto ours = platform::net::local_address(client.get());
        ASSERT_TRUE(ours);
        auto waiting = platform::net::tcp_socket_holder(*far, *ours, source.source);
        ASSERT_TRUE(waiting) << waiting.error().text();
        EXPECT_EQ(*waiting, queued_in_own_listener());
        auto listeners = platform::net::tcp_listener_owners(*far, source.source);
        ASSERT_TRUE(listeners) << listeners.error().text();
        EXPECT_EQ(*listeners, std::vector<uid_t>{::geteuid()});

        Fd accepted = listener.accept();
        ASSERT_TRUE(accepted);
        auto held = platform::net::tcp_socket_holder(*far, *ours, source.source);
        ASSERT_TRUE(held);
        EXPECT_EQ(*held, platform::net::SocketHolder::user(::geteuid()));
        // Gone for good, the far end is nobody's: not queued any more.
        client.reset();
        accepted.reset();
        auto gone = platform::net::tcp_socket_holder(*far, *ours, source.source);
        ASSERT_TRUE(gone);
        EXPECT_EQ(*gone, platform::net::SocketHolder{});
    }
}

TEST(TcpOwner, ALiveConnectionBelongsToThisUser) {
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        test_support::LoopbackListener listener;
        auto client = test_support::connect_loopback(listener.port());
        ASSERT_TRUE(client);
        auto accepted = listener.accept();
        ASSERT_TRUE(accepted);
        auto peer = platform::net::local_address(client.get());
        auto ours = platform::net::local_address(accepted.get());
        ASSERT_TRUE(peer && ours);
        auto owner = platform::net::tcp_socket_owner(*peer, *ours, source.source);
        ASSERT_TRUE(owner) << owner.error().text();
        EXPECT_EQ(*owner, std::optional<uid_t>(::geteuid()));
        // Once the far end is gone for good it has no owner any more: what
        // lingers of it is a closed socket or a time-wait remnant.
        client.reset();
        accepted.reset();
        auto gone = platform::net::tcp_socket_owner(*peer, *ours, source.source);
        ASSERT_TRUE(gone);
        EXPECT_EQ(*gone, std::nullopt);
    }
}

// Which listeners a connection from this machine can reach, by how they
// are bound: the kernel's own answer (a connection made to the address is
// accepted or refused) against the listeners each source counts. The
// diagnostics report IPV6_V6ONLY and leave out the listeners it keeps from
// an IPv4 connection; the tables do not show it, and count them too, which
// refuses rather than relays. A listener bound to another device takes no
// new connection from this machine but counts on both sources: it may have
// been bound there after it took one, which it holds all the same.
TEST(TcpOwner, ListenersCountAsTheKernelRoutesConnectionsToThem) {
    const auto v4 = SocketAddress::localhost_v4(0);
    const auto v6 = SocketAddress::v6(v6_loopback(), 0);
    const auto any4 = SocketAddress::v4({0, 0, 0, 0}, 0);
    const auto any6 = v6_any();
    const auto mapped_any = v4_mapped(any4);
    const auto other = test_support::other_device();
    enum class Device { None, Loopback, Other };
    struct Case {
        const char *name;
        SocketAddress bound;
        bool v6_only;
        Device device;
        SocketAddress target;
        bool takes;        // the kernel's answer
        bool diag_counts;  // the diagnostics' count
        bool table_counts; // the tables' count
    };
    const Case cases[] = {
        {"IPv4 on the address", v4, false, Device::None, v4, true, true, true},
        {"IPv4 on the wildcard", any4, false, Device::None, v4, true, true, true},
        {"IPv4 on another loopback address", SocketAddress::v4({127, 0, 0, 2}, 0), false,
         Device::None, v4, false, false, false},
        {"IPv4 on the address, bound to the loopback device", v4, false, Device::Loopback, v4, true,
         true, true},
        {"IPv4 on the wildcard, bound to another device", any4, false, Device::Other, v4, false,
         true, true},
        {"IPv6 on the wildcard", any6, false, Device::None, v4, true, true, true},
        {"IPv6 on the wildcard, IPv6 only", any6, true, Device::None, v4, false, false, true},
        {"IPv6 on the mapped address", v4_mapped(v4), false, Device::None, v4, true, true, true},
        {"IPv6 on the mapped wildcard", mapped_any, false, Device::None, v4, true, true, true},
        {"IPv6 on the mapped wildcard, bound to the loopback device", mapped_any, false,
         Device::Loopback, v4, true, true, true},
        {"IPv6 on the wildcard, bound to another device", any6, false, Device::Other, v4, false,
         true, true},
        {"IPv6 on the wildcard, IPv6 only, bound to another device", any6, true, Device::Other, v4,
         false, false, true},
        {"IPv6 on ::1, for IPv4", v6, false, Device::None, v4, false, false, false},
        {"IPv6 on ::1", v6, false, Device::None, v6, true, true, true},
        {"IPv6 on the wildcard, IPv6 only, for IPv6", any6, true, Device::None, v6, true, true,
         true},
        {"IPv6 on the mapped wildcard, for IPv6", mapped_any, false, Device::None, v6, false, false,
         false},
        {"IPv4 on the wildcard, for IPv6", any4, false, Device::None, v6, false, false, false},
        {"IPv6 on the wildcard, bound to another device, for IPv6", any6, false, Device::Other, v6,
         false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A machine with no other device has no such listener to miscount.
        if (c.device == Device::Other && !other) continue;
        const char *device = c.device == Device::Loopback ? "lo"
                             : c.device == Device::Other  ? other->c_str()
                                                          : nullptr;
        // On a port no other socket uses: another program's listener there
        // would count too, or take the connection.
        test_support::FreePortListener listener(c.bound, c.v6_only, device);
        if (!listener && (c.bound.family == SocketAddress::Family::V6 ||
                          c.target.family == SocketAddress::Family::V6))
            GTEST_SKIP() << "no IPv6 here";
        ASSERT_TRUE(listener);
        SocketAddress target = c.target;
        target.port = listener.port();
        const std::vector<uid_t> own{::geteuid()}, none;
        for (const auto &source : kOwnerSources) {
            SCOPED_TRACE(source.name);
            const bool diagnostics = source.source == platform::net::OwnerSource::SocketDiagnostics;
            auto listeners = platform::net::tcp_listener_owners(target, source.source);
            ASSERT_TRUE(listeners) << listeners.error().text();
            EXPECT_EQ(*listeners, (diagnostics ? c.diag_counts : c.table_counts) ? own : none);
        }
        // On loopback the handshake is done within the connect, or refused.
        Fd client = connect_from(target.os_family(), target);
        EXPECT_EQ(static_cast<bool>(client), c.takes);
    }
}

// One user's listeners on a port are one owner, from either source: an
// IPv4 listener on the address beside an IPv6 one on the wildcard that
// takes IPv6 connections only, which the tables cannot tell apart from one
// that takes IPv4 connections too, and so count with the IPv4 one.
TEST(TcpOwner, AUsersListenersOnAPortAreOneOwner) {
    // On a port no other socket uses: another program's listener there
    // would count too.
    test_support::FreePortListener v4(SocketAddress::localhost_v4(0));
    ASSERT_TRUE(v4);
    Fd v6 = test_support::listen_bound(SocketAddress::v6({}, v4.port()), true);
    if (!v6) GTEST_SKIP() << "no IPv6 here";
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        auto listeners = platform::net::tcp_listener_owners(SocketAddress::localhost_v4(v4.port()),
                                                            source.source);
        ASSERT_TRUE(listeners) << listeners.error().text();
        EXPECT_EQ(*listeners, std::vector<uid_t>{::geteuid()});
    }
}

// Either end of every shape a loopback connection takes is found, as the
// forwarder asks for it: by the ends' plain addresses, whatever family of
// socket carries them. The listener a connection reached is among the
// owners of its address, the wildcards' included.
TEST(TcpOwner, EveryShapeOfLoopbackConnectionIsFound) {
    const auto v4 = SocketAddress::localhost_v4(0);
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    const auto v6 = SocketAddress::v6(one, 0);
    struct Case {
        const char *name;
        SocketAddress listen;
        int client_family;
        SocketAddress target; // the listener's address, its port filled in
    };
    const Case cases[] = {
        {"IPv4 to IPv4", v4, AF_INET, v4},
        {"IPv6 to ::1", v6, AF_INET6, v6},
        {"an IPv6 socket to an IPv4 listener", v4, AF_INET6, v4},
        {"IPv4 to the IPv4 wildcard", SocketAddress::v4({0, 0, 0, 0}, 0), AF_INET, v4},
        {"IPv4 to the IPv6 wildcard", v6_any(), AF_INET, v4},
        {"IPv6 to the IPv6 wildcard", v6_any(), AF_INET6, v6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Its listeners are counted: on a port no other socket uses.
        test_support::FreePortListener listener(c.listen);
        if (!listener && c.listen.family == SocketAddress::Family::V6) {
            GTEST_SKIP() << "no IPv6 here";
        }
        ASSERT_TRUE(listener);
        SocketAddress target = c.target;
        target.port = listener.port();
        Fd client = connect_from(c.client_family, target);
        ASSERT_TRUE(client);
        Fd accepted = listener.accept();
        ASSERT_TRUE(accepted);
        const SocketAddress client_end = end_of(client.get());
        const SocketAddress server_end = end_of(accepted.get());
        for (const auto &source : kOwnerSources) {
            SCOPED_TRACE(source.name);
            for (const auto &[local, remote] :
                 {std::pair{client_end, server_end}, std::pair{server_end, client_end}}) {
                auto owner = platform::net::tcp_socket_owner(local, remote, source.source);
                ASSERT_TRUE(owner) << owner.error().text();
                EXPECT_EQ(*owner, std::optional<uid_t>(::geteuid())) << local.text();
            }
            auto listeners = platform::net::tcp_listener_owners(target, source.source);
            ASSERT_TRUE(listeners) << listeners.error().text();
            EXPECT_EQ(*listeners, std::vector<uid_t>{::geteuid()});
        }
    }
}

// Any user may bind a socket to the loopback device. Such sockets are
// found like any other, before their connection is accepted and after,
// from either end.
TEST(TcpOwner, SocketsBoundToTheLoopbackDeviceAreFound) {
    Fd listener = test_support::listen_on_loopback_device();
    ASSERT_TRUE(listener) << "binding to the loopback device failed";
    const SocketAddress far = end_of(listener.get());
    Fd client = test_support::connect_on_loopback_device(far.port);
    ASSERT_TRUE(client);
    const SocketAddress near = end_of(client.get());
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        auto waiting = platform::net::tcp_socket_holder(far, near, source.source);
        ASSERT_TRUE(waiting) << waiting.error().text();
        EXPECT_EQ(*waiting, queued_in_own_listener());
    }
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        for (const auto &[local, remote] : {std::pair{far, near}, std::pair{near, far}}) {
            auto held = platform::net::tcp_socket_holder(local, remote, source.source);
            ASSERT_TRUE(held) << held.error().text();
            EXPECT_EQ(*held, platform::net::SocketHolder::user(::geteuid())) << local.text();
        }
    }
}

// Asked for a connection it does not have, the kernel's socket lookup
// offers the listener on the asked-for local end instead; that listener
// owns no such connection.
TEST(TcpOwner, AListenerIsNotTakenForAConnectionOfItsPort) {
    test_support::LoopbackListener listener;
    auto far = platform::net::local_address(listener.fd());
    ASSERT_TRUE(far);
    test_support::RefusingPort unused;
    const auto nobody = SocketAddress::localhost_v4(unused.port());
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        auto owner = platform::net::tcp_socket_owner(*far, nobody, source.source);
        ASSERT_TRUE(owner) << owner.error().text();
        EXPECT_EQ(*owner, std::nullopt);
    }
}

// The owners are the kernel's: a connection and a listener of another
// user read as that user's, and so does a connection waiting in that
// listener's queue, which no process holds yet.
TEST(TcpOwner, AnotherUsersSocketsReadAsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kOther = 65534;
    test_support::LoopbackListener listener;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    Fd report_read(report[0]), report_write(report[1]);
    // The other user connects to our listener and listens on a port of its
    // own, reports that port, and waits to be ended.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
        Fd c = test_support::connect_loopback(listener.port());
        // Its listeners are counted: on a port no other socket uses.
        test_support::FreePortListener l(SocketAddress::localhost_v4(0));
        if (!c || !l) ::_exit(3);
        const uint16_t port = l.port();
        if (::write(report_write.get(), &port, sizeof port) != sizeof port) ::_exit(4);
        ::pause();
        ::_exit(0);
    }
    // Held at once: where this program's tests run in one process, the
    // reaper thread of its process tests collects every child of it.
    const auto held = test_support::HeldProcess::child(child);
    report_write.reset();
    uint16_t other_port = 0;
    const bool reported = ::read(report_read.get(), &other_port, sizeof other_port) ==
                          static_cast<ssize_t>(sizeof other_port);
    Fd accepted = listener.accept();
    if (reported && accepted) {
        const auto peer = platform::net::local_address(accepted.get());
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr *>(&ss), &len), 0);
        const auto far = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr *>(&ss), len);
        ASSERT_TRUE(peer && far);
        for (const auto &source : kOwnerSources) {
            SCOPED_TRACE(source.name);
            auto theirs = platform::net::tcp_socket_owner(*far, *peer, source.source);
            ASSERT_TRUE(theirs) << theirs.error().text();
            EXPECT_EQ(*theirs, std::optional<uid_t>(kOther));
            auto ours = platform::net::tcp_socket_owner(*peer, *far, source.source);
            ASSERT_TRUE(ours) << ours.error().text();
            EXPECT_EQ(*ours, std::optional<uid_t>(0));
            auto listeners = platform::net::tcp_listener_owners(
                SocketAddress::localhost_v4(other_port), source.source);
            ASSERT_TRUE(listeners) << listeners.error().text();
            EXPECT_EQ(*listeners, std::vector<uid_t>{kOther});
        }
        // The other user never accepts: this connection waits in its queue.
        Fd waiting = test_support::connect_loopback(other_port);
        EXPECT_TRUE(waiting);
        const SocketAddress near = waiting ? end_of(waiting.get()) : SocketAddress{};
        for (const auto &source : kOwnerSources) {
            if (!waiting) break;
            SCOPED_TRACE(source.name);
            auto queued = platform::net::tcp_socket_holder(SocketAddress::localhost_v4(other_port),
                                                           near, source.source);
            ASSERT_TRUE(queued) << queued.error().text();
            EXPECT_EQ(*queued, platform::net::SocketHolder::queued(kOther));
        }
    }
    (void)held.signal(SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(reported && accepted) << "the other user's connection did not come";
}

TEST(SocketAddress, KernelFormRoundTripsAndLoopbackIsKnown) {
    std::array<uint8_t, 16> two{};
    two[15] = 2;
    struct Case {
        SocketAddress a;
        bool loopback;
        const char *text;
    };
    const Case cases[] = {
        {SocketAddress::v4({127, 0, 0, 1}, 9000), true, "127.0.0.1:9000"},
        {SocketAddress::v4({127, 255, 1, 2}, 1), true, "127.255.1.2:1"},
        {SocketAddress::v4({10, 0, 0, 1}, 9000), false, "10.0.0.1:9000"},
        {SocketAddress::v6(v6_loopback(), 9000), true, "[::1]:9000"},
        {SocketAddress::v6(two, 9000), false, "[::2]:9000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.a.is_loopback(), c.loopback);
        EXPECT_EQ(c.a.text(), c.text);
        sockaddr_storage ss{};
        const socklen_t len = c.a.to_sockaddr(ss);
        EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr *>(&ss), len), c.a);
    }
}

} // namespace net_test
