// The MCP forwarder in this process over real loopback sockets: address
// checks, relaying with early bytes, large two-way transfers, half-close,
// park and redirect, the connection limit, the time budgets, the owner
// check, the forwarder's end, and a randomized mix of peers.
#include "server/mcp.h"

#include "support/daemon.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace mcp_test {

using namespace std::chrono_literals;
using mcp::Address;
using mcp::McpForwarder;
using test_support::connect_loopback;
using test_support::EchoUpstream;
// Checks of owners must hold on every source the lookups ask.
using test_support::Fd;
using test_support::kOwnerSources;
using test_support::LoopbackListener;
using test_support::read_to_end;
using test_support::recv_exact;
using test_support::send_all;

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<McpForwarder>
start_forwarder(mcp::Budgets budgets = {},
                platform::net::OwnerSource owners = platform::net::owner_source()) {
    auto f = McpForwarder::start(budgets, owners);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? *f : nullptr;
}

std::shared_ptr<McpForwarder> start_forwarder(mcp::Budgets budgets,
                                              std::unique_ptr<platform::net::OwnerLookups> owners) {
    auto f = McpForwarder::start(budgets, std::move(owners));
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? *f : nullptr;
}

void set_upstream(McpForwarder &f, uint16_t port) {
    auto st = f.set_upstream(Address::localhost_v4(port));
    ASSERT_TRUE(st) << st.error().text();
}

// One byte each way through an echo: the connection has become a pair.
bool echoes(int fd, std::string_view probe = "ping") {
    return send_all(fd, probe) && recv_exact(fd, probe.size()) == std::string(probe);
}

// A refused connection ends (end of stream or reset) without a byte.
void expect_refused(int fd) {
    (void)send_all(fd, "hello?");
    auto e = read_to_end(fd);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.bytes, "");
}

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

TEST(McpSetUpstream, AcceptsOnlyADistinctLoopbackAddressWithAPort) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    std::array<uint8_t, 16> v6_loopback{};
    v6_loopback[15] = 1;
    std::array<uint8_t, 16> v6_two{};
    v6_two[15] = 2;
    struct Case {
        const char *name;
        std::optional<Address> address;
        bool accepted;
    };
    const Case cases[] = {
        {"own port", Address::localhost_v4(f->port()), false},
        {"not loopback", Address::v4({10, 0, 0, 1}, 9000), false},
        {"::2", Address::v6(v6_two, 9000), false},
        {"port 0", Address::localhost_v4(0), false},
        {"::1 port 0", Address::v6(v6_loopback, 0), false},
        {"other loopback with own port", Address::v4({127, 0, 0, 2}, f->port()), true},
        {"127.1.2.3:9000", Address::v4({127, 1, 2, 3}, 9000), true},
        {"[::1]:9000", Address::v6(v6_loopback, 9000), true},
        {"none", std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto st = f->set_upstream(c.address);
        if (c.accepted) {
            EXPECT_TRUE(st) << st.error().text();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind(), error::Kind::InvalidInput);
            EXPECT_EQ(st.error().text(),
                      "MCP upstream must be a distinct loopback address with a nonzero port");
        }
    }
}

TEST(McpRelay, EarlyBytesArriveFirstOnceAnUpstreamIsSet) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    LoopbackListener upstream;
    Fd client = connect_loopback(f->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_all(client.get(), "early bytes|"));
    // Nothing is relayed while no upstream is known.
    EXPECT_FALSE(upstream.accept(100ms));

    set_upstream(*f, upstream.port());
    Fd up = upstream.accept();
    ASSERT_TRUE(up);
    ASSERT_TRUE(send_all(client.get(), "later"));
    EXPECT_EQ(recv_exact(up.get(), 17), "early bytes|later");
    ASSERT_TRUE(send_all(up.get(), "reply"));
    EXPECT_EQ(recv_exact(client.get(), 5), "reply");
}

TEST(McpRelay, Ipv6UpstreamIsReached) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    LoopbackListener upstream(/*v6=*/true);
    if (!upstream.fd() || upstream.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    std::array<uint8_t, 16> v6_loopback{};
    v6_loopback[15] = 1;
    ASSERT_TRUE(f->set_upstream(Address::v6(v6_loopback, upstream.port())));
    Fd client = connect_loopback(f->port());
    ASSERT_TRUE(send_all(client.get(), "six"));
    Fd up = upstream.accept();
    ASSERT_TRUE(up);
    EXPECT_EQ(recv_exact(up.get(), 3), "six");
}

