// /proc parsing against hand-made lines and the live system.
#include "platform/proc.h"

#include "platform/pidfd.h"
#include "support/daemon.h"
#include "support/helper_process.h"
#include "support/own_pid_namespace.h"
#include "support/process_fixture.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <linux/sched.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace proc_test {

namespace {

using test_support::HeldGroup;

// Starts a child through the test's reaper (`start` returns its number, or
// -1) and holds it by a process descriptor opened inside the reaper's
// guard, before the reaper can collect it: a signal sent through `held`
// reaches that child or nothing, however late it comes, while a number the
// reaper has collected may have been handed to another program's process.
template <class Start> pid_t start_held(Start &&start, platform::fs::Fd &held) {
    return fixture::Reaper::get().start_guarded(
        [&] {
            const pid_t pid = start();
            if (pid > 0) {
                auto fd = platform::pidfd::open(pid);
                if (fd) held = std::move(*fd);
            }
            return pid;
        },
        nullptr);
}

// As above, for a child that leads a group of its own: `held` then reaches
// the members of that group, whether the child has been collected or not.
template <class Start> pid_t start_held(Start &&start, HeldGroup &held) {
    fixture::HeldTree tree = fixture::start_held_tree(std::forward<Start>(start));
    held = std::move(tree.group);
    return tree.pid;
}

// fixture::spawn_held_tree, with the tree's group held in `held`.
pid_t spawn_held_tree(const std::string &script, HeldGroup &held) {
    const pid_t pid = start_held([&] { return fixture::spawn_tree_unreaped(script); }, held);
    EXPECT_GT(pid, 0);
    return pid;
}

// Sends `sig` to the one process a descriptor holds, not to its group.
// Whether it was sent.
bool signal_process(int pidfd, int sig) {
    return pidfd >= 0 && platform::pidfd::send_signal(pidfd, sig).has_value();
}

// Sends `sig` to `pid` alone, a process of this program's lineage that a
// process the test started has started (a shell's member).
bool signal_own_process(pid_t pid, int sig) {
    return test_support::HeldProcess::of_lineage(pid).signal(sig);
}

// Fields 4.. after the state, up to and including starttime (field 22).
std::string tail(int ppid, int pgrp, unsigned long long start) {
    return " " + std::to_string(ppid) + " " + std::to_string(pgrp) +
           " 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 -5 1 0 " + std::to_string(start) +
           " 12345 678 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0";
}

struct StatCase {
    const char *name;
    std::string line;
    int pid, ppid, pgrp;
    char state;
    unsigned long long start;
};

TEST(ProcStat, ParsesFieldsAfterTheLastParenthesis) {
    const StatCase cases[] = {
        {"plain", "42 (sleep) S" + tail(1, 42, 555), 42, 1, 42, 'S', 555},
        {"blank in name", "43 (my prog) R" + tail(2, 7, 9), 43, 2, 7, 'R', 9},
        {"parens in name", "44 (a) S 9 9 (b)) Z" + tail(3, 44, 77), 44, 3, 44, 'Z', 77},
        {"only a close paren", "45 ()) D" + tail(4, 4, 1), 45, 4, 4, 'D', 1},
        {"empty name", "46 () I" + tail(0, 0, 3), 46, 0, 0, 'I', 3},
        {"newline at end", "47 (x) S" + tail(1, 1, 8) + "\n", 47, 1, 1, 'S', 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto st = platform::proc::parse_stat(c.line);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(st->pid, c.pid);
        EXPECT_EQ(st->ppid, c.ppid);
        EXPECT_EQ(st->pgrp, c.pgrp);
        EXPECT_EQ(st->state, c.state);
        EXPECT_EQ(st->start_ticks, c.start);
    }
}

TEST(ProcStat, RejectsBrokenLines) {
    const std::string cases[] = {
        "",
        "42 sleep S 1 42",
        "42 (sleep S 1 42",
        "x (sleep) S" + tail(1, 1, 1),
        "42 (sleep) S 1 42 7 0",                // cut before starttime
        "42 (sleep) SS" + tail(1, 1, 1),        // state is one letter
        "42 (sleep) S one 42 7 0 -1 4 1 0 0 0", // non-numeric parent
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c);
        auto st = platform::proc::parse_stat(c);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), error::Kind::InvalidData);
    }
}

TEST(ProcStat, ReadsLiveProcessesAndKernelThreads) {
    auto self = platform::proc::read_stat(::getpid());
    ASSERT_TRUE(self) << self.error().text();
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->pgrp, ::getpgrp());
    EXPECT_FALSE(self->zombie());

    // kthreadd: a kernel thread with parent 0 and no command line.
    auto k = platform::proc::read_stat(2);
    if (k) {
        EXPECT_EQ(k->ppid, 0);
        auto cmd = platform::proc::read_cmdline(2, 4096);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(*cmd, "");
    }
}

TEST(ProcStat, ReadsAProcessWhoseNameHasParenthesesAndBlanks) {
    test_support::TempDir dir("vd-proc");
    const std::string odd = (dir / "x) (y z) 9 9").string();
    ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
    const char *argv[] = {odd.c_str(), "100", nullptr};
    platform::fs::Fd held;
    pid_t pid = start_held(
        [&] {
            pid_t p = -1;
            if (posix_spawn(&p, odd.c_str(), nullptr, nullptr, const_cast<char *const *>(argv),
                            environ) != 0)
                p = -1;
            return p;
        },
        held);
    ASSERT_GT(pid, 0);
    // The kernel names the process after the program file (cut to 15 bytes).
    ASSERT_TRUE(fixture::wait_until([&] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
        FILE *f = std::fopen(path, "r");
        if (!f) return false;
        char comm[64] = {};
        bool named = std::fgets(comm, sizeof comm, f) && std::string(comm).starts_with("x) (y z)");
        std::fclose(f);
        return named;
    }));
    auto st = platform::proc::read_stat(pid);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->pid, pid);
    EXPECT_EQ(st->ppid, ::getpid());
    EXPECT_EQ(st->pgrp, ::getpgrp());
    EXPECT_FALSE(st->zombie());
    auto secs = platform::proc::start_time_seconds(pid);
    ASSERT_TRUE(secs);
    EXPECT_LE(std::abs(*secs - static_cast<int64_t>(::time(nullptr))), 60);
    // In this test's own group: the process alone.
    signal_process(held.get(), SIGKILL);
}

