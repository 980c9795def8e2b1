// Pipe-mode agents through the real executable: spawn, records, stderr,
// exit and fence, with small real agents written by the tests.
#include "support/agent_daemon.h"
#include "support/control_client.h"
#include "support/daemon.h"
#include "support/frames.h"
#include "support/helper_process.h"
#include "support/process_group.h"

#include "base/base64.h"
#include "child/launch.h"
#include "platform/proc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <random>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace agent_process_test {

using namespace std::chrono_literals;
using test_support::become_owner;
using test_support::ControlClient;
using test_support::Daemon;
using test_support::DaemonOptions;
using test_support::ExitStatus;
using test_support::frames_until;
using test_support::group_members;
using test_support::json_quoted;
using test_support::only;
using test_support::spawn_line;
using test_support::start_agent_daemon;
using test_support::tag_of;
using test_support::write_script;
namespace json = boost::json;

namespace {

const ExitStatus kExit0{true, 0, 0};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An owner that has spawned an agent and attached.
struct Session {
    std::unique_ptr<ControlClient> client;
    json::object spawned;
    uint32_t pid = 0;
};

Session spawn_and_attach(const Daemon &d, const std::vector<std::string> &argv,
                         const std::string &env = "") {
    Session s;
    s.client = ControlClient::connect(d.socket_path());
    EXPECT_TRUE(s.client);
    if (!s.client) return s;
    auto w = s.client->hello(d.token());
    EXPECT_TRUE(w && tag_of(*w) == "welcome");
    EXPECT_TRUE(s.client->send_line(spawn_line(argv, env)));
    auto r = s.client->recv_json();
    EXPECT_TRUE(r && tag_of(*r) == "spawned") << (r ? json::serialize(*r) : "nothing");
    if (!r || tag_of(*r) != "spawned") return s;
    s.spawned = *r;
    s.pid = static_cast<uint32_t>(r->at("processIdentity").at("pid").as_int64());
    EXPECT_TRUE(s.client->send_line(R"({"t":"attach","fromRx":0,"fromTx":0})"));
    return s;
}

// True once no live process is left in group `pgid` within `timeout`.
bool group_gone(int pgid, std::chrono::milliseconds timeout = 10s) {
    return test_support::wait_until([&] { return group_members(pgid).empty(); }, timeout);
}

// Kills what is left of the agent's group `pgid`: through `group`, where
// the group was held through its leader while the leader ran, and each
// member left through a descriptor of its own, asked for this program's
// lineage once open. Never by the number: the daemon collects the leader,
// and the number of a group whose last member has gone may be another
// program's.
void end_group(int pgid, const test_support::HeldGroup &group = {}) {
    (void)group.signal(SIGKILL);
    for (const int32_t member : group_members(pgid)) {
        const auto held = test_support::HeldProcess::of_lineage(member);
        // Its group is read once it is held, while the number is its own.
        const auto st = platform::proc::read_stat(member);
        if (held.held() && st && st->pgrp == pgid) (void)held.signal(SIGKILL);
    }
}

std::string exit_of(const json::object &f) { return json::serialize(f); }

// Reads a client's socket on a thread of its own while it lives, so that
// the client takes what the daemon writes however long the test spends on
// the frames it has: parsing and copying records of megabytes takes a
// sanitizer build on a loaded machine longer than the daemon waits for a
// client that fell behind and takes nothing. The test takes its frames
// from here and still sends through the client.
class SocketDrain {
  public:
    // `client` has nothing buffered: every byte still to come is read here.
    explicit SocketDrain(const ControlClient &client)
        : fd_(client.fd()), thread_([this] { run(); }) {}
    ~SocketDrain() {
        stop_ = true;
        thread_.join();
    }
    SocketDrain(const SocketDrain &) = delete;
    SocketDrain &operator=(const SocketDrain &) = delete;

    // The next frame; none once `timeout` passes without a line, at the end
    // of the stream, or when the line is no JSON object.
    std::optional<json::object> next(std::chrono::milliseconds timeout) {
        std::string line;
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
            if (lines_.empty()) return std::nullopt;
            line = std::move(lines_.front());
            lines_.pop_front();
        }
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (ec || !v.is_object()) return std::nullopt;
        return std::move(v.as_object());
    }

    // As test_support::frames_until, from the frames read here.
    std::vector<json::object> until(std::string_view tag, std::chrono::milliseconds timeout = 60s) {
        std::vector<json::object> out;
        const auto deadline =
            std::chrono::steady_clock::now() + test_support::kFramesUntilBound * timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = next(timeout);
            if (!f) break;
            out.push_back(std::move(*f));
            if (tag_of(out.back()) == tag) break;
        }
        return out;
    }

    // True when no line waits and not a byte arrives within `quiet`.
    bool silent_for(std::chrono::milliseconds quiet) {
        std::unique_lock lock(mu_);
        const uint64_t before = received_;
        cv_.wait_for(lock, quiet, [&] { return received_ != before || ended_; });
        return lines_.empty() && partial_bytes_ == 0 && received_ == before && !ended_;
    }

  private:
    void run() {
        std::string partial;
        std::vector<char> buf(65536);
        while (!stop_.load()) {
            // Bounded, so that the end of the test is noticed.
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Only the new bytes are searched: a record of megabytes comes
            // in many reads.
            const size_t searched = partial.size();
            partial.append(buf.data(), static_cast<size_t>(n));
            std::vector<std::string> complete;
            size_t start = 0;
            for (size_t nl = partial.find('\n', searched); nl != std::string::npos;
                 nl = partial.find('\n', start)) {
                complete.push_back(partial.substr(start, nl - start));
                start = nl + 1;
            }
            partial.erase(0, start);
            std::scoped_lock lock(mu_);
            received_ += static_cast<uint64_t>(n);
            partial_bytes_ = partial.size();
            for (auto &line : complete)
                lines_.push_back(std::move(line));
            cv_.notify_all();
        }
        std::scoped_lock lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    const int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_; // a leaf
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    uint64_t received_ = 0;
    size_t partial_bytes_ = 0;
    bool ended_ = false;
    std::thread thread_; // last: it starts once the rest is there
};

} // namespace

TEST(PipeAgent, EchoAgentRoundTripStampWelcomeAndFence) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    std::string agent = write_script(*d, "echo.py",
                                     "import sys, json\n"
                                     "for line in sys.stdin:\n"
                                     "    req = json.loads(line)\n"
                                     "    print(json.dumps({'jsonrpc': '2.0', 'id': req['id'], "
                                     "'result': req['params']}, separators=(',', ':')), "
                                     "flush=True)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client && s.pid > 1);
    std::string identity(s.spawned.at("processIdentity").at("startIdentity").as_string());
    EXPECT_EQ(identity.rfind("darwin:", 0), 0u);

    // The stamp names the agent, the socket and the version; not paused.
    EXPECT_EQ(read_file(d->log_dir() + "/stamp.json"),
              "{\n  \"agentPid\": " + std::to_string(s.pid) + ",\n  \"agentStartIdentity\": " +
                  json_quoted(identity) + ",\n  \"socketPath\": " + json_quoted(d->socket_path()) +
                  ",\n  \"dorvaneVersion\": \"0.0.1\",\n  \"paused\": false\n}");

    EXPECT_EQ(s.client->recv_line(), R"({"t":"live"})");
    for (int i = 1; i <= 3; ++i) {
        std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(40 + i) +
                          R"(,"method":"m","params":)" + std::to_string(i) + "}";
        ASSERT_TRUE(s.client->send_line(R"({"t":"send","line":)" + json_quoted(req) + "}"));
    }
    std::vector<std::string> sent, frames;
    while (frames.size() < 3) {
        auto f = s.client->recv_json();
        ASSERT_TRUE(f);
        if (tag_of(*f) == "sent") sent.push_back(json::serialize(*f));
        if (tag_of(*f) == "frame") frames.push_back(json::serialize(*f));
    }
    EXPECT_EQ(
        frames[0],
        R"({"t":"frame","dir":"rx","seq":1,"line":"{\"jsonrpc\":\"2.0\",\"id\":41,\"result\":1}"})");
    EXPECT_EQ(
        frames[2],
        R"({"t":"frame","dir":"rx","seq":3,"line":"{\"jsonrpc\":\"2.0\",\"id\":43,\"result\":3}"})");

    // A second client sees the agent and the marks in its welcome.
    auto probe = ControlClient::connect(d->socket_path());
    ASSERT_TRUE(probe);
    auto w = probe->hello(d->token(), true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->at("agentPid").as_int64(), s.pid);
    EXPECT_TRUE(w->at("alive").as_bool());
    EXPECT_EQ(json::serialize(w->at("rx")), R"({"hwm":3,"idHwm":43})");
    EXPECT_EQ(json::serialize(w->at("tx")), R"({"hwm":3,"idHwm":43})");
    probe.reset();

    ASSERT_TRUE(s.client->send_line(R"({"t":"fence"})"));
    auto rest = frames_until(*s.client, "fenced");
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(tag_of(rest.back()), "fenced");
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_TRUE(group_gone(static_cast<int>(s.pid)));
}

