#pragma once
// Reattach and catch-up: a client that tells how far it got receives what
// the daemon retains after that point, then "live"; a live client that fell
// behind is caught up by its own writer from the frame log.

#include "server/state.h"

#include <vector>

namespace server {

// Records and bytes of one catch-up batch read from the frame log.
inline constexpr size_t kCatchUpMaxFrames = 256;
inline constexpr uint64_t kCatchUpMaxBytes = 262'144;

inline constexpr std::string_view kWatermarkTooHigh =
    "dorvane replay watermark exceeds high-water mark";

// The answer to "attach". Called without the state lock.
[[nodiscard]] error::Status
replay_attach(const StateRef &state, OutboundSender &sender,
              const std::shared_ptr<output_credit::OutputCredit> &credit,
              const std::shared_ptr<WritingHandle> &handle,
              const proto::ClientFrame::Attach &attach);

// Waits for credit room, then queues a replayed frame.
[[nodiscard]] error::Status queue_replayed(OutboundSender &sender,
                                           output_credit::OutputCredit &credit,
                                           proto::ServerFrame frame);

// The common end of every reattach: drains what arrived meanwhile, catches
// up from the frame log, queues "live" and makes the connection live.
[[nodiscard]] error::Status
finish_replay(const StateRef &state, OutboundSender &sender,
              const std::shared_ptr<WritingHandle> &handle, bool pty,
              const std::shared_ptr<output_credit::OutputCredit> &credit);

// Removes from `frames`, keeping the order of the rest, every "pty_output"
// whose sequence is at most `through` and, with `drop_exits`, every
// "pty_exit". Returns the charges of the removed output frames (the length
// of their base64) in queue order, for the caller to give back.
std::vector<uint64_t> drop_covered(std::deque<proto::ServerFrame> &frames, uint64_t through,
                                   bool drop_exits);

struct CatchUpBatch {
    std::vector<proto::ServerFrame> frames;
    bool complete = false;
};

// One bounded batch of agent records after the rx delivered-through mark.
// Requires the state lock. `announce` is cleared once the catch-up was
// reported.
CatchUpBatch read_catch_up(State &state, bool &announce, std::string_view why);

} // namespace server