TEST(ProcStat, AVanishedPidIsReportedAsSuch) {
    pid_t pid = fixture::spawn_tree("exit 0");
    ASSERT_TRUE(fixture::Reaper::get().status(pid));
    auto st = platform::proc::read_stat(pid);
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::proc::is_vanished(st.error()));
    EXPECT_EQ(st.error().kind(), error::Kind::NotFound);
    EXPECT_FALSE(platform::proc::read_cmdline(pid, 4096));
}

TEST(ProcProgram, TellsWhetherAProcessRunsThisProgram) {
    // Ended however the test ends.
    struct Children {
        platform::fs::Fd copy; // in this test's own group: signalled alone
        HeldGroup other;
        ~Children() {
            signal_process(copy.get(), SIGKILL);
            other.signal(SIGKILL);
        }
    } children;
    // A copy of this process, forked and never exec'd, runs this program too.
    const pid_t copy = start_held(
        [] {
            const pid_t p = ::fork();
            if (p == 0)
                for (;;)
                    ::pause();
            return p;
        },
        children.copy);
    ASSERT_GT(copy, 0);
    const pid_t other = spawn_held_tree("exec sleep 100", children.other);
    // Pids stay below the largest the kernel hands out.
    pid_t unused = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> unused;
    ASSERT_GT(unused, 0);
    struct Case {
        const char *name;
        pid_t pid;
        std::optional<bool> want; // none: reported as vanished
    };
    const Case cases[] = {
        {"this process", ::getpid(), true},
        {"a forked copy of it", copy, true},
        {"a child running another program", other, false},
        {"a pid that cannot exist", unused, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto same = platform::proc::runs_this_program(c.pid);
        if (c.want) {
            ASSERT_TRUE(same) << same.error().text();
            EXPECT_EQ(*same, *c.want);
        } else {
            ASSERT_FALSE(same);
            EXPECT_TRUE(platform::proc::is_vanished(same.error()));
        }
    }
}

TEST(ProcBootTime, ParsesTheBtimeLine) {
    EXPECT_EQ(
        *platform::proc::parse_boot_time("cpu 1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"),
        1765000000);
    EXPECT_EQ(*platform::proc::parse_boot_time("btime 12"), 12);
    EXPECT_FALSE(platform::proc::parse_boot_time("cpu 1 2 3\n"));
    EXPECT_FALSE(platform::proc::parse_boot_time("btime x\n"));
    EXPECT_FALSE(platform::proc::parse_boot_time("xbtime 5\n"));
    auto live = platform::proc::boot_time_seconds();
    ASSERT_TRUE(live);
    EXPECT_GT(*live, 1'000'000'000);
    EXPECT_LE(*live, ::time(nullptr));
}

TEST(ProcList, ListsProcessesNotThreads) {
    // A second thread has its own id under /proc/<pid>/task, not in /proc.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        tid = ::gettid();
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid == 0)
        std::this_thread::yield();
    auto pids = platform::proc::list_pids();
    stop = true;
    t.join();
    ASSERT_TRUE(pids);
    EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
    EXPECT_EQ(std::find(pids->begin(), pids->end(), tid.load()), pids->end());
}

TEST(ProcStartTime, MatchesWhatPsReports) {
    HeldGroup tree;
    pid_t pid = spawn_held_tree("sleep 100; :", tree);
    auto secs = platform::proc::start_time_seconds(pid);
    ASSERT_TRUE(secs) << secs.error().text();
    const time_t now = ::time(nullptr);
    EXPECT_LE(*secs, now);
    EXPECT_GE(*secs, now - 60);

    // ps derives its start time the same way; ask it for seconds since the
    // epoch in UTC and compare exactly.
    std::string cmd =
        "TZ=UTC ps -o lstart= -p " + std::to_string(pid) + " | xargs -I{} date -u -d '{}' +%s";
    FILE *p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::stoll(buf), *secs);
    tree.signal(SIGKILL);
}

} // namespace

