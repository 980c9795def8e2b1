// What a fresh look at an ended group costs on a machine that starts and
// ends processes all the time: every agent's exit, and every stop, looks
// once whether anything of the agent's group still runs after its leader
// has ended. The group here is one process that has ended, its zombie held
// by this program as the daemon holds its leader's, with a crowd of
// sleeping processes beside it and a churn of short-lived processes of
// other groups started at a fixed pace. Each look is a new
// `platform::proc::GroupLook`; reported per look: the wall time (the
// benchmark's time), the look's own processor time, the medians of both,
// how many looks answered "ended", "running" (wrong: nothing of the group
// runs) or failed, how often a look read the whole table, and the new
// processes a second the machine actually started meanwhile.
//
//   group_look_churn_bench [--crowd=5000] [--churn=1000] [benchmark flags]
//
// --crowd is how many sleeping processes the program starts, --churn how
// many short-lived ones a second. Where it may (root), and where it starts
// either, the program runs in a pid namespace of its own with a /proc of
// its own, so that other programs' processes neither add to the table nor
// to the numbers handed out. Everything it starts ends with it, killed or
// not: each process is sent SIGKILL at its parent's death.
//
//   group_look_churn_bench --keep [--crowd=5000] [--churn=1000]
//
// only starts the crowd and the churn, says "ready" on its output, and
// ends them once its input ends (or at SIGTERM, SIGINT or SIGHUP): for
// bench/group_look_churn.sh, which has the looks of two builds (an older
// commit's and a newer one's, run with --crowd=0 --churn=0) timed in turn
// beside one crowd and churn, and prints the ratio of their medians.
//
// The program depends on nothing of GroupLook beyond its constructor,
// `running()` and `tables_read()`, so that the same source builds at an
// older commit as the peer.
#include "bench_util.h"
#include "own_pid_namespace.h"
#include "platform/proc.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How long each process of the churn lives: about as long as a short
// command of a build or a shell script.
constexpr long kChurnLifeNs = 1'000'000;

// A churn that falls behind its pace (its cores busy) makes up at most this
// many starts, one right after another, rather than a burst of them.
constexpr int kChurnCatchUp = 10;

int g_crowd_size = 5000;
int g_churn_per_s = 1000;
bool g_keep = false;

std::vector<pid_t> g_crowd; // the sleeping processes
pid_t g_churn = -1;         // the process that starts the churn
pid_t g_ended = -1;         // the group's only process, ended, held unreaped

// What the last run of the benchmark found (the benchmark library runs the
// function more than once while it settles the number of looks).
struct Figures {
    size_t looks = 0;
    size_t processes = 0;
    double new_per_s = 0;
    double wall_median_us = 0;
    double cpu_median_us = 0;
    double wall_mean_us = 0;
    double cpu_mean_us = 0;
    size_t ended = 0;
    size_t running = 0;
    size_t failed = 0;
    double tables_per_look = 0;
};
Figures g_figures;

volatile sig_atomic_t g_stop = 0;

std::optional<long> read_number(const char *path) {
    char buf[32] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return std::strtol(buf, nullptr, 10);
}

// The last number handed out to a process or thread in this program's pid
// namespace, and how many were handed out between two such readings:
// after the limit, numbers start again above the few kept for the
// machine's first processes.
std::optional<long> last_number() { return read_number("/proc/sys/kernel/ns_last_pid"); }

long handed_out_between(long before, long after, long limit) {
    constexpr long kReservedNumbers = 300;
    return after >= before ? after - before : after - before + limit - kReservedNumbers;
}

// A fork can cost a couple of milliseconds of processor time, even of a
// small program (on some virtual machines), which would make a churn of a
// thousand a second take two cores. The crowd and the churn are started
// sharing their parent's memory instead: each is a process of its own all
// the same, numbered, listed and ended as any.
constexpr size_t kChurnStackBytes = 64 * 1024;
// A process of the crowd makes a few system calls: a page of stack is used.
constexpr size_t kCrowdStackBytes = 8 * 1024;

// How many processes of the churn may live at once: a start waits for the
// stack of one that ended.
constexpr size_t kChurnStacks = 64;

