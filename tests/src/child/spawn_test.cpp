// child::spawn against a real session state: the clean-up of a spawn whose
// stamp cannot be written, and the fence of an agent in the state.
#include "child/spawn.h"

#include "child/exit_watch.h"
#include "child_test_util.h"
#include "containment/containment.h"
#include "containment/host_scope.h"
#include "platform/fs.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace spawn_test {

using namespace std::chrono_literals;
using child_test::TempDir;

namespace {

server::StateRef make_state(const TempDir &dir, const std::string &log_dir) {
    auto log = framelog::FrameLog::open(dir.path(), 33'554'432, 100ms, 1s);
    EXPECT_TRUE(log);
    auto shared = std::make_shared<server::SharedState>(server::State(std::move(*log)));
    shared->state.log_dir = log_dir;
    shared->state.socket_path = dir.file("ctl.sock");
    return shared;
}

bool process_gone(int pid, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat = child_test::read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.size() > close + 2 &&
                             (stat[close + 2] == 'Z' || stat[close + 2] == 'X')))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::atomic<bool> g_fail_stamp_write{false};

// The stamp's write waits long enough for the agent to start a child of
// its own, then fails as a full disk would.
int slow_failing_write(platform::fs::FaultPoint point, std::string_view) {
    if (point != platform::fs::FaultPoint::Write || !g_fail_stamp_write.exchange(false)) return 0;
    std::this_thread::sleep_for(500ms);
    return ENOSPC;
}

proto::SpawnSpec spec_of(std::vector<std::string> argv, std::string cwd = "/") {
    proto::SpawnSpec spec;
    spec.argv = std::move(argv);
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.cwd = std::move(cwd);
    return spec;
}

// A spawn request with a host scope whose control command is a stand-in
// that records each command line and answers listings with no units.
proto::SpawnSpec scoped_spec(const TempDir &dir, std::vector<std::string> argv) {
    proto::SpawnSpec spec = spec_of(std::move(argv));
    const std::string control =
        dir.script("control", "#!/bin/sh\necho \"$*\" >> '" + dir.file("control.log") + "'\n");
    spec.host_scope = proto::HostScope{"agent-1", {control, "myhost"}};
    return spec;
}

// What a blocking stop asks a host whose units are all gone.
const std::string kStopAndProve =
    "myhost systemctl --user stop -- agent-1.scope agent-1-*.scope\n"
    "myhost systemctl --user list-units --all --plain --no-legend --full -- agent-1.scope "
    "agent-1-*.scope\n";

} // namespace

TEST(Spawn, HostScopeGoesFromTheSpawnToTheAgentsEnd) {
    TempDir dir;
    auto shared = make_state(dir, dir.path());
    // The agent closes its output and lives on, as a host client that hangs.
    const auto spec = scoped_spec(dir, {"/bin/sh", "-c", "exec >&-; exec sleep 60"});
    ::setenv("VELMAR_DORVANE_HOST_EXIT_GRACE_MS", "100", 1);
    child_test::StderrCapture err(dir);
    auto outcome = child::start_agent(spec, shared);
    ::unsetenv("VELMAR_DORVANE_HOST_EXIT_GRACE_MS");
    ASSERT_TRUE(std::holds_alternative<proto::ProcessIdentity>(outcome));
    EXPECT_EQ(host_scope::registered(), spec.host_scope);
    {
        std::scoped_lock lock(shared->mutex);
        EXPECT_EQ(shared->state.host_scope, spec.host_scope);
    }
    bool announced = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!announced && std::chrono::steady_clock::now() < deadline) {
        {
            std::scoped_lock lock(shared->mutex);
            announced = shared->state.pipe_agent->exit_announced;
        }
        if (!announced) std::this_thread::sleep_for(10ms);
    }
    err.restore();
    host_scope::register_scope(std::nullopt);
    ASSERT_TRUE(announced);
    std::scoped_lock lock(shared->mutex);
    const auto &agent = *shared->state.pipe_agent;
    EXPECT_EQ(agent.exit, (proto::AgentExit{std::nullopt, SIGTERM}));
    EXPECT_EQ(agent.announced_exit, proto::AgentExit{}) << "ended by the daemon";
    EXPECT_EQ(err.text(), child::kMsgHostAgentStillRunning);
    EXPECT_EQ(child_test::read_file(dir.file("control.log")), kStopAndProve);
}