// Both sides send several MiB at once while reading: every buffer fills,
// the read budget runs out and pairs are serviced from the ready set.
TEST(McpRelay, LargePayloadsBothWaysArriveExactly) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    LoopbackListener upstream;
    set_upstream(*f, upstream.port());
    Fd client = connect_loopback(f->port());
    Fd up = upstream.accept();
    ASSERT_TRUE(client && up);

    const std::string down_payload = test_support::random_bytes(9 << 20, 1);
    const std::string up_payload = test_support::random_bytes(7 << 20, 2);
    std::mt19937 rng_a(3), rng_b(4);
    auto chunks_a = [&] { return std::uniform_int_distribution<size_t>(1, 200'000)(rng_a); };
    auto chunks_b = [&] { return std::uniform_int_distribution<size_t>(1, 70'000)(rng_b); };
    test_support::Exchange from_up;
    std::thread t([&] { from_up = test_support::exchange(up.get(), up_payload, chunks_b); });
    auto from_client = test_support::exchange(client.get(), down_payload, chunks_a);
    t.join();
    ASSERT_TRUE(from_client.ok) << from_client.why;
    ASSERT_TRUE(from_up.ok) << from_up.why;
    EXPECT_TRUE(from_client.received == up_payload) << from_client.received.size();
    EXPECT_TRUE(from_up.received == down_payload) << from_up.received.size();
}

TEST(McpRelay, HalfCloseFromEitherSide) {
    for (bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "client shuts first" : "upstream shuts first");
        const size_t baseline = test_support::open_descriptor_count();
        {
            auto f = start_forwarder();
            ASSERT_TRUE(f);
            LoopbackListener upstream;
            set_upstream(*f, upstream.port());
            Fd client = connect_loopback(f->port());
            ASSERT_TRUE(send_all(client.get(), "x"));
            Fd up = upstream.accept();
            ASSERT_TRUE(client && up);
            ASSERT_EQ(recv_exact(up.get(), 1), "x");
            const size_t with_pair = test_support::open_descriptor_count();

            int first = client_first ? client.get() : up.get();
            int second = client_first ? up.get() : client.get();
            ASSERT_TRUE(send_all(first, "request"));
            ::shutdown(first, SHUT_WR);
            auto got = read_to_end(second);
            EXPECT_TRUE(got.ended && !got.reset);
            EXPECT_EQ(got.bytes, "request");
            // The other way still carries bytes until that side ends too.
            ASSERT_TRUE(send_all(second, "reply"));
            ::shutdown(second, SHUT_WR);
            auto back = read_to_end(first);
            EXPECT_TRUE(back.ended && !back.reset);
            EXPECT_EQ(back.bytes, "reply");
            // Both directions finished: the pair's two sockets close.
            EXPECT_TRUE(
                eventually([&] { return test_support::open_descriptor_count() == with_pair - 2; }));
        }
        EXPECT_EQ(test_support::open_descriptor_count(), baseline);
    }
}

// Ends that send each small piece at once (as most servers and clients ask
// of their sockets) get their messages through as fast as directly, in
// either direction: a message written in two small pieces a moment apart
// is not held back until the far end has acknowledged the first piece
// (which costs tens of milliseconds a message), nor is a message that
// fills the relay's buffer once or more held back for more to come.
TEST(McpRelay, MessagesAreNotHeldBack) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    LoopbackListener upstream;
    set_upstream(*f, upstream.port());
    Fd client = connect_loopback(f->port());
    ASSERT_TRUE(send_all(client.get(), "hi"));
    Fd up = upstream.accept();
    ASSERT_TRUE(up);
    ASSERT_EQ(recv_exact(up.get(), 2), "hi");
    const int on = 1;
    for (int fd : {client.get(), up.get()})
        ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    struct Case {
        const char *name;
        bool answer; // the upstream writes the message, else the client
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"answer in two pieces", true, {5, 5}},
        {"request in two pieces", false, {5, 5}},
        {"answer of one buffer", true, {mcp::kBufferBytes}},
        {"request of two and a half buffers", false, {mcp::kBufferBytes * 5 / 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int writer = c.answer ? up.get() : client.get();
        const int reader = c.answer ? client.get() : up.get();
        size_t total = 0;
        for (size_t n : c.pieces)
            total += n;
        const std::string message = test_support::random_bytes(total, total);
        std::vector<double> ms;
        for (int i = 0; i < 25; ++i) {
            const auto start = Clock::now();
            // The other side's message first, so that each round is a
            // request and its answer.
            ASSERT_TRUE(send_all(reader, "go\n"));
            ASSERT_EQ(recv_exact(writer, 3), "go\n");
            size_t at = 0;
            for (size_t n : c.pieces) {
                if (at > 0) std::this_thread::sleep_for(1ms);
                ASSERT_TRUE(send_all(writer, std::string_view(message).substr(at, n)));
                at += n;
            }
            ASSERT_EQ(recv_exact(reader, total), message);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        // About 1 ms each when nothing waits; each round 40 ms or more (the
        // shortest delayed acknowledgement) when the relay waits for
        // acknowledgements or for more bytes. The rest is room for a loaded
        // machine.
        EXPECT_LT(ms[ms.size() / 2], 30.0);
    }
}

// A client that stops reading fills every buffer of its own pair; the
// worker goes on serving other pairs, and nothing of the flood is lost.
TEST(McpRelay, APeerThatNeverReadsHoldsUpOnlyItsOwnPair) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    LoopbackListener upstream;
    set_upstream(*f, upstream.port());
    Fd idle = connect_loopback(f->port());
    ASSERT_TRUE(send_all(idle.get(), "i"));
    Fd idle_up = upstream.accept();
    ASSERT_TRUE(idle_up);
    ASSERT_EQ(recv_exact(idle_up.get(), 1), "i");

    const std::string flood = test_support::random_bytes(64 << 20, 7);
    size_t sent = 0;
    for (;;) {
        const ssize_t n =
            ::send(idle_up.get(), flood.data() + sent,
                   std::min<size_t>(65'536, flood.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            ASSERT_LT(sent, flood.size()) << "the flood never filled the buffers";
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        pollfd p{idle_up.get(), POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) break; // stuck: every buffer on the way is full
    }

    Fd busy = connect_loopback(f->port());
    ASSERT_TRUE(send_all(busy.get(), "b"));
    Fd busy_up = upstream.accept();
    ASSERT_TRUE(busy_up);
    EXPECT_EQ(recv_exact(busy_up.get(), 1), "b");
    ASSERT_TRUE(send_all(busy_up.get(), "served"));
    EXPECT_EQ(recv_exact(busy.get(), 6), "served");

    auto got = recv_exact(idle.get(), sent, 30s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == flood.substr(0, sent));
}

// A client that goes away while waiting ends in a closed pair (or, when it
// went before the forwarder looked at its owner, is refused at once);
// either way the worker goes on and the next connection is relayed.
TEST(McpRelay, AConnectionThatVanishedWhileWaitingEndsItsPair) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto f = start_forwarder();
        ASSERT_TRUE(f);
        LoopbackListener upstream;
        {
            const size_t before = test_support::open_descriptor_count();
            Fd gone = connect_loopback(f->port());
            ASSERT_TRUE(send_all(gone.get(), "bye"));
            // Accepted by the forwarder before it goes.
            ASSERT_TRUE(
                eventually([&] { return test_support::open_descriptor_count() == before + 2; }));
            if (reset) {
                linger hard{1, 0};
                ::setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
        }
        set_upstream(*f, upstream.port());
        Fd next = connect_loopback(f->port());
        ASSERT_TRUE(send_all(next.get(), "next"));
        // Waiting connections are paired oldest first.
        Fd up = upstream.accept();
        ASSERT_TRUE(up);
        auto first = read_to_end(up.get(), 2s);
        if (first.ended) {
            if (!reset) {
                EXPECT_EQ(first.bytes, "bye");
            }
            up = upstream.accept();
            ASSERT_TRUE(up);
            EXPECT_EQ(recv_exact(up.get(), 4), "next");
        } else {
            EXPECT_EQ(first.bytes, "next");
        }
    }
}

TEST(McpPark, PairsKeepRelayingAndNewConnectionsWaitForTheNextUpstream) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    LoopbackListener first, second;
    set_upstream(*f, first.port());
    Fd old_client = connect_loopback(f->port());
    ASSERT_TRUE(send_all(old_client.get(), "a"));
    Fd old_up = first.accept();
    ASSERT_TRUE(old_up);
    ASSERT_EQ(recv_exact(old_up.get(), 1), "a");

    ASSERT_TRUE(f->request_park());
    Fd waiting = connect_loopback(f->port());
    ASSERT_TRUE(send_all(waiting.get(), "waited"));
    // The old pair goes on both ways.
    ASSERT_TRUE(send_all(old_client.get(), "still"));
    EXPECT_EQ(recv_exact(old_up.get(), 5), "still");
    ASSERT_TRUE(send_all(old_up.get(), "here"));
    EXPECT_EQ(recv_exact(old_client.get(), 4), "here");
    // The parked forwarder pairs nothing with the old upstream.
    EXPECT_FALSE(first.accept(100ms));

    set_upstream(*f, second.port());
    Fd new_up = second.accept();
    ASSERT_TRUE(new_up);
    EXPECT_EQ(recv_exact(new_up.get(), 6), "waited");
    EXPECT_FALSE(first.accept(50ms));
}

TEST(McpRelay, ANewUpstreamAffectsOnlyLaterPairs) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    LoopbackListener first, second;
    set_upstream(*f, first.port());
    Fd a = connect_loopback(f->port());
    ASSERT_TRUE(send_all(a.get(), "a"));
    Fd a_up = first.accept();
    ASSERT_TRUE(a_up);
    ASSERT_EQ(recv_exact(a_up.get(), 1), "a");

    set_upstream(*f, second.port());
    Fd b = connect_loopback(f->port());
    ASSERT_TRUE(send_all(b.get(), "b"));
    Fd b_up = second.accept();
    ASSERT_TRUE(b_up);
    EXPECT_EQ(recv_exact(b_up.get(), 1), "b");
    ASSERT_TRUE(send_all(a.get(), "more"));
    EXPECT_EQ(recv_exact(a_up.get(), 4), "more");
    EXPECT_FALSE(first.accept(50ms));
}

TEST(McpRelay, UpstreamWithoutListenerClosesEachWaitingConnection) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect_loopback(f->port()));
        ASSERT_TRUE(clients.back());
    }
    test_support::RefusingPort nobody;
    set_upstream(*f, nobody.port());
    for (auto &c : clients)
        expect_refused(c.get());
    // The forwarder goes on: a later upstream serves a later connection.
    EchoUpstream echo;
    set_upstream(*f, echo.port());
    Fd fresh = connect_loopback(f->port());
    EXPECT_TRUE(echoes(fresh.get()));
}

