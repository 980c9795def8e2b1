// What a test program does about the processes of its own: finds them by
// the mark in their environment at any moment of their lives, and ends
// whatever of them still runs as the program ends, failing it and naming
// each, rather than leaving one to hold the output that ctest reads to its
// end (a test that ctest then gives up at its limit with nothing said).
#include "platform/proc.h"
#include "support/daemon.h"
#include "support/helper_process.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lineage_end_test {

namespace {

using namespace std::chrono_literals;
using test_support::processes_with_env;

// A process between two programs reads an empty environment for a moment,
// until the new program's stack is set up; one that runs itself again
// through exec spends much of its time there. Every look finds it.
TEST(MarkedProcesses, AreFoundBetweenTwoPrograms) {
    const std::string mark = "VD_AGENT_MARK=exec-loop-" + std::to_string(::getpid());
    test_support::ProcessSpec spec;
    spec.argv = {test_support::exec_loop_path()};
    spec.env = test_support::minimal_env();
    spec.env["VD_AGENT_MARK"] = mark.substr(mark.find('=') + 1);
    std::string why;
    auto loop = test_support::Process::start(spec, &why);
    ASSERT_TRUE(loop) << why;
    constexpr int kLooks = 200;
    int missed = 0;
    for (int look = 0; look < kLooks; ++look) {
        const auto found = processes_with_env(mark);
        if (found != std::vector<int32_t>{loop->pid()}) ++missed;
    }
    EXPECT_EQ(missed, 0) << "of " << kLooks << " looks for the process " << loop->pid()
                         << " that runs itself again and again";
}

// Where the child of a test program gets the script it leaves.
constexpr const char *kScriptVariable = "VD_TEST_LEFTOVER_SCRIPT";

// Runs in the child test program only (selected by the environment):
// starts `sh -c` with the script it is given, its output the program's
// own, and leaves it.
TEST(LeftoverProcessesChild, StartsAScriptAndLeavesIt) {
    const char *script = std::getenv(kScriptVariable);
    if (script == nullptr) GTEST_SKIP() << "run by LeftoverProcesses only";
    const pid_t sh = ::fork();
    ASSERT_GE(sh, 0);
    if (sh == 0) {
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char *>(nullptr));
        ::_exit(127);
    }
}

// A test program of this one's, started with a lineage of its own, its
// output and error one pipe.
struct Child {
    pid_t pid = -1;
    uint64_t start = 0;
    int out = -1;
};

Child start_child(const std::string &script, const std::string &mark) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    const std::string filter = "--gtest_filter=LeftoverProcessesChild.StartsAScriptAndLeavesIt";
    const std::string script_entry = std::string(kScriptVariable) + "=" + script;
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        env_text.emplace_back(*e);
    env_text.push_back(script_entry);
    env_text.push_back(mark);
    std::vector<char *> env;
    for (auto &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    const char *argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    // The hard limit stays as it was; the soft one back at it leaves the
    // child to mark a lineage of its own.
    rlimit lineage{};
    (void)::getrlimit(RLIMIT_RTTIME, &lineage);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        lineage.rlim_cur = lineage.rlim_max;
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(pipe[1], 1) < 0 || ::dup2(pipe[1], 2) < 0 ||
            ::setrlimit(RLIMIT_RTTIME, &lineage) != 0)
            ::_exit(126);
        ::execve(argv[0], const_cast<char *const *>(argv), env.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    if (c.pid < 0) {
        ::close(pipe[0]);
        return {};
    }
    c.out = pipe[0];
    // The start tick holds across the exec.
    if (auto st = platform::proc::read_stat(c.pid)) c.start = st->start_ticks;
    return c;
}

// Reads `fd` until its end, or until `deadline`: whether the end came.
bool read_to_end(int fd, std::string &text, std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        text.append(buf, static_cast<size_t>(got));
    }
}

struct Case {
    const char *name;
    const char *script;
    bool leaves;      // whether it still runs once the test is over
    const char *left; // the command the failure names
};

// A test program that started a process and left it: one whose group's
// leader has ended (the number may be anyone's group by then), and a shell
// that keeps starting others, both holding the program's output, fail the
// program naming what was left, and leave nothing; one that ends within
// the grace a test's processes get is not a leftover.
TEST(LeftoverProcesses, AreEndedAndNamedAsTheTestProgramEnds) {
    const Case cases[] = {
        {"a member left by its group's leader", "sleep 1000 & exit 0", true, "sleep 1000"},
        {"a shell that keeps starting others", "while :; do sleep 0.01; done", true,
         "sh -c while :; do sleep 0.01; done"},
        {"one that ends by itself soon", "sleep 1", false, nullptr},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mark =
            "VD_AGENT_MARK=leftover-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
        const Child child = start_child(c.script, mark);
        // Whatever the child program leaves is ended however this test
        // ends.
        struct EndsWithTheCase {
            const Child &child;
            ~EndsWithTheCase() {
                if (child.pid > 0) (void)test_support::end_lineage(child.pid, child.start, 0s);
                if (child.out >= 0) ::close(child.out);
            }
        } ends{child};
        ASSERT_GT(child.pid, 0);
        ASSERT_NE(child.start, 0u);

        // The end of the output comes once the child program and all it
        // left have ended: within the grace it gives them, and its kill.
        std::string text;
        const bool ended = read_to_end(child.out, text, std::chrono::steady_clock::now() + 60s);
        const auto left = test_support::running_lineage(child.pid, child.start);
        EXPECT_TRUE(ended) << left.size()
                           << " process(es) of the child test program still hold its output:\n"
                           << text;
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the child test program left";
        const auto status = test_support::wait_child(child.pid, 60s);
        ASSERT_TRUE(status) << "the child test program did not end";
        if (!c.leaves) {
            EXPECT_TRUE(status->exited && status->code == 0) << text;
            EXPECT_EQ(text.find("still ran"), std::string::npos) << text;
            continue;
        }
        EXPECT_TRUE(status->exited && status->code == 1) << text;
        const std::string named = "command \"" + std::string(c.left) + "\", " + mark;
        EXPECT_NE(text.find(named), std::string::npos) << "named no \"" << named << "\":\n" << text;
        EXPECT_NE(text.find("a process this test started still ran"), std::string::npos) << text;
    }
}

} // namespace

} // namespace lineage_end_test
