#include "child/exit_watch.h"

#include "child/launch.h"
#include "child_test_util.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace exit_watch_test {

using StampExit = proto::AgentExit;
using child_test::TempDir;

namespace {

// Records the watcher's steps in order, with the relay's frames beside them.
struct RecordingExitPort : child::ExitPort {
    std::mutex mu;
    std::vector<std::string> steps;
    std::chrono::milliseconds stall{2000};

    void push(std::string s) {
        std::scoped_lock lock(mu);
        steps.push_back(std::move(s));
    }
    static std::string describe(const StampExit &e) {
        return "code=" + (e.code ? std::to_string(*e.code) : std::string("null")) +
               " signal=" + (e.signal ? std::to_string(*e.signal) : std::string("null"));
    }
    void clear_owned_agent() override { push("clear"); }
    void record_exit(const StampExit &e) override { push("record " + describe(e)); }
    std::chrono::milliseconds drain_stall() override { return stall; }
    void announce(const StampExit &e) override { push("exit " + describe(e)); }
};

child::Process start(std::vector<std::string_view> argv) {
    child::LaunchRequest req;
    req.argv = std::move(argv);
    req.env = {{"PATH", "/usr/bin:/bin"}};
    req.cwd = "/";
    auto p = child::start_process(req);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return std::move(*p);
}

// A stand-in host control command: records each command line it is given
// and answers every listing with no units, so a stop is proven at once.
std::string fake_control(const TempDir &dir) {
    return dir.script("control",
                      "#!/bin/sh\necho \"$*\" >> '" + dir.file("control.log") + "'\nexit 0\n");
}

} // namespace

