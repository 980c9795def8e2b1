#pragma once
// What becomes of an owner's line for the pipe-mode agent. A line is only
// ever reported as delivered once it was written to the agent whole: then
// it is logged as "tx" and answered "sent". A line that never will be is
// not answered at all; its frame-log reservation is given back and one
// failure line says so, and the client resends it.
//
// The connection that sent a line waits for its fate before it reads its
// next frame, so "sent" keeps its place among the replies. The writer of
// the agent's stdin (child/agent_stdin.h) tells the fate from its own
// thread, so the connection can watch its socket meanwhile: an agent that
// reads nothing never holds a client that has left.
//
// Lock order: a `LineFate`'s mutex is a leaf, taken alone; the state lock
// is never held while waiting for a fate.

#include "server/state.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// How often a connection waiting for a line looks at its socket.
inline constexpr std::chrono::milliseconds kHangUpPoll{20};

// True once the peer of the socket `fd` has gone both ways (closed, or
// shut down reading and writing) or the socket failed: nothing written to
// it would be read. A peer that only shut down its sending side has not
// hung up: it still reads the replies to the frames it sent.
[[nodiscard]] bool peer_hung_up(int fd);

// The fate of one line, told once by whoever learns it (the stdin writer,
// or a stop that drops the line) and awaited by the connection that sent
// it. A line outlives its connection when its client leaves first.
class LineFate {
  public:
    enum class Seen { Written, NotWritten, ClientGone };
    struct Outcome {
        Seen seen = Seen::ClientGone;
        // The line's "tx" sequence number, when written.
        uint64_t seq = 0;
    };

    // Written whole and logged as "tx" record `seq`.
    void written(uint64_t seq);
    // Never to be written.
    void not_written();
    // Waits for the fate; ClientGone as soon as the peer of the socket
    // `watch_fd` hangs up first.
    [[nodiscard]] Outcome wait(int watch_fd);

  private:
    void tell(Seen seen, uint64_t seq);

    std::mutex mutex_;
    std::condition_variable told_;
    std::optional<Outcome> outcome_;
};

// Under the state lock: reserves the frame-log room `text` takes as a
// "tx" record logged after every line still pending, and counts the line
// as pending. Nothing when it does not fit: agent output is then paused
// for quota, and the client resends after "resumed".
[[nodiscard]] std::optional<uint64_t> reserve_send(State &state, std::string_view text);

// Takes the state lock: `line` was written whole. Gives its reservation
// back, raises the "tx" id mark, logs it as "tx", and then tells its fate.
// Its "tx" sequence number; a failed append ends the process.
uint64_t line_written(SharedState &shared, StdinLine line);

// Under the state lock: `lines` will never be written. Gives their
// reservations back and wakes paused producers and waiting welcomes.
void give_back(State &state, std::deque<StdinLine> &lines);
void give_back(State &state, StdinLine &line);

// Without the state lock, after `give_back`: one failure line per line
// not written, and each line's fate told.
void lines_not_written(std::deque<StdinLine> &lines, const error::Error &why);
void line_not_written(StdinLine &line, const error::Error &why);
std::string stdin_failure_message(const error::Error &why);

// Without the state lock, before a new owner's welcome is built: waits
// until every line still on its way to the agent has met its fate, so that
// the welcome's "tx" mark and the replay behind it hold each one that was
// written, for at most the client stall and only while the peer of the
// socket `watch_fd` stays. True when the stall passed first with lines
// still on their way and the peer still there: the welcome then leaves
// them out (`leave_out_lines_in_flight`).
[[nodiscard]] bool wait_for_lines_in_flight(SharedState &shared, int watch_fd);

// The lines a welcome leaves out: how many, how many of them are dropped
// and how many, their first bytes in the pipe, are left to finish; the
// dropped lines taken out of the queue, and the stall waited.
struct LeftOut {
    uint64_t lines = 0;
    uint64_t dropped = 0;
    uint64_t begun = 0;
    std::deque<StdinLine> taken;
    Clock::duration stall{};
};

// Under the state lock the welcome is built in, after a wait that passed
// the stall: drops the lines still on their way to the agent whose writing
// has not begun, so that none the welcome leaves out reaches the agent
// later but those whose first bytes are in the pipe.
[[nodiscard]] LeftOut leave_out_lines_in_flight(State &state);

// Without the state lock: tells the dropped lines' fates, and says in one
// line on standard error how many lines the welcome leaves out, how many of
// them were dropped and how many are left to finish. Nothing when none was
// left out.
void report_left_out(LeftOut &left_out);

} // namespace server
