// Spawn and exit of PTY agents, one daemon after another, through the real
// executable: the screen model thread of an exited agent neither multiplies
// nor keeps its daemon from ending.
#include "pty_test_util.h"

#include "support/effort.h"
#include "support/process_group.h"
#include "support/threads.h"

#include <csignal>
#include <dirent.h>
#include <fstream>

namespace pty_model_cycles_daemon_test {

using namespace pty_test;

namespace {

// The daemon's threads whose names start with "dorvane-screen-".
size_t model_threads(pid_t pid) {
    size_t n = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(task.c_str());
    if (!dir) return 0;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(task + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        if (name.starts_with("dorvane-screen-")) ++n;
    }
    ::closedir(dir);
    return n;
}

// Reads `c` until it has been told of the agent's exit, outputs passed
// over: by a "pty_exit", or by the reattach's "pty_snapshot" when the agent
// had already ended (then the snapshot carries the exit and no "pty_exit"
// follows).
bool wait_exit(ControlClient &c) {
    for (;;) {
        auto f = c.recv_json(30s);
        if (!f) return false;
        const auto tag = tag_of(*f);
        if (tag == "pty_exit") return true;
        if (tag == "pty_snapshot" && f->contains("exit") && !f->at("exit").is_null()) return true;
    }
}

// For a wait that came in vain: where every thread of the daemon and of
// its children waits, what the agent and its group show, and what the
// daemon said.
std::string daemon_state(const test_support::Daemon &d, uint32_t agent) {
    std::string out = "the daemon's threads:\n" + test_support::thread_waits(d.pid());
    for (const int32_t child : test_support::children_of(d.pid()))
        out += "its child " + std::to_string(child) + "'s threads:\n" +
               test_support::thread_waits(child);
    out += "the agent:\n" + test_support::process_report(static_cast<int32_t>(agent));
    return out + "the daemon's standard error:\n" + d.stderr_text();
}

// A daemon hosts one agent spawn. After the agent's exit the model stays
// for reads of the exit's screen, on one thread at most; the fence then
// ends the daemon, model thread and all, with status 0. Each cycle is a
// fresh daemon, a run and an exit (30 to 45 ms each: 250 keep the test
// near 10 s). The agent often ends before the client attaches, so both
// ways of being told of the exit are walked.
TEST(PtyModelCycles, SpawnExitCyclesLeaveNoModelThread) {
    const int cycles = test_support::scaled(250, 10);
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE(i);
        auto d = start_agent_daemon();
        ASSERT_TRUE(d);
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        const auto spawned = spawn_pty(*c, {"/bin/sh", "-c", "printf 'run\\r\\n'"});
        ASSERT_TRUE(spawned);
        ASSERT_TRUE(c->send_line(pty_attach_line(uint64_t{0})));
        ASSERT_TRUE(wait_exit(*c)) << daemon_state(*d, agent_pid(*spawned));
        ASSERT_LE(model_threads(d->pid()), 1u);
        ASSERT_TRUE(c->send_line(R"({"t":"pty_screen","id":7})"));
        std::optional<json::object> screen;
        while ((screen = c->recv_json(30s)) && !screen->contains("id")) {
        }
        ASSERT_TRUE(screen && screen->contains("screen"))
            << (screen ? json::serialize(*screen)
                       : "nothing\n" + daemon_state(*d, agent_pid(*spawned)));
        ASSERT_TRUE(c->send_line(R"({"t":"fence"})"));
        const auto status = d->wait_exit();
        ASSERT_TRUE(status) << "the daemon did not end after the fence\n"
                            << daemon_state(*d, agent_pid(*spawned));
        ASSERT_EQ(*status, (test_support::ExitStatus{true, 0, 0})) << describe(*status);
        ASSERT_EQ(d->stderr_text().find("screen model is stale"), std::string::npos)
            << d->stderr_text();
    }
}

} // namespace

} // namespace pty_model_cycles_daemon_test
