// PTY containment: the launcher as a real process (a child of the test,
// whose pid and start identity it checks), and the daemon side's gates,
// stamp and release on real files and processes.
#include "containment/pty_launch.h"

#include "containment/pty_stamp.h"
#include "platform/fs.h"
#include "support/daemon.h"
#include "support/process_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace pty_launch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::Reaper;
using test_support::read_all;
using test_support::wait_until;

namespace {

// Starts real launcher processes and judges them by the pipes and wait status a Child holds. A
// releasing test keeps one order: pty_containment picks the gate, launcher_args names it, the
// launcher starts, adopt_and_release writes the stamp and then opens the gate, and finish collects
// the exit. FifoFault steers pty_containment to a file gate by making FIFO creation fail. The
// fault hook, its two settings, the working directory and FATAL_SIGNAL_GROUP belong to the whole
// process, so these tests cannot share it in parallel and put back what they change.
const std::string kFailure = "PTY containment launcher failed: ";

// The launcher checks this against its parent's identity, so it fits only launchers that the test
// starts directly. The start identity goes with the pid because a pid alone may later belong to
// another process.
std::string my_identity() {
    return containment::process_start_identity_pid(static_cast<uint32_t>(::getpid())).value();
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process of the executable with its standard streams on pipes, the
// test's environment plus the client token.
struct Child {
    // The three descriptors are the test's ends of the pipes; -1 in the pid means nothing was
    // started.
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;

    // Resetting the descriptor makes a second call harmless. A test may close stdin early to end
    // the child and still call finish.
    void close_in() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    // Reads stdout until `done` holds for what was read (or its end).
    std::string read_out_until(const std::function<bool(const std::string &)> &done) {
        std::string got;
        char buf[4096];
        // The condition sees all text so far, not the last chunk, because a pipe may split the
        // output anywhere. There is no time limit: the loop blocks while the child keeps the pipe
        // open without satisfying the condition.
        while (!done(got)) {
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Closes stdin, reads both outputs to their end and collects the exit.
    struct Ended {
        std::string out, err;
        int status = -1;
    };
    Ended finish() {
        // Stdin goes first, since a child waiting in a shell read ends only at end of file. The
        // outputs are drained before the wait, so a child cannot hang on a full pipe while the
        // test waits for its exit.
        close_in();
        Ended e;
        e.out = read_all(out);
        e.err = read_all(err);
        ::close(out);
        ::close(err);
        // A status that could not be had becomes -1, whose low seven bits are all set, so
        // exited_with answers false for it.
        e.status = Reaper::get().status(pid).value_or(-1);
        return e;
    }
};

Child spawn(const std::string &program, const std::vector<std::string> &args) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's ends out of the child. A child that inherited the write end
    // of its own stdin would never see end of file there. The copies made by dup2 below do not
    // carry the flag, so streams 0 to 2 survive the exec.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env_s;
    // Variables with this prefix are dropped so that the surroundings of the test run cannot
    // change the result. The token is then planted on purpose, for the release test to see that
    // the agent does not get it.
    for (char **e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("VELMAR_")) env_s.push_back(*e);
    env_s.push_back("VELMAR_DORVANE_TOKEN=secret");
    std::vector<char *> env;
    // Pointers are taken only once env_s is complete; a later push_back could move the strings and
    // leave them dangling. The same holds for argv_s below.
    for (auto &s : env_s)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    Child c;
    c.pid = Reaper::get().start_guarded(
        [&] {
            pid_t pid = -1;
            // posix_spawn returns an error number rather than setting a pid, so any non-zero
            // result is turned into -1 for the guard.
            return ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env.data()) == 0
                       ? pid
                       : -1;
        },
        nullptr);
    // The child has its own copies by now. The test must close its copies of the child's ends,
    // because a write end left open here would keep read_all from reaching end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    EXPECT_GT(c.pid, 0);
    return c;
}

Child spawn_launcher(const std::vector<std::string> &args) {
    return spawn(test_support::executable_path(), args);
}

// The exit code means something only after a normal exit, so death by a signal never matches,
// whatever the code asked for.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Whether `pid` holds a descriptor on `path`.
bool holds_open(pid_t pid, const std::string &path) {
    std::error_code ec;
    // With the error code, a process that is already gone gives an empty listing and the answer
    // false, which lets wait_until poll this function.
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code rc;
        if (fs::read_symlink(e.path(), rc) == path) return true;
    }
    return false;
}

std::vector<std::string> launch_args(const pty::PtyContainment &c,
                                     const std::vector<std::string> &agent) {
    // The parent named is the test itself, which is right because spawn_launcher makes the
    // launcher its direct child. What follows the dashes is the agent's own argument vector.
    auto args = c.launcher_args(static_cast<uint32_t>(::getpid()));
    args.push_back("--");
    args.insert(args.end(), agent.begin(), agent.end());
    return args;
}

// Makes every FIFO creation fail with the errno in `g_fifo_errno`;
// `g_fifo_plant` first puts a file where the FIFO would go.
int g_fifo_errno = 0;
bool g_fifo_plant = false;
int fifo_fault(platform::fs::FaultPoint point, std::string_view path) {
    // Zero lets the operation go ahead, so stamps and file gates are still written while a
    // FifoFault is in place.
    if (point != platform::fs::FaultPoint::Fifo) return 0;
    if (g_fifo_plant) std::ofstream(std::string(path)) << "planted";
    return g_fifo_errno;
}

struct FifoFault {
    FifoFault(int err, bool plant = false) {
        // Both settings are stored before the hook is installed, so the hook never runs with those
        // of an earlier fault. The destructor can therefore leave them as they are.
        g_fifo_errno = err;
        g_fifo_plant = plant;
        platform::fs::set_fault_hook(fifo_fault);
    }
    ~FifoFault() { platform::fs::set_fault_hook(nullptr); }
};

// A process to adopt: any live process of the test's own.
struct Adoptee {
    Adoptee() : pid(fixture::spawn_tree("sleep 30")) {}
    ~Adoptee() {
        // The fatal signal group is cleared before the process is killed and collected. Afterwards
        // the number may go to another process, which a later fatal signal must not reach.
        containment::clear_fatal_signal_group(pid);
        containment::kill_tree_immediately(pid);
        (void)Reaper::get().status(pid);
    }
    pid_t pid;
};

} // namespace

