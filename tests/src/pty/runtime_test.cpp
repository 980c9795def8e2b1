// The PTY runtime with real pseudo-terminals, the real launcher (this
// project's executable behind a real containment gate), real agents and the
// null screen model.
//
// Nothing here reaps children behind the runtime's back: the runtime is the
// only reaper of its agent.
#include "pty/runtime.h"

#include "containment/containment.h"
#include "containment/pty_launch.h"
#include "platform/proc.h"
#include "platform/signals.h"
#include "screen_model/live_model.h"
#include "support/daemon.h"
#include "support/helper_process.h"
#include "support/process_group.h"
#include "support/stderr_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace runtime_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::wait_until;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSoon = 30s;

// Shell lines that leave a process in a session of its own holding the
// agent's terminal (never reading it), its pid in the file "stray"; the
// agent goes on once it has left the agent's group.
constexpr std::string_view kStray =
    "setsid sh -c 'echo $$ > stray.new; mv stray.new stray; exec sleep 60' & "
    "while [ ! -s stray ]; do sleep 0.01; done; ";
const std::string kDigest(64, 'd');

// Empty when the file cannot be read. A thread or process of /proc can end
// between the listing and the read, which the stream reports by throwing.
std::string slurp(const fs::path &p) {
    try {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception &) {
        return {};
    }
}

// ---- threads and processes of this test process ----

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/task", ec)) {
        std::string comm = slurp(e.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out.push_back(comm);
    }
    return out;
}

using test_support::threads_named;

bool no_thread_named(std::string_view prefix) { return threads_named(prefix).empty(); }

// Whether the lifetime worker is blocked in poll, that is, waiting for room
// to write input.
bool worker_waits_for_room() {
    return test_support::thread_waits_in_poll(pty::kLifetimeThreadName);
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// What the open descriptors are, for a failure message.
std::string descriptor_list() {
    std::string out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec))
        out +=
            e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
    return out;
}

// Children of this process, zombies included.
std::vector<int32_t> all_children() {
    std::vector<int32_t> out;
    for (int32_t pid : platform::proc::list_pids().value()) {
        auto st = platform::proc::read_stat(pid);
        if (st && st->ppid == ::getpid()) out.push_back(pid);
    }
    return out;
}

char process_state(int32_t pid) {
    auto st = platform::proc::read_stat(pid);
    return st ? st->state : '?';
}

// The field `name` of /proc/<pid>/status.
std::string status_field(int32_t pid, const std::string &name) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
    return {};
}

bool signal_pending(int32_t pid, int sig) {
    const uint64_t bit = uint64_t{1} << (sig - 1);
    for (const char *field : {"SigPnd", "ShdPnd"})
        if (std::stoull(status_field(pid, field), nullptr, 16) & bit) return true;
    return false;
}

std::vector<std::string> cmdline(int32_t pid) {
    const std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < raw.size()) {
        const size_t end = raw.find('\0', at);
        out.push_back(raw.substr(at, end - at));
        at = end == std::string::npos ? raw.size() : end + 1;
    }
    return out;
}

// ---- containments ----

// The real containment with this project's launcher role as the launcher
// (the containment would name the test program otherwise), in the program
// that has only that role: the runtime tests start thousands of launchers.
class ExecutableContainment final : public pty::PtyContainment {
  public:
    ExecutableContainment(std::unique_ptr<pty::PtyContainment> inner,
                          std::function<void(int32_t)> on_adopt)
        : inner_(std::move(inner)), path_(test_support::pty_launcher_path()),
          on_adopt_(std::move(on_adopt)) {}
    const std::string &launcher_path() const override { return path_; }
    std::vector<std::string> launcher_args(uint32_t parent) const override {
        return inner_->launcher_args(parent);
    }
    error::Result<int32_t> adopt_and_release(int32_t pid) override {
        if (on_adopt_) on_adopt_(pid);
        return inner_->adopt_and_release(pid);
    }

  private:
    std::unique_ptr<pty::PtyContainment> inner_;
    std::string path_;
    std::function<void(int32_t)> on_adopt_;
};

// A containment whose "launcher" is any program and whose adoption is
// scripted; it never releases anything.
class ScriptedContainment final : public pty::PtyContainment {
  public:
    ScriptedContainment(std::string path, std::vector<std::string> args,
                        error::Result<int32_t> adopted)
        : path_(std::move(path)), args_(std::move(args)), adopted_(std::move(adopted)) {}
    const std::string &launcher_path() const override { return path_; }
    std::vector<std::string> launcher_args(uint32_t) const override { return args_; }
    error::Result<int32_t> adopt_and_release(int32_t pid) override {
        *adopted_pid = pid;
        *adopted_at = Clock::now();
        return adopted_;
    }
    // These outlive the containment, which the runtime drops with the
    // spawn spec.
    std::shared_ptr<int32_t> adopted_pid = std::make_shared<int32_t>(0);
    std::shared_ptr<Clock::time_point> adopted_at = std::make_shared<Clock::time_point>();

  private:
    std::string path_;
    std::vector<std::string> args_;
    error::Result<int32_t> adopted_;
};

