#pragma once
// The pipe-mode agent in the session: starting it (identity, stamp,
// runtime record and its three threads: stdout relay, stderr reader, exit
// watcher) and stopping it in a fence.
// The folder holds the rest of the pipe-mode agent: its launch, the
// stdout relay that reads, logs and relays its records (rx_pump.h), the
// stderr ring, the "dorvane-stdin" writer, the only writer of the agent's
// standard input (agent_stdin.h), the exit watcher and the stamp.
//
// Lock order: the state lock first; STAMP_WRITES, the pause gate's and the
// detached lifetime's locks inside it or alone; RxDrained's and ExitWatch's
// locks alone; the agent's stdin lock only with the state lock released.

#include "child/launch.h"
#include "protocol/proto.h"
#include "server/shutdown.h"
#include "server/state.h"

#include <string_view>
#include <variant>

namespace child {

// The agent's three threads, unnamed, as the panic of a failure to start
// one names it.
inline constexpr std::string_view kStdoutRelayThread = "the agent's stdout relay thread";
inline constexpr std::string_view kStderrReaderThread = "the agent's stderr reader thread";
inline constexpr std::string_view kExitWatcherThread = "the agent's exit watcher thread";

// Starts the agent of `spec` and records it in the state. Called only by
// the spawner thread, one spawn at a time; the state lock is held only for
// short steps, so clients are served while a spawn is in progress.
[[nodiscard]] std::variant<proto::ProcessIdentity, SpawnFailure>
spawn(const proto::SpawnSpec &spec, const server::StateRef &state);

// The spawn of a request that `validate` let through: process, identity,
// stamp, runtime record and threads. The request's host scope (refused by
// `validate` on this system) is carried throughout: it replaces the state's
// and the registered scope, is stopped when the spawn is abandoned and
// after the agent exits, and gives the stdout relay its host-exit grace.
[[nodiscard]] std::variant<proto::ProcessIdentity, SpawnFailure>
start_agent(const proto::SpawnSpec &spec, const server::StateRef &state);

// Clears the pid of a spawn that is given up.
void abandon_spawn(const server::StateRef &state);

// The pipe-mode part of a fence: stops writing to the agent, stops its
// process group (or the process of a spawn the stop gave up waiting for)
// and waits for its exit to be announced, and then for the owner's writer
// to have written that "exit": a while for the announcement, and, for an
// agent that has ended, as long as an owner due its exit keeps reading and
// `owner_deadline` has not passed; the lines it will not get are reported
// once the group is stopped. Called without the state lock. Returns the
// credit of the client given up on before its "exit" was written, if any.
std::shared_ptr<output_credit::OutputCredit>
fence(const server::StateRef &state,
      server::Clock::time_point owner_deadline = server::Clock::now() +
                                                 server::kFenceReadingOwnerTotal);

} // namespace child