TEST(PipeAgent, RecordShapesArriveInOrderBeforeTheExit) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    std::string pad(9'000'000, 'p');
    std::string agent = write_script(
        *d, "shapes.py",
        "import sys\n"
        "o = sys.stdout.buffer\n"
        "o.write(b'{\"a\":1}\\r\\n\\n\\r\\n{\"b\":2}\\r\\r\\n')\n"
        "o.write(b'{\"bad\":\"\\xff\\xfe\"}\\n')\n"
        "o.write(b'{\"big\":\"' + b'y' * 200000 + b'\"}\\n')\n"
        "o.write(b'{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":"
        "\"s1\",\"update\":{\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"t1\",\"title\":"
        "\"T\",\"content\":\"' + b'p' * 9000000 + b'\"}}}\\n')\n"
        "o.write(b'{\"last\":true}')\n"
        "o.flush()\n"
        "sys.exit(3)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    auto got = frames_until(*s.client, "exit");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(exit_of(got.back()), R"({"t":"exit","code":3,"signal":null})");
    auto frames = only(got, "frame");
    ASSERT_EQ(frames.size(), 6u);
    std::vector<std::string> lines;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].at("seq").as_int64(), static_cast<int64_t>(i + 1));
        lines.emplace_back(frames[i].at("line").as_string());
    }
    EXPECT_EQ(lines[0], R"({"a":1})");
    EXPECT_EQ(lines[1], "{\"b\":2}\r");
    EXPECT_EQ(lines[2], "{\"bad\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    EXPECT_EQ(lines[3].size(), 200'010u);
    // The oversized tool call stands in as its substitute.
    std::string sub_bytes =
        std::to_string(std::string("{\"jsonrpc\":\"2.0\",\"method\":\"session/"
                                   "update\",\"params\":{\"sessionId\":\"s1\","
                                   "\"update\":{\"sessionUpdate\":\"tool_call\","
                                   "\"toolCallId\":\"t1\",\"title\":\"T\","
                                   "\"content\":\"")
                           .size() +
                       9'000'000 + 4);
    EXPECT_EQ(lines[4], "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{"
                        "\"sessionId\":\"s1\",\"update\":{\"_meta\":{\"dorvane/outputTooLarge\":{"
                        "\"bytes\":" +
                            sub_bytes +
                            "}},\"sessionUpdate\":\"tool_call\",\"title\":\"T\",\"toolCallId\":"
                            "\"t1\"}}}");
    EXPECT_EQ(lines[5], R"({"last":true})");
    EXPECT_TRUE(d->wait_for_stderr("dorvane: an agent record is not UTF-8"));

    // The stamp records the exit code.
    std::string stamp = read_file(d->log_dir() + "/stamp.json");
    EXPECT_NE(stamp.find("\"exitCode\": 3,\n  \"paused\": false\n}"), std::string::npos) << stamp;
    EXPECT_EQ(stamp.find("exitSignal"), std::string::npos);
    (void)pad;
}

TEST(PipeAgent, StderrFloodArrivesNumberedAndWhole) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    // The agent writes only once the client is attached: stderr written
    // before would be replayed from the ring, which keeps the last chunks.
    std::string agent = write_script(*d, "stderr.py",
                                     "import sys, os\n"
                                     "sys.stdin.readline()\n"
                                     "data = bytes(range(256)) * 400\n"
                                     "sys.stderr.buffer.write(data); sys.stderr.flush()\n"
                                     "print('{\"done\":1}', flush=True)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    ASSERT_TRUE(s.client->send_line(R"({"t":"send","line":"{}"})"));
    auto got = frames_until(*s.client, "exit");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(exit_of(got.back()), R"({"t":"exit","code":0,"signal":null})");
    std::string data;
    for (int r = 0; r < 400; ++r)
        for (int b = 0; b < 256; ++b)
            data.push_back(static_cast<char>(b));
    // The exit waits for the agent's last records, not for its stderr: the
    // stderr reader may still be relaying the tail when the exit is
    // announced, so chunks can follow the exit frame.
    std::string joined;
    uint64_t expect = 1;
    auto take = [&](const std::vector<boost::json::object> &frames) {
        for (auto &f : only(frames, "stderr")) {
            EXPECT_EQ(f.at("seq").as_int64(), static_cast<int64_t>(expect++));
            auto raw = base64::decode(std::string(f.at("b64").as_string()));
            ASSERT_TRUE(raw);
            EXPECT_LE(raw->size(), 4096u);
            joined += *raw;
        }
    };
    take(got);
    while (joined.size() < data.size()) {
        auto more = frames_until(*s.client, "stderr", 10s);
        if (more.empty()) break;
        take(more);
    }
    EXPECT_EQ(joined, data);
}

TEST(PipeAgent, ExitBySignalIsAnnouncedAndStamped) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto s = spawn_and_attach(*d, {"/bin/sh", "-c", "echo '{\"x\":1}'; kill -KILL $$"});
    ASSERT_TRUE(s.client);
    auto got = frames_until(*s.client, "exit");
    ASSERT_EQ(only(got, "frame").size(), 1u);
    EXPECT_EQ(exit_of(got.back()), R"({"t":"exit","code":null,"signal":9})");
    std::string stamp = read_file(d->log_dir() + "/stamp.json");
    EXPECT_NE(stamp.find("\"exitSignal\": 9,\n  \"paused\": false\n}"), std::string::npos) << stamp;
    // A later spawn is refused: one agent per daemon life.
    ASSERT_TRUE(s.client->send_line(spawn_line({"/bin/true"})));
    auto r = frames_until(*s.client, "spawnfailed");
    EXPECT_EQ(
        json::serialize(r.back()),
        R"({"t":"spawnfailed","code":"busy","message":"dorvane already owns an agent spawn"})");
}