// Whole milliseconds, for a failure message.
template <class Rep, class Period> long long ms(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What the runtime's threads (named "dorvane-") have had of a processor
// so far, by thread id: time on one and time waiting, runnable, for one.
struct Held {
    std::chrono::nanoseconds ran{0};
    std::chrono::nanoseconds waited{0};
};
using RuntimeThreads = std::map<std::string, Held>;

RuntimeThreads runtime_threads() {
    RuntimeThreads out;
    for (const auto &tid : threads_named("dorvane-")) {
        std::ifstream in("/proc/self/task/" + tid + "/schedstat");
        unsigned long long ran = 0, waited = 0;
        if (in >> ran >> waited)
            out[tid] = {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
    }
    return out;
}

// What the threads of `now` had of a processor since `before`.
Held held_since(const RuntimeThreads &before, const RuntimeThreads &now) {
    Held total;
    for (const auto &[tid, times] : now) {
        const auto then = before.find(tid);
        total.ran += times.ran - (then == before.end() ? Held{} : then->second).ran;
        total.waited += times.waited - (then == before.end() ? Held{} : then->second).waited;
    }
    return total;
}

// ---- what the runtime hands the session server ----

struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::string output;
    uint64_t last_seq = 0;
    bool gaps = false;
    std::vector<std::string> order; // "final", "exit"
    std::optional<pty::FinalScreen> final;
    std::optional<pty::PtyExit> exit;
    Clock::time_point exit_at;
    // When set, what the runtime's threads had of a processor at the exit.
    bool sample_threads = false;
    std::map<std::string, Held> threads_at_exit;
    // While set, the sink blocks on output containing it.
    std::string block_on;
    bool released = false;

    template <class Pred> bool wait(Pred pred, std::chrono::milliseconds timeout = kSoon) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    bool wait_output(std::string_view needle, std::chrono::milliseconds timeout = kSoon) {
        return wait([&] { return output.find(needle) != std::string::npos; }, timeout);
    }
    bool wait_exit(std::chrono::milliseconds timeout = kSoon) {
        return wait([&] { return exit.has_value(); }, timeout);
    }
    std::string text() {
        std::scoped_lock lock(mu);
        return output;
    }
    void release() {
        std::scoped_lock lock(mu);
        released = true;
        cv.notify_all();
    }
};

// For a wait that came in vain: what the runtime and its sinks were told,
// what the agent and its group show, and where every thread of this
// process waits.
std::string runtime_state(pty::PtyRuntime &rt, Events &ev) {
    std::ostringstream out;
    const auto st = rt.status();
    out << "the runtime: " << (st && !st->running ? "exited" : "running") << ", agent "
        << (rt.controller()->reaped() ? "collected" : "not collected") << ", output hwm "
        << (st ? st->output_hwm : 0) << "\n";
    // The output sink may be the one that is stuck, holding the lock.
    std::unique_lock lock(ev.mu, std::defer_lock);
    if (wait_until([&] { return lock.try_lock(); }, 1s)) {
        out << "the sinks: " << ev.output.size() << " bytes of output through " << ev.last_seq
            << ", told of";
        for (const auto &told : ev.order)
            out << " " << told;
        out << (ev.order.empty() ? " nothing" : "") << "\n";
        lock.unlock();
    } else {
        out << "the sinks: their lock is held\n";
    }
    out << "the agent:\n"
        << test_support::process_report(rt.agent_pid()) << "this process's threads:\n"
        << test_support::thread_waits();
    return out.str();
}

// Waits for the exit; one that does not come explains itself.
::testing::AssertionResult exit_delivered(pty::PtyRuntime &rt, Events &ev) {
    if (ev.wait_exit()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no exit delivered within " << kSoon.count() << " s\n"
                                         << runtime_state(rt, ev);
}

pty::OutputSink sink_of(const std::shared_ptr<Events> &ev) {
    return [ev](pty::PtyOutput out) -> error::Status {
        std::unique_lock lock(ev->mu);
        if (out.seq != ev->last_seq + 1) ev->gaps = true;
        ev->last_seq = out.seq;
        ev->output += out.bytes;
        ev->cv.notify_all();
        if (!ev->block_on.empty() && ev->output.find(ev->block_on) != std::string::npos)
            ev->cv.wait(lock, [&] { return ev->released; });
        return {};
    };
}

pty::PtyExitSink exit_sink_of(const std::shared_ptr<Events> &ev) {
    pty::PtyExitSink sink;
    sink.final_screen = [ev](pty::FinalScreen f) {
        std::scoped_lock lock(ev->mu);
        ev->order.push_back("final");
        ev->final = std::move(f);
        ev->cv.notify_all();
    };
    sink.exited = [ev](pty::PtyExit e) {
        std::scoped_lock lock(ev->mu);
        ev->order.push_back("exit");
        ev->exit = std::move(e);
        ev->exit_at = Clock::now();
        if (ev->sample_threads) ev->threads_at_exit = runtime_threads();
        ev->cv.notify_all();
    };
    return sink;
}

struct Options {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
    pty::PtySize size{24, 80, 0, 0};
    bool hangup_on_stop = false;
    std::string cwd; // the temporary directory when empty
    std::function<void(int32_t)> on_adopt;
    std::string block_on;
};

// One agent under a runtime.
struct Agent {
    test_support::TempDir dir{"vd-pty-rt"};
    std::shared_ptr<Events> ev = std::make_shared<Events>();
    std::optional<pty::OrderedPtyAnnouncements> announcements;
    std::unique_ptr<pty::PtyRuntime> rt;

    error::Status start(std::vector<std::string> argv, Options opts = {}) {
        auto parts = containment::pty_containment(dir.path(), (dir / "s.sock").string());
        if (!parts) return parts.error();
        pty::PtySpawnSpec spec;
        spec.argv = std::move(argv);
        spec.cwd = opts.cwd.empty() ? dir.path() : opts.cwd;
        spec.containment = std::make_unique<ExecutableContainment>(std::move(parts->containment),
                                                                   std::move(opts.on_adopt));
        spec.env = std::move(opts.env);
        spec.size = opts.size;
        spec.hangup_on_stop = opts.hangup_on_stop;
        ev->block_on = opts.block_on;
        auto ch = pty::ordered_pty_announcements();
        announcements.emplace(std::move(ch.announcements));
        auto started = pty::PtyRuntime::start(std::move(spec), sink_of(ev), exit_sink_of(ev),
                                              std::move(ch.announcer));
        if (!started) return started.error();
        rt = std::move(*started);
        return {};
    }

    // An agent that is /bin/sh running `script` (its $0 is "sh").
    error::Status sh(const std::string &script, Options opts = {}) {
        return start({"/bin/sh", "-c", script, "sh"}, std::move(opts));
    }

    ::testing::AssertionResult exited() { return exit_delivered(*rt, *ev); }
    std::string state() { return runtime_state(*rt, *ev); }

    pty::ActionReply input(std::string bytes) {
        auto pending = rt->submit_input(std::move(bytes));
        if (!pending) return pending.error();
        return pending->wait(kSoon);
    }
    pty::ActionReply resize(uint16_t rows, uint16_t cols) {
        auto pending = rt->submit_resize({rows, cols, 0, 0});
        if (!pending) return pending.error();
        return pending->wait(kSoon);
    }
    // The announced result of the ordered action (producer, seq).
    std::optional<pty::OrderedPtyResult> announced(const std::string &producer, uint64_t seq) {
        const auto deadline = Clock::now() + kSoon;
        while (Clock::now() < deadline) {
            auto got = announcements->recv_timeout(100ms);
            if (got.status == queue::RecvStatus::Received && got.value->producer == producer &&
                got.value->seq == seq)
                return got.value;
        }
        return std::nullopt;
    }
};

uint64_t seq_of(const pty::ActionReply &r) {
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : 0;
}

void expect_error(const pty::ActionReply &r, error::Kind kind, std::string_view text) {
    ASSERT_FALSE(r) << "got " << *r;
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().text(), text);
}

// ---- a child process for start-up conditions a test process cannot have ----

constexpr const char *kHelperVar = "VD_PTY_RUNTIME_HELPER";

// Runs this test program's `Helper.*` test named by `mode` in a child whose
// SIGCHLD disposition is ignored, as a careless parent would leave it.
// Returns the child's exit status and output.
std::pair<int, std::string> run_helper(const std::string &mode) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::signal(SIGCHLD, SIG_IGN);
        ::setenv(kHelperVar, mode.c_str(), 1);
        const std::string exe = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=Helper.ChildSignalIgnoredAtStart";
        ::execl(exe.c_str(), exe.c_str(), filter.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text = test_support::read_all(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, text};
}

} // namespace

// ---- start ----------------------------------------------------------------

TEST(PtyRuntime, StartRefusesABadSpecInOrderWithoutStartingAnything) {
    test_support::TempDir dir("vd-pty-rt");
    const std::string exe = test_support::executable_path();
    const std::string plain = (dir / "plain").string();
    { std::ofstream(plain) << "#!/bin/sh\n"; }
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char *name;
        pty::PtySize size;
        std::vector<std::string> argv;
        std::string launcher;
        std::string cwd;
        error::Kind kind;
        std::string text;
    };
    const std::vector<std::string> argv{"/bin/true"};
    const pty::PtySize ok{24, 80, 0, 0};
    const Case cases[] = {
        {"zero columns before an empty argv",
         {24, 0, 0, 0},
         {},
         "relative",
         "/nonexistent",
         error::Kind::InvalidInput,
         "PTY rows and columns must be nonzero"},
        {"zero rows",
         {0, 80, 0, 0},
         argv,
         exe,
         dir.path(),
         error::Kind::InvalidInput,
         "PTY rows and columns must be nonzero"},
        {"empty argv before the launcher",
         ok,
         {},
         "relative",
         dir.path(),
         error::Kind::InvalidInput,
         "PTY argv is empty"},
        {"relative launcher", ok, argv, "velmar-dorvane", "/nonexistent", error::Kind::InvalidInput,
         "PTY containment launcher path must be absolute"},
        {"missing launcher", ok, argv, (dir / "missing").string(), dir.path(),
         error::Kind::NotFound, "No such file or directory (os error 2)"},
        {"launcher is a directory", ok, argv, dir.path(), "/nonexistent", error::Kind::InvalidInput,
         "PTY containment launcher is not a file"},
        {"launcher without an execute bit", ok, argv, plain, "/nonexistent",
         error::Kind::PermissionDenied, "PTY containment launcher is not executable"},
        {"missing cwd", ok, argv, exe, (dir / "gone").string(), error::Kind::NotFound,
         "No such file or directory (os error 2)"},
        {"cwd is a file", ok, argv, exe, plain, error::Kind::InvalidInput,
         "PTY cwd is not a directory"},
    };
    const auto children_before = all_children().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto containment = std::make_unique<ScriptedContainment>(
            c.launcher, std::vector<std::string>{}, error::Result<int32_t>(1234));
        auto adopted_pid = containment->adopted_pid;
        pty::PtySpawnSpec spec;
        spec.argv = c.argv;
        spec.cwd = c.cwd;
        spec.containment = std::move(containment);
        spec.size = c.size;
        auto ann = pty::ordered_pty_announcements();
        auto rt = pty::PtyRuntime::start(std::move(spec), {}, {}, std::move(ann.announcer));
        ASSERT_FALSE(rt);
        EXPECT_EQ(rt.error().kind(), c.kind);
        EXPECT_EQ(rt.error().text(), c.text);
        EXPECT_EQ(*adopted_pid, 0);
        EXPECT_TRUE(no_thread_named(pty::kLifetimeThreadName));
        EXPECT_EQ(all_children().size(), children_before);
    }
}

