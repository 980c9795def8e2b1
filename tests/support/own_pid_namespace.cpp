#include "support/own_pid_namespace.h"

#include "platform/proc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace test_support {

namespace {

// Set in the environment of a test program where it runs in a pid
// namespace of its own, made for one test.
constexpr const char *kOwnPidNamespaceVariable = "VD_TEST_OWN_PID_NAMESPACE";

// The text of `argv` run to its end, what it wrote to its standard output
// and error together, and its wait status; -1 as the status when it could
// not be started or did not end within `seconds`.
std::pair<int, std::string> run_to_end(const std::vector<std::string> &argv, int seconds) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "cannot make a pipe"};
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        env_text.emplace_back(*e);
    env_text.push_back(std::string(kOwnPidNamespaceVariable) + "=1");
    std::vector<char *> env;
    for (auto &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return {-1, "cannot start " + argv[0]};
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            timed_out = true;
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Not collected yet: the number is still this child's.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out)
        return {-1, text + "\n(did not end within " + std::to_string(seconds) + " s)"};
    return {status, text};
}

} // namespace

OwnNamespaceRun in_own_pid_namespace(bool own_proc) {
    if (std::getenv(kOwnPidNamespaceVariable)) return {true, {}};
    auto exe = platform::proc::self_exe();
    if (!exe) {
        ADD_FAILURE() << "cannot tell this program's path: " << exe.error().text();
        return {};
    }
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv{"/usr/bin/unshare", "--pid", "--fork"};
    if (own_proc) argv.push_back("--mount-proc");
    for (const char *arg : {"--kill-child", exe->c_str()})
        argv.push_back(arg);
    argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    const auto [status, out] = run_to_end(argv, 150);
    // unshare says why it could not make the namespace before any test ran.
    if (out.find("[==========]") == std::string::npos && status != -1 && status != 0)
        return {false, "no pid namespace of its own can be made here: " + out};
    if (status == 0 && out.find("[  SKIPPED ]") != std::string::npos)
        return {false, "skipped in its own pid namespace:\n" + out};
    EXPECT_TRUE(status == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
        << "in its own pid namespace:\n"
        << out;
    return {};
}

} // namespace test_support