TEST(Spawn, AbandonedSpawnStopsItsHostScope) {
    TempDir dir;
    // No log directory: the stamp cannot be written and the spawn is given up.
    auto shared = make_state(dir, dir.file("missing"));
    const auto spec = scoped_spec(dir, {"/bin/sh", "-c", "exec sleep 60"});
    auto outcome = child::start_agent(spec, shared);
    host_scope::register_scope(std::nullopt);
    auto *failure = std::get_if<child::SpawnFailure>(&outcome);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, proto::SpawnFailureCode::Stamp);
    EXPECT_EQ(child_test::read_file(dir.file("control.log")), kStopAndProve);
    std::scoped_lock lock(shared->mutex);
    EXPECT_FALSE(shared->state.pipe_agent);
    EXPECT_EQ(shared->state.host_scope, spec.host_scope) << "replaced even by a failed spawn";
}

TEST(Spawn, StampFailureKillsTheAgentsWholeGroup) {
    TempDir dir;
    auto shared = make_state(dir, dir.path());
    std::string child_pid_file = dir.file("child.pid");
    g_fail_stamp_write = true;
    platform::fs::set_fault_hook(slow_failing_write);
    auto outcome = child::spawn(
        spec_of({"/bin/sh", "-c", "sleep 60 & echo $! > " + child_pid_file + "; wait"}), shared);
    platform::fs::set_fault_hook(nullptr);
    auto *failure = std::get_if<child::SpawnFailure>(&outcome);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, proto::SpawnFailureCode::Stamp);
    EXPECT_EQ(failure->message, "No space left on device (os error 28)");
    // The agent's own child went with it.
    std::string text = child_test::read_file(child_pid_file);
    ASSERT_FALSE(text.empty()) << "the agent never started its child";
    EXPECT_TRUE(process_gone(std::stoi(text)));
    // No agent, no spawn pid, no owned agent, no temporary left.
    std::scoped_lock lock(shared->mutex);
    EXPECT_FALSE(shared->state.pipe_agent);
    EXPECT_FALSE(shared->state.spawning_pid);
    EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), 0);
    for (auto &e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("stamp.json"), std::string::npos) << e.path();
}

TEST(Spawn, FenceStopsTheAgentAndWaitsForItsExitNotice) {
    TempDir dir;
    auto shared = make_state(dir, dir.path());
    auto outcome = child::spawn(spec_of({"/bin/sh", "-c", "while :; do sleep 1; done"}), shared);
    auto *identity = std::get_if<proto::ProcessIdentity>(&outcome);
    ASSERT_TRUE(identity);
    {
        std::scoped_lock lock(shared->mutex);
        ASSERT_TRUE(shared->state.pipe_agent);
        EXPECT_EQ(shared->state.pipe_agent->identity, *identity);
        EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), static_cast<int32_t>(identity->pid));
    }
    child::fence(shared);
    std::scoped_lock lock(shared->mutex);
    ASSERT_TRUE(shared->state.pipe_agent->exit);
    EXPECT_EQ(shared->state.pipe_agent->exit->signal, SIGTERM);
    EXPECT_TRUE(shared->state.pipe_agent->exit_announced);
    // Forgotten by the fatal paths once the leader is collected, which
    // follows as soon as nothing of its group runs.
    EXPECT_TRUE(
        test_support::wait_until([] { return containment::FATAL_SIGNAL_GROUP.load() == 0; }));
    std::string stamp = child_test::read_file(dir.file("stamp.json"));
    EXPECT_NE(stamp.find("\"exitSignal\": 15,\n  \"paused\": false\n}"), std::string::npos)
        << stamp;
}

TEST(Spawn, FenceWithNothingSpawnedReturnsAtOnce) {
    TempDir dir;
    auto shared = make_state(dir, dir.path());
    child_test::StderrCapture err(dir);
    child::fence(shared);
    err.restore();
    EXPECT_EQ(err.text(), "");
}

} // namespace spawn_test
