#pragma once
// The write end of a pipe-mode agent's standard input.
//
// An agent that does not read (busy in a long tool call, or stuck) fills
// its pipe, and a write of more than the pipe holds then blocks for as long
// as the agent does not read. No connection thread may wait there: it
// would never see its client leave, the owner would never be detached and
// every later client would be refused as busy. So lines go through a queue
// to one writer thread, "dorvane-stdin", the only thread that ever waits
// on the pipe. A connection hands its line on and waits for the line's
// fate (server/send.h), watching its own socket meanwhile for a hang-up;
// so a connection whose client is there has at most one line on its way.
// A line handed on while the pipe is idle is first tried on the spot,
// without waiting: most lines fit the pipe, and they then cost the
// connection no wait for another thread.
//
// Lines are written whole, in the order they were handed on, and each is
// told of once: written whole, or never to be written. The writer tells of
// the lines it writes; a line the pipe took whole on the spot is told of by
// the connection that handed it on, before it hands on its next one (only
// the owner's connection hands lines on, one at a time), so lines are told
// of in the order they reached the pipe. A failed write stops writing, and
// that line and every line queued behind it are never written. The agent's
// exit or a fence stops it too: `stop` hands back what is still queued, and
// a line cut short is the writer's to tell of.
//
// Lines not yet begun can also be taken back without stopping
// (`drop_unbegun`). A line has begun once its first bytes are in the pipe,
// and no sooner: those bytes are written without waiting under the queue's
// mutex, by the writer once the pipe has room, or by `push` on the spot,
// so under that mutex every line is either still in the queue with none of
// its bytes in the pipe, or begun. A begun line is counted in the writer's
// `BegunLines` until the session settles it under the state lock.
//
// Lock order: the queue's mutex is a leaf. It may be taken inside the state
// lock (`push`, `stopped`, `stop`, `drop_unbegun`) or alone; nobody holds it
// while waiting for the pipe or telling of a line (which takes the state
// lock).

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
    start(int fd, std::shared_ptr<StdinOutcomes> outcomes);
    // Stops the writer (dropping what is queued, untold).
    ~AgentStdin() override;
    AgentStdin(const AgentStdin &) = delete;
    AgentStdin &operator=(const AgentStdin &) = delete;

    std::optional<error::Error> stopped() const override;
    [[nodiscard]] error::Result<server::StdinHanded> push(server::StdinLine &line) override;
    std::deque<server::StdinLine> stop(const error::Error &why) override;
    Unbegun drop_unbegun() override;
    uint64_t drops() const override;
    bool wait_writer_done(std::chrono::milliseconds budget) override;
    bool wait_input_closed(std::chrono::milliseconds budget) override;

    struct Shared;

  private:
    explicit AgentStdin(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

} // namespace child