TEST(McpLimits, The33rdConnectionIsClosedAtOnceUntilAPairFinishes) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    EchoUpstream echo;
    set_upstream(*f, echo.port());
    std::vector<Fd> pairs;
    for (size_t i = 0; i < mcp::kMaxConnections; ++i) {
        pairs.push_back(connect_loopback(f->port()));
        ASSERT_TRUE(echoes(pairs.back().get())) << i;
    }
    Fd extra = connect_loopback(f->port());
    expect_refused(extra.get());
    EXPECT_EQ(echo.accepted(), mcp::kMaxConnections);
    // Every pair still works.
    EXPECT_TRUE(echoes(pairs.front().get(), "still"));

    ::shutdown(pairs.back().get(), SHUT_WR);
    EXPECT_TRUE(read_to_end(pairs.back().get()).ended);
    pairs.pop_back();
    // The finished pair's slot frees once the forwarder has closed it.
    Fd next;
    ASSERT_TRUE(eventually([&] {
        next = connect_loopback(f->port());
        return echoes(next.get());
    }));
    EXPECT_EQ(echo.accepted(), mcp::kMaxConnections + 1);
}

namespace {

// The far end has acknowledged this end's shut write side: the forwarder's
// socket has seen the end of stream.
bool end_acknowledged(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_FIN_WAIT2;
}

} // namespace

// Clients that give up while waiting for an upstream, ending their side
// without a byte (some then closing their socket, some resetting it), give
// their places back: a newcomer is taken although they had filled every
// place. A client that sent its request and then ended its side keeps its
// place and is relayed, its answer included.
TEST(McpLimits, ClientsThatLeftWhileWaitingGiveTheirPlacesBack) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    const size_t before = test_support::open_descriptor_count();
    Fd asker = connect_loopback(f->port());
    ASSERT_TRUE(asker);
    ASSERT_TRUE(send_all(asker.get(), "request"));
    ASSERT_EQ(::shutdown(asker.get(), SHUT_WR), 0);
    std::vector<Fd> quitters;
    for (size_t i = 0; i + 1 < mcp::kMaxConnections; ++i) {
        quitters.push_back(connect_loopback(f->port()));
        ASSERT_TRUE(quitters.back());
    }
    // All waiting: each is a descriptor here and one in the forwarder.
    ASSERT_TRUE(eventually([&] {
        return test_support::open_descriptor_count() == before + 2 * mcp::kMaxConnections;
    }));
    {
        Fd over = connect_loopback(f->port());
        expect_refused(over.get());
    }

    for (auto &q : quitters)
        ASSERT_EQ(::shutdown(q.get(), SHUT_WR), 0);
    ASSERT_TRUE(eventually([&] {
        return std::all_of(quitters.begin(), quitters.end(),
                           [](const Fd &q) { return end_acknowledged(q.get()); });
    }));
    for (size_t i = 0; i < quitters.size(); ++i) {
        if (i % 3 == 1) quitters[i].reset();
        if (i % 3 == 2) {
            linger hard{1, 0};
            ::setsockopt(quitters[i].get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            quitters[i].reset();
        }
    }
    Fd late = connect_loopback(f->port());
    ASSERT_TRUE(send_all(late.get(), "late"));

    LoopbackListener upstream;
    set_upstream(*f, upstream.port());
    // Paired oldest first.
    Fd asker_up = upstream.accept();
    ASSERT_TRUE(asker_up);
    auto request = read_to_end(asker_up.get());
    EXPECT_TRUE(request.ended && !request.reset);
    EXPECT_EQ(request.bytes, "request");
    ASSERT_TRUE(send_all(asker_up.get(), "answer"));
    ASSERT_EQ(::shutdown(asker_up.get(), SHUT_WR), 0);
    auto answer = read_to_end(asker.get());
    EXPECT_TRUE(answer.ended && !answer.reset);
    EXPECT_EQ(answer.bytes, "answer");

    Fd late_up = upstream.accept();
    ASSERT_TRUE(late_up);
    EXPECT_EQ(recv_exact(late_up.get(), 4), "late");
    // No client that left reaches the upstream; those still open see
    // their connection end.
    EXPECT_FALSE(upstream.accept(100ms));
    for (auto &q : quitters) {
        if (!q) continue;
        auto e = read_to_end(q.get());
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(e.bytes, "");
    }
}

// A client that left without a byte while places were still free is not
// given an upstream connection once an upstream is named.
TEST(McpLimits, AClientThatLeftWithoutAByteIsNotPaired) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    const size_t before = test_support::open_descriptor_count();
    Fd gone = connect_loopback(f->port());
    ASSERT_TRUE(gone);
    ASSERT_TRUE(eventually([&] { return test_support::open_descriptor_count() == before + 2; }));
    ASSERT_EQ(::shutdown(gone.get(), SHUT_WR), 0);
    ASSERT_TRUE(eventually([&] { return end_acknowledged(gone.get()); }));
    Fd asker = connect_loopback(f->port());
    ASSERT_TRUE(send_all(asker.get(), "asked"));

    LoopbackListener upstream;
    set_upstream(*f, upstream.port());
    Fd up = upstream.accept();
    ASSERT_TRUE(up);
    EXPECT_EQ(recv_exact(up.get(), 5), "asked");
    EXPECT_FALSE(upstream.accept(100ms));
    auto e = read_to_end(gone.get());
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.bytes, "");
}

TEST(McpLimits, AWaitingConnectionExpiresUnread) {
    auto f = start_forwarder({.pending_wait = 300ms});
    ASSERT_TRUE(f);
    Fd client = connect_loopback(f->port());
    const auto accepted = Clock::now();
    ASSERT_TRUE(send_all(client.get(), "nobody hears this"));
    auto e = read_to_end(client.get());
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.bytes, "");
    EXPECT_GE(Clock::now() - accepted, 290ms);
    // An upstream set afterwards never sees it.
    LoopbackListener upstream;
    set_upstream(*f, upstream.port());
    EXPECT_FALSE(upstream.accept(100ms));
}