TEST(ProcMemory, ReadsResidentAndPeakFromTheStatusText) {
    struct Case {
        const char *name;
        std::string text;
        std::optional<platform::proc::Memory> want;
    };
    const Case cases[] = {
        {"usual", "Name:\tx\nVmPeak:\t  9 kB\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n",
         platform::proc::Memory{1024 * 1024, 2048 * 1024}},
        {"no final newline", "VmRSS:\t1 kB\nVmHWM:\t3 kB", platform::proc::Memory{1024, 3072}},
        // A longer key with the same start is another line.
        {"prefix keys", "VmRSSx:\t5 kB\nVmRSS:\t6 kB\nVmHWMy:\t7 kB\nVmHWM:\t8 kB\n",
         platform::proc::Memory{6 * 1024, 8 * 1024}},
        {"missing peak", "VmRSS:\t6 kB\n", std::nullopt},
        {"not in kB", "VmRSS:\t6 MB\nVmHWM:\t8 kB\n", std::nullopt},
        {"not a number", "VmRSS:\tx kB\nVmHWM:\t8 kB\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = platform::proc::parse_memory(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!c.want) continue;
        EXPECT_EQ(got->rss_bytes, c.want->rss_bytes);
        EXPECT_EQ(got->peak_rss_bytes, c.want->peak_rss_bytes);
    }
    auto own = platform::proc::read_memory(::getpid());
    ASSERT_TRUE(own);
    EXPECT_GT(own->rss_bytes, 0u);
    EXPECT_GE(own->peak_rss_bytes, own->rss_bytes);
}

TEST(ProcLocks, NamesTheFlockHolderOfOneFileOnly) {
    // Lines as the kernel writes them. The file looked for is fe:00:4242
    // (major 254, minor 0, inode 4242).
    const std::string holder = "2: FLOCK  ADVISORY  WRITE 1700 fe:00:4242 0 EOF\n";
    const std::string others = "1: POSIX  ADVISORY  WRITE 11 fe:00:4242 0 EOF\n"
                               "3: OFDLCK ADVISORY  WRITE -1 fe:00:4242 0 EOF\n"
                               "4: LEASE  ACTIVE    READ  12 fe:00:4242 0 EOF\n"
                               "5: FLOCK  ADVISORY  WRITE 13 fe:01:4242 0 EOF\n"
                               "6: FLOCK  ADVISORY  WRITE 14 fd:00:4242 0 EOF\n"
                               "7: FLOCK  ADVISORY  WRITE 15 fe:00:42420 0 EOF\n"
                               "8: FLOCK  ADVISORY  WRITE 16 <none>:0 0 EOF\n";
    struct Case {
        const char *name;
        std::string text;
        std::optional<pid_t> want;
    };
    const Case cases[] = {
        {"alone", holder, 1700},
        {"without a final newline", holder.substr(0, holder.size() - 1), 1700},
        {"among record locks, leases and other files", others + holder + others, 1700},
        {"with blocked waiters listed under it",
         holder + "2: -> FLOCK  ADVISORY  WRITE 1800 fe:00:4242 0 EOF\n"
                  "2:  -> FLOCK  ADVISORY  READ  1801 fe:00:4242 0 EOF\n",
         1700},
        {"only a waiter", "2: -> FLOCK  ADVISORY  WRITE 1800 fe:00:4242 0 EOF\n", std::nullopt},
        {"only record locks, leases and other files", others, std::nullopt},
        {"shared by two processes",
         "2: FLOCK  ADVISORY  READ  1700 fe:00:4242 0 EOF\n"
         "3: FLOCK  ADVISORY  READ  1701 fe:00:4242 0 EOF\n",
         std::nullopt},
        {"shared twice by one process",
         "2: FLOCK  ADVISORY  READ  1700 fe:00:4242 0 EOF\n"
         "3: FLOCK  ADVISORY  READ  1700 fe:00:4242 0 EOF\n",
         1700},
        {"held from an unseen pid namespace", "2: FLOCK  ADVISORY  WRITE 0 fe:00:4242 0 EOF\n",
         std::nullopt},
        {"cut short", "2: FLOCK  ADVISORY  WRITE 1700", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::proc::parse_flock_holder(c.text, 0xfe, 0, 4242), c.want);
    }
    // Device numbers are hexadecimal, and may be wider than two digits.
    EXPECT_EQ(platform::proc::parse_flock_holder("1: FLOCK  ADVISORY  WRITE 77 103:1a:9 0 EOF\n",
                                                 0x103, 0x1a, 9),
              77);
}

TEST(ProcLocks, AHolderThatHasEndedIsNotNamed) {
    // flock(1) takes the lock on the shell's descriptor and exits: the lock
    // lives on in the shell (then in sleep), under the pid of a process
    // that is gone.
    test_support::TempDir tmp("vd-proc-locks");
    const std::string &dir = tmp.path();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    HeldGroup tree;
    const pid_t pid = spawn_held_tree("exec 9<'" + dir + "' && flock -x 9 && exec sleep 60", tree);
    const auto listed = [&] {
        std::ifstream in("/proc/locks");
        const std::string text(std::istreambuf_iterator<char>(in), {});
        return text.find(":" + std::to_string(st.st_ino) + " ") != std::string::npos;
    };
    // Once the shell runs sleep, flock(1) has ended and been collected.
    EXPECT_TRUE(test_support::wait_until([&] {
        auto cmd = platform::proc::read_cmdline(pid, 64);
        return cmd && cmd->starts_with("sleep");
    }));
    EXPECT_TRUE(listed());
    auto holder = platform::proc::flock_holder(st.st_dev, st.st_ino);
    tree.signal(SIGKILL);
    ASSERT_TRUE(holder) << holder.error().text();
    EXPECT_EQ(*holder, std::nullopt);
}

// ---- whether a group still runs -----------------------------------------

TEST(ProcNamespaceIds, ReadsOneLineOfTheStatusText) {
    const std::string status = "Name:\tsh\nNSpid:\t8123\t1\nNSpgid:\t8120\t7\nNSsid:\t9\t1\n";
    struct Case {
        const char *name;
        std::string text;
        const char *key;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        {"two namespaces", status, "NSpid", {8123, 1}},
        {"the group's line", status, "NSpgid", {8120, 7}},
        {"one namespace, no newline", "NSpid:\t42", "NSpid", {42}},
        {"a longer key is another line", "NSpidx:\t5\nNSpid:\t6\n", "NSpid", {6}},
        {"missing", "Name:\tsh\n", "NSpgid", {}},
        {"malformed", "NSpid:\t12\tx\n", "NSpid", {}},
        {"negative", "NSpid:\t-3\n", "NSpid", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::proc::parse_namespace_ids(c.text, c.key), c.ids);
    }
}

TEST(ProcNamespaceIds, OwnNamespaceListsGroupsUnderTheirOwnNumbers) {
    ASSERT_TRUE(platform::proc::shows_own_pid_namespace());
    auto listed = platform::proc::listed_group(::getpgrp());
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, ::getpgrp());
}

namespace {

// Starts `argv` as the leader of a group of its own, not collected by
// anyone but the caller.
pid_t spawn_leader(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// What a look answers, in words, so that a failure shows an error's text.
std::string answer(const error::Result<bool> &running) {
    if (!running) return "error: " + running.error().text();
    return *running ? "running" : "ended";
}

// What a look says once it has settled. "running" is also a look's answer
// when its rounds could not settle on a machine starting processes as fast
// as they are asked (a loaded one, or one under a sanitizer), which has its
// caller look again, as the daemon's callers do: so the test looks again
// while it says so, for at most 30 s, and a look that says "running" for a
// group of which nothing runs fails it all the same.
template <class Look> std::string settled_answer(Look &&look) {
    std::string said;
    (void)test_support::wait_until([&] {
        said = answer(look());
        return said != "running";
    });
    return said;
}

std::string settled_answer(platform::proc::GroupLook &look) {
    return settled_answer([&] { return look.running(); });
}

// A fresh look each time it is asked, as at an agent's exit.
std::string settled_fresh_answer(pid_t pgid) {
    return settled_answer([&] { return platform::proc::GroupLook(pgid).running(); });
}

// Whether `pid` has ended (all its threads), without collecting it.
bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

} // namespace

// A program whose first thread has ended while another works on shows that
// thread's zombie state in its stat: it still runs, and so does its group.
// Once its last thread has ended it runs no more, though nobody has
// collected it yet.
TEST(ProcGroupLook, AProcessRunsWhileAnyOfItsThreadsDoes) {
    const pid_t pid = spawn_leader({test_support::first_thread_ends_path()});
    ASSERT_GT(pid, 0);
    struct Collect {
        pid_t pid;
        ~Collect() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } collect{pid};
    ASSERT_TRUE(test_support::wait_until([&] {
        auto st = platform::proc::read_stat(pid);
        return st && st->zombie();
    })) << "the first thread did not end";
    auto st = platform::proc::read_stat(pid);
    ASSERT_TRUE(st);
    // Its worker, and whatever threads a sanitizer's runtime adds.
    EXPECT_GE(st->threads, 2);
    EXPECT_TRUE(st->running());
    EXPECT_FALSE(ended(pid));
    platform::proc::GroupLook look(pid);
    EXPECT_EQ(answer(look.running()), "running");
    // Asked again, it reads the member it found.
    EXPECT_EQ(answer(look.running()), "running");

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return ended(pid); }));
    st = platform::proc::read_stat(pid);
    ASSERT_TRUE(st) << "collected by someone else";
    EXPECT_EQ(st->threads, 1);
    EXPECT_FALSE(st->running());
    EXPECT_EQ(settled_answer(look), "ended");
    EXPECT_EQ(settled_fresh_answer(pid), "ended");
}