TEST(PtyLauncher, RefusesBadArgumentVectorsWithItsFailureLine) {
    test_support::TempDir dir("vd-pty-launch");
    const std::string gate = (dir / "gate").string();
    { std::ofstream(gate) << "x"; }
    const std::string pid = std::to_string(::getpid());
    const std::string id = my_identity();
    const std::string bad_args = kFailure + "invalid PTY launcher arguments\n";
    const std::string bad_pid = kFailure + "invalid dorvane parent pid\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    // Builds ten valid arguments, of which each case spoils one. Without the last two, eight are
    // left, or nine entries with the program name, and no agent follows the dashes.
    auto with = [&](std::string p, std::string i, std::string opt = "--dorvane-pty-file-gate",
                    std::string dashes = "--") {
        return std::vector<std::string>{"--pty-launch",
                                        "--dorvane-parent-pid",
                                        p,
                                        "--dorvane-parent-identity",
                                        i,
                                        opt,
                                        gate,
                                        dashes,
                                        "/bin/echo",
                                        "ran"};
    };
    auto short_args = with(pid, id);
    short_args.pop_back();
    short_args.pop_back();
    // The numbers sit at the edges of the parser: 3000000000 fits 32 unsigned bits but not a
    // signed pid, and 4294967298 is 2^32 + 2, which would become pid 2 if it were cut to 32 bits.
    // "+2" does parse, so it gets past the pid check and fails only when compared with the real
    // parent.
    const Case cases[] = {
        {"nine entries", short_args, bad_args},
        {"no dashes", with(pid, id, "--dorvane-pty-file-gate", "-x"), bad_args},
        {"another gate option", with(pid, id, "--dorvane-pty-gates"), bad_args},
        {"pid 1", with("1", id), bad_pid},
        {"pid 0", with("0", id), bad_pid},
        {"pid abc", with("abc", id), bad_pid},
        {"pid past the signed range", with("3000000000", id), bad_pid},
        {"pid past 32 bits", with("4294967298", id), bad_pid},
        {"empty pid", with("", id), bad_pid},
        {"empty identity", with(pid, ""), kFailure + "invalid dorvane parent identity\n"},
        {"another identity", with(pid, "darwin:Thu Jan  1 00:00:00 1970"),
         kFailure + "PTY launcher parent changed\n"},
        {"another parent", with("+2", id), kFailure + "PTY launcher parent changed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn_launcher(c.args);
        const auto ended = child.finish();
        EXPECT_TRUE(exited_with(ended.status, 1));
        EXPECT_EQ(ended.err, c.err);
        EXPECT_EQ(ended.out, "") << "the program never ran";
        EXPECT_EQ(slurp(gate), "x") << "the gate is left alone";
    }
}

// A gate is only ever the daemon's own: a FIFO for the FIFO option, a plain
// file of the launcher's user (never a link) for the file option.
TEST(PtyLauncher, RefusesGatesThatAreNotTheDaemons) {
    test_support::TempDir dir("vd-pty-launch");
    // The file holds the very text of a genuine release, so a refusal can only come from what kind
    // of file the gate is or whose it is, not from its content.
    const std::string plain = (dir / "plain").string();
    { std::ofstream(plain) << "ready\n"; }
    const std::string link = (dir / "link").string();
    fs::create_symlink(plain, link);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string foreign = (dir / "foreign").string();
    { std::ofstream(foreign) << "ready\n"; }
    // Giving a file away needs privilege. Without it the file still belongs to the test's user and
    // would be a valid gate, so the case is added only when the call succeeded.
    const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;
    struct Case {
        const char *name;
        std::string option;
        std::string path;
        std::string err;
    };
    std::vector<Case> cases = {
        {"a plain file as a FIFO gate", "--dorvane-pty-gate", plain,
         kFailure + "PTY release gate is not a FIFO\n"},
        {"a link as a file gate", "--dorvane-pty-file-gate", link,
         kFailure + "PTY release gate is not the daemon's file\n"},
        {"a FIFO as a file gate", "--dorvane-pty-file-gate", fifo,
         kFailure + "PTY release gate is not the daemon's file\n"},
    };
    if (can_chown)
        cases.push_back({"another user's file", "--dorvane-pty-file-gate", foreign,
                         kFailure + "PTY release gate is not the daemon's file\n"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn_launcher({"--pty-launch", "--dorvane-parent-pid",
                                     std::to_string(::getpid()), "--dorvane-parent-identity",
                                     my_identity(), c.option, c.path, "--", "/bin/echo", "ran"});
        const auto ended = child.finish();
        EXPECT_TRUE(exited_with(ended.status, 1));
        EXPECT_EQ(ended.err, c.err);
        EXPECT_EQ(ended.out, "");
        // symlink_status looks at the link itself, so the link case checks that the link was left,
        // not merely its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << "left where it was";
    }
}

TEST(PtyLauncher, ReleasedLauncherBecomesTheAgentWithoutTheToken) {
    test_support::TempDir dir("vd-pty-launch");
    auto built = containment::pty_containment(dir.path(), "/tmp/s.sock");
    ASSERT_TRUE(built) << built.error().text();
    const std::string stamp = (dir / "stamp.json").string();
    // The agent shows its pid, the token, its ignored signals and the stamp
    // it finds, then waits for its stdin to close.
    auto child = spawn_launcher(launch_args(
        *built->containment,
        {"/bin/sh", "-c",
         "echo $$; echo token=${VELMAR_DORVANE_TOKEN-unset}; grep SigIgn /proc/$$/status; "
         "cat \"$0\"; read x; exit 0",
         stamp}));
    // The launcher is held at its gate and nothing has been adopted, so no stamp may exist yet.
    EXPECT_FALSE(fs::exists(stamp));
    const auto adopted = built->containment->adopt_and_release(child.pid);
    ASSERT_TRUE(adopted) << adopted.error().text();
    EXPECT_EQ(*adopted, child.pid);

    // The stamp is a flat object without a final newline, so its only closing brace is the last
    // byte the agent prints before it blocks in read.
    const std::string out =
        child.read_out_until([](const std::string &s) { return s.ends_with("}"); });
    // This has to come before finish: the agent is still waiting on its stdin, and its start
    // identity can be read only while it lives.
    const std::string identity =
        containment::process_start_identity_pid(static_cast<uint32_t>(child.pid)).value();
    EXPECT_EQ(built->proof->identity(), std::make_pair(identity, int32_t(child.pid)));
    const auto ended = child.finish();
    EXPECT_TRUE(exited_with(ended.status, 0)) << ended.err;

    std::istringstream lines(out);
    std::string pid_line, token_line, sigign_line;
    std::getline(lines, pid_line);
    std::getline(lines, token_line);
    std::getline(lines, sigign_line);
    EXPECT_EQ(pid_line, std::to_string(child.pid)) << "the agent keeps the launcher's pid";
    EXPECT_EQ(token_line, "token=unset");
    // No character of the label SigIgn is a lowercase hex digit, so the first match is the start
    // of the mask.
    const auto ignored =
        std::stoull(sigign_line.substr(sigign_line.find_first_of("0123456789abcdef")), nullptr, 16);
    // Signal n is bit n - 1 of the mask; SIGPIPE is 13, so the bit is 0x1000. Ignored signals stay
    // ignored across an exec, so the launcher has to restore the default itself.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE has its default action back";
    // The stamp was there before the agent ran.
    const std::string rest(std::istreambuf_iterator<char>(lines), {});
    EXPECT_EQ(rest, containment::pty_stamp_text({static_cast<uint32_t>(child.pid), identity},
                                                "/tmp/s.sock", std::nullopt));
    containment::clear_fatal_signal_group(child.pid);
}

TEST(PtyLauncher, FileGateReleaseAndTheGateIsGoneAfterwards) {
    test_support::TempDir dir("vd-pty-launch");
    std::optional<containment::PtyContainmentParts> built;
    {
        // The fault is needed only while the containment picks its kind of gate, so it ends with
        // this block and the parts are moved out to outlive it.
        FifoFault fault(EINVAL);
        auto made = containment::pty_containment(dir.path(), "/s");
        ASSERT_TRUE(made) << made.error().text();
        built = std::move(*made);
    }
    const auto args = built->containment->launcher_args(static_cast<uint32_t>(::getpid()));
    ASSERT_EQ(args[5], "--dorvane-pty-file-gate");
    const std::string gate = args[6];
    EXPECT_FALSE(fs::exists(gate)) << "a file gate exists only once released";
    auto child = spawn_launcher(launch_args(*built->containment, {"/bin/echo", "ran"}));
    ASSERT_TRUE(built->containment->adopt_and_release(child.pid));
    const auto ended = child.finish();
    EXPECT_TRUE(exited_with(ended.status, 0)) << ended.err;
    EXPECT_EQ(ended.out, "ran\n");
    EXPECT_FALSE(fs::exists(gate)) << "the launcher takes the gate away";
    containment::clear_fatal_signal_group(child.pid);
}

TEST(PtyLauncher, DestroyingTheContainmentBreaksAWaitingFifoGate) {
    test_support::TempDir dir("vd-pty-launch");
    auto built = containment::pty_containment(dir.path(), "/s");
    ASSERT_TRUE(built);
    const std::string gate = built->containment->launcher_args(1)[6];
    auto child = spawn_launcher(launch_args(*built->containment, {"/bin/echo", "ran"}));
    // The launcher must have the FIFO open before the containment goes. Otherwise the gate could
    // vanish first, and the launcher would fail on opening it instead of on the closed writer.
    ASSERT_TRUE(wait_until([&] { return holds_open(child.pid, gate); }));
    built->containment.reset();
    const auto ended = child.finish();
    EXPECT_TRUE(exited_with(ended.status, 1));
    EXPECT_EQ(ended.err, kFailure + "PTY release gate closed without a release\n");
    EXPECT_EQ(ended.out, "");
    EXPECT_FALSE(fs::exists(gate));
}

// A launcher on a file gate whose parent dies notices within a poll or two
// and never starts the agent.
TEST(PtyLauncher, FileGateLauncherOutlivingItsParentGivesUp) {
    test_support::TempDir dir("vd-pty-launch");
    const std::string gate = (dir / "gate").string();
    const std::string err = (dir / "err").string();
    // The shell stands in for the daemon: $0 is the executable, $1 the gate and $2 the error file.
    // It starts the launcher in the background, prints its pid and stays alive in read until its
    // stdin closes. Nobody ever creates the gate, so only the loss of the parent can end the
    // launcher.
    auto middle =
        spawn("/bin/sh",
              {"-c",
               "id=$(\"$0\" --identity $$) || exit 9; \"$0\" --pty-launch --dorvane-parent-pid $$ "
               "--dorvane-parent-identity \"$id\" --dorvane-pty-file-gate \"$1\" -- /bin/echo ran "
               "2>\"$2\" & echo $!; read x",
               test_support::executable_path(), gate, err});
    const std::string launcher_line =
        middle.read_out_until([](const std::string &s) { return s.ends_with("\n"); });
    const pid_t launcher = std::stoi(launcher_line);
    // Let the launcher pass its first parent check and start polling.
    ASSERT_TRUE(wait_until([&] {
        auto st = platform::proc::read_stat(launcher);
        return st && st->state == 'S';
    }));
    middle.close_in();
    ASSERT_TRUE(Reaper::get().status(middle.pid));
    const auto parent_gone = std::chrono::steady_clock::now();
    // The wait is far longer than the two seconds allowed below, so a slow launcher shows up as a
    // failed time check rather than as a missing status.
    const auto status = Reaper::get().status(launcher, 10s);
    const auto noticed = std::chrono::steady_clock::now() - parent_gone;
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_with(*status, 1));
    EXPECT_LT(noticed, 2s);
    EXPECT_EQ(slurp(err), kFailure + "PTY launcher parent changed\n");
    const auto rest = middle.finish();
    EXPECT_EQ(rest.out, "") << "the agent never ran";
}

TEST(PtyContainment, GateInAnAbsoluteLogDirectoryStampInTheGivenOne) {
    test_support::TempDir dir("vd-pty-containment");
    fs::create_directory(dir / "logs");
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto built = containment::pty_containment("logs", "/s");
    auto again = containment::pty_containment("logs", "/s");
    // The working directory is restored before any ASSERT, since a failing one returns at once and
    // would leave later tests in the temporary directory.
    fs::current_path(cwd);
    ASSERT_TRUE(built) << built.error().text();
    ASSERT_TRUE(again);

    // The pid 77 is passed through as given, while the identity is that of the calling process;
    // the two are not checked against each other here.
    const auto args = built->containment->launcher_args(77);
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"--pty-launch", "--dorvane-parent-pid", "77",
                                        "--dorvane-parent-identity", my_identity()}));
    EXPECT_EQ(args[5], "--dorvane-pty-gate");
    const fs::path gate = args[6];
    EXPECT_EQ(gate.parent_path(), fs::path(dir.path()) / "logs");
    const std::string name = gate.filename().string();
    const std::string prefix = ".pty-release-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    const std::string again_name = fs::path(again->containment->launcher_args(77)[6]).filename();
    // Same pid, a clock and a counter: the counter part goes up by one.
    const auto counter = [](const std::string &n) {
        return std::stoull(n.substr(n.rfind('-') + 1));
    };
    EXPECT_EQ(counter(again_name), counter(name) + 1);
    struct stat st {};
    ASSERT_EQ(::lstat(gate.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(built->containment->launcher_path(), fs::read_symlink("/proc/self/exe").string());

    // The stamp goes to the directory as given, relative to the working
    // directory at the time of the adoption.
    Adoptee agent;
    fs::current_path(dir.path());
    const auto adopted = built->containment->adopt_and_release(agent.pid);
    fs::current_path(cwd);
    ASSERT_TRUE(adopted) << adopted.error().text();
    EXPECT_TRUE(fs::exists(dir / "logs" / "stamp.json"));
    EXPECT_EQ(containment::FATAL_SIGNAL_GROUP.load(), agent.pid);
    EXPECT_EQ(built->proof->identity()->second, agent.pid);

    built->containment.reset();
    EXPECT_FALSE(fs::exists(gate)) << "the gate goes with the containment";
}

TEST(PtyContainment, FileSystemsThatRefuseFifos) {
    test_support::TempDir dir("vd-pty-containment");
    {
        // EPERM alone leads to a file gate, as the loop below shows. With a file already at the
        // path it must be reported as an existing gate instead.
        FifoFault fault(EPERM, /*plant=*/true);
        const auto built = containment::pty_containment(dir.path(), "/s");
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind(), error::Kind::AlreadyExists);
        EXPECT_EQ(built.error().text(), "PTY release gate already exists");
    }
    {
        // EACCES is not among the errors that mean FIFOs are unsupported, so it comes back to the
        // caller and no file gate is tried.
        FifoFault fault(EACCES);
        const auto built = containment::pty_containment(dir.path(), "/s");
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().os_errno(), EACCES);
    }
    for (const int refused : {EPERM, EINVAL, ENOTSUP, ENOSYS}) {
        SCOPED_TRACE(refused);
        FifoFault fault(refused);
        const auto built = containment::pty_containment(dir.path(), "/s");
        ASSERT_TRUE(built);
        EXPECT_EQ(built->containment->launcher_args(1)[5], "--dorvane-pty-file-gate");
    }
}

