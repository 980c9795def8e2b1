// Process containment speed: listing an agent's tree while the machine runs
// a few thousand processes, looking whether a group still runs (what a
// leader held for its group's members costs every second, and a stop's
// wait every 20 ms) with those processes listed before the group, and
// killing a tree that dies on SIGTERM. The looks are timed at a member
// that runs on, at a relay whose members hand over to one another, and at
// a loop listed after its own short-lived children, as once numbers have
// wrapped.
//
// Where it may (root), the program runs in a pid namespace of its own
// with a /proc of its own: the numbers handed out there are its own to
// set, and whatever it started ends with it.
//
// The peer for the listing is `ps -eo pid,ppid,pgid,args`, which reads the
// same table and command lines; it is run in the same process so the
// figures share the machine's state.
#include "containment/containment.h"
#include "containment/process_list.h"
#include "own_pid_namespace.h"
#include "platform/proc.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kCrowd = 3000;
// Processes listed before the group whose looks are timed.
constexpr int kLookCrowd = 5000;

// Starts `/bin/sh -c script` as the leader of a group of its own, with
// the descriptors `fds` given to it as 3, 4, ... (for a relay's pipes).
pid_t spawn_group(const std::string &script, std::initializer_list<int> fds = {}) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int to = 3;
    for (const int fd : fds)
        posix_spawn_file_actions_adddup2(&fa, fd, to++);
    (void)containment::bind_child(attr);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char *const *>(argv), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

size_t group_size(pid_t pgid) {
    size_t n = 0;
    auto pids = platform::proc::list_pids();
    if (!pids) return 0;
    for (int32_t p : *pids) {
        auto st = platform::proc::read_stat(p);
        if (st && st->pgrp == pgid && st->running()) ++n;
    }
    return n;
}

