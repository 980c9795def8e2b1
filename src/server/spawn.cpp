/*
 * Admits a client's request for an agent and starts it on a separate thread. request_spawn decides
 * under the state lock, raises spawn_in_flight and hands the request to a bounded queue;
 * spawner_thread takes requests off one at a time, starts a terminal or pipe agent and answers
 * through the reply route carried in the request. The flag ties both halves to a stop: begin_stop
 * waits for it to fall, and a stop that gives up waiting leaves spawn_outlived_stop for the
 * spawner to act on.
 */
#include "server/spawn.h"

#include "base/diag.h"
#include "containment/containment.h"
#include "server/args.h"
#include "server/output.h"

namespace server {

using proto::ServerFrame;
using proto::SpawnFailureCode;

namespace {

ServerFrame spawn_failed(SpawnFailureCode code, std::string_view message) {
    return ServerFrame{ServerFrame::SpawnFailed{code, std::string(message)}};
}

} // namespace

// Called with the state lock held. An empty result lets the spawn go on; a refusal leaves the pool
// claim and the launch settings in the state as they were.
std::optional<ServerFrame> take_for_spawn(State &state, const StateRef &shared,
                                          const proto::ClientFrame::Spawn &spawn) {
    if (state.pool_claim) {
        if (!spawn.launch)
            return spawn_failed(SpawnFailureCode::InvalidSpec,
                                "a pooled dorvane is taken with launch settings");
        const auto &launch = *spawn.launch;
        // An absent value passes and leaves the daemon with no detached lifetime, while 0 is
        // refused.
        if (launch.max_detached_ms &&
            (*launch.max_detached_ms < 1 || *launch.max_detached_ms > kMaxDetachedMs))
            return spawn_failed(SpawnFailureCode::InvalidSpec,
                                "maxDetachedMs must be between 1 and 2592000000");
        std::shared_ptr<DetachedTtl> ttl;
        if (launch.max_detached_ms) {
            ttl = std::make_shared<DetachedTtl>(std::chrono::milliseconds(*launch.max_detached_ms),
                                                true, !launch.detached_clock);
            std::string why;
            // Started before the claim is given up: if the expiry cannot start, the daemon is
            // still unclaimed and a later spawn can take it.
            if (!start_detached_expiry(ttl, shared, &why))
                return spawn_failed(SpawnFailureCode::Spawn, why);
        }
        // From here a spawn that brings launch settings is refused, since they can be set only
        // once.
        state.pool_claim.reset();
        state.hangup_on_stop = launch.hangup_on_stop;
        state.detached = std::move(ttl);
        return std::nullopt;
    }
    if (spawn.launch)
        return spawn_failed(SpawnFailureCode::InvalidSpec,
                            "this dorvane's launch settings were fixed when it started");
    return std::nullopt;
}

// The checks and the raising of spawn_in_flight share one hold of the lock, so of two clients
// asking at once only one is admitted.
error::Status request_spawn(const StateRef &shared, SpawnSender &spawns, OutboundSender &reply,
                            const proto::ClientFrame::Spawn &spawn) {
    std::optional<ServerFrame> refusal;
    {
        std::scoped_lock lock(shared->mutex);
        State &s = shared->state;
        if (s.stopping) refusal = spawn_failed(SpawnFailureCode::Busy, kStopping);
        // Asked only when no stop has begun, so that a stopping daemon is not claimed from its
        // pool.
        if (!refusal) refusal = take_for_spawn(s, shared, spawn);
        if (!refusal && (s.pipe_agent || s.pty_runtime || s.spawn_in_flight))
            refusal = spawn_failed(SpawnFailureCode::Busy, kAlreadyOwnsSpawn);
        if (!refusal) s.spawn_in_flight = true;
    }
    if (refusal) return enqueue(reply, std::move(*refusal));

    SpawnRequest request{reply.clone(), spawn.spec, shared};
    const auto offered = spawns.try_send(std::move(request));
    if (offered == queue::SendStatus::Sent) return {};
    {
        std::scoped_lock lock(shared->mutex);
        // Nobody will take this request up, so the flag is lowered here. Left raised, it would
        // have every later spawn refused as busy and a stop wait out all of kFenceSpawnWait.
        shared->state.spawn_in_flight = false;
    }
    // The refusal is queued after the state lock is released: waiting for
    // queue room under it could wait on a writer that needs the lock.
    if (offered == queue::SendStatus::Full) {
        diag::line("dorvane: spawn channel full, dropping spawn request\n");
        return enqueue(reply, spawn_failed(SpawnFailureCode::Busy, kSpawnQueueFull));
    }
    diag::line("dorvane: spawner thread is gone; agent spawning is now permanently unavailable\n");
    return enqueue(reply, spawn_failed(SpawnFailureCode::Spawn, kSpawnerUnavailable));
}

void spawner_thread(SpawnReceiver receiver) {
    for (;;) {
        auto request = receiver.recv();
        if (!request) return;
        const bool pty_mode = request->spec.mode == proto::SpawnMode::Pty;
        bool stopping;
        {
            std::scoped_lock lock(request->state->mutex);
            State &s = request->state->state;
            stopping = s.stopping;
            // Admitted before a stop began, taken up after: not started.
            if (stopping) s.spawn_in_flight = false;
        }
        if (stopping) {
            (void)enqueue(request->reply, spawn_failed(SpawnFailureCode::Busy, kStopping));
            continue;
        }
        // Runs without this loop holding the state lock, so a stop can begin, and even give up
        // waiting, while the agent is being started.
        auto outcome = pty_mode ? spawn_pty(request->spec, request->state)
                                : start_pipe_agent(request->spec, request->state);
        bool outlived_stop;
        {
            std::scoped_lock lock(request->state->mutex);
            State &s = request->state->state;
            // Lowered and read under one lock: a stop either sees the flag down and looks for the
            // agent itself, or has already set spawn_outlived_stop, which is seen here.
            s.spawn_in_flight = false;
            outlived_stop = s.spawn_outlived_stop;
        }
        // The stop that began meanwhile no longer waits for this spawn, and
        // the daemon is about to end: what it started goes at once.
        if (outlived_stop && std::holds_alternative<proto::ProcessIdentity>(outcome))
            containment::kill_owned_agent_immediately();
        if (auto *identity = std::get_if<proto::ProcessIdentity>(&outcome)) {
            ServerFrame spawned{ServerFrame::Spawned{*identity}};
            if (pty_mode) {
                queue_pty_spawned(request->state, request->reply, std::move(spawned));
            } else {
                // A reply route that is gone drops the reply; the agent runs on.
                (void)enqueue(request->reply, std::move(spawned));
            }
        } else {
            auto &failure = std::get<SpawnFailure>(outcome);
            diag::line("dorvane: failed to spawn agent: " + failure.message + "\n");
            (void)enqueue(request->reply, spawn_failed(failure.code, failure.message));
        }
    }
}

} // namespace server
