// The pipe-mode launcher: "acp" spawns start a child with piped streams.
#include "child/spawn.h"
#include "server/spawn.h"

namespace server {

std::variant<proto::ProcessIdentity, SpawnFailure> start_pipe_agent(const proto::SpawnSpec &spec,
                                                                    const StateRef &state) {
    auto outcome = child::spawn(spec, state);
    if (auto *identity = std::get_if<proto::ProcessIdentity>(&outcome)) return *identity;
    auto &failure = std::get<child::SpawnFailure>(outcome);
    return SpawnFailure{failure.code, std::move(failure.message)};
}

} // namespace server
