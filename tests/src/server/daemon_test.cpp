// The real executable over its real socket: start-up, hello rules,
// ownership, the owner's frames without an agent, protocol drops, fence.
#include "support/control_client.h"
#include "support/daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace daemon_test {

using namespace std::chrono_literals;
using test_support::ControlClient;
using test_support::Daemon;
using test_support::DaemonOptions;
using test_support::ExitStatus;
using test_support::tag_of;

namespace {

const ExitStatus kExit0{true, 0, 0};
const ExitStatus kExit1{true, 1, 0};

DaemonOptions with_args(std::vector<std::string> args) {
    DaemonOptions o;
    o.extra_args = std::move(args);
    return o;
}

DaemonOptions with_env(std::map<std::string, std::string> env) {
    DaemonOptions o;
    o.env = std::move(env);
    return o;
}

// A helper that returns a value can't use ASSERT, so a failed start is recorded with its reason
// and the null pointer is still returned. Callers check it before they use the daemon.
std::unique_ptr<Daemon> start(DaemonOptions options = {}) {
    std::string why;
    auto d = Daemon::start(std::move(options), &why);
    EXPECT_TRUE(d) << why;
    return d;
}

std::unique_ptr<ControlClient> connect(const Daemon &d) {
    auto c = ControlClient::connect(d.socket_path());
    EXPECT_TRUE(c);
    return c;
}

// Connects and becomes the owner. The previous owner's detach runs on its
// own connection's thread, which a loaded machine may not have run yet: a
// "busy" refusal is tried again for a while.
std::unique_ptr<ControlClient> owner(const Daemon &d) {
    // Each try needs a new connection, because a refused one stays refused. Only "busy" is tried
    // again, every 10 ms for up to 30 s. Any other answer, or "busy" after the deadline, fails the
    // EXPECT, and the connection is returned all the same, so a non-null result alone doesn't
    // prove ownership.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto c = connect(d);
        if (!c) return nullptr;
        auto w = c->hello(d.token());
        const bool busy = w && tag_of(*w) == "reject" && w->at("reason").as_string() == "busy";
        if (busy && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        EXPECT_TRUE(w && tag_of(*w) == "welcome");
        return c;
    }
}

// Keeps the order of the welcome, which CapabilityCountFollowsTheForwarder relies on when it looks
// at words by position.
std::vector<std::string> capability_words(const boost::json::object &w) {
    std::vector<std::string> out;
    for (const auto &v : w.at("capabilities").as_array())
        out.emplace_back(v.as_string());
    return out;
}

// Comes before the reason in the line the daemon prints when it drops a client. The tests append
// the expected message and "\n" to it, so the whole rest of the line has to match.
const char *kDropPrefix = "dorvane: dropped a client that broke the protocol: ";

} // namespace

