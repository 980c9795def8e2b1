#include "server/replay.h"

#include "diag.h"
#include "server/output.h"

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

} // namespace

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
    if (!credit.wait_to_queue(replay_charge_of(frame)))
        return error::make(error::Kind::BrokenPipe, std::string(kWriterGone));
    if (sender.send(Outbound{Outbound::Replayed{std::move(frame)}}) != queue::SendStatus::Sent)
        return error::make(error::Kind::BrokenPipe, std::string(kWriterGone));
    return {};
}

CatchUpBatch read_catch_up(State &state, bool &announce, std::string_view why) {
    CatchUpBatch batch;
    const uint64_t from = state.rx_delivered;
    auto frames =
        state.log.replay_batch(framelog::Dir::Rx, from, kCatchUpMaxFrames, kCatchUpMaxBytes);
    if (!frames.empty()) state.rx_delivered = frames.back().seq;
    const uint64_t hwm = state.log.hwm(framelog::Dir::Rx);
    if (announce) {
        announce = false;
        diag::line("dorvane: catching up " + std::string(why) + " at record " +
                   std::to_string(from) + " from the frame log, through record " +
                   std::to_string(hwm) + "\n");
    }
    batch.complete = frames.empty() || state.rx_delivered >= hwm;
    if (batch.complete) state.rx_delivered = std::max(state.rx_delivered, hwm);
    batch.frames.reserve(frames.size());
    for (auto &f : frames)
        batch.frames.push_back(record_frame(proto::Dir::Rx, f.seq, std::move(f.line)));
    return batch;
}

error::Status replay_attach(const StateRef &shared, OutboundSender &sender,
                            const std::shared_ptr<output_credit::OutputCredit> &credit,
                            const std::shared_ptr<WritingHandle> &handle,
                            const proto::ClientFrame::Attach &attach) {
    std::vector<ServerFrame> collected;
    {
        std::scoped_lock lock(shared->mutex);
        State &s = shared->state;
        const uint64_t rx_hwm = s.log.hwm(framelog::Dir::Rx);
        const uint64_t tx_hwm = s.log.hwm(framelog::Dir::Tx);
        if (attach.from_rx > rx_hwm || attach.from_tx > tx_hwm ||
            (attach.from_stderr && *attach.from_stderr > s.stderr_hwm()))
            return error::invalid_data(std::string(kWatermarkTooHigh));
        const uint64_t rx_after = std::max(attach.from_rx, s.log.acked(framelog::Dir::Rx));
        const uint64_t tx_after = std::max(attach.from_tx, s.log.acked(framelog::Dir::Tx));
        for (const auto &f : s.log.frames())
            if (f.dir == framelog::Dir::Rx && f.seq > rx_after)
                collected.push_back(record_frame(proto::Dir::Rx, f.seq, f.line));
        for (const auto &f : s.log.frames())
            if (f.dir == framelog::Dir::Tx && f.seq > tx_after)
                collected.push_back(record_frame(proto::Dir::Tx, f.seq, f.line));
        if (attach.from_stderr)
            s.stderr_ack_mode = StderrAckMode::WithAcks;
        else if (s.stderr_ack_mode == StderrAckMode::NoneYet)
            s.stderr_ack_mode = StderrAckMode::WithoutAcks;
        if (s.pipe_agent && s.pipe_agent->exit_announced && s.pipe_agent->exit)
            collected.push_back(ServerFrame{ServerFrame::Exit{*s.pipe_agent->exit}});

        // Not live while the reattach is prepared.
        s.owner_sender.reset();
        s.owner_socket.reset();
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
    for (auto &f : collected)
        if (auto st = queue_replayed(sender, *credit, std::move(f)); !st) return st;
    return finish_replay(shared, sender, handle, false, credit);
}

error::Status finish_replay(const StateRef &shared, OutboundSender &sender,
                            const std::shared_ptr<WritingHandle> &handle, bool pty,
                            const std::shared_ptr<output_credit::OutputCredit> &credit) {
    bool announce = true;
    for (;;) {
        std::unique_lock lock(shared->mutex);
        State &s = shared->state;
        if (!s.replay) return aborted("dorvane replay was abandoned");
        if (s.replay->pty_replay != pty) return aborted("dorvane replay kind changed");
        if (s.replay->abandoned) return aborted("dorvane replay live queue overflowed");
        auto &buf = *s.replay;

        const bool behind = s.rx_delivered < s.log.hwm(framelog::Dir::Rx) || buf.missed;
        if (!buf.first.empty() || (!pty && behind)) {
            if (!buf.first.empty()) {
                auto frames = std::exchange(buf.first, {});
                lock.unlock();
                for (auto &f : frames)
                    if (auto st = enqueue(sender, std::move(f)); !st) return st;
                continue;
            }
            auto batch = read_catch_up(s, announce, "a reattaching client");
            if (batch.complete && s.replay) {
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

        switch (sender.try_send(Outbound{Outbound::Frame{ServerFrame{ServerFrame::Live{}}}})) {
        case queue::SendStatus::Sent:
            break;
        case queue::SendStatus::Full:
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        case queue::SendStatus::Disconnected:
            return error::make(error::Kind::BrokenPipe, "client writer gone during replay");
        }

        // Live from here on.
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
        return {};
    }
}

error::Status serve_catch_up(WriterContext &ctx, uint64_t generation) {
    bool announce = ctx.batches == 0;
    for (;;) {
        CatchUpBatch batch;
        bool another = false;
        {
            std::scoped_lock lock(ctx.state->mutex);
            State &s = ctx.state->state;
            if (s.owner_credit != ctx.credit || generation != s.catch_up_generation || s.replay ||
                !s.owner_sender || !ctx.credit->is_behind())
                return {};
            // Output of a terminal agent is caught up from its retained
            // output by the terminal runtime's resync.
            if (s.pty_runtime) return {};
            batch = read_catch_up(s, announce, "a client that fell behind");
            if (batch.complete) {
                ctx.credit->caught_up();
            } else if (s.pipe_agent && s.pipe_agent->exit_announced) {
                another = true;
            } else {
                queue_resync(s);
            }
        }
        ++ctx.batches;
        ctx.credit->resyncing(true);
        for (const auto &f : batch.frames) {
            if (auto st = write_frame(ctx, f, false); !st) {
                ctx.credit->resyncing(false);
                return st;
            }
        }
        ctx.credit->resyncing(false);
        if (!another) return {};
    }
}

} // namespace server
