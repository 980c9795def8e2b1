#pragma once
// Reattach and catch-up: a client that tells how far it got receives what
// the daemon retains after that point (agent records, client lines, stderr
// chunks and the agent's exit), then "live"; a live client that fell behind
// is caught up by its own writer from the frame log and the stderr ring, or
// from the retained output of a terminal agent.
//
// A new owner gets no agent output until its first reattach goes live: the
// owner's outbound-queue sender is installed only by finish_replay.
//
// Locks: replay_attach and finish_replay take the state lock for short
// steps and never hold it while waiting for credit or queue room.
// read_catch_up and hand_over_stderr_after_live expect it held.

#include "server/state.h"

#include <chrono>
#include <optional>
#include <vector>

namespace server {

// Bounds of one catch-up batch: records and line bytes from the frame log,
// and stderr chunks from the ring.
inline constexpr size_t kCatchUpMaxFrames = 256;
inline constexpr uint64_t kCatchUpMaxBytes = 262'144;
inline constexpr size_t kCatchUpMaxStderrChunks = 256;

// Bounds of one batch of a reattach's replay of retained records.
inline constexpr size_t kReplayBatchFrames = 256;
inline constexpr uint64_t kReplayBatchBytes = 262'144;

// How long a reattach holds "live" for the exit of an agent that has
// ended but whose exit is still being announced.
inline constexpr std::chrono::seconds kExitHold{40};

inline constexpr std::string_view kWatermarkTooHigh =
    "dorvane replay watermark exceeds high-water mark";
inline constexpr std::string_view kReplayAbandoned = "dorvane replay was abandoned";
inline constexpr std::string_view kReplayKindChanged = "dorvane replay kind changed";
inline constexpr std::string_view kReplayOverflowed = "dorvane replay live queue overflowed";
inline constexpr std::string_view kWriterGoneDuringReplay = "client writer gone during replay";
inline constexpr std::string_view kWhyReattaching = "a reattaching client";
inline constexpr std::string_view kWhyFellBehind = "a client that fell behind";

// The answer to "attach". Called without the state lock.
[[nodiscard]] error::Status
replay_attach(const StateRef &state, OutboundSender &sender,
              const std::shared_ptr<output_credit::OutputCredit> &credit,
              const std::shared_ptr<WritingHandle> &handle,
              const proto::ClientFrame::Attach &attach);

// Waits for credit room, then queues a replayed frame. Broken pipe
// "client writer gone" once the credit has ended or the writer is gone.
[[nodiscard]] error::Status queue_replayed(OutboundSender &sender,
                                           output_credit::OutputCredit &credit,
                                           proto::ServerFrame frame);

// The common end of every reattach (pipe and terminal): drains what arrived
// meanwhile, catches up from the frame log, may hold "live" for the agent's
// exit, queues "live" and makes the connection live. Called without the
// state lock; the reattach buffer must be open.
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

// One bounded batch after the delivered-through marks: agent records from
// the frame log, then stderr chunks from the ring through `stderr_through`.
// Requires the state lock. `announce` is cleared once the catch-up was
// reported.
CatchUpBatch read_catch_up(State &state, uint64_t stderr_through, bool &announce,
                           std::string_view why);

// After a reattach went live: offers the stderr chunks numbered after the
// delivered-through mark to the owner. Requires the state lock.
void hand_over_stderr_after_live(State &state);

// The gap between `after` and the oldest chunk the ring holds, if chunks
// after `after` are no longer there.
std::optional<proto::StderrGap> ring_gap_after(const child::StderrRing &ring, uint64_t after);

// Merges a new gap into a pending one: the older start, the newer end and
// the larger byte count.
std::optional<proto::StderrGap> merge_gaps(std::optional<proto::StderrGap> pending,
                                           std::optional<proto::StderrGap> fresh);

} // namespace server