TEST(PtyContainment, ReleasesAFileGateAsASyncedFile) {
    test_support::TempDir dir("vd-pty-containment");
    FifoFault fault(EPERM);
    auto built = containment::pty_containment(dir.path(), "/s");
    ASSERT_TRUE(built);
    const std::string gate = built->containment->launcher_args(1)[6];
    Adoptee agent;
    ASSERT_TRUE(built->containment->adopt_and_release(agent.pid));
    // The adopted process is a plain sleep, not a launcher, so nothing takes the gate away before
    // it is inspected.
    EXPECT_EQ(slurp(gate), "ready\n");
    struct stat st {};
    ASSERT_EQ(::stat(gate.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PtyContainment, AFailedReleaseTakesItsStampBack) {
    test_support::TempDir dir("vd-pty-containment");
    FifoFault fault(EPERM);
    auto built = containment::pty_containment(dir.path(), "/s");
    ASSERT_TRUE(built);
    // Something already stands where the release would create the gate.
    { std::ofstream(built->containment->launcher_args(1)[6]) << "x"; }
    Adoptee agent;
    const auto adopted = built->containment->adopt_and_release(agent.pid);
    ASSERT_FALSE(adopted);
    // The release creates its file exclusively, so an existing one is an error and is not
    // overwritten. The stamp is written before the gate opens, which is why a failure here has to
    // remove it again.
    EXPECT_EQ(adopted.error().os_errno(), EEXIST);
    EXPECT_FALSE(fs::exists(dir / "stamp.json"));
    EXPECT_FALSE(built->proof->identity());
}

TEST(PtyContainment, NoReleaseWithoutTheAgentsIdentity) {
    test_support::TempDir dir("vd-pty-containment");
    auto built = containment::pty_containment(dir.path(), "/s");
    ASSERT_TRUE(built);
    const pid_t gone = fixture::spawn_tree("exit 0");
    // Once collected, the pid has no process behind it, so no start identity can be read and the
    // adoption must stop before stamp and gate.
    ASSERT_TRUE(Reaper::get().status(gone));
    const auto adopted = built->containment->adopt_and_release(gone);
    ASSERT_FALSE(adopted);
    EXPECT_FALSE(fs::exists(dir / "stamp.json"));
    EXPECT_FALSE(built->proof->identity());
    // Nothing was written to the FIFO.
    platform::fs::Fd fd(
        ::open(built->containment->launcher_args(1)[6].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char byte;
    // An empty FIFO gives -1 with EAGAIN only while some writer has it open; with none, read would
    // return 0. So the containment still holds its end and has sent nothing.
    EXPECT_EQ(::read(fd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

} // namespace pty_launch_test
