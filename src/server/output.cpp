#include "server/output.h"

#include "diag.h"
#include "server/shutdown.h"

#include <type_traits>

namespace server {
namespace {

using proto::ServerFrame;

// Charge given back when a replayed frame has been written.
uint64_t replay_charge(const ServerFrame &frame) {
    if (const auto *f = std::get_if<ServerFrame::Frame>(&frame.value))
        return record_charge(f->line.size());
    if (const auto *s = std::get_if<ServerFrame::Stderr>(&frame.value))
        return record_charge(s->b64.size());
    return output_credit::kFrameOverheadBytes;
}

void print_let_go(bool reattaching, std::string_view why) {
    std::string line = reattaching ? "dorvane: letting go of a reattaching client that "
                                   : "dorvane: letting go of a client that ";
    line.append(why);
    line.push_back('\n');
    diag::line(line);
}

} // namespace

void frame_line_into(std::string &out, const ServerFrame &frame) {
    out.clear();
    frame.serialize(out);
    out.push_back('\n');
}

std::string frame_line(const ServerFrame &frame) {
    std::string out;
    out.reserve(128);
    frame_line_into(out, frame);
    return out;
}

void push_live(State &state, ServerFrame frame) {
    auto *rec = std::get_if<ServerFrame::Frame>(&frame.value);
    if (!rec || rec->dir == proto::Dir::Tx) {
        (void)hand_to_client(state, std::move(frame));
        return;
    }
    const uint64_t seq = rec->seq;
    // Already delivered, replayed or caught up.
    if (seq <= state.rx_delivered) return;
    if (state.replay) {
        // The replay catches it up from the frame log before going live.
        state.replay->missed = true;
        return;
    }
    if (!state.resync && !state.owner_sender) return;
    const uint64_t charge = record_charge(rec->line.size());
    if (state.owner_credit) {
        switch (state.owner_credit->admit(charge)) {
        case output_credit::Admission::Admitted:
            break;
        case output_credit::Admission::FellBehind:
            if (state.resync)
                state.resync->behind_again = true;
            else
                queue_resync(state);
            return;
        case output_credit::Admission::AlreadyBehind:
            return;
        }
    }
    if (hand_to_client(state, std::move(frame)))
        state.rx_delivered = seq;
    else if (state.owner_credit)
        state.owner_credit->discarded(charge);
}

void push_stderr(State &state, uint64_t seq, std::string b64) {
    if (seq <= state.stderr_delivered) return;
    if (state.replay) {
        if (!state.replay->stderr_catch_up) state.replay->missed = true;
        return;
    }
    if (!state.resync && !state.owner_sender) return;
    const uint64_t charge = record_charge(b64.size());
    if (state.owner_credit) {
        switch (state.owner_credit->admit(charge)) {
        case output_credit::Admission::Admitted:
            break;
        case output_credit::Admission::FellBehind:
            if (state.resync)
                state.resync->behind_again = true;
            else
                queue_resync(state);
            return;
        case output_credit::Admission::AlreadyBehind:
            return;
        }
    }
    ServerFrame frame{ServerFrame::Stderr{seq, std::move(b64),
                                          std::exchange(state.pending_stderr_gap, std::nullopt)}};
    if (hand_to_client(state, std::move(frame)))
        state.stderr_delivered = seq;
    else if (state.owner_credit)
        state.owner_credit->discarded(charge);
}

bool hand_to_client(State &state, ServerFrame frame) {
    auto live = hand_to_buffer(state, std::move(frame));
    if (!live) return true;
    if (!state.owner_sender) return false;
    Outbound item{Outbound::Frame{std::move(*live)}};
    switch (state.owner_sender->try_send(std::move(item))) {
    case queue::SendStatus::Sent:
        break;
    case queue::SendStatus::Full:
        drop_live_client(state, kWhyQueueFull);
        break;
    case queue::SendStatus::Disconnected:
        drop_live_client(state, kWhyWriterGone);
        break;
    }
    return true;
}

std::optional<ServerFrame> hand_to_buffer(State &state, ServerFrame frame) {
    const bool is_output = std::holds_alternative<ServerFrame::PtyOutput>(frame.value);
    if (state.replay) {
        auto &buf = *state.replay;
        auto &target = (is_output || !buf.missed) ? buf.first : buf.second;
        if (target.size() >= kBufferedFramesMax) {
            drop_live_client(state, kWhyReattachBufferFull);
            return std::nullopt;
        }
        target.push_back(std::move(frame));
        return std::nullopt;
    }
    if (state.resync) {
        auto &splice = *state.resync;
        auto &target = (is_output || !splice.behind_again) ? splice.first : splice.second;
        if (target.size() >= kBufferedFramesMax) {
            drop_live_client(state, kWhyResyncBufferFull);
            return std::nullopt;
        }
        target.push_back(std::move(frame));
        return std::nullopt;
    }
    return frame;
}

void queue_resync(State &state) {
    const uint64_t g = ++state.catch_up_generation;
    if (!state.owner_sender) {
        drop_live_client(state, kWhyNoLiveStream);
        return;
    }
    switch (state.owner_sender->try_send(Outbound{Outbound::CatchUp{g}})) {
    case queue::SendStatus::Sent:
        break;
    case queue::SendStatus::Full:
        drop_live_client(state, kWhyNoRoomForCatchUp);
        break;
    case queue::SendStatus::Disconnected:
        drop_live_client(state, kWhyWriterGone);
        break;
    }
}

void drop_live_client(State &state, std::string_view why) {
    // The credit is let go first, so however many producers give up on the
    // same client, the line is printed once.
    const bool first = state.owner_credit ? state.owner_credit->let_go() : true;
    state.resync.reset();
    if (!state.replay) {
        if (first) print_let_go(false, why);
        // The connection thread keeps its own sender, so the writer still
        // writes what is queued; shutting the socket down ends the reader.
        state.owner_sender.reset();
        if (state.owner_socket) {
            state.owner_socket->shutdown_both();
            state.owner_socket.reset();
        }
        return;
    }
    auto &buf = *state.replay;
    if (first && !buf.abandoned) print_let_go(true, why);
    buf.abandoned = true;
    if (buf.socket) buf.socket->shutdown_both();
}

error::Status enqueue(OutboundSender &sender, ServerFrame frame) {
    if (sender.send(Outbound{Outbound::Frame{std::move(frame)}}) != queue::SendStatus::Sent)
        return error::make(error::Kind::BrokenPipe, std::string(kWriterGone));
    return {};
}

error::Status write_frame(WriterContext &ctx, const ServerFrame &frame, bool counted) {
    // What the frame discharges once written.
    std::optional<uint64_t> discharge;
    std::optional<uint64_t> output_seq;
    uint64_t output_charge = 0;
    std::optional<uint64_t> snapshot_hwm;
    bool exit_mark = false;
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ServerFrame::Stderr>) {
                discharge = record_charge(v.b64.size());
            } else if constexpr (std::is_same_v<T, ServerFrame::Frame>) {
                if (v.dir == proto::Dir::Rx) discharge = record_charge(v.line.size());
            } else if constexpr (std::is_same_v<T, ServerFrame::PtyOutput>) {
                output_seq = v.output.seq;
                output_charge = v.output.b64.size();
            } else if constexpr (std::is_same_v<T, ServerFrame::PtySnapshot>) {
                snapshot_hwm = v.output_hwm;
                exit_mark = v.exit.has_value();
            } else if constexpr (std::is_same_v<T, ServerFrame::PtyExit>) {
                exit_mark = true;
            }
        },
        frame.value);

    error::Status result;
    {
        std::scoped_lock lock(ctx.handle->mutex);
        frame_line_into(ctx.scratch, frame);
        auto &credit = *ctx.credit;
        auto patience = [&credit]() -> transport::Timeout { return credit.patience(); };
        std::span<const char> rest(ctx.scratch.data(), ctx.scratch.size());
        while (!rest.empty() && result) {
            auto chunk = rest.first(std::min(rest.size(), kWriteChunkBytes));
            while (!chunk.empty()) {
                auto n = ctx.handle->stream.write_waiting(chunk, credit.client_stall(), patience);
                if (!n) {
                    if (n.error().kind() == error::Kind::Interrupted) continue;
                    result = n.error();
                    break;
                }
                if (*n == 0) {
                    result = error::make(error::Kind::WriteZero, "failed to write whole buffer");
                    break;
                }
                credit.wrote();
                chunk = chunk.subspan(*n);
                rest = rest.subspan(*n);
            }
        }
    }
    if (!result) return result;
    if (output_seq) {
        ctx.last_output = *output_seq;
        if (counted) ctx.credit->wrote_output(output_charge);
    }
    if (counted && discharge) ctx.credit->wrote_output(*discharge);
    if (snapshot_hwm) ctx.last_output = *snapshot_hwm;
    if (exit_mark) ctx.credit->wrote_exit();
    return {};
}

