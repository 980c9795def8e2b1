#pragma once
// Process information from /proc. Everything the daemon learns about other
// processes (start times, parents, groups, states, command lines, the
// process table) is read here and nowhere else.
//
// Reading another process is always racy: the process may exit (and its
// number be reused) between two reads. Callers therefore treat every answer
// as a snapshot, and a vanished pid shows up as an error of kind not found
// (the /proc entry is gone) or an ESRCH error (it went while being read).

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform::proc {

// The fields of /proc/<pid>/stat that the daemon uses.
struct Stat {
    int32_t pid = 0;
    int32_t ppid = 0;
    int32_t pgrp = 0;
    char state = '?';         // 'R', 'S', 'D', 'Z', 'T', 'X', 'I', ...
    int32_t threads = 0;      // field 20: the threads the process has
    uint64_t start_ticks = 0; // field 22: start time in clock ticks after boot
    // The state is that of the process's first thread only.
    bool zombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
    // Whether anything of the process still runs. A process whose first
    // thread has ended (its main returned through pthread_exit) while the
    // others work on shows that thread's zombie state for the rest of its
    // life, with more than one thread counted; once its last thread has
    // ended, its zombie counts that one alone.
    bool running() const { return !zombie() || threads > 1; }
};

// Parses the text of a stat file. The command name (field 2) sits between
// the first "(" and the LAST ")" and may itself hold blanks and
// parentheses, so the numeric fields are counted from after the last ")".
[[nodiscard]] error::Result<Stat> parse_stat(std::string_view text);

// Reads and parses /proc/<pid>/stat.
[[nodiscard]] error::Result<Stat> read_stat(pid_t pid);

// True when the error means the process is not there (or went away while
// being read): ENOENT or ESRCH.
bool is_vanished(const error::Error &e);

// Boot time in whole seconds since the epoch ("btime" of /proc/stat),
// read once and kept.
[[nodiscard]] error::Result<int64_t> boot_time_seconds();

// Parses the "btime" line out of the text of /proc/stat.
[[nodiscard]] error::Result<int64_t> parse_boot_time(std::string_view text);

// Clock ticks per second as the kernel reports stat start times.
int64_t clock_ticks_per_second();

// The start time of process `pid` of this process's pid namespace in
// whole seconds since the epoch: boot time plus the stat start ticks,
// truncated to seconds (the same value `ps` derives). Errors are those of
// `read_stat_in_own_namespace`.
[[nodiscard]] error::Result<int64_t> start_time_seconds(pid_t pid);

// This process's resident memory in bytes (the second field of
// /proc/self/statm, in pages); for benchmarks that watch memory.
[[nodiscard]] error::Result<uint64_t> resident_bytes();

// The numeric entries of /proc (thread-group leaders, i.e. processes), in
// directory order. Fails only when /proc itself cannot be listed.
[[nodiscard]] error::Result<std::vector<int32_t>> list_pids();

// What /proc shows of this process's pid namespace. A /proc mounted for
// another namespace (a daemon started in a pid namespace of its own
// without a /proc of its own) names other processes by the same numbers.
enum class NamespaceView {
    Own,      // this namespace: /proc names a process by its number here
    Ancestor, // a namespace this one was made in: every process of this
              // one is there too, under another number (see listed_pid)
    Other,    // a namespace that cannot see this process at all
    Missing,  // no process file system is mounted at /proc
};
[[nodiscard]] NamespaceView namespace_view();

// Whether /proc shows this process's own pid namespace. Told by the ids
// this process has from /proc's namespace down to its own, never by its
// number alone: the numbers of a process in two namespaces may be equal.
[[nodiscard]] bool shows_own_pid_namespace();

// Why /proc cannot tell about a process of this namespace, for a view
// other than Own and Ancestor: "no /proc is mounted" or "/proc shows
// another pid namespace". An error of kind other: a process may well run
// under the number asked about.
[[nodiscard]] error::Error unseen_namespace_error(NamespaceView view);

// The stat of process `pid` of this process's pid namespace, wherever
// /proc lists it: under `pid` where /proc shows this namespace, under the
// number the ancestor's namespace gives it where /proc shows an ancestor
// (only a process of this very namespace is found so: the daemon's own
// and what it started). The numbers inside (pid, parent, group) are those
// of /proc's namespace. Not found when no such process runs; the error of
// unseen_namespace_error when /proc cannot show this namespace.
[[nodiscard]] error::Result<Stat> read_stat_in_own_namespace(pid_t pid);

// One process of the table of this process's pid namespace: the number
// /proc lists it under (to read its other files by), and its stat with
// its own, its parent's and its group's numbers as this namespace gives
// them (0 for a parent or a group outside it).
struct ListedProcess {
    int32_t listed = 0;
    Stat stat;
};

// Every process of this process's pid namespace that /proc lists, in
// /proc's order: all of them where /proc shows this namespace, those of
// this very namespace where it shows an ancestor. A process that ends
// while the table is read is left out; one whose stat cannot be read for
// another reason fails the whole read, unless `best_effort`, which leaves
// it out too. The error of unseen_namespace_error where /proc cannot show
// this namespace.
[[nodiscard]] error::Result<std::vector<ListedProcess>> read_table(bool best_effort);

// The numbers of one "NS..." line of a status file ("NSpid", "NSpgid"):
// the id in /proc's pid namespace first, then in each namespace below it
// down to the process's own. Empty when the line is missing or malformed.
[[nodiscard]] std::vector<int32_t> parse_namespace_ids(std::string_view status,
                                                       std::string_view key);

// The number under which /proc lists the process group `pgid` of this
// process's pid namespace. The same number where /proc shows this
// namespace. Where it shows an ancestor's (a daemon that is the init of a
// namespace of its own whose /proc was left as it was), the group's number
// there, read off a process of this namespace in the group: every process
// of this namespace has a number in each ancestor, and so does its group.
// An error when /proc shows neither, or lists no process of this
// namespace in the group.
[[nodiscard]] error::Result<pid_t> listed_group(pid_t pgid);

// Looks again and again whether a process of one group still runs. A
// process that has ended (a zombie nobody has collected yet, all its
// threads gone) does not count; one whose first thread has ended while
// others run does. A snapshot: members may start or end while the table is
// read.
//
// A look follows one member: it reads that one first, and a group followed
// for long (a server a shell left running) costs one small read a look,
// however many processes the machine runs. The member is held by open
// files of its own /proc entry, which name that process for as long as it
// lives, whatever process its number is handed to after it. When it has
// gone, the look reads where it is likeliest to have handed over: its
// children as the look before found them, its parent, the numbers handed
// out since it was followed (newest first, where /proc numbers processes as
// this process does), and its parent's latest children (a member that ends
// leaves its children to the process that collects orphans, the machine's
// init or a subreaper, which is its own parent once it was left there
// itself: a relay, each member starting the next and ending, is followed
// so). Only when none of those is a
// running member does it read the whole table, and then it follows the
// member that started first, the likeliest to last: a shell's loop rather
// than the short-lived commands it starts, whatever their numbers. Only a
// read of the whole table says that none runs.
//
// A read of the table is no snapshot: a member may start its successor and
// end within a moment (a chain, a double fork), and the one listed last be
// gone by the time it is asked for its group, its successor born after the
// listing ended. A read that finds no member running therefore goes on
// until it has seen a moment at which none ran. Where /proc numbers
// processes as this process does, it asks, in rounds of a few microseconds,
// the numbers handed out since the round before began (the last one is in
// ns_last_pid), newest first: a member that runs at the end of a round
// either was asked while it ran or started since, and so has one of the
// next round's numbers. A round whose numbers are all another group's (or
// none) says that none ran at the end of the round before; a number that
// went before it could be asked, or a member met ended, may have left a
// successor, and the next round asks the numbers after. A number may also
// be handed out a moment before its process can be asked (its parent's
// fork is under way): the next round asks each number the round before
// met gone once more, after its own, so that rounds settle beside other
// programs' short-lived processes and still miss no member. Once numbers
// wrap, the limit they wrap at is read anew, and the numbers asked are
// those the kernel hands out after a wrap, from 300 on. Elsewhere the
// table is listed again and the numbers the listing before did not show
// are asked, newest first, until a listing shows none that was the group's
// or went before it was asked. Rounds that never settle (more numbers than
// a round asks, or one gone every round) fall back to listing the table
// again; after kTablePasses listings the look says that the group runs, on
// a machine that starts and ends processes as fast as they are asked: that
// answer only has the caller look again, while a wrong "ended" would have
// it give up a group whose members run on.
class GroupLook {
  public:
    explicit GroupLook(pid_t pgid) : pgid_(pgid) {}
    ~GroupLook();
    GroupLook(const GroupLook &) = delete;
    GroupLook &operator=(const GroupLook &) = delete;
    // Whether a process of the group runs. An error when /proc cannot
    // tell (see listed_group) or cannot be listed.
    [[nodiscard]] error::Result<bool> running();
    // The member the looks follow, as /proc lists it; 0 when none.
    pid_t followed() const { return followed_; }
    // How many times a look has read the whole process table.
    size_t tables_read() const { return tables_read_; }
    // The work the looks have done, whatever the machine's speed: the
    // numbers asked for their group (a system call each), and the files of
    // single processes read (their stat, their children).
    size_t numbers_asked() const { return numbers_asked_; }
    size_t process_files_read() const { return process_files_read_; }

  private:
    // Whether the followed member still runs in the group; notes its
    // parent and children when it does.
    bool followed_runs();
    void read_followed_children();
    // Follows `pid` if it is a running member. Whether it is.
    bool follow_if_member(pid_t pid);
    void unfollow();
    // Follows a running member among the processes the followed one is
    // likeliest to have handed over to. Whether it found one.
    bool hand_over();
    // Reads the whole table and follows the running member that started
    // first. Whether there is one.
    error::Result<bool> read_whole_table();
    // What a listed number names, as far as the look is concerned.
    enum class Listed {
        Other,   // a process of another group
        Running, // a running member (its stat filled in)
        Ended,   // a member that has ended
        Gone,    // a process that went before it could be asked
    };
    Listed look_at(pid_t pid, Stat &stat);
    // After a listing that began once `mark` was the last number handed
    // out found no member running: asks the numbers handed out since, in
    // rounds, until a round's numbers are all another group's.
    enum class AfterListing { Runs, Ended, Unsure };
    AfterListing ask_numbers_handed_out_since(int64_t mark);

    // The most listings of the table one look makes.
    static constexpr size_t kTablePasses = 4;

    pid_t pgid_;
    pid_t listed_ = 0; // the group as /proc lists it; 0 until known
    // The member followed (0 when none), as /proc lists it, with its stat
    // and children files held open, and its parent and children as the
    // last look found them.
    pid_t followed_ = 0;
    int followed_stat_ = -1;
    int followed_children_fd_ = -1;
    pid_t followed_parent_ = 0;
    std::vector<int32_t> followed_children_;
    // The last number handed out in this namespace when the member began
    // to be followed (none where /proc numbers processes otherwise).
    std::optional<int64_t> followed_mark_;
    size_t tables_read_ = 0;
    size_t numbers_asked_ = 0;
    size_t process_files_read_ = 0;
    // Whether /proc numbers processes as this process does, so that a
    // listed number can be asked for its group directly.
    bool own_numbers_ = false;
    // The numbers of the listing before and of the one under way, kept for
    // their room.
    std::vector<int32_t> seen_;
    std::vector<int32_t> listing_;
    // The numbers a round met gone, asked once more by the next one, and
    // those the round under way meets, kept for their room.
    std::vector<int32_t> gone_before_;
    std::vector<int32_t> gone_now_;
};

// For tests only, which arrange with them what a look meets at a given
// moment; neither is set otherwise.
namespace testing {
// Called at the start of each round of numbers a look asks after a
// listing, before the round reads the last number handed out.
void set_round_hook(void (*hook)());
// Makes every children file of /proc look missing, as on a kernel built
// without them.
void hide_children_files(bool hidden);
} // namespace testing

// The raw bytes of /proc/<pid>/cmdline (arguments each ended by a NUL; a
// process that rewrote its arguments may leave the last one unterminated).
// Empty for kernel threads and zombies. At most `max_bytes` are read.
[[nodiscard]] error::Result<std::string> read_cmdline(pid_t pid, size_t max_bytes);

// The path of the running executable (the target of /proc/self/exe). The
// error of unseen_namespace_error where /proc cannot show this process.
[[nodiscard]] error::Result<std::string> self_exe();

// The largest argument area a process can have (the stand-in for the
// kernel's argument-size limit); used to bound `read_cmdline`.
size_t max_cmdline_bytes();

// Whether process `pid` runs this process's program: /proc/<pid>/exe and
// /proc/self/exe lead to one file (device and inode), whatever path either
// was started through. An error when the process is gone (see
// `is_vanished`) or its program may not be looked at (EACCES, another
// user's process). A program replaced on disk since the process started
// is another file.
[[nodiscard]] error::Result<bool> runs_this_program(pid_t pid);

// The path of the program the process runs (the target of
// /proc/<pid>/exe), at most `max_bytes` long (a longer one is an error of
// ENAMETOOLONG). The kernel's " (deleted)" mark on a program removed since
// it started is dropped: the path is what the process was started as.
[[nodiscard]] error::Result<std::string> read_exe_path(pid_t pid, size_t max_bytes);

// A process's resident memory from /proc/<pid>/status, in bytes: what it
// holds now ("VmRSS") and the most it ever held ("VmHWM").
struct Memory {
    uint64_t rss_bytes = 0;
    uint64_t peak_rss_bytes = 0;
};

// Parses the "VmRSS" and "VmHWM" lines out of the text of a status file.
[[nodiscard]] error::Result<Memory> parse_memory(std::string_view status);

// Reads and parses /proc/<pid>/status.
[[nodiscard]] error::Result<Memory> read_memory(pid_t pid);

// Who holds a flock(2) lock, from /proc/locks. The kernel lists each lock
// on one line, "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode>
// 0 EOF", with the device's major and minor numbers in hexadecimal and the
// inode in decimal; a process blocked on a lock is listed after it as
// "<n>: -> FLOCK ...", and POSIX and OFD record locks and leases have lines
// of their own. The pid is the process that took the lock: a descriptor
// inherited since then holds it as well, unnamed.
//
// The pid holding a flock lock on the file with device (`major`, `minor`)
// and inode `ino`, in the text of /proc/locks. None when no line names that
// file, when several processes hold it (shared locks), or when the holder
// lives in a pid namespace this one cannot see (the kernel shows 0). A
// blocked waiter, a record lock or a lease is never taken for the holder.
[[nodiscard]] std::optional<pid_t> parse_flock_holder(std::string_view locks, unsigned major,
                                                      unsigned minor, uint64_t ino);

// Reads /proc/locks and finds the holder of a flock lock on the file with
// device `dev` and inode `ino` (as stat(2) reports them). A holder that has
// ended since (its lock lives on in a descriptor a child inherited) is not
// named.
[[nodiscard]] error::Result<std::optional<pid_t>> flock_holder(dev_t dev, ino_t ino);

} // namespace platform::proc