// The launcher obeys SIGTERM, so it is collected as soon as it ends. Its
// SIGTERM comes after its adoption, so a start that waits the stop's grace
// out returns a grace or more after the adoption, whatever the machine did;
// one that sees the end returns after a look or two at the group. Those
// looks, beside thousands of processes and under the sanitizers on a loaded
// machine, have taken over a second: a round that reaches the grace while
// this process's threads were on a processor, or waiting for one, for all
// but half a grace of it cannot tell the two apart (a start that slept
// through the grace would have slept longer), and is run again.
TEST(PtyRuntime, AFailedAdoptionTerminatesAndCollectsTheLauncher) {
    struct Case {
        const char *name;
        error::Result<int32_t> adopted;
        error::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"the containment fails",
         error::make(error::Kind::AlreadyExists, "PTY release gate already exists"),
         error::Kind::AlreadyExists, "PTY release gate already exists"},
        {"the containment names pid 0", 0, error::Kind::InvalidData,
         "PTY containment returned an invalid agent pid"},
    };
    test_support::TempDir dir("vd-pty-rt");
    // The handle on /proc that the process keeps once it has looked at a
    // process (a stop looks at what is left of the launcher's group) is
    // not the runtime's.
    ASSERT_TRUE(platform::proc::read_stat(::getpid()));
    std::string unjudged;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string rounds;
        bool judged = false;
        for (int round = 0; round < 5 && !judged; ++round) {
            const size_t fds = open_descriptors();
            const std::string before = descriptor_list();
            // A "launcher" that would wait for its release for a minute.
            auto containment = std::make_unique<ScriptedContainment>(
                "/bin/sh", std::vector<std::string>{"-c", "exec sleep 60"}, c.adopted);
            auto adopted_pid = containment->adopted_pid;
            auto adopted_at = containment->adopted_at;
            pty::PtySpawnSpec spec;
            spec.argv = {"/bin/true"};
            spec.cwd = dir.path();
            spec.containment = std::move(containment);
            spec.size = {24, 80, 0, 0};
            auto ann = pty::ordered_pty_announcements();
            std::optional<test_support::ProcessorUse> use(std::in_place);
            const auto t0 = Clock::now();
            auto rt = pty::PtyRuntime::start(
                std::move(spec), [](pty::PtyOutput) -> error::Status { return {}; }, {},
                std::move(ann.announcer));
            const auto returned = Clock::now();
            const auto busy = use->taken();
            use.reset();
            ASSERT_FALSE(rt);
            EXPECT_EQ(rt.error().kind(), c.kind);
            EXPECT_EQ(rt.error().text(), c.text);
            ASSERT_GT(*adopted_pid, 1);
            // Collected, not just killed: no zombie is left, and the number
            // names no child of this process. Asked of this process's children
            // alone: the free number may be another program's already.
            siginfo_t info{};
            const int waited = ::waitid(P_PID, static_cast<id_t>(*adopted_pid), &info,
                                        WEXITED | WNOHANG | WNOWAIT);
            const int waited_errno = errno;
            EXPECT_EQ(waited, -1);
            EXPECT_EQ(waited_errno, ECHILD);
            const auto took = returned - *adopted_at;
            rounds += " returned " + std::to_string(ms(took)) + " ms after the adoption, of " +
                      std::to_string(ms(returned - t0)) + " ms the threads had " +
                      std::to_string(ms(busy)) + " ms of a processor or waited for one;";
            if (took < containment::kKillGrace) {
                judged = true;
            } else if (returned - t0 - busy >= containment::kKillGrace / 2) {
                ADD_FAILURE() << "a launcher that obeys SIGTERM is not given its grace:" << rounds;
                judged = true;
            }
            EXPECT_TRUE(no_thread_named(pty::kLifetimeThreadName));
            EXPECT_TRUE(no_thread_named(pty::kPumpThreadName));
            // A descriptor left open stays open; one that a thread of this
            // process holds for a moment (the runtime's own are all closed by
            // now) is not the runtime's.
            EXPECT_TRUE(wait_until([&] { return open_descriptors() == fds; }))
                << open_descriptors() << " descriptors, " << fds << " before:\n"
                << before << "now:\n"
                << descriptor_list();
        }
        if (!judged) unjudged += std::string(" ") + c.name + ":" + rounds;
    }
    if (!unjudged.empty())
        GTEST_SKIP() << "the machine kept this process's threads busy through the grace in every "
                        "round;"
                     << unjudged;
}

TEST(PtyRuntime, TheLauncherGetsExactlyTheCommandLineAndEnvironmentOfTheSpec) {
    // Set only in the daemon: the agent must not see it.
    ::setenv("VD_ONLY_IN_THE_DAEMON", "1", 1);
    Agent a;
    std::vector<std::string> launched;
    Options opts;
    opts.env = {{"ZED", "last"},     {"PATH", "/usr/bin:/bin"},
                {"MIDDLE", "a b=c"}, {"ALPHA", "first"},
                {"EMPTY", ""},       {"B_2", "x"}};
    opts.on_adopt = [&](int32_t pid) {
        // The spawn returns while the new image may still be setting up its
        // arguments; the launcher then waits for its release.
        wait_until([&] { return !(launched = cmdline(pid)).empty(); });
    };
    const std::vector<std::string> argv{"/usr/bin/env"};
    ASSERT_TRUE(a.start(argv, opts));
    ASSERT_TRUE(a.exited());
    ::unsetenv("VD_ONLY_IN_THE_DAEMON");

    std::vector<std::string> expected_cmd{test_support::pty_launcher_path()};
    for (const auto &arg : containment::pty_containment(a.dir.path(), "s")
                               .value()
                               .containment->launcher_args(static_cast<uint32_t>(::getpid()))) {
        expected_cmd.push_back(arg);
    }
    expected_cmd.push_back("--");
    expected_cmd.insert(expected_cmd.end(), argv.begin(), argv.end());
    ASSERT_EQ(launched.size(), expected_cmd.size());
    // The gate path differs between two containments; everything else is equal.
    for (size_t i = 0; i < launched.size(); ++i)
        if (i != 7) {
            EXPECT_EQ(launched[i], expected_cmd[i]) << "argument " << i;
        }

    EXPECT_EQ(
        a.ev->text(),
        "ALPHA=first\r\nB_2=x\r\nEMPTY=\r\nMIDDLE=a b=c\r\nPATH=/usr/bin:/bin\r\nZED=last\r\n");
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{0, std::nullopt}));
    EXPECT_TRUE(a.rt->stop());
}

