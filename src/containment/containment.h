#pragma once
// Process containment: start identities, the safe signalling of an agent's
// process tree, the owned-agent record and the fatal paths.
// Beside it in this folder: host scopes (host_scope.h), process-tree lists
// (process_list.h), the PTY launcher's daemon side and its stamp
// (pty_launch.h, pty_stamp.h), and the "--identity"/"--reap" and
// "--pty-launch" roles (identity_tool.h, pty_launch_role.h). The folder's
// threads are the host-scope control's short-lived
// "dorvane-host-scope-read" and "dorvane-host-scope-stop", and the daemon's
// "dorvane-signal-stop", which waits for an ending signal.
//
// The one promise kept here: a process is signalled only while it is
// provably the one the daemon started. A pid is recorded with its start
// identity; the tree is addressed through the agent's process group (the
// agent leads its own group); no pid or group below 2 is ever signalled;
// and once an agent's exit has been collected nothing signals its number.
//
// Members can outlive the agent's leader (a shell's background job, a
// child that ignores SIGTERM), and every stop, graceful or fatal, must stop
// them as it would have stopped the leader. The leader's reaper therefore
// sees the exit without collecting it (waitid with WNOWAIT) and collects it
// only once no member of its group runs any more: until then the leader's
// zombie holds its number, no other process or group can take it, and the
// group is provably the agent's. A member that has ended (a zombie, whoever
// is to collect it) is no member.
//
// Locks (each is independent of the session state lock and is held only for
// a copy, an assignment, or one signal / one process-table scan, never
// while sleeping):
//   - a CollectedFlag's mutex: taken by the reaper around the collection of
//     the exit, and by the signalling code around each signal; taken before
//     OWNED_AGENT's (the collection forgets the owned agent);
//   - OWNED_AGENT's mutex: a copy or an assignment; fatal paths only try it
//     for 50 ms.

#include "base/error.h"
#include "platform/proc.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <type_traits>

namespace containment {

// ---- Start identities -------------------------------------------------

// "darwin:" + "Tue Nov 14 22:13:20 2023" style text of a start second (UTC).
// The prefix is part of the texts clients store and compare.
inline constexpr std::string_view kIdentityPrefix = "darwin:";

// The identity text of a start time given in seconds since the epoch.
[[nodiscard]] error::Result<std::string> start_identity_from_seconds(int64_t start_seconds);

// The start identity of a running process. A missing process is an error
// of kind not found.
[[nodiscard]] error::Result<std::string> process_start_identity_pid(uint32_t pid);

// ---- Tree signalling --------------------------------------------------

inline constexpr std::chrono::milliseconds kProbeInterval{20};
inline constexpr std::chrono::milliseconds kKillGrace{2000};
inline constexpr std::chrono::milliseconds kHangupGrace{500};
// How long the fatal paths wait to say so on a standard error nobody drains.
inline constexpr std::chrono::milliseconds kFatalLineBudget{500};

// Shared between an agent's reaper and the code that signals the agent.
// The reaper collects the exit inside `collect`, so the flag turns true in
// the same critical section as the collection; every guarded signal checks
// it under the same mutex, so no signal can follow a collection.
class CollectedFlag {
  public:
    // Runs `reap` (which collects the exit, e.g. waitpid, and returns
    // something that converts to true once it collected it) under the
    // mutex; a collection sets the flag before the mutex is released.
    // `reap` must not block: wait for the exit first without collecting it
    // (waitid with WNOWAIT), then collect it here, so that signalling code
    // is never held up behind a waiting reaper.
    template <class Reap> auto collect(Reap &&reap) {
        using R = decltype(reap());
        // A raw waitpid result would read -1 as "collected".
        static_assert(!std::is_integral_v<R> || std::is_same_v<R, bool>,
                      "return a bool or an optional status, not a pid");
        std::scoped_lock lock(mutex_);
        R result = reap();
        if (result) collected_ = true;
        return result;
    }
    // Marks the exit as collected (for reapers that collect elsewhere and
    // only need to close the door on signals).
    void mark_collected() {
        std::scoped_lock lock(mutex_);
        collected_ = true;
    }
    bool collected() const {
        std::scoped_lock lock(mutex_);
        return collected_;
    }
    // Runs `fn` (one signal, no waiting) under the mutex unless the exit
    // has been collected; returns whether it ran.
    template <class Fn> bool unless_collected(Fn &&fn) {
        std::scoped_lock lock(mutex_);
        if (collected_) return false;
        fn();
        return true;
    }

