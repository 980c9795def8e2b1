#pragma once
// Real process trees for the containment tests.
//
// The test process becomes a child subreaper, so the orphans of a killed
// tree come back to it instead of lingering as zombies under pid 1 (a
// zombie still counts as a member of its process group). One reaper thread
// collects every child and keeps its wait status; a test that owns a
// collected flag for a pid has the reaper collect that pid inside the flag.
//
// The reaper collects a tree's leader the moment it ends, and its number
// may then go to any program's process, as a group's number once the last
// member has been collected. So a test never signals a tree by its number:
// it holds the tree's group through the leader's process descriptor, opened
// before the reaper can collect the leader, which reaches the members of
// that group and never a later group under the same number.

#include "containment/containment.h"
#include "platform/proc.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fixture {

using namespace std::chrono_literals;

class Reaper {
  public:
    static Reaper &get() {
        static Reaper *r = new Reaper(); // lives until the process ends
        return *r;
    }

    // Has the reaper collect `pid` inside `flag` (set before the pid can
    // exit, i.e. right after spawning it).
    // Runs `start` (which starts a child and returns its pid) so that the
    // reaper cannot collect the new pid before it is tied to `flag`.
    // The status of an earlier process that had the same pid is dropped:
    // on a busy machine pids come round again within one test program's
    // life (orphans killed by a test are reaped here too), and status()
    // would otherwise hand out the old process's end for the new one.
    template <class Start>
    pid_t start_guarded(Start &&start, std::shared_ptr<containment::CollectedFlag> flag) {
        std::scoped_lock lock(mu_);
        pid_t pid = start();
        if (pid > 0) {
            statuses_.erase(pid);
            guarded_.erase(pid);
            if (flag) guarded_[pid] = flag;
        }
        return pid;
    }

    // The wait status of `pid` once collected, or nothing after `timeout`.
    std::optional<int> status(pid_t pid, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return statuses_.count(pid) > 0; }))
            return std::nullopt;
        return statuses_[pid];
    }

  private:
    Reaper() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
                std::this_thread::sleep_for(2ms); // no children yet (or EINTR)
                continue;
            }
            const pid_t pid = info.si_pid;
            std::shared_ptr<containment::CollectedFlag> flag;
            {
                // Waits out a start_guarded in progress.
                std::scoped_lock lock(mu_);
                if (auto it = guarded_.find(pid); it != guarded_.end()) flag = it->second;
            }
            int st = 0;
            if (flag) {
                flag->collect([&] { return ::waitpid(pid, &st, 0) == pid; });
            } else {
                ::waitpid(pid, &st, 0);
            }
            std::scoped_lock lock(mu_);
            statuses_[pid] = st;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<pid_t, int> statuses_;
    std::map<pid_t, std::shared_ptr<containment::CollectedFlag>> guarded_;
};

// Starts `/bin/sh -c script` as the leader of its own process group, with
// stdin and stdout on the null device and stderr on `stderr_fd` (or null).
// Returns the pid, or -1. Usable in a forked child (touches no reaper).
inline pid_t spawn_tree_unreaped(const std::string &script, int stderr_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    bool bound = static_cast<bool>(containment::bind_child(attr));
    // A clean signal mask and default dispositions, so that "trap" and the
    // default TERM behave the same whatever the test runner set up.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    int rc =
        bound ? posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char *const *>(argv), environ)
              : -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// As spawn_tree_unreaped, with the reaper collecting it (inside `flag`
// when one is given).
inline pid_t spawn_tree(const std::string &script, int stderr_fd = -1,
                        std::shared_ptr<containment::CollectedFlag> flag = nullptr) {
    pid_t pid =
        Reaper::get().start_guarded([&] { return spawn_tree_unreaped(script, stderr_fd); }, flag);
    EXPECT_GT(pid, 0);
    return pid;
}

// A tree this test started and the group its leader made, held from the
// start: signalled through `group`, never through `pid`, which is free for
// any program once the tree is gone.
struct HeldTree {
    pid_t pid = -1;
    test_support::HeldGroup group;
};

