// However the daemon's stop comes (a signal, a client's "fence", a crash
// signal) and whatever else is going on, it leaves no process of its agent
// behind: not when standard error is a pipe nobody drains and there are
// lines to report, not when the stop meets a spawn still in flight, and not
// when the agent's leader has already ended and left members of its group
// running.

#include "containment/containment.h"
#include "pty_test_util.h"
#include "server/shutdown.h"
#include "server/spawn.h"
#include "support/process_group.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace stop_agent_test {

namespace {

using namespace pty_test;
using test_support::describe;
using test_support::group_members;
using test_support::processes_with_env;
using test_support::wait_until;

enum class Mode { Pipe, Pty };

const char *mode_name(Mode m) { return m == Mode::Pipe ? "Pipe" : "Pty"; }

// How long what is left of a stopped agent may take to go.
constexpr auto kAgentGone = 20s;

// Kills every process holding `entry` in its environment when the test
// ends, however it ends.
struct MarkedAgents {
    std::string entry;
    ~MarkedAgents() {
        for (int32_t pid : processes_with_env(entry))
            ::kill(pid, SIGKILL);
    }
};

// A mark no other test's processes carry.
std::string fresh_mark() {
    static std::atomic<int> next{0};
    return "VD_STOP_AGENT_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// The spawn request of `argv` in `mode`, its environment carrying `mark`.
std::string spawn_request(Mode mode, const std::vector<std::string> &argv,
                          const std::string &mark) {
    const auto eq = mark.find('=');
    const std::string env = R"({"PATH":"/usr/bin:/bin",)" + json_quoted(mark.substr(0, eq)) + ":" +
                            json_quoted(mark.substr(eq + 1)) + "}";
    return mode == Mode::Pipe ? test_support::spawn_line(argv, env) : pty_spawn_line(argv, env);
}

void expect_marked_gone(const std::string &mark) {
    EXPECT_TRUE(wait_until([&] { return processes_with_env(mark).empty(); }, kAgentGone))
        << processes_with_env(mark).size() << " process(es) of the agent outlived the daemon";
}

// Waits for the daemon to end as `exit` says ("exit 0", "exit 143") and for
// nothing of the agent marked `mark` to be left.
void expect_ends_leaving_no_agent(Daemon &d, const std::string &exit, const std::string &mark) {
    auto status = d.wait_exit(60s);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(describe(*status), exit);
    expect_marked_gone(mark);
}

std::unique_ptr<Daemon> start_daemon(DaemonOptions options = {}) {
    options.extra_args.push_back("--no-mcp");
    std::string why;
    auto d = Daemon::start(std::move(options), &why);
    EXPECT_TRUE(d) << why;
    return d;
}

// The line a signal's stop begins with.
std::string stop_line(int sig, std::string_view name) {
    return "dorvane: signal " + std::to_string(sig) + " (" + std::string(name) +
           ") received, shutting down\n";
}

// Fills the pipe that is the daemon's standard error to the last byte,
// writing into it through the daemon's own descriptor.
void fill_stderr_pipe(const Daemon &d) {
    const int fd = ::open(("/proc/" + std::to_string(d.pid()) + "/fd/2").c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string filler(4096, 'f');
    size_t piece = filler.size();
    while (piece > 0) {
        if (::write(fd, filler.data(), piece) < 0) piece /= 2;
    }
    ::close(fd);
}

} // namespace

// The owner has left with a line the agent's pipe holds part of (the agent
// never reads) and a second line queued behind it; standard error is a
// full pipe that nobody drains. A SIGTERM, or a new owner's "fence", still
// stops the agent and ends the daemon: the lines said of the dropped input
// are given up on, not waited for.
TEST(StopWithStuckStderr, EndsAndLeavesNoAgent) {
    struct Case {
        const char *name;
        bool by_fence;
    };
    for (const Case c : {Case{"SIGTERM", false}, Case{"fence", true}}) {
        SCOPED_TRACE(c.name);
        DaemonOptions options;
        options.stderr_undrained_pipe = true;
        // The new owner's welcome gives up soon on the lines in flight.
        options.env = {{"VELMAR_DORVANE_CLIENT_STALL_MS", "300"}};
        auto d = start_daemon(std::move(options));
        ASSERT_TRUE(d);
        MarkedAgents agent{fresh_mark()};
        auto owner = become_owner(*d);
        ASSERT_TRUE(owner);
        ASSERT_TRUE(owner->send_line(spawn_request(
            Mode::Pipe, {"/bin/sh", "-c", "trap '' HUP; sleep 1000 & exec sleep 1000"},
            agent.entry)));
        auto spawned = owner->recv_json();
        ASSERT_TRUE(spawned && tag_of(*spawned) == "spawned");

        // The first line is more than the agent's pipe holds; the second is
        // read and queued once the owner has left; the redirect behind it
        // is refused with a line, which tells that both were taken.
        const size_t before = d->stderr_pipe_pending();
        const std::string refused = "dorvane: no MCP forwarder to redirect\n";
        const std::string big =
            R"({"jsonrpc":"2.0","method":"a","params":")" + std::string(200'000, 'x') + R"("})";
        ASSERT_TRUE(owner->send_line(R"({"t":"send","line":)" + json_quoted(big) + "}"));
        ASSERT_TRUE(
            owner->send_line(R"({"t":"send","line":"{\"jsonrpc\":\"2.0\",\"method\":\"b\"}"})"));
        ASSERT_TRUE(owner->send_line(R"({"t":"mcp_upstream","port":9})"));
        owner.reset();
        ASSERT_TRUE(
            wait_until([&] { return d->stderr_pipe_pending() >= before + refused.size(); }, 30s));
        ASSERT_NO_FATAL_FAILURE(fill_stderr_pipe(*d));

        if (c.by_fence) {
            auto next = become_owner(*d);
            ASSERT_TRUE(next) << "no welcome for the next owner";
            ASSERT_TRUE(next->send_line(R"({"t":"fence"})"));
        } else {
            ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
        }
        expect_ends_leaving_no_agent(*d, c.by_fence ? "exit 0" : "exit 143", agent.entry);
    }
}

// A stop that comes while the agent's spawn is still under way waits for
// the spawn and stops what it started, in either mode, whether the stop is
// a signal or a "fence" sent right behind the "spawn".
TEST(StopDuringSpawn, LeavesNoAgent) {
    struct Case {
        Mode mode;
        bool by_fence;
    };
    const Case cases[] = {
        {Mode::Pipe, false}, {Mode::Pipe, true}, {Mode::Pty, false}, {Mode::Pty, true}};
    constexpr int kTries = 8;
    for (const Case &c : cases) {
        for (int t = 0; t < kTries; ++t) {
            SCOPED_TRACE(std::string(mode_name(c.mode)) + (c.by_fence ? ", fence" : ", SIGTERM") +
                         ", try " + std::to_string(t));
            auto d = start_daemon();
            ASSERT_TRUE(d);
            MarkedAgents agent{fresh_mark()};
            auto owner = become_owner(*d);
            ASSERT_TRUE(owner);
            const std::string spawn = spawn_request(
                c.mode, {"/bin/sh", "-c", "trap '' HUP; sleep 1000 & exec sleep 1000"},
                agent.entry);
            if (c.by_fence) {
                ASSERT_TRUE(owner->send_raw(spawn + "\n" + R"({"t":"fence"})" + "\n"));
            } else {
                ASSERT_TRUE(owner->send_line(spawn));
                // Lands anywhere from before the spawner has taken the
                // request up to the launch's last steps.
                std::this_thread::sleep_for(std::chrono::milliseconds(t * 2));
                ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
            }
            expect_ends_leaving_no_agent(*d, c.by_fence ? "exit 0" : "exit 143", agent.entry);
        }
    }
}

// The agent's leader has ended and been collected, leaving a member of its
// group that ignores SIGTERM and SIGHUP. The immediate kill of the crash
// path (a second ending signal during the stop, as a closed terminal sends;
// a crash signal) stops that member as a fence would.
TEST(CrashPathAfterTheLeaderEnded, LeavesNoMember) {
    struct Case {
        Mode mode;
        int first;
        int second; // 0: none
        const char *name;
    };
    const Case cases[] = {
        {Mode::Pipe, SIGTERM, SIGTERM, "SIGTERM twice"},
        {Mode::Pipe, SIGHUP, SIGHUP, "SIGHUP twice"},
        {Mode::Pipe, SIGSEGV, 0, "SIGSEGV"},
        {Mode::Pty, SIGTERM, SIGTERM, "SIGTERM twice"},
        {Mode::Pty, SIGHUP, SIGHUP, "SIGHUP twice"},
        {Mode::Pty, SIGSEGV, 0, "SIGSEGV"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + ", " + c.name);
        auto d = start_daemon();
        ASSERT_TRUE(d);
        MarkedAgents agent{fresh_mark()};
        auto owner = become_owner(*d);
        ASSERT_TRUE(owner);
        ASSERT_TRUE(owner->send_line(spawn_request(
            c.mode, {"/bin/sh", "-c", "trap '' TERM HUP; sleep 1000 & exit 0"}, agent.entry)));
        auto spawned = owner->recv_json();
        ASSERT_TRUE(spawned && tag_of(*spawned) == "spawned");
        const auto leader = static_cast<int32_t>(agent_pid(*spawned));
        // Only the member is left once the leader has gone.
        ASSERT_TRUE(wait_until([&] {
            const auto members = group_members(leader);
            return members.size() == 1 && members[0] != leader;
        })) << "the leader did not end alone";

        ASSERT_EQ(::kill(d->pid(), c.first), 0);
        if (c.second != 0) {
            ASSERT_TRUE(
                d->wait_for_stderr(stop_line(c.first, c.first == SIGTERM ? "SIGTERM" : "SIGHUP")))
                << d->stderr_text();
            ASSERT_EQ(::kill(d->pid(), c.second), 0);
        }
        const int fatal = c.second != 0 ? c.second : c.first;
        expect_ends_leaving_no_agent(*d, "exit " + std::to_string(128 + fatal), agent.entry);
        char line[26];
        const size_t n = containment::format_fatal_signal_line(fatal, line);
        EXPECT_NE(d->stderr_text().find(std::string(line, n)), std::string::npos)
            << d->stderr_text();
    }
}

namespace {

// A session state of this process with the spawner thread serving it, as
// the daemon has them: the stop itself can then be run and looked at after
// it returns, with the process that would have exited still here.
struct InProcessSession {
    InProcessSession() {
        auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
        EXPECT_TRUE(log);
        shared = std::make_shared<server::SharedState>(server::State(std::move(*log)));
        shared->state.log_dir = tmp.path();
        shared->state.socket_path = tmp.path() + "/sock";
        auto [tx, rx] = queue::bounded<server::SpawnRequest>(server::kSpawnQueueCapacity);
        spawns.emplace(std::move(tx));
        spawner =
            std::thread([rx = std::move(rx)]() mutable { server::spawner_thread(std::move(rx)); });
    }
    ~InProcessSession() {
        spawns.reset();
        spawner.join();
    }

    // Asks for the spawn of `spec` as a connection does.
    void request(const proto::SpawnSpec &spec) {
        server::OutboundSender sender = reply_tx.clone();
        proto::ClientFrame::Spawn spawn{spec, std::nullopt};
        ASSERT_TRUE(server::request_spawn(shared, *spawns, sender, spawn));
    }
    // The next reply's tag, or "" when none came.
    std::string reply_tag() {
        auto got = replies.recv_timeout(30s);
        if (got.status != queue::RecvStatus::Received) return "";
        const auto *frame = std::get_if<server::Outbound::Frame>(&got.value->item);
        if (!frame) return "";
        if (const auto *failed = std::get_if<proto::ServerFrame::SpawnFailed>(&frame->frame.value))
            return "spawnfailed: " + failed->message;
        return std::holds_alternative<proto::ServerFrame::Spawned>(frame->frame.value) ? "spawned"
                                                                                       : "other";
    }

    test_support::TempDir tmp{"vd-stop-spawn"};
    server::StateRef shared;
    std::optional<server::SpawnSender> spawns;
    std::thread spawner;
    std::pair<server::OutboundSender, server::OutboundReceiver> channel =
        queue::bounded<server::Outbound>(16);
    server::OutboundSender &reply_tx = channel.first;
    server::OutboundReceiver &replies = channel.second;
};

proto::SpawnSpec marked_spec(Mode mode, const std::string &mark) {
    proto::SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", "trap '' HUP; sleep 1000 & exec sleep 1000"};
    const auto eq = mark.find('=');
    spec.env = {{"PATH", "/usr/bin:/bin"}, {mark.substr(0, eq), mark.substr(eq + 1)}};
    spec.cwd = "/";
    spec.mode = mode == Mode::Pipe ? proto::SpawnMode::Acp : proto::SpawnMode::Pty;
    return spec;
}

} // namespace

// The stop begins while a spawn is in flight: when it returns, whatever the
// spawn started has been stopped, in either mode, and a spawn asked for
// after that is refused.
TEST(StopDuringSpawnInProcess, StopsWhatTheSpawnStartedAndStartsNothingMore) {
    for (const Mode mode : {Mode::Pipe, Mode::Pty}) {
        SCOPED_TRACE(mode_name(mode));
        InProcessSession session;
        MarkedAgents agent{fresh_mark()};
        ASSERT_NO_FATAL_FAILURE(session.request(marked_spec(mode, agent.entry)));
        server::fence_agent_and_flush(session.shared);
        // Stopped already, not merely on its way out with the process.
        EXPECT_EQ(processes_with_env(agent.entry), std::vector<int32_t>{});
        const std::string first = session.reply_tag();
        EXPECT_TRUE(first == "spawned" || first == "spawnfailed: dorvane is stopping") << first;

        MarkedAgents later{fresh_mark()};
        ASSERT_NO_FATAL_FAILURE(session.request(marked_spec(mode, later.entry)));
        EXPECT_EQ(session.reply_tag(), "spawnfailed: dorvane is stopping");
        EXPECT_EQ(processes_with_env(later.entry), std::vector<int32_t>{});
    }
}

} // namespace stop_agent_test
