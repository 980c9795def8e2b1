// A daemon in tight quarters says at once, in its own words, what it cannot
// do: as the init of a pid namespace of its own it refuses a PTY spawn that
// the launcher would refuse, before anything is announced or started; with
// its user at the process limit, or one below it, a client that gets only
// one of its two threads, or none, is dropped with a line on standard
// error; a fence that finds no thread to stop its terminal with kills
// the terminal and says why; and a spawner or a pipe agent's thread that
// cannot start ends the daemon with a panic naming that thread.

#include "child/stamp.h"
#include "marked_agent_util.h"
#include "platform/proc.h"
#include "support/process_group.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace constrained_daemon_test {

namespace {

using namespace marked_agent;
using test_support::describe;

// The limited user's tasks at most: the daemon's threads and the agent's
// processes together.
constexpr unsigned kProcessLimit = 60;

constexpr std::string_view kNoClientThread = "dorvane: could not start a thread for a client: ";
constexpr std::string_view kNoPtyStopThread =
    "dorvane: could not start a thread to stop the terminal: ";

// The line of standard error that begins with `prefix`, or "".
std::string line_from(const std::string &err, std::string_view prefix) {
    const auto at = err.find(prefix);
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) + 1 - at);
}

// A user of this test's own for the case `index`, so that nothing else,
// not even what an earlier case left to be reaped, counts against its
// limit.
uid_t own_user(unsigned index) {
    return 700000 + static_cast<uid_t>(::getpid() % 100000) * 16 + index;
}

// The threads of process `pid` (its "Threads"), or 0.
unsigned threads_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return static_cast<unsigned>(std::stoul(line.substr(8)));
    return 0;
}

// The tasks of `user`'s processes, threads included, as its process limit
// counts them: ended processes not yet collected count too.
unsigned tasks_of(uid_t user) {
    unsigned tasks = 0;
    auto pids = platform::proc::list_pids();
    if (!pids) return 0;
    for (const int32_t pid : *pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        bool theirs = false;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Uid:"))
                theirs = std::stoul(line.substr(4)) == user;
            else if (theirs && line.starts_with("Threads:"))
                tasks += static_cast<unsigned>(std::stoul(line.substr(8)));
        }
    }
    return tasks;
}

// Why a daemon cannot run as a limited user of its own here, or "".
std::string no_limited_user() {
    if (::geteuid() != 0) return "running the daemon as another user needs privilege";
    return test_support::closed_to_other_users().value_or("");
}

// A daemon running as `user` under the process limit with its owner, whose
// agent in `mode` has filled the limit and, with `one_free`, left one task
// slot of it free again: the user's tasks, the daemon's threads included,
// stay at the limit, or one below it, while nothing starts or ends.
struct FilledLimit {
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<ControlClient> owner;
    MarkedAgents agent{fresh_mark()};
    uid_t user = 0;

    // What a failure tells of the daemon: whether it still runs, with its
    // threads and its user's tasks, or how it ended; whether its socket is
    // there; how many of its agent's processes run (an end of its own stops
    // them, a SIGKILL from outside does not); and its standard error.
    std::string state() const {
        if (!daemon) return "no daemon";
        std::string s = daemon->running()
                            ? "the daemon runs with " + std::to_string(threads_of(daemon->pid())) +
                                  " threads, its user at " + std::to_string(tasks_of(user)) +
                                  " of " + std::to_string(kProcessLimit) + " tasks"
                            : "the daemon ended: " + describe(*daemon->wait_exit(0ms));
        std::error_code ec;
        s += std::filesystem::exists(daemon->socket_path(), ec) ? "; its socket is there"
                                                                : "; its socket is gone";
        s += "; " + std::to_string(processes_with_env(agent.entry).size()) +
             " processes of its agent run; its standard error:\n" + daemon->stderr_text();
        return s;
    }
};

void fill_limit(FilledLimit &f, Mode mode, bool one_free, uid_t user) {
    f.user = user;
    DaemonOptions options;
    options.owner = user;
    options.launch_through = test_support::as_user_under_process_limit(user, kProcessLimit);
    f.daemon = start_daemon(std::move(options));
    ASSERT_TRUE(f.daemon);
    f.owner = become_owner(*f.daemon);
    ASSERT_TRUE(f.owner);
    // A subshell starts jobs until the limit refuses one, and ends: its own
    // slot is the one left free, unless one more job takes it. The shell
    // then says so and waits, starting nothing (echo and read are its own).
    // It begins once told to through a FIFO, when the daemon has answered
    // "spawned" and so has every thread it serves the agent with: a limit
    // filled before those start would leave the daemon none.
    const std::string filled = f.daemon->dir() + "/filled";
    const std::string go = f.daemon->dir() + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::chown(go.c_str(), user, user), 0);
    std::string script = "read x < \"$1\"; ( while :; do sleep 1000 & done ) 2>/dev/null; ";
    if (!one_free) script += "sleep 1000 & ";
    script += "echo filled > \"$0\"; read x";
    ASSERT_TRUE(f.owner->send_line(
        spawn_request(mode, {"/bin/sh", "-c", script, filled, go}, f.agent.entry)));
    auto spawned = f.owner->recv_json();
    ASSERT_TRUE(spawned && tag_of(*spawned) == "spawned")
        << (spawned ? json::serialize(*spawned) : "nothing") << "\n"
        << f.state();
    int fifo = -1;
    ASSERT_TRUE(test_support::wait_until([&] {
        return (fifo = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
    })) << "the agent never opened its FIFO\n"
        << f.state();
    ASSERT_EQ(::write(fifo, "go\n", 3), 3);
    ::close(fifo);
    ASSERT_TRUE(file_holds(filled, "filled\n")) << f.state();
    ASSERT_GT(processes_with_env(f.agent.entry).size(), 10u) << "the agent filled no limit\n"
                                                             << f.state();
}

} // namespace