TEST(PtyRuntime, TheAgentLeadsASessionOnTheTerminalWithOnlyItsStandardDescriptors) {
    Agent a;
    test_support::TempDir cwd("vd-pty-cwd");
    Options opts;
    opts.cwd = cwd.path();
    ASSERT_TRUE(a.start({"/bin/sleep", "60"}, opts));
    const int32_t pid = a.rt->agent_pid();
    EXPECT_EQ(pid, a.rt->controller()->pid());
    ASSERT_TRUE(wait_until([&] {
        return cmdline(pid) == std::vector<std::string>{"/bin/sleep", "60"};
    }));

    // Right after the exec the program's own start-up (the loader, the
    // locale) holds descriptors of its own for a moment: wait for those to
    // close. One inherited from the daemon never does.
    std::set<std::string> fds;
    std::set<std::string> targets;
    wait_until([&] {
        fds.clear();
        targets.clear();
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            fds.insert(e.path().filename().string());
            targets.insert(fs::read_symlink(e.path(), ec).string());
        }
        return fds == std::set<std::string>{"0", "1", "2"};
    });
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_TRUE(targets.begin()->starts_with("/dev/pts/")) << *targets.begin();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(cwd.path()));

    // Fields after the command name: state ppid pgrp session tty_nr tpgid.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state;
    long ppid, pgrp, session, tty, tpgid;
    fields >> state >> ppid >> pgrp >> session >> tty >> tpgid;
    EXPECT_EQ(ppid, ::getpid());
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(session, pid);
    EXPECT_NE(tty, 0) << "the slave is its controlling terminal";
    EXPECT_EQ(tpgid, pid);
    EXPECT_EQ(status_field(pid, "SigBlk"), "\t0000000000000000");
    EXPECT_EQ(status_field(pid, "SigIgn"), "\t0000000000000000");
    EXPECT_TRUE(a.rt->stop());
}

// ---- commands ---------------------------------------------------------------

TEST(PtyRuntime, InputsResizesAndOrderedActionsShareOneNumbering) {
    Agent a;
    ASSERT_TRUE(a.sh("while read l; do echo \"[$l]\"; stty size; done"));
    EXPECT_EQ(seq_of(a.input("one\n")), 1u);
    ASSERT_TRUE(a.ev->wait_output("[one]\r\n24 80\r\n"));
    EXPECT_EQ(seq_of(a.resize(30, 100)), 2u);

    auto pending = a.rt->submit_ordered_action("p", 1, kDigest, pty::OrderedInput{"two\n"}, 1);
    EXPECT_EQ(pending.status, proto::PtyActionStatus::Pending);
    auto two = a.announced("p", 1);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->outcome, pty::ActionOutcome::applied(3));
    ASSERT_TRUE(a.ev->wait_output("[two]\r\n30 100\r\n"));

    // A resize to the size in force is numbered, the terminal untouched.
    EXPECT_EQ(seq_of(a.resize(30, 100)), 4u);
    a.rt->submit_ordered_action("p", 2, kDigest, pty::OrderedResize{90, 20}, std::nullopt);
    auto resized = a.announced("p", 2);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->outcome, pty::ActionOutcome::applied(5));
    EXPECT_EQ(seq_of(a.input("three\n")), 6u);
    ASSERT_TRUE(a.ev->wait_output("[three]\r\n20 90\r\n"));

    auto st = a.rt->status();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->running);
    EXPECT_EQ(st->action_hwm, 6u);
    EXPECT_EQ(a.rt->geometry(), (pty::PtySize{20, 90, 0, 0}));
    auto copy = a.rt->retained().copy();
    // Plain input counts after its write, ordered input when accepted.
    EXPECT_EQ(copy.snapshot.input_bytes, 4u + 4u + 6u);
    EXPECT_EQ(two->input_bytes, 8u);
    EXPECT_EQ(copy.snapshot.input_seen_output_seq, 1u);
    EXPECT_FALSE(a.ev->gaps);
    EXPECT_TRUE(a.rt->stop());
}

TEST(PtyRuntime, ASameSizeResizeSendsNoWindowChange) {
    Agent a;
    // The agent stops itself, so a window change stays pending where it can
    // be seen, and reports it once continued.
    ASSERT_TRUE(a.sh("trap 'echo winch' WINCH; echo ready; kill -STOP $$; echo resumed"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    const int32_t pid = a.rt->agent_pid();
    ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }));

    EXPECT_EQ(seq_of(a.resize(24, 80)), 1u);
    EXPECT_FALSE(signal_pending(pid, SIGWINCH));
    EXPECT_EQ(seq_of(a.resize(25, 80)), 2u);
    EXPECT_TRUE(signal_pending(pid, SIGWINCH));
    a.rt->continue_agent();
    ASSERT_TRUE(a.exited());
    const std::string out = a.ev->text();
    EXPECT_NE(out.find("winch\r\nresumed"), std::string::npos) << out;
    // continue_agent after the reap sends nothing (and does not fail).
    a.rt->continue_agent();
    EXPECT_TRUE(a.rt->stop());
}

namespace {

// The model's screen once it has applied every chunk the sink was handed.
std::optional<screen_model::snapshot::ScreenSnapshot> settled_screen(Agent &a) {
    uint64_t hwm = 0;
    {
        std::scoped_lock lock(a.ev->mu);
        hwm = a.ev->last_seq;
    }
    const auto deadline = Clock::now() + kSoon;
    while (Clock::now() < deadline) {
        auto got = a.rt->screen_source().model.ask(screen_model::AskKind::Snapshot, false, 5s);
        if (!got) return std::nullopt;
        auto *snap = std::get_if<screen_model::snapshot::ScreenSnapshot>(&*got);
        if (!snap) return std::nullopt;
        if (snap->through == hwm) return std::move(*snap);
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Refuses the worker's resizes of the terminal while it lives.
struct RefusedResizes {
    RefusedResizes() { pty::refuse_terminal_resize_for_tests(true); }
    ~RefusedResizes() { pty::refuse_terminal_resize_for_tests(false); }
};

} // namespace

// The model follows the terminal: a size the terminal refuses reaches
// neither the model nor the numbering. A model taken to that size and back
// would have lost the alternate screen, which keeps no scrollback.
TEST(PtyRuntime, ASizeTheTerminalRefusesChangesNothingElse) {
    Agent a;
    ASSERT_TRUE(a.sh("stty raw -echo; printf '\\033[?1049h'; "
                     "for i in 1 2 3 4 5 6 7 8; do printf 'row %s\\r\\n' $i; done; "
                     "printf 'drawn'; exec sleep 60"));
    ASSERT_TRUE(a.ev->wait_output("drawn"));
    EXPECT_EQ(seq_of(a.input("x")), 1u);
    auto before = settled_screen(a);
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->alternate);
    ASSERT_NE(before->vt.find("row 1"), std::string::npos) << before->vt;

    {
        RefusedResizes refused;
        auto plain = a.resize(1, 1);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().kind(), error::Kind::Other);
        EXPECT_EQ(plain.error().text(), error::Error::from_errno(ENOTTY).text());
        a.rt->submit_ordered_action("p", 1, kDigest, pty::OrderedResize{1, 1}, std::nullopt);
        auto ordered = a.announced("p", 1);
        ASSERT_TRUE(ordered);
        EXPECT_EQ(ordered->outcome,
                  pty::ActionOutcome::rejected(proto::PtyActionCode::WriteFailed));
    }
    EXPECT_EQ(a.rt->geometry(), (pty::PtySize{24, 80, 0, 0}));
    EXPECT_EQ(a.rt->status()->action_hwm, 1u);
    auto after = settled_screen(a);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->cols, 80u);
    EXPECT_EQ(after->rows, 24u);
    EXPECT_EQ(after->vt, before->vt);

    // Once the terminal takes sizes again, the refused ones took no number.
    EXPECT_EQ(seq_of(a.resize(20, 90)), 2u);
    auto resized = settled_screen(a);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->cols, 90u);
    EXPECT_EQ(resized->rows, 20u);
    EXPECT_TRUE(a.rt->stop());
}

