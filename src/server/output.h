#pragma once
// The live output path: how producers hand frames to the owner, and the
// connection's writer thread that alone writes its socket.
//
// push_live, push_stderr, hand_to_client, hand_to_buffer, queue_resync and
// drop_live_client expect the state lock held by the caller. enqueue, the
// writer and write_frame run without it. A live producer never waits on a
// client: it only tries to queue, and a client that cannot take more is
// marked behind (caught up later by its writer) or let go.

#include "server/state.h"

#include <span>
#include <string>
#include <string_view>

namespace server {

// Texts of a let-go, completing "dorvane: letting go of a client that ".
inline constexpr std::string_view kWhyQueueFull = "has no room left in its outbound queue";
inline constexpr std::string_view kWhyWriterGone = "had already lost its writer";
inline constexpr std::string_view kWhyNoLiveStream =
    "fell behind with no live stream to catch it up on";
inline constexpr std::string_view kWhyNoRoomForCatchUp =
    "fell behind with no room left in its queue for the catch-up";
inline constexpr std::string_view kWhyReattachBufferFull =
    "has no room left for what was pushed during its reattach";
inline constexpr std::string_view kWhyResyncBufferFull =
    "has no room left for what was pushed while its resync was prepared";
inline constexpr std::string_view kWriterGone = "client writer gone";

// Bytes of one socket write: short enough that every chunk moves the stall
// clock forward while a large frame is written.
inline constexpr size_t kWriteChunkBytes = 65'536;
// A writer's serialisation buffer grown beyond this (by a large record) is
// let go whenever the writer finds its queue empty, so an idle connection
// does not keep it.
inline constexpr size_t kScratchKeepBytes = 4 * kWriteChunkBytes;

// The credit charge of a live or replayed agent record / stderr chunk.
inline uint64_t record_charge(size_t payload_len) {
    return payload_len + output_credit::kFrameOverheadBytes;
}

// Appends the frame's line ("\n" included) to `out`, which is cleared
// first and keeps its capacity.
void frame_line_into(std::string &out, const proto::ServerFrame &frame);
std::string frame_line(const proto::ServerFrame &frame);

void push_live(State &state, proto::ServerFrame frame);
void push_stderr(State &state, uint64_t seq, std::string b64);
// With `quiet`, a frame queued for the owner's writer does not wake it:
// the caller counts it in `State::pty_output_unwoken` and wakes the writer
// with `wake_owner_writer` before long.
[[nodiscard]] bool hand_to_client(State &state, proto::ServerFrame frame, bool quiet = false);
// Wakes the owner's writer for the frames queued quietly; call before the
// owner's sender is let go, so none is left unseen behind a sleeping writer.
void wake_owner_writer(State &state);
[[nodiscard]] std::optional<proto::ServerFrame> hand_to_buffer(State &state,
                                                               proto::ServerFrame frame);
void queue_resync(State &state);
void drop_live_client(State &state, std::string_view why);

// Queues a reply, waiting while the queue is full. Broken pipe
// kWriterGone once the writer is gone.
[[nodiscard]] error::Status enqueue(OutboundSender &sender, proto::ServerFrame frame);

// The writer's per-connection state: its last PTY output sequence, its
// catch-up batch count and a reused serialisation buffer.
struct WriterContext {
    std::shared_ptr<WritingHandle> handle;
    std::shared_ptr<output_credit::OutputCredit> credit;
    StateRef state;
    uint64_t last_output = 0;
    uint64_t batches = 0;
    std::string scratch;
    // Set when a reattach's "live" has been written: its replay is out.
    bool wrote_live = false;
};

// Writes one frame line in chunks under the socket lock.
[[nodiscard]] error::Status write_frame(WriterContext &ctx, const proto::ServerFrame &frame,
                                        bool counted);

// Writes frames that nobody counted (catch-up and resync batches) in order,
// as many whole lines per socket write as fit in one chunk; each frame's
// marks are settled once its bytes are on the socket.
[[nodiscard]] error::Status write_uncounted_frames(WriterContext &ctx,
                                                   std::span<const proto::ServerFrame> frames);

// The body of a connection's writer thread.
void writer_thread(std::shared_ptr<WritingHandle> handle, OutboundReceiver receiver,
                   std::shared_ptr<output_credit::OutputCredit> credit, StateRef state);

// Serves one catch-up request on the writer (pipe mode from the frame log,
// PTY mode from retained output). Returns a write error, which ends the
// writer.
[[nodiscard]] error::Status serve_catch_up(WriterContext &ctx, uint64_t generation);
// The terminal agent's part: missing chunks from the retained output, or a
// repaint when it no longer follows the client.
[[nodiscard]] error::Status serve_pty_catch_up(WriterContext &ctx, uint64_t generation);

// A frame log write failed: kill the agent and exit 1. Called with the
// state lock held.
[[noreturn]] void die_of_log_failure(State &state, const error::Error &err);

} // namespace server