// The member a look follows goes, and others of the group still run: the
// next look finds one of them, until none is left.
TEST(ProcGroupLook, FindsTheNextMemberOnceTheOneItFoundHasGone) {
    const pid_t pid = spawn_leader({"/bin/sh", "-c", "sleep 1000 & sleep 1000 & exec sleep 1000"});
    ASSERT_GT(pid, 0);
    struct Collect {
        pid_t pid;
        ~Collect() {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } collect{pid};
    ASSERT_TRUE(
        test_support::wait_until([&] { return test_support::group_members(pid).size() == 3; }));
    platform::proc::GroupLook look(pid);
    const auto members = test_support::group_members(pid);
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answer(look.running()), "running");
        // Each time the one it follows is the one that goes.
        const pid_t followed = look.followed();
        ASSERT_NE(std::find(members.begin(), members.end(), followed), members.end());
        // Two of the members are the leader's children, not this test's,
        // collected by whatever process they are left to once it has gone.
        ASSERT_TRUE(signal_own_process(followed, SIGKILL));
        ASSERT_TRUE(test_support::wait_until([&] {
            auto st = platform::proc::read_stat(followed);
            return !st || !st->running();
        }));
    }
    // The leader's zombie, held uncollected, and the members' zombies that
    // nobody collects once their parent has gone are no members.
    EXPECT_EQ(settled_answer(look), "ended");
}

namespace {

bool runs(pid_t pid) {
    auto st = platform::proc::read_stat(pid);
    return st && st->running();
}

using test_support::Pipe;

// Starts `/bin/sh -c script` as the leader of a group of its own, with
// `to_it` as its descriptor 3 and `from_it` as its 4, collected by the
// test's reaper, to which orphans come back; the group held in `held`.
pid_t spawn_talking_group(const std::string &script, int to_it, int from_it, HeldGroup &held) {
    return start_held(
        [&] {
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, to_it, 3);
            posix_spawn_file_actions_adddup2(&fa, from_it, 4);
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
            const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char *const *>(argv),
                            environ) != 0)
                pid = -1;
            posix_spawnattr_destroy(&attr);
            posix_spawn_file_actions_destroy(&fa);
            return pid;
        },
        held);
}

// The numbers on the next line a process writes to `fd`; empty, with a
// failure saying so, when none comes within 30 s or the pipe ends.
std::vector<pid_t> said_numbers(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30'000) != 1) {
            ADD_FAILURE() << "no line from the group within 30 s (so far \"" << line << "\")";
            return {};
        }
        char c = 0;
        if (::read(fd, &c, 1) != 1) {
            ADD_FAILURE() << "the group's pipe ended (so far \"" << line << "\")";
            return {};
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    std::vector<pid_t> pids;
    std::istringstream in(line);
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// Kills the groups (and stray processes) a test started at its end,
// through what holds them: by then the reaper may have collected a leader
// or a member, and its number been handed on.
struct KillAtEnd {
    // Deques: what group() and process() hand out stays where it is.
    std::deque<HeldGroup> groups;
    std::deque<HeldGroup> processes; // each signalled alone
    HeldGroup &group() { return groups.emplace_back(); }
    HeldGroup &process() { return processes.emplace_back(); }
    ~KillAtEnd() {
        for (const HeldGroup &g : groups)
            g.signal(SIGKILL);
        for (const HeldGroup &p : processes)
            signal_process(p.fd(), SIGKILL);
    }
};

// The child of a threaded program runs raw calls only until the exec, and
// nothing a sanitizer adds: another thread may have held its locks. The
// caller goes on once the child has joined its group and started the
// program, as after posix_spawn. The child's number, or -1 with errno set.
__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) pid_t
clone_under_number(pid_t want, pid_t pgid, const char *const *argv, char *const *envp) {
    clone_args args{};
    args.flags = CLONE_VFORK;
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&want);
    args.set_tid_size = 1;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        if (::syscall(SYS_setpgid, 0, pgid) == 0) ::syscall(SYS_execve, argv[0], argv, envp);
        ::syscall(SYS_exit_group, 127);
    }
    return static_cast<pid_t>(pid);
}

// Starts `/bin/sh -c script` under the number `want`, in the group `pgid`
// (0: a group of its own), collected by the test's reaper, and holds it in
// `held`. -1 with errno set when the number is taken (EEXIST) or may not
// be chosen (EPERM).
pid_t spawn_under_number(pid_t want, const std::string &script, pid_t pgid, HeldGroup &held) {
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    int err = 0;
    const pid_t pid = start_held(
        [&] {
            const pid_t pid = clone_under_number(want, pgid, argv, environ);
            err = errno;
            return pid;
        },
        held);
    errno = err;
    return pid;
}

// Starts `/bin/sh -c script` in a group of its own under the highest free
// number: listed after the processes it starts, as after a wrap. -1 with
// errno set as spawn_under_number's.
pid_t spawn_last_listed(const std::string &script, HeldGroup &held) {
    std::ifstream in("/proc/sys/kernel/pid_max");
    pid_t pid_max = 0;
    if (!(in >> pid_max)) return -1;
    for (pid_t want = pid_max - 1; want > pid_max - 1000; --want) {
        const pid_t pid = spawn_under_number(want, script, 0, held);
        if (pid > 0 || errno != EEXIST) return pid;
    }
    return -1;
}

} // namespace

