#pragma once
// The write end of a pipe-mode agent's standard input.
//
// An agent that does not read (busy in a long tool call, or stuck) fills
// its pipe, and a write of more than the pipe holds then blocks for as long
// as the agent does not read. No connection thread may wait there: it
// would never see its client leave, the owner would never be detached and
// every later client would be refused as busy. So lines go through a queue
// bounded in bytes to one writer thread, "dorvane-stdin", the only thread
// that ever writes the pipe. A connection waits only for room in the queue,
// and while it waits it watches its own socket for a hang-up.
//
// Lines are queued whole and written whole, in the order they were queued,
// and the writer tells of each one once: written whole, or never to be
// written. A failed write stops the writer, and that line and every line
// queued behind it are never written. The agent's exit or a fence stops it
// too: `stop` hands back what is still queued, and a line cut short is the
// writer's to tell of.
//
// Lock order: the queue's mutex is a leaf. It may be taken inside the state
// lock (`push`, `stopped`, `stop`) or alone; the writer thread never holds
// it while writing the pipe or telling of a line (which takes the state
// lock), and `wait_for_room` never holds the state lock.

#include "base/error.h"
#include "server/state.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace child {

// Bytes of queued lines (each counted with its "\n") a connection waits
// to fit under. A longer line is taken once the queue is empty.
inline constexpr uint64_t kStdinQueueBytes = 1'048'576;
// How often a connection waiting for room looks at its socket.
inline constexpr std::chrono::milliseconds kStdinHangUpPoll{20};
inline constexpr std::string_view kStdinThreadName = "dorvane-stdin";

// What becomes of the lines given to the writer, told on its thread with
// no lock held, in the order the lines were queued.
class StdinOutcomes {
  public:
    virtual ~StdinOutcomes() = default;
    // `line` was written whole.
    virtual void written(server::StdinLine line) = 0;
    // `lines` will never be written: the first because writing it failed
    // with `why` (or a stop cut it short), the others because they were
    // queued behind it.
    virtual void not_written(std::deque<server::StdinLine> lines, const error::Error &why) = 0;
};

class AgentStdin final : public server::AgentStdin {
  public:
    // Takes `fd` (the write end of the agent's stdin pipe) and starts the
    // writer thread, which tells `outcomes` of every line; an error when
    // the thread cannot be started (`fd` is closed then).
    [[nodiscard]] static error::Result<std::shared_ptr<AgentStdin>>
    start(int fd, std::shared_ptr<StdinOutcomes> outcomes, uint64_t queue_bytes = kStdinQueueBytes);
    // Stops the writer (dropping what is queued, untold).
    ~AgentStdin() override;
    AgentStdin(const AgentStdin &) = delete;
    AgentStdin &operator=(const AgentStdin &) = delete;

    [[nodiscard]] error::Status wait_for_room(size_t line_bytes, int watch_fd) override;
    std::optional<error::Error> stopped() const override;
    [[nodiscard]] std::optional<error::Error> push(server::StdinLine &line) override;
    std::deque<server::StdinLine> stop(const error::Error &why) override;
    bool wait_writer_done(std::chrono::milliseconds budget) override;

    // Bytes queued and not yet written whole (for tests).
    uint64_t queued_bytes() const;

    struct Shared;

  private:
    explicit AgentStdin(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

} // namespace child