TEST(DaemonStart, FreshWelcomeIsExact) {
    auto d = start(with_args({"--no-mcp"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->stdout_text(), "\n");
    auto c = connect(*d);
    ASSERT_TRUE(c);
    // Sent and read as raw lines, not through hello(), so that the welcome is compared byte for
    // byte, the order of its keys included. A new capability or key has to be added to the
    // expected text at its exact place.
    ASSERT_TRUE(c->send_line(R"({"t":"hello","proto":1,"token":"test-token"})"));
    auto line = c->recv_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              R"({"t":"welcome","proto":1,"dorvaneVersion":"0.0.1","agentPid":null,"alive":false,)"
              R"("paused":false,"capabilities":["spawn-status","process-identity","stderr-ack",)"
              R"("stderr-gap","quotas","pty","pty-action-ids-v1","pty-resync-v1",)"
              R"("pty-resync-lean-v1","pty-status-report-v1","pty-continue","pool-take",)"
              R"("probe-hello","process-list-v1","pty-screen-snapshot-v1","pty-screen-read-v1",)"
              R"("pty-exit-screen-v1","pty-screen-text-v1","pty-screen-lines-v1",)"
              R"("pty-screen-wait-v1"],"stderr":{"hwm":0},"rx":{"hwm":0,"idHwm":0},)"
              R"("tx":{"hwm":0,"idHwm":0},"exit":null})");
}

TEST(DaemonStart, CapabilityCountFollowsTheForwarder) {
    struct Case {
        std::vector<std::string> args;
        size_t words;
        bool port;
    };
    // The forwarder adds two words to the 20 listed in the exact welcome above, which makes 22,
    // and they sit right behind "quotas", at positions 5 and 6. "--pool" leaves them out just as
    // "--no-mcp" does, and "mcpPort" with them.
    for (const auto &c :
         {Case{{}, 22, true}, Case{{"--no-mcp"}, 20, false}, Case{{"--pool"}, 20, false}}) {
        auto d = start(with_args(c.args));
        ASSERT_TRUE(d);
        auto client = connect(*d);
        auto w = client->hello(d->token(), /*probe=*/true);
        ASSERT_TRUE(w);
        const auto words = capability_words(*w);
        EXPECT_EQ(words.size(), c.words);
        EXPECT_EQ(w->contains("mcpPort"), c.port);
        if (c.port) {
            EXPECT_EQ(words[5], "mcp-forwarder");
            EXPECT_EQ(words[6], "mcp-handover-keeps-pairs");
        }
    }
}

TEST(DaemonStart, SocketAndDirectoryArePrivate) {
    auto d = start();
    ASSERT_TRUE(d);
    struct stat st {};
    ASSERT_EQ(::stat(d->socket_path().c_str(), &st), 0);
    // The mask leaves only the permission bits, without the file type: read and write for the user
    // on the socket, and full access for that user alone on its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(d->socket_path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DaemonStart, SecondDaemonOnLiveEndpointFailsBeforeOpeningItsLog) {
    auto d = start();
    ASSERT_TRUE(d);
    test_support::TempDir other_log;
    // Runs a second executable to its end against the live daemon's socket, with a log directory
    // of its own, so that a log file found there could come only from the second one.
    auto r = test_support::run_executable(
        {"--socket", d->socket_path(), "--log-dir", other_log.path()},
        {{"VELMAR_DORVANE_TOKEN", "x"}, {"VELMAR_DORVANE_STARTUP_TRACE", ""}});
    EXPECT_EQ(r.status, kExit1);
    EXPECT_NE(r.err.find("failed to bind " + d->socket_path() +
                         ": dorvane already running on this endpoint\n"),
              std::string::npos)
        << r.err;
    // "main" without "bound" places the failure at the bind: the process got going but never owned
    // the endpoint. The missing frames.jsonl then shows that the log is opened only after a
    // successful bind.
    EXPECT_NE(r.err.find("dorvane-startup-trace main "), std::string::npos);
    EXPECT_EQ(r.err.find("dorvane-startup-trace bound "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(other_log.path() + "/frames.jsonl"));
    // The live daemon still serves.
    EXPECT_TRUE(owner(*d));
}

TEST(DaemonStart, StartupTraceStages) {
    {
        auto d = start(with_env({{"VELMAR_DORVANE_STARTUP_TRACE", ""}}));
        ASSERT_TRUE(d);
        auto c = owner(*d);
        // "welcome" is the last stage, so once it has arrived the stages before it must be in the
        // text already, and one snapshot is enough for the order check.
        ASSERT_TRUE(d->wait_for_stderr("dorvane-startup-trace welcome "));
        const auto err = d->stderr_text();
        size_t at = 0;
        for (const char *stage : {"main", "bound", "ready", "welcome"}) {
            // Each search begins where the previous stage was found, so a stage that was printed
            // too early isn't found and fails the test.
            const auto pos = err.find(std::string("dorvane-startup-trace ") + stage + " ", at);
            ASSERT_NE(pos, std::string::npos) << stage << " in " << err;
            at = pos;
        }
    }
    {
        auto d = start();
        ASSERT_TRUE(d);
        auto c = owner(*d);
        // Gives a trace line that shouldn't be there 100 ms to turn up before its absence is
        // checked.
        EXPECT_TRUE(c->silent_for(100ms));
        EXPECT_EQ(d->stderr_text().find("dorvane-startup-trace"), std::string::npos);
    }
}

TEST(DaemonHello, RulesBeforeOwnership) {
    auto d = start();
    ASSERT_TRUE(d);
    struct Case {
        const char *name;
        std::string first_line;
        std::string reply; // "" = none
    };
    // Each case ends with the daemon closing the connection, with or without a reply. The token
    // must match in full: "test-toke" is refused although it is a prefix of the right one. A first
    // line that isn't a valid hello gets no reply at all.
    const std::vector<Case> cases = {
        {"wrong token", R"({"t":"hello","proto":1,"token":"nope"})",
         R"({"t":"reject","reason":"auth"})"},
        {"wrong token probe", R"({"t":"hello","proto":1,"token":"nope","probe":true})",
         R"({"t":"reject","reason":"auth"})"},
        {"probe of another protocol",
         R"({"t":"hello","proto":2,"token":"test-token","probe":true})",
         R"({"t":"reject","reason":"proto"})"},
        {"first line not hello", R"({"t":"ack","rx":0,"tx":0})", ""},
        {"malformed first line", R"({"t":"hello")", ""},
        {"token prefix", R"({"t":"hello","proto":1,"token":"test-toke"})",
         R"({"t":"reject","reason":"auth"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect(*d);
        ASSERT_TRUE(client->send_line(c.first_line));
        if (!c.reply.empty()) {
            EXPECT_EQ(client->recv_line(), c.reply);
        }
        EXPECT_TRUE(client->wait_closed());
    }
    {
        SCOPED_TRACE("connect and close without a line");
        auto client = connect(*d);
        // Ends only the client's sending side. The daemon sees the end of the stream before any
        // line and has to close its own side, which the client can still observe.
        client->shutdown_write();
        EXPECT_TRUE(client->wait_closed());
    }
    {
        SCOPED_TRACE("probe gets a welcome and no ownership");
        auto probe = connect(*d);
        auto w = probe->hello(d->token(), true);
        ASSERT_TRUE(w);
        EXPECT_EQ(tag_of(*w), "welcome");
        EXPECT_TRUE(probe->wait_closed());
        EXPECT_TRUE(owner(*d)) << "the probe must not have taken the slot";
    }
    // None of these wrote a diagnostic.
    EXPECT_EQ(d->stderr_text(), "");
}

TEST(DaemonHello, BusyAndWrongProtoAreDrainedButObeyFence) {
    // Both rounds have an owner attached. With protocol 2 the answer is "proto" and not "busy", so
    // the protocol is checked before the slot.
    for (const bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "busy" : "wrong proto");
        auto d = start();
        ASSERT_TRUE(d);
        auto first = owner(*d);
        auto refused = connect(*d);
        auto r = refused->hello(d->token(), false, busy ? 1 : 2);
        ASSERT_TRUE(r);
        EXPECT_EQ(tag_of(*r), "reject");
        EXPECT_EQ(r->at("reason").as_string(), busy ? "busy" : "proto");
        // Anything but "fence" is ignored, malformed lines included.
        ASSERT_TRUE(refused->send_line(R"({"t":"pty_screen","id":1})"));
        ASSERT_TRUE(refused->send_line("not json"));
        // Neither line may bring a reply or close the connection. The "pty_screen" would be
        // answered if an owner sent it.
        EXPECT_TRUE(refused->silent_for(200ms));
        EXPECT_TRUE(d->running());
        // The refused connection did present the right token, and that is enough to fence: the
        // daemon ends although another client owns it.
        ASSERT_TRUE(refused->send_line(R"({"t":"fence"})"));
        EXPECT_EQ(refused->recv_line(), R"({"t":"fenced"})");
        EXPECT_EQ(d->wait_exit(), kExit0);
        EXPECT_TRUE(std::filesystem::exists(d->log_dir() + "/frames.jsonl"));
    }
}

TEST(DaemonOwner, DetachFreesTheSlot) {
    auto d = start();
    ASSERT_TRUE(d);
    {
        auto first = owner(*d);
        ASSERT_TRUE(first);
    }
    // The detach runs on the old connection's thread; a new owner may have
    // to try again for a moment.
    std::optional<boost::json::object> w;
    // Tries by hand instead of through owner(), so that the last answer is kept in `w` for the
    // checks below. 500 tries 10 ms apart give the detach at least five seconds.
    for (int i = 0; i < 500; ++i) {
        auto again = connect(*d);
        w = again->hello(d->token());
        if (w && tag_of(*w) == "welcome") break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(w);
    EXPECT_EQ(tag_of(*w), "welcome");
}

TEST(DaemonOwner, FramesWithoutAnAgent) {
    auto d = start(with_args({"--no-mcp"}));
    ASSERT_TRUE(d);
    auto c = owner(*d);
    ASSERT_TRUE(c);
    // Requests go out one at a time and each reply is compared in full. The 64 letters "A" are an
    // acceptable digest, so that action gets as far as the session check and is rejected there,
    // without ending the connection. A "launch" is refused here because this daemon wasn't started
    // as a pool.
    struct Case {
        std::string request;
        std::string reply;
    };
    // Until a "pty_attach" has succeeded on this connection its reads and
    // waits are not live; a process list only needs an agent.
    const std::vector<Case> cases = {
        {R"({"t":"pty_screen","id":7})",
         R"({"t":"pty_screen_result","id":7,"declined":"not-live"})"},
        {R"({"t":"pty_text","id":8,"rows":3})",
         R"({"t":"pty_text_result","id":8,"declined":"not-live"})"},
        {R"({"t":"pty_text","id":9,"rows":3,"indexed":true})",
         R"({"t":"pty_text_result","id":9,"declined":"not-live"})"},
        {R"({"t":"pty_wait","id":10,"needle":"x"})",
         R"({"t":"pty_wait_result","id":10,"declined":"not-live"})"},
        {R"({"t":"process_list","id":11})",
         R"({"t":"process_list_result","id":11,"declined":"unavailable"})"},
        {R"({"t":"pty_action","producerId":"p","seq":3,"digest":")" + std::string(64, 'A') +
             R"(","action":{"kind":"resize","cols":80,"rows":24}})",
         R"({"t":"pty_action_result","producerId":"p","seq":3,"status":"rejected","code":"session-mismatch"})"},
        {R"({"t":"spawn","spec":{"argv":["true"],"cwd":"/"},"launch":{}})",
         R"({"t":"spawnfailed","code":"invalid-spec","message":"this dorvane's launch settings were fixed when it started"})"},
        {R"({"t":"attach","fromRx":0,"fromTx":0})", R"({"t":"live"})"},
    };
    for (const auto &k : cases) {
        ASSERT_TRUE(c->send_line(k.request));
        EXPECT_EQ(c->recv_line(), k.reply) << k.request;
    }
    // Frames that get no reply: the next reply still answers the next frame.
    for (const char *silent :
         {R"({"t":"hello","proto":1,"token":"x"})", R"({"t":"pty_input","b64":"QQ=="})",
          R"({"t":"pty_resize","cols":80,"rows":24})", R"({"t":"pty_continue"})",
          R"({"t":"pty_wait_cancel","id":10})", R"({"t":"ack","rx":0,"tx":0,"stderr":0})",
          R"({"t":"send","line":"{}"})", R"({"t":"mcp_upstream","port":9})"}) {
        // These are sent without reading in between. A reply to any of them would be read in place
        // of the answer to id 12 below and fail that comparison. Even a second hello with a wrong
        // token is passed over once the connection is the owner's.
        ASSERT_TRUE(c->send_line(silent));
    }
    // The longest accepted record: dropped for want of an agent, not refused.
    ASSERT_TRUE(c->send_line(R"({"t":"send","line":")" + std::string(8'323'072, 'a') + R"("})"));
    // The payload of 8'323'072 bytes just sent is the longest that passes;
    // ProtocolViolationsEndTheConnection sends one byte more and is dropped. An answer here shows
    // that the connection outlived the long record.
    ASSERT_TRUE(c->send_line(R"({"t":"pty_screen","id":12})"));
    EXPECT_EQ(c->recv_line(), R"({"t":"pty_screen_result","id":12,"declined":"not-live"})");
    EXPECT_TRUE(
        d->wait_for_stderr("dorvane: dropping send with no live agent; client will resend\n"));
    EXPECT_TRUE(d->wait_for_stderr("dorvane: no MCP forwarder to redirect\n"));
}

TEST(DaemonOwner, DroppedSendsCannotWedgeTheDaemonThroughAFullStandardError) {
    DaemonOptions o = with_args({"--no-mcp"});
    // Nothing reads the daemon's standard error in this test, so what it prints piles up in the
    // pipe until a write blocks.
    o.stderr_undrained_pipe = true;
    auto d = start(o);
    ASSERT_TRUE(d);
    auto c = owner(*d);
    ASSERT_TRUE(c);
    // Each dropped send prints one line; these fill the pipe many times
    // over, so the connection's thread ends up blocked in that print.
    std::string burst;
    // The line printed for a dropped send is 62 bytes long, so 2'000 of them come to 124'000
    // bytes. The 60'000 waited for below are reached after 968 lines, well before the burst runs
    // out.
    for (int i = 0; i < 2'000; ++i)
        burst += R"({"t":"send","line":"{}"})"
                 "\n";
    ASSERT_TRUE(c->send_raw(burst));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // 60'000 is a little under the 65'536 bytes a Linux pipe holds by default, so the test doesn't
    // depend on the last line filling it to the brim.
    while (d->stderr_pipe_pending() < 60'000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(d->stderr_pipe_pending(), 60'000u);
    // The session's state is not held by that blocked thread: a probe is
    // still answered.
    auto p = connect(*d);
    ASSERT_TRUE(p);
    auto w = p->hello(d->token(), /*probe=*/true);
    ASSERT_TRUE(w);
    EXPECT_EQ(tag_of(*w), "welcome");
}

TEST(DaemonOwner, SpawnIsAnsweredByTheSpawner) {
    auto d = start();
    ASSERT_TRUE(d);
    auto c = owner(*d);
    // Without "launch" the request passes the settings check that refused it in
    // FramesWithoutAnAgent and reaches the attempt to start the program. The code is therefore
    // "spawn" and not "invalid-spec".
    ASSERT_TRUE(c->send_line(R"({"t":"spawn","spec":{"argv":["/nonexistent/agent"],"cwd":"/"}})"));
    auto r = c->recv_json();
    ASSERT_TRUE(r);
    EXPECT_EQ(tag_of(*r), "spawnfailed");
    EXPECT_EQ(r->at("code").as_string(), "spawn");
    EXPECT_TRUE(d->wait_for_stderr(
        "dorvane: failed to spawn agent: No such file or directory (os error 2)\n"));
    // A failed spawn leaves the connection usable. This daemon was started without "--no-mcp", so
    // the redirect is answered, where FramesWithoutAnAgent gets only a line on standard error.
    ASSERT_TRUE(c->send_line(R"({"t":"mcp_upstream","port":9})"));
    EXPECT_EQ(c->recv_line(), R"({"t":"mcp_ready"})");
}

TEST(DaemonOwner, ProtocolViolationsEndTheConnection) {
    auto d = start();
    ASSERT_TRUE(d);
    struct Case {
        std::string line;
        std::string message; // "" = ends silently
    };
    // Nothing has been sent or received yet, so every high-water mark is 0 and any 1 is beyond it.
    // "QR==" decodes to the same byte as "QQ==", but the four bits its "R" has left over aren't
    // zero, which makes it non-canonical. The "\r" inside the raw string is a JSON escape, so the
    // carriage return appears only once the payload is decoded.
    const std::vector<Case> cases = {
        {"{\"t\":\"nope\"}", "malformed dorvane control frame"},
        {R"({"t":"ack","rx":1,"tx":0})", "dorvane ack exceeds high-water mark"},
        {R"({"t":"ack","rx":0,"tx":0,"stderr":1})", "dorvane ack exceeds high-water mark"},
        {R"({"t":"attach","fromRx":0,"fromTx":1})",
         "dorvane replay watermark exceeds high-water mark"},
        {R"({"t":"send","line":""})", "dorvane send payload is not one bounded record"},
        {R"({"t":"send","line":"a\rb"})", "dorvane send payload is not one bounded record"},
        {R"({"t":"send","line":")" + std::string(8'323'073, 'a') + R"("})",
         "dorvane send payload is not one bounded record"},
        {R"({"t":"pty_input","b64":"QR=="})", "PTY input is not canonical base64"},
        {R"({"t":"pty_action","producerId":"p","seq":0,"digest":")" + std::string(64, 'a') +
             R"(","action":{"kind":0,"b64":""}})",
         "invalid ordered PTY action identity"},
        {R"({"t":"pty_action","producerId":"p","seq":1,"digest":")" + std::string(63, 'a') +
             R"(","action":{"kind":0,"b64":""}})",
         "invalid ordered PTY action identity"},
        {R"({"t":"pty_wait","id":0,"needle":"x"})", "invalid terminal wait"},
        {R"({"t":"pty_wait","id":1,"needle":""})", "invalid terminal wait"},
        {R"({"t":"pty_wait","id":1,"needle":")" + std::string(4'097, 'n') + R"("})",
         "invalid terminal wait"},
        {R"({"t":"process_list","id":0})", "invalid process list request"},
        {"\xff\xfe", "dorvane control frame is not utf-8"},
        {R"({"t":"pty_attach"})", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message.empty() ? "silent" : k.message);
        // One daemon serves all the cases: a violation ends the connection that made it and
        // nothing more, so the next round can become the owner again.
        auto c = owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_line(k.line));
        EXPECT_TRUE(c->wait_closed());
        if (!k.message.empty()) {
            EXPECT_TRUE(d->wait_for_stderr(kDropPrefix + k.message + "\n"));
        }
        // Let the detach finish before the next owner arrives.
        std::this_thread::sleep_for(50ms);
    }
    // Covers the case with the empty message: the refused "pty_attach" must close the connection
    // without leaving its reason on standard error.
    EXPECT_EQ(d->stderr_text().find("no terminal"), std::string::npos)
        << "a PTY attach without a runtime ends silently";
}

