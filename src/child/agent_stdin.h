#pragma once
// The write end of a pipe-mode agent's standard input, shared by the send
// path. Writers take its own lock, only with the state lock released: a
// write to a full pipe blocks for as long as the agent does not read.

#include "error.h"
#include "server/state.h"

#include <mutex>
#include <string_view>

namespace child {

class AgentStdin final : public server::AgentStdin {
  public:
    explicit AgentStdin(int fd) : fd_(fd) {}
    ~AgentStdin() override;
    AgentStdin(const AgentStdin &) = delete;
    AgentStdin &operator=(const AgentStdin &) = delete;

    // Writes `line` and a "\n" whole, under the writer's lock.
    [[nodiscard]] error::Status write_line(std::string_view line) override;

  private:
    std::mutex mu_;
    int fd_;
};

} // namespace child