// Runs `start`, which starts a process leading a group of its own and
// returns its pid, for the reaper to collect (inside `flag` when one is
// given), and holds its group. The descriptor is opened before the reaper,
// which looks the pid up under the lock held meanwhile, can collect it: it
// names that process, ended or not.
template <class Start>
HeldTree start_held_tree(Start &&start,
                         std::shared_ptr<containment::CollectedFlag> flag = nullptr) {
    HeldTree tree;
    tree.pid = Reaper::get().start_guarded(
        [&] {
            const pid_t pid = start();
            if (pid > 0) tree.group = test_support::HeldGroup::of_uncollected(pid);
            return pid;
        },
        std::move(flag));
    EXPECT_GT(tree.pid, 0);
    EXPECT_TRUE(tree.pid <= 0 || tree.group.held()) << "no process descriptor of " << tree.pid;
    return tree;
}

// As spawn_tree, with the tree's group held.
inline HeldTree spawn_held_tree(const std::string &script, int stderr_fd = -1,
                                std::shared_ptr<containment::CollectedFlag> flag = nullptr) {
    return start_held_tree([&] { return spawn_tree_unreaped(script, stderr_fd); }, std::move(flag));
}

// Kills whatever a test left behind in a group it holds, as the guard goes
// out of scope. Through the handle: once every member has gone it reaches
// nothing, whatever took the number since.
class GroupGuard {
  public:
    explicit GroupGuard(HeldTree tree) : pid_(tree.pid), group_(std::move(tree.group)) {}
    explicit GroupGuard(test_support::HeldGroup group) : group_(std::move(group)) {}
    GroupGuard(const GroupGuard &) = delete;
    GroupGuard &operator=(const GroupGuard &) = delete;
    ~GroupGuard() { group_.signal(SIGKILL); }

    // The tree's leader as started (-1 for a group held otherwise).
    pid_t pid() const { return pid_; }
    const test_support::HeldGroup &group() const { return group_; }

  private:
    pid_t pid_ = -1;
    test_support::HeldGroup group_;
};

using test_support::children_of;
using test_support::group_members;
using test_support::read_all;
using test_support::wait_until;

// Starts a group of `members` processes: a leader shell and `members - 1`
// forks of it, each blocked reading a FIFO that nobody writes. The forks
// exec nothing: a group thousands strong forms in a fraction of the time
// that as many exec'd sleepers take. Reaped and held as spawn_held_tree.
inline HeldTree spawn_wide_tree(size_t members) {
    return spawn_held_tree(
        "f=$(mktemp -u) && mkfifo \"$f\" && exec 3<>\"$f\" && rm -f \"$f\" || exit 1; "
        "i=1; while [ $i -lt " +
        std::to_string(members) + " ]; do { read x <&3; } & i=$((i+1)); done; exec sleep 300");
}

// Waits until `pid` has two live children, one of them in a group of its
// own (after "setsid" ran); returns that one, or 0.
inline pid_t wait_for_moved_child(pid_t pid) {
    pid_t moved = 0;
    wait_until([&] {
        auto kids = children_of(pid);
        if (kids.size() != 2) return false;
        for (int32_t k : kids) {
            auto st = platform::proc::read_stat(k);
            if (st && st->pgrp == k) moved = k;
        }
        return moved != 0;
    });
    return moved;
}

// Waits until the group of `tree` has `n` members; false once the count
// has not changed for a minute. Forking thousands of processes takes
// minutes on a loaded machine, so only a stall counts as failure; and each
// look reads every process on the machine, so it looks seldom. False at
// once when the leader has ended short of `n`: the tree's members start no
// others, so nothing more joins.
inline bool wait_for_group_size(const HeldTree &tree, size_t n) {
    size_t seen = 0;
    auto progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - progress < 60s) {
        std::this_thread::sleep_for(250ms);
        // Asked before the count: the members counted after an end are all
        // there will be.
        const bool ended = tree.group.leader_ended();
        const size_t now = group_members(tree.pid).size();
        if (now == n) return true;
        if (ended) return false;
        if (now != seen) {
            seen = now;
            progress = std::chrono::steady_clock::now();
        }
    }
    return false;
}

// True once no process at all (zombies included) is left in the group.
inline bool group_gone(int32_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }
// The same of a group held: a later group under the number is not that one.
inline bool group_gone(const test_support::HeldGroup &group) { return group.gone(); }

