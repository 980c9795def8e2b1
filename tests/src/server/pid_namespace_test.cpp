// A daemon in a pid namespace of its own whose /proc is the one of the
// namespace it was made in (`unshare --pid --fork` without a /proc of its
// own) finds its agent there under the number that namespace gives it: the
// identity it announces is the agent's, and a stop ends what the agent
// left, whether the daemon is the namespace's init or a process whose
// number happens to be the same in both namespaces; its tree is listed
// under the numbers of the daemon's namespace. Where no /proc is
// mounted at all, no identity can be proven and a spawn is refused with a
// message that says so.

#include "containment/containment.h"
#include "marked_agent_util.h"
#include "platform/proc.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pid_namespace_test {

namespace {

using namespace marked_agent;
using test_support::children_of;
using test_support::describe;
using test_support::wait_until;

const std::vector<std::string> kParentsProcInit = {"/usr/bin/unshare", "--pid", "--fork",
                                                   "--kill-child"};

// Skips the test unless `launch` can start a program here.
#define SKIP_UNLESS_LAUNCHES(launch)                                                               \
    do {                                                                                           \
        if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs privilege";        \
        auto probe = (launch);                                                                     \
        probe.push_back("/bin/true");                                                              \
        if (!test_support::runs_cleanly(probe))                                                    \
            GTEST_SKIP() << "no such pid namespace can be made here";                              \
    } while (0)

// The daemon's process among the descendants of `pid`, as this namespace
// numbers it: the one that runs the executable under test.
std::optional<pid_t> daemon_below(pid_t pid) {
    std::error_code ec;
    const auto program = std::filesystem::canonical(test_support::executable_path(), ec);
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
        if (!ec && exe == program) return p;
        for (pid_t child : children_of(p))
            todo.push_back(child);
    }
    return std::nullopt;
}

// The marked process that leads its group: the agent's leader, as this
// namespace numbers it.
std::optional<pid_t> marked_leader(const std::string &mark) {
    for (pid_t p : test_support::processes_with_env(mark)) {
        auto st = platform::proc::read_stat(p);
        if (st && st->pgrp == p) return p;
    }
    return std::nullopt;
}

std::string identity_of(const json::object &spawned) {
    return std::string(spawned.at("processIdentity").at("startIdentity").as_string());
}

} // namespace

