// The --identity and --reap roles, run in a separate process (this test
// program started again with VD_ROLE_STAND naming the role) so that their
// standard streams and exit status can be observed.
#include "containment/identity_tool.h"

#include "containment/containment.h"
#include "support/own_pid_namespace.h"
#include "support/process_fixture.h"

#include <gtest/gtest.h>

namespace identity_tool_test {

namespace {

using fixture::Reaper;

// Links the two halves of the harness: run_program puts this entry in a child's environment, and
// g_role_checked reads it when that child starts. Its value picks the role: "reap", "identity" or
// "identity-closed".
constexpr const char *kRoleVariable = "VD_ROLE_STAND";

// Runs before the test framework when this program stands in for a role:
// the role's arguments are this program's own.
const bool g_role_checked = [] {
    // Without the entry the initializer returns and the tests run as usual. With it the lambda
    // ends in _exit, so main is never reached and no test framework output mixes with the role's.
    const char *role = std::getenv(kRoleVariable);
    if (!role) return true;
    // A static initializer is handed no argc or argv, so the arguments are read back from the
    // kernel's record of this process.
    auto raw = platform::proc::read_cmdline(::getpid(), 1 << 20);
    std::vector<std::string> args;
    if (raw) {
        size_t pos = 0;
        while (pos < raw->size()) {
            // Cutting at each NUL keeps empty arguments, which the {""} usage case needs. The
            // three bytes "t", NUL, NUL give "t" and "": the last NUL moves pos to 3, the size,
            // and adds nothing more.
            size_t end = raw->find('\0', pos);
            if (end == std::string::npos) end = raw->size();
            args.emplace_back(raw->substr(pos, end - pos));
            pos = end + 1;
        }
    }
    if (!args.empty()) args.erase(args.begin()); // the program itself
    std::string_view r(role);
    // With descriptor 1 closed, the role's own write is what fails; the parent's pipe is set up as
    // for any other run.
    if (r == "identity-closed") ::close(1);
    ::_exit(r == "reap" ? identity_tool::run_reap(args) : identity_tool::run_identity(args));
}();

// A status of -1 means the program did not start or did not exit by itself, so it matches none of
// the exit codes the tests expect.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Callers leave out the program name, which is inserted here as argv[0]. The arguments are taken
// by value because posix_spawn wants pointers to mutable strings.
Outcome run_program(const char *path, std::vector<std::string> args,
                    const std::optional<std::string> &role) {
    int out[2], err[2];
    // The dup2 actions yield descriptors 1 and 2 without the close-on-exec flag, so the child
    // keeps just those. A copy of a write end leaking into some other process would hold off the
    // end of file awaited below.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    args.insert(args.begin(), path);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    if (role) env.push_back(std::string(kRoleVariable) + "=" + *role);
    pid_t pid = Reaper::get().start_guarded(
        [&] {
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            posix_spawn_file_actions_adddup2(&fa, err[1], 2);
            std::vector<char *> argv, envp;
            // The pointers lead into args and env, so neither may change until posix_spawn has
            // returned.
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto &e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            pid_t p = -1;
            // posix_spawn returns an error number and may leave p unspecified on failure; -1 is
            // what the pid > 0 check below relies on.
            if (posix_spawn(&p, path, &fa, nullptr, argv.data(), envp.data()) != 0) p = -1;
            posix_spawn_file_actions_destroy(&fa);
            return p;
        },
        nullptr);
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    // The parent's write ends have to be closed by now, or this read would never see the end. The
    // status is asked for only after the reads, since a child blocked on a full pipe could not
    // exit.
    o.out = fixture::read_all(out[0]);
    o.err = fixture::read_all(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    auto st = pid > 0 ? Reaper::get().status(pid) : std::nullopt;
    if (st && WIFEXITED(*st)) o.status = WEXITSTATUS(*st);
    return o;
}

Outcome identity(std::vector<std::string> args, bool close_stdout = false) {
    return run_program("/proc/self/exe", std::move(args),
                       close_stdout ? "identity-closed" : "identity");
}
Outcome reap(std::vector<std::string> args) {
    return run_program("/proc/self/exe", std::move(args), "reap");
}

const std::string kIdentityUsage = "usage: velmar-dorvane --identity <pid>\n";
const std::string kReapUsage = "usage: velmar-dorvane --reap <pid> --start-identity <identity>\n";

// The number of a process that has ended and been collected. It is free
// for any program's next process, and a role takes a while to start (whole
// seconds under a sanitizer): on a busy machine it may be asked about once
// another process has it. So a test asks about it in a pid namespace of its
// own, where no other program takes it.
pid_t ended_pid() {
    pid_t pid = fixture::spawn_tree("exit 0");
    // Collecting the status frees the number; until then the ended process would remain as a
    // zombie with its /proc entry.
    EXPECT_TRUE(Reaper::get().status(pid));
    return pid;
}

TEST(IdentityRole, UsageErrors) {
    // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. A lone "+" is refused,
    // though a plus before digits is accepted.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"abc"}, {"-5"}, {"4294967296"}, {""}, {"+"}, {"1x"}, {"++1"}, {" 1"},
    };
    for (const auto &args : cases) {
        Outcome o = identity(args);
        EXPECT_EQ(o.status, 1) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(o.err, kIdentityUsage);
        EXPECT_EQ(o.out, "");
    }
}

TEST(IdentityRole, PrintsTheIdentityOfALiveProcess) {
    const fixture::HeldTree tree = fixture::spawn_held_tree("sleep 100; :");
    const pid_t pid = tree.pid;
    // The expected text comes from the library call, so the test pins that the role prints that
    // value and a newline, not what form the value has.
    const std::string expect = *containment::process_start_identity_pid(pid) + "\n";
    for (const std::vector<std::string> &args : {std::vector<std::string>{std::to_string(pid)},
                                                 {"+" + std::to_string(pid)},
                                                 {std::to_string(pid), "ignored", "--too"}}) {
        Outcome o = identity(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, expect);
        EXPECT_EQ(o.err, "");
    }
    tree.group.signal(SIGKILL);
}

TEST(IdentityRole, ReportsPidsThatAreNotRunning) {
    const test_support::OwnNamespaceRun run = test_support::in_own_pid_namespace();
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    pid_t pid = ended_pid();
    Outcome o = identity({std::to_string(pid)});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "pid " + std::to_string(pid) +
                         " is not a running process: No such file or directory (os error 2)\n");
    EXPECT_EQ(o.out, "");