// A relay: each member starts the next and ends. The successor is not
// among the children of its predecessor that the look before found (it
// was started after), but it is the latest child of the process both were
// left to, which is the predecessor's parent: each hand-over is followed
// without a read of the whole table, and the group is never lost.
TEST(ProcGroupLook, FollowsARelayFromMemberToMember) {
    Pipe go, said;
    ASSERT_GE(said.read, 0);
    KillAtEnd kill_at_end;
    const pid_t pgid =
        spawn_talking_group("export S='echo $$ >&4; read x <&3; sh -c \"$S\" & exit'; eval \"$S\"",
                            go.read, said.write, kill_at_end.group());
    ASSERT_GT(pgid, 0);
    go.close_read();
    said.close_write();
    auto said_now = said_numbers(said.read);
    ASSERT_EQ(said_now, std::vector<pid_t>{pgid});
    pid_t member = pgid;

    platform::proc::GroupLook look(pgid);
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(look.followed(), member);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(::write(go.write, "\n", 1), 1);
        said_now = said_numbers(said.read);
        ASSERT_EQ(said_now.size(), 1u);
        ASSERT_TRUE(test_support::wait_until([&] { return !runs(member); }))
            << "member " << member << " did not end";
        member = said_now[0];
        EXPECT_EQ(answer(look.running()), "running");
        EXPECT_EQ(look.followed(), member);
    }
    EXPECT_EQ(look.tables_read(), 1u) << "a hand-over read the whole table";

    // Started by the member before it, whose end left it to the reaper.
    ASSERT_TRUE(signal_own_process(member, SIGKILL));
    ASSERT_TRUE(test_support::wait_until([&] { return !runs(member); }));
    EXPECT_EQ(settled_answer(look), "ended");
}

// A chain: each generation starts the next and ends within a moment (a
// tenth of a millisecond to a few), so that a member always runs while
// none lives long enough to be met twice. A read of the table lists the
// newest member last and asks it for its group after the listing has
// ended: by then it may have gone, its successor born after the listing.
// The look says "running" every time it is asked while the chain runs,
// whether it follows the chain from look to look or looks afresh each time
// (a read of the whole table), and "ended" once the chain has stopped.
TEST(ProcGroupLook, NeverLosesAChainOfShortLivedMembers) {
    struct Case {
        const char *name;
        int micros; // each generation's moment
    };
    // Asked so many times for each way of looking: with thousands of
    // processes beside the chain, a look at the table takes longer than
    // tens of generations.
    constexpr int kAsks = 100;
    for (const Case &c : {Case{"0.1 ms", 100}, Case{"1 ms", 1000}, Case{"3 ms", 3000}}) {
        SCOPED_TRACE(c.name);
        Pipe stop, alive;
        ASSERT_GE(alive.read, 0);
        KillAtEnd kill_at_end;
        // A time limit of its own, should the test leave it behind.
        const pid_t pgid = spawn_talking_group("exec '" + test_support::chain_path() + "' " +
                                                   std::to_string(c.micros) + " 120",
                                               stop.read, alive.write, kill_at_end.group());
        ASSERT_GT(pgid, 0);
        stop.close_read();
        alive.close_write();

        // How often each way of looking said other than "running", and what.
        struct Way {
            const char *name;
            int lost = 0;
            std::string said;
            void ask(const error::Result<bool> &running) {
                if (answer(running) == "running") return;
                ++lost;
                said = answer(running);
            }
        } kept_way{"a look followed from look to look", 0, {}}, fresh_way{"a fresh look", 0, {}};
        platform::proc::GroupLook kept(pgid);
        for (int i = 0; i < kAsks; ++i) {
            kept_way.ask(kept.running());
            fresh_way.ask(platform::proc::GroupLook(pgid).running());
        }
        // Still running: the chain stops only when told.
        pollfd p{alive.read, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 0), 0) << "the chain stopped by itself";
        for (const Way &way : {kept_way, fresh_way})
            EXPECT_EQ(way.lost, 0) << way.name << " said \"" << way.said << "\" " << way.lost
                                   << " of " << kAsks << " times while the chain ran";

        stop.close_write();
        // Every generation holds the pipe: its end is the chain's.
        p = pollfd{alive.read, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the chain did not stop within 30 s";
        char byte = 0;
        ASSERT_EQ(::read(alive.read, &byte, 1), 0);
        // Its last generation may be ending still.
        ASSERT_TRUE(test_support::wait_until([&] {
            return test_support::group_members(pgid).empty();
        })) << "the chain's last generation did not end";
        EXPECT_EQ(settled_answer(kept), "ended");
        EXPECT_EQ(settled_fresh_answer(pgid), "ended");
    }
}

// A member that starts a child and ends, its parent being no member and
// collecting no orphans (the daemon, for an agent's leader): the child,
// handed to another process, is found among the children the look before
// saw.
TEST(ProcGroupLook, HandsOverToTheChildAMemberLeft) {
    Pipe go, said;
    ASSERT_GE(said.read, 0);
    // The parent starts the member in a session of its own and outlives it.
    KillAtEnd kill_at_end;
    const pid_t parent = spawn_talking_group(
        "setsid /bin/sh -c 'sleep 1000 & echo $$ $! >&4; read x <&3'; exec sleep 1000", go.read,
        said.write, kill_at_end.group());
    ASSERT_GT(parent, 0);
    go.close_read();
    said.close_write();
    const auto said_now = said_numbers(said.read);
    ASSERT_EQ(said_now.size(), 2u);
    const pid_t member = said_now[0], child = said_now[1];
    // Held while it waits for its line: once it has ended, its parent
    // collects it, and the group's number is free once the child has gone.
    ASSERT_TRUE((kill_at_end.group() = HeldGroup::of_lineage(member)).held())
        << "the member " << member << " is not held";

    platform::proc::GroupLook look(member);
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(look.followed(), member) << "the member started first is followed";
    ASSERT_EQ(::write(go.write, "\n", 1), 1);
    ASSERT_TRUE(test_support::wait_until([&] { return !runs(member); }));
    ASSERT_TRUE(runs(child));
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(look.followed(), child);
    EXPECT_EQ(look.tables_read(), 1u) << "the hand-over read the whole table";

    // Left to the reaper by the member's end.
    ASSERT_TRUE(signal_own_process(child, SIGKILL));
    ASSERT_TRUE(test_support::wait_until([&] { return !runs(child); }));
    EXPECT_EQ(settled_answer(look), "ended");
}

