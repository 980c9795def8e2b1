// The agent's stdin queue and its writer thread, over real pipes and
// sockets: a reader that reads, one that never does, one that is gone.
#include "child/agent_stdin.h"

#include "child_test_util.h"
#include "server/send.h"
#include "support/process_group.h"
#include "support/threads.h"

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

// What the writer told of its lines, in order; each line is settled and
// its fate told as the session does (the written ones numbered from 1).
class Told final : public child::StdinOutcomes {
  public:
    // Where the telling of a written line can be held up, as the session's
    // is while another thread holds the state lock: before the line is
    // settled, or once it is.
    enum class Hold { Nowhere, BeforeSettling, AfterSettling };

    void written(server::StdinLine line) override {
        hold_if(Hold::BeforeSettling);
        line.settle_begun();
        hold_if(Hold::AfterSettling);
        uint64_t seq;
        {
            std::scoped_lock lock(mu_);
            written_.push_back(std::move(line.text));
            seq = written_.size();
        }
        cv_.notify_all();
        if (line.fate) line.fate->written(seq);
    }
    void not_written(std::deque<server::StdinLine> lines, const error::Error &why) override {
        {
            std::scoped_lock lock(mu_);
            for (auto &l : lines) {
                l.settle_begun();
                not_written_.push_back(l.text);
            }
            errors_.push_back(why.text());
        }
        cv_.notify_all();
        for (auto &l : lines)
            if (l.fate) l.fate->not_written();
    }
    // Holds the next written line at `where` until `release`.
    void hold(Hold where) {
        std::scoped_lock lock(mu_);
        hold_ = where;
    }
    // Waits until a written line is held.
    bool wait_held(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return held_; });
    }
    void release() {
        {
            std::scoped_lock lock(mu_);
            hold_ = Hold::Nowhere;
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
    void hold_if(Hold where) {
        std::unique_lock lock(mu_);
        if (hold_ != where) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return hold_ != where; });
        held_ = false;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> written_, not_written_, errors_;
    Hold hold_ = Hold::Nowhere;
    bool held_ = false;
};

std::shared_ptr<child::AgentStdin> start(int fd,
                                         std::shared_ptr<Told> told = std::make_shared<Told>()) {
    auto in = child::AgentStdin::start(fd, std::move(told));
    EXPECT_TRUE(in);
    return in ? *in : nullptr;
}

