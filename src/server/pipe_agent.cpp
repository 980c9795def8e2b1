// The pipe-mode launcher of a daemon built without one: every "acp" spawn
// fails at its first step, as when the agent cannot be started.
#include "server/spawn.h"

namespace server {

std::variant<proto::ProcessIdentity, SpawnFailure> start_pipe_agent(const proto::SpawnSpec &,
                                                                    const StateRef &) {
    return SpawnFailure{proto::SpawnFailureCode::Spawn,
                        "this dorvane has no pipe-mode launcher to start the agent"};
}

} // namespace server
