#pragma once
// Looking at real processes from a test: who is left in a process group,
// who a process's children are, and waiting for such a condition.

#include "platform/fs.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

// Live processes whose process group is `pgid`: not zombies, unless a
// zombie's other threads run on (its first thread alone has ended). Each
// process is asked for its group before anything of it is read.
std::vector<int32_t> group_members(int32_t pgid);

// Live children of `pid`, as group_members counts them, from the lists of
// children its threads keep.
std::vector<int32_t> children_of(int32_t pid);

// Live processes (as group_members counts them) whose environment holds the entry `entry`
// ("NAME=value"): what is left of an agent started with it, whatever group
// or parent its processes have by now. Only processes of this program's
// lineage (see mark_lineage) are read, so a search costs one system call
// for each of the machine's other processes.
std::vector<int32_t> processes_with_env(std::string_view entry);

// The environment of process `pid` (entries ended by NUL), read whole.
// An exec installs the new program's memory, its command name and its
// arguments a moment before its environment, and a file of /proc opened
// before an exec reads the memory that went with it: either reads empty
// for a process that has an environment. So an empty read is taken as
// the answer only where the process's stat says its environment is empty;
// otherwise it is read again until it shows (within seconds). Nothing for
// a process that has ended, that cannot be read, or that never showed it.
std::optional<std::string> read_environment(int32_t pid);

// Marks this program's lineage: every process it starts from now on, and
// every process those start, carries the mark, which one system call can
// ask another process for. Called first thing by every test program.
void mark_lineage();

// A process of this program's lineage found running as the program ended.
struct Leftover {
    int32_t pid = 0;
    int32_t ppid = 0;
    int32_t pgrp = 0;
    std::string command; // its arguments, joined by blanks
    std::string mark;    // its VD_AGENT_MARK entry, or empty
};

// Ends what the program `root`, which marked a lineage of its own (see
// mark_lineage) and started at tick `root_start`, leaves running: every
// process of that lineage but `root`, started since. Each is held through a
// process descriptor, its lineage asked once the descriptor is open; those
// that end within `grace` (a daemon finishing its stop) are let go, the
// others are killed through their descriptors, as is whatever they start
// meanwhile, and waited for. What was killed, as it was found.
std::vector<Leftover> end_lineage(int32_t root, uint64_t root_start,
                                  std::chrono::milliseconds grace);

// The running processes of the lineage of `root` (see end_lineage).
std::vector<int32_t> running_lineage(int32_t root, uint64_t root_start);

// end_lineage of this program, where it marked its lineage itself (a test
// program that another started leaves it to that one) and /proc numbers
// processes as it does; nothing otherwise.
std::vector<Leftover> end_lineage_leftovers(std::chrono::milliseconds grace);

// Watches processes through process descriptors, which tell of each
// process's end as it comes, whatever number it had and whoever collects
// it.
class EndWatch {
  public:
    // Watches those of `pids` that have not ended by now.
    explicit EndWatch(const std::vector<int32_t> &pids);
    // Waits until every process watched has ended: the moment the last was
    // seen to end (now, when none was watched); nothing after `timeout`.
    std::optional<std::chrono::steady_clock::time_point> wait(std::chrono::milliseconds timeout);

  private:
    std::vector<platform::fs::Fd> held_;
};

// Waits until no process of group `pgid` runs: each member is watched
// through a process descriptor, which tells of its end as it comes, and the
// group is listed again once all have ended (members may have started
// others). The moment the last member was seen to end (now, when none ran
// at the call); nothing after `timeout`.
std::optional<std::chrono::steady_clock::time_point>
wait_group_ended(int32_t pgid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What a test saw of a stop between its trigger and its kill.
struct KillSeen {
    // The kill reached every member: each had ended, or had a signal
    // waiting for it.
    bool reached = false;
    // When the kill was seen to have reached them.
    std::chrono::steady_clock::time_point at;
    // Empty, or where the stopper's threads waited when one of them was
    // seen waiting for its standard error while no member had been reached.
    std::string waited_before;
};

// Looks, every millisecond, at process `stopper` and at `members` until the
// kill reaches every member (or `timeout`): whether the stopper waited for
// its standard error before it killed. A stop that waits for a line to be
// taken before its kill is seen so whatever the machine's load: a load
// delays both, never the one past the other.
KillSeen watch_kill(int32_t stopper, const std::vector<int32_t> &members,
                    std::chrono::milliseconds timeout);

// Whether `pid` lives with no signal waiting for it. A process that a kill
// reached is either gone or has the signal pending, so this tells that no
// kill reached it without waiting for one to take effect.
bool untouched(int32_t pid);

// The signals `pid` ignores (its "SigIgn"), bit n - 1 for signal n; 0,
// with a test failure, when its status cannot be read.
uint64_t ignored_signals(int32_t pid);

// Whether `pid`'s disposition of `sig` is to ignore it (its "SigIgn").
// False, with a test failure, when its status cannot be read.
bool ignores_signal(int32_t pid, int sig);

// A process group held through a process descriptor of its leader. A
// signal sent through it reaches the members of the group that leader made,
// whether the leader is still there or has been collected, and no process
// once every member has gone: a later group that took the number is another
// group to the kernel. So a signal through it never reaches a stranger,
// however late it comes. (Linux 6.9 and later; before, only the leader is
// reached, through the same descriptor.)
class HeldGroup {
  public:
    HeldGroup() = default;
    explicit HeldGroup(platform::fs::Fd leader) : leader_(std::move(leader)) {}

    // The group of `leader`, which must not have been collected yet: a
    // child of this program that nothing has waited for (the reaper of the
    // process fixtures opens it as it starts one). Nothing held when it has
    // gone.
    static HeldGroup of_uncollected(int32_t leader);
    // The group of `leader` where it is a live process of this program's
    // lineage (see mark_lineage), such as a daemon's agent: the mark is
    // asked once the descriptor is open, so a number handed on to another
    // program's process before is not held. Nothing held otherwise.
    static HeldGroup of_lineage(int32_t leader);

    bool held() const { return leader_.valid(); }
    int fd() const { return leader_.get(); }
    // Sends `sig` to every member left; false when none was (or nothing is
    // held).
    bool signal(int sig) const;
    // Whether no process at all is left of the group, zombies included (a
    // member's zombie still counts until it is collected). False while
    // nothing is held, so that a wait for the end of a group never held
    // fails instead of passing.
    bool gone() const;
    // Whether the leader has ended, collected or not. Its members can then
    // only leave, unless one of them starts others.
    bool leader_ended() const;
    // Holds nothing from now on.
    void release() { leader_.reset(); }

  private:
    platform::fs::Fd leader_;
};

// What HeldGroup::signal does, for a forked child of a threaded program:
// system calls only. 0, or the error number.
int signal_group_through(int leader_pidfd, int sig) noexcept;

// Has the kernel hand out the pid number `next` to the next process
// started, unless another process forks first (needs privilege). Whether
// the kernel took the setting.
bool hand_out_next(int32_t next);

// A pipe, close-on-exec, whose ends close with it (each may be closed
// before).
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Polls `pred` until it holds; false when it still does not after `timeout`.
// Between two polls it sleeps 5 ms, or as long as the last poll took where
// that was longer: a look through a crowded process table then takes at
// most half a processor from the programs it waits for.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto asked = std::chrono::steady_clock::now();
        if (pred()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(5), now - asked));
    }
}

// Reads `fd` to its end (retrying interrupted reads).
std::string read_all(int fd);

// Reads what `fd` holds for its reader now, without waiting for more.
std::string read_waiting(int fd);

} // namespace test_support