// The PTY launcher refuses a parent whose pid is below 2. A daemon that is
// the init of its pid namespace refuses the PTY spawn itself, with the
// launcher's words: no launcher runs, no stamp is written, and the daemon
// goes on to start a pipe agent.
TEST(PtySpawnAsInitOfItsPidNamespace, IsRefusedBeforeAnythingStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs privilege";
    std::vector<std::string> probe = kOwnPidNamespace;
    probe.push_back("/bin/true");
    if (!test_support::runs_cleanly(probe))
        GTEST_SKIP() << "no pid namespace of its own can be made here";
    DaemonOptions options;
    options.launch_through = kOwnPidNamespace;
    auto d = start_daemon(std::move(options));
    ASSERT_TRUE(d);
    auto owner = become_owner(*d);
    ASSERT_TRUE(owner);
    MarkedAgents agent{fresh_mark()};

    ASSERT_TRUE(owner->send_line(
        spawn_request(Mode::Pty, {"/bin/sh", "-c", "exec sleep 1000"}, agent.entry)));
    auto reply = owner->recv_json();
    ASSERT_TRUE(reply);
    ASSERT_EQ(tag_of(*reply), "spawnfailed") << json::serialize(*reply);
    EXPECT_EQ(reply->at("code").as_string(), "containment");
    EXPECT_EQ(reply->at("message").as_string(), "invalid dorvane parent pid");
    EXPECT_TRUE(d->wait_for_stderr("dorvane: failed to spawn agent: invalid dorvane parent pid\n"))
        << d->stderr_text();
    EXPECT_TRUE(processes_with_env(agent.entry).empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(d->log_dir()) /
                                         std::string(child::kStampFileName)));

    ASSERT_TRUE(owner->send_line(
        spawn_request(Mode::Pipe, {"/bin/sh", "-c", "exec sleep 1000"}, agent.entry)));
    reply = owner->recv_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ(tag_of(*reply), "spawned") << json::serialize(*reply);
}

// Every connection needs two threads. At the process limit a client gets
// neither; one below it, its connection thread but not its writer. Either
// way it reads the end of the stream, standard error says why, and the
// daemon lives on to a SIGTERM that stops every member of its agent.
TEST(ClientAtTheProcessLimit, IsDroppedWithALine) {
    if (const std::string why = no_limited_user(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *name;
        bool one_free;
    };
    const Case cases[] = {{"at the limit", false}, {"one below the limit", true}};
    // The line names the thread that could not start.
    unsigned index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilledLimit f;
        ASSERT_NO_FATAL_FAILURE(fill_limit(f, Mode::Pipe, c.one_free, own_user(index++)));

        std::string why;
        auto client = ControlClient::connect(f.daemon->socket_path(), 10s, &why);
        ASSERT_TRUE(client) << why << "\n" << f.state();
        // Refused by a connection already dropped: the end shows all the same.
        (void)client->send_line(R"({"t":"hello","proto":1,"token":")" + f.daemon->token() +
                                R"("})");
        EXPECT_TRUE(client->wait_closed()) << f.state();
        ASSERT_TRUE(f.daemon->wait_for_stderr(kNoClientThread)) << f.state();
        const std::string thread =
            c.one_free ? "the client's writer thread" : "the client's connection thread";
        EXPECT_EQ(line_from(f.daemon->stderr_text(), kNoClientThread),
                  std::string(kNoClientThread) + "failed to start " + thread +
                      ": Resource temporarily unavailable (os error 11)\n")
            << f.state();

        // Through the descriptor held since its start: a failure above may
        // have looked at the daemon and collected it already.
        ASSERT_TRUE(f.daemon->signal(SIGTERM)) << f.state();
        auto status = f.daemon->wait_exit(60s);
        ASSERT_TRUE(status) << "the daemon did not end\n" << f.state();
        EXPECT_EQ(describe(*status), "exit 143");
        expect_marked_gone(f.agent.entry);
    }
}