  private:
    friend bool signal_group_until_collected(int32_t pid, int sig, CollectedFlag &flag);
    friend void hangup_until_collected(int32_t pid, CollectedFlag &flag);
    friend void kill_tree_until_collected(int32_t pid, CollectedFlag &flag);
    mutable std::mutex mutex_;
    bool collected_ = false;
};

// Whether a member of the group `pgid` still runs. A member that has ended
// (all its threads: one whose first thread alone has ended runs on) does
// not count, so a wait for the group ends once only zombies are left
// (which may never be collected: a daemon that is the init of its pid
// namespace inherits the agent's orphans). Where /proc cannot tell (none,
// or one of a pid namespace that is not this one's nor an ancestor's), any
// process of the group counts, the leader's zombie included.
[[nodiscard]] bool group_has_running_member(int32_t pgid);

// The same, for a wait that asks again and again: it follows one member
// and reads that one first, and where it has gone, where it is likeliest to
// have handed over (see platform::proc::GroupLook), so that a group
// followed for long costs a few small reads a look, not a read of the whole
// process table, whoever its members are.
class GroupMembers {
  public:
    explicit GroupMembers(int32_t pgid);
    [[nodiscard]] bool running();

  private:
    int32_t pgid_;
    platform::proc::GroupLook look_;
};

// SIGTERM to the group, then a probe every 20 ms; SIGKILL to the group if
// a member still runs after 2 s. For callers that have just compared the
// start identity, or that hold the leader's exit uncollected.
void kill_tree(int32_t pid);

// For callers that reaped the leader themselves: kills what is left of the
// group only while the pid number is still free. A number freed and taken
// again by another group in between is not told apart: the daemon's own
// reapers hold the leader uncollected instead (see above).
void kill_tree_after_collection(int32_t pid);

// As kill_tree, but every signal is sent only while the leader's exit has
// not been collected, and the wait ends once it is. Any path that may run
// after the reaper collected the exit must use this, never kill_tree: the
// number may already belong to another process. Since a leader is
// collected only once nothing of its group runs, this stops the members a
// leader left as well as the leader.
void kill_tree_until_collected(int32_t pid, CollectedFlag &flag);

// SIGHUP to the group and to every descendant that left it; waits at most
// 500 ms for the group to end; never escalates.
void hangup_until_collected(int32_t pid, CollectedFlag &flag);

// SIGKILL to the group, no waiting. Safe on the fatal paths.
void kill_tree_immediately(int32_t pid);

// Sends `sig` to the group only while the exit has not been collected
// (used by continue/stop style signals). Returns whether it was sent.
bool signal_group_until_collected(int32_t pid, int sig, CollectedFlag &flag);

// ---- Owned agent and fatal paths ---------------------------------------

struct OwnedAgentRecord {
    std::mutex mutex;
    std::optional<std::pair<int32_t, std::string>> agent;
};

// The agent the fatal paths kill: its pid and start identity. Never
// destroyed: an exit watcher may still collect its agent, and forget it
// here, while the process ends.
extern OwnedAgentRecord &OWNED_AGENT;

// The agent's process group, for the signal handler (no locks there). 0
// means none; never holds a value below 2. Written with release stores by
// the launch paths, cleared only by compare-and-swap.
extern std::atomic<int32_t> FATAL_SIGNAL_GROUP;

// Records the group of a freshly started agent (pid below 2 stores 0).
void set_fatal_signal_group(int32_t pid);
// Clears the group only if it still holds `pid`, then waits for a fatal
// kill that read it before to have been sent. A reaper clears it right
// before it collects the exit, so that a fatal path can never aim at the
// group through a number that is free again; until then the fatal paths
// kill the group, the members a leader that has ended left included.
void clear_fatal_signal_group(int32_t pid);

// SIGKILL to FATAL_SIGNAL_GROUP, no waiting; a reaper clearing the group
// meanwhile collects only once the signal is sent. Async-signal-safe.
void kill_fatal_signal_group_immediately() noexcept;

void register_owned_agent(int32_t pid, std::string_view identity);
// Forgets the agent if it is `pid`, and clears FATAL_SIGNAL_GROUP as
// clear_fatal_signal_group does: a reaper calls it right before it collects
// the exit.
void clear_owned_agent(int32_t pid);

// Kills FATAL_SIGNAL_GROUP, and the owned agent's group if its identity
// still matches. Never waits more than 50 ms for the record; a reaper
// collects the agent only once this is done. Called right before the
// process exits.
void kill_owned_agent_immediately();

// Installs the panic hook that kills the agent and asks the host to stop
// its scope before the process ends.
void install_fatal_panic_hook();

// Unblocks every signal the daemon acts on: the fatal ones, the ending
// ones and SIGXFSZ. Whoever started the daemon may have left them blocked
// (a program that takes its own signals through sigwait or a signalfd
// hands its mask on): an ending signal would then stay pending and never
// stop the daemon, and a fault under a blocked SIGSEGV would end it by the
// default action, its agent left running. Called first thing, before any
// thread starts, so that every thread inherits the mask.
void unblock_handled_signals();

// Installs on_fatal_signal for SIGABRT, SIGSEGV, SIGBUS, SIGILL and SIGFPE,
// and for SIGTRAP and SIGSYS unless they were ignored when the daemon
// started, and gives the calling thread an alternate signal stack.
// Failures are reported on stderr; start-up goes on.
void install_fatal_signal_handlers();

// Whether a fatal signal's handler has begun to end the process. Its exit
// status is the one that counts: a graceful stop that finishes meanwhile
// (the handler's kill ends the group it was waiting for) must not end the
// process first with its own; see exit_unless_fatal.
[[nodiscard]] bool fatal_exit_begun() noexcept;

// Ends the process with `status` (std::_Exit), unless a fatal signal's
// handler is ending it: then waits for that.
[[noreturn]] void exit_unless_fatal(int status) noexcept;

// The fatal signal handler: kills the recorded group, writes "dorvane: fatal signal NNN\n" (giving
// up after kFatalLineBudget) and exits with 128 + sig.
[[noreturn]] void on_fatal_signal(int sig) noexcept;

// ---- Ending signals -----------------------------------------------------
//
// Any other signal whose default would end the daemon (SIGTERM, SIGINT,
// SIGHUP, ...; platform::signals::ending_signals) must not end it with the
// agent left running: the agent leads a process group of its own and
// outlives a daemon that simply dies. Such a signal is caught and handed to
// the "dorvane-signal-stop" thread, which stops the agent as a fence does
// and ends the daemon. Until that thread is armed (start-up, before any
// agent can exist), and for a second signal while a stop is under way (a
// stop that hangs, a second Ctrl-C), the signal takes the crash path
// instead: on_fatal_signal, which kills the group at once.

inline constexpr std::string_view kSignalStopThreadName = "dorvane-signal-stop";

// Catches the ending signals with on_ending_signal, and SIGXFSZ with a
// handler that does nothing, so that a write past the file-size limit
// fails with EFBIG (a failed write, which its caller handles) instead of
// ending the process. A signal ignored when the daemon started (nohup, a
// shell's background job) is left ignored. Handlers, unlike an ignored
// disposition, do not survive an exec: children start with the defaults.
// Failures are reported on stderr; start-up goes on.
void install_ending_signal_handlers();

// Starts "dorvane-signal-stop": it waits for the first ending signal and
// calls `stop` with its number. `stop` must end the process; should it
// return, the process exits with 128 + the signal number.
[[nodiscard]] error::Status arm_signal_stop(std::function<void(int)> stop);

// The ending-signal handler: hands the first signal to the armed stop
// thread; otherwise on_fatal_signal. Async-signal-safe.
void on_ending_signal(int sig) noexcept;

// Builds the 26-byte fatal-signal line into `out`; returns its length.
size_t format_fatal_signal_line(int sig, char (&out)[26]) noexcept;

// ---- Starting an agent as the leader of its own group ------------------

// For a forked child before exec: makes it the leader of a new process
// group. Returns 0 or the errno of the failure (the child must then not
// exec). Async-signal-safe.
int bind_child() noexcept;

// For posix_spawn: the same through the spawn attributes.
[[nodiscard]] error::Status bind_child(posix_spawnattr_t &attr);

} // namespace containment