// A member that no hand-over reaches: it is not the followed one's child,
// nor its parent's, and more processes than a hand-over reads were handed
// to that parent after it. The look reads the table and finds it: a
// running member is never missed.
TEST(ProcGroupLook, FindsAMemberNoHandOverReachesInTheTable) {
    KillAtEnd kill_at_end;
    HeldGroup &first_held = kill_at_end.group();
    const pid_t first = spawn_held_tree("exec sleep 1000", first_held);
    ASSERT_GT(first, 0);
    // The other member, started by this process into the group.
    const pid_t other = start_held(
        [&] {
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, first);
            const char *argv[] = {"/bin/sleep", "1000", nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char *const *>(argv),
                            environ) != 0)
                pid = -1;
            posix_spawnattr_destroy(&attr);
            return pid;
        },
        kill_at_end.process());
    ASSERT_GT(other, 0);
    // Orphans of another group, handed to this process after both.
    const pid_t crowd = spawn_held_tree(
        "i=0; while [ $i -lt 64 ]; do sleep 1000 & i=$((i+1)); done", kill_at_end.group());
    ASSERT_GT(crowd, 0);
    ASSERT_TRUE(fixture::Reaper::get().status(crowd)) << "the crowd's shell did not end";
    ASSERT_TRUE(test_support::wait_until([&] {
        return test_support::group_members(crowd).size() == 64;
    })) << "the crowd did not start";

    platform::proc::GroupLook look(first);
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(look.followed(), first);
    // The leader alone.
    ASSERT_TRUE(signal_process(first_held.fd(), SIGKILL));
    ASSERT_TRUE(fixture::Reaper::get().status(first));
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(look.followed(), other);
    EXPECT_EQ(look.tables_read(), 2u);
}

using test_support::in_own_pid_namespace;
using test_support::OwnNamespaceRun;

// Once numbers have wrapped, a loop is listed after its own short-lived
// children, and a read of the table in order meets one of them first. The
// look follows the loop, which started first, so a child's end costs it
// nothing. The loop is started under the highest number and its children
// under the lowest ones, in a pid namespace of the test's own: on the
// machine's, other programs starting processes meanwhile take numbers, and
// may take those the arrangement needs.
TEST(ProcGroupLook, FollowsALoopListedAfterItsChildren) {
    const OwnNamespaceRun run = in_own_pid_namespace();
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    // A child always runs: each lives 0.2 s, one starts every 0.1 s.
    KillAtEnd kill_at_end;
    const pid_t loop =
        spawn_last_listed("while :; do sleep 0.2 & sleep 0.1; done", kill_at_end.group());
    if (loop < 0 && errno == EPERM) GTEST_SKIP() << "choosing a process's number needs privilege";
    ASSERT_GT(loop, 0) << std::strerror(errno);
    const auto children_before = [&] {
        std::vector<pid_t> before;
        for (const pid_t c : test_support::children_of(loop))
            if (c < loop) before.push_back(c);
        return before;
    };
    ASSERT_TRUE(test_support::wait_until([&] { return !children_before().empty(); }))
        << "no child of the loop is listed before it";

    platform::proc::GroupLook look(loop);
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(look.followed(), loop);
    const auto seen = test_support::children_of(loop);
    ASSERT_TRUE(test_support::wait_until([&] {
        return std::none_of(seen.begin(), seen.end(), [](pid_t c) { return runs(c); });
    })) << "the loop's children did not end";
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(look.followed(), loop);
    EXPECT_EQ(look.tables_read(), 1u);
}

// The member followed ends and its number is handed to another process.
// The look does not take the newcomer for the member: in another group it
// is no member, and the look says "ended" once the member left has ended,
// while the newcomer runs on; in the same group it is a running member
// like any other. In a pid namespace of the test's own: on the machine's,
// another program may take the number first.
TEST(ProcGroupLook, ANumberHandedOnCountsOnlyAsWhatItNowNames) {
    const OwnNamespaceRun run = in_own_pid_namespace();
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    struct Case {
        const char *name;
        bool same_group;
    };
    for (const Case &c : {Case{"another group", false}, Case{"the same group", true}}) {
        SCOPED_TRACE(c.name);
        KillAtEnd kill_at_end;
        const pid_t pgid = spawn_held_tree("sleep 1000 & sleep 1000 & exit", kill_at_end.group());
        ASSERT_GT(pgid, 0);
        ASSERT_TRUE(fixture::Reaper::get().status(pgid)) << "the leader did not end";
        ASSERT_TRUE(test_support::wait_until(
            [&] { return test_support::group_members(pgid).size() == 2; }));
        auto members = test_support::group_members(pgid);

        platform::proc::GroupLook look(pgid);
        EXPECT_EQ(answer(look.running()), "running");
        const pid_t gone = look.followed();
        ASSERT_NE(std::find(members.begin(), members.end(), gone), members.end());
        const pid_t left = members[0] == gone ? members[1] : members[0];
        // Each member, and the newcomer, is signalled by its number while
        // it runs: the reaper collects it only after that, and only this
        // test's processes take numbers in this namespace.
        ASSERT_EQ(::kill(gone, SIGKILL), 0);
        ASSERT_TRUE(fixture::Reaper::get().status(gone)) << "the member followed was not collected";

        const pid_t newcomer = spawn_under_number(gone, "exec sleep 1000", c.same_group ? pgid : 0,
                                                  kill_at_end.process());
        if (newcomer < 0 && errno == EPERM)
            GTEST_SKIP() << "choosing a process's number needs privilege";
        ASSERT_EQ(newcomer, gone) << std::strerror(errno);

        EXPECT_EQ(answer(look.running()), "running");
        if (!c.same_group) {
            EXPECT_EQ(look.followed(), left);
        }

        ASSERT_EQ(::kill(left, SIGKILL), 0);
        ASSERT_TRUE(fixture::Reaper::get().status(left));
        if (c.same_group)
            EXPECT_EQ(answer(look.running()), "running");
        else
            EXPECT_EQ(settled_answer(look), "ended");
        ASSERT_TRUE(runs(newcomer));
        ASSERT_EQ(::kill(newcomer, SIGKILL), 0);
        ASSERT_TRUE(fixture::Reaper::get().status(newcomer));
        EXPECT_EQ(settled_answer(look), "ended");
    }
}

namespace {

// What the round hook does for the test under way.
std::function<void()> round_action;

void run_round_action() {
    if (round_action) round_action();
}

// Has `action` run at the start of every round a look asks after a
// listing, for as long as it lives.
struct RoundHook {
    explicit RoundHook(std::function<void()> action) {
        round_action = std::move(action);
        platform::proc::testing::set_round_hook(run_round_action);
    }
    ~RoundHook() {
        platform::proc::testing::set_round_hook(nullptr);
        round_action = nullptr;
    }
    RoundHook(const RoundHook &) = delete;
    RoundHook &operator=(const RoundHook &) = delete;
};

// A number of /proc/sys/kernel, or -1.
int64_t sys_number(const char *name) {
    std::ifstream in(std::string("/proc/sys/kernel/") + name);
    int64_t value = -1;
    return in >> value ? value : -1;
}

bool set_sys_number(const char *name, int64_t value) {
    std::ofstream out(std::string("/proc/sys/kernel/") + name);
    return static_cast<bool>(out << value << std::flush);
}

// Starts a program under the number `want` in the group `pgid`, for this
// process to collect. The number taken, or -1 with errno set.
pid_t start_member_under(pid_t want, pid_t pgid, const char *program) {
    const char *argv[] = {program, "1000", nullptr};
    return clone_under_number(want, pgid, argv, environ);
}

// Kills and collects a process this one started, at the end of a test.
struct CollectAtEnd {
    std::vector<pid_t> pids;
    ~CollectAtEnd() {
        for (const pid_t p : pids)
            if (p > 0) ::kill(p, SIGKILL);
        for (const pid_t p : pids)
            if (p > 0) ::waitpid(p, nullptr, 0);
    }
};

} // namespace