TEST(PipeAgent, FenceEndsTheWholeGroup) {
    struct Case {
        const char *name;
        const char *script;
    };
    const Case cases[] = {
        // Leader and member both ignore SIGTERM.
        {"group_ignores_term", "trap '' TERM; (trap '' TERM; while :; do sleep 1; done) & "
                               "echo '{\"ready\":1}'; while :; do sleep 1; done"},
        // The leader dies of SIGTERM at once; a member ignores it. The
        // leader's exit is seen while the fence is stopping the group, which
        // must still not leave the member behind.
        {"member_outlives_leader", "(trap '' TERM; while :; do sleep 1; done) & "
                                   "echo '{\"ready\":1}'; exec sleep 60"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = start_agent_daemon();
        ASSERT_TRUE(d);
        auto s = spawn_and_attach(*d, {"/bin/sh", "-c", c.script});
        ASSERT_TRUE(s.client);
        auto got = frames_until(*s.client, "frame");
        ASSERT_EQ(tag_of(got.back()), "frame");
        // Held while the agent runs, which it does until the fence.
        const auto group = test_support::HeldGroup::of_lineage(static_cast<int>(s.pid));
        EXPECT_GE(group_members(static_cast<int>(s.pid)).size(), 2u);
        ASSERT_TRUE(s.client->send_line(R"({"t":"fence"})"));
        auto rest = frames_until(*s.client, "fenced");
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(tag_of(rest.back()), "fenced");
        // The exit is normally announced before "fenced", but the fence
        // waits for that only a bounded time, so a loaded machine may skip
        // it.
        EXPECT_LE(only(rest, "exit").size(), 1u);
        EXPECT_EQ(d->wait_exit(), kExit0);
        EXPECT_TRUE(group_gone(static_cast<int>(s.pid)));
        // Nothing may outlive a failed run.
        if (!group_gone(static_cast<int>(s.pid))) end_group(static_cast<int>(s.pid), group);
    }
}

TEST(PipeAgent, ChildHoldingStdoutDelaysTheExitByTheDrainStall) {
    auto d = start_agent_daemon({{"VELMAR_DORVANE_RX_DRAIN_STALL_MS", "300"}});
    ASSERT_TRUE(d);
    auto s = spawn_and_attach(*d, {"/bin/sh", "-c", "echo '{\"a\":1}'; sleep 60 & exit 0"});
    ASSERT_TRUE(s.client);
    auto got = frames_until(*s.client, "exit");
    ASSERT_EQ(only(got, "frame").size(), 1u);
    EXPECT_EQ(exit_of(got.back()), R"({"t":"exit","code":0,"signal":null})");
    EXPECT_TRUE(d->wait_for_stderr("dorvane: agent stdout did not drain before the exit notice\n"));
    end_group(static_cast<int>(s.pid));
}

TEST(PipeAgent, EnvironmentIsTheRequestsWithoutTheToken) {
    auto d = start_agent_daemon({{"VD_DAEMON_ONLY", "1"}});
    ASSERT_TRUE(d);
    auto s = spawn_and_attach(*d, {"/usr/bin/env"},
                              R"({"VELMAR_DORVANE_TOKEN":"leak","B":"2","A":"1"})");
    ASSERT_TRUE(s.client);
    auto got = frames_until(*s.client, "exit");
    std::vector<std::string> lines;
    for (auto &f : only(got, "frame"))
        lines.emplace_back(f.at("line").as_string());
    EXPECT_EQ(lines, (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(PipeAgent, RefusedAndFailedSpawnsLeaveNoAgent) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto c = ControlClient::connect(d->socket_path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->hello(d->token()));
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {R"({"t":"spawn","spec":{"argv":[],"cwd":"/","windowsShell":"dir"}})",
         // Clients match this text byte for byte.
         R"({"t":"spawnfailed","code":"invalid-spec","message":"spawn specification has an empty argv"})"},
        {R"({"t":"spawn","spec":{"argv":["x"],"cwd":"/","windowsShell":"dir"}})",
         R"({"t":"spawnfailed","code":"invalid-spec","message":"a cmd.exe command line can only run on Windows"})"},
        {R"({"t":"spawn","spec":{"argv":[],"cwd":"/","hostScope":{"base":"b","control":[]}}})",
         R"({"t":"spawnfailed","code":"invalid-spec","message":"a host scope needs the host's systemd, which only Linux has"})"},
        {spawn_line({"/nonexistent/agent"}),
         R"x({"t":"spawnfailed","code":"spawn","message":"No such file or directory (os error 2)"})x"},
        {R"({"t":"spawn","spec":{"argv":["/bin/true"],"cwd":"/nonexistent-dir"}})",
         R"x({"t":"spawnfailed","code":"spawn","message":"No such file or directory (os error 2)"})x"},
    };
    for (auto &cs : cases) {
        ASSERT_TRUE(c->send_line(cs.line));
        EXPECT_EQ(c->recv_line(), cs.reply);
    }
    EXPECT_FALSE(std::filesystem::exists(d->log_dir() + "/stamp.json"));
    // Nothing was started, so a spawn still works.
    ASSERT_TRUE(c->send_line(spawn_line({"/bin/true"})));
    auto r = c->recv_json();
    ASSERT_TRUE(r);
    EXPECT_EQ(tag_of(*r), "spawned");
}

TEST(PipeAgent, StampFailureEndsTheAgentAndLeavesNoRecord) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    std::string marker = "vd-stamp-fail-" + std::to_string(::getpid());
    // The stamp cannot be written once the log directory is gone.
    std::filesystem::rename(d->log_dir(), d->log_dir() + ".moved");
    auto c = ControlClient::connect(d->socket_path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->hello(d->token()));
    ASSERT_TRUE(c->send_line(spawn_line({"/bin/sh", "-c", "sleep 60 & sleep 60", marker})));
    EXPECT_EQ(
        c->recv_line(),
        R"x({"t":"spawnfailed","code":"stamp","message":"No such file or directory (os error 2)"})x");
    // Nothing of the agent is left running.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool left = true;
    while (left && std::chrono::steady_clock::now() < deadline) {
        left = false;
        // Processes end while the scan runs: one that is gone is skipped.
        auto pids = platform::proc::list_pids();
        ASSERT_TRUE(pids);
        for (int32_t pid : *pids) {
            auto cmd = platform::proc::read_cmdline(pid, platform::proc::max_cmdline_bytes());
            if (cmd && cmd->find(marker) != std::string::npos) left = true;
        }
        if (left) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(left);
    std::filesystem::rename(d->log_dir() + ".moved", d->log_dir());
    auto probe = ControlClient::connect(d->socket_path());
    ASSERT_TRUE(probe);
    auto w = probe->hello(d->token(), true);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->at("agentPid").is_null());
}

TEST(PipeAgent, FullFrameLogPausesUntilTheClientAcknowledges) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    // Four records of 8 MB fill most of the 32 MiB log; the fifth does not fit.
    std::string agent = write_script(*d, "fill.py",
                                     "import sys, time\n"
                                     "rec = b'{\"d\":\"' + b'x' * 8000000 + b'\"}\\n'\n"
                                     "for i in range(5): sys.stdout.buffer.write(rec)\n"
                                     "sys.stdout.buffer.write(b'{\"after\":1}\\n')\n"
                                     "sys.stdout.flush()\n"
                                     "time.sleep(60)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    ASSERT_EQ(s.client->buffered(), 0u);
    // The client keeps reading whatever the test does meanwhile: it falls
    // behind by design, and once behind it is let go after taking nothing
    // for the client stall.
    SocketDrain drain(*s.client);
    auto got = drain.until("paused");
    // "paused" is live output while the records may still be reaching a
    // client that fell behind through catch-up, so it can come first.
    while (only(got, "frame").size() < 4) {
        auto more = drain.until("frame");
        if (more.empty()) break;
        got.insert(got.end(), more.begin(), more.end());
    }
    auto paused = only(got, "paused");
    std::string tags;
    for (const auto &f : got)
        tags += " " + std::string(tag_of(f));
    ASSERT_EQ(paused.size(), 1u) << "frames received:" << tags << "; daemon: " << d->stderr_text();
    EXPECT_EQ(only(got, "frame").size(), 4u);
    EXPECT_EQ(paused[0].at("reason").as_string(), "quota");
    EXPECT_EQ(paused[0].at("quotaBytes").as_int64(), 33'554'432);
    EXPECT_TRUE(drain.silent_for(300ms));
    EXPECT_NE(read_file(d->log_dir() + "/stamp.json").find("\"paused\": true"), std::string::npos);

    ASSERT_TRUE(s.client->send_line(R"({"t":"ack","rx":4,"tx":0})"));
    auto after = drain.until("frame");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(tag_of(after[0]), "resumed");
    EXPECT_EQ(after[1].at("seq").as_int64(), 5);
    auto last = drain.until("frame");
    EXPECT_EQ(json::serialize(last.back()),
              R"({"t":"frame","dir":"rx","seq":6,"line":"{\"after\":1}"})");
    EXPECT_NE(read_file(d->log_dir() + "/stamp.json").find("\"paused\": false"), std::string::npos);
    ASSERT_TRUE(s.client->send_line(R"({"t":"fence"})"));
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_TRUE(group_gone(static_cast<int>(s.pid)));
}

TEST(PipeAgent, RecordsSurviveRepeatedDetachAndReattach) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    const int kRecords = 20'000;
    std::string agent = write_script(*d, "stream.py",
                                     "import sys, time\n"
                                     "for i in range(" +
                                         std::to_string(kRecords) +
                                         "):\n"
                                         "    sys.stdout.write('{\"n\":%d}\\n' % i)\n"
                                         "    if i % 200 == 0:\n"
                                         "        sys.stdout.flush(); time.sleep(0.01)\n"
                                         "sys.stdout.flush()\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    std::unique_ptr<ControlClient> c = std::move(s.client);
    uint64_t last_seq = 0;
    int next_n = 0;
    bool exited = false;
    std::mt19937 rng(7);
    for (int round = 0; round < 1000 && !exited; ++round) {
        // The previous owner's departure is noticed by its connection
        // thread; until then a new hello is refused as busy and retried.
        for (int tries = 0; !c && tries < 500; ++tries) {
            c = ControlClient::connect(d->socket_path());
            ASSERT_TRUE(c);
            auto w = c->hello(d->token());
            ASSERT_TRUE(w);
            if (tag_of(*w) == "welcome") break;
            c.reset();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(c);
        if (round > 0) {
            ASSERT_TRUE(c->send_line(R"({"t":"attach","fromRx":)" + std::to_string(last_seq) +
                                     R"(,"fromTx":0})"));
        }
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(rng));
        while (std::chrono::steady_clock::now() < until) {
            auto f = c->recv_json(100ms);
            if (!f) continue;
            std::string tag = tag_of(*f);
            if (tag == "exit") {
                exited = true;
                break;
            }
            if (tag != "frame") continue;
            uint64_t seq = static_cast<uint64_t>(f->at("seq").as_int64());
            ASSERT_EQ(seq, last_seq + 1) << "round " << round;
            last_seq = seq;
            ASSERT_EQ(std::string(f->at("line").as_string()),
                      "{\"n\":" + std::to_string(next_n) + "}");
            ++next_n;
        }
        c.reset(); // detach
    }
    EXPECT_TRUE(exited);
    EXPECT_EQ(next_n, kRecords);
}

TEST(PooledDaemon, UnclaimedExitNeverFollowsLinksOutOfItsLogDirectory) {
    DaemonOptions o;
    o.extra_args = {"--pool"};
    o.env["VELMAR_DORVANE_POOL_UNCLAIMED_MS"] = "1000";
    std::string why;
    auto d = Daemon::start(std::move(o), &why);
    ASSERT_TRUE(d) << why;
    // Something outside the log directory, reachable through links in it.
    std::string outside = d->dir() + "/outside";
    std::filesystem::create_directories(outside + "/keep");
    std::ofstream(outside + "/keep/file") << "keep";
    std::filesystem::create_directory_symlink(outside, d->log_dir() + "/link");
    std::filesystem::create_directories(d->log_dir() + "/sub");
    std::filesystem::create_directory_symlink(outside + "/keep", d->log_dir() + "/sub/link");
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d->log_dir())));
    EXPECT_FALSE(std::filesystem::exists(d->socket_path()));
    EXPECT_EQ(read_file(outside + "/keep/file"), "keep");
}

