// Socket owners from the kernel's TCP tables, against hand-made tables and
// live loopback connections.
#include "platform/net.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

namespace net_test {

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
    // A peer at 127.0.0.1:40000 connected to a listener at 127.0.0.1:8080.
    const auto peer = SocketAddress::v4({127, 0, 0, 1}, 40000);
    const auto ours = SocketAddress::v4({127, 0, 0, 1}, 8080);
    const std::string accepted_side = row("0100007F:1F90", "0100007F:9C40", "01", "1000");
    const std::string time_wait = row("0100007F:9C40", "0100007F:1F90", "06", "0", "0");
    // Closed by its process but still sending its last bytes.
    const std::string orphan = row("0100007F:9C40", "0100007F:1F90", "04", "1001", "0");
    const std::string peer_row = row("0100007F:9C40", "0100007F:1F90", "01", "1001");
    const std::string v6_peer = row("00000000000000000000000001000000:9C40",
                                    "00000000000000000000000001000000:1F90", "01", "1002");
    const std::string mapped_peer = row("0000000000000000FFFF00000100007F:9C40",
                                        "0000000000000000FFFF00000100007F:1F90", "01", "1003");
    struct Case {
        const char *name;
        std::string table;
        bool v6;
        SocketAddress local, remote;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"the peer, not its reversed twin or a remnant",
         kHeader + accepted_side + time_wait + peer_row, false, peer, ours, 1001},
        {"only the reversed twin, a remnant and a closed socket",
         kHeader + accepted_side + time_wait + orphan, false, peer, ours, std::nullopt},
        {"the peer after a closed socket of the same ends", kHeader + orphan + peer_row, false,
         peer, ours, 1001},
        {"another port", kHeader + peer_row, false, SocketAddress::v4({127, 0, 0, 1}, 40001), ours,
         std::nullopt},
        {"another loopback address", kHeader + peer_row, false,
         SocketAddress::v4({127, 0, 0, 2}, 40000), ours, std::nullopt},
        {"malformed lines are skipped",
         kHeader + "   0: junk\n" + "garbage 0100007F:9C40\n" + peer_row, false, peer, ours, 1001},
        {"no lines", kHeader, false, peer, ours, std::nullopt},
        {"IPv6 loopback", kHeader + v6_peer, true, SocketAddress::v6(v6_loopback(), 40000),
         SocketAddress::v6(v6_loopback(), 8080), 1002},
        {"IPv4 through a mapped IPv6 socket", kHeader + mapped_peer, true, peer, ours, 1003},
        {"an IPv6 address is not in the IPv4 table", kHeader + peer_row, false,
         SocketAddress::v6(v6_loopback(), 40000), SocketAddress::v6(v6_loopback(), 8080),
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_tcp_owner(c.table, c.v6, c.local, c.remote), c.owner);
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
        {"an IPv6 address is not in the IPv4 table",
         kHeader + on_address + on_wildcard,
         false,
         v6,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::net::find_tcp_listener_owners(c.table, c.v6, c.address), c.owners);
    }
}

// Until the far end accepts a connection, its socket there is listed as
// nobody's; the listener it waits on is this user's all along.
TEST(TcpOwner, AConnectionNotYetAcceptedIsKnownByItsListener) {
    test_support::LoopbackListener listener;
    auto client = test_support::connect_loopback(listener.port());
    ASSERT_TRUE(client);
    auto ours = platform::net::local_address(client.get());
    auto far = platform::net::local_address(listener.fd());
    ASSERT_TRUE(ours && far);
    auto waiting = platform::net::tcp_socket_owner(*far, *ours);
    ASSERT_TRUE(waiting) << waiting.error().text();
    EXPECT_EQ(*waiting, std::nullopt);
    auto listeners = platform::net::tcp_listener_owners(*far);
    ASSERT_TRUE(listeners) << listeners.error().text();
    EXPECT_EQ(*listeners, std::vector<uid_t>{::geteuid()});

    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    auto held = platform::net::tcp_socket_owner(*far, *ours);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, std::optional<uid_t>(::geteuid()));
}

TEST(TcpOwner, ALiveConnectionBelongsToThisUser) {
    test_support::LoopbackListener listener;
    auto client = test_support::connect_loopback(listener.port());
    ASSERT_TRUE(client);
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    auto peer = platform::net::local_address(client.get());
    auto ours = platform::net::local_address(accepted.get());
    ASSERT_TRUE(peer && ours);
    auto owner = platform::net::tcp_socket_owner(*peer, *ours);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, std::optional<uid_t>(::geteuid()));
    // Once the far end is gone for good it has no owner any more.
    client.reset();
    accepted.reset();
    auto gone = platform::net::tcp_socket_owner(*peer, *ours);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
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
