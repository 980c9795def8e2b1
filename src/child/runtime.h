#pragma once
// The session state's record of the pipe-mode agent. Set once, when a spawn
// succeeds, and kept for the rest of the daemon's life (a daemon starts at
// most one agent), also after the agent has exited.
//
// Lock order: the record itself is guarded by the state lock. AgentStdin's
// own mutex is taken only with the state lock released (a write to a full
// pipe may block for as long as the agent does not read).

#include "error.h"
#include "proto.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace child {

// The write end of the agent's standard input, shared by the send path.
class AgentStdin {
  public:
    explicit AgentStdin(int fd) : fd_(fd) {}
    ~AgentStdin();
    AgentStdin(const AgentStdin &) = delete;
    AgentStdin &operator=(const AgentStdin &) = delete;

    // Writes `line` and a "\n" whole, under the writer's lock.
    [[nodiscard]] error::Status write_line(std::string_view line);

  private:
    std::mutex mu_;
    int fd_;
};

struct ChildRuntime {
    proto::ProcessIdentity identity;
    // Set by the exit watcher when it reaps the agent.
    std::optional<proto::AgentExit> exit;
    // The exit as announced by the "exit" frame; what "welcome" reports.
    std::optional<proto::AgentExit> announced_exit;
    std::shared_ptr<AgentStdin> stdin_writer;
    // The agent's pid, which is also its process group.
    int32_t pid = 0;
};

} // namespace child
