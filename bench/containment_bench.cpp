// Process containment speed: listing an agent's tree while the machine runs
// a few thousand processes, looking whether a group still runs (what a
// leader held for its group's members costs every second, and a stop's
// wait every 20 ms) with those processes listed before the group, and
// killing a tree that dies on SIGTERM.
//
// The peer for the listing is `ps -eo pid,ppid,pgid,args`, which reads the
// same table and command lines; it is run in the same process so the
// figures share the machine's state.
#include "containment/containment.h"
#include "containment/process_list.h"
#include "platform/proc.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kCrowd = 3000;
// Processes listed before the group whose looks are timed.
constexpr int kLookCrowd = 5000;

pid_t spawn_group(const std::string &script) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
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

pid_t g_crowd = -1; // a few thousand unrelated processes
pid_t g_more = -1;  // more of them, for the looks
pid_t g_agent = -1; // a small agent tree: shell + 2 children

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
BENCHMARK(BM_KillTreeDiesOnTerm)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char **argv) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    reap_orphans();
    // Numbers handed out from low ones on (where this may be set), so that
    // the agent's group, started last, is listed after the crowds.
    if (const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC); fd >= 0) {
        (void)!::write(fd, "300", 3);
        ::close(fd);
    }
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
