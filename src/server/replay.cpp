#include "server/replay.h"

#include "base/diag.h"
#include "server/output.h"

#include <algorithm>
#include <thread>

namespace server {

using proto::ServerFrame;

namespace {

ServerFrame record_frame(proto::Dir dir, uint64_t seq, std::string line) {
    return ServerFrame{ServerFrame::Frame{dir, seq, std::move(line)}};
}

uint64_t replay_charge_of(const ServerFrame &frame) {
    if (const auto *f = std::get_if<ServerFrame::Frame>(&frame.value))
        return record_charge(f->line.size());
    if (const auto *s = std::get_if<ServerFrame::Stderr>(&frame.value))
        return record_charge(s->b64.size());
    return output_credit::kFrameOverheadBytes;
}

error::Error aborted(std::string_view why) {
    return error::make(error::Kind::ConnectionAborted, std::string(why));
}

error::Error writer_gone() {
    return error::make(error::Kind::BrokenPipe, std::string(kWriterGone));
}

// Index of the first chunk the ring holds with a sequence above `after`.
// Chunks are numbered consecutively and only the oldest are ever removed,
// so the position follows from the oldest one's number.
size_t first_chunk_after(const child::StderrRing &ring, uint64_t after) {
    if (ring.chunks.empty()) return 0;
    const uint64_t oldest = ring.chunks.front().seq;
    if (after < oldest) return 0;
    return static_cast<size_t>(std::min<uint64_t>(after - oldest + 1, ring.chunks.size()));
}

// Queues the retained records of `dir` numbered above `after` and at most
// `through`, in bounded batches: each is copied out under the state lock
// and queued after it is released. A batch holds little, so neither the
// lock hold nor the memory of a replay grows with the log; and records
// above `after` stay retained meanwhile, since only this connection's own
// acknowledgements release them.
error::Status queue_retained(const StateRef &shared, OutboundSender &sender,
                             output_credit::OutputCredit &credit, framelog::Dir dir, uint64_t after,
                             uint64_t through) {
    const proto::Dir wire = dir == framelog::Dir::Rx ? proto::Dir::Rx : proto::Dir::Tx;
    while (after < through) {
        std::vector<framelog::ReplayedFrame> batch;
        {
            std::scoped_lock lock(shared->mutex);
            batch =
                shared->state.log.replay_batch(dir, after, kReplayBatchFrames, kReplayBatchBytes);
        }
        if (batch.empty()) break;
        for (auto &f : batch) {
            // Later records reach the client through the catch-up.
            if (f.seq > through) return {};
            after = f.seq;
            if (auto st =
                    queue_replayed(sender, credit, record_frame(wire, f.seq, std::move(f.line)));
                !st)
                return st;
        }
    }
    return {};
}

} // namespace

std::optional<proto::StderrGap> ring_gap_after(const child::StderrRing &ring, uint64_t after) {
    const uint64_t first = ring.chunks.empty() ? ring.next_seq : ring.chunks.front().seq;
    if (first <= after + 1) return std::nullopt;
    return proto::StderrGap{after + 1, first - 1, ring.gap ? ring.gap->bytes : 0};
}

std::optional<proto::StderrGap> merge_gaps(std::optional<proto::StderrGap> pending,
                                           std::optional<proto::StderrGap> fresh) {
    if (pending && fresh)
        return proto::StderrGap{pending->from, fresh->to, std::max(pending->bytes, fresh->bytes)};
    return pending ? pending : fresh;
}

std::vector<uint64_t> drop_covered(std::deque<ServerFrame> &frames, uint64_t through,
                                   bool drop_exits) {
    std::vector<uint64_t> charges;
    std::deque<ServerFrame> kept;
    for (auto &f : frames) {
        if (const auto *out = std::get_if<ServerFrame::PtyOutput>(&f.value)) {
            if (out->output.seq <= through) {
                charges.push_back(out->output.b64.size());
                continue;
            }
        } else if (drop_exits && std::holds_alternative<ServerFrame::PtyExit>(f.value)) {
            continue;
        }
        kept.push_back(std::move(f));
    }
    frames.swap(kept);
    return charges;
}

error::Status queue_replayed(OutboundSender &sender, output_credit::OutputCredit &credit,
                             ServerFrame frame) {
    if (!credit.wait_to_queue(replay_charge_of(frame))) return writer_gone();
    if (sender.send(Outbound{Outbound::Replayed{std::move(frame)}}) != queue::SendStatus::Sent)
        return writer_gone();
    return {};
}

CatchUpBatch read_catch_up(State &state, uint64_t stderr_through, bool &announce,
                           std::string_view why) {
    CatchUpBatch batch;
    const uint64_t from = state.rx_delivered;
    auto records =
        state.log.replay_batch(framelog::Dir::Rx, from, kCatchUpMaxFrames, kCatchUpMaxBytes);
    if (!records.empty()) state.rx_delivered = records.back().seq;
    const uint64_t hwm = state.log.hwm(framelog::Dir::Rx);
    const bool announced_here = announce;
    if (announce) {
        announce = false;
        diag::line("dorvane: catching up " + std::string(why) + " at record " +
                   std::to_string(from) + " from the frame log, through record " +
                   std::to_string(hwm) + "\n");
    }
    const bool rx_complete = records.empty() || state.rx_delivered >= hwm;
    if (rx_complete) state.rx_delivered = std::max(state.rx_delivered, hwm);

    const auto &ring = state.stderr_ring;
    const size_t start = first_chunk_after(ring, state.stderr_delivered);
    size_t stderr_count = 0;
    while (stderr_count < kCatchUpMaxStderrChunks && start + stderr_count < ring.chunks.size() &&
           ring.chunks[start + stderr_count].seq <= stderr_through)
        ++stderr_count;

    batch.frames.reserve(records.size() + stderr_count);
    for (auto &r : records)
        batch.frames.push_back(record_frame(proto::Dir::Rx, r.seq, std::move(r.line)));

    std::optional<proto::StderrGap> gap;
    if (state.stderr_ack_mode == StderrAckMode::WithAcks) {
        gap = ring_gap_after(ring, state.stderr_delivered);
        if (gap && announced_here)
            diag::line("dorvane: " + std::string(why) + " missed stderr chunks " +
                       std::to_string(gap->from) + " to " + std::to_string(gap->to) +
                       ", which the ring no longer holds\n");
    }
    gap = merge_gaps(std::exchange(state.pending_stderr_gap, std::nullopt), gap);
    for (size_t i = 0; i < stderr_count; ++i) {
        const auto &chunk = ring.chunks[start + i];
        batch.frames.push_back(
            ServerFrame{ServerFrame::Stderr{chunk.seq, chunk.text, std::exchange(gap, {})}});
    }
    if (gap) state.pending_stderr_gap = gap;

    bool stderr_complete = true;
    if (stderr_count > 0) {
        const uint64_t last = ring.chunks[start + stderr_count - 1].seq;
        stderr_complete = last >= stderr_through;
        if (!stderr_complete) state.stderr_delivered = last;
    }
    if (stderr_complete) state.stderr_delivered = std::max(state.stderr_delivered, stderr_through);
    batch.complete = rx_complete && stderr_complete;
    return batch;
}

void hand_over_stderr_after_live(State &state) {
    const uint64_t target = state.stderr_hwm();
    if (state.stderr_delivered >= target) return;
    if (state.stderr_ack_mode == StderrAckMode::WithAcks)
        state.pending_stderr_gap =
            merge_gaps(std::move(state.pending_stderr_gap),
                       ring_gap_after(state.stderr_ring, state.stderr_delivered));
    for (;;) {
        const auto &ring = state.stderr_ring;
        const size_t start = first_chunk_after(ring, state.stderr_delivered);
        if (start >= ring.chunks.size()) break;
        const size_t end = std::min(ring.chunks.size(), start + kCatchUpMaxStderrChunks);
        for (size_t i = start; i < end; ++i) {
            // Offering never changes the ring: only the stderr reader and an
            // acknowledgement do, and both need the state lock held here.
            const auto &chunk = state.stderr_ring.chunks[i];
            const uint64_t seq = chunk.seq;
            push_stderr(state, seq, chunk.text);
            // The owner fell behind or went away: its catch-up or its next
            // reattach delivers the rest.
            if (state.stderr_delivered != seq) return;
        }
    }
    state.stderr_delivered = std::max(state.stderr_delivered, target);
}

error::Status replay_attach(const StateRef &shared, OutboundSender &sender,
                            const std::shared_ptr<output_credit::OutputCredit> &credit,
                            const std::shared_ptr<WritingHandle> &handle,
                            const proto::ClientFrame::Attach &attach) {
    // Stderr chunks and the exit, replayed after the records.
    std::vector<ServerFrame> collected;
    uint64_t rx_after = 0, rx_through = 0, tx_after = 0, tx_through = 0;
    std::shared_ptr<output_credit::OutputCredit> previous_exit_credit; // let go after the lock
    {
        std::scoped_lock lock(shared->mutex);
        State &s = shared->state;
        const uint64_t rx_hwm = s.log.hwm(framelog::Dir::Rx);
        const uint64_t tx_hwm = s.log.hwm(framelog::Dir::Tx);
        if (attach.from_rx > rx_hwm || attach.from_tx > tx_hwm ||
            (attach.from_stderr && *attach.from_stderr > s.stderr_hwm()))
            return error::invalid_data(std::string(kWatermarkTooHigh));

        rx_after = std::max(attach.from_rx, s.log.acked(framelog::Dir::Rx));
        rx_through = rx_hwm;
        tx_after = std::max(attach.from_tx, s.log.acked(framelog::Dir::Tx));
        tx_through = tx_hwm;
        collected.reserve(s.stderr_ring.chunks.size() + 1);

        // A client that has never given a stderr watermark cannot place a
        // gap: it gets every chunk held and none. Once one has, an attach
        // without a watermark starts from nothing and is told of the gap.
        uint64_t p = 0;
        if (attach.from_stderr) {
            s.stderr_ack_mode = StderrAckMode::WithAcks;
            p = *attach.from_stderr;
        } else if (s.stderr_ack_mode == StderrAckMode::NoneYet) {
            s.stderr_ack_mode = StderrAckMode::WithoutAcks;
        }
        std::optional<proto::StderrGap> gap;
        if (s.stderr_ack_mode == StderrAckMode::WithAcks) gap = ring_gap_after(s.stderr_ring, p);
        const auto &ring = s.stderr_ring;
        for (size_t i = first_chunk_after(ring, p); i < ring.chunks.size(); ++i)
            collected.push_back(ServerFrame{ServerFrame::Stderr{
                ring.chunks[i].seq, ring.chunks[i].text, std::exchange(gap, {})}});
        s.pending_stderr_gap = gap;

        if (s.pipe_agent && s.pipe_agent->exit_announced) {
            collected.push_back(ServerFrame{ServerFrame::Exit{s.pipe_agent->announced_exit.value_or(
                s.pipe_agent->exit.value_or(proto::AgentExit{}))}});
            // A fence waits for this connection's writer to have written it.
            previous_exit_credit = std::exchange(s.exit_frame_credit, credit);
        }

        // Not live while the reattach is prepared.
        wake_owner_writer(s);
        s.owner_sender.reset();
        s.owner_socket.reset();
        s.live = false;
        auto dup = handle->stream.try_clone();
        if (!dup) return dup.error();
        s.replay.emplace();
        s.replay->socket.emplace(std::move(*dup));
        s.pty_live = false;
        s.rx_delivered = rx_hwm;
        s.stderr_delivered = s.stderr_hwm();
        if (s.owner_credit) {
            s.owner_credit->caught_up();
            s.owner_credit->replay_started();
        }
        ++s.catch_up_generation;
        s.pause_gate->notify();
    }
    if (auto st = queue_retained(shared, sender, *credit, framelog::Dir::Rx, rx_after, rx_through);
        !st)
        return st;
    if (auto st = queue_retained(shared, sender, *credit, framelog::Dir::Tx, tx_after, tx_through);
        !st)
        return st;
    for (auto &f : collected)
        if (auto st = queue_replayed(sender, *credit, std::move(f)); !st) return st;
    collected = {};
    return finish_replay(shared, sender, handle, false, credit);
}

namespace {

// Queues frames the reattach buffer collected, waiting for queue room.
// They were admitted (if at all) by their producers.
error::Status send_buffered(OutboundSender &sender, std::deque<ServerFrame> frames) {
    for (auto &f : frames)
        if (auto st = enqueue(sender, std::move(f)); !st) return st;
    return {};
}

} // namespace

error::Status finish_replay(const StateRef &shared, OutboundSender &sender,
                            const std::shared_ptr<WritingHandle> &handle, bool pty,
                            const std::shared_ptr<output_credit::OutputCredit> &credit) {
    bool announce = true;
    bool hold_begun = false;
    bool hold_abandoned = false;
    Clock::time_point hold_deadline{};
    for (;;) {
        std::unique_lock lock(shared->mutex);
        State &s = shared->state;
        if (!s.replay) return aborted(kReplayAbandoned);
        if (s.replay->pty_replay != pty) return aborted(kReplayKindChanged);
        if (s.replay->abandoned) return aborted(kReplayOverflowed);
        auto &buf = *s.replay;

        if (!pty && (s.rx_delivered < s.log.hwm(framelog::Dir::Rx) || buf.missed)) {
            if (!buf.first.empty()) {
                auto frames = std::exchange(buf.first, {});
                lock.unlock();
                if (auto st = send_buffered(sender, std::move(frames)); !st) return st;
                continue;
            }
            if (!buf.stderr_catch_up) buf.stderr_catch_up = s.stderr_hwm();
            auto batch = read_catch_up(s, *buf.stderr_catch_up, announce, kWhyReattaching);
            if (batch.complete && s.replay) {
                // What was pushed after the miss follows what the catch-up
                // delivered.
                s.replay->missed = false;
                for (auto &f : s.replay->second)
                    s.replay->first.push_back(std::move(f));
                s.replay->second.clear();
            }
            lock.unlock();
            for (auto &f : batch.frames)
                if (auto st = queue_replayed(sender, *credit, std::move(f)); !st) return st;
            continue;
        }

        bool skip_drain = false;
        if (!pty && s.pipe_agent && s.pipe_agent->exit && !s.pipe_agent->exit_announced &&
            buf.first.empty() && !hold_abandoned) {
            // The exit watcher announces the exit once the relay delivered
            // the last records; a reattach that went live before would leave
            // the client with an ended agent and no "exit".
            if (!hold_begun) {
                diag::line("dorvane: holding a reattach's `live` until the exit of the agent it "
                           "replays, which has ended, is announced\n");
                hold_begun = true;
                hold_deadline = Clock::now() + kExitHold;
            } else if (Clock::now() >= hold_deadline) {
                diag::line("dorvane: the agent's exit was still not announced " +
                           std::to_string(kExitHold.count()) +
                           " s after it ended; the reattach goes live without it\n");
                hold_abandoned = true;
                skip_drain = true;
            }
            if (!skip_drain) {
                const auto gate = s.pause_gate;
                const uint64_t seen = gate->generation();
                lock.unlock();
                gate->wait_for_change(seen);
                continue;
            }
        }

        if (!skip_drain && !buf.first.empty()) {
            auto frames = std::exchange(buf.first, {});
            lock.unlock();
            if (auto st = send_buffered(sender, std::move(frames)); !st) return st;
            continue;
        }

        switch (sender.try_send(Outbound{Outbound::Frame{ServerFrame{ServerFrame::Live{}}}})) {
        case queue::SendStatus::Sent:
            break;
        case queue::SendStatus::Full:
            // The writer frees room without the state lock; retry soon
            // without holding it in between.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        case queue::SendStatus::Disconnected:
            return error::make(error::Kind::BrokenPipe, std::string(kWriterGoneDuringReplay));
        }

        // "live" is queued: the connection is the live owner from here on.
        auto second = std::exchange(buf.second, {});
        const bool missed = buf.missed;
        const bool exit_covered = buf.exit_covered;
        s.replay.reset();
        s.owner_sender = sender.clone();
        auto dup = handle->stream.try_clone();
        if (!dup) return dup.error();
        s.owner_socket.emplace(std::move(*dup));
        s.live = true;
        s.pty_live = pty;
        s.exit_delivered = pty && exit_covered;
        if (missed) {
            if (exit_covered) {
                if (s.owner_credit) s.owner_credit->caught_up();
                for (auto &f : second)
                    if (!std::holds_alternative<ServerFrame::PtyExit>(f.value))
                        push_live(s, std::move(f));
            } else {
                queue_resync(s);
                for (auto &f : second)
                    push_live(s, std::move(f));
            }
        }
        if (!pty) hand_over_stderr_after_live(s);
        return {};
    }
}

namespace {

// Pipe mode: the frame log and the stderr ring, in bounded batches. Returns
// whether another pass of the same request follows.
error::Status serve_pipe_catch_up(WriterContext &ctx, uint64_t generation) {
    std::optional<uint64_t> stderr_bound;
    for (;;) {
        CatchUpBatch batch;
        bool another = false;
        {
            std::scoped_lock lock(ctx.state->mutex);
            State &s = ctx.state->state;
            if (s.owner_credit != ctx.credit || generation != s.catch_up_generation || s.replay ||
                !s.owner_sender || !ctx.credit->is_behind())
                return {};
            if (!stderr_bound) stderr_bound = s.stderr_hwm();
            bool announce = ctx.batches == 0;
            batch = read_catch_up(s, *stderr_bound, announce, kWhyFellBehind);
            if (batch.complete) {
                // Chunks numbered after the bound are still to come: a new
                // request delivers them.
                if (s.stderr_delivered >= s.stderr_hwm())
                    ctx.credit->caught_up();
                else
                    queue_resync(s);
            } else if (s.pipe_agent && s.pipe_agent->exit_announced) {
                // No more output will come: nothing newer waits in the queue.
                another = true;
            } else {
                // Frames queued meanwhile get their turn first.
                queue_resync(s);
            }
        }
        ++ctx.batches;
        ctx.credit->resyncing(true);
        auto written = write_uncounted_frames(ctx, batch.frames);
        ctx.credit->resyncing(false);
        if (!written) return written;
        if (!another) return {};
    }
}

} // namespace

error::Status serve_catch_up(WriterContext &ctx, uint64_t generation) {
    bool terminal = false;
    {
        std::scoped_lock lock(ctx.state->mutex);
        terminal = ctx.state->state.pty_runtime != nullptr;
    }
    if (terminal) return serve_pty_catch_up(ctx, generation);
    return serve_pipe_catch_up(ctx, generation);
}

} // namespace server
