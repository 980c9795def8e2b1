// Live reads, line waits and process lists of a PTY agent through the real
// executable and its socket: reads are answered once live, and waits end
// "exited" at the agent's exit.
#include "pty_test_util.h"

#include <csignal>

namespace pty_reads_daemon_test {

using namespace pty_test;

namespace {

// Attaches `c` to the PTY agent and reads up to its "live".
bool pty_attach(ControlClient &c) {
    if (!c.send_line(pty_attach_line({}))) return false;
    auto frames = frames_until(c, "live");
    return !frames.empty() && tag_of(frames.back()) == "live";
}

// The next frame that is neither output nor the exit.
std::optional<json::object> next_reply(ControlClient &c, std::chrono::milliseconds t = 30s) {
    for (;;) {
        auto f = c.recv_json(t);
        if (!f || (tag_of(*f) != "pty_output" && tag_of(*f) != "pty_exit")) return f;
    }
}

std::string reply_text(ControlClient &c, std::chrono::milliseconds t = 30s) {
    auto f = next_reply(c, t);
    return f ? json::serialize(*f) : "nothing";
}

// Asks for the agent's process list until both children have become
// "sleep 100" (a child is listed as a copy of the shell until it has
// replaced itself).
std::optional<json::object> listed_with_sleeps(ControlClient &c, uint64_t &id) {
    for (int i = 0; i < 1'000; ++i) {
        if (!c.send_line(R"({"t":"process_list","id":)" + std::to_string(++id) + "}"))
            return std::nullopt;
        auto f = next_reply(c);
        if (!f) return std::nullopt;
        if (f->contains("processes")) {
            int sleeps = 0;
            for (const auto &p : f->at("processes").as_array())
                sleeps += p.as_object().at("args").as_string() == "sleep 100";
            if (sleeps == 2) return f;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

struct Exchange {
    std::string request;
    std::string reply;
};

void exchange_all(ControlClient &c, const std::vector<Exchange> &table) {
    for (const auto &e : table) {
        SCOPED_TRACE(e.request);
        ASSERT_TRUE(c.send_line(e.request));
        EXPECT_EQ(reply_text(c), e.reply);
    }
}

} // namespace

TEST(PtyLiveReads, DeclinedUntilAttachedAndWaitsEndOnceAtTheExit) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    auto spawned = spawn_pty(*c, {"/bin/sh", "-c", "sleep 100 & sleep 100 & wait"});
    ASSERT_TRUE(spawned);
    const uint32_t pid = agent_pid(*spawned);
    // The daemon collects the agent: its group is held while it runs.
    const auto group = test_support::HeldGroup::of_lineage(static_cast<int32_t>(pid));

    // Spawned but not attached: nothing of the screen is live for this
    // connection, while the process list needs only the agent.
    exchange_all(*c, {
                         {R"({"t":"pty_screen","id":1})",
                          R"({"t":"pty_screen_result","id":1,"declined":"not-live"})"},
                         {R"({"t":"pty_text","id":2,"rows":3})",
                          R"({"t":"pty_text_result","id":2,"declined":"not-live"})"},
                         {R"({"t":"pty_text","id":3,"rows":3,"indexed":true})",
                          R"({"t":"pty_text_result","id":3,"declined":"not-live"})"},
                         {R"({"t":"pty_wait","id":4,"needle":"$ "})",
                          R"({"t":"pty_wait_result","id":4,"declined":"not-live"})"},
                     });
    uint64_t list_id = 100;
    auto listed = listed_with_sleeps(*c, list_id);
    ASSERT_TRUE(listed) << d->stderr_text();
    EXPECT_EQ(u64(listed->at("root")), pid);
    ASSERT_EQ(listed->at("processes").as_array().size(), 3u);
    for (const auto &p : listed->at("processes").as_array()) {
        const auto &row = p.as_object();
        if (u64(row.at("pid")) == pid) continue;
        EXPECT_EQ(u64(row.at("ppid")), pid);
        EXPECT_EQ(u64(row.at("pgid")), pid);
    }
    EXPECT_TRUE(d->wait_for_stderr("dorvane: process list " + std::to_string(list_id) +
                                   ": 3 under " + std::to_string(pid) + " in "));

    ASSERT_TRUE(pty_attach(*c));
    // Live: the screen model answers every read.
    for (const auto &[request, member] : std::vector<std::pair<std::string, std::string>>{
             {R"({"t":"pty_screen","id":11})", "screen"},
             {R"({"t":"pty_text","id":12,"rows":3})", "text"},
             {R"({"t":"pty_text","id":13,"rows":3,"after":{"epoch":1,"line":0}})", "lines"},
         }) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(c->send_line(request));
        auto f = next_reply(*c);
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->contains(member)) << json::serialize(*f);
    }

    // Two waits registered; one is cancelled, once: the read after the
    // second cancel is the next reply.
    ASSERT_TRUE(c->send_line(R"({"t":"pty_wait","id":21,"needle":"$ "})"));
    ASSERT_TRUE(
        c->send_line(R"({"t":"pty_wait","id":22,"needle":")" + std::string(4'096, 'n') + R"("})"));
    ASSERT_TRUE(c->send_line(R"({"t":"pty_wait_cancel","id":22})"));
    ASSERT_TRUE(c->send_line(R"({"t":"pty_wait_cancel","id":22})"));
    ASSERT_TRUE(c->send_line(R"({"t":"pty_screen","id":30})"));
    EXPECT_EQ(reply_text(*c), R"({"t":"pty_wait_result","id":22,"declined":"cancelled"})");
    EXPECT_TRUE(next_reply(*c)->contains("screen"));

    // A reattach closes wait 21 for good; wait 23 belongs to the new
    // attachment and ends with the agent.
    ASSERT_TRUE(pty_attach(*c));
    ASSERT_TRUE(c->send_line(R"({"t":"pty_wait","id":23,"needle":"$ "})"));
    ASSERT_TRUE(c->send_line(R"({"t":"pty_screen","id":31})"));
    EXPECT_TRUE(next_reply(*c)->contains("screen"));
    ASSERT_TRUE(group.signal(SIGKILL));
    EXPECT_EQ(reply_text(*c), R"({"t":"pty_wait_result","id":23,"declined":"exited"})");
    {
        auto extra = next_reply(*c, 300ms);
        EXPECT_FALSE(extra) << json::serialize(*extra);
    }

    // Once the agent is reaped its tree is not listed.
    bool unavailable = false;
    for (int i = 0; i < 1'000 && !unavailable; ++i) {
        ASSERT_TRUE(c->send_line(R"({"t":"process_list","id":)" + std::to_string(++list_id) + "}"));
        auto f = next_reply(*c);
        ASSERT_TRUE(f);
        unavailable = f->contains("declined");
        if (unavailable)
            EXPECT_EQ(json::serialize(*f), R"({"t":"process_list_result","id":)" +
                                               std::to_string(list_id) +
                                               R"(,"declined":"unavailable"})");
        else
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(unavailable);
}

TEST(PtyLiveReads, AWaitOutOfBoundsEndsTheConnection) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn_pty(*c, {"/bin/sleep", "100"}));
    ASSERT_TRUE(pty_attach(*c));
    ASSERT_TRUE(
        c->send_line(R"({"t":"pty_wait","id":1,"needle":")" + std::string(4'097, 'n') + R"("})"));
    EXPECT_FALSE(next_reply(*c, 10s));
    EXPECT_TRUE(d->wait_for_stderr(
        "dorvane: dropped a client that broke the protocol: invalid terminal wait\n"));
}

} // namespace pty_reads_daemon_test