// Runs in the new process, on its own stack, in its parent's memory: system
// calls only, no library state (errno, the thread pointer) it would share
// with the parent. Sent SIGKILL at its parent's death, its parent having
// died already included.
int crowd_process(void *parent) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != *static_cast<const pid_t *>(parent)) ::syscall(SYS_exit, 1);
    for (;;)
        ::syscall(SYS_pause);
}

// As a process of the crowd, living a moment.
int churn_process(void *) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    const timespec life{0, kChurnLifeNs};
    ::syscall(SYS_nanosleep, &life, nullptr);
    ::syscall(SYS_exit, 0);
    return 0;
}

bool start_crowd(int n) {
    // Never freed: the crowd runs on these stacks until it is killed.
    static std::vector<char> stacks;
    static pid_t parent;
    parent = ::getpid();
    stacks.resize(static_cast<size_t>(n) * kCrowdStackBytes);
    g_crowd.reserve(static_cast<size_t>(n));
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        const pid_t pid = ::clone(crowd_process, stacks.data() + (i + 1) * kCrowdStackBytes,
                                  CLONE_VM | SIGCHLD, &parent);
        if (pid < 0) {
            std::perror("group_look_churn_bench: cannot start the crowd");
            return false;
        }
        g_crowd.push_back(pid);
    }
    return true;
}

// The churn is started by a process of its own, in a group of its own, so
// that its pace does not hang on the looks' and its processes are of
// another group than the one looked at. Its processes are collected at the
// next start: a look meets numbers of processes that run, that have ended
// and that went, as a machine's short-lived processes are.
bool start_churn(int per_s) {
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("group_look_churn_bench: cannot start the churn");
        return false;
    }
    if (pid > 0) {
        g_churn = pid;
        return true;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(1);
    ::setpgid(0, 0);
    std::vector<char> stacks(kChurnStacks * kChurnStackBytes);
    pid_t on_stack[kChurnStacks] = {};
    const long period_ns = 1'000'000'000L / per_s;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        int st = 0;
        for (pid_t gone; (gone = ::waitpid(-1, &st, WNOHANG)) > 0;)
            for (pid_t &slot : on_stack)
                if (slot == gone) slot = 0;
        for (size_t i = 0; i < kChurnStacks; ++i) {
            if (on_stack[i] != 0) continue;
            const pid_t child = ::clone(churn_process, stacks.data() + (i + 1) * kChurnStackBytes,
                                        CLONE_VM | SIGCHLD, nullptr);
            if (child > 0) on_stack[i] = child;
            break;
        }
        next.tv_nsec += period_ns;
        while (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double behind_ns =
            double(now.tv_sec - next.tv_sec) * 1e9 + double(now.tv_nsec - next.tv_nsec);
        if (behind_ns > double(kChurnCatchUp) * double(period_ns)) next = now;
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

// A process in a group of its own that has ended; its zombie is kept (as
// the daemon keeps its agent's leader's until the group is done with), so
// the group's number is handed to no other process meanwhile.
pid_t start_ended_group() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::_exit(0);
    }
    if (pid < 0) return -1;
    ::setpgid(pid, pid); // whichever of the two runs first
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    return pid;
}

void end_all() {
    if (g_churn > 0) ::kill(g_churn, SIGKILL);
    for (const pid_t pid : g_crowd)
        ::kill(pid, SIGKILL);
    int st = 0;
    if (g_churn > 0)
        while (::waitpid(g_churn, &st, 0) < 0 && errno == EINTR) {
        }
    for (const pid_t pid : g_crowd)
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    if (g_ended > 0)
        while (::waitpid(g_ended, &st, 0) < 0 && errno == EINTR) {
        }
    // Churn processes left to this program (its namespace's first
    // process) when their parent was killed.
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
}