TEST(DaemonOwner, ControlLineLimit) {
    auto d = start();
    ASSERT_TRUE(d);
    // The 8 MiB include the "\n", as LimitCountsTheLineEnd checks on the reader itself. Here the
    // whole daemon is held to the same limit.
    const size_t limit = 8'388'608;
    // {"t":"pty_screen","id":1,"x":"aaa..."}\n of exactly `limit` bytes.
    const std::string head = R"({"t":"pty_screen","id":1,"x":")";
    const std::string tail = "\"}";
    // The last 1 taken off is the "\n" that send_line adds. With a head of 30 bytes and a tail of
    // 2, the filler is 8'388'575 letters long and the line on the wire has exactly 8'388'608
    // bytes.
    std::string exact = head + std::string(limit - head.size() - tail.size() - 1, 'a') + tail;
    ASSERT_EQ(exact.size() + 1, limit);
    {
        auto c = owner(*d);
        ASSERT_TRUE(c->send_line(exact));
        EXPECT_EQ(c->recv_line(), R"({"t":"pty_screen_result","id":1,"declined":"not-live"})");
        // "\r\r\n": one "\r" is kept, and a trailing "\r" is JSON white space.
        ASSERT_TRUE(c->send_raw("{\"t\":\"pty_screen\",\"id\":2}\r\r\n"));
        EXPECT_EQ(c->recv_line(), R"({"t":"pty_screen_result","id":2,"declined":"not-live"})");
    }
    // Time for the first owner's detach, though owner() would also get past a slot that is still
    // busy.
    std::this_thread::sleep_for(50ms);
    {
        auto c = owner(*d);
        // Without the 1 taken off for the "\n", the line on the wire is a single byte over the
        // limit.
        std::string over = head + std::string(limit - head.size() - tail.size(), 'a') + tail;
        ASSERT_TRUE(c->send_line(over));
        EXPECT_TRUE(c->wait_closed());
        EXPECT_TRUE(
            d->wait_for_stderr(std::string(kDropPrefix) + "dorvane control frame exceeds limit\n"));
    }
}