TEST(PipeAgent, OversizedRequestEndsTheAgentButNotTheDaemon) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    std::string agent = write_script(
        *d, "request.py",
        "import sys, time\n"
        "o = sys.stdout.buffer\n"
        "o.write(b'{\"first\":1}\\n')\n"
        "o.write(b'{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"fs/write\",\"params\":\"' + b'q' * "
        "9000000 + b'\"}\\n')\n"
        "o.flush()\n"
        "time.sleep(60)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    auto got = frames_until(*s.client, "exit");
    ASSERT_FALSE(got.empty());
    auto paused = only(got, "paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].at("reason").as_string(), "record-too-large");
    EXPECT_EQ(only(got, "frame").size(), 1u);
    EXPECT_EQ(exit_of(got.back()), R"({"t":"exit","code":null,"signal":15})");
    EXPECT_TRUE(
        d->wait_for_stderr("dorvane: agent record is too large to log; ending the agent\n"));
    EXPECT_TRUE(group_gone(static_cast<int>(s.pid)));
    // The daemon lives on, still paused, and answers a new client.
    EXPECT_TRUE(d->running());
    auto probe = ControlClient::connect(d->socket_path());
    ASSERT_TRUE(probe);
    auto w = probe->hello(d->token(), true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->at("pauseReason").as_string(), "record-too-large");
    EXPECT_NE(
        read_file(d->log_dir() + "/stamp.json").find("\"exitSignal\": 15,\n  \"paused\": true"),
        std::string::npos);
}

TEST(PipeAgent, ProcessListAnswersWithTheRunningAgentsTree) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    // Ready once the background child runs "sleep 60", not while it is
    // still a copy of the shell between fork and exec.
    auto s =
        spawn_and_attach(*d, {"/bin/sh", "-c",
                              "sleep 60 & "
                              "until [ \"$(tr '\\0' ' ' < /proc/$!/cmdline)\" = 'sleep 60 ' ]; "
                              "do sleep 0.01; done; "
                              "echo '{\"ready\":1}'; read x; kill $!; exit 3"});
    ASSERT_TRUE(s.client);
    auto got = frames_until(*s.client, "frame");
    ASSERT_EQ(tag_of(got.back()), "frame");

    ASSERT_TRUE(s.client->send_line(R"({"t":"process_list","id":7})"));
    auto listed = frames_until(*s.client, "process_list_result");
    ASSERT_FALSE(listed.empty());
    const json::object &r = listed.back();
    ASSERT_EQ(tag_of(r), "process_list_result") << json::serialize(r);
    EXPECT_EQ(r.at("id").as_int64(), 7);
    EXPECT_FALSE(r.contains("declined")) << json::serialize(r);
    ASSERT_TRUE(r.contains("root"));
    EXPECT_EQ(r.at("root").as_int64(), s.pid);
    bool leader = false, child = false;
    for (const auto &row : r.at("processes").as_array()) {
        const auto &p = row.as_object();
        EXPECT_EQ(p.at("pgid").as_int64(), s.pid);
        if (p.at("pid").as_int64() == s.pid) leader = true;
        if (p.at("ppid").as_int64() == s.pid && p.at("args").as_string() == "sleep 60")
            child = true;
    }
    EXPECT_TRUE(leader && child) << json::serialize(r);
    EXPECT_TRUE(d->wait_for_stderr("dorvane: process list 7: "));

    // Once the exit is recorded the pid is no longer the agent's.
    ASSERT_TRUE(s.client->send_line(R"({"t":"send","line":"go"})"));
    auto ended = frames_until(*s.client, "exit");
    ASSERT_EQ(tag_of(ended.back()), "exit");
    ASSERT_TRUE(s.client->send_line(R"({"t":"process_list","id":8})"));
    EXPECT_EQ(s.client->recv_line(),
              R"({"t":"process_list_result","id":8,"declined":"unavailable"})");

    // Id 0 breaks the protocol: the connection ends, the daemon lives on.
    ASSERT_TRUE(s.client->send_line(R"({"t":"process_list","id":0})"));
    EXPECT_TRUE(s.client->wait_closed());
    auto again = ControlClient::connect(d->socket_path());
    ASSERT_TRUE(again);
    auto w = again->hello(d->token());
    ASSERT_TRUE(w && tag_of(*w) == "welcome");
    ASSERT_TRUE(again->send_line(R"({"t":"fence"})"));
    frames_until(*again, "fenced");
    EXPECT_EQ(d->wait_exit(), kExit0);
}