// An upstream whose accept queue is full drops the connection attempt, so
// the connection never completes: the connect deadline closes the pair.
TEST(McpLimits, AConnectionThatNeverCompletesIsClosedByItsDeadline) {
    auto f = start_forwarder({.connect_timeout = 300ms});
    ASSERT_TRUE(f);
    LoopbackListener stuck(false, /*backlog=*/0);
    Fd filler = connect_loopback(stuck.port());
    ASSERT_TRUE(filler);
    set_upstream(*f, stuck.port());
    Fd client = connect_loopback(f->port());
    const auto start = Clock::now();
    ASSERT_TRUE(send_all(client.get(), "x"));
    auto e = read_to_end(client.get());
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.bytes, "");
    EXPECT_GE(Clock::now() - start, 250ms);
}

// Another local user can reach a loopback port too; its connections are
// closed before they take a slot or reach the upstream.
TEST(McpOwner, AnotherUsersConnectionsAreClosedAndTakeNoSlot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    EchoUpstream echo;
    set_upstream(*f, echo.port());
    const uint16_t port = f->port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        for (size_t i = 0; i < mcp::kMaxConnections + 1; ++i) {
            Fd c = connect_loopback(port);
            if (!c) ::_exit(3);
            (void)send_all(c.get(), "intruder");
            auto e = read_to_end(c.get());
            if (!e.ended || !e.bytes.empty()) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(echo.accepted(), 0u);
    Fd mine = connect_loopback(port);
    EXPECT_TRUE(echoes(mine.get()));
}

namespace {

// Exactly `n` bytes from a pipe, or false when they did not come in time.
bool read_pipe(int fd, void *out, size_t n, std::chrono::milliseconds timeout = 10s) {
    auto *at = static_cast<char *>(out);
    const auto deadline = Clock::now() + timeout;
    while (n > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t got = ::read(fd, at, n);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The bytes read from `fd` until its end or an error.
uint64_t bytes_until_end(int fd) {
    uint64_t total = 0;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            total += static_cast<uint64_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return total;
        }
    }
}

} // namespace

namespace {

// An upstream of another user, in a child process started before the
// forwarder's thread: it listens at `at` (port 0: one the system chooses;
// IPv6 taking IPv6 connections only when `v6_only`; leaving a connection
// half-open until its first bytes come when `defers_accept`), reports its
// port,
// binds its listener to the network device `device` when given and told
// to (as any user may, once, even a listening socket), accepts one
// connection (at once, or once told to) and reports how many bytes came
// before that connection's end. Ended with the test.
class OtherUsersUpstream {
  public:
    static constexpr uid_t kUid = 65534;

    OtherUsersUpstream(const Address &at, bool accepts_at_once, bool v6_only = false,
                       std::optional<std::string> device = std::nullopt,
                       bool defers_accept = false) {
        int report[2], go[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        report_ = Fd(report[0]);
        Fd report_write(report[1]);
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        Fd go_read(go[0]);
        go_ = Fd(go[1]);
        child_ = ::fork();
        if (child_ == 0) {
            if (::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(2);
            Fd l = test_support::listen_bound(at, v6_only);
            auto bound = l ? platform::net::local_address(l.get())
                           : error::Result<Address>(error::other("no listener"));
            if (!bound) ::_exit(3);
            const int defer_seconds = 30;
            if (defers_accept && ::setsockopt(l.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                                              &defer_seconds, sizeof defer_seconds) != 0)
                ::_exit(3);
            const uint16_t port = bound->port;
            if (::write(report_write.get(), &port, sizeof port) != sizeof port) ::_exit(4);
            char told = 0;
            if (device) {
                if (::read(go_read.get(), &told, 1) != 1) ::_exit(5);
                const char moved =
                    ::setsockopt(l.get(), SOL_SOCKET, SO_BINDTODEVICE, device->c_str(),
                                 static_cast<socklen_t>(device->size() + 1)) == 0;
                if (::write(report_write.get(), &moved, 1) != 1) ::_exit(4);
            }
            if (!accepts_at_once && ::read(go_read.get(), &told, 1) != 1) ::_exit(5);
            Fd c(::accept(l.get(), nullptr, nullptr));
            if (!c) ::_exit(6);
            const uint64_t total = bytes_until_end(c.get());
            if (::write(report_write.get(), &total, sizeof total) != sizeof total) ::_exit(7);
            ::_exit(0);
        }
        report_write.reset();
        go_read.reset();
        uint16_t port = 0;
        if (child_ > 0 && read_pipe(report_.get(), &port, sizeof port)) port_ = port;
    }
    ~OtherUsersUpstream() {
        if (child_ <= 0) return;
        // Its own child, which only the wait below collects: the number is
        // still the child's, ended or not.
        ::kill(child_, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    }
    OtherUsersUpstream(const OtherUsersUpstream &) = delete;
    OtherUsersUpstream &operator=(const OtherUsersUpstream &) = delete;

    // None when it did not start listening.
    std::optional<uint16_t> port() const { return port_; }
    void accept_now() { EXPECT_EQ(::write(go_.get(), "g", 1), 1); }
    // Binds its listener to its device; whether the kernel let it.
    bool move_to_device() {
        char moved = 0;
        return ::write(go_.get(), "d", 1) == 1 && read_pipe(report_.get(), &moved, 1) && moved == 1;
    }
    // The bytes its connection received; none when it never reported.
    std::optional<uint64_t> received() {
        uint64_t total = 0;
        if (!read_pipe(report_.get(), &total, sizeof total)) return std::nullopt;
        return total;
    }

  private:
    pid_t child_ = -1;
    Fd report_, go_;
    std::optional<uint16_t> port_;
};

// Sends a request holding a secret through the forwarder at `port`; the
// connection must end without a byte coming back. A pair relayed by
// mistake ends with its client, closed on return.
void expect_request_refused(uint16_t port) {
    Fd client = connect_loopback(port);
    ASSERT_TRUE(send_all(client.get(), "authorization: secret\n"));
    auto e = read_to_end(client.get());
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.bytes, "");
}

// The refusal of an upstream held or listened on by that user.
std::string refused_for_the_other_user(uint16_t port) {
    return "dorvane: closing MCP connection to upstream 127.0.0.1:" + std::to_string(port) +
           ": owned by uid " + std::to_string(OtherUsersUpstream::kUid) + ", not uid 0\n";
}

// Runs a client's request through a forwarder asking `source` to
// `upstream`, which must refuse it: the client's connection ends without
// a byte, the upstream (told to accept once the client's has ended, unless
// it accepts at once) receives none, and the forwarder says why.
void expect_no_byte_reaches(OtherUsersUpstream &upstream, bool accepts_at_once,
                            std::unique_ptr<platform::net::OwnerLookups> lookups) {
    ASSERT_TRUE(upstream.port()) << "the other user's upstream did not start";
    test_support::TempDir tmp;
    std::optional<uint64_t> relayed;
    {
        test_support::StderrCapture err(tmp.path() + "/err");
        auto f = start_forwarder({}, std::move(lookups));
        ASSERT_TRUE(f);
        set_upstream(*f, *upstream.port());
        expect_request_refused(f->port());
        if (!accepts_at_once) upstream.accept_now();
        relayed = upstream.received();
        err.restore();
        EXPECT_EQ(err.text(), refused_for_the_other_user(*upstream.port()));
    }
    EXPECT_EQ(relayed, std::optional<uint64_t>(0));
}

void expect_no_byte_reaches(OtherUsersUpstream &upstream, bool accepts_at_once,
                            platform::net::OwnerSource source) {
    expect_no_byte_reaches(upstream, accepts_at_once,
                           std::make_unique<platform::net::TcpOwners>(source));
}

// The kernel's answers, with `pause` run once right after the first look at
// the upstream's end of a connection to 127.0.0.1:`upstream_port`, before
// the check asks anything more.
class LookupsThatPauseAfterTheFirstLook final : public platform::net::OwnerLookups {
  public:
    LookupsThatPauseAfterTheFirstLook(platform::net::OwnerSource source, uint16_t upstream_port,
                                      std::function<void()> pause)
        : kernel_(source), upstream_(Address::localhost_v4(upstream_port)),
          pause_(std::move(pause)) {}

    error::Result<platform::net::SocketHolder> socket_holder(const Address &local,
                                                             const Address &remote) override {
        auto holder = kernel_.socket_holder(local, remote);
        if (local == upstream_ && pause_) std::exchange(pause_, nullptr)();
        return holder;
    }
    error::Result<std::vector<uid_t>> listener_owners(const Address &address) override {
        return kernel_.listener_owners(address);
    }

  private:
    platform::net::TcpOwners kernel_;
    Address upstream_;
    std::function<void()> pause_;
};

} // namespace

// Another local user takes the upstream's port (the owner's server has
// gone): each connection to it is closed before a byte of the request
// reaches it, whether that user's process accepts it at once or only
// later, and the forwarder says why on standard error.
TEST(McpOwner, AnotherUsersUpstreamReceivesNoByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (bool accepts_at_once : {true, false}) {
        SCOPED_TRACE(accepts_at_once ? "accepts at once" : "accepts later");
        OtherUsersUpstream upstream(Address::localhost_v4(0), accepts_at_once);
        expect_no_byte_reaches(upstream, accepts_at_once, platform::net::owner_source());
    }
}

// An IPv6 socket bound to the mapped IPv4 wildcard (::ffff:0.0.0.0) takes
// the connections to 127.0.0.1 of its port. Another user listening there,
// beside a listener of the daemon's user that takes IPv6 connections only,
// and accepting late (so that the forwarder sees the connection queued)
// receives no byte, on either lookup path.
TEST(McpOwner, AnotherUsersUpstreamOnTheMappedWildcardReceivesNoByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The other user's listener takes the same port: one nobody else uses.
    test_support::FreePortListener own(Address::v6({}, 0), true);
    if (!own) GTEST_SKIP() << "no IPv6 here";
    std::array<uint8_t, 16> mapped_any{};
    mapped_any[10] = mapped_any[11] = 0xFF;
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        OtherUsersUpstream upstream(Address::v6(mapped_any, own.port()), false);
        expect_no_byte_reaches(upstream, false, source.source);
    }
}

// Another user's listener on 127.0.0.1 holds the forwarder's connection in
// its queue, its handshake done or (the listener deferring its accept until
// bytes come) still half-open. Between the forwarder's first look at that
// connection and whatever its check asks next, the other user binds the
// listener to another network device, where connections to 127.0.0.1 no
// longer reach it, and the daemon's user's server, bound to the loopback
// device, starts listening on the same address and port, which no longer
// clashes. The connection still waits in the other user's queue: that user
// receives no byte of the request, on either lookup path.
TEST(McpOwner, AConnectionQueuedInAListenerMovedToAnotherDeviceIsNotRelayed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const auto device = test_support::other_device();
    if (!device) GTEST_SKIP() << "no network device besides the loopback one";
    struct Form {
        const char *name;
        bool half_open;
    };
    for (const Form form : {Form{"handshake done", false}, Form{"half-open", true}}) {
        for (const auto &source : kOwnerSources) {
            SCOPED_TRACE(std::string(source.name) + ", " + form.name);
            OtherUsersUpstream upstream(Address::localhost_v4(0), false, false, device,
                                        form.half_open);
            ASSERT_TRUE(upstream.port()) << "the other user's upstream did not start";
            const uint16_t port = *upstream.port();
            // Set on the forwarder's thread, read once it has been joined.
            std::optional<bool> moved;
            Fd own;
            expect_no_byte_reaches(
                upstream, false,
                std::make_unique<LookupsThatPauseAfterTheFirstLook>(source.source, port, [&] {
                    moved = upstream.move_to_device();
                    if (*moved) own = test_support::listen_on_loopback_device(port);
                }));
            if (moved == false)
                GTEST_SKIP() << "the kernel does not let another user bind a listener to "
                             << *device;
            EXPECT_EQ(moved, std::optional<bool>(true))
                << "the forwarder never looked at the upstream";
            EXPECT_TRUE(own)
                << "the daemon's user's server could not listen beside the other user's";
        }
    }
}

namespace {

using platform::net::SocketHolder;

// The owner lookups' answers, given in turn.
class ScriptedOwners final : public platform::net::OwnerLookups {
  public:
    ScriptedOwners(std::vector<error::Result<SocketHolder>> holders,
                   error::Result<std::vector<uid_t>> listeners)
        : holders_(std::move(holders)), listeners_(std::move(listeners)) {}

    error::Result<SocketHolder> socket_holder(const Address &, const Address &) override {
        if (asked_holders_ >= holders_.size()) {
            ADD_FAILURE() << "asked for a holder once more than scripted";
            return SocketHolder{};
        }
        return holders_[asked_holders_++];
    }
    error::Result<std::vector<uid_t>> listener_owners(const Address &) override {
        ++asked_listeners_;
        return listeners_;
    }
    size_t asked() const { return asked_holders_ + asked_listeners_; }

  private:
    std::vector<error::Result<SocketHolder>> holders_;
    error::Result<std::vector<uid_t>> listeners_;
    size_t asked_holders_ = 0;
    size_t asked_listeners_ = 0;
};

// The owner lookups over the text of the two TCP tables, as a kernel
// without socket diagnostics lists its sockets.
class TableOwners final : public platform::net::OwnerLookups {
  public:
    TableOwners(std::string tcp, std::string tcp6) : tcp_(std::move(tcp)), tcp6_(std::move(tcp6)) {}

    error::Result<SocketHolder> socket_holder(const Address &local,
                                              const Address &remote) override {
        const SocketHolder v4 = platform::net::find_tcp_holder(tcp_, false, local, remote);
        if (v4.kind != SocketHolder::Kind::Nobody) return v4;
        return platform::net::find_tcp_holder(tcp6_, true, local, remote);
    }
    error::Result<std::vector<uid_t>> listener_owners(const Address &address) override {
        auto owners = platform::net::find_tcp_listener_owners(tcp_, false, address);
        for (uid_t uid : platform::net::find_tcp_listener_owners(tcp6_, true, address))
            owners.push_back(uid);
        return owners;
    }

  private:
    std::string tcp_, tcp6_;
};

} // namespace

// The upstream's end of a new pair is settled by its holder, or, waiting
// in a listener's queue with its handshake done, by that listener's owner,
// at the first look or the second. Otherwise (half-open, listed with no
// owner) it is looked at before its listeners and once more after them: a
// connection still queued then waited all along on a listener that was
// among those seen, while one another user has taken meanwhile is theirs.
TEST(McpOwner, TheUpstreamCheckLooksAtAQueuedConnectionAgainAfterItsListeners) {
    constexpr uid_t kOwn = 1000, kOther = 1001;
    const auto far = Address::localhost_v4(9000), ours = Address::localhost_v4(40000);
    const std::string head = "dorvane: closing MCP connection to upstream 127.0.0.1:9000: ";
    const std::string theirs = head + "owned by uid 1001, not uid 1000\n";
    const std::string nobodys = head + "no owner found\n";
    const auto failure = error::Error::from_errno(EMFILE);
    const std::string failed = head + "owner lookup failed: " + failure.text() + "\n";
    const SocketHolder queued = SocketHolder::queued(), gone{};
    const SocketHolder own = SocketHolder::user(kOwn), other = SocketHolder::user(kOther);
    // Waiting with the handshake done, in a listener of either user.
    const SocketHolder in_own = SocketHolder::queued(kOwn), in_other = SocketHolder::queued(kOther);
    struct Case {
        const char *name;
        std::vector<error::Result<SocketHolder>> holders;
        error::Result<std::vector<uid_t>> listeners;
        std::optional<std::string> refusal;
        size_t lookups;
    };
    const Case cases[] = {
        {"held by the daemon's user", {own}, std::vector<uid_t>{}, std::nullopt, 1},
        {"held by another user", {other}, std::vector<uid_t>{}, theirs, 1},
        {"queued where another user listens too",
         {queued},
         std::vector<uid_t>{kOwn, kOther},
         theirs,
         2},
        {"queued, listeners all the daemon's user's, then held by another user",
         {queued, other},
         std::vector<uid_t>{kOwn},
         theirs,
         3},
        {"queued, listeners all the daemon's user's, still queued",
         {queued, queued},
         std::vector<uid_t>{kOwn},
         std::nullopt,
         3},
        {"queued, listeners all the daemon's user's, then gone",
         {queued, gone},
         std::vector<uid_t>{kOwn},
         nobodys,
         3},
        {"queued, then accepted by the daemon's user",
         {queued, own},
         std::vector<uid_t>{kOwn},
         std::nullopt,
         3},
        {"queued, its listener closed once the daemon's user accepted",
         {queued, own},
         std::vector<uid_t>{},
         std::nullopt,
         3},
        {"queued where nobody listens any more",
         {queued, queued},
         std::vector<uid_t>{},
         nobodys,
         3},
        {"gone, then queued", {gone, queued}, std::vector<uid_t>{kOwn}, nobodys, 3},
        {"in another user's listener, beside only the daemon's user's",
         {in_other},
         std::vector<uid_t>{kOwn},
         theirs,
         1},
        {"in the daemon's user's listener, beside another user's",
         {in_own},
         std::vector<uid_t>{kOwn, kOther},
         std::nullopt,
         1},
        {"half-open, listeners all the daemon's user's, then in another user's listener",
         {queued, in_other},
         std::vector<uid_t>{kOwn},
         theirs,
         3},
        {"half-open where nobody listens any more, then in the daemon's user's listener",
         {queued, in_own},
         std::vector<uid_t>{},
         std::nullopt,
         3},
        {"the first lookup fails", {failure}, std::vector<uid_t>{}, failed, 1},
        {"the listener lookup fails", {queued}, failure, failed, 2},
        {"the last lookup fails", {queued, failure}, std::vector<uid_t>{kOwn}, failed, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOwners owners(c.holders, c.listeners);
        EXPECT_EQ(mcp::upstream_refusal(owners, kOwn, far, ours), c.refusal);
        EXPECT_EQ(owners.asked(), c.lookups);
    }
}

// A connection still half-open on both looks is relayed only when every
// listener that can have taken it is the daemon's user's, IPv6 ones on the
// mapped IPv4 wildcard included, and one on an address that cannot take it
// counts for nothing. One whose handshake is done is listed with its
// listener's owner, which settles it whatever else listens; listed as
// root's, it names no owner and the listeners are weighed.
TEST(McpOwner, EveryListenerThatCanTakeAQueuedConnectionIsWeighed) {
    // 127.0.0.1:9000 <- 127.0.0.1:40000, waiting in its listener's queue.
    const auto far = Address::localhost_v4(9000), ours = Address::localhost_v4(40000);
    const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                             "retrnsmt   uid  timeout inode\n";
    auto row = [](const char *local, const char *remote, const char *state, const char *uid,
                  const char *inode) {
        return std::string("   0: ") + local + " " + remote + " " + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
               " 1 0 20 4 30 10 -1\n";
    };
    const char *any4 = "00000000:0000";
    const char *any6 = "00000000000000000000000000000000:0000";
    // Half-open, listed with the owner of the listener it waits in, which
    // the check does not take from the tables alone.
    const std::string half_open_in_own = row("0100007F:2328", "0100007F:9C40", "03", "1000", "0");
    const std::string half_open_in_other = row("0100007F:2328", "0100007F:9C40", "03", "1001", "0");
    // Its handshake done: listed with that owner, or as root's.
    const std::string in_own = row("0100007F:2328", "0100007F:9C40", "01", "1000", "0");
    const std::string in_other = row("0100007F:2328", "0100007F:9C40", "01", "1001", "0");
    const std::string as_roots = row("0100007F:2328", "0100007F:9C40", "01", "0", "0");
    const std::string own_v4 = row("0100007F:2328", any4, "0A", "1000", "11");
    const std::string other_v4_elsewhere = row("0200007F:2328", any4, "0A", "1001", "12");
    const std::string own_v6_wildcard =
        row("00000000000000000000000000000000:2328", any6, "0A", "1000", "13");
    const std::string other_mapped_wildcard =
        row("0000000000000000FFFF000000000000:2328", any6, "0A", "1001", "14");
    const std::string other_v6_loopback =
        row("00000000000000000000000001000000:2328", any6, "0A", "1001", "15");
    const std::string theirs =
        "dorvane: closing MCP connection to upstream 127.0.0.1:9000: owned by uid 1001, not "
        "uid 1000\n";
    struct Case {
        const char *name;
        std::string tcp, tcp6;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"another user's only listener is on the mapped wildcard", head + half_open_in_other,
         head + own_v6_wildcard + other_mapped_wildcard, theirs},
        {"the daemon's user's listener beside another user's on 127.0.0.2 and ::1",
         head + half_open_in_own + own_v4 + other_v4_elsewhere, head + other_v6_loopback,
         std::nullopt},
        {"in another user's listener, beside only the daemon's user's", head + in_other + own_v4,
         head + own_v6_wildcard, theirs},
        {"in the daemon's user's listener, beside another user's on the mapped wildcard",
         head + in_own, head + own_v6_wildcard + other_mapped_wildcard, std::nullopt},
        {"listed as root's, beside another user's on the mapped wildcard", head + as_roots,
         head + own_v6_wildcard + other_mapped_wildcard, theirs},
        {"listed as root's, beside only the daemon's user's", head + as_roots + own_v4,
         head + other_v6_loopback, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TableOwners owners(c.tcp, c.tcp6);
        EXPECT_EQ(mcp::upstream_refusal(owners, 1000, far, ours), c.refusal);
    }
}

// Another user's listener on the IPv6 wildcard that takes IPv6 connections
// only cannot take a connection to 127.0.0.1, so beside the daemon's user's
// server there, which accepts late (the forwarder sees the connection
// queued), it does not stop the relay where the socket diagnostics tell
// such listeners apart. The tables do not show IPV6_V6ONLY: there it
// counts, and the connection is refused rather than risked.
TEST(McpOwner, AnotherUsersIpv6OnlyListenerDoesNotStopTheRelay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!test_support::listen_bound(Address::v6({}, 0), true)) GTEST_SKIP() << "no IPv6 here";
    // The other user's listener takes the same port: one nobody else uses.
    test_support::FreePortListener own(Address::localhost_v4(0));
    ASSERT_TRUE(own);
    // Never told to accept: it only listens.
    OtherUsersUpstream other(Address::v6({}, own.port()), false, true);
    ASSERT_TRUE(other.port()) << "the other user's listener did not start";
    test_support::TempDir tmp;
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        const bool diagnostics = source.source == platform::net::OwnerSource::SocketDiagnostics;
        test_support::StderrCapture err(tmp.path() + "/err");
        {
            auto f = start_forwarder({}, source.source);
            ASSERT_TRUE(f);
            set_upstream(*f, own.port());
            Fd client = connect_loopback(f->port());
            ASSERT_TRUE(send_all(client.get(), "ping"));
            if (diagnostics) {
                // Relayed, the request waits for the server's accept.
                EXPECT_TRUE(test_support::stays_silent(client.get(), 300ms));
                Fd accepted = own.accept();
                ASSERT_TRUE(accepted);
                ASSERT_EQ(recv_exact(accepted.get(), 4), std::optional<std::string>("ping"));
                ASSERT_TRUE(send_all(accepted.get(), "pong"));
                EXPECT_EQ(recv_exact(client.get(), 4), std::optional<std::string>("pong"));
            } else {
                auto e = read_to_end(client.get());
                EXPECT_TRUE(e.ended);
                EXPECT_EQ(e.bytes, "");
                // The forwarder's connection, queued and closed, is left
                // for the server to take and see end.
                Fd accepted = own.accept();
                ASSERT_TRUE(accepted);
                EXPECT_EQ(read_to_end(accepted.get()).bytes, "");
            }
        }
        err.restore();
        EXPECT_EQ(err.text(), diagnostics ? "" : refused_for_the_other_user(own.port()));
    }
}

// Another user listens on the upstream's port, bound to the loopback
// device, beside a listener of the daemon's user that takes no IPv4
// connection; it accepts the daemon's connection and closes its listener
// at once, so that the port's listeners may be all the daemon's user's by
// the time the forwarder looks at them. Over many tries it never receives a
// byte of the request, on either lookup path.
TEST(McpOwner, AnotherUsersUpstreamThatStopsListeningAtOnceReceivesNoByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kOther = 65534;
    constexpr int kTries = 20;
    // The other user listens on the same port: one nobody else uses.
    test_support::FreePortListener own(Address::v6({}, 0), true);
    if (!own) GTEST_SKIP() << "no IPv6 here";
    const uint16_t port = own.port();
    test_support::TempDir tmp;
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        Fd report_read(report[0]), report_write(report[1]);
        // Each try: listen, say so, accept one connection, stop listening,
        // and report how many bytes came before its end. Started before the
        // forwarder's thread.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
            for (int t = 0; t < kTries; ++t) {
                Fd l = test_support::listen_on_loopback_device(port);
                if (!l) ::_exit(3);
                if (::write(report[1], "r", 1) != 1) ::_exit(4);
                Fd c(::accept(l.get(), nullptr, nullptr));
                if (!c) ::_exit(5);
                l.reset();
                const uint64_t total = bytes_until_end(c.get());
                if (::write(report[1], &total, sizeof total) != sizeof total) ::_exit(6);
            }
            ::_exit(0);
        }
        report_write.reset();
        std::vector<uint64_t> received;
        {
            test_support::StderrCapture err(tmp.path() + "/err");
            auto f = start_forwarder({}, source.source);
            ASSERT_TRUE(f);
            set_upstream(*f, port);
            for (int t = 0; t < kTries; ++t) {
                char ready = 0;
                if (!read_pipe(report_read.get(), &ready, 1)) break;
                expect_request_refused(f->port());
                uint64_t total = 0;
                if (!read_pipe(report_read.get(), &total, sizeof total)) break;
                received.push_back(total);
            }
            err.restore();
            std::string want;
            for (size_t t = 0; t < received.size(); ++t)
                want += "dorvane: closing MCP connection to upstream 127.0.0.1:" +
                        std::to_string(port) + ": owned by uid " + std::to_string(kOther) +
                        ", not uid 0\n";
            EXPECT_EQ(err.text(), want);
        }
        // Its own child, which only the wait below collects.
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(received, std::vector<uint64_t>(kTries, 0));
    }
}