// A number is handed out (the kernel's count of the last one has moved)
// some time before the process that takes it can be asked for its group:
// its parent's fork is under way. A round after a listing that meets it so
// cannot say that none ran, and the next round asks only the numbers
// handed out since it began: the process, a member once it is there, would
// never be asked. The next round asks it once more. Arranged in a pid
// namespace of the test's own, where the test moves the kernel's count on
// at the first round, as a fork does, and starts the member under the
// last of those numbers before the second, which hands out none.
TEST(ProcGroupLook, AsksAgainANumberWhoseProcessWasNotThereYet) {
    const OwnNamespaceRun run = in_own_pid_namespace();
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    const pid_t leader = spawn_leader({"/bin/true"});
    ASSERT_GT(leader, 0);
    CollectAtEnd collect{{leader}};
    ASSERT_TRUE(test_support::wait_until([&] { return ended(leader); }));

    pid_t member = -1;
    int64_t taken = -1;
    int rounds = 0;
    std::string failed;
    {
        const RoundHook hook([&] {
            ++rounds;
            if (rounds == 1) {
                // Three numbers handed out, none of their processes there.
                taken = sys_number("ns_last_pid") + 3;
                if (!test_support::hand_out_next(static_cast<int32_t>(taken + 1)))
                    failed = "cannot set ns_last_pid";
            } else if (rounds == 2) {
                member = start_member_under(static_cast<pid_t>(taken), leader, "/bin/sleep");
                if (member < 0) failed = std::string("cannot start the member: ") + strerror(errno);
                collect.pids.push_back(member);
            }
        });
        platform::proc::GroupLook look(leader);
        const std::string said = answer(look.running());
        if (member < 0 && errno == EPERM)
            GTEST_SKIP() << "choosing a process's number needs privilege";
        ASSERT_EQ(failed, "");
        ASSERT_GE(rounds, 2) << "the first round found nothing unsure";
        ASSERT_EQ(member, taken);
        EXPECT_EQ(said, "running") << rounds << " rounds";
        EXPECT_EQ(look.followed(), member);
    }
    ASSERT_EQ(::kill(member, SIGKILL), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return ended(member); }));
    EXPECT_EQ(settled_fresh_answer(leader), "ended");
}

// Numbers wrap at a limit that may be raised while the system runs; a
// round that meets a wrap reads it anew, so that a member whose number is
// above the limit as it was is asked. After a wrap the kernel hands out
// numbers from 300 on, and a round asks only those: 299 more, asked each
// time (and most of them gone), would keep the rounds from settling. In a
// pid namespace of the test's own, which has a limit of its own.
TEST(ProcGroupLook, AsksTheNumbersHandedOutAcrossAWrap) {
    const OwnNamespaceRun run = in_own_pid_namespace();
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    if (!set_sys_number("pid_max", 1000))
        GTEST_SKIP() << "the pid namespace's limit of numbers cannot be set here";
    const pid_t leader = spawn_leader({"/bin/true"});
    ASSERT_GT(leader, 0);
    CollectAtEnd collect{{leader}};
    ASSERT_TRUE(test_support::wait_until([&] { return ended(leader); }));
    // Looked at under the old limit first.
    EXPECT_EQ(settled_fresh_answer(leader), "ended");

    ASSERT_TRUE(set_sys_number("pid_max", 4000));
    ASSERT_TRUE(test_support::hand_out_next(3991));
    // Asked again at the second wrap below, where a look that kept the
    // limit it read at this one misses the member.
    platform::proc::GroupLook kept(leader);
    // While the look lists the table, a member takes a number above the
    // old limit, and numbers wrap.
    pid_t member = -1;
    pid_t wrapped = -1;
    {
        int rounds = 0;
        const RoundHook hook([&] {
            if (++rounds != 1) return;
            member = start_member_under(3995, leader, "/bin/sleep");
            collect.pids.push_back(member);
            if (!test_support::hand_out_next(4000)) return;
            wrapped = spawn_leader({"/bin/true"});
            if (wrapped > 0) ::waitpid(wrapped, nullptr, 0);
        });
        const std::string said = answer(kept.running());
        if (member < 0 && errno == EPERM)
            GTEST_SKIP() << "choosing a process's number needs privilege";
        ASSERT_EQ(member, 3995) << std::strerror(errno);
        ASSERT_EQ(wrapped, 300) << "numbers did not wrap to 300";
        EXPECT_EQ(said, "running");
        EXPECT_EQ(kept.followed(), member);
    }
    ASSERT_EQ(::kill(member, SIGKILL), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return ended(member); }));

    // A look at the ended group whose round meets two numbers across a
    // wrap asks those, not the 299 below 300.
    ASSERT_TRUE(test_support::hand_out_next(3999));
    {
        int rounds = 0;
        std::vector<pid_t> started;
        const RoundHook hook([&] {
            if (++rounds != 1) return;
            for (int i = 0; i < 2; ++i)
                started.push_back(spawn_leader({"/bin/true"}));
            for (const pid_t p : started)
                if (p > 0) ::waitpid(p, nullptr, 0);
        });
        platform::proc::GroupLook look(leader);
        size_t looks = 0;
        EXPECT_EQ(settled_answer([&] {
                      ++looks;
                      return look.running();
                  }),
                  "ended");
        ASSERT_EQ(started, (std::vector<pid_t>{3999, 300}));
        // The few processes of the namespace listed, two numbers asked and
        // asked again, and room.
        EXPECT_LE(look.numbers_asked(), 64 * looks) << looks << " looks";
    }

    // The limit is raised again as a round begins, a member takes a number
    // above the limit of the first wrap, and numbers wrap again. A round
    // that read the limit as it began, or a look or a program that kept
    // the one read at the first wrap, asks only the numbers up to that one
    // and says "ended". Asked by the look that met the first wrap and by a
    // fresh one, each across a raise of its own. A raise stays within the
    // numbers a round asks: past them the look lists the table again,
    // which finds the member whatever limit it read.
    struct Case {
        const char *name;
        bool fresh;
        pid_t limit;
    };
    for (const Case &c : {Case{"the look that met the first wrap", false, 4600},
                          Case{"a fresh look", true, 5200}}) {
        SCOPED_TRACE(c.name);
        const int64_t limit_before = sys_number("pid_max");
        ASSERT_GT(limit_before, 1000);
        ASSERT_TRUE(test_support::hand_out_next(static_cast<int32_t>(limit_before - 9)));
        pid_t above = -1;
        pid_t wrapped_again = -1;
        bool raised = false;
        int rounds = 0;
        const RoundHook hook([&] {
            if (++rounds != 1) return;
            raised = set_sys_number("pid_max", c.limit);
            if (!raised) return;
            above = start_member_under(c.limit - 5, leader, "/bin/sleep");
            collect.pids.push_back(above);
            if (!test_support::hand_out_next(c.limit)) return;
            wrapped_again = spawn_leader({"/bin/true"});
            if (wrapped_again > 0) ::waitpid(wrapped_again, nullptr, 0);
        });
        std::optional<platform::proc::GroupLook> fresh;
        platform::proc::GroupLook &look = c.fresh ? fresh.emplace(leader) : kept;
        const std::string said = answer(look.running());
        ASSERT_TRUE(raised) << "the limit could not be raised to " << c.limit;
        ASSERT_EQ(above, c.limit - 5) << std::strerror(errno);
        ASSERT_EQ(wrapped_again, 300) << "numbers did not wrap to 300";
        EXPECT_EQ(said, "running")
            << "limit " << limit_before << " raised to " << c.limit << ", " << rounds << " rounds";
        EXPECT_EQ(look.followed(), above);
        ASSERT_EQ(::kill(above, SIGKILL), 0);
        ASSERT_TRUE(test_support::wait_until([&] { return ended(above); }));
    }
}