TEST(PipeAgent, OversizedRequestAlsoEndsAMemberThatIgnoresTerm) {
    // The agent dies of the SIGTERM, its child does not: ending the agent
    // must not stop at the agent's own exit.
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    std::string agent = write_script(
        *d, "request.py",
        "import subprocess, sys, time\n"
        "subprocess.Popen(['/bin/sh', '-c', \"trap '' TERM; exec sleep 60\"],\n"
        "                 stdout=subprocess.DEVNULL)\n"
        "time.sleep(0.2)\n"
        "o = sys.stdout.buffer\n"
        "o.write(b'{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"fs/write\",\"params\":\"' + b'q' * "
        "9000000 + b'\"}\\n')\n"
        "o.flush()\n"
        "time.sleep(60)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    auto got = frames_until(*s.client, "exit");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(exit_of(got.back()), R"({"t":"exit","code":null,"signal":15})");
    EXPECT_TRUE(group_gone(static_cast<int>(s.pid)));
    EXPECT_TRUE(d->running());
    end_group(static_cast<int>(s.pid));
}

namespace {

std::string send_frame(const std::string &line) {
    return R"({"t":"send","line":)" + json_quoted(line) + "}";
}

// A record line of exactly `bytes` bytes starting with {"n":<n>.
std::string padded_record(int n, size_t bytes) {
    std::string head = "{\"n\":" + std::to_string(n) + ",\"p\":\"";
    return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
}

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The "tx" lines an attach from rx `rx_hwm` replays, up to its "live";
// `count` of them are expected.
std::vector<std::string> tx_lines(ControlClient &c, uint64_t rx_hwm, size_t count) {
    EXPECT_TRUE(
        c.send_line(R"({"t":"attach","fromRx":)" + std::to_string(rx_hwm) + R"(,"fromTx":0})"));
    std::vector<std::string> out;
    for (auto &f : only(frames_until(c, "live"), "frame")) {
        EXPECT_EQ(f.at("dir").as_string(), "tx");
        EXPECT_EQ(static_cast<size_t>(f.at("seq").as_int64()), out.size() + 1);
        out.emplace_back(f.at("line").as_string());
    }
    EXPECT_EQ(out.size(), count);
    return out;
}

// What a client read to the end of its stream: each frame's tag (with the
// direction and number of a "frame", the number of a "sent"), and how the
// reading ended.
struct Reading {
    std::vector<std::string> frames;
    // The end of the stream, not 30 s without a line.
    bool ended = false;
    // Bytes of a last line the stream ended within.
    size_t torn = 0;
};

Reading read_to_end(ControlClient &c) {
    Reading r;
    while (auto line = c.recv_line()) {
        boost::system::error_code ec;
        auto v = json::parse(*line, ec);
        if (ec || !v.is_object()) {
            r.frames.push_back("not a frame: " + line->substr(0, 80));
            continue;
        }
        const auto &f = v.as_object();
        std::string what = tag_of(f);
        if (what == "frame")
            what += " " + std::string(f.at("dir").as_string()) + " " +
                    std::to_string(f.at("seq").as_int64());
        if (what == "sent") what += " " + std::to_string(f.at("seq").as_int64());
        r.frames.push_back(std::move(what));
    }
    r.torn = c.buffered();
    r.ended = c.wait_closed(0ms);
    return r;
}

// `r` without its records: the replies.
std::vector<std::string> replies_of(const Reading &r) {
    std::vector<std::string> out;
    for (const auto &f : r.frames)
        if (!f.starts_with("frame ")) out.push_back(f);
    return out;
}

// What `r` read, and what the daemon said on its standard error: where it
// ended a connection, why.
std::string account(const Reading &r, const Daemon &d) {
    std::string out = "read:";
    for (const auto &f : r.frames)
        out += " [" + f + "]";
    out += r.ended ? ", then the end of the stream" : ", then nothing for 30 s";
    if (r.torn > 0) out += ", " + std::to_string(r.torn) + " bytes into a line";
    return out + "\ndaemon's standard error:\n" + d.stderr_text();
}

const std::string kStdinDropped =
    "dorvane: failed to write to agent stdin: Broken pipe (os error 32); client will resend\n";
const std::string kNoAgent = "dorvane: dropping send with no live agent; client will resend\n";

// Kills what is left of an agent's group when a test ends early: through
// its leader, held from the start where the leader ran then.
struct GroupReaper {
    explicit GroupReaper(int pgid)
        : pgid(pgid),
          group(pgid > 1 ? test_support::HeldGroup::of_lineage(pgid) : test_support::HeldGroup()) {}
    ~GroupReaper() {
        if (pgid > 1) end_group(pgid, group);
    }
    GroupReaper(const GroupReaper &) = delete;
    GroupReaper &operator=(const GroupReaper &) = delete;

    int pgid;
    test_support::HeldGroup group;
};

// A client that has said hello (and then shut down its sending side, when
// `half_close`) and whose welcome is held back for a line still on its way
// to the agent: nothing comes within a second. Until the last owner's
// connection has ended a hello is refused as busy, and is tried again.
std::unique_ptr<ControlClient> held_owner(const Daemon &d, bool half_close) {
    for (int tries = 0; tries < 1000; ++tries) {
        auto c = ControlClient::connect(d.socket_path());
        EXPECT_TRUE(c);
        if (!c) return nullptr;
        json::object hello{{"t", "hello"}, {"proto", 1}, {"token", d.token()}};
        EXPECT_TRUE(c->send_line(json::serialize(hello)));
        if (half_close) c->shutdown_write();
        // A busy slot is refused at once and a held welcome waits up to the
        // client stall (5 s): a second tells them apart on a loaded machine
        // too, and leaves the welcome time to wait for the agent.
        auto r = c->recv_json(1s);
        if (!r) return c;
        EXPECT_EQ(json::serialize(*r), R"({"t":"reject","reason":"busy"})");
        if (tag_of(*r) != "reject") return nullptr;
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the owner slot stayed busy";
    return nullptr;
}

// An agent that reads nothing until `trigger` exists, whose first owner
// sent `line`, more than the pipe holds, and left while it was being
// written. `pgid` is the agent's group, 0 when it did not start.
struct LineLeftMidWay {
    std::string trigger;
    std::string line;
    int pgid = 0;
};

LineLeftMidWay leave_a_line_mid_way(const Daemon &d) {
    LineLeftMidWay left{d.dir() + "/read-now", padded_record(1, 200'000)};
    auto first = spawn_and_attach(
        d, {"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec cat >/dev/null",
            left.trigger});
    EXPECT_TRUE(first.client);
    if (!first.client) return left;
    left.pgid = static_cast<int>(first.pid);
    EXPECT_EQ(first.client->recv_line(), R"({"t":"live"})");
    EXPECT_TRUE(first.client->send_line(send_frame(left.line)));
    return left;
}

} // namespace

TEST(DeafAgent, ItsOwnerStillLeavesAndTheLifetimeRunsOut) {
    DaemonOptions o;
    // Long enough for the owner to arrive on a loaded machine.
    o.extra_args = {"--no-mcp", "--max-detached-ms", "2000"};
    std::string why;
    auto d = Daemon::start(std::move(o), &why);
    ASSERT_TRUE(d) << why;
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", "-c", "import time; time.sleep(3600)"});
    ASSERT_TRUE(s.client && s.pid > 1);
    GroupReaper reaper{static_cast<int>(s.pid)};
    EXPECT_EQ(s.client->recv_line(), R"({"t":"live"})");
    // More than the agent's pipe holds, and the agent never reads: the line
    // is never written whole, so it is neither answered nor logged.
    ASSERT_TRUE(s.client->send_line(send_frame(padded_record(1, 100'000))));
    EXPECT_TRUE(s.client->silent_for(300ms));
    s.client.reset();

    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_TRUE(group_gone(static_cast<int>(s.pid)));
    const std::string err = d->stderr_text();
    EXPECT_NE(err.find("dorvane: detached lifetime expired; fencing agent\n"), std::string::npos);
    // The line the agent never took is dropped, and said so once.
    EXPECT_EQ(occurrences(err, kStdinDropped), 1u) << err;
}

// The next owner's welcome gives up on lines an agent has not taken: the
// line the agent's pipe holds part of is finished, before anything the new
// owner sends, while the line behind it, not yet begun, never reaches the
// agent, since the welcome's "tx" mark and replay leave it out.
TEST(DeafAgent, TheLineItHoldsPartOfIsFinishedAndTheLineBehindItDropped) {
    auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "1500"}});
    ASSERT_TRUE(d);
    const std::string trigger = d->dir() + "/read-now";
    // Reads nothing until the trigger exists, then tells of every line.
    std::string agent = write_script(*d, "deaf.py",
                                     "import json, os, sys, time\n"
                                     "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
                                     "for raw in sys.stdin.buffer:\n"
                                     "    line = raw.rstrip(b'\\n')\n"
                                     "    print(json.dumps({'len': len(line), 'head': "
                                     "line[:8].decode()}), flush=True)\n");
    auto first = become_owner(*d);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->send_line(spawn_line({"/usr/bin/python3", agent, trigger})));
    auto spawned = first->recv_json();
    ASSERT_TRUE(spawned && tag_of(*spawned) == "spawned");
    const int pid = static_cast<int>(spawned->at("processIdentity").at("pid").as_int64());
    GroupReaper reaper{pid};

    // The first line is taken at once and stays unwritten (more than the
    // pipe holds); the second waits in the socket, since frames are read
    // one after another, until its owner leaves.
    const std::string one = padded_record(1, 700'000), two = padded_record(2, 50'000);
    ASSERT_TRUE(first->send_line(send_frame(one)));
    ASSERT_TRUE(first->send_line(send_frame(two)));
    EXPECT_TRUE(first->silent_for(300ms));
    first.reset();

    // The slot is free again; neither line is logged before it is written.
    const std::string said = "dorvane: welcome not waiting longer than 1500 ms for 2 line(s) "
                             "still being written to agent stdin; its tx mark and replay leave "
                             "them out: 1 not yet begun dropped, 1 begun left to finish\n";
    json::object welcome;
    auto second = become_owner(*d, &welcome);
    ASSERT_TRUE(second);
    EXPECT_EQ(welcome.at("tx").at("hwm").as_int64(), 0);
    EXPECT_TRUE(welcome.at("alive").as_bool());
    ASSERT_TRUE(second->send_line(R"({"t":"attach","fromRx":0,"fromTx":0})"));
    EXPECT_EQ(second->recv_line(), R"({"t":"live"})");
    // The new owner's line queues behind the one begun.
    ASSERT_TRUE(second->send_line(send_frame(R"({"n":3})")));
    std::ofstream(trigger) << "go";

    // Only the new owner's line is answered: the first owner is gone.
    std::vector<std::string> told;
    bool sent = false;
    while (told.size() < 2 || !sent) {
        auto f = second->recv_json();
        ASSERT_TRUE(f) << "the agent did not take every line";
        if (tag_of(*f) == "sent") {
            EXPECT_EQ(f->at("seq").as_int64(), 2);
            sent = true;
        }
        if (tag_of(*f) == "frame") told.emplace_back(f->at("line").as_string());
    }
    EXPECT_EQ(told, (std::vector<std::string>{R"({"len": 700000, "head": "{\"n\":1,\""})",
                                              R"({"len": 7, "head": "{\"n\":3}"})"}));
    // Logged as written, in the order the agent read them.
    // (Compared whole, not printed: the lines are long.)
    EXPECT_TRUE(tx_lines(*second, 2, 2) == (std::vector<std::string>{one, R"({"n":3})"}));
    ASSERT_TRUE(second->send_line(R"({"t":"fence"})"));
    frames_until(*second, "fenced");
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_TRUE(group_gone(pid));
    const std::string err = d->stderr_text();
    EXPECT_EQ(occurrences(err, said), 1u) << err;
    EXPECT_EQ(occurrences(err, kStdinDropped), 0u);
}

// Lines that never reach the agent are neither answered nor logged: each is
// reported once, and the daemon goes on serving.
TEST(PipeSend, AnAgentThatClosedItsStdinGetsNothingAndEachLineIsReported) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    std::string agent = write_script(*d, "closed.py",
                                     "import os, time\n"
                                     "os.close(0)\n"
                                     "print('{\"closed\":1}', flush=True)\n"
                                     "time.sleep(3600)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    GroupReaper reaper{static_cast<int>(s.pid)};
    // Nothing reads the pipe once the agent has said so.
    ASSERT_EQ(only(frames_until(*s.client, "frame"), "frame").size(), 1u);
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(s.client->send_line(send_frame("{\"n\":" + std::to_string(n) + "}")));
    ASSERT_TRUE(test_support::wait_until([&] {
        return occurrences(d->stderr_text(), kStdinDropped) >= 3;
    })) << d->stderr_text();
    // Frames are handled in order: no "sent" came before this replay, and
    // the replay holds no "tx" record.
    ASSERT_TRUE(s.client->send_line(R"({"t":"attach","fromRx":1,"fromTx":0})"));
    EXPECT_EQ(s.client->recv_line(), R"({"t":"live"})");
    EXPECT_EQ(occurrences(d->stderr_text(), kStdinDropped), 3u);
    ASSERT_TRUE(s.client->send_line(R"({"t":"fence"})"));
    frames_until(*s.client, "fenced");
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_EQ(occurrences(d->stderr_text(), kStdinDropped), 3u);
}

// A fence or the agent's exit drops the lines still waiting for the agent,
// with one failure line each and no "sent".
TEST(PipeSend, AFenceOrAnExitReportsEveryLineStillWaiting) {
    for (const bool by_exit : {false, true}) {
        SCOPED_TRACE(by_exit ? "exit" : "fence");
        // The next owner's welcome must still be waiting when the fence comes.
        auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "60000"}});
        ASSERT_TRUE(d);
        const std::string trigger = d->dir() + "/exit-now";
        const std::string has_input = d->dir() + "/has-input";
        // Deaf, but it says when the first bytes of a line wait in its pipe.
        std::string agent = write_script(*d, "deaf.py",
                                         "import os, select, sys, time\n"
                                         "select.select([sys.stdin], [], [])\n"
                                         "open(sys.argv[2], 'w').close()\n"
                                         "while not os.path.exists(sys.argv[1]): "
                                         "time.sleep(0.01)\n");
        auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent, trigger, has_input});
        ASSERT_TRUE(s.client);
        GroupReaper reaper{static_cast<int>(s.pid)};
        ASSERT_EQ(s.client->recv_line(), R"({"t":"live"})");
        // The first is more than the pipe holds; the other two wait behind it.
        ASSERT_TRUE(s.client->send_line(send_frame(padded_record(1, 100'000))));
        ASSERT_TRUE(s.client->send_line(send_frame(R"({"n":2})")));
        ASSERT_TRUE(s.client->send_line(send_frame(R"({"n":3})")));
        size_t after_exit = 0;
        if (by_exit) {
            // The exit must find the first line on its way: a loaded machine
            // could otherwise read it only once the exit is recorded.
            ASSERT_TRUE(
                test_support::wait_until([&] { return std::filesystem::exists(has_input); }));
            std::ofstream(trigger) << "go";
            auto got = frames_until(*s.client, "exit");
            ASSERT_FALSE(got.empty());
            EXPECT_TRUE(only(got, "sent").empty());
            // The first line is cut short. The two behind it are read only
            // then: as lines for an agent that stopped reading, or, once
            // its exit is recorded, as lines with no agent.
            auto reported = [&] {
                const std::string err = d->stderr_text();
                return std::pair{occurrences(err, kStdinDropped), occurrences(err, kNoAgent)};
            };
            ASSERT_TRUE(test_support::wait_until([&] {
                auto [dropped, no_agent] = reported();
                return dropped + no_agent >= 3;
            })) << d->stderr_text();
            // Handled once the three sends are: nothing was answered or
            // logged.
            EXPECT_TRUE(tx_lines(*s.client, 0, 0).empty());
            auto [dropped, no_agent] = reported();
            EXPECT_GE(dropped, 1u);
            EXPECT_EQ(dropped + no_agent, 3u);
            after_exit = no_agent;
            // Still serving: a send now finds no agent.
            ASSERT_TRUE(s.client->send_line(send_frame(R"({"n":4})")));
            EXPECT_TRUE(test_support::wait_until(
                [&] { return occurrences(d->stderr_text(), kNoAgent) == no_agent + 1; }));
        } else {
            // The connection waits for the first line, so a fence must come
            // from another: once this one has left, the lines it sent wait
            // behind the first, and the next owner's welcome waits for them.
            // A connection refused as busy meanwhile may still fence.
            s.client.reset();
            auto next = held_owner(*d, /*half_close=*/false);
            ASSERT_TRUE(next);
            s.client = ControlClient::connect(d->socket_path());
            ASSERT_TRUE(s.client);
            auto refused = s.client->hello(d->token());
            ASSERT_TRUE(refused);
            EXPECT_EQ(json::serialize(*refused), R"({"t":"reject","reason":"busy"})");
        }
        ASSERT_TRUE(s.client->send_line(R"({"t":"fence"})"));
        auto rest = frames_until(*s.client, "fenced");
        EXPECT_TRUE(only(rest, "sent").empty());
        EXPECT_EQ(d->wait_exit(), kExit0);
        EXPECT_EQ(occurrences(d->stderr_text(), kStdinDropped) + after_exit, 3u)
            << d->stderr_text();
    }
}

// An agent slower than its client: the client sends ahead of it, every
// line reaches it once and whole, every "sent" comes in order, and the
// "tx" records are what it read.
TEST(PipeSend, AnAgentThatReadsSlowlyGetsEveryLineOnceAndEverySentInOrder) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    std::string agent = write_script(*d, "slow.py",
                                     "import json, sys, time\n"
                                     "for raw in sys.stdin.buffer:\n"
                                     "    time.sleep(0.003)\n"
                                     "    rec = json.loads(raw)\n"
                                     "    print(json.dumps({'got': rec['n'], 'len': len(raw)}), "
                                     "flush=True)\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    GroupReaper reaper{static_cast<int>(s.pid)};
    ASSERT_EQ(s.client->recv_line(), R"({"t":"live"})");
    // Lines longer than the pipe among short ones, more than the queue
    // holds in all: the client is held for room now and then.
    const int kLines = 60;
    std::vector<std::string> lines;
    for (int n = 1; n <= kLines; ++n)
        lines.push_back(padded_record(n, n % 3 == 0 ? 300'000 : 40 + static_cast<size_t>(n)));
    std::thread sender([&] {
        for (const auto &l : lines)
            if (!s.client->send_line(send_frame(l))) return;
    });
    std::vector<int64_t> sent, got;
    while (sent.size() < lines.size() || got.size() < lines.size()) {
        auto f = s.client->recv_json();
        if (!f) break;
        if (tag_of(*f) == "sent") sent.push_back(f->at("seq").as_int64());
        if (tag_of(*f) == "frame") {
            auto rec = json::parse(f->at("line").as_string()).as_object();
            got.push_back(rec.at("got").as_int64());
            EXPECT_EQ(static_cast<size_t>(rec.at("len").as_int64()),
                      lines[static_cast<size_t>(got.back() - 1)].size() + 1);
        }
    }
    sender.join();
    std::vector<int64_t> want(kLines);
    for (int n = 0; n < kLines; ++n)
        want[static_cast<size_t>(n)] = n + 1;
    EXPECT_EQ(sent, want);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(tx_lines(*s.client, kLines, kLines) == lines);
    EXPECT_EQ(occurrences(d->stderr_text(), kStdinDropped), 0u);
}

// Frames are answered in the order they come: a line the agent takes late
// is answered "sent" before the frames behind it in the same burst, and
// the replay behind them holds it.
TEST(PipeSend, SentComesBeforeTheRepliesToTheFramesBehindIt) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto s = spawn_and_attach(*d, {"/bin/sh", "-c", "sleep 1; exec cat"});
    ASSERT_TRUE(s.client);
    GroupReaper reaper{static_cast<int>(s.pid)};
    ASSERT_EQ(s.client->recv_line(), R"({"t":"live"})");
    // More than the pipe holds: written only once the agent reads.
    const std::string line = padded_record(1, 200'000);
    const std::string action = R"({"t":"pty_action","producerId":"p","seq":1,"digest":")" +
                               std::string(64, 'a') +
                               R"(","action":{"kind":"resize","cols":80,"rows":24}})";
    ASSERT_TRUE(s.client->send_raw(send_frame(line) + "\n" + action + "\n" +
                                   R"({"t":"attach","fromRx":0,"fromTx":0})" + "\n"));
    std::vector<std::string> replies;
    std::vector<std::string> tx;
    while (replies.empty() || replies.back() != "live") {
        auto f = s.client->recv_json();
        ASSERT_TRUE(f) << "replies so far: " << replies.size();
        if (tag_of(*f) != "frame") {
            replies.push_back(tag_of(*f));
            if (tag_of(*f) == "sent") {
                EXPECT_EQ(f->at("seq").as_int64(), 1);
            }
        } else if (f->at("dir").as_string() == "tx") {
            tx.emplace_back(f->at("line").as_string());
        }
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"sent", "pty_action_result", "live"}));
    EXPECT_TRUE(tx == std::vector<std::string>{line});
}

// A client that shuts down its sending side while its line is still being
// written (as a one-line client does when its input ends) has not left: it
// reads the "sent" and the replies to the frames it sent before, and only
// then the end of the stream.
TEST(PipeSend, AClientThatHalfClosesStillReadsTheRepliesToWhatItSent) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto s = spawn_and_attach(*d, {"/bin/sh", "-c", "sleep 1; exec cat"});
    ASSERT_TRUE(s.client);
    GroupReaper reaper{static_cast<int>(s.pid)};
    ASSERT_EQ(s.client->recv_line(), R"({"t":"live"})");
    // More than the pipe holds: written only once the agent reads.
    ASSERT_TRUE(s.client->send_raw(send_frame(padded_record(1, 200'000)) + "\n" +
                                   R"({"t":"attach","fromRx":0,"fromTx":0})" + "\n"));
    s.client->shutdown_write();
    const auto r = read_to_end(*s.client);
    EXPECT_TRUE(r.ended && replies_of(r) == (std::vector<std::string>{"sent 1", "live"}))
        << account(r, *d);
}

namespace {

// The daemon's let-go of a connection that had read its last frame, with a
// client stall of 1 s.
const std::string kLetGoAfterLastFrame =
    "dorvane: letting go of a client that took nothing for 1000 ms while the replies to its "
    "last frames were being written\n";

// Bytes of a record at least three times what the daemon's socket takes
// before its writer waits: the default send buffer (208 KiB on most
// machines), which a Unix socket's unread bytes count against. Within the
// longest line a "send" takes.
size_t more_than_a_socket_holds() {
    size_t send_buffer = 212'992;
    std::ifstream("/proc/sys/net/core/wmem_default") >> send_buffer;
    return std::clamp<size_t>(3 * send_buffer, 600'000, 8'000'000);
}

// An owner whose connection has read its last frame while its writer is
// still writing a reply bigger than the socket holds: its "attach" from the
// start replays a line it sent to `cat` and the agent's echo of it, each
// more than the socket holds. The owner takes nothing from the moment the
// replay begins: the writer is held in that write when the connection ends.
struct DrainingOwner {
    std::unique_ptr<GroupReaper> reaper;
    std::unique_ptr<ControlClient> client;
    // The next owner, welcomed once the connection above gave up the slot.
    std::unique_ptr<ControlClient> next;
    // When `client` last took something.
    std::chrono::steady_clock::time_point last_read;
};

DrainingOwner drain_an_owner(const Daemon &d) {
    DrainingOwner o;
    auto s = spawn_and_attach(d, {"/bin/cat"});
    if (!s.client) return o;
    o.reaper = std::make_unique<GroupReaper>(static_cast<int>(s.pid));
    EXPECT_EQ(s.client->recv_line(), R"({"t":"live"})");
    EXPECT_TRUE(s.client->send_line(send_frame(padded_record(1, more_than_a_socket_holds()))));
    // Its "sent" and the echo come from two threads, in either order.
    std::vector<std::string> got;
    while (got.size() < 2) {
        auto f = s.client->recv_json();
        if (!f) break;
        got.push_back(tag_of(*f));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"frame", "sent"}));
    if (got != std::vector<std::string>{"frame", "sent"}) return o;
    o.last_read = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.client->send_line(R"({"t":"attach","fromRx":0,"fromTx":0})"));
    // Nothing else is written to it: bytes on its socket are the replay's
    // first record, whose write has begun.
    auto unread = [&] {
        int n = 0;
        return ::ioctl(s.client->fd(), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
    };
    if (!test_support::wait_until([&] { return s.client->buffered() + unread() >= 65'536; })) {
        ADD_FAILURE() << "the replay never began: " << unread() << " bytes unread";
        return o;
    }
    s.client->shutdown_write();
    o.client = std::move(s.client);
    o.next = become_owner(d);
    EXPECT_TRUE(o.next) << "the connection never gave up the owner slot";
    return o;
}

} // namespace

// A client whose input has ended, and whose connection with it, is still
// written every reply to the frames it sent before, however long it pauses
// within the client stall: a loaded machine holds a reader for a while.
TEST(PipeSend, AHalfClosedClientThatPausesItsReadingStillGetsTheRepliesToItsLastFrames) {
    // A round in which the machine held this reader past the stall proves
    // nothing; it is run again.
    const auto stall = 10s;
    for (int round = 1;; ++round) {
        auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "10000"}});
        ASSERT_TRUE(d);
        auto o = drain_an_owner(*d);
        ASSERT_TRUE(o.client && o.next);
        // Its own pause, well within the stall.
        std::this_thread::sleep_for(1s);
        const auto quiet = std::chrono::steady_clock::now() - o.last_read;
        const auto r = read_to_end(*o.client);
        if (quiet >= stall) {
            ASSERT_LT(round, 3) << "the machine held the reader past the stall in every round";
            continue;
        }
        EXPECT_TRUE(r.ended &&
                    r.frames == (std::vector<std::string>{"frame rx 1", "frame tx 1", "live"}))
            << account(r, *d);
        break;
    }
}

