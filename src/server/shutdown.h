#pragma once
// Fence and the daemon's other ends. Every wait here is bounded: a wedged
// agent, a wedged terminal runtime, a state lock that cannot be had or a
// client that stopped reading never keeps the daemon alive.

#include "server/state.h"

#include <chrono>
#include <string_view>

namespace server {

// How long a stop without a reply (a signal's, the detached lifetime's)
// waits, once its agent is stopped, for what standard error did not take
// at once of the line it began with.
inline constexpr auto kStopLineBudget = std::chrono::milliseconds(500);
// Each time a fence takes the state lock it tries for this long.
inline constexpr auto kFenceStateLockBudget = std::chrono::seconds(10);
// How long the fence waits for the terminal runtime to stop.
inline constexpr auto kFencePtyStopBudget = std::chrono::seconds(5);
// How long a stop waits for a spawn in flight to finish, looking every
// kFenceSpawnPoll.
inline constexpr auto kFenceSpawnWait = std::chrono::seconds(2);
inline constexpr auto kFenceSpawnPoll = std::chrono::milliseconds(1);
// Said when a stop gives up waiting for a spawn in flight.
inline constexpr std::string_view kMsgFenceSpawnInFlight =
    "dorvane: a spawn was still in flight when the fence gave up waiting for it\n";
// The wait for the terminal's exit frame to reach the owner gives up on an
// owner that has taken nothing from its socket for this long ...
inline constexpr auto kExitFrameIdle = std::chrono::milliseconds(500);
// ... and waits this long in all.
inline constexpr auto kExitFrameTotal = std::chrono::seconds(3);
// A fence gives up on an owner that has taken nothing from its socket for
// this long while bytes wait for it: a pipe agent's "exit", the socket lock
// and "fenced" are waited for no longer. An owner that reads is paused
// longer than half a second by a loaded machine, a collector or a laptop's
// sleep, and a fence that gave it up then lost the agent's exit, which is
// nowhere else; three seconds is what an owner that stopped reading was
// always given.
inline constexpr auto kFenceOwnerIdle = std::chrono::seconds(3);
// An owner that keeps reading, taking something from its socket within
// every kFenceOwnerIdle, is waited for this long from the fence's start:
// every record the agent wrote, its "exit" and "fenced" reach it within
// that time. "fenced" is written under the connection's socket lock, which
// the writer holds while a full socket stalls it: the lock, and then room
// for the line, are waited for until this deadline, or until the client
// has taken nothing for kFenceOwnerIdle; the daemon exits 0 either way.
inline constexpr auto kFenceReadingOwnerTotal = std::chrono::seconds(30);

// What a fence did with the client its agent's exit frame was due to.
struct FenceOutcome {
    // The credit of a client given up on before its exit frame was written:
    // it gets nothing more from the fence, "fenced" included, since that
    // would reach it ahead of the exit queued before it.
    std::shared_ptr<output_credit::OutputCredit> given_up;
};

// Stops the agent, syncs and compacts the frame log. From its start no
// agent starts; a spawn in flight is waited for (kFenceSpawnWait) and what
// it started is stopped. Exits 1 when the state lock cannot be had or the
// log cannot be flushed. An owner that keeps reading is waited for until
// `owner_deadline` at the latest to have been written a pipe agent's exit.
FenceOutcome fence_agent_and_flush(const StateRef &state,
                                   Clock::time_point owner_deadline = Clock::now() +
                                                                      kFenceReadingOwnerTotal);

// Fences, writes "fenced" on `handle`, whose connection's credit is
// `credit`, unless that client was given up on, and exits 0 once every
// other stop under way has ended too.
[[noreturn]] void fence_and_exit(const StateRef &state, WritingHandle &handle,
                                 output_credit::OutputCredit &credit);

// Fences without a reply and exits with `status` (once every other stop
// under way has ended too), saying `line` on stderr
// (the detached lifetime's expiry): what standard error takes of it at once
// before the stop, which may take the agent's whole grace period, so that
// the line comes when the stop does; its rest, or the whole line when none
// of it was taken, once the agent's group has been signalled (within
// kStopLineBudget). Nothing waits on standard error before the kill.
[[noreturn]] void fence_saying_and_exit(const StateRef &state, std::string_view line, int status);

// The end of a daemon that an ending signal (SIGTERM, SIGINT, SIGHUP, ...)
// reached: says which signal on stderr and stops the agent as
// fence_saying_and_exit does, and exits with 128 + sig.
[[noreturn]] void stop_on_signal(const StateRef &state, int sig);

// The state lock could not be had during a fence: kill the agent, exit 1.
[[noreturn]] void die_of_wedged_state();

// Kills the agent at once (the owned agent of the fatal paths, and a
// recorded pipe-mode agent whose exit was not recorded when `state` is
// given) and stops its host scope without waiting.
void end_agent_at_once(State *state);

// Ends the process without running static destructors: other threads may
// still be using them.
[[noreturn]] void exit_process(int status);

} // namespace server
