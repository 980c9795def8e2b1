#pragma once
// The exit watcher of a pipe-mode agent. It sees the exit without
// collecting it (waitid with WNOWAIT, which also gives the status), records
// it, gives the stdout relay a bounded time to deliver the last records,
// and announces it. The leader stays uncollected while anything of its
// group runs (a background job it left): its zombie holds the number, so
// every stop, graceful or fatal, can still reach those members through the
// group and nothing else. Once none runs, the watcher forgets the owned
// agent and collects the leader; nothing signals the number after that.
//
// SIGCHLD keeps its default disposition: ignoring it would make the kernel
// reap children on its own and the exit status would be lost.
//
// Lock order: ExitWatch::mu and RxDrained::mu are each taken alone, never
// with the state lock held.

#include "base/error.h"
#include "child/rx_pump.h"
#include "child/stamp.h"
#include "containment/containment.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

namespace child {

inline constexpr std::chrono::milliseconds kDrainStallDefault{2000};
inline constexpr std::chrono::milliseconds kDrainTotal{30000};
inline constexpr std::string_view kDrainStallVariable = "VELMAR_DORVANE_RX_DRAIN_STALL_MS";
inline constexpr std::string_view kMsgNotDrained =
    "dorvane: agent stdout did not drain before the exit notice\n";

// An agent with a host scope is a client of the host (its processes run in
// the scope there): once its output has ended it gets this long to exit
// before the daemon ends it.
inline constexpr std::chrono::milliseconds kHostExitGraceDefault{2000};
inline constexpr std::string_view kHostExitGraceVariable = "VELMAR_DORVANE_HOST_EXIT_GRACE_MS";
inline constexpr std::string_view kMsgHostAgentStillRunning =
    "dorvane: the host agent's output ended but its client is still running; ending it\n";
inline constexpr std::string_view kMsgHostScopeNotStoppedAfterExit =
    "dorvane: the agent's host scope was not stopped after it exited: ";

struct ExitWatch {
    std::mutex mu;
    bool exited = false;
    std::condition_variable cv;
    std::atomic<bool> ended_by_daemon{false};
    // Turned true when the leader is collected: the guarded kills of the
    // relay and the fence send nothing from then on.
    containment::CollectedFlag collected;

    // Sets exited and wakes every waiter; returns ended_by_daemon.
    bool mark_exited();
};

// How often a leader held uncollected is looked at again for members of
// its group that still run.
inline constexpr std::chrono::milliseconds kHeldLeaderProbe{1000};

// The exit of a wait status: a code for a normal exit, a signal for a
// termination, neither for anything else.
[[nodiscard]] proto::AgentExit exit_from_status(int status);

// The same from what waitid reports of the exit.
[[nodiscard]] proto::AgentExit exit_from_siginfo(const siginfo_t &info);

// Blocks until `pid` has exited, without collecting it; its exit. EINTR is
// retried.
[[nodiscard]] error::Result<proto::AgentExit> wait_exit_seen(int pid);

// Collects `pid`; EINTR is retried. Returns the wait status.
[[nodiscard]] error::Result<int> reap(int pid);

// Waits for the relay to end, for at most `stall` without a new record
// starting and at most `total` in all. Returns whether it ended; prints the
// not-drained line otherwise.
bool drain_wait(RxDrained &drained, std::chrono::milliseconds stall,
                std::chrono::milliseconds total = kDrainTotal);

// What the exit watcher does with the session.
class ExitPort {
  public:
    virtual ~ExitPort() = default;
    // Forget the agent on the fatal paths, right before the reap.
    virtual void clear_owned_agent() = 0;
    // Once the exit is seen: record the exit in the runtime, flush the log and
    // rewrite the stamp (errors ignored).
    virtual void record_exit(const proto::AgentExit &exit) = 0;
    // The drain stall budget, read when the exit is being announced.
    virtual std::chrono::milliseconds drain_stall() = 0;
    // Under the state lock: flush, set the announced exit, push "exit",
    // notify the pause gate.
    virtual void announce(const proto::AgentExit &announced) = 0;
};

// The exit watcher's body. Returns once the exit is announced, the leader
// still uncollected, or at once when the exit could be neither seen nor
// reaped (nothing is recorded then). With a host scope, the scope's units
// are stopped (blocking, within the stop budget) after the exit is
// recorded and before it is announced.
void wait_for_exit(int pid, ExitWatch &watch, RxDrained &drained, ExitPort &port,
                   const std::optional<proto::HostScope> &host_scope = std::nullopt);

// The rest of the exit watcher's life: holds the leader whose exit
// wait_for_exit saw while a member of its group runs, looking every
// `probe`, then forgets the owned agent (port.clear_owned_agent) and
// collects the leader. Returns at once when there is nothing to hold.
void collect_when_group_ends(int pid, ExitWatch &watch, ExitPort &port,
                             std::chrono::milliseconds probe = kHeldLeaderProbe);

// Run by the stdout relay of an agent with a host scope once its output
// has ended: waits up to `grace` for the exit; an agent still running then
// is marked ended by the daemon (its exit is announced without code or
// signal) and its tree is killed, never after its exit has been collected.
void end_client_after_eof(int pid, ExitWatch &watch, std::chrono::milliseconds grace);

} // namespace child