TEST(PtyRuntime, InputIsBoundedPerCommand) {
    Agent a;
    ASSERT_TRUE(a.sh("stty raw -echo; echo ready; exec cat >/dev/null"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    auto over = a.rt->submit_input(std::string(pty::kMaxInputBytes + 1, 'x'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), error::Kind::InvalidInput);
    EXPECT_EQ(over.error().text(), "PTY input exceeds the command limit");
    EXPECT_EQ(seq_of(a.input(std::string(pty::kMaxInputBytes, 'x'))), 1u)
        << "the refused one took no number";
    auto zero = a.rt->submit_resize({0, 80, 0, 0});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "PTY rows and columns must be nonzero");
    EXPECT_EQ(a.rt->retained().copy().snapshot.input_bytes, pty::kMaxInputBytes);
    EXPECT_TRUE(a.rt->stop());
}

namespace {

// Replies of plain actions, waited for in submission order on a thread of
// their own, as the session server's connection threads would.
class ReplyCollector {
  public:
    ReplyCollector()
        : thread_([this] {
              for (;;) {
                  std::optional<pty::PendingPtyAction> next;
                  {
                      std::unique_lock lock(mu_);
                      cv_.wait(lock, [&] { return !queue_.empty() || done_; });
                      if (queue_.empty()) return;
                      next = std::move(queue_.front());
                      queue_.pop_front();
                  }
                  auto reply = next->wait(60s);
                  std::scoped_lock lock(mu_);
                  replies_.push_back(std::move(reply));
                  cv_.notify_all();
              }
          }) {}
    ~ReplyCollector() {
        {
            std::scoped_lock lock(mu_);
            done_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }
    void add(pty::PendingPtyAction p) {
        std::scoped_lock lock(mu_);
        queue_.push_back(std::move(p));
        cv_.notify_all();
    }
    std::vector<pty::ActionReply> wait_for(size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 60s, [&] { return replies_.size() >= n; });
        return replies_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<pty::PendingPtyAction> queue_;
    std::vector<pty::ActionReply> replies_;
    bool done_ = false;
    std::thread thread_;
};

// Submits 64 KiB inputs until the worker waits for room in the terminal;
// returns how many were submitted (the last is the one it is writing).
size_t fill_until_blocked(Agent &a, ReplyCollector &replies) {
    const std::string chunk(pty::kMaxInputBytes, 'x');
    for (size_t n = 1; n < 64; ++n) {
        auto p = a.rt->submit_input(chunk);
        EXPECT_TRUE(p);
        if (!p) return 0;
        replies.add(std::move(*p));
        EXPECT_TRUE(
            wait_until([&] { return worker_waits_for_room() || a.rt->status()->action_hwm == n; }));
        if (worker_waits_for_room()) return n;
    }
    ADD_FAILURE() << "the terminal never filled up";
    return 0;
}

} // namespace

TEST(PtyRuntime, AFullQueueRefusesAtOnceAndEverythingQueuedIsAppliedInOrder) {
    Agent a;
    ASSERT_TRUE(a.sh("stty raw -echo; echo ready; kill -STOP $$; exec cat >/dev/null"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    ASSERT_TRUE(wait_until([&] { return process_state(a.rt->agent_pid()) == 'T'; }));
    ReplyCollector replies;
    const size_t blocked = fill_until_blocked(a, replies);
    ASSERT_GT(blocked, 0u);

    for (size_t i = 0; i < pty::kCommandQueueCapacity; ++i) {
        auto p = a.rt->submit_input("y");
        ASSERT_TRUE(p) << i << ": " << p.error().text();
        replies.add(std::move(*p));
    }
    const auto t0 = Clock::now();
    auto refused = a.rt->submit_input("z");
    EXPECT_LT(Clock::now() - t0, 1s) << "a full queue is reported, not waited on";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::Kind::WouldBlock);
    EXPECT_EQ(refused.error().text(), "PTY command queue is full");

    a.rt->continue_agent();
    const size_t total = blocked + pty::kCommandQueueCapacity;
    auto got = replies.wait_for(total);
    ASSERT_EQ(got.size(), total);
    for (size_t i = 0; i < total; ++i)
        EXPECT_EQ(seq_of(got[i]), i + 1) << "reply " << i;
    EXPECT_TRUE(a.rt->stop());
}

// An ordered input that the agent's exit cuts short was written in part:
// unknown. One of the same producer queued behind it, before that failure,
// is refused as a gap at that sequence and nothing of it is written.
TEST(PtyRuntime, AnOrderedInputCutShortIsUnknownAndTheOneQueuedBehindItAGap) {
    Agent a;
    ASSERT_TRUE(a.sh("stty raw -echo; echo ready; exec sleep 60"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    // An odd length, so that the terminal fills up inside one of them.
    const std::string chunk(pty::kMaxInputBytes - 1, 'x');
    uint64_t cut = 0;
    for (uint64_t seq = 1; seq < pty::kCommandQueueCapacity && !cut; ++seq) {
        auto answer = a.rt->submit_ordered_action("p", seq, kDigest, pty::OrderedInput{chunk}, {});
        ASSERT_EQ(answer.status, proto::PtyActionStatus::Pending);
        ASSERT_TRUE(wait_until(
            [&] { return worker_waits_for_room() || a.rt->status()->action_hwm == seq; }));
        if (worker_waits_for_room()) {
            cut = seq;
        } else {
            auto applied = a.announced("p", seq);
            ASSERT_TRUE(applied);
            EXPECT_EQ(applied->outcome, pty::ActionOutcome::applied(seq));
        }
    }
    ASSERT_NE(cut, 0u) << "the terminal never filled up";
    auto behind = a.rt->submit_ordered_action("p", cut + 1, kDigest, pty::OrderedInput{"y"}, {});
    EXPECT_EQ(behind.status, proto::PtyActionStatus::Pending);

    // Through the agent's leader, held: the runtime collects it once it ends.
    ASSERT_TRUE(test_support::HeldGroup::of_lineage(a.rt->agent_pid()).signal(SIGKILL));
    auto unknown = a.announced("p", cut);
    ASSERT_TRUE(unknown) << a.state();
    EXPECT_EQ(unknown->outcome, pty::ActionOutcome::unknown());
    EXPECT_FALSE(unknown->input_bytes);
    auto gap = a.announced("p", cut + 1);
    ASSERT_TRUE(gap) << a.state();
    EXPECT_EQ(gap->outcome, pty::ActionOutcome::rejected(proto::PtyActionCode::SequenceGap, cut));
    EXPECT_FALSE(gap->input_bytes);
    ASSERT_TRUE(a.exited());
    EXPECT_EQ(a.rt->status()->action_hwm, cut - 1) << "neither took a number";

    // Both outcomes are recorded: a resend gets its own, a later action the
    // gap at the cut.
    const auto resent =
        a.rt->submit_ordered_action("p", cut, kDigest, pty::OrderedInput{chunk}, {});
    EXPECT_EQ(resent.status, proto::PtyActionStatus::Unknown);
    EXPECT_EQ(resent.code, proto::PtyActionCode::PartialWrite);
    for (const uint64_t seq : {cut + 1, cut + 2}) {
        const auto later =
            a.rt->submit_ordered_action("p", seq, kDigest, pty::OrderedInput{"z"}, {});
        EXPECT_EQ(later.status, proto::PtyActionStatus::Rejected) << seq;
        EXPECT_EQ(later.code, proto::PtyActionCode::SequenceGap) << seq;
        EXPECT_EQ(later.expected_seq, cut) << seq;
    }
    EXPECT_TRUE(a.rt->stop());
}

TEST(PtyRuntime, AnAgentThatDiesWhileItsTerminalIsFullDoesNotWedgeTheWorker) {
    // A process outside the agent's group keeps the slave open and never
    // reads it, so the master stays full after the agent is gone.
    Agent a;
    ASSERT_TRUE(a.sh(std::string(kStray) + "stty raw -echo; echo ready; exec sleep 60"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    ReplyCollector replies;
    const size_t blocked = fill_until_blocked(a, replies);
    ASSERT_GT(blocked, 0u);
    const int32_t stray = std::stoi(slurp(a.dir / "stray"));
    // An orphan once the agent ends, which anyone may collect: held now.
    const auto held_stray = test_support::HeldProcess::of_lineage(stray);
    // Larger than the terminal ever takes, so it too must wait for room.
    auto p = a.rt->submit_input(std::string(pty::kMaxInputBytes, 'q'));
    ASSERT_TRUE(p);
    replies.add(std::move(*p));

    EXPECT_TRUE(test_support::HeldGroup::of_lineage(a.rt->agent_pid()).signal(SIGTERM));
    ASSERT_TRUE(a.exited());
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{1, "SIGTERM"}));
    auto got = replies.wait_for(blocked + 1);
    ASSERT_EQ(got.size(), blocked + 1);
    expect_error(got[blocked - 1], error::Kind::BrokenPipe, "PTY process exited");
    expect_error(got[blocked], error::Kind::BrokenPipe, "PTY process exited");

    // After the exit: plain input is refused, an ordered one fails.
    expect_error(a.input("late"), error::Kind::BrokenPipe, "PTY process exited");
    auto ordered = a.rt->submit_ordered_action("p", 1, kDigest, pty::OrderedInput{"x"}, {});
    EXPECT_EQ(ordered.status, proto::PtyActionStatus::Pending);
    auto result = a.announced("p", 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, pty::ActionOutcome::rejected(proto::PtyActionCode::WriteFailed));
    EXPECT_FALSE(result->input_bytes);

    EXPECT_TRUE(wait_until([] { return no_thread_named(pty::kPumpThreadName); }))
        << "the pump is not left behind in a read";
    const auto t0 = Clock::now();
    EXPECT_TRUE(a.rt->stop());
    EXPECT_LT(Clock::now() - t0, 1s);
    (void)held_stray.signal(SIGKILL);
}

TEST(PtyRuntime, StopReturnsWhileTheAgentDoesNotReadAndTheQueueIsFull) {
    Agent a;
    ASSERT_TRUE(a.sh("stty raw -echo; echo ready; exec sleep 60"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    ReplyCollector replies;
    const size_t blocked = fill_until_blocked(a, replies);
    ASSERT_GT(blocked, 0u);
    size_t queued = 0;
    for (;; ++queued) {
        auto p = a.rt->submit_input("y");
        if (!p) break;
        replies.add(std::move(*p));
    }
    EXPECT_EQ(queued, pty::kCommandQueueCapacity);
    EXPECT_TRUE(a.rt->stop());
    auto got = replies.wait_for(blocked + queued);
    ASSERT_EQ(got.size(), blocked + queued);
    expect_error(got[blocked - 1], error::Kind::BrokenPipe, "PTY process exited");
    // What came after is written if the terminal has room, else given up.
    uint64_t last = blocked - 1;
    for (size_t i = blocked; i < got.size(); ++i) {
        if (!got[i]) continue;
        EXPECT_EQ(*got[i], last + 1) << "reply " << i;
        last = *got[i];
    }
    expect_error(a.input("after"), error::Kind::BrokenPipe, "PTY lifetime worker stopped");
    ASSERT_TRUE(a.ev->exit);
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{1, "SIGTERM"}));
}

// ---- the exit -----------------------------------------------------------------

TEST(PtyRuntime, TheExitIsDeliveredOnceAfterTheFinalScreen) {
    struct Case {
        const char *name;
        std::string script;
        pty::PtyExit exit;
    };
    const Case cases[] = {
        {"by code", "echo bye; exit 7", {7, std::nullopt}},
        {"by SIGTERM", "echo bye; kill -TERM $$", {1, "SIGTERM"}},
        {"by SIGKILL", "echo bye; kill -KILL $$", {1, "SIGKILL"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Agent a;
        test_support::StderrCapture err((a.dir / "stderr").string());
        ASSERT_TRUE(a.sh(c.script));
        ASSERT_TRUE(a.exited());
        err.restore();
        {
            std::scoped_lock lock(a.ev->mu);
            EXPECT_EQ(a.ev->order, (std::vector<std::string>{"final", "exit"}));
            EXPECT_EQ(*a.ev->exit, c.exit);
            // The live model captures the last screen; nothing asked for
            // numbered lines.
            ASSERT_TRUE(a.ev->final->screen);
            ASSERT_TRUE(a.ev->final->text);
            EXPECT_NE(a.ev->final->text->text.find("bye"), std::string::npos);
            EXPECT_NE(a.ev->final->screen->repaint.find("bye"), std::string::npos);
            EXPECT_FALSE(a.ev->final->lines);
        }
        EXPECT_EQ(a.rt->exit_status(), c.exit);
        auto st = a.rt->status();
        EXPECT_FALSE(st->running);
        EXPECT_EQ(st->exit_code, c.exit.code);
        EXPECT_EQ(st->signal, c.exit.signal);
        const std::string hwm = std::to_string(a.rt->retained().output_hwm());
        EXPECT_TRUE(std::regex_search(
            err.text(),
            std::regex("dorvane: final screen of output " + hwm +
                       ": screen taken, text taken, lines never numbered in [0-9]+ us\n")))
            << err.text();
        EXPECT_NE(a.ev->text().find("bye"), std::string::npos);

        EXPECT_TRUE(a.rt->stop());
        EXPECT_TRUE(a.rt->stop()) << "a second stop returns at once";
        std::scoped_lock lock(a.ev->mu);
        EXPECT_EQ(a.ev->order.size(), 2u) << "nothing is delivered twice";
    }
}

// A screen model whose thread could not be started costs the screen, never
// the agent: it runs, its output is numbered and retained, input and
// resizes are applied, and the exit arrives within the usual time with no
// final screen.
TEST(PtyRuntime, WithoutAModelThreadTheAgentRunsAndExitsWithoutAFinalScreen) {
    Agent a;
    test_support::StderrCapture err((a.dir / "stderr").string());
    screen_model::refuse_model_thread_for_tests(true);
    const auto started = a.sh("read x; echo \"got $x\"; stty size; exit 6");
    screen_model::refuse_model_thread_for_tests(false);
    ASSERT_TRUE(started);
    EXPECT_EQ(seq_of(a.resize(30, 100)), 1u);
    EXPECT_EQ(seq_of(a.input("a\n")), 2u);
    const auto sent = Clock::now();
    ASSERT_TRUE(a.exited());
    err.restore();
    EXPECT_LT(a.ev->exit_at - sent, 5s);
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{6, std::nullopt}));
    EXPECT_NE(a.ev->text().find("got a\r\n30 100\r\n"), std::string::npos) << a.ev->text();
    EXPECT_GT(a.rt->retained().output_hwm(), 0u);
    {
        std::scoped_lock lock(a.ev->mu);
        EXPECT_EQ(a.ev->order, (std::vector<std::string>{"final", "exit"}));
        EXPECT_FALSE(a.ev->final->screen || a.ev->final->text || a.ev->final->lines);
    }
    const std::string text = err.text();
    EXPECT_NE(text.find("dorvane: screen model thread did not start: "), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("dorvane: final screen of output [0-9]+: screen left out "
                         "\\(Stale\\(Unavailable\\)\\), text left out "
                         "\\(Stale\\(Unavailable\\)\\), lines left out "
                         "\\(Stale\\(Unavailable\\)\\) in [0-9]+ us\n")))
        << text;
    EXPECT_TRUE(a.rt->stop());
}

TEST(PtyRuntime, DroppingTheRuntimeStopsTheAgent) {
    Agent a;
    ASSERT_TRUE(a.sh("echo ready; sleep 60 & wait"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    const int32_t pid = a.rt->agent_pid();
    a.rt.reset();
    EXPECT_TRUE(test_support::group_members(pid).empty());
    ASSERT_TRUE(a.ev->exit);
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{1, "SIGTERM"}));
}

TEST(PtyRuntime, StopHangsUpBeforeTerminatingWhenAsked) {
    for (const bool hangup : {true, false}) {
        SCOPED_TRACE(hangup ? "with hang-up" : "without");
        Agent a;
        Options opts;
        opts.hangup_on_stop = hangup;
        // The shell waits in a read of its terminal, which a trapped signal
        // ends at once: a loop of short sleeps would run its traps only
        // between two of them, and on a loaded machine not within the
        // stop's grace.
        ASSERT_TRUE(a.sh("trap 'echo HUP >> log' HUP; trap 'echo TERM >> log; exit 0' TERM; "
                         "echo ready; while :; do read x; done",
                         opts));
        ASSERT_TRUE(a.ev->wait_output("ready"));
        EXPECT_TRUE(a.rt->stop());
        EXPECT_EQ(slurp(a.dir / "log"), hangup ? "HUP\nTERM\n" : "TERM\n");
        EXPECT_EQ(*a.ev->exit, (pty::PtyExit{0, std::nullopt}));
    }
}

namespace {

// How many times thread `tid` of this process had been given a processor,
// when it is seen asleep in a timed sleep: one sleep shows one number
// throughout, the next one a higher number. Nothing when it is not seen so.
std::optional<unsigned long long> timed_sleep_of(const std::string &tid) {
    const std::string task = "/proc/self/task/" + tid;
    const auto runs = [&]() -> std::optional<unsigned long long> {
        std::ifstream in(task + "/schedstat");
        unsigned long long ran = 0, waited = 0, count = 0;
        if (in >> ran >> waited >> count) return count;
        return std::nullopt;
    };
    const auto before = runs();
    // A thread on a processor, or waiting for one, shows "running".
    std::ifstream in(task + "/syscall");
    long call = -1;
    const bool asleep = (in >> call) && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
    const auto after = runs();
    if (!asleep || !before || before != after) return std::nullopt;
    return before;
}

} // namespace

// Seen to end as soon as it ends, not once its grace has run out. What the
// stop's waiting is made of is watched, in the stopping thread and in the
// runtime's own: between two looks at the group each sleeps a probe's
// interval, which shows in the thread's system call. Once the agent has
// ended, the look under way may still have found it running; the one after
// it, begun after the end, finds it gone: each thread sleeps once at most
// after the end, for an interval. A stop that waits its grace out sleeps on,
// a probe after another or in one long sleep. A slow look (a crowded table,
// a sanitizer, busy cores) leaves fewer sleeps, a loaded machine delays each
// thread's wake-up, and neither shows as a sleep, so neither decides.
TEST(PtyRuntime, StopOfAnAgentThatObeysSigtermIsQuick) {
    Agent a;
    ASSERT_TRUE(a.start({"/bin/sleep", "60"}));
    const auto members = test_support::group_members(a.rt->agent_pid());
    ASSERT_FALSE(members.empty());
    test_support::EndWatch agent(members);
    std::vector<std::string> watched = threads_named(pty::kLifetimeThreadName);
    ASSERT_FALSE(watched.empty());
    std::atomic<pid_t> stopper_tid{0};
    std::atomic<bool> returned{false};
    bool stopped = false;
    std::thread stopper([&] {
        stopper_tid = static_cast<pid_t>(::gettid());
        stopped = static_cast<bool>(a.rt->stop());
        returned = true;
    });
    std::optional<Clock::time_point> ended;
    std::thread end_watch([&] { ended = agent.wait(60s); });
    while (stopper_tid.load() == 0)
        std::this_thread::yield();
    watched.push_back(std::to_string(stopper_tid.load()));
    // Each sleep seen: when, which thread, and its number.
    struct Seen {
        Clock::time_point at;
        size_t thread;
        unsigned long long sleep;
    };
    std::vector<Seen> seen;
    const auto give_up = Clock::now() + 60s;
    while (!returned.load() && Clock::now() < give_up) {
        for (size_t i = 0; i < watched.size(); ++i)
            if (const auto sleep = timed_sleep_of(watched[i]))
                seen.push_back({Clock::now(), i, *sleep});
        std::this_thread::sleep_for(1ms);
    }
    const bool in_time = returned.load();
    if (!in_time) ADD_FAILURE() << "the stop did not return:\n" << test_support::thread_waits();
    stopper.join();
    end_watch.join();
    ASSERT_TRUE(ended) << "the agent did not end";
    EXPECT_TRUE(stopped);
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{1, "SIGTERM"}));
    // By thread: the sleeps seen after the end, and the time each was seen asleep.
    std::vector<std::map<unsigned long long, std::pair<Clock::time_point, Clock::time_point>>>
        after_end(watched.size());
    for (const Seen &s : seen) {
        if (s.at <= *ended) continue;
        auto [it, fresh] = after_end[s.thread].try_emplace(s.sleep, s.at, s.at);
        it->second.second = s.at;
    }
    for (size_t i = 0; i < watched.size(); ++i) {
        SCOPED_TRACE(i + 1 == watched.size() ? "the stopping thread" : "the runtime's thread");
        Clock::duration slept{0};
        for (const auto &[sleep, span] : after_end[i])
            slept += span.second - span.first;
        EXPECT_LE(after_end[i].size(), 1u) << "sleeps after the agent's end";
        EXPECT_LT(slept, containment::kKillGrace / 4)
            << ms(slept) << " ms seen asleep after the agent's end";
    }
}

TEST(PtyRuntime, AStrayHolderOfTheTerminalNeitherHoldsTheExitNorKeepsThePump) {
    Agent a;
    const auto t0 = Clock::now();
    ASSERT_TRUE(a.sh(std::string(kStray) + "echo bye; exit 3"));
    ASSERT_TRUE(a.exited());
    const int32_t stray = std::stoi(slurp(a.dir / "stray"));
    // An orphan, which anyone may collect once it ends: held, never
    // signalled by its number.
    const auto held_stray = test_support::HeldProcess::of_lineage(stray);
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{3, std::nullopt}));
    // The drain gives the pump 2 s to end, then stops it. An exit held for
    // the stray comes once it lets the terminal go, 60 s after it started:
    // the bound leaves a loaded machine the time its start and looks take.
    EXPECT_LT(a.ev->exit_at - t0, 40s);
    EXPECT_NE(a.ev->text().find("bye"), std::string::npos);
    EXPECT_TRUE(wait_until([] { return no_thread_named(pty::kPumpThreadName); }));
    EXPECT_EQ(process_state(stray), 'S') << "not in the agent's group: left alone";
    EXPECT_TRUE(a.rt->stop());
    (void)held_stray.signal(SIGKILL);
}