void BM_FreshLookAtEndedGroup(benchmark::State &state) {
    Figures f;
    auto table = platform::proc::list_pids();
    f.processes = table ? table->size() : 0;
    const long limit = read_number("/proc/sys/kernel/pid_max").value_or(32768);
    std::optional<long> last = last_number();
    long handed_out = 0;
    std::vector<double> wall, cpu;
    size_t tables = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = bench_util::threadCpuNs();
        std::optional<bool> runs;
        {
            platform::proc::GroupLook look(g_ended);
            auto r = look.running();
            if (r) runs = *r;
            tables += look.tables_read();
        }
        const double c1 = bench_util::threadCpuNs();
        const double w =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        state.SetIterationTime(w);
        wall.push_back(w * 1e6);
        cpu.push_back((c1 - c0) / 1e3);
        if (!runs)
            ++f.failed;
        else if (*runs)
            ++f.running;
        else
            ++f.ended;
        // Read at every look: the numbers may wrap within a few seconds.
        if (const std::optional<long> now = last_number(); now && last) {
            handed_out += handed_out_between(*last, *now, limit);
            last = now;
        }
    }
    const double secs = bench_util::seconds_since(t0);
    f.looks = wall.size();
    f.new_per_s = secs > 0 ? double(handed_out) / secs : 0;
    f.wall_median_us = bench_util::median(wall);
    f.cpu_median_us = bench_util::median(cpu);
    for (size_t i = 0; i < f.looks; ++i) {
        f.wall_mean_us += wall[i] / double(f.looks);
        f.cpu_mean_us += cpu[i] / double(f.looks);
    }
    f.tables_per_look = f.looks ? double(tables) / double(f.looks) : 0;
    g_figures = f;
    state.counters["wall_median_us"] = f.wall_median_us;
    state.counters["cpu_us"] = f.cpu_mean_us;
    state.counters["cpu_median_us"] = f.cpu_median_us;
    state.counters["ended"] = double(f.ended);
    state.counters["running"] = double(f.running);
    state.counters["failed"] = double(f.failed);
    state.counters["tables/look"] = f.tables_per_look;
    state.counters["processes"] = double(f.processes);
    state.counters["new/s"] = f.new_per_s;
    state.counters["looks/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// Takes this program's own flags out of the arguments, leaving the
// benchmark library's.
bool take_flags(int &argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const auto value = [&](std::string_view name, int &out) {
            if (!arg.starts_with(name)) return false;
            out = std::atoi(argv[i] + name.size());
            return true;
        };
        if (arg == "--keep")
            g_keep = true;
        else if (!value("--crowd=", g_crowd_size) && !value("--churn=", g_churn_per_s))
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return g_crowd_size >= 0 && g_churn_per_s >= 0 && g_churn_per_s <= 1'000'000;
}

void on_stop(int) { g_stop = 1; }

} // namespace

BENCHMARK(BM_FreshLookAtEndedGroup)->Unit(benchmark::kMicrosecond)->UseManualTime();

int main(int argc, char **argv) {
    if (!take_flags(argc, argv)) {
        std::fprintf(stderr, "group_look_churn_bench: --crowd and --churn take a count\n");
        return 2;
    }
    const bool starts = g_crowd_size > 0 || g_churn_per_s > 0;
    const bool own_namespace =
        starts && !g_keep && bench_ns::enter_own_pid_namespace("group_look_churn_bench");
    if (g_keep) {
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        for (const int sig : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(sig, &sa, nullptr);
    }
    // Processes first, threads (if any) after: every process here is
    // started by a fork of a program that has one thread.
    if ((g_crowd_size > 0 && !start_crowd(g_crowd_size)) ||
        (g_churn_per_s > 0 && !start_churn(g_churn_per_s))) {
        end_all();
        return 1;
    }
    if (g_keep) {
        std::printf("ready: %d sleeping, %d new a second\n", g_crowd_size, g_churn_per_s);
        std::fflush(stdout);
        char buf[256];
        for (ssize_t n = 1; !g_stop && (n > 0 || (n < 0 && errno == EINTR));)
            n = ::read(0, buf, sizeof buf);
        end_all();
        return 0;
    }
    g_ended = start_ended_group();
    if (g_ended < 0) {
        std::perror("group_look_churn_bench: cannot start the group");
        end_all();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    end_all();
    const Figures &f = g_figures;
    std::printf("summary: looks=%zu processes=%zu new_per_s=%.0f wall_median_us=%.1f "
                "wall_mean_us=%.1f cpu_median_us=%.1f cpu_mean_us=%.1f ended=%zu running=%zu "
                "failed=%zu tables_per_look=%.2f own_namespace=%d\n",
                f.looks, f.processes, f.new_per_s, f.wall_median_us, f.wall_mean_us,
                f.cpu_median_us, f.cpu_mean_us, f.ended, f.running, f.failed, f.tables_per_look,
                own_namespace ? 1 : 0);
    return 0;
}