void writer_thread(std::shared_ptr<WritingHandle> handle, OutboundReceiver receiver,
                   std::shared_ptr<output_credit::OutputCredit> credit, StateRef state) {
    WriterContext ctx{std::move(handle), credit, std::move(state), 0, 0, {}};
    ctx.scratch.reserve(128);
    for (;;) {
        auto item = receiver.recv();
        if (!item) break;
        error::Status st;
        if (auto *f = std::get_if<Outbound::Frame>(&item->item)) {
            st = write_frame(ctx, f->frame, true);
            if (st && std::holds_alternative<ServerFrame::Live>(f->frame.value))
                credit->wrote_live();
        } else if (auto *r = std::get_if<Outbound::Replayed>(&item->item)) {
            st = write_frame(ctx, r->frame, false);
            if (st) credit->wrote_output(replay_charge(r->frame));
        } else {
            st = serve_catch_up(ctx, std::get<Outbound::CatchUp>(item->item).generation);
        }
        if (st) continue;
        // Items still queued are discarded; later sends fail, which the live
        // path turns into a let-go.
        receiver.close();
        if (st.error().kind() == error::Kind::TimedOut) {
            std::scoped_lock lock(ctx.state->mutex);
            State &s = ctx.state->state;
            if (s.owner_credit == credit && !credit->ended()) {
                const bool replaying = credit->is_replaying();
                const auto budget = replaying ? credit->replay_stall() : credit->client_stall();
                std::string why = "took nothing for ";
                why += std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
                why += replaying ? " ms while its reattach was being written"
                                 : " ms after falling behind";
                drop_live_client(s, why);
            }
        }
        break;
    }
    credit->end();
}

void die_of_log_failure(State &state, const error::Error &err) {
    end_agent_at_once(&state);
    diag::line("dorvane: frame log write failed, shutting down: " + err.text() + "\n");
    exit_process(1);
}

} // namespace server