// Hands `text` on as a connection does: a line the pipe took on the spot
// is the caller's to tell of. The error writing had stopped with, if it
// had.
std::optional<error::Error> push(child::AgentStdin &in, Told &told, std::string text,
                                 std::shared_ptr<server::LineFate> fate = nullptr) {
    server::StdinLine line;
    line.text = std::move(text);
    line.fate = std::move(fate);
    line.drops_seen = in.drops();
    auto handed = in.push(line);
    if (!handed) return handed.error();
    if (*handed == server::StdinHanded::Written) told.written(std::move(line));
    return std::nullopt;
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
    auto in = start(agent.write_end, told);
    ASSERT_TRUE(in);
    // The second line is longer than a pipe holds, so it is written in parts.
    const std::vector<std::string> lines = {"{\"id\":1}", std::string(300'000, 'b'), "{\"id\":3}",
                                            std::string(700, 'd'), std::string(700, 'e')};
    std::string want;
    for (const auto &l : lines)
        want += l + "\n";
    ASSERT_FALSE(push(*in, *told, lines[0]));
    ASSERT_FALSE(push(*in, *told, lines[1]));
    // Not told of before the pipe has taken it whole, which it cannot
    // while nobody reads.
    ASSERT_TRUE(told->wait_for(1));
    EXPECT_FALSE(told->wait_for(2, 200ms));
    std::string got;
    std::thread reader([&] { got = agent.read(want.size()); });
    for (size_t i = 2; i < lines.size(); ++i)
        ASSERT_FALSE(push(*in, *told, lines[i]));
    reader.join();
    EXPECT_EQ(got, want);
    ASSERT_TRUE(told->wait_for(lines.size()));
    EXPECT_TRUE(told->written_lines() == lines);
    EXPECT_TRUE(told->not_written_lines().empty());
    EXPECT_FALSE(in->stopped());
}

// A connection waits for its line's fate, not for the agent: the wait ends
// as soon as its client leaves (closes, or shuts down both ways), or when
// the line is written or dropped. A client that only stops sending has not
// left: it still reads its "sent".
TEST(AgentStdin, WaitingForALineEndsWhenItsFateIsKnownOrTheClientLeaves) {
    ::signal(SIGPIPE, SIG_IGN);
    using Seen = server::LineFate::Seen;
    using Act = void (*)(Connection &, const AgentPipe &, child::AgentStdin &);
    const Act agent_reads = [](Connection &, const AgentPipe &a, child::AgentStdin &) {
        (void)a.read(200'001);
    };
    struct Case {
        const char *name;
        Act act;
        Seen want;
        // Done once the wait is seen going on after `act`, when given.
        Act then = nullptr;
    };
    const Case cases[] = {
        {"client_closes",
         [](Connection &c, const AgentPipe &, child::AgentStdin &) {
             ::close(c.client);
             c.client = -1;
         },
         Seen::ClientGone},
        {"client_shuts_down_both_ways",
         [](Connection &c, const AgentPipe &, child::AgentStdin &) {
             ::shutdown(c.client, SHUT_RDWR);
         },
         Seen::ClientGone},
        {"client_only_stops_sending",
         [](Connection &c, const AgentPipe &, child::AgentStdin &) {
             ::shutdown(c.client, SHUT_WR);
         },
         Seen::Written, agent_reads},
        {"agent_reads", agent_reads, Seen::Written},
        {"writing_stops",
         [](Connection &, const AgentPipe &, child::AgentStdin &in) {
             (void)in.stop(error::Error::from_errno(EPIPE));
         },
         Seen::NotWritten},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AgentPipe agent;
        auto told = std::make_shared<Told>();
        auto in = start(agent.write_end, told);
        ASSERT_TRUE(in);
        // More than the pipe holds: the writer is stuck in it.
        auto fate = std::make_shared<server::LineFate>();
        ASSERT_FALSE(push(*in, *told, std::string(200'000, 'a'), fate));
        Connection conn;
        auto waiting = std::async(std::launch::async, [&] { return fate->wait(conn.daemon); });
        // The agent does not read and the client is there: no fate yet.
        EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
        c.act(conn, agent, *in);
        if (c.then) {
            EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
            c.then(conn, agent, *in);
        }
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        const auto got = waiting.get();
        EXPECT_EQ(got.seen, c.want);
        if (c.want == Seen::Written) {
            EXPECT_EQ(got.seq, 1u);
        }
        (void)in->stop(error::Error::from_errno(EPIPE));
    }
}

// A stop hands back what is queued; the line it cuts short is told of by
// the writer; each line is accounted for exactly once.
TEST(AgentStdin, StopHandsBackWhatIsQueuedAndEndsTheAgentsInput) {
    ::signal(SIGPIPE, SIG_IGN);
    AgentPipe agent;
    auto told = std::make_shared<Told>();
    auto in = start(agent.write_end, told);
    ASSERT_TRUE(in);
    ASSERT_FALSE(push(*in, *told, std::string(200'000, 'a')));
    ASSERT_FALSE(push(*in, *told, "b"));
    ASSERT_FALSE(push(*in, *told, "c"));
    // The pipe took part of the first line on the spot. Once the writer
    // has taken the rest, the stop cuts it short and the writer tells of
    // it; until then the stop hands it back with the others.
    auto back = texts(in->stop(error::Error::from_errno(EPIPE)));
    EXPECT_TRUE(in->stop(error::Error::from_errno(EPIPE)).empty());
    const std::string first(200'000, 'a');
    const bool cut_short = back.size() == 2;
    if (cut_short) back.insert(back.begin(), first);
    EXPECT_TRUE(back == (std::vector<std::string>{first, "b", "c"}));
    ASSERT_TRUE(told->wait_for(cut_short ? 1 : 0));
    EXPECT_TRUE(told->not_written_lines() ==
                (cut_short ? std::vector<std::string>{first} : std::vector<std::string>{}));
    EXPECT_EQ(told->errors(), cut_short ? std::vector<std::string>{"Broken pipe (os error 32)"}
                                        : std::vector<std::string>{});
    EXPECT_TRUE(told->written_lines().empty());
    ASSERT_TRUE(in->stopped());
    EXPECT_EQ(in->stopped()->text(), "Broken pipe (os error 32)");
    // Refused, and left with the caller.
    server::StdinLine late;
    late.text = "late";
    late.reserved = 7;
    auto refused = in->push(late);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Broken pipe (os error 32)");
    EXPECT_EQ(late.text, "late");
    // What the writer had written of the first line, then the end: nothing
    // queued after the stop is written.
    EXPECT_TRUE(agent.ended());
}

// Lines not yet begun can be taken back without stopping: the line the
// pipe holds part of is kept, since cut short it would corrupt the agent's
// input, and lines handed on later follow it. A line waiting for a full
// pipe to have room has not begun: the drop comes once the writer waits
// for that room. A line reserved before the drop but handed on after it is
// dropped as it is handed on.
TEST(AgentStdin, DroppingTakesBackOnlyLinesNotYetBegunAndWritingGoesOn) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char *name;
        // Handed on first; the ones the pipe took whole or in part are kept.
        std::vector<std::string> kept;
        std::vector<std::string> dropped;
        uint64_t begun;
    };
    // Lines of a page each, "\n" included, fill every page of the pipe, so
    // that no byte of the next fits.
    AgentPipe probe;
    const int pipe_bytes = ::fcntl(probe.write_end, F_GETPIPE_SZ);
    ::close(probe.write_end);
    ASSERT_GT(pipe_bytes, 0);
    const std::vector<std::string> pages(static_cast<size_t>(pipe_bytes) / 4096,
                                         std::string(4095, 'p'));
    const Case cases[] = {
        {"a line the pipe holds part of", {std::string(200'000, 'a')}, {"b", "c"}, 1},
        {"a full pipe", pages, {"x", "y"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AgentPipe agent;
        auto told = std::make_shared<Told>();
        auto in = start(agent.write_end, told);
        ASSERT_TRUE(in);
        server::StdinLine stale;
        stale.text = "stale";
        stale.drops_seen = in->drops();
        for (const auto &l : c.kept)
            ASSERT_FALSE(push(*in, *told, l));
        ASSERT_FALSE(push(*in, *told, c.dropped.front()));
        // The writer waits in the pipe for room: for the rest of the line it
        // holds, or for the first bytes of the one queued.
        ASSERT_TRUE(test_support::wait_until(
            [] { return test_support::thread_waits_in_poll(child::kStdinThreadName); }));
        for (size_t i = 1; i < c.dropped.size(); ++i)
            ASSERT_FALSE(push(*in, *told, c.dropped[i]));
        auto back = in->drop_unbegun();
        EXPECT_TRUE(texts(back.lines) == c.dropped);
        EXPECT_EQ(back.begun, c.begun);
        EXPECT_FALSE(in->stopped());
        auto handed = in->push(stale);
        ASSERT_TRUE(handed);
        EXPECT_EQ(*handed, server::StdinHanded::Dropped);
        EXPECT_EQ(stale.text, "stale");
        ASSERT_FALSE(push(*in, *told, "d"));
        std::vector<std::string> want = c.kept;
        want.push_back("d");
        std::string bytes;
        for (const auto &l : want)
            bytes += l + "\n";
        EXPECT_EQ(agent.read(bytes.size()), bytes);
        ASSERT_TRUE(told->wait_for(want.size()));
        EXPECT_TRUE(told->written_lines() == want);
        EXPECT_TRUE(told->not_written_lines().empty());
        EXPECT_FALSE(told->wait_for(want.size() + 1, 100ms));
        // Every line settled, none is left begun.
        EXPECT_EQ(in->drop_unbegun().begun, 0u);
        (void)in->stop(error::Error::from_errno(EPIPE));
        EXPECT_TRUE(in->wait_writer_done(10s));
    }
}

// A line counts as begun from its first byte in the pipe until the session
// settles it, whether the writer has finished writing it or not, and no
// longer: not while the writer, done with it, still tells of it.
TEST(AgentStdin, ALineCountsAsBegunUntilItIsSettled) {
    ::signal(SIGPIPE, SIG_IGN);
    using Hold = Told::Hold;
    struct Case {
        const char *name;
        Hold hold;
        uint64_t begun_while_held;
    };
    const Case cases[] = {
        {"written whole, not yet settled", Hold::BeforeSettling, 1},
        {"settled, its writer still telling of it", Hold::AfterSettling, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AgentPipe agent;
        auto told = std::make_shared<Told>();
        auto in = start(agent.write_end, told);
        ASSERT_TRUE(in);
        told->hold(c.hold);
        const std::string line(200'000, 'a');
        // The pipe takes part of it on the spot; the writer has the rest.
        ASSERT_FALSE(push(*in, *told, line));
        EXPECT_EQ(in->drop_unbegun().begun, 1u);
        EXPECT_EQ(agent.read(line.size() + 1), line + "\n");
        ASSERT_TRUE(told->wait_held());
        auto back = in->drop_unbegun();
        EXPECT_TRUE(back.lines.empty());
        EXPECT_EQ(back.begun, c.begun_while_held);
        told->release();
        ASSERT_TRUE(told->wait_for(1));
        EXPECT_EQ(in->drop_unbegun().begun, 0u);
        (void)in->stop(error::Error::from_errno(EPIPE));
        EXPECT_TRUE(in->wait_writer_done(10s));
    }
}

// Nothing reads the pipe any more. A line tried on the spot is refused at
// the door with the pipe's error, and so is every later one; the line the
// writer fails on and every line queued behind it are told of as not
// written, with that error once. None is told of as written.
TEST(AgentStdin, AGoneAgentLeavesEveryLineNotWritten) {
    ::signal(SIGPIPE, SIG_IGN);
    for (const bool while_writing : {false, true}) {
        SCOPED_TRACE(while_writing ? "gone while writing" : "gone before");
        AgentPipe agent;
        auto told = std::make_shared<Told>();
        auto in = start(agent.write_end, told);
        ASSERT_TRUE(in);
        std::vector<std::string> refused, queued;
        auto hand_on = [&](const std::string &l) {
            auto e = push(*in, *told, l);
            if (e) {
                EXPECT_EQ(e->text(), "Broken pipe (os error 32)");
            }
            (e ? refused : queued).push_back(l);
        };
        if (while_writing) {
            // More than the pipe holds: the writer is still on it, and the
            // two behind it wait, when the pipe's reader goes.
            hand_on(std::string(200'000, 'a'));
            hand_on("b");
            hand_on("c");
            ASSERT_TRUE(refused.empty());
        }
        ::close(agent.read_end);
        agent.read_end = -1;
        ASSERT_TRUE(told->wait_for(queued.size()));
        for (const char *l : {"d", "e"})
            hand_on(l);
        EXPECT_EQ(refused, (std::vector<std::string>{"d", "e"}));
        ASSERT_TRUE(told->wait_for(queued.size()));
        EXPECT_TRUE(told->not_written_lines() == queued);
        EXPECT_TRUE(told->written_lines().empty());
        EXPECT_EQ(told->errors(), while_writing
                                      ? std::vector<std::string>{"Broken pipe (os error 32)"}
                                      : std::vector<std::string>{});
        EXPECT_TRUE(in->stop(error::Error::from_errno(EPIPE)).empty());
        ASSERT_TRUE(in->stopped());
        EXPECT_EQ(server::stdin_failure_message(*in->stopped()),
                  "dorvane: failed to write to agent stdin: Broken pipe (os error 32); client "
                  "will resend\n");
    }
}

} // namespace agent_stdin_test
