// The agent's stdin queue and its writer thread, over real pipes and
// sockets: a reader that reads, one that never does, one that is gone.
#include "child/agent_stdin.h"

#include "child_test_util.h"
#include "server/send.h"

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace agent_stdin_test {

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

// What the writer told of its lines, in order.
class Told final : public child::StdinOutcomes {
  public:
    void written(server::StdinLine line) override {
        {
            std::scoped_lock lock(mu_);
            written_.push_back(std::move(line.text));
        }
        cv_.notify_all();
    }
    void not_written(std::deque<server::StdinLine> lines, const error::Error &why) override {
        {
            std::scoped_lock lock(mu_);
            for (auto &l : lines)
                not_written_.push_back(std::move(l.text));
            errors_.push_back(why.text());
        }
        cv_.notify_all();
    }
    // Waits until `lines` lines were told of, either way.
    bool wait_for(size_t lines, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout,
                            [&] { return written_.size() + not_written_.size() >= lines; });
    }
    std::vector<std::string> written_lines() {
        std::scoped_lock lock(mu_);
        return written_;
    }
    std::vector<std::string> not_written_lines() {
        std::scoped_lock lock(mu_);
        return not_written_;
    }
    // The error of each report of lines not written.
    std::vector<std::string> errors() {
        std::scoped_lock lock(mu_);
        return errors_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> written_, not_written_, errors_;
};

std::shared_ptr<child::AgentStdin> start(int fd, uint64_t bound,
                                         std::shared_ptr<Told> told = std::make_shared<Told>()) {
    auto in = child::AgentStdin::start(fd, std::move(told), bound);
    EXPECT_TRUE(in);
    return in ? *in : nullptr;
}

// Queues `text`; the error writing had stopped with, if it had.
std::optional<error::Error> push(child::AgentStdin &in, std::string text) {
    server::StdinLine line{std::move(text), 0, nullptr};
    return in.push(line);
}

std::vector<std::string> texts(const std::deque<server::StdinLine> &lines) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        out.push_back(l.text);
    return out;
}

} // namespace

TEST(AgentStdin, LinesArriveWholeInTheOrderQueuedAndEachIsToldOnceWritten) {
    ::signal(SIGPIPE, SIG_IGN);
    AgentPipe agent;
    auto told = std::make_shared<Told>();
    // A bound below the longest line: that one is taken once the queue is
    // empty, and it is longer than a pipe holds, so it is written in parts.
    auto in = start(agent.write_end, 1'000, told);
    ASSERT_TRUE(in);
    const std::vector<std::string> lines = {"{\"id\":1}", std::string(300'000, 'b'), "{\"id\":3}",
                                            std::string(700, 'd'), std::string(700, 'e')};
    std::string want;
    for (const auto &l : lines)
        want += l + "\n";
    ASSERT_TRUE(in->wait_for_room(lines[0].size() + 1, -1));
    ASSERT_FALSE(push(*in, lines[0]));
    ASSERT_TRUE(in->wait_for_room(lines[1].size() + 1, -1));
    ASSERT_FALSE(push(*in, lines[1]));
    // Not told of before the pipe has taken it whole, which it cannot
    // while nobody reads.
    ASSERT_TRUE(told->wait_for(1));
    EXPECT_FALSE(told->wait_for(2, 200ms));
    std::string got;
    std::thread reader([&] { got = agent.read(want.size()); });
    for (size_t i = 2; i < lines.size(); ++i) {
        ASSERT_TRUE(in->wait_for_room(lines[i].size() + 1, -1));
        ASSERT_FALSE(push(*in, lines[i]));
    }
    reader.join();
    EXPECT_EQ(got, want);
    ASSERT_TRUE(told->wait_for(lines.size()));
    EXPECT_TRUE(told->written_lines() == lines);
    EXPECT_TRUE(told->not_written_lines().empty());
    EXPECT_EQ(in->queued_bytes(), 0u);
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
        ASSERT_FALSE(push(*in, std::string(200'000, 'a')));
        Connection conn;
        auto waiting =
            std::async(std::launch::async, [&] { return in->wait_for_room(10, conn.daemon); });
        // The agent does not read and the client is there: no room.
        EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
        c.act(conn, agent);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
        (void)in->stop(error::Error::from_errno(EPIPE));
    }
}

// A stop hands back what is queued; the line it cuts short is told of by
// the writer; each line is accounted for exactly once.
TEST(AgentStdin, StopHandsBackWhatIsQueuedAndEndsTheAgentsInput) {
    ::signal(SIGPIPE, SIG_IGN);
    AgentPipe agent;
    auto told = std::make_shared<Told>();
    auto in = start(agent.write_end, 1 << 20, told);
    ASSERT_TRUE(in);
    ASSERT_FALSE(push(*in, std::string(200'000, 'a')));
    ASSERT_FALSE(push(*in, "b"));
    ASSERT_FALSE(push(*in, "c"));
    // The writer has taken the first line once the pipe holds some of it.
    pollfd p{agent.read_end, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    EXPECT_EQ(texts(in->stop(error::Error::from_errno(EPIPE))),
              (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(in->stop(error::Error::from_errno(EPIPE)).empty());
    ASSERT_TRUE(told->wait_for(1));
    EXPECT_TRUE(told->not_written_lines() == std::vector<std::string>{std::string(200'000, 'a')});
    EXPECT_EQ(told->errors(), (std::vector<std::string>{"Broken pipe (os error 32)"}));
    EXPECT_TRUE(told->written_lines().empty());
    ASSERT_TRUE(in->stopped());
    EXPECT_EQ(in->stopped()->text(), "Broken pipe (os error 32)");
    auto room = in->wait_for_room(1, -1);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error().text(), "Broken pipe (os error 32)");
    // Refused, and left with the caller.
    server::StdinLine late{"late", 7, nullptr};
    auto refused = in->push(late);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "Broken pipe (os error 32)");
    EXPECT_EQ(late.text, "late");
    // What the writer had written of the first line, then the end: nothing
    // queued after the stop is written.
    EXPECT_TRUE(agent.ended());
}

// Nothing reads the pipe: the failed line and every line queued behind it
// are told of as not written, none as written.
TEST(AgentStdin, AGoneAgentLeavesEveryLineNotWritten) {
    ::signal(SIGPIPE, SIG_IGN);
    AgentPipe agent;
    ::close(agent.read_end);
    agent.read_end = -1;
    auto told = std::make_shared<Told>();
    auto in = start(agent.write_end, 1 << 20, told);
    ASSERT_TRUE(in);
    // Whichever the writer has not failed on yet are refused at the door.
    size_t refused = 0;
    for (const char *l : {"a", "b", "c"})
        refused += push(*in, l).has_value();
    ASSERT_TRUE(told->wait_for(3 - refused));
    EXPECT_EQ(told->not_written_lines().size(), 3 - refused);
    EXPECT_TRUE(told->written_lines().empty());
    EXPECT_EQ(told->errors(), (std::vector<std::string>{"Broken pipe (os error 32)"}));
    EXPECT_TRUE(in->stop(error::Error::from_errno(EPIPE)).empty());
    EXPECT_EQ(server::stdin_failure_message(*in->stopped()),
              "dorvane: failed to write to agent stdin: Broken pipe (os error 32); client will "
              "resend\n");
}

} // namespace agent_stdin_test
