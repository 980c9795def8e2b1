#pragma once
// Fixtures of the tests that stop a daemon's agent and look at what is left
// of it: agents whose processes carry a mark in their environment, found by
// it wherever they are by then, and killed by it when the test ends.

#include "platform/pidfd.h"
#include "pty_test_util.h"
#include "support/process_group.h"

#include <algorithm>
#include <atomic>
#include <csignal>

namespace marked_agent {

using namespace pty_test;
using test_support::processes_with_env;

enum class Mode { Pipe, Pty };

inline const char *mode_name(Mode m) { return m == Mode::Pipe ? "Pipe" : "Pty"; }

// How long what is left of a stopped agent may take to go.
inline constexpr auto kAgentGone = std::chrono::seconds(20);

// A namespace of pids of its own, with its own /proc, the daemon its init.
inline const std::vector<std::string> kOwnPidNamespace = {"/usr/bin/unshare", "--pid", "--fork",
                                                          "--mount-proc", "--kill-child"};

// Kills every process holding `entry` in its environment. Others collect
// them (the daemon, whoever inherits an orphan), so each found is held
// through a descriptor first and looked for again after: one still found
// then is the process the descriptor names, and a number handed on
// meanwhile names a process without the entry, which is left alone.
inline void kill_marked(const std::string &entry) {
    std::vector<std::pair<int32_t, platform::fs::Fd>> held;
    for (int32_t pid : processes_with_env(entry))
        if (auto fd = platform::pidfd::open(pid)) held.emplace_back(pid, std::move(*fd));
    if (held.empty()) return;
    const auto still = processes_with_env(entry);
    for (const auto &[pid, fd] : held)
        if (std::find(still.begin(), still.end(), pid) != still.end())
            (void)platform::pidfd::send_signal(fd.get(), SIGKILL);
}

// Kills every process holding `entry` in its environment when the test
// ends, however it ends.
struct MarkedAgents {
    std::string entry;
    ~MarkedAgents() { kill_marked(entry); }
};

// A mark no other test's processes carry.
inline std::string fresh_mark() {
    static std::atomic<int> next{0};
    return "VD_AGENT_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// The spawn request of `argv` in `mode`, its environment carrying `mark`.
inline std::string spawn_request(Mode mode, const std::vector<std::string> &argv,
                                 const std::string &mark) {
    const auto eq = mark.find('=');
    const std::string env = R"({"PATH":"/usr/bin:/bin",)" + json_quoted(mark.substr(0, eq)) + ":" +
                            json_quoted(mark.substr(eq + 1)) + "}";
    return mode == Mode::Pipe ? test_support::spawn_line(argv, env) : pty_spawn_line(argv, env);
}

// Sends the spawn request of `argv` in `mode`, its environment carrying
// `mark`, and reads the reply: the "spawned" frame, or nothing.
inline std::optional<json::object> spawn_marked(test_support::ControlClient &owner, Mode mode,
                                                const std::vector<std::string> &argv,
                                                const std::string &mark) {
    if (!owner.send_line(spawn_request(mode, argv, mark))) return std::nullopt;
    auto spawned = owner.recv_json();
    if (!spawned || tag_of(*spawned) != "spawned") return std::nullopt;
    return spawned;
}

// A daemon without the MCP forwarder.
inline std::unique_ptr<Daemon> start_daemon(DaemonOptions options = {}) {
    options.extra_args.push_back("--no-mcp");
    std::string why;
    auto d = Daemon::start(std::move(options), &why);
    EXPECT_TRUE(d) << why;
    return d;
}

// Waits for nothing of the agent marked `mark` to be left.
inline void expect_marked_gone(const std::string &mark) {
    EXPECT_TRUE(
        test_support::wait_until([&] { return processes_with_env(mark).empty(); }, kAgentGone))
        << processes_with_env(mark).size() << " process(es) of the agent outlived the daemon";
}

// A daemon and its owner, whose agent `sh -c script` carries a fresh mark.
struct MarkedSession {
    std::unique_ptr<Daemon> daemon;
    MarkedAgents agent{fresh_mark()};
    std::unique_ptr<test_support::ControlClient> owner;
    int32_t leader = 0;
};

// Starts the daemon with `options`, becomes its owner and spawns `script`
// in `mode`; a failure is a test failure, and leaves `leader` at 0.
inline MarkedSession start_marked(DaemonOptions options, Mode mode, const std::string &script) {
    MarkedSession s;
    s.daemon = start_daemon(std::move(options));
    if (!s.daemon) return s;
    s.owner = become_owner(*s.daemon);
    EXPECT_TRUE(s.owner);
    if (!s.owner) return s;
    auto spawned = spawn_marked(*s.owner, mode, {"/bin/sh", "-c", script}, s.agent.entry);
    EXPECT_TRUE(spawned) << "the agent did not start";
    if (spawned) s.leader = static_cast<int32_t>(agent_pid(*spawned));
    return s;
}

} // namespace marked_agent