void wait_for_group(pid_t pgid, size_t n) {
    for (int i = 0; i < 60'000 && group_size(pgid) < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

pid_t g_crowd = -1;           // a few thousand unrelated processes
pid_t g_more = -1;            // more of them, for the looks
pid_t g_agent = -1;           // a small agent tree: shell + 2 children
bool g_own_namespace = false; // the numbers handed out are this program's to set

// The last number handed out in this program's pid namespace.
std::string last_pid() {
    char buf[16] = {};
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool set_last_pid(const std::string &last) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool set = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    return set;
}

bool member_runs(pid_t pid, pid_t pgid) {
    auto st = platform::proc::read_stat(pid);
    return st && st->pgrp == pgid && st->running();
}

void BM_ProcessListSmallTree(benchmark::State &state) {
    size_t rows = 0;
    for (auto _ : state) {
        auto r = process_list::list(static_cast<uint32_t>(g_agent));
        if (!r) state.SkipWithError("listing failed");
        rows = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    auto table = platform::proc::list_pids();
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["table"] = static_cast<double>(table ? table->size() : 0);
    state.counters["processes/s"] =
        benchmark::Counter(static_cast<double>(table ? table->size() : 0),
                           benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProcessListCrowd(benchmark::State &state) {
    size_t rows = 0;
    for (auto _ : state) {
        auto r = process_list::list(static_cast<uint32_t>(g_crowd));
        rows = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PsPeer(benchmark::State &state) {
    for (auto _ : state) {
        pid_t pid = spawn_group("ps -eo pid,ppid,pgid,args");
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    auto table = platform::proc::list_pids();
    state.counters["processes/s"] =
        benchmark::Counter(static_cast<double>(table ? table->size() : 0),
                           benchmark::Counter::kIsIterationInvariantRate);
}

// A look that follows the group: it reads the member it found the time
// before, as the held leader's and the stops' looks do.
void BM_GroupLookFollowed(benchmark::State &state) {
    containment::GroupMembers members(g_agent);
    for (auto _ : state)
        if (!members.running()) state.SkipWithError("the group ran no more");
    state.counters["looks/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// A first look: the process table read in directory order until a member
// that runs, with the crowd listed before the group (what every look cost
// before a look remembered its member).
void BM_GroupLookFirst(benchmark::State &state) {
    auto table = platform::proc::list_pids();
    for (auto _ : state)
        if (!containment::GroupMembers(g_agent).running()) state.SkipWithError("no member ran");
    state.counters["table"] = static_cast<double>(table ? table->size() : 0);
    // Where the group's first member is listed: the look reads every
    // process before it.
    size_t before = 0;
    if (table) {
        while (before < table->size()) {
            auto st = platform::proc::read_stat((*table)[before]);
            if (st && st->pgrp == g_agent) break;
            ++before;
        }
    }
    state.counters["listed_before"] = static_cast<double>(before);
    state.counters["looks/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// A relay: each member starts the next and ends (here when told to, once a
// look, where the held leader's relay hands over every two seconds and is
// looked at every second), the crowd listed before it. Each look comes
// after a hand-over; the first member's leader has ended.
void BM_GroupLookRelay(benchmark::State &state) {
    int go[2], told[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    // Each member says its number, waits for a line, starts the next and
    // ends.
    const pid_t pgid = spawn_group("export S='echo $$ >&4; read x <&3; sh -c \"$S\" & exit'; "
                                   "sh -c \"$S\" &",
                                   {go[0], told[1]});
    ::close(go[0]);
    ::close(told[1]);
    FILE *said = ::fdopen(told[0], "r");
    const auto next_member = [&] {
        int pid = -1;
        return std::fscanf(said, "%d", &pid) == 1 ? pid : -1;
    };
    pid_t member = next_member();
    containment::GroupMembers members(pgid);
    if (!members.running()) state.SkipWithError("the relay did not start");
    size_t hand_overs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)!::write(go[1], "\n", 1);
        const pid_t gone = member;
        member = next_member();
        while (member_runs(gone, pgid))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++hand_overs;
        state.ResumeTiming();
        if (member < 0 || !members.running()) state.SkipWithError("the relay ran no more");
    }
    ::close(go[1]);
    std::fclose(said);
    ::kill(-pgid, SIGKILL);
    state.counters["hand_overs"] = static_cast<double>(hand_overs);
    state.counters["looks/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// The children of `pid`'s first thread.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        for (int child = 0; std::fscanf(f, "%d", &child) == 1;)
            out.push_back(child);
        std::fclose(f);
    }
    return out;
}

// A loop that starts a short-lived child every 25 ms, itself started under
// a number above those its children get, as once numbers have wrapped: a
// look that reads the table in order meets a child first. Each look comes
// once the children there were at the look before have ended.
void BM_GroupLookLoopAfterItsChildren(benchmark::State &state) {
    if (!g_own_namespace) {
        state.SkipWithError("numbers are set only in a pid namespace of the program's own");
        return;
    }
    const std::string last = last_pid();
    if (last.empty() || !set_last_pid("30000")) {
        state.SkipWithError("cannot set the next pid");
        return;
    }
    const pid_t loop = spawn_group("while :; do sleep 0.05 & sleep 0.025; done");
    (void)set_last_pid(last);
    const auto await_children_gone = [&] {
        for (const pid_t child : children_of(loop))
            while (member_runs(child, loop))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The children started before the numbers were set back.
    await_children_gone();
    containment::GroupMembers members(loop);
    if (!members.running()) state.SkipWithError("the loop did not start");
    for (auto _ : state) {
        state.PauseTiming();
        await_children_gone();
        state.ResumeTiming();
        if (!members.running()) state.SkipWithError("the loop ran no more");
    }
    ::kill(-loop, SIGKILL);
    state.counters["loop"] = static_cast<double>(loop);
    state.counters["looks/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_KillTreeDiesOnTerm(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        pid_t pid = spawn_group("sleep 100 & sleep 100; :");
        wait_for_group(pid, 3);
        // The leader is collected by a waiter as the daemon's exit watcher
        // would; the orphaned sleeper comes back to this subreaper.
        std::thread waiter([pid] {
            int st = 0;
            ::waitpid(pid, &st, 0);
        });
        state.ResumeTiming();
        containment::kill_tree(pid);
        state.PauseTiming();
        waiter.join();
        state.ResumeTiming();
    }
}

void reap_orphans() {
    std::thread([] {
        for (;;) {
            siginfo_t info{};
            // Only orphans of killed trees: waits for children that are not
            // collected by their own waiter within a moment.
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int st = 0;
            ::waitpid(info.si_pid, &st, WNOHANG);
        }
    }).detach();
}

} // namespace

BENCHMARK(BM_ProcessListSmallTree)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProcessListCrowd)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PsPeer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GroupLookFollowed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupLookFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupLookRelay)->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BM_GroupLookLoopAfterItsChildren)->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BM_KillTreeDiesOnTerm)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char **argv) {
    // Numbers are handed out from low ones on in a namespace of its own,
    // so that the agent's group, started last, is listed after the crowds.
    g_own_namespace = bench_ns::enter_own_pid_namespace("containment_bench");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    reap_orphans();
    const auto crowd = [](int n) {
        return "i=0; while [ $i -lt " + std::to_string(n) +
               " ]; do sleep 600 & i=$((i+1)); done; exec sleep 600";
    };
    g_crowd = spawn_group(crowd(kCrowd));
    wait_for_group(g_crowd, kCrowd + 1);
    g_more = spawn_group(crowd(kLookCrowd - kCrowd));
    wait_for_group(g_more, kLookCrowd - kCrowd + 1);
    g_agent = spawn_group("sleep 600 & sleep 600; :");
    wait_for_group(g_agent, 3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::kill(-g_crowd, SIGKILL);
    ::kill(-g_more, SIGKILL);
    ::kill(-g_agent, SIGKILL);
    return 0;
}