TEST(PtyRuntime, APumpStuckPastTheDrainBudgetStillLetsTheExitThrough) {
    Agent a;
    Options opts;
    opts.block_on = "stuck";
    test_support::StderrCapture err((a.dir / "stderr").string());
    ASSERT_TRUE(a.sh("printf stuck; exit 5", opts));
    ASSERT_TRUE(a.exited());
    err.restore();
    EXPECT_EQ(*a.ev->exit, (pty::PtyExit{5, std::nullopt}));
    EXPECT_FALSE(a.ev->final->screen || a.ev->final->text || a.ev->final->lines);
    EXPECT_EQ(err.text().find("final screen"), std::string::npos) << err.text();
    a.ev->release();
    EXPECT_TRUE(wait_until([] { return no_thread_named(pty::kPumpThreadName); }));
    EXPECT_TRUE(a.rt->stop());
}

TEST(PtyRuntime, TheLastBytesBeforeAnExitAreNeverLost) {
    for (int i = 0; i < 200; ++i) {
        Agent a;
        ASSERT_TRUE(a.sh("printf done; exit"));
        ASSERT_TRUE(a.exited());
        ASSERT_EQ(a.ev->text(), "done") << "run " << i;
        ASSERT_TRUE(a.rt->stop());
    }
}

// Without an exit waiter the worker looks for the exit every 20 ms. Each
// round is timed from the agent's end, seen through its process
// descriptor, to the exit's delivery, less what the runtime's threads
// waited meanwhile, runnable, for a processor: what a loaded machine took
// from them. What is left is the look's wait and the exit path's own work
// (two looks at the group, beside thousands of processes, and the final
// screen). An exit seen only by a command never comes; one seen by a look
// of seconds sleeps through most of it, and a sleeping thread waits for no
// processor, so nothing of that sleep is taken off. The middle round
// decides, so that neither one round the machine upset nor one look that
// happened to come right after the end settles it.
TEST(PtyRuntime, WithoutAnExitWaiterTheExitIsStillSeenByPolling) {
    pty::refuse_exit_waiter_for_tests(true);
    struct Restore {
        ~Restore() { pty::refuse_exit_waiter_for_tests(false); }
    } restore;
    std::vector<Clock::duration> seen_after;
    std::string rounds;
    for (int round = 0; round < 5; ++round) {
        Agent a;
        a.ev->sample_threads = true;
        ASSERT_TRUE(a.sh("read x; echo \"got $x\"; read y; exit 4"));
        ASSERT_TRUE(no_thread_named(pty::kExitWaitThreadName));
        // Commands are still served while the worker polls.
        EXPECT_EQ(seq_of(a.input("a\n")), 1u);
        ASSERT_TRUE(a.ev->wait_output("got a"));
        const auto members = test_support::group_members(a.rt->agent_pid());
        ASSERT_FALSE(members.empty());
        test_support::EndWatch agent(members);
        std::optional<Clock::time_point> ended;
        RuntimeThreads at_end;
        std::thread watcher([&] {
            ended = agent.wait(60s);
            at_end = runtime_threads();
        });
        EXPECT_EQ(seq_of(a.input("b\n")), 2u);
        const bool exited = a.exited();
        watcher.join();
        ASSERT_TRUE(exited);
        ASSERT_TRUE(ended) << "the agent did not end";
        EXPECT_EQ(*a.ev->exit, (pty::PtyExit{4, std::nullopt}));
        const auto took = a.ev->exit_at - *ended;
        const Held held = held_since(at_end, a.ev->threads_at_exit);
        seen_after.push_back(took - held.waited);
        rounds += " delivered " + std::to_string(ms(took)) +
                  " ms after the end, the runtime's "
                  "threads waited " +
                  std::to_string(ms(held.waited)) + " ms and ran " + std::to_string(ms(held.ran)) +
                  " ms;";
        EXPECT_TRUE(a.rt->stop());
    }
    std::sort(seen_after.begin(), seen_after.end());
    EXPECT_LT(seen_after[seen_after.size() / 2], 250ms) << rounds;
}

