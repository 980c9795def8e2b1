// The agent's stdin queue and its writer thread, over real pipes and
// sockets: a reader that reads, one that never does, one that is gone.
#include "child/agent_stdin.h"

#include "child_test_util.h"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A pipe standing in for the agent's stdin: the test holds the read end,
// the queue gets the write end.
struct AgentPipe {
    AgentPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~AgentPipe() {
        if (read_end >= 0) ::close(read_end);
    }
    // Reads until `bytes` have arrived, the pipe ends or nothing comes for
    // `quiet`.
    std::string read(size_t bytes, std::chrono::milliseconds quiet = 10s) const {
        std::string out;
        char buf[65536];
        while (out.size() < bytes) {
            pollfd p{read_end, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            const ssize_t n = ::read(read_end, buf, std::min(sizeof buf, bytes - out.size()));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // True once the write end is closed and everything written was read.
    bool ended(std::chrono::milliseconds timeout = 10s) const {
        char buf[65536];
        for (;;) {
            pollfd p{read_end, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
            const ssize_t n = ::read(read_end, buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }
    int read_end = -1;
    int write_end = -1;
};

// A connected socket pair: `daemon` is watched, `client` hangs up.
struct Connection {
    Connection() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        daemon = fds[0];
        client = fds[1];
    }
    ~Connection() {
        ::close(daemon);
        if (client >= 0) ::close(client);
    }
    int daemon = -1;
    int client = -1;
};

std::shared_ptr<child::AgentStdin> start(int fd, uint64_t bound) {
    auto in = child::AgentStdin::start(fd, bound);
    EXPECT_TRUE(in);
    return in ? *in : nullptr;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(AgentStdin, LinesArriveWholeInTheOrderQueued) {
    ::signal(SIGPIPE, SIG_IGN);
    AgentPipe agent;
    // A bound below the longest line: that one is taken once the queue is
    // empty, and it is longer than a pipe holds, so it is written in parts.
    auto in = start(agent.write_end, 1'000);
    ASSERT_TRUE(in);
    const std::vector<std::string> lines = {"{\"id\":1}", std::string(300'000, 'b'), "{\"id\":3}",
                                            std::string(700, 'd'), std::string(700, 'e')};
    std::string want;
    for (const auto &l : lines)
        want += l + "\n";
    std::string got;
    std::thread reader([&] { got = agent.read(want.size()); });
    for (const auto &l : lines) {
        ASSERT_TRUE(in->wait_for_room(l.size() + 1, -1));
        in->push(l);
    }
    reader.join();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(test_support::wait_until([&] { return in->queued_bytes() == 0; }));
    EXPECT_FALSE(in->stopped());
}

TEST(AgentStdin, WaitingForRoomEndsWhenTheClientLeavesOrTheAgentReads) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char *name;
        void (*act)(Connection &, const AgentPipe &);
    };
    const Case cases[] = {
        {"client_closes",
         [](Connection &c, const AgentPipe &) {
             ::close(c.client);
             c.client = -1;
         }},
        {"client_shuts_down_its_side",
         [](Connection &c, const AgentPipe &) { ::shutdown(c.client, SHUT_WR); }},
        {"agent_reads", [](Connection &, const AgentPipe &a) { (void)a.read(200'001); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AgentPipe agent;
        auto in = start(agent.write_end, 100'000);
        ASSERT_TRUE(in);
        // More than the pipe and the bound: the writer is stuck in it.
        in->push(std::string(200'000, 'a'));
        Connection conn;
        auto waiting =
            std::async(std::launch::async, [&] { return in->wait_for_room(10, conn.daemon); });
        // The agent does not read and the client is there: no room.
        EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
        c.act(conn, agent);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
        in->stop(error::Error::from_errno(EPIPE));
    }
}

TEST(AgentStdin, StopDropsWhatIsQueuedAndEndsTheAgentsInput) {
    ::signal(SIGPIPE, SIG_IGN);
    AgentPipe agent;
    auto in = start(agent.write_end, 1 << 20);
    ASSERT_TRUE(in);
    in->push(std::string(200'000, 'a'));
    in->push("b");
    in->push("c");
    EXPECT_EQ(in->stop(error::Error::from_errno(EPIPE)), 3u);
    EXPECT_EQ(in->stop(error::Error::from_errno(EPIPE)), 0u);
    ASSERT_TRUE(in->stopped());
    EXPECT_EQ(in->stopped()->text(), "Broken pipe (os error 32)");
    auto room = in->wait_for_room(1, -1);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error().text(), "Broken pipe (os error 32)");
    in->push("late");
    // What the writer had written of the first line, then the end: nothing
    // queued after the stop is written.
    EXPECT_TRUE(agent.ended());
}

TEST(AgentStdin, AGoneAgentStopsTheWriterWithOneMessage) {
    ::signal(SIGPIPE, SIG_IGN);
    child_test::TempDir dir;
    child_test::StderrCapture err(dir);
    AgentPipe agent;
    ::close(agent.read_end);
    agent.read_end = -1;
    auto in = start(agent.write_end, 1 << 20);
    ASSERT_TRUE(in);
    in->push("a");
    in->push("b");
    const std::string msg =
        "dorvane: failed to write to agent stdin: Broken pipe (os error 32); client will resend\n";
    ASSERT_TRUE(test_support::wait_until([&] { return in->stopped().has_value(); }));
    ASSERT_TRUE(test_support::wait_until([&] { return count_of(err.text(), msg) > 0; }));
    EXPECT_EQ(in->stop(error::Error::from_errno(EPIPE)), 0u);
    err.restore();
    EXPECT_EQ(count_of(err.text(), msg), 1u);
    EXPECT_EQ(child::stdin_failure_message(*in->stopped()), msg);
}
