// /proc parsing against hand-made lines and the live system.
#include "platform/proc.h"

#include "support/daemon.h"
#include "support/process_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace proc_test {

namespace {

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
    pid_t pid = fixture::Reaper::get().start_guarded(
        [&] {
            pid_t p = -1;
            if (posix_spawn(&p, odd.c_str(), nullptr, nullptr, const_cast<char *const *>(argv),
                            environ) != 0)
                p = -1;
            return p;
        },
        nullptr);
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
    ::kill(pid, SIGKILL);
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
        pid_t copy = -1, other = -1;
        ~Children() {
            if (copy > 0) ::kill(copy, SIGKILL);
            if (other > 0) ::kill(-other, SIGKILL);
        }
    } children;
    // A copy of this process, forked and never exec'd, runs this program too.
    const pid_t copy = children.copy = fixture::Reaper::get().start_guarded(
        [] {
            const pid_t p = ::fork();
            if (p == 0)
                for (;;)
                    ::pause();
            return p;
        },
        nullptr);
    ASSERT_GT(copy, 0);
    const pid_t other = children.other = fixture::spawn_tree("exec sleep 100");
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
    pid_t pid = fixture::spawn_tree("sleep 100; :");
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
    ::kill(-pid, SIGKILL);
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
    const pid_t pid = fixture::spawn_tree("exec 9<'" + dir + "' && flock -x 9 && exec sleep 60");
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
    ::kill(-pid, SIGKILL);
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
    EXPECT_EQ(answer(look.running()), "ended");
    EXPECT_EQ(answer(platform::proc::GroupLook(pid).running()), "ended");
}

// The member a look found running goes, and others of the group still
// run: the next look finds one of them, until none is left.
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
    // Ended in the order a look lists them, so that each time the one it
    // found last is the one gone.
    auto members = test_support::group_members(pid);
    std::sort(members.begin(), members.end());
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answer(look.running()), "running");
        ASSERT_EQ(::kill(members[i], SIGKILL), 0);
        ASSERT_TRUE(test_support::wait_until([&] {
            auto st = platform::proc::read_stat(members[i]);
            return !st || !st->running();
        }));
    }
    // The leader's zombie, held uncollected, and the members' zombies that
    // nobody collects once their parent has gone are no members.
    EXPECT_EQ(answer(look.running()), "ended");
}

} // namespace proc_test