// The agent leads a group with a member and waits for a line on a FIFO.
// "spawned" carries its own identity, as read in this namespace, and a
// process list shows its tree as the daemon numbers it; once the
// leader has left (a pipe agent's is then held for its member), a SIGTERM
// to the daemon still ends the member.
TEST(PidNamespaceWithTheParentsProc, AnnouncesTheAgentsIdentityAndStopsItsGroup) {
    struct Case {
        const char *name;
        std::vector<std::string> launch;
        Mode mode;
    };
    const Case cases[] = {
        {"the daemon the namespace's init", kParentsProcInit, Mode::Pipe},
        {"the daemon's number the same in both",
         {test_support::same_number_namespace_path()},
         Mode::Pipe},
        {"the daemon's number the same in both, a terminal agent",
         {test_support::same_number_namespace_path()},
         Mode::Pty},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SKIP_UNLESS_LAUNCHES(c.launch);
        test_support::TempDir dir("vd-pidns");
        const std::string fifo = (dir / "go").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        DaemonOptions options;
        options.launch_through = c.launch;
        auto d = start_daemon(std::move(options));
        ASSERT_TRUE(d);
        const auto daemon = daemon_below(d->pid());
        ASSERT_TRUE(daemon) << "no daemon below " << d->pid();
        // Collected by the launcher, not by this test: held from here on.
        const auto daemon_held = test_support::HeldProcess::of_lineage(*daemon);
        MarkedAgents agent{fresh_mark()};
        auto owner = become_owner(*d);
        ASSERT_TRUE(owner);
        auto spawned = spawn_marked(
            *owner, c.mode, {"/bin/sh", "-c", "sleep 1000 & read go < " + fifo + "; exit 0"},
            agent.entry);
        ASSERT_TRUE(spawned) << d->stderr_text();

        // Both processes run, the background job as the program it
        // became (until its exec it shows the shell's command line): the
        // leader is found among them.
        ASSERT_TRUE(wait_until([&] {
            const auto running = processes_with_env(agent.entry);
            return running.size() == 2 && std::any_of(running.begin(), running.end(), [](pid_t p) {
                       auto args = platform::proc::read_cmdline(p, 4096);
                       return args && args->starts_with(std::string_view("sleep\0", 6));
                   });
        })) << "the agent's two processes did not run";
        const auto leader = marked_leader(agent.entry);
        ASSERT_TRUE(leader);
        auto identity = containment::process_start_identity_pid(static_cast<uint32_t>(*leader));
        ASSERT_TRUE(identity) << identity.error().text();
        EXPECT_EQ(identity_of(*spawned), *identity);

        // Its tree is listed as the daemon's namespace numbers it, with
        // the command lines of its own processes.
        const int64_t leader_here = agent_pid(*spawned);
        ASSERT_TRUE(owner->send_line(R"({"t":"process_list","id":1})"));
        auto listed = owner->recv_json();
        ASSERT_TRUE(listed && listed->contains("processes")) << json::serialize(*listed);
        std::vector<std::string> rows;
        for (const auto &p : listed->at("processes").as_array()) {
            const auto &row = p.as_object();
            rows.push_back(std::to_string(row.at("pid").as_int64() == leader_here ? 0 : 1) + " " +
                           std::to_string(row.at("ppid").as_int64() == leader_here) + " " +
                           std::to_string(row.at("pgid").as_int64() == leader_here) + " " +
                           std::string(row.at("args").as_string()));
        }
        EXPECT_EQ(rows, (std::vector<std::string>{"0 0 1 /bin/sh -c sleep 1000 & read go < " +
                                                      fifo + "; exit 0",
                                                  "1 1 1 sleep 1000"}))
            << json::serialize(*listed);

        if (c.mode == Mode::Pipe) {
            {
                std::ofstream go(fifo);
                go << "go\n";
            }
            ASSERT_TRUE(probe_until(*d, [](const json::object &w) {
                return !w.at("exit").is_null();
            })) << "the agent's exit was not announced";
            // The member runs on, its leader held for it.
            EXPECT_EQ(processes_with_env(agent.entry).size(), 1u);
        }
        ASSERT_TRUE(daemon_held.signal(SIGTERM));
        auto status = d->wait_exit(60s);
        ASSERT_TRUE(status) << "the daemon did not end";
        EXPECT_EQ(describe(*status), "exit 143");
        expect_marked_gone(agent.entry);
    }
}

// Without a /proc no process's start identity can be read, nor the path
// a terminal agent's launcher is started from: a spawn is refused in either
// mode, and its message names what is missing.
TEST(WithoutProc, ASpawnIsRefusedSayingWhatIsMissing) {
    const std::vector<std::string> launch = {"/usr/bin/unshare",
                                             "--mount",
                                             "--fork",
                                             "--kill-child",
                                             "/bin/sh",
                                             "-c",
                                             "umount -l /proc && exec \"$@\"",
                                             "sh"};
    SKIP_UNLESS_LAUNCHES(launch);
    struct Case {
        Mode mode;
        const char *code;
    };
    for (const Case &c : {Case{Mode::Pipe, "identity"}, Case{Mode::Pty, "containment"}}) {
        SCOPED_TRACE(mode_name(c.mode));
        DaemonOptions options;
        options.launch_through = launch;
        auto d = start_daemon(std::move(options));
        ASSERT_TRUE(d);
        MarkedAgents agent{fresh_mark()};
        auto owner = become_owner(*d);
        ASSERT_TRUE(owner);
        ASSERT_TRUE(owner->send_line(spawn_request(c.mode, {"/bin/sleep", "1000"}, agent.entry)));
        auto reply = owner->recv_json();
        ASSERT_TRUE(reply);
        ASSERT_EQ(tag_of(*reply), "spawnfailed") << json::serialize(*reply);
        EXPECT_EQ(std::string_view(reply->at("code").as_string()), c.code);
        EXPECT_EQ(std::string_view(reply->at("message").as_string()), "no /proc is mounted");
        expect_marked_gone(agent.entry);
        ASSERT_TRUE(owner->send_line(R"({"t":"fence"})"));
        auto status = d->wait_exit(60s);
        ASSERT_TRUE(status) << "the daemon did not end";
        EXPECT_EQ(describe(*status), "exit 0");
    }
}

} // namespace pid_namespace_test
