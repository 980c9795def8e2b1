#include "server/output.h"

#include "base/diag.h"
#include "platform/memory.h"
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

// Charges a live record or stderr chunk of `charge` bytes to the owner's
// credit. False when it must not be sent: the client falls behind with it
// (a catch-up is queued, or a running one is told to go round again) or
// already was behind, in which case the catch-up will bring it.
bool admit_live(State &state, uint64_t charge) {
    if (!state.owner_credit) return true;
    switch (state.owner_credit->admit(charge)) {
    case output_credit::Admission::Admitted:
        return true;
    case output_credit::Admission::FellBehind:
        if (state.resync)
            state.resync->behind_again = true;
        else
            queue_resync(state);
        return false;
    case output_credit::Admission::AlreadyBehind:
        return false;
    }
    return false;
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
    if (!admit_live(state, charge)) return;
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
    if (!admit_live(state, charge)) return;
    ServerFrame frame{ServerFrame::Stderr{seq, std::move(b64),
                                          std::exchange(state.pending_stderr_gap, std::nullopt)}};
    if (hand_to_client(state, std::move(frame)))
        state.stderr_delivered = seq;
    else if (state.owner_credit)
        state.owner_credit->discarded(charge);
}

bool hand_to_client(State &state, ServerFrame frame, bool quiet) {
    auto live = hand_to_buffer(state, std::move(frame));
    if (!live) return true;
    if (!state.owner_sender) return false;
    Outbound item{Outbound::Frame{std::move(*live)}};
    const auto sent = quiet ? state.owner_sender->try_send_quiet(std::move(item))
                            : state.owner_sender->try_send(std::move(item));
    switch (sent) {
    case queue::SendStatus::Sent:
        if (quiet)
            ++state.pty_output_unwoken;
        else
            state.pty_output_unwoken = 0; // the writer is awake for those too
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

void wake_owner_writer(State &state) {
    if (std::exchange(state.pty_output_unwoken, 0) == 0) return;
    if (state.owner_sender) state.owner_sender->wake_receiver();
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
        wake_owner_writer(state);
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

namespace {

// What one frame settles once its bytes are on the socket.
struct Settlement {
    std::optional<uint64_t> discharge;
    std::optional<uint64_t> output_seq;
    std::optional<uint64_t> snapshot_hwm;
    bool exit_mark = false;
    bool live = false;
};

Settlement settlement_of(const ServerFrame &frame, bool counted, bool replayed) {
    Settlement w;
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ServerFrame::Stderr>) {
                if (counted) w.discharge = record_charge(v.b64.size());
            } else if constexpr (std::is_same_v<T, ServerFrame::Frame>) {
                if (counted && v.dir == proto::Dir::Rx) w.discharge = record_charge(v.line.size());
            } else if constexpr (std::is_same_v<T, ServerFrame::PtyOutput>) {
                w.output_seq = v.output.seq;
                if (counted) w.discharge = v.output.b64.size();
            } else if constexpr (std::is_same_v<T, ServerFrame::PtySnapshot>) {
                w.snapshot_hwm = v.output_hwm;
                w.exit_mark = v.exit.has_value();
            } else if constexpr (std::is_same_v<T, ServerFrame::PtyExit> ||
                                 std::is_same_v<T, ServerFrame::Exit>) {
                w.exit_mark = true;
            } else if constexpr (std::is_same_v<T, ServerFrame::Live>) {
                w.live = counted;
            }
        },
        frame.value);
    // A replayed frame was counted by the replay with its own charge.
    if (replayed) w.discharge = replay_charge(frame);
    return w;
}

void settle(WriterContext &ctx, const Settlement &w) {
    if (w.output_seq) ctx.last_output = *w.output_seq;
    if (w.discharge) ctx.credit->wrote_output(*w.discharge);
    if (w.snapshot_hwm) ctx.last_output = *w.snapshot_hwm;
    if (w.exit_mark) ctx.credit->wrote_exit();
    if (w.live) {
        ctx.credit->wrote_live();
        ctx.wrote_live = true;
    }
}

// Writes `bytes` under the socket lock in chunks of at most
// kWriteChunkBytes, each by as many timed writes as it takes.
error::Status write_bytes(WriterContext &ctx, std::span<const char> rest) {
    std::scoped_lock lock(ctx.handle->mutex);
    auto &credit = *ctx.credit;
    auto patience = [&credit]() -> transport::Timeout { return credit.patience(); };
    // A bounded wait starts in the short steps that look at the client's
    // progress; one whose budget is already spent still gets a write.
    const auto first = credit.patience().value_or(credit.client_stall());
    while (!rest.empty()) {
        auto chunk = rest.first(std::min(rest.size(), kWriteChunkBytes));
        while (!chunk.empty()) {
            auto n = ctx.handle->stream.write_waiting(chunk, first, patience);
            if (!n) {
                if (n.error().kind() == error::Kind::Interrupted) continue;
                return n.error();
            }
            if (*n == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
            credit.wrote();
            chunk = chunk.subspan(*n);
            rest = rest.subspan(*n);
        }
    }
    return {};
}

void append_frame_line(std::string &out, const ServerFrame &frame) {
    frame.serialize(out);
    out.push_back('\n');
}

} // namespace

error::Status write_frame(WriterContext &ctx, const ServerFrame &frame, bool counted) {
    const Settlement w = settlement_of(frame, counted, false);
    frame_line_into(ctx.scratch, frame);
    if (auto st = write_bytes(ctx, ctx.scratch); !st) return st;
    settle(ctx, w);
    return {};
}

error::Status write_uncounted_frames(WriterContext &ctx, std::span<const ServerFrame> frames) {
    std::vector<Settlement> pending;
    pending.reserve(std::min<size_t>(frames.size(), 256));
    size_t next = 0;
    while (next < frames.size()) {
        ctx.scratch.clear();
        pending.clear();
        // Whole lines up to one chunk per socket write; a longer line goes
        // alone and is cut into chunks by write_bytes.
        do {
            pending.push_back(settlement_of(frames[next], false, false));
            append_frame_line(ctx.scratch, frames[next]);
            ++next;
        } while (next < frames.size() && ctx.scratch.size() < kWriteChunkBytes);
        if (auto st = write_bytes(ctx, ctx.scratch); !st) return st;
        for (const auto &w : pending)
            settle(ctx, w);
    }
    return {};
}

void writer_thread(std::shared_ptr<WritingHandle> handle, OutboundReceiver receiver,
                   std::shared_ptr<output_credit::OutputCredit> credit, StateRef state) {
    WriterContext ctx{std::move(handle), credit, std::move(state), 0, 0, {}};
    ctx.scratch.reserve(128);
    std::vector<Settlement> batch;
    // Adds a frame item to the batch; false for a catch-up request.
    auto add = [&](Outbound &item) {
        if (auto *f = std::get_if<Outbound::Frame>(&item.item)) {
            batch.push_back(settlement_of(f->frame, true, false));
            append_frame_line(ctx.scratch, f->frame);
            return true;
        }
        if (auto *r = std::get_if<Outbound::Replayed>(&item.item)) {
            batch.push_back(settlement_of(r->frame, false, true));
            append_frame_line(ctx.scratch, r->frame);
            return true;
        }
        return false;
    };
    for (;;) {
        auto next = receiver.try_recv();
        if (next.status == queue::RecvStatus::Empty) {
            // Idle: a serialisation buffer a large record grew is not kept
            // while nothing is written.
            if (ctx.scratch.capacity() > kScratchKeepBytes) std::string().swap(ctx.scratch);
            next.value = receiver.recv();
        }
        auto &item = next.value;
        if (!item) break;
        error::Status st;
        std::optional<uint64_t> catch_up;
        ctx.scratch.clear();
        batch.clear();
        if (add(*item)) {
            // Frames already queued go out in the same socket write: one
            // system call for many small records. Each is settled only
            // after all of the batch is on the socket.
            while (ctx.scratch.size() < kWriteChunkBytes) {
                auto more = receiver.try_recv();
                if (!more.value) break;
                if (!add(*more.value)) {
                    catch_up = std::get<Outbound::CatchUp>(more.value->item).generation;
                    break;
                }
            }
            st = write_bytes(ctx, ctx.scratch);
            if (st)
                for (const auto &w : batch)
                    settle(ctx, w);
        } else {
            catch_up = std::get<Outbound::CatchUp>(item->item).generation;
        }
        if (st && catch_up) st = serve_catch_up(ctx, *catch_up);
        if (ctx.wrote_live) {
            // A replay's frames were made on the connection's thread and
            // freed here: give their memory back rather than leave it to
            // pile up in that thread's arena, reattach after reattach.
            ctx.wrote_live = false;
            if (ctx.scratch.capacity() > kScratchKeepBytes) std::string().swap(ctx.scratch);
            platform::memory::release_free();
        }
        if (st) continue;
        // Items still queued are discarded; later sends fail, which the live
        // path turns into a let-go. After a stall the client is let go for
        // the stall first, under the state lock, and only then is the queue
        // closed: a producer that found the queue closed first would let it
        // go as one that had lost its writer, and the stall would go unsaid.
        if (st.error().kind() == error::Kind::TimedOut) {
            {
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
            // The connection had read its last frame: nothing else says why
            // its client got the end of the stream before its last replies.
            if (credit->draining()) {
                std::string why = "took nothing for ";
                why += std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(credit->client_stall())
                        .count());
                why += " ms while the replies to its last frames were being written";
                print_let_go(false, why);
            }
            receiver.close();
        } else {
            receiver.close();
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
