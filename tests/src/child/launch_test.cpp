/*
 * Starts small real programs with child::start_process and compares what they print, or what the
 * kernel reports of them, with the request. run_capture closes the agent's stdin, reads its stdout
 * to the end and then collects it through wait_status; tests that need the agent alive take the
 * pipe ends and collect it themselves. Refused requests are judged by child::validate without
 * starting a process, and failed starts by the error start_process returns.
 */
#include "child/launch.h"

#include "child_test_util.h"
#include "platform/signals.h"
#include "support/process_group.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace launch_test {

using child::LaunchRequest;
using child_test::TempDir;
using proto::SpawnFailureCode;

namespace {

// Collects the child, going back to waitpid when a signal cuts the wait short with EINTR.
int wait_status(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Runs a request to completion and returns the agent's standard output.
std::string run_capture(const LaunchRequest &req, int *status = nullptr) {
    auto p = child::start_process(req);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    // EXPECT_TRUE only records the failure and runs on, so this return keeps the lines below from
    // dereferencing an empty result.
    if (!p) return {};
    ::close(p->take_stdin());
    int out = p->take_stdout();
    // Read before the wait: an agent with more output than the pipe holds blocks in its write and
    // cannot exit until the pipe is drained.
    std::string text = child_test::read_all(out);
    ::close(out);
    int st = wait_status(p->pid());
    if (status) *status = st;
    return text;
}

} // namespace

// The first two cases hold more than one ground for refusal, so the message shows which check
// wins: host scope before empty argv, and empty argv before the cmd.exe command line.
TEST(Launch, RefusalsComeInTheirFixedOrder) {
    struct Case {
        bool host_scope;
        bool empty_argv;
        bool windows_shell;
        const char *message;
    } cases[] = {
        {true, true, true, "a host scope needs the host's systemd, which only Linux has"},
        {false, true, true, child::kEmptyArgvRefusal.data()},
        {false, false, true, "a cmd.exe command line can only run on Windows"},
        {true, false, false, "a host scope needs the host's systemd, which only Linux has"},
    };
    for (const auto &c : cases) {
        LaunchRequest req;
        req.has_host_scope = c.host_scope;
        req.has_windows_shell = c.windows_shell;
        if (!c.empty_argv) req.argv = {"/bin/true"};
        auto f = child::validate(req);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->code, SpawnFailureCode::InvalidSpec);
        EXPECT_EQ(proto::word(f->code), "invalid-spec");
        EXPECT_EQ(f->message, c.message);
    }
    // validate returns the failure itself, so an empty result means the request is accepted.
    LaunchRequest ok;
    ok.argv = {"/bin/true"};
    EXPECT_FALSE(child::validate(ok));
}

TEST(Launch, EnvironmentIsExactlyTheRequestWithoutTheToken) {
    ::setenv("VD_CHILD_TEST_LEAK", "daemon-only", 1);
    LaunchRequest req;
    // Named by its full path because the request carries no PATH to search.
    req.argv = {"/usr/bin/env"};
    req.env = {{"A", "1"}, {"B", "two words"}, {"VELMAR_DORVANE_TOKEN", "secret"}, {"Z", ""}};
    req.cwd = "/";
    EXPECT_EQ(run_capture(req), "A=1\nB=two words\nZ=\n");
    ::unsetenv("VD_CHILD_TEST_LEAK");
}

TEST(Launch, WorkingDirectoryAndSearchPathComeFromTheRequest) {
    TempDir dir;
    LaunchRequest req;
    // With no operand after the -c script, $0 is argv[0], so the second line shows that the agent
    // gets the name as requested, "sh", and not the path it was found at.
    req.argv = {"sh", "-c", "pwd; echo \"$0\""};
    req.env = {{"PATH", "/usr/bin:/bin"}};
    req.cwd = dir.path();
    // pwd prints the resolved directory, so symbolic links in the temporary path have to be
    // resolved here too.
    std::string real = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(run_capture(req), real + "\nsh\n");

    // A program found only on the request's own PATH.
    dir.script("only-here", "#!/bin/sh\necho found\n");
    LaunchRequest own;
    own.argv = {"only-here"};
    // The script runs although this PATH holds no shell: its first line names /bin/sh in full, and
    // echo is built in.
    own.env = {{"PATH", dir.path()}};
    own.cwd = "/";
    EXPECT_EQ(run_capture(own), "found\n");
}