    // The largest number that still passes the usage check. It gets the general failure status 1,
    // not the 3 that marks a process that is gone.
    o = identity({"4294967295"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "cannot read the start identity of pid 4294967295: No such process (os "
                     "error 3)\n");
}

TEST(IdentityRole, ReportsAnUnwritableStandardOutput) {
    // This program's own pid is certainly alive, so reading the identity succeeds and only the
    // write can fail.
    Outcome o = identity({std::to_string(::getpid())}, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "cannot write the start identity of pid " + std::to_string(::getpid()) +
                         ": Bad file descriptor (os error 9)\n");
}

TEST(ReapRole, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--start-identity"},
        {"5"},
        {"5", "--start-identity"},
        {"5", "6", "--start-identity", "x"},
        {"--bogus", "5", "--start-identity", "x"},
        {"5", "--start-identity", "x", "--bogus"},
        {"abc", "--start-identity", "x"},
        {"-5", "--start-identity", "x"},
        {"4294967296", "--start-identity", "x"},
    };
    for (const auto &args : cases) {
        Outcome o = reap(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, kReapUsage);
    }
}

TEST(ReapRole, RefusesPidsThatNameNoSingleProcess) {
    // All of these parse as numbers but must not reach a kill: 0 would mean the caller's group,
    // 4294967295 becomes -1 as a signed pid, and 2147483648 is the first value past the signed
    // range.
    for (const char *pid : {"0", "1", "+1", "2147483648", "3000000000", "4294967295"}) {
        Outcome o = reap({pid, "--start-identity", "darwin:x"});
        EXPECT_EQ(o.status, 1);
        // The message shows the parsed number, so the expectation steps past the sign: "+1"
        // becomes "1".
        std::string shown = pid[0] == '+' ? pid + 1 : pid;
        EXPECT_EQ(o.err, "refusing to reap pid " + shown + "\n");
    }
}

TEST(ReapRole, RefusesAProcessThatIsNoLongerTheRecordedOne) {
    const test_support::OwnNamespaceRun run = test_support::in_own_pid_namespace();
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    const fixture::HeldTree tree = fixture::spawn_held_tree("sleep 100; :");
    const pid_t pid = tree.pid;
    Outcome o = reap({std::to_string(pid), "--start-identity", "darwin:Thu Jan 1 00:00:00 1970"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "dorvane: refusing to reap pid " + std::to_string(pid) +
                         "; it is no longer the recorded process\n");
    // A killed process keeps its stat entry until collected, so the zombie check is what shows
    // that the refusal left it running.
    auto st = platform::proc::read_stat(pid);
    EXPECT_TRUE(st && !st->zombie());
    tree.group.signal(SIGKILL);

    pid_t gone = ended_pid();
    o = reap({std::to_string(gone), "--start-identity", "darwin:x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "dorvane: refusing to reap pid " + std::to_string(gone) +
                         "; its identity is unreadable: No such file or directory (os error 2)\n");
}

TEST(ReapRole, KillsTheTreeWhileTheIdentityMatches) {
    pid_t pid = fixture::spawn_tree("sleep 100 & sleep 100; :");
    // The three are the shell and its two sleeps; waiting for them ensures the reap meets the
    // whole tree.
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 3; }));
    const std::string id = *containment::process_start_identity_pid(pid);
    // The option may come before the pid, and a later one replaces an earlier.
    Outcome o =
        reap({"--start-identity", "darwin:stale", "--start-identity", id, std::to_string(pid)});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    auto st = Reaper::get().status(pid);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(pid); }));
}

// The same roles reached through the executable's mode dispatch.
Outcome run_executable(std::vector<std::string> args) {
    return run_program(VD_EXECUTABLE, std::move(args), std::nullopt);
}

TEST(IdentityRole, ThroughTheExecutable) {
    const fixture::HeldTree tree = fixture::spawn_held_tree("sleep 100 & sleep 100; :");
    const pid_t pid = tree.pid;
    const std::string id = *containment::process_start_identity_pid(pid);
    Outcome o = run_executable({"--identity", std::to_string(pid)});
    if (o.status == 1 && o.err.find("not built yet") != std::string::npos) {
        // The reap that would normally end this tree is not run on this path.
        tree.group.signal(SIGKILL);
        GTEST_SKIP() << "this executable does not dispatch its roles yet";
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, id + "\n");

    o = run_executable({"--reap", std::to_string(pid), "--start-identity", id});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    auto st = Reaper::get().status(pid);
    EXPECT_TRUE(st && WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
    EXPECT_TRUE(fixture::wait_until([&] { return fixture::group_gone(pid); }));

    // Gone: no identity. Unless its number has gone to another process
    // since (other tests hand numbers on at will), whose identity differs.
    o = run_executable({"--identity", std::to_string(pid)});
    if (o.status == 0) {
        EXPECT_NE(o.out, id + "\n");
    } else {
        EXPECT_EQ(o.status, 3);
    }
}

} // namespace

} // namespace identity_tool_test