// A client whose connection has ended but that takes nothing for the
// client stall while replies wait for it is let go, and the daemon says so.
TEST(PipeSend, AHalfClosedClientThatTakesNothingForTheStallIsLetGoAndToldOfOnStderr) {
    auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "1000"}});
    ASSERT_TRUE(d);
    auto o = drain_an_owner(*d);
    ASSERT_TRUE(o.client && o.next);
    EXPECT_TRUE(d->wait_for_stderr(kLetGoAfterLastFrame)) << d->stderr_text();
    const auto r = read_to_end(*o.client);
    EXPECT_TRUE(r.ended && replies_of(r).empty()) << account(r, *d);
    EXPECT_EQ(occurrences(d->stderr_text(), kLetGoAfterLastFrame), 1u);
}

// An owner that leaves while its line is being written: the next owner's
// welcome waits for the line, so its "tx" mark and its replay hold it and
// nothing is sent twice.
TEST(PipeSend, TheNextOwnerSeesALineItsPredecessorLeftMidWay) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    const auto left = leave_a_line_mid_way(*d);
    ASSERT_GT(left.pgid, 0);
    GroupReaper reaper{left.pgid};

    // The slot is free once the first connection has ended; until then a
    // hello is refused as busy. A welcome before the agent reads is wrong.
    auto next = held_owner(*d, /*half_close=*/false);
    ASSERT_TRUE(next);
    std::ofstream(left.trigger) << "go";
    auto welcome = next->recv_json();
    ASSERT_TRUE(welcome && tag_of(*welcome) == "welcome");
    EXPECT_EQ(welcome->at("tx").at("hwm").as_int64(), 1);
    EXPECT_TRUE(tx_lines(*next, 0, 1) == std::vector<std::string>{left.line});
    ASSERT_TRUE(next->send_line(R"({"t":"fence"})"));
    frames_until(*next, "fenced");
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_EQ(occurrences(d->stderr_text(), kStdinDropped), 0u);
}

