// A daemon in tight quarters says at once, in its own words, what it cannot
// do: as the init of a pid namespace of its own it refuses a PTY spawn that
// the launcher would refuse, before anything is announced or started.

#include "child/stamp.h"
#include "pty_test_util.h"
#include "support/process_group.h"

#include <atomic>
#include <csignal>
#include <filesystem>

namespace constrained_daemon_test {

namespace {

using namespace pty_test;
using test_support::describe;
using test_support::processes_with_env;

enum class Mode { Pipe, Pty };

const std::vector<std::string> kOwnPidNamespace = {"/usr/bin/unshare", "--pid", "--fork",
                                                   "--mount-proc", "--kill-child"};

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
    return "VD_CONSTRAINED_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// The spawn request of `argv` in `mode`, its environment carrying `mark`.
std::string spawn_request(Mode mode, const std::vector<std::string> &argv,
                          const std::string &mark) {
    const auto eq = mark.find('=');
    const std::string env = R"({"PATH":"/usr/bin:/bin",)" + json_quoted(mark.substr(0, eq)) + ":" +
                            json_quoted(mark.substr(eq + 1)) + "}";
    return mode == Mode::Pipe ? test_support::spawn_line(argv, env) : pty_spawn_line(argv, env);
}

std::unique_ptr<Daemon> start_daemon(DaemonOptions options) {
    options.extra_args.push_back("--no-mcp");
    std::string why;
    auto d = Daemon::start(std::move(options), &why);
    EXPECT_TRUE(d) << why;
    return d;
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

} // namespace constrained_daemon_test