TEST(PtyRuntime, AnIdleRuntimeDoesNotWakeUp) {
    Agent a;
    ASSERT_TRUE(a.sh("echo ready; exec sleep 60"));
    ASSERT_TRUE(a.ev->wait_output("ready"));
    auto switches = [] {
        std::map<std::string, std::string> out;
        for (auto name : {pty::kLifetimeThreadName, pty::kPumpThreadName, pty::kExitWaitThreadName})
            for (const auto &tid : threads_named(name)) {
                std::istringstream in(slurp("/proc/self/task/" + tid + "/status"));
                for (std::string line; std::getline(in, line);)
                    if (line.starts_with("voluntary_ctxt_switches")) out[tid] = line;
            }
        return out;
    };
    // Let the threads settle into their waits.
    ASSERT_TRUE(wait_until([&] {
        auto before = switches();
        std::this_thread::sleep_for(50ms);
        return before.size() == 3 && before == switches();
    }));
    const auto before = switches();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(switches(), before);
    EXPECT_TRUE(a.rt->stop());
}

TEST(PtyRuntime, AThousandRunsLeaveNoDescriptorThreadOrZombie) {
    test_support::TempDir dir("vd-pty-rt");
    auto run = [&](int i) {
        auto parts = containment::pty_containment(dir.path(), (dir / "s.sock").string());
        ASSERT_TRUE(parts);
        auto ev = std::make_shared<Events>();
        pty::PtySpawnSpec spec;
        spec.argv = {"/bin/true"};
        spec.cwd = dir.path();
        spec.containment =
            std::make_unique<ExecutableContainment>(std::move(parts->containment), nullptr);
        spec.size = {24, 80, 0, 0};
        auto ch = pty::ordered_pty_announcements();
        auto rt = pty::PtyRuntime::start(std::move(spec), sink_of(ev), exit_sink_of(ev),
                                         std::move(ch.announcer));
        ASSERT_TRUE(rt) << rt.error().text();
        ASSERT_TRUE(exit_delivered(**rt, *ev)) << "run " << i;
        ASSERT_TRUE((*rt)->stop());
    };
    // One run first, for what the process opens once and keeps (the /proc
    // directory the process table is read through).
    run(0);
    ASSERT_TRUE(wait_until([] { return no_thread_named(pty::kExitWaitThreadName); }));
    // A runtime's screen model thread ends on its own once the runtime let
    // go of the model.
    ASSERT_TRUE(wait_until([] { return no_thread_named("dorvane-screen-"); }));
    const size_t fds = open_descriptors();
    const std::string before = descriptor_list();
    const size_t threads = thread_names().size();
    for (int i = 1; i <= 1'000; ++i) {
        run(i);
        if (HasFatalFailure()) return;
    }
    // The last exit waiters may still be on their way out, holding the
    // wake-up descriptor of their runtime.
    EXPECT_TRUE(wait_until([&] { return thread_names().size() == threads; }))
        << thread_names().size() << " threads, " << threads << " before";
    EXPECT_TRUE(wait_until([] { return no_thread_named("dorvane-screen-"); }));
    EXPECT_TRUE(wait_until([&] { return open_descriptors() == fds; }))
        << open_descriptors() << " descriptors, " << fds << " before:\n"
        << before << "now:\n"
        << descriptor_list();
    EXPECT_TRUE(all_children().empty());
}