TEST(ExitWatch, HostScopeIsStoppedBetweenTheRecordAndTheNotice) {
    TempDir dir;
    const std::string control = fake_control(dir);
    // What the host was asked by the time the exit is announced.
    struct Port : RecordingExitPort {
        std::string log_path;
        void announce(const StampExit &e) override {
            push("host: " + child_test::read_file(log_path));
            RecordingExitPort::announce(e);
        }
    };
    struct Case {
        const char *name;
        std::vector<std::string> control;
        std::string asked;
        std::string err;
    };
    const Case cases[] = {
        {"stopped and proven",
         {control, "myhost"},
         "myhost systemctl --user stop -- agent-1.scope agent-1-*.scope\n"
         "myhost systemctl --user list-units --all --plain --no-legend --full -- agent-1.scope "
         "agent-1-*.scope\n",
         ""},
        {"the control command fails",
         {},
         "",
         "dorvane: the agent's host scope was not stopped after it exited: the host control "
         "command failed: empty host control\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dir.file("control.log").c_str());
        child::Process p = start({"/bin/sh", "-c", "exit 3"});
        child::RxDrained drained;
        drained.end();
        child::ExitWatch watch;
        Port port;
        port.log_path = dir.file("control.log");
        child_test::StderrCapture err(dir);
        child::wait_for_exit(p.pid(), watch, drained, port, proto::HostScope{"agent-1", c.control});
        err.restore();
        EXPECT_EQ(port.steps,
                  (std::vector<std::string>{"clear", "record code=3 signal=null",
                                            "host: " + c.asked, "exit code=3 signal=null"}));
        EXPECT_EQ(err.text(), c.err);
    }
}

TEST(ExitWatch, HostAgentStillRunningAfterItsOutputEndedIsEnded) {
    using namespace std::chrono_literals;
    TempDir dir;
    struct Case {
        const char *name;
        const char *script;
        std::chrono::milliseconds grace;
        std::string recorded;
        std::string announced;
        std::string err;
    };
    const Case cases[] = {
        {"exits within the grace", "exec >&-; exit 5", 60s, "record code=5 signal=null",
         "exit code=5 signal=null", ""},
        {"still running after it", "exec >&-; exec sleep 60", 100ms, "record code=null signal=15",
         "exit code=null signal=null", std::string(child::kMsgHostAgentStillRunning)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child::Process p = start({"/bin/sh", "-c", c.script});
        const int pid = p.pid();
        const int out = p.take_stdout();
        child::RxDrained drained;
        child::ExitWatch watch;
        RecordingExitPort port;
        child_test::StderrCapture err(dir);
        std::thread relay([&] {
            // The relay's end: output over, then the host-exit grace.
            child_test::read_all(out);
            ::close(out);
            drained.end();
            child::end_client_after_eof(pid, watch, c.grace);
        });
        child::wait_for_exit(pid, watch, drained, port);
        relay.join();
        err.restore();
        ASSERT_EQ(port.steps.size(), 3u);
        EXPECT_EQ(port.steps[1], c.recorded);
        EXPECT_EQ(port.steps[2], c.announced);
        EXPECT_EQ(err.text(), c.err);
    }
}

TEST(ExitWatch, StatusBecomesCodeOrSignal) {
    struct Case {
        const char *script;
        int kill_with;
        const char *announced;
    } cases[] = {
        {"exit 3", 0, "exit code=3 signal=null"},
        {"exit 0", 0, "exit code=0 signal=null"},
        {"exec sleep 30", SIGKILL, "exit code=null signal=9"},
        {"exec sleep 30", SIGTERM, "exit code=null signal=15"},
    };
    for (auto &c : cases) {
        child::Process p = start({"/bin/sh", "-c", c.script});
        ::close(p.take_stdin());
        ::close(p.take_stderr());
        child::RxDrained drained;
        child::ExitWatch watch;
        RecordingExitPort port;
        int out = p.take_stdout();
        std::thread relay([&] {
            // Stand-in for the stdout relay: ends when the agent's stdout does.
            child_test::read_all(out);
            ::close(out);
            drained.end();
        });
        if (c.kill_with) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::kill(p.pid(), c.kill_with);
        }
        child::wait_for_exit(p.pid(), watch, drained, port);
        relay.join();
        EXPECT_TRUE(watch.exited);
        ASSERT_EQ(port.steps.size(), 3u);
        EXPECT_EQ(port.steps[0], "clear");
        EXPECT_EQ(port.steps[1], std::string("record ") + (c.announced + 5));
        EXPECT_EQ(port.steps[2], c.announced);
        // The pid has been collected.
        EXPECT_EQ(::waitpid(p.pid(), nullptr, WNOHANG), -1);
    }
}

TEST(ExitWatch, ExitSeenBeforeItIsCollected) {
    // While the watcher's clear/mark run, the zombie still holds the pid: the
    // fatal paths can never signal a reused number.
    child::Process p = start({"/bin/sh", "-c", "exit 7"});
    struct Port : RecordingExitPort {
        int pid = 0;
        bool zombie_at_clear = false;
        void clear_owned_agent() override {
            std::string stat = child_test::read_file("/proc/" + std::to_string(pid) + "/stat");
            auto close = stat.rfind(')');
            zombie_at_clear =
                close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
        }
    } port;
    port.pid = p.pid();
    child::RxDrained drained;
    drained.end();
    child::ExitWatch watch;
    child::wait_for_exit(p.pid(), watch, drained, port);
    EXPECT_TRUE(port.zombie_at_clear);
}

TEST(ExitWatch, DaemonEndedAgentIsAnnouncedWithoutCodeOrSignal) {
    child::Process p = start({"/bin/sh", "-c", "exit 4"});
    child::RxDrained drained;
    drained.end();
    child::ExitWatch watch;
    watch.ended_by_daemon = true;
    RecordingExitPort port;
    child::wait_for_exit(p.pid(), watch, drained, port);
    EXPECT_EQ(port.steps.back(), "exit code=null signal=null");
    EXPECT_EQ(port.steps[1], "record code=4 signal=null");
}

TEST(ExitWatch, BackgroundChildHoldingStdoutDelaysTheNoticeByTheStall) {
    TempDir dir;
    // The agent exits at once; its child keeps stdout open for a minute.
    child::Process p = start({"/bin/sh", "-c", "sleep 60 & exit 0"});
    int out = p.take_stdout();
    child::RxDrained drained;
    child::ExitWatch watch;
    RecordingExitPort port;
    port.stall = std::chrono::milliseconds(300);
    child_test::StderrCapture err(dir);
    auto begin = std::chrono::steady_clock::now();
    child::wait_for_exit(p.pid(), watch, drained, port);
    auto waited = std::chrono::steady_clock::now() - begin;
    err.restore();
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(port.steps.back(), "exit code=0 signal=null");
    EXPECT_EQ(err.text(), child::kMsgNotDrained);
    // End the background child's group.
    ::kill(-p.pid(), SIGKILL);
    ::close(out);
}

TEST(ExitWatch, RecordsStartingKeepTheDrainWaitGoing) {
    child::RxDrained drained;
    std::thread producer([&] {
        // Records for three times the stall budget, then the relay ends.
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            drained.record_started();
        }
        drained.end();
    });
    EXPECT_TRUE(child::drain_wait(drained, std::chrono::milliseconds(500)));
    producer.join();
    // With no progress at all the wait gives up after the stall.
    child::RxDrained idle;
    TempDir dir;
    child_test::StderrCapture err(dir);
    EXPECT_FALSE(child::drain_wait(idle, std::chrono::milliseconds(50)));
    err.restore();
    EXPECT_EQ(err.text(), child::kMsgNotDrained);
}

} // namespace exit_watch_test
