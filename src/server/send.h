#pragma once
// What becomes of an owner's line for the pipe-mode agent. A line is only
// ever reported as delivered once it was written to the agent whole: then
// it is logged as "tx" and answered "sent". A line that never will be is
// not answered at all; its frame-log reservation is given back and one
// failure line says so, and the client resends it.
//
// Lock order: `SentReplies::mutex_` is taken alone; inside it only the
// connection queue's own mutex (a leaf) is taken, to clone a sender. It is
// never held while queuing.

#include "server/state.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Where the "sent" of a connection's lines goes. A line may wait for the
// agent long after its connection ended: holding the connection's queue
// itself would keep its writer thread, and with it the client's socket,
// alive until then.
class SentReplies {
  public:
    explicit SentReplies(OutboundSender sender) : sender_(std::move(sender)) {}
    // Queues "sent" with `seq` (waiting for room), unless the connection
    // has ended.
    void sent(uint64_t seq);
    // The connection has ended: nothing more is queued to it.
    void close();

  private:
    std::mutex mutex_;
    std::optional<OutboundSender> sender_;
};

// Under the state lock: reserves the frame-log room `text` takes as a
// "tx" record logged after every line still pending, and counts the line
// as pending. Nothing when it does not fit: agent output is then paused
// for quota, and the client resends after "resumed".
[[nodiscard]] std::optional<uint64_t> reserve_send(State &state, std::string_view text);

// Takes the state lock: `line` was written whole. Gives its reservation
// back, raises the "tx" id mark, logs it as "tx" and then queues its
// "sent". A failed append ends the process.
void line_written(SharedState &shared, StdinLine line);

// Under the state lock: `lines` will never be written. Gives their
// reservations back and wakes paused producers.
void give_back(State &state, const std::deque<StdinLine> &lines);
void give_back(State &state, const StdinLine &line);

// Without the state lock: one failure line per line not written.
void report_not_written(size_t lines, const error::Error &why);
std::string stdin_failure_message(const error::Error &why);

} // namespace server
