// The real executable's MCP forwarder: the announced port, the owner's
// redirect and its refusals, and what an owner change leaves running.
#include "support/control_client.h"
#include "support/daemon.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <thread>

namespace mcp_daemon_test {

using namespace std::chrono_literals;
using test_support::ControlClient;
using test_support::Daemon;
using test_support::DaemonOptions;
using test_support::Fd;
using test_support::LoopbackListener;
using test_support::recv_exact;
using test_support::send_all;
using test_support::tag_of;

namespace {

const char *kRefusal = "dorvane: refusing MCP upstream redirect: MCP upstream must be a distinct "
                       "loopback address with a nonzero port\n";

std::unique_ptr<Daemon> start() {
    std::string why;
    auto d = Daemon::start(DaemonOptions{}, &why);
    EXPECT_TRUE(d) << why;
    return d;
}

// Becomes the owner and returns the announced MCP port through `port`. A
// previous owner's detach runs on its own thread: "busy" is tried again.
std::unique_ptr<ControlClient> owner(const Daemon &d, uint16_t *port) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto c = ControlClient::connect(d.socket_path());
        if (!c) return nullptr;
        auto w = c->hello(d.token());
        if (w && tag_of(*w) == "reject" && w->at("reason").as_string() == "busy" &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (!w || tag_of(*w) != "welcome" || !w->contains("mcpPort")) return nullptr;
        *port = static_cast<uint16_t>(w->at("mcpPort").as_int64());
        return c;
    }
}

std::string redirect(uint16_t port) {
    return R"({"t":"mcp_upstream","port":)" + std::to_string(port) + "}";
}

} // namespace

TEST(DaemonMcp, TheRedirectIsAnsweredAndRelaysToTheUpstream) {
    auto d = start();
    ASSERT_TRUE(d);
    uint16_t port = 0;
    auto c = owner(*d, &port);
    ASSERT_TRUE(c);
    EXPECT_NE(port, 0);
    LoopbackListener upstream;
    Fd client = test_support::connect_loopback(port);
    ASSERT_TRUE(send_all(client.get(), "before the redirect;"));
    ASSERT_TRUE(c->send_line(redirect(upstream.port())));
    EXPECT_EQ(c->recv_line(), R"({"t":"mcp_ready"})");
    Fd up = upstream.accept();
    ASSERT_TRUE(up);
    EXPECT_EQ(recv_exact(up.get(), 20), "before the redirect;");
    ASSERT_TRUE(send_all(up.get(), "answer"));
    EXPECT_EQ(recv_exact(client.get(), 6), "answer");
    // "None" is accepted too.
    ASSERT_TRUE(c->send_line(R"({"t":"mcp_upstream"})"));
    EXPECT_EQ(c->recv_line(), R"({"t":"mcp_ready"})");
}

TEST(DaemonMcp, PortZeroAndTheForwardersOwnPortAreRefused) {
    auto d = start();
    ASSERT_TRUE(d);
    uint16_t port = 0;
    auto c = owner(*d, &port);
    ASSERT_TRUE(c);
    for (uint16_t bad : {uint16_t{0}, port}) {
        SCOPED_TRACE(bad);
        const size_t before = d->stderr_text().size();
        ASSERT_TRUE(c->send_line(redirect(bad)));
        // No reply: the next frame's answer is the next line, and frames are
        // handled in order, so the refusal is written by then.
        ASSERT_TRUE(c->send_line(R"({"t":"mcp_upstream","port":null})"));
        EXPECT_EQ(c->recv_line(), R"({"t":"mcp_ready"})");
        EXPECT_NE(d->stderr_text().find(kRefusal, before), std::string::npos) << d->stderr_text();
    }
}

TEST(DaemonMcp, OwnerLossKeepsPairsAndTheNextOwnersRedirectDeliversWaitingBytes) {
    auto d = start();
    ASSERT_TRUE(d);
    uint16_t port = 0;
    auto first_owner = owner(*d, &port);
    ASSERT_TRUE(first_owner);
    LoopbackListener first, second;
    ASSERT_TRUE(first_owner->send_line(redirect(first.port())));
    ASSERT_EQ(first_owner->recv_line(), R"({"t":"mcp_ready"})");
    Fd paired = test_support::connect_loopback(port);
    ASSERT_TRUE(send_all(paired.get(), "a"));
    Fd paired_up = first.accept();
    ASSERT_TRUE(paired_up);
    ASSERT_EQ(recv_exact(paired_up.get(), 1), "a");

    first_owner.reset();
    // The park is requested before the slot frees, so once the next owner
    // is welcomed no new connection can reach the old upstream.
    uint16_t same_port = 0;
    auto next_owner = owner(*d, &same_port);
    ASSERT_TRUE(next_owner);
    EXPECT_EQ(same_port, port);
    Fd waiting = test_support::connect_loopback(port);
    ASSERT_TRUE(send_all(waiting.get(), "early"));

    ASSERT_TRUE(send_all(paired.get(), "still"));
    EXPECT_EQ(recv_exact(paired_up.get(), 5), "still");
    ASSERT_TRUE(send_all(paired_up.get(), "back"));
    EXPECT_EQ(recv_exact(paired.get(), 4), "back");
    EXPECT_FALSE(first.accept(100ms));

    ASSERT_TRUE(next_owner->send_line(redirect(second.port())));
    ASSERT_EQ(next_owner->recv_line(), R"({"t":"mcp_ready"})");
    Fd waiting_up = second.accept();
    ASSERT_TRUE(waiting_up);
    EXPECT_EQ(recv_exact(waiting_up.get(), 5), "early");
}

} // namespace mcp_daemon_test