// Ends a tree thousands strong with this test, however the test ends, and
// all at once. ctest stops and kills the processes of a test that ran out
// of its time one by one, reading the whole process table for each one's
// children: for 4,096 that held it many minutes. So the test keeps within
// ctest's limit by a limit of its own, half a minute shorter, past which it
// kills the tree's group with one kill and ends; and a child of the test
// kills the group the moment the test is gone, crashed or killed: it waits
// on a pipe that only the test holds open for writing, which the kernel
// closes when the test dies. A test that kills the group itself tells the
// child first, which then ends without a kill.
//
// Every one of these kills goes through the group's handle (the child
// inherits it), never the number: the tree's leader may have been collected
// long before, its number handed to another program's process, and its
// group ended (a shell that fails before its first fork), and a kill by
// the number would reach whatever group holds it by then.
class TreeEndsWithTheTest {
  public:
    // ctest's limit is 300 s, 900 s in a sanitizer build (tests/CMakeLists.txt).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::chrono::seconds kOwnLimit{870};
#else
    static constexpr std::chrono::seconds kOwnLimit{270};
#endif

    explicit TreeEndsWithTheTest(HeldTree tree, std::chrono::seconds own_limit = kOwnLimit)
        : tree_(std::move(tree)) {
        if (!tree_.group.held()) return;
        const int group = tree_.group.fd();
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            const pid_t undertaker = ::fork();
            if (undertaker == 0) {
                // The child of a threaded process: system calls only.
                ::close(pipe[1]);
                char c;
                ssize_t n;
                while ((n = ::read(pipe[0], &c, 1)) < 0 && errno == EINTR) {
                }
                if (n == 0) (void)test_support::signal_group_through(group, SIGKILL);
                ::_exit(0);
            }
            ::close(pipe[0]);
            if (undertaker > 0)
                held_ = pipe[1];
            else
                ::close(pipe[1]);
        }
        EXPECT_GE(held_, 0) << "no child watches for the test's end";
        watchdog_ = std::thread([this, own_limit] {
            std::unique_lock lock(mu_);
            if (done_cv_.wait_for(lock, own_limit, [&] { return done_; })) return;
            stand_down();
            tree_.group.signal(SIGKILL);
            std::fprintf(stderr, "the test ran past its own limit of %lld s: group %d killed\n",
                         static_cast<long long>(own_limit.count()), static_cast<int>(tree_.pid));
            std::_Exit(1);
        });
    }
    TreeEndsWithTheTest(const TreeEndsWithTheTest &) = delete;
    TreeEndsWithTheTest &operator=(const TreeEndsWithTheTest &) = delete;

    ~TreeEndsWithTheTest() {
        if (watchdog_.joinable()) {
            {
                std::scoped_lock lock(mu_);
                done_ = true;
            }
            done_cv_.notify_all();
            watchdog_.join();
        }
        if (!tree_.group.held()) return;
        stand_down();
        tree_.group.signal(SIGKILL);
        if (held_ >= 0) ::close(held_);
        // Collected by the test's reaper, to which the killed members pass
        // once their leader has gone: thousands of them take minutes on a
        // loaded machine, so only a minute in which none went counts as
        // failure. Members are counted by the number, which is only looked
        // at: the end is told by the hold.
        size_t left = SIZE_MAX;
        auto progress = std::chrono::steady_clock::now();
        while (!tree_.group.gone()) {
            if (std::chrono::steady_clock::now() - progress >= 60s) {
                ADD_FAILURE() << "group " << tree_.pid << " is still there after its kill, " << left
                              << " members left";
                return;
            }
            std::this_thread::sleep_for(250ms);
            if (const size_t now = group_members(tree_.pid).size(); now < left) {
                left = now;
                progress = std::chrono::steady_clock::now();
            }
        }
    }

    const HeldTree &tree() const { return tree_; }

  private:
    void stand_down() {
        if (held_ >= 0) {
            EXPECT_EQ(::write(held_, "x", 1), 1);
        }
    }

    HeldTree tree_;
    int held_ = -1;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// Captures what this process writes to fd 2 while `fn` runs.
template <class Fn> std::string capture_stderr(Fn &&fn) {
    fflush(stderr);
    int saved = ::dup(2);
    char path[] = "/tmp/vd-stderr-XXXXXX";
    int tmp = ::mkstemp(path);
    ::unlink(path);
    ::dup2(tmp, 2);
    fn();
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::lseek(tmp, 0, SEEK_SET);
    std::string out = read_all(tmp);
    ::close(tmp);
    return out;
}

} // namespace fixture