// Where /proc shows the namespace it was made in, a look reads the tree of
// its own namespace's init, not the whole machine. A kernel built without
// children files lists no children for any process: that tree would be
// the init alone, and the look would say "ended" for a group that runs.
// Where the init lists none, the whole table is read.
TEST(ProcGroupLook, ReadsTheWholeTableWhereTheInitListsNoChildren) {
    const OwnNamespaceRun run = in_own_pid_namespace(false);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    if (!run.here) return;
    ASSERT_EQ(platform::proc::namespace_view(), platform::proc::NamespaceView::Ancestor);
    struct Hide {
        Hide() { platform::proc::testing::hide_children_files(true); }
        ~Hide() { platform::proc::testing::hide_children_files(false); }
    } hide;
    Pipe go, said;
    ASSERT_GE(said.read, 0);
    KillAtEnd kill_at_end;
    const pid_t leader = spawn_talking_group("sleep 1000 & echo $! >&4; exec sleep 1000", go.read,
                                             said.write, kill_at_end.group());
    ASSERT_GT(leader, 0);
    go.close_read();
    said.close_write();
    const auto said_now = said_numbers(said.read);
    ASSERT_EQ(said_now.size(), 1u);
    const pid_t child = said_now[0];
    ASSERT_TRUE((kill_at_end.process() = HeldGroup::of_lineage(child)).held())
        << "the child " << child << " is not held";

    platform::proc::GroupLook look(leader);
    EXPECT_EQ(answer(look.running()), "running");
    // By its number while it runs, before the reaper can collect it: only
    // this test's processes take numbers in this namespace.
    ASSERT_EQ(::kill(leader, SIGKILL), 0);
    ASSERT_TRUE(fixture::Reaper::get().status(leader)) << "the leader was not collected";
    // No hand-over reaches the child without children files: the table.
    EXPECT_EQ(answer(look.running()), "running");
    EXPECT_EQ(answer(platform::proc::GroupLook(leader).running()), "running");
    // Not asked for "ended" once the child is killed: the table read is
    // then the whole machine's, which on a machine whose other programs
    // start and end processes all the time has a process go between its
    // listing and its ask at every read, and "running" is then the look's
    // answer.
}

// Every exit of an agent ends in a look at a group whose leader has ended
// and of which nothing runs, so the look must go through the whole process
// table to be sure. It reads only the group's own processes: one that read
// every process's stat cost a whole table's worth of reads on every exit,
// which on a machine running tens of thousands of processes held the exit
// for seconds. Weighed by the files of single processes a look reads, so
// that neither the machine's speed nor its load decides: a few for the
// group's one process (its leader's zombie, read at each listing of the
// table a look makes), against the hundred and more a table holds.
TEST(ProcGroupLook, AGroupWithNothingRunningCostsLessThanReadingEveryProcess) {
    // Processes outside the group, so that the table holds a hundred more
    // than the group; this test collects them itself.
    std::vector<pid_t> others;
    struct Collect {
        std::vector<pid_t> &pids;
        ~Collect() {
            for (const pid_t p : pids)
                ::kill(p, SIGKILL);
            for (const pid_t p : pids)
                ::waitpid(p, nullptr, 0);
        }
    } collect{others};
    for (int i = 0; i < 100; ++i) {
        const char *args[] = {"/bin/sleep", "1000", nullptr};
        pid_t other = -1;
        ASSERT_EQ(
            posix_spawn(&other, args[0], nullptr, nullptr, const_cast<char **>(args), environ), 0);
        others.push_back(other);
    }
    const pid_t pid = spawn_leader({"/bin/true"});
    ASSERT_GT(pid, 0);
    others.push_back(pid);
    ASSERT_TRUE(test_support::wait_until([&] { return ended(pid); }));
    auto table = platform::proc::list_pids();
    ASSERT_TRUE(table);
    ASSERT_GT(table->size(), others.size());

    platform::proc::GroupLook look(pid);
    size_t looks = 0;
    EXPECT_EQ(settled_answer([&] {
                  ++looks;
                  return look.running();
              }),
              "ended");
    // At most four listings a look, each reading the leader's stat; the
    // rest is room for a member's number met in a round.
    constexpr size_t kFilesALook = 8;
    EXPECT_LE(look.process_files_read(), kFilesALook * looks)
        << looks << " looks read " << look.process_files_read() << " files of single processes ("
        << look.tables_read() << " listings of " << table->size() << " processes, "
        << look.numbers_asked() << " numbers asked)";
}

} // namespace proc_test