// ---- an ignored SIGCHLD inherited at start-up ---------------------------------

// Runs only inside run_helper's child.
TEST(Helper, ChildSignalIgnoredAtStart) {
    const char *mode = std::getenv(kHelperVar);
    if (!mode) GTEST_SKIP() << "runs as a child of ChildSignal tests only";
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &sa), 0);
    ASSERT_EQ(sa.sa_handler, SIG_IGN) << "inherited as the careless parent left it";
    const bool reset = std::string_view(mode) == "reset";
    if (reset) platform::signals::reset_child_signal();
    Agent a;
    ASSERT_TRUE(a.sh("exit 9"));
    // A kept exit may be slow to come on a loaded machine; a lost one never
    // comes, so its wait only bounds the test.
    const bool delivered = a.ev->wait_exit(reset ? kSoon : 3s);
    std::printf("exit %s\n", delivered ? "delivered" : "lost");
    if (delivered) std::printf("code %u\n", a.ev->exit->code);
    (void)a.rt->stop();
}

TEST(PtyRuntime, AnInheritedIgnoredChildSignalIsResetSoTheExitIsKept) {
    const auto [status, out] = run_helper("reset");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("exit delivered\ncode 9\n"), std::string::npos) << out;
    // Without the reset the kernel reaps the agent itself and its exit is gone.
    const auto [lost_status, lost] = run_helper("keep");
    EXPECT_NE(lost.find("exit lost\n"), std::string::npos) << lost;
}

} // namespace runtime_test
