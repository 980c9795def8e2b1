#pragma once
// Spawn admission and the spawner thread. A connection never starts an
// agent itself: it admits the request under the state lock and offers it
// to a one-slot queue served by one spawner thread, so at most one spawn is
// ever in flight and a daemon starts at most one agent in its life.

#include "server/pty_services.h"
#include "server/state.h"

#include <string_view>
#include <variant>

namespace server {

struct SpawnRequest {
    OutboundSender reply;
    proto::SpawnSpec spec;
    StateRef state;
};

using SpawnSender = queue::Sender<SpawnRequest>;
using SpawnReceiver = queue::Receiver<SpawnRequest>;

inline constexpr size_t kSpawnQueueCapacity = 1;

inline constexpr std::string_view kAlreadyOwnsSpawn = "dorvane already owns an agent spawn";
inline constexpr std::string_view kSpawnQueueFull = "dorvane spawn queue is full";
inline constexpr std::string_view kSpawnerUnavailable = "dorvane spawner is unavailable";
inline constexpr std::string_view kStopping = "dorvane is stopping";

// Checks a "spawn" against the pool and lifetime settings, claiming a
// pooled daemon. Nothing when admitted, else the "spawnfailed" to send.
// Called with the state lock held.
[[nodiscard]] std::optional<proto::ServerFrame>
take_for_spawn(State &state, const StateRef &shared, const proto::ClientFrame::Spawn &spawn);

// Admits and queues a "spawn" from a connection; refusals are queued on
// `reply` (a daemon that has begun to stop refuses every spawn). Errors
// are those of queuing the reply.
[[nodiscard]] error::Status request_spawn(const StateRef &state, SpawnSender &spawns,
                                          OutboundSender &reply,
                                          const proto::ClientFrame::Spawn &spawn);

// Starts a pipe-mode ("acp") agent and records it in the State.
[[nodiscard]] std::variant<proto::ProcessIdentity, SpawnFailure>
start_pipe_agent(const proto::SpawnSpec &spec, const StateRef &state);

// The spawner thread's body: serves requests until every sender is gone.
void spawner_thread(SpawnReceiver receiver);
// The spawner thread, left unnamed, as the panic of its failure to start
// names it.
inline constexpr std::string_view kSpawnerThread = "the spawner thread";

} // namespace server