// A next owner that stops sending right after its hello has not left: its
// welcome still waits for the line its predecessor left mid-way and counts
// it, and only then does its stream end.
TEST(PipeSend, ANextOwnerThatHalfClosesAfterItsHelloStillWaitsForTheLine) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    const auto left = leave_a_line_mid_way(*d);
    ASSERT_GT(left.pgid, 0);
    GroupReaper reaper{left.pgid};

    // A welcome before the agent reads is wrong.
    auto next = held_owner(*d, /*half_close=*/true);
    ASSERT_TRUE(next);
    std::ofstream(left.trigger) << "go";
    auto welcome = next->recv_json();
    ASSERT_TRUE(welcome && tag_of(*welcome) == "welcome");
    EXPECT_EQ(welcome->at("tx").at("hwm").as_int64(), 1);
    EXPECT_TRUE(next->wait_closed());
}

// An agent that reads nothing holds neither its owner nor the next one: the
// owner leaves mid-line at once, and the next owner's welcome waits for
// the line only as long as the client stall.
TEST(DeafAgent, TheNextOwnerGetsInOnceTheStallBoundHasPassed) {
    auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "1500"}});
    ASSERT_TRUE(d);
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", "-c", "import time; time.sleep(3600)"});
    ASSERT_TRUE(s.client && s.pid > 1);
    GroupReaper reaper{static_cast<int>(s.pid)};
    ASSERT_EQ(s.client->recv_line(), R"({"t":"live"})");
    ASSERT_TRUE(s.client->send_line(send_frame(padded_record(1, 100'000))));
    // Not answered, and no later frame is read meanwhile.
    ASSERT_TRUE(s.client->send_line(R"({"t":"attach","fromRx":0,"fromTx":0})"));
    EXPECT_TRUE(s.client->silent_for(300ms));
    s.client.reset();

    const auto asked = std::chrono::steady_clock::now();
    json::object welcome;
    auto next = become_owner(*d, &welcome);
    ASSERT_TRUE(next);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms);
    EXPECT_EQ(welcome.at("tx").at("hwm").as_int64(), 0);
    EXPECT_TRUE(welcome.at("alive").as_bool());
    // The new owner is served.
    ASSERT_TRUE(next->send_line(R"({"t":"attach","fromRx":0,"fromTx":0})"));
    EXPECT_EQ(next->recv_line(), R"({"t":"live"})");
    ASSERT_TRUE(next->send_line(R"({"t":"fence"})"));
    auto rest = frames_until(*next, "fenced");
    EXPECT_TRUE(only(rest, "sent").empty());
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_EQ(occurrences(d->stderr_text(), kStdinDropped), 1u) << d->stderr_text();
}

// The welcome that stops waiting for an agent that reads nothing says so
// once, with the bound and the number of lines it leaves out. A next owner
// that leaves while its welcome waits says nothing: it gets no welcome.
TEST(DeafAgent, AWelcomeThatStopsWaitingSaysSoButAnOwnerThatLeavesFirstDoesNot) {
    auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "2000"}});
    ASSERT_TRUE(d);
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", "-c", "import time; time.sleep(3600)"});
    ASSERT_TRUE(s.client && s.pid > 1);
    GroupReaper reaper{static_cast<int>(s.pid)};
    ASSERT_EQ(s.client->recv_line(), R"({"t":"live"})");
    // The first is never written whole; the second is read and queued
    // behind it once the owner has left, before the slot is free again.
    ASSERT_TRUE(s.client->send_line(send_frame(padded_record(1, 100'000))));
    ASSERT_TRUE(s.client->send_line(send_frame(R"({"n":2})")));
    s.client.reset();

    // Leaves well within the bound.
    auto leaving = held_owner(*d, /*half_close=*/false);
    ASSERT_TRUE(leaving);
    leaving.reset();

    json::object welcome;
    auto next = become_owner(*d, &welcome);
    ASSERT_TRUE(next);
    EXPECT_EQ(welcome.at("tx").at("hwm").as_int64(), 0);
    const std::string said = "dorvane: welcome not waiting longer than 2000 ms for 2 line(s) still "
                             "being written to agent stdin; its tx mark and replay leave them out: "
                             "1 not yet begun dropped, 1 begun left to finish\n";
    ASSERT_TRUE(d->wait_for_stderr(said)) << d->stderr_text();
    // Printed before the welcome, so an earlier one would be there too.
    EXPECT_EQ(occurrences(d->stderr_text(), said), 1u) << d->stderr_text();
}

// An owner writes many lines in one go to an agent that reads nothing yet
// and leaves; the daemon still reads and queues what it sent. The next
// owner's welcome gives up on them, and the new owner resends what its
// replay lacks, as a client does: the agent gets every line, and only the
// line its pipe held part of when the welcome gave up twice. With a frame
// after each line, the departed owner's connection may end before it has
// read them all, since the replies have nobody to go to.
TEST(DeafAgent, AnOwnerThatResendsWhatItsReplayLacksGivesEachLineOnceButTheOneBegun) {
    const std::string action = R"({"t":"pty_action","producerId":"p","seq":1,"digest":")" +
                               std::string(64, 'a') +
                               R"(","action":{"kind":"resize","cols":80,"rows":24}})";
    struct Case {
        const char *name;
        std::string after_each;
    };
    const Case cases[] = {{"sends alone", ""}, {"an action after each send", action + "\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "1000"}});
        ASSERT_TRUE(d);
        const std::string trigger = d->dir() + "/read-now", got = d->dir() + "/got";
        auto s = spawn_and_attach(
            *d, {"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec cat >\"$1\"",
                 trigger, got});
        ASSERT_TRUE(s.client && s.pid > 1);
        GroupReaper reaper{static_cast<int>(s.pid)};
        ASSERT_EQ(s.client->recv_line(), R"({"t":"live"})");
        // Three short lines the pipe takes whole, then one longer than the
        // pipe holds, begun, then eight that wait behind it. Those eight
        // wait in the socket until the owner has left, so they are short
        // enough for its buffer to hold: the write must not wait for them.
        constexpr size_t kWhole = 3, kLines = 12;
        std::vector<std::string> lines;
        std::string burst;
        for (size_t n = 1; n <= kLines; ++n) {
            const size_t bytes = n <= kWhole ? 1'000 : n == kWhole + 1 ? 100'000 : 4'000;
            lines.push_back(padded_record(static_cast<int>(n), bytes));
            burst += send_frame(lines.back()) + "\n" + c.after_each;
        }
        ASSERT_TRUE(s.client->send_raw(burst));
        // The owner leaves once it has read the "sent" of the whole lines:
        // a reply to a client that has gone ends its connection, and with it
        // the reading of what the client sent.
        for (size_t sent = 0; sent < kWhole;) {
            auto f = s.client->recv_json();
            ASSERT_TRUE(f) << "sent so far: " << sent;
            if (tag_of(*f) == "sent") ++sent;
        }
        s.client.reset();

        json::object welcome;
        auto next = become_owner(*d, &welcome);
        ASSERT_TRUE(next);
        const auto hwm = static_cast<size_t>(welcome.at("tx").at("hwm").as_int64());
        ASSERT_LT(hwm, kLines);
        const std::vector<std::string> logged(lines.begin(), lines.begin() + hwm);
        EXPECT_TRUE(tx_lines(*next, 0, hwm) == logged);
        // What the welcome said it left out, when it had to give up: the
        // lines past its mark that were read before their owner's
        // connection ended, dropped but for the one begun.
        const std::string err = d->stderr_text();
        static const std::regex said(
            "dorvane: welcome not waiting longer than 1000 ms for ([0-9]+) line\\(s\\) still "
            "being written to agent stdin; its tx mark and replay leave them out: ([0-9]+) not "
            "yet begun dropped, ([01]) begun left to finish\n");
        std::smatch m;
        bool begun = false;
        const bool gave_up = std::regex_search(err, m, said);
        if (gave_up) {
            begun = m[3] == "1";
            EXPECT_EQ(std::stoul(m[1]), std::stoul(m[2]) + (begun ? 1 : 0)) << err;
            EXPECT_LE(std::stoul(m[1]), kLines - hwm) << err;
        }
        // Every line behind the first one begun is read and queued when
        // nothing is answered after it.
        ASSERT_TRUE(gave_up) << err;
        EXPECT_TRUE(begun) << err;
        EXPECT_EQ(hwm, kWhole);
        if (c.after_each.empty()) {
            EXPECT_EQ(std::stoul(m[1]), kLines - hwm) << err;
        }
        EXPECT_EQ(err.find("dorvane: welcome not waiting", m.empty() ? 0 : m.position() + 1),
                  std::string::npos)
            << err;

        std::string again;
        for (size_t n = hwm; n < kLines; ++n)
            again += send_frame(lines[n]) + "\n";
        // The agent reads from now on: what it holds back would also hold
        // back the reading of the resent lines, and so this write.
        std::ofstream(trigger) << "go";
        ASSERT_TRUE(next->send_raw(again));
        // Each resent line is answered; the begun one is logged without a
        // reply, its owner gone.
        std::vector<int64_t> sent;
        while (sent.size() < kLines - hwm) {
            auto f = next->recv_json();
            ASSERT_TRUE(f) << "sent so far: " << sent.size();
            if (tag_of(*f) == "sent") sent.push_back(f->at("seq").as_int64());
        }
        const std::string last = lines.back() + "\n";
        ASSERT_TRUE(test_support::wait_until([&] {
            const std::string text = read_file(got);
            return text.size() >= last.size() &&
                   text.compare(text.size() - last.size(), last.size(), last) == 0;
        }));
        std::vector<std::string> want(logged);
        if (begun) want.push_back(lines[hwm]);
        want.insert(want.end(), lines.begin() + hwm, lines.end());
        std::vector<std::string> read;
        std::istringstream in(read_file(got));
        for (std::string l; std::getline(in, l);)
            read.push_back(l);
        EXPECT_EQ(read.size(), want.size());
        EXPECT_TRUE(read == want) << "the agent got lines out of place";
        EXPECT_EQ(sent.back(), static_cast<int64_t>(want.size()));
    }
}

TEST(PipeAgent, WelcomeReportsTheExitOnceItIsAnnounced) {
    // A child holds the agent's stdout, so the exit is announced only once
    // the relay ends, which the test decides.
    auto d = start_agent_daemon({{"VELMAR_DORVANE_RX_DRAIN_STALL_MS", "60000"}});
    ASSERT_TRUE(d);
    const std::string pidfile = d->dir() + "/sleeper.pid";
    auto s = spawn_and_attach(
        *d, {"/bin/sh", "-c", "echo '{\"a\":1}'; sleep 60 & echo $! > \"$0\"; exit 5", pidfile});
    ASSERT_TRUE(s.client);
    GroupReaper reaper{static_cast<int>(s.pid)};
    auto probe = [&] {
        auto c = ControlClient::connect(d->socket_path());
        EXPECT_TRUE(c);
        auto w = c ? c->hello(d->token(), true) : std::nullopt;
        EXPECT_TRUE(w && tag_of(*w) == "welcome");
        return w.value_or(json::object{});
    };
    // The stamp takes the exit when it is collected, before the drain wait.
    ASSERT_TRUE(test_support::wait_until([&] {
        return read_file(d->log_dir() + "/stamp.json").find("\"exitCode\": 5") != std::string::npos;
    }));
    auto between = probe();
    EXPECT_TRUE(between.at("alive").as_bool());
    EXPECT_TRUE(between.at("exit").is_null());

    const int sleeper = std::stoi(read_file(pidfile));
    ASSERT_GT(sleeper, 1);
    // Orphaned, so anyone may collect it once it ends: held, never signalled
    // by its number.
    EXPECT_TRUE(test_support::HeldProcess::of_lineage(sleeper).signal(SIGKILL))
        << "the sleeper " << sleeper << " is gone";
    auto got = frames_until(*s.client, "exit");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(exit_of(got.back()), R"({"t":"exit","code":5,"signal":null})");
    auto after = probe();
    EXPECT_FALSE(after.at("alive").as_bool());
    EXPECT_EQ(json::serialize(after.at("exit")), R"({"code":5,"signal":null})");
}

TEST(PipeAgent, NumbersBeyondThirtyTwoBitExponentsAreWellFormedOnBothRoads) {
    const std::vector<std::string> numbers = {"1e2147483648", "0e99999999999999999999",
                                              "1e-2147483649",
                                              "0E0000000016382061649999999996164999999999999"};
    std::string list;
    for (const auto &n : numbers)
        list += (list.empty() ? "" : ", ") + json_quoted(n);
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    // Answers request k with id 100 + k, the number in its result, then
    // reads until its input ends.
    std::string agent = write_script(
        *d, "numbers.py",
        "import sys\n"
        "for k, n in enumerate([" +
            list +
            "]):\n"
            "    print('{\"jsonrpc\":\"2.0\",\"id\":%d,\"result\":{\"v\":%s}}' % (100 + k, n), "
            "flush=True)\n"
            "for line in sys.stdin: pass\n");
    auto s = spawn_and_attach(*d, {"/usr/bin/python3", agent});
    ASSERT_TRUE(s.client);
    GroupReaper reaper{static_cast<int>(s.pid)};
    // Each in an ignored member of the control line and in the line itself.
    for (size_t k = 0; k < numbers.size(); ++k) {
        const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(200 + k) +
                                 R"(,"method":"m","params":[)" + numbers[k] + "]}";
        ASSERT_TRUE(s.client->send_line(R"({"t":"send","x":)" + numbers[k] + R"(,"line":)" +
                                        json_quoted(line) + "}"));
    }
    size_t frames = 0, sent = 0;
    while (frames < numbers.size() || sent < numbers.size()) {
        auto f = s.client->recv_json();
        ASSERT_TRUE(f) << "the connection ended: " << d->stderr_text();
        frames += tag_of(*f) == "frame";
        sent += tag_of(*f) == "sent";
    }
    auto probe = ControlClient::connect(d->socket_path());
    ASSERT_TRUE(probe);
    auto w = probe->hello(d->token(), true);
    ASSERT_TRUE(w);
    const auto last = std::to_string(numbers.size() - 1);
    EXPECT_EQ(json::serialize(w->at("rx")), R"({"hwm":4,"idHwm":10)" + last + "}");
    EXPECT_EQ(json::serialize(w->at("tx")), R"({"hwm":4,"idHwm":20)" + last + "}");
    EXPECT_EQ(d->stderr_text().find("broke the protocol"), std::string::npos);
}

} // namespace agent_process_test