TEST(DaemonFence, OwnerFenceWritesFencedAndExitsZero) {
    auto d = start();
    ASSERT_TRUE(d);
    auto c = owner(*d);
    ASSERT_TRUE(c->send_line(R"({"t":"fence"})"));
    // The answer is read before the exit is waited for, which shows that "fenced" really reaches
    // the owner of a daemon that is about to end.
    EXPECT_EQ(c->recv_line(), R"({"t":"fenced"})");
    EXPECT_EQ(d->wait_exit(), kExit0);
    // A fence keeps the log, whereas a pool that ends unclaimed removes its whole log directory.
    EXPECT_TRUE(std::filesystem::exists(d->log_dir() + "/frames.jsonl"));
}

TEST(DaemonFence, ClientThatStopsReadingCannotKeepTheDaemonAlive) {
    auto d = start();
    ASSERT_TRUE(d);
    auto c = owner(*d);
    // Many small replies fill the socket while the client reads nothing,
    // so the writer sits in a stalled write holding the socket lock when
    // the fence arrives. Fewer requests than the outbound queue holds, so
    // the connection thread still reads the fence.
    std::string burst;
    for (int i = 0; i < 3000; ++i)
        burst += R"({"t":"pty_screen","id":1})"
                 "\n";
    // The fence is the last line of the burst, so the daemon gets to it only after it has taken in
    // all 3000 requests.
    burst += R"({"t":"fence"})"
             "\n";
    ASSERT_TRUE(c->send_raw(burst));
    // The client never reads in this test, so the exit itself is the only sign that the fence was
    // carried out.
    EXPECT_EQ(d->wait_exit(60s), kExit0);
}