// The daemon's user's programs may bind their sockets to the loopback
// device too: a client and an upstream bound there, the upstream accepting
// at once and closing its listener, are relayed on either lookup path.
TEST(McpOwner, ClientsAndUpstreamsBoundToTheLoopbackDeviceAreRelayed) {
    for (const auto &source : kOwnerSources) {
        SCOPED_TRACE(source.name);
        Fd listener = test_support::listen_on_loopback_device();
        ASSERT_TRUE(listener) << "binding to the loopback device failed";
        auto bound = platform::net::local_address(listener.get());
        ASSERT_TRUE(bound);
        // Joined however the test ends; waits a bounded time for its one
        // connection.
        std::jthread upstream([&listener] {
            pollfd p{listener.get(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) return;
            Fd c(::accept(listener.get(), nullptr, nullptr));
            listener.reset();
            char buf[256];
            for (ssize_t n; c && (n = ::read(c.get(), buf, sizeof buf)) > 0;)
                if (!send_all(c.get(), std::string_view(buf, static_cast<size_t>(n)))) break;
        });
        {
            auto f = start_forwarder({}, source.source);
            ASSERT_TRUE(f);
            set_upstream(*f, bound->port);
            Fd client = test_support::connect_on_loopback_device(f->port());
            ASSERT_TRUE(client);
            EXPECT_TRUE(echoes(client.get()));
        }
    }
}

// The worker can end by itself (a failing poll). Its commands then report
// the forwarder closed, and destruction does not wait for anything.
TEST(McpForwarderLife, AWorkerThatEndedLeavesTheForwarderClosed) {
#if defined(__SANITIZE_THREAD__)
    // Swapping a descriptor under a running thread is the fault injected
    // here; the thread sanitizer rightly reports it and nothing else.
    GTEST_SKIP() << "injects an unsynchronized descriptor swap";
#endif
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    // The forwarder's poller is this process's only epoll descriptor; put
    // a plain file in its place so that its next wait fails.
    int poller = -1;
    DIR *d = ::opendir("/proc/self/fd");
    while (dirent *e = ::readdir(d)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string_view(target) == "anon_inode:[eventpoll]")
            poller = std::atoi(e->d_name);
    }
    ::closedir(d);
    ASSERT_GE(poller, 0);
    Fd null_file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::dup2(null_file.get(), poller), poller);
    // This command wakes the wait in progress; the next wait fails, and the
    // worker ends, closing its listener.
    (void)f->set_upstream(std::nullopt);
    ASSERT_TRUE(eventually([&] { return !connect_loopback(f->port()); }));

    auto st = f->set_upstream(Address::localhost_v4(9000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), error::Kind::BrokenPipe);
    EXPECT_EQ(st.error().text(), "MCP forwarder is closed");
    auto park = f->request_park();
    ASSERT_FALSE(park);
    EXPECT_EQ(park.error().text(), "MCP forwarder is closed");
    const auto start = Clock::now();
    f.reset();
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(McpForwarderLife, DestructionClosesEveryConnection) {
    EchoUpstream echo;
    const size_t baseline = test_support::open_descriptor_count();
    Fd paired, waiting;
    {
        auto f = start_forwarder();
        ASSERT_TRUE(f);
        set_upstream(*f, echo.port());
        paired = connect_loopback(f->port());
        ASSERT_TRUE(echoes(paired.get()));
        ASSERT_TRUE(f->set_upstream(std::nullopt));
        waiting = connect_loopback(f->port());
        ASSERT_TRUE(send_all(waiting.get(), "late"));
    }
    EXPECT_TRUE(read_to_end(paired.get()).ended);
    auto e = read_to_end(waiting.get());
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.bytes, "");
    paired.reset();
    waiting.reset();
    EXPECT_TRUE(eventually([&] { return test_support::open_descriptor_count() == baseline; }));
}