// A fence with the daemon's user at its process limit finds no thread to
// stop the terminal with: the terminal is killed at once and standard error
// says so, not that a budget ran out, and the fence ends as any fence does,
// with nothing of the agent left.
TEST(FenceAtTheProcessLimit, KillsTheTerminalAndSaysWhy) {
    if (const std::string why = no_limited_user(); !why.empty()) GTEST_SKIP() << why;
    FilledLimit f;
    ASSERT_NO_FATAL_FAILURE(fill_limit(f, Mode::Pty, false, own_user(2)));

    ASSERT_TRUE(f.owner->send_line(R"({"t":"fence"})")) << f.state();
    auto status = f.daemon->wait_exit(60s);
    ASSERT_TRUE(status) << "the daemon did not end\n" << f.state();
    EXPECT_EQ(describe(*status), "exit 0");
    const std::string err = f.daemon->stderr_text();
    EXPECT_TRUE(line_from(err, kNoPtyStopThread)
                    .ends_with("Resource temporarily unavailable (os error 11); killing it\n"))
        << err;
    EXPECT_EQ(err.find("within the fence budget"), std::string::npos) << err;
    expect_marked_gone(f.agent.entry);
}

// The daemon starts its frame log's sync thread, then the spawner. With
// room for the main thread and the sync thread only, the spawner cannot
// start: the daemon panics before it is ready, naming the spawner.
TEST(SpawnerAtTheProcessLimit, PanicsNamingIt) {
    if (const std::string why = no_limited_user(); !why.empty()) GTEST_SKIP() << why;
    DaemonOptions options;
    options.extra_args.push_back("--no-mcp");
    options.owner = own_user(3);
    // Room for the main thread and the frame log's sync thread (and for
    // the thread-sanitizer runtime's own thread, which it starts first).
#if defined(__SANITIZE_THREAD__)
    constexpr unsigned kBeforeTheSpawner = 3;
#else
    constexpr unsigned kBeforeTheSpawner = 2;
#endif
    options.launch_through =
        test_support::as_user_under_process_limit(own_user(3), kBeforeTheSpawner);
    std::string why;
    EXPECT_FALSE(Daemon::start(std::move(options), &why)) << "the daemon became ready";
    EXPECT_NE(why.find("dorvane: panic: failed to spawn thread: failed to start the spawner "
                       "thread: Resource temporarily unavailable (os error 11)\n"),
              std::string::npos)
        << why;
}

// A pipe agent's spawn starts the agent, then the "dorvane-stdin" writer,
// the stdout relay, the stderr reader and the exit watcher. With the
// daemon's user held to what the daemon keeps while idle, the agent and
// `threads` more, the next one cannot start: the daemon panics naming it,
// and the panic takes the agent down. With room for all four the agent is
// spawned.
TEST(PipeAgentAtTheProcessLimit, PanicsNamingTheThread) {
    if (const std::string why = no_limited_user(); !why.empty()) GTEST_SKIP() << why;
    unsigned index = 4;
    // A daemon's threads once its owner is welcomed, by its writer thread:
    // every thread it keeps while idle is running. The limit cannot be
    // lowered under a running daemon here, so each case starts under its
    // own.
    unsigned idle = 0;
    {
        DaemonOptions options;
        options.owner = own_user(index);
        options.launch_through =
            test_support::as_user_under_process_limit(own_user(index++), kProcessLimit);
        auto daemon = start_daemon(std::move(options));
        ASSERT_TRUE(daemon);
        auto owner = become_owner(*daemon);
        ASSERT_TRUE(owner);
        idle = threads_of(daemon->pid());
        ASSERT_GT(idle, 0u);
    }
    struct Case {
        unsigned threads;
        const char *unstarted; // none: every thread starts
    };
    const Case cases[] = {{0, "thread dorvane-stdin"},
                          {1, "the agent's stdout relay thread"},
                          {2, "the agent's stderr reader thread"},
                          {3, "the agent's exit watcher thread"},
                          {4, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unstarted ? c.unstarted : "every thread starts");
        const uid_t user = own_user(index++);
        DaemonOptions options;
        options.owner = user;
        options.launch_through =
            test_support::as_user_under_process_limit(user, idle + 1 + c.threads);
        auto daemon = start_daemon(std::move(options));
        ASSERT_TRUE(daemon);
        auto owner = become_owner(*daemon);
        ASSERT_TRUE(owner);
        MarkedAgents agent{fresh_mark()};

        ASSERT_TRUE(owner->send_line(
            spawn_request(Mode::Pipe, {"/bin/sh", "-c", "exec sleep 1000"}, agent.entry)));
        if (!c.unstarted) {
            auto spawned = owner->recv_json();
            ASSERT_TRUE(spawned && tag_of(*spawned) == "spawned")
                << (spawned ? json::serialize(*spawned) : "nothing") << daemon->stderr_text();
            ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
        }
        auto status = daemon->wait_exit(60s);
        ASSERT_TRUE(status) << "the daemon did not end";
        EXPECT_EQ(describe(*status), c.unstarted ? "exit 1" : "exit 143");
        const std::string panic = "dorvane: panic: failed to spawn thread: ";
        if (c.unstarted)
            EXPECT_EQ(line_from(daemon->stderr_text(), panic),
                      panic + "failed to start " + c.unstarted +
                          ": Resource temporarily unavailable (os error 11)\n")
                << daemon->stderr_text();
        else
            EXPECT_EQ(line_from(daemon->stderr_text(), panic), "") << daemon->stderr_text();
        expect_marked_gone(agent.entry);
    }
}

} // namespace constrained_daemon_test