TEST(DaemonPool, UnclaimedPoolEndsWhenItsFirstOwnerLeaves) {
    auto d = start(with_args({"--pool"}));
    ASSERT_TRUE(d);
    {
        auto c = owner(*d);
        // A pool can be claimed only by a spawn that carries "launch". This one has none, so it is
        // refused and the pool is still unclaimed when the owner leaves at the end of the block.
        ASSERT_TRUE(c->send_line(R"({"t":"spawn","spec":{"argv":["true"],"cwd":"/"}})"));
        auto r = c->recv_json();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("message").as_string(), "a pooled dorvane is taken with launch settings");
    }
    EXPECT_EQ(d->wait_exit(), kExit0);
    // A pool that nobody claimed leaves nothing behind: both the socket and the log directory are
    // gone once the process has ended.
    EXPECT_FALSE(std::filesystem::exists(d->socket_path()));
    EXPECT_FALSE(std::filesystem::exists(d->log_dir()));
}

TEST(DaemonPool, NeverClaimedPoolExitsAfterItsBudget) {
    DaemonOptions o = with_args({"--pool"});
    // A budget of 200 ms. The test opens no connection of its own, so it is this timer that ends
    // the daemon, not an owner's detach.
    o.env["VELMAR_DORVANE_POOL_UNCLAIMED_MS"] = "200";
    auto d = start(o);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_NE(d->stderr_text().find("dorvane: pooled dorvane was never claimed; exiting\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d->socket_path()));
    EXPECT_FALSE(std::filesystem::exists(d->log_dir()));
}

TEST(DaemonPool, HugeUnclaimedBudgetWaitsInsteadOfEndingAtOnce) {
    // Close to the 64-bit limit in nanoseconds: a deadline computed from it
    // must not wrap into the past.
    DaemonOptions o = with_args({"--pool"});
    // In nanoseconds this is 9'223'372'036'854'000'000, only 775'807 below the largest signed
    // 64-bit value. Adding it to nearly any current clock reading would overflow, so a plain "now
    // + budget" would end the pool at once.
    o.env["VELMAR_DORVANE_POOL_UNCLAIMED_MS"] = "9223372036854";
    auto d = start(o);
    ASSERT_TRUE(d);
    // Long enough for a deadline that had wrapped into the past to end the daemon before the
    // check.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(d->running()) << d->stderr_text();
    EXPECT_EQ(d->stderr_text().find("never claimed"), std::string::npos);
}

TEST(DaemonPool, LaunchSettingsClaimThePool) {
    auto d = start(with_args({"--pool"}));
    ASSERT_TRUE(d);
    {
        auto c = owner(*d);
        ASSERT_TRUE(c->send_line(
            R"({"t":"spawn","spec":{"argv":["true"],"cwd":"/"},"launch":{"maxDetachedMs":0}})"));
        // A "maxDetachedMs" of 0 is below the allowed range. The refusal must not use up the
        // claim, because the next spawn on the same connection still has to succeed.
        auto r = c->recv_json();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("message").as_string(), "maxDetachedMs must be between 1 and 2592000000");
        ASSERT_TRUE(
            c->send_line(R"({"t":"spawn","spec":{"argv":["true"],"cwd":"/"},"launch":{}})"));
        r = c->recv_json();
        ASSERT_TRUE(r);
        // Admitted and claimed.
        EXPECT_EQ(tag_of(*r), "spawned");
        // The spawn before has claimed the pool and fixed its settings, so an identical request
        // now gets the same refusal as a daemon that was never pooled.
        ASSERT_TRUE(
            c->send_line(R"({"t":"spawn","spec":{"argv":["true"],"cwd":"/"},"launch":{}})"));
        r = c->recv_json();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("message").as_string(),
                  "this dorvane's launch settings were fixed when it started");
    }
    // Claimed: the owner's detach no longer ends it.
    std::this_thread::sleep_for(200ms);
    // UnclaimedPoolEndsWhenItsFirstOwnerLeaves does the same up to the detach, but without a
    // claim, and there the daemon ends. The claim alone makes the difference.
    EXPECT_TRUE(d->running());
    EXPECT_TRUE(std::filesystem::exists(d->socket_path()));
}