// Many peers at once against an echoing upstream, each with its own size,
// write pattern and ending: a half-close after its bytes, a full close once
// its echo is back, or a reset in the middle. Every peer that was not reset
// gets exactly its bytes back, and nothing is left open afterwards.
TEST(McpStress, RandomPeersGetExactlyTheirBytesBack) {
    const size_t baseline = test_support::open_descriptor_count();
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
        EchoUpstream echo;
        auto f = start_forwarder();
        ASSERT_TRUE(f);
        set_upstream(*f, echo.port());
        // Well below the 32 slots, so that pairs still closing after their
        // peer went cannot push a new peer over the limit.
        constexpr int kWorkers = 8;
        constexpr int kPerWorker = 32;
        std::vector<std::string> failures(kWorkers);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                std::mt19937_64 rng(seed + static_cast<uint64_t>(w));
                for (int i = 0; i < kPerWorker && failures[w].empty(); ++i) {
                    const size_t size = rng() % 4 == 0 ? rng() % (2 << 20) : rng() % 65'536;
                    const std::string payload = test_support::random_bytes(size, rng());
                    const size_t most = rng() % 3 == 0 ? 16 : 131'072;
                    auto chunk = [&] { return 1 + rng() % most; };
                    const std::string where =
                        "worker " + std::to_string(w) + " peer " + std::to_string(i) + ": ";
                    Fd c = connect_loopback(f->port());
                    if (!c) {
                        failures[w] = where + "connect failed";
                        break;
                    }
                    switch (rng() % 3) {
                    case 0: { // half-close after the bytes, read to the end
                        auto x = test_support::exchange(c.get(), payload, chunk);
                        if (!x.ok || x.received != payload)
                            failures[w] = where + "half-close: " + x.why + " got " +
                                          std::to_string(x.received.size()) + " of " +
                                          std::to_string(size);
                        break;
                    }
                    case 1: { // full close once the echo is back
                        auto x =
                            test_support::exchange(c.get(), payload, chunk, false, payload.size());
                        if (!x.ok || x.received != payload)
                            failures[w] = where + "close: " + x.why + " got " +
                                          std::to_string(x.received.size()) + " of " +
                                          std::to_string(size);
                        break;
                    }
                    default: { // reset after part of the bytes
                        const size_t part = payload.size() / 2;
                        (void)test_support::exchange(c.get(), payload.substr(0, part), chunk, false,
                                                     rng() % (part + 1), 10s);
                        linger hard{1, 0};
                        ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                        break;
                    }
                    }
                }
            });
        }
        for (auto &t : workers)
            t.join();
        for (const auto &why : failures)
            EXPECT_EQ(why, "");
        // The forwarder still serves a fresh peer.
        Fd fresh = connect_loopback(f->port());
        EXPECT_TRUE(echoes(fresh.get(), "after the storm"));
    }
    EXPECT_TRUE(eventually([&] { return test_support::open_descriptor_count() == baseline; }));
}

