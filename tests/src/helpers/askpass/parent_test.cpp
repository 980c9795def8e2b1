// Recognising an ssh parent from the program it runs.
#include "helpers/askpass/parent.h"
#include "support/daemon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace parent_test {

namespace {

namespace fs = std::filesystem;

// Runs `program` (a copy of the shell) until killed. The shell stops itself
// with its own builtin rather than starting `sleep`: a forked child would
// still be running the copy between its fork and its exec, so the next case
// could not overwrite the file, and an orphaned sleeper would hold the test's
// output open long after the test.
pid_t start_sleeper(const std::string &program) {
    std::string arg0 = program, c = "-c", cmd = "kill -STOP $$";
    char *argv[] = {arg0.data(), c.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
}

} // namespace

TEST(ParentNameIsSsh, ByTheLastComponentOfTheProgramPath) {
    test_support::TempDir dir("vd-parent");
    struct Case {
        const char *file;
        bool deleted;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {"ssh", false, true},
        // A program removed since it started keeps its name.
        {"ssh", true, true},
        {"ssh-agent", false, false},
        {"xssh", false, false},
        {"SSH", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.deleted ? " (deleted)" : ""));
        const std::string path = dir.path() + "/" + c.file;
        fs::copy_file("/bin/sh", path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all);
        const pid_t pid = start_sleeper(path);
        ASSERT_GT(pid, 0);
        if (c.deleted) fs::remove(path);
        EXPECT_EQ(askpass::platform::parent_name_is_ssh(pid), c.want);
        stop(pid);
    }
    EXPECT_EQ(askpass::platform::parent_name_is_ssh(::getpid()), std::optional<bool>(false));
    // A process that is gone gives no answer.
    const pid_t gone = start_sleeper("/bin/sh");
    stop(gone);
    EXPECT_EQ(askpass::platform::parent_name_is_ssh(gone), std::nullopt);
}

TEST(ParentWatch, LeavesAParentThatIsNotOursAlone) {
    // Not our parent (and below 2): nothing is printed, nothing signalled.
    testing::internal::CaptureStderr();
    askpass::platform::ParentWatch(1).end(true);
    askpass::platform::ParentWatch(::getpid()).end(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Our real parent is not ssh: it is left running, and says so.
    testing::internal::CaptureStderr();
    askpass::platform::ParentWatch().end(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "askpass: the parent is not ssh, so it is left running\n");
}

} // namespace parent_test