TEST(Launch, ExecFailuresAreSpawnErrorsWithTheOsText) {
    TempDir dir;
    std::string not_exec = dir.file("plain");
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // exec. The file gets no execute bits, which makes the exec fail with EACCES (13) instead of
    // ENOENT (2).
    std::ofstream(not_exec) << "#!/bin/sh\n";
    struct Case {
        std::vector<std::string_view> argv;
        std::string cwd;
        std::string text;
    } cases[] = {
        {{"/nonexistent/agent"}, "/", "No such file or directory (os error 2)"},
        {{"no-such-agent-anywhere"}, "/", "No such file or directory (os error 2)"},
        {{"/bin/true"}, dir.file("missing-dir"), "No such file or directory (os error 2)"},
        {{"/bin/true"}, "", "No such file or directory (os error 2)"},
        {{not_exec}, "/", "Permission denied (os error 13)"},
    };
    for (const auto &c : cases) {
        LaunchRequest req;
        req.argv = c.argv;
        req.cwd = c.cwd;
        req.env = {{"PATH", "/usr/bin:/bin"}};
        auto p = child::start_process(req);
        ASSERT_FALSE(p) << c.argv[0] << " in " << c.cwd;
        EXPECT_EQ(p.error().text(), c.text);
        auto f = child::SpawnFailure::from_error(SpawnFailureCode::Spawn, p.error());
        EXPECT_EQ(proto::word(f.code), "spawn");
        EXPECT_EQ(f.message, c.text);
    }
}

TEST(Launch, AgentLeadsItsOwnGroupWithTheSignalsAsFoundAndPipes) {
    ::signal(SIGPIPE, SIG_IGN);
    // Taken after SIGPIPE is ignored and before the terminal stops are, so it holds SIGPIPE's bit,
    // masked out below, and SIGTTOU as it was found. Signal n is bit n - 1: SIGPIPE, 13, is bit
    // 12.
    const uint64_t found = test_support::ignored_signals(::getpid());
    platform::signals::ignore_terminal_output_stops();
    LaunchRequest req;
    req.argv = {"/bin/cat"};
    req.cwd = "/";
    auto p = child::start_process(req);
    ASSERT_TRUE(p);
    EXPECT_EQ(::getpgid(p->pid()), p->pid());
    EXPECT_NE(::getpgid(p->pid()), ::getpgrp());

    // The agent ignores what this process ignores but SIGPIPE, and SIGTTOU
    // as this process found it: not the signals this process ignores for
    // itself, nor the C library's internal ones, which its spawn would hand
    // on ignored.
    EXPECT_EQ(test_support::ignored_signals(p->pid()), found & ~(uint64_t{1} << (SIGPIPE - 1)))
        << std::hex << "found " << found;

    // stdin reaches the agent, its stdout comes back, and the daemon's ends
    // are not inherited by it.
    int in = p->take_stdin();
    int out = p->take_stdout();
    ASSERT_EQ(::write(in, "ping\n", 5), 5);
    ::close(in);
    // cat ends only when every copy of its stdin's write end is closed. Had the agent inherited
    // the daemon's end, this read would never finish.
    EXPECT_EQ(child_test::read_all(out), "ping\n");
    ::close(out);
    int st = wait_status(p->pid());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    int err = p->take_stderr();
    EXPECT_EQ(::fcntl(err, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(err);
}

TEST(Launch, StderrIsItsOwnPipe) {
    LaunchRequest req;
    req.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
    req.cwd = "/";
    auto p = child::start_process(req);
    ASSERT_TRUE(p);
    ::close(p->take_stdin());
    // Reading one pipe to its end before the other works because each carries only a few bytes; a
    // full stderr pipe would block the shell while stdout is still being read.
    int out = p->take_stdout(), err = p->take_stderr();
    EXPECT_EQ(child_test::read_all(out), "out\n");
    EXPECT_EQ(child_test::read_all(err), "err\n");
    ::close(out);
    ::close(err);
    wait_status(p->pid());
}

} // namespace launch_test