// Commands sent back to back, each as soon as the worker has made room for
// it (the queue holds one): the worker may be between its last look at the
// queue and its next wait when one comes. Each is taken. One it missed
// holds up the sender, which is found when nothing moves for a while and
// then freed by a connection, an event of another kind.
TEST(McpForwarderLife, ACommandSentWhileTheWorkerTurnsIsTaken) {
    auto f = start_forwarder();
    ASSERT_TRUE(f);
    constexpr int kCommands = 50'000;
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> sent{0};
    std::atomic<bool> stalled{false};
    bool done = false;
    std::thread sender([&] {
        for (int i = 0; i < kCommands && !stalled && f->request_park(); ++i)
            sent.fetch_add(1, std::memory_order_relaxed);
        std::scoped_lock lock(mu);
        done = true;
        cv.notify_all();
    });
    int stalls = 0;
    {
        std::unique_lock lock(mu);
        for (int seen = -1; !done; seen = sent.load()) {
            if (cv.wait_for(lock, 2s, [&] { return done; })) break;
            if (sent.load() != seen) continue;
            ++stalls;
            stalled = true;
            lock.unlock();
            (void)connect_loopback(f->port());
            lock.lock();
        }
    }
    sender.join();
    EXPECT_EQ(stalls, 0) << "a command waited until another event woke the worker";
    EXPECT_EQ(sent.load(), kCommands) << stalls;
}

} // namespace mcp_test