TEST(DaemonLifetime, DetachedLifetimeFencesWithoutAnOwner) {
    // No owner ever attaches here, so the countdown of 300 ms runs undisturbed. Its end counts as
    // an orderly fence, which is why the exit status is 0.
    auto d = start(with_args({"--max-detached-ms", "300"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->wait_exit(), kExit0);
    EXPECT_NE(d->stderr_text().find("dorvane: detached lifetime expired; fencing agent\n"),
              std::string::npos);
}

// The detached countdown starts before the daemon is ready, so an owner
// that a loaded machine brought later than the lifetime finds the daemon
// gone: such a round is inconclusive and tried again with a longer
// lifetime. A round whose welcome came within the lifetime of the start
// (which is before the countdown began) was attached in time; from then
// on, a lifetime that runs on regardless ends the daemon one lifetime
// after the attach, which the wait below outlasts by 1.5 s and sees at
// once through the process's end.
TEST(DaemonLifetime, AttachedOwnerHoldsTheLifetimeUntilItLeaves) {
    for (const auto ttl : {1000ms, 4000ms, 16000ms}) {
        SCOPED_TRACE("lifetime " + std::to_string(ttl.count()) + " ms");
        // Taken before the start, so the time measured from here is never shorter than the
        // daemon's own countdown. The error can only make a good round look inconclusive, not the
        // other way round.
        const auto started = std::chrono::steady_clock::now();
        auto d = start(with_args({"--max-detached-ms", std::to_string(ttl.count())}));
        ASSERT_TRUE(d);
        // Connects directly, not through connect() or owner(), because those would record a
        // failure if the daemon were already gone, and here that only means another round.
        auto c = ControlClient::connect(d->socket_path());
        const auto w = c ? c->hello(d->token()) : std::nullopt;
        const bool welcomed = w && tag_of(*w) == "welcome";
        if (!welcomed || std::chrono::steady_clock::now() - started >= ttl) {
            // Lets the shorter lifetimes pass on to the next round and fails only on the last one,
            // so the test can't end without having checked anything.
            ASSERT_NE(ttl, 16000ms) << "no owner arrived within even the longest lifetime";
            continue;
        }
        // No value means that the wait ran out with the daemon still alive. For a lifetime of 1000
        // ms it lasts 2500 ms.
        EXPECT_FALSE(d->wait_exit(ttl + 1500ms).has_value())
            << "the daemon ended with its owner attached: " << d->stderr_text();
        EXPECT_EQ(d->stderr_text().find("detached lifetime expired"), std::string::npos);
        // Dropping the client closes its connection, and from then on the daemon is without an
        // owner. It has to end by its detached lifetime, since no fence is sent.
        c.reset();
        EXPECT_EQ(d->wait_exit(), kExit0);
        // One conclusive round is enough, so the longer lifetimes cost time only on a machine that
        // needs them.
        return;
    }
}

} // namespace daemon_test
