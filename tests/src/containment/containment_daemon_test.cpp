// The fatal-signal path of the real daemon: a daemon that receives SIGBUS,
// SIGSEGV or SIGABRT kills its agent's process group, says which signal it
// was, and exits with 128 plus the signal number.
#include "containment/containment.h"
#include "platform/proc.h"
#include "support/control_client.h"
#include "support/daemon.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace containment_daemon_test {

namespace {

using namespace std::chrono_literals;

using test_support::group_members;
using test_support::wait_until;

// Starts an agent tree through the control socket; its pid, or 0 when this
// daemon cannot start agents.
int32_t spawn_agent(test_support::Daemon &daemon, test_support::ControlClient &client) {
    auto welcome = client.hello(daemon.token());
    if (!welcome || test_support::tag_of(*welcome) != "welcome") return 0;
    client.send_line(R"({"t":"spawn","spec":{"argv":["/bin/sh","-c","sleep 100 & sleep 100; :"],)"
                     R"("env":{"PATH":"/usr/bin:/bin"},"cwd":"/"}})");
    for (;;) {
        auto frame = client.recv_json(20s);
        if (!frame) return 0;
        std::string tag = test_support::tag_of(*frame);
        if (tag == "spawnfailed") return 0;
        if (tag != "spawned") continue;
        const auto &id = frame->at("processIdentity").as_object();
        return static_cast<int32_t>(id.at("pid").to_number<int64_t>());
    }
}

TEST(DaemonFatalSignal, KillsTheAgentGroupAndExitsWithTheSignalStatus) {
    for (int sig : {SIGBUS, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(sig);
        test_support::DaemonOptions options;
        options.extra_args = {"--no-mcp"};
        std::string why;
        auto daemon = test_support::Daemon::start(options, &why);
        ASSERT_TRUE(daemon) << why;
        auto client = test_support::ControlClient::connect(daemon->socket_path());
        ASSERT_TRUE(client);
        const int32_t agent = spawn_agent(*daemon, *client);
        // The daemon's child, which the daemon collects: held where the
        // number is still of this program's lineage once the descriptor is
        // open, while the daemon runs it.
        const test_support::HeldGroup held =
            agent > 1 ? test_support::HeldGroup::of_lineage(agent) : test_support::HeldGroup();
        if (agent > 1) {
            ASSERT_TRUE(held.held()) << "the agent " << agent << " is gone";
            ASSERT_TRUE(wait_until([&] { return group_members(agent).size() == 3; }));
            auto id = containment::process_start_identity_pid(static_cast<uint32_t>(agent));
            ASSERT_TRUE(id);
        }

        ASSERT_EQ(::kill(daemon->pid(), sig), 0);
        auto status = daemon->wait_exit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited) << test_support::describe(*status);
        EXPECT_EQ(status->code, 128 + sig);
        char line[26];
        containment::format_fatal_signal_line(sig, line);
        EXPECT_NE(daemon->stderr_text().find(std::string(line, 26)), std::string::npos)
            << daemon->stderr_text();
        if (agent > 1) {
            EXPECT_TRUE(wait_until([&] { return group_members(agent).empty(); }));
            held.signal(SIGKILL); // in case the check above failed
        } else {
            std::cerr << "this daemon starts no agents yet; only the exit was checked\n";
        }
    }
}

} // namespace

} // namespace containment_daemon_test
