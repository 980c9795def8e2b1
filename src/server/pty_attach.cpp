// A PTY reattach: one "pty_snapshot" built from a copy of the retained
// output (the modes at its start, the chunks the client lacks, the exit, a
// repaint when asked for and possible, the last evicted status report),
// then the live stream. The barrier wait is what keeps the two apart: the
// output sink hands a chunk towards the client before the pump retains it,
// so once the retained high-water mark reaches the mark the sink had
// reached when the replay opened, every chunk that may have gone to the old
// live queue is in the copy, and every later one went to the replay buffer.
#include "server/pty_services.h"

#include "base/base64.h"
#include "base/diag.h"
#include "pty/resync_controls.h"
#include "server/output.h"
#include "server/replay.h"

#include <limits>
#include <thread>

namespace server {

using proto::ServerFrame;

namespace {

// Model asks of one repaint, and the pause between them: only a terminal
// caught inside a sequence is asked again.
constexpr int kScreenAttempts = 5;
constexpr std::chrono::seconds kScreenAskBudget{1};
constexpr std::chrono::milliseconds kScreenRetryPause{2};

// The largest value stays as it is instead of wrapping to 0, which would compare below any later
// sequence number and look like a gap.
uint64_t saturating_next(uint64_t v) {
    return v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
}

// The mark is compared before the deadline, so a barrier already reached succeeds without a sleep,
// and a mark that arrives during the last sleep still counts.
bool reached_barrier(const pty::RetainedOutput &retained, uint64_t barrier) {
    const auto deadline = Clock::now() + kRetainedWait;
    while (retained.output_hwm() < barrier) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

proto::PtyOutputFrame output_frame(const pty::PtyOutput &chunk) {
    return proto::PtyOutputFrame{chunk.seq, base64::encode(chunk.bytes)};
}

// Measures the frame by encoding it into a scratch string that is then thrown away, so the length
// is that of the real encoding and not an estimate.
template <class Frame> uint64_t encoded_len(const std::optional<Frame> &frame) {
    if (!frame) return 4; // "null"
    std::string scratch;
    scratch.reserve(128);
    proto::encode(scratch, *frame);
    return scratch.size();
}

// Clamps at the maximum. A wrapped sum would look small and slip under the limit it is compared
// with in pty_snapshot_frame.
uint64_t saturating_sum(std::initializer_list<uint64_t> parts) {
    uint64_t sum = 0;
    for (const uint64_t p : parts)
        sum = p > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                             : sum + p;
    return sum;
}

// Takes the state lock itself, so it must be called without it. The reattach uses it to take down
// the buffer it opened when it fails before a snapshot is built.
void remove_replay(const StateRef &state) {
    std::scoped_lock lock(state->mutex);
    state->state.replay.reset();
}

} // namespace

std::optional<pty::RetainedCopy> retained_through(const pty::RetainedOutput &retained,
                                                  uint64_t barrier, uint64_t after) {
    if (!reached_barrier(retained, barrier)) return std::nullopt;
    return retained.copy_following(after);
}

std::string ScreenDecline::text() const {
    switch (kind) {
    case Kind::Model:
        // A Model decline without a recorded error reads as a timeout.
        return "Model(" + (model ? model->text() : std::string("TimedOut")) + ")";
    case Kind::Evicted:
        return "Evicted { through_seq: " + std::to_string(seq) +
               ", output_start_seq: " + std::to_string(output_start_seq) + " }";
    case Kind::Resized:
        return "Resized";
    case Kind::Rebuilt:
        return "Rebuilt { since_seq: " + std::to_string(seq) +
               ", output_start_seq: " + std::to_string(output_start_seq) + " }";
    case Kind::TooLarge:
        return "TooLarge(" + std::to_string(bytes) + ")";
    }
    return "Model";
}

// The order matters: the first check may replace the copy, and the later ones compare the screen
// with the copy that will really be sent. A screen through 7 fits a copy starting at 8, but with a
// start of 9 chunk 8 is lost and the screen is declined. A model since 5 is declined when the copy
// starts at 5 and accepted when it starts at 6; a since of 0 or 1 passes whatever the start.
std::variant<proto::PtyScreenFrame, ScreenDecline>
judge_screen(screen_model::snapshot::Formatted screen, pty::RetainedCopy &copy,
             const pty::RetainedOutput &retained) {
    using Kind = ScreenDecline::Kind;
    if (copy.snapshot.output_hwm < screen.through) {
        // Output newer than the copy reached the model meanwhile.
        copy = retained.copy();
        // If even the full copy ends before the screen does, the snapshot's high-water mark would
        // lie below what the repaint shows, so the screen is declined.
        if (copy.snapshot.output_hwm < screen.through)
            return ScreenDecline{
                Kind::Evicted, {}, screen.through, copy.snapshot.output_start_seq, 0};
    }
    // The chunks right after the screen must still be there to follow it.
    if (saturating_next(screen.through) < copy.snapshot.output_start_seq)
        return ScreenDecline{Kind::Evicted, {}, screen.through, copy.snapshot.output_start_seq, 0};
    // The snapshot frame announces the copy's size, so a screen rendered at another size would be
    // drawn into the wrong geometry.
    if (screen.cols != copy.snapshot.cols || screen.rows != copy.snapshot.rows)
        return ScreenDecline{Kind::Resized, {}, 0, 0, 0};
    // A model rebuilt from retained output lacks what was evicted before it.
    if (screen.since >= copy.snapshot.output_start_seq && screen.since >= 2)
        return ScreenDecline{Kind::Rebuilt, {}, screen.since, copy.snapshot.output_start_seq, 0};
    // Counts raw bytes, before base64 adds about a third: a screen of exactly 8,388,608 bytes is
    // still accepted and becomes roughly 11.2 million characters.
    const uint64_t raw = uint64_t{screen.repaint.size()} + screen.continuation.size();
    if (raw > kMaxRawScreenBytes) return ScreenDecline{Kind::TooLarge, {}, 0, 0, raw};
    return proto::PtyScreenFrame{screen.through,
                                 screen.since,
                                 screen.cols,
                                 screen.rows,
                                 screen.alternate,
                                 base64::encode(screen.repaint),
                                 base64::encode(screen.continuation)};
}

// Asks the model up to kScreenAttempts times and lets judge_screen decide whether the result fits
// the copy. A decline from judge_screen is final: only a failure to capture or format the screen
// can lead to another ask.
std::optional<proto::PtyScreenFrame>
screen_for_reattach(pty::RetainedCopy &copy, const pty::RetainedOutput &retained, bool log) {
    const auto began = Clock::now();
    screen_model::ScreenModel model = retained.model();
    // The variant needs a value before the first ask; each pass then overwrites it with a
    // judgement or a failure.
    std::variant<proto::PtyScreenFrame, ScreenDecline> outcome = ScreenDecline{
        ScreenDecline::Kind::Model, screen_model::SnapshotError::timed_out(), 0, 0, 0};
    for (int attempt = 1; attempt <= kScreenAttempts; ++attempt) {
        std::optional<screen_model::SnapshotError> failed;
        auto capture = model.ask(screen_model::AskKind::Snapshot, false, kScreenAskBudget);
        if (!capture) {
            failed = capture.error();
        } else if (auto *snap = std::get_if<screen_model::snapshot::ScreenSnapshot>(&*capture)) {
            auto formatted = screen_model::snapshot::Formatted::finish(std::move(*snap));
            if (formatted)
                outcome = judge_screen(std::move(*formatted), copy, retained);
            else
                failed = formatted.error();
        } else {
            // The model answered with something other than a snapshot, which is treated as a
            // failed capture.
            failed = screen_model::SnapshotError::library(-1);
        }
        if (!failed) break;
        outcome = ScreenDecline{ScreenDecline::Kind::Model, *failed, 0, 0, 0};
        if (!failed->is_mid_sequence() ||
            failed->kind() != screen_model::SnapshotError::Kind::Failed)
            break;
        // There is no pause after the last attempt, so five attempts sleep at most four times,
        // about 8 ms in total.
        if (attempt < kScreenAttempts) std::this_thread::sleep_for(kScreenRetryPause);
    }
    if (auto *decline = std::get_if<ScreenDecline>(&outcome)) {
        if (log)
            diag::line("dorvane: replaying retained output without the screen: " + decline->text() +
                       "\n");
        return std::nullopt;
    }
    auto &frame = std::get<proto::PtyScreenFrame>(outcome);
    if (log) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
        diag::line("dorvane: screen snapshot through output " + std::to_string(frame.through_seq) +
                   " (" + std::to_string(frame.b64.size()) + " base64 bytes) in " +
                   std::to_string(us) + " us\n");
    }
    // `frame` is a reference into `outcome`, so without the explicit move the base64 strings would
    // be copied.
    return std::move(frame);
}

ServerFrame pty_snapshot_frame(const pty::RetainedCopy &copy,
                               std::optional<proto::PtyScreenFrame> repaint,
                               const std::shared_ptr<const FinalScreenFrames> &final_frames,
                               uint64_t from,
                               const std::optional<std::vector<pty::PtyOutput>> &covered) {
    const pty::PtySnapshot &snap = copy.snapshot;
    ServerFrame::PtySnapshot out;
    if (snap.exit) {
        proto::PtyExitFrame exit{snap.exit->code, snap.exit->signal, {}, {}, {}};
        if (final_frames) {
            // A repaint through the last output already shows the end.
            if (!(repaint && repaint->through_seq == snap.output_hwm))
                exit.screen = final_frames->screen;
            // Text and lines are sent even when the final screen is left out as a duplicate of the
            // repaint.
            exit.text = final_frames->text;
            exit.lines = final_frames->lines;
        }
        if (repaint && exit.screen) {
            // The repaint and the final frames share one limit, measured as encoded. When the sum
            // reaches it the repaint gives way and the final screen stays, since that shows how
            // the session ended.
            const uint64_t sum = saturating_sum({encoded_len(repaint), encoded_len(exit.screen),
                                                 encoded_len(exit.text), encoded_len(exit.lines)});
            if (sum >= kMaxEncodedScreenFrames) repaint.reset();
        }
        out.exit = std::move(exit);
    }
    out.cols = snap.cols;
    out.rows = snap.rows;
    out.action_hwm = snap.action_hwm;
    out.input_seen_output_seq = snap.input_seen_output_seq;
    out.input_bytes = snap.input_bytes;
    out.alt_at_buffer_start = snap.alt_at_buffer_start;
    out.restore_at_buffer_start = snap.restore;
    out.theme_notify_at_buffer_start = snap.theme_notify_at_buffer_start;
    out.output_start_seq = snap.output_start_seq;
    out.output_hwm = snap.output_hwm;
    out.output.reserve(snap.chunks.size());
    // `from` is the last chunk the client already has, so it is excluded: 5 sends chunks 6 and up.
    for (const auto &c : snap.chunks)
        if (c.seq > from) out.output.push_back(output_frame(c));
    // Moved only here, because the exit part above still compares, measures and may drop the
    // repaint.
    out.screen = std::move(repaint);
    // An empty cover is still sent as an empty list, which differs from no cover at all.
    if (covered) {
        out.covered.emplace();
        out.covered->reserve(covered->size());
        for (const auto &c : *covered)
            out.covered->push_back(output_frame(c));
    }
    if (copy.status_report)
        out.status_report = proto::PtyOutputFrame{copy.status_report->seq,
                                                  base64::encode(copy.status_report->bytes)};
    return ServerFrame{std::move(out)};
}

ServerFrame resync_snapshot(const pty::RetainedCopy &copy,
                            const std::optional<proto::PtyScreenFrame> &screen, bool lean) {
    if (lean && screen) {
        // With a cover, output up to the screen's through_seq is left out, as the repaint and the
        // cover stand in for it. Without one, control falls through to the full snapshot below.
        if (auto cover = resync_controls::lean_cover(copy.snapshot, *screen))
            return pty_snapshot_frame(copy, screen, nullptr, screen->through_seq, cover);
    }
    // Starting from 0 sends the retained chunks along with the screen, if there is one.
    return pty_snapshot_frame(copy, screen, nullptr, 0, std::nullopt);
}

// Works in two holds of the state lock with the slow steps between them. The first hold ends live
// delivery, opens the replay buffer and notes the barrier. Waiting, copying and asking the model
// for a screen then run unlocked. The second hold checks that the replay still stands and drops
// what the copy already contains. The snapshot is queued before finish_replay is called, so it
// goes ahead of the frames collected meanwhile.
error::Status replay_pty_attach(const StateRef &state, OutboundSender &sender,
                                const std::shared_ptr<output_credit::OutputCredit> &credit,
                                std::shared_ptr<WritingHandle> handle,
                                const proto::ClientFrame::PtyAttach &attach) {
    const uint64_t from = attach.from_output.value_or(0);
    std::shared_ptr<pty::RetainedOutput> retained;
    std::shared_ptr<FinalFramesSlot> slot;
    uint64_t barrier = 0;
    {
        std::scoped_lock lock(state->mutex);
        State &s = state->state;
        if (!s.pty_retained) return error::make(error::Kind::NotConnected, std::string(kNoPty));
        // Shared ownership keeps the retained output and the slot alive once the lock is released,
        // even if the state lets go of them.
        retained = s.pty_retained;
        slot = s.final_frames;
        // Duplicated before anything in the state changes, so a failure here leaves the
        // connection's delivery as it was.
        auto dup = handle->stream.try_clone();
        if (!dup) return dup.error();

        s.pty_attach_choices = PtyAttachChoices{attach.exit_screen, attach.resync, attach.lean};
        // Not live while the reattach is prepared: from here on frames for
        // the client are collected in the replay buffer.
        wake_owner_writer(s);
        s.owner_sender.reset();
        s.owner_socket.reset();
        s.live = false;
        s.pty_live = false;
        ReplayBuffer buf;
        buf.pty_replay = true;
        buf.socket.emplace(std::move(*dup));
        // What a resync in preparation collected follows in order; its output
        // is in the copy this replay takes, or after it.
        if (s.resync) {
            for (auto *q : {&s.resync->first, &s.resync->second})
                for (auto &f : *q) {
                    if (const auto *out = std::get_if<ServerFrame::PtyOutput>(&f.value)) {
                        // Dropped output gives back its charge, counted in base64 characters and
                        // not raw bytes. Without this the owner's credit would stay used up by
                        // frames that are never sent.
                        if (s.owner_credit) s.owner_credit->discarded(out->output.b64.size());
                        continue;
                    }
                    buf.first.push_back(std::move(f));
                }
            s.resync.reset();
        }
        // Installed in the same hold that cleared the live flags, so a producer under the state
        // lock finds either live delivery or the replay buffer, with no gap between them.
        s.replay = std::move(buf);
        if (s.owner_credit) {
            s.owner_credit->caught_up();
            s.owner_credit->replay_started();
        }
        ++s.catch_up_generation;
        barrier = s.pty_output_hwm;
    }

    if (!reached_barrier(*retained, barrier)) {
        remove_replay(state);
        return error::make(error::Kind::TimedOut, std::string(kBarrierNotReached));
    }
    // Copied only after the barrier was reached; an earlier copy could miss chunks that had gone
    // to the old live queue.
    pty::RetainedCopy copy = retained->copy_following(from);

    std::optional<proto::PtyScreenFrame> repaint;
    // True when what the client holds joins the retained output without a gap. Held through 41
    // with a start of 42 qualifies; with a start of 43, chunk 42 is gone and a repaint is worth
    // sending. A client that names no held output does not qualify.
    const bool held_covers = attach.held_through && saturating_next(*attach.held_through) >=
                                                        copy.snapshot.output_start_seq;
    // A client resuming from a later chunk gets only the output after it, so a repaint is tried
    // just for one starting from 0. The call may replace `copy`, so the marks used below must be
    // read after it.
    if (from == 0 && attach.screen && !held_covers)
        repaint = screen_for_reattach(copy, *retained, true);

    // The client claims output this session has not produced. Equality is fine and yields a
    // snapshot without chunks.
    if (copy.snapshot.output_hwm < from) {
        remove_replay(state);
        return error::invalid_data(std::string(kPtyWatermarkTooHigh));
    }

    // Read before the state lock: the slot's lock is never held with it.
    std::shared_ptr<const FinalScreenFrames> final_frames;
    // The frames are shared and const, so they can be used after the slot's lock is released. They
    // may be null, which pty_snapshot_frame accepts.
    if (attach.exit_screen) {
        std::scoped_lock lock(slot->mutex);
        final_frames = slot->frames;
    }
    {
        std::scoped_lock lock(state->mutex);
        State &s = state->state;
        // The state was unlocked during the preparation, so the buffer may have been removed or
        // replaced since; both cases end the attach before it is used.
        if (!s.replay)
            return error::make(error::Kind::ConnectionAborted, std::string(kPtyReplayAbandoned));
        if (!s.replay->pty_replay) {
            s.replay.reset();
            return error::make(error::Kind::ConnectionAborted, std::string(kPtyReplayKindChanged));
        }
        // Raises the barrier from the mark at opening to the end of the copy. If the replay opened
        // at 100 and the copy reaches 104, buffered chunks 101 to 104 are in the snapshot too and
        // would otherwise reach the client twice. The exit is handled the same way, and the
        // charges of the dropped frames are returned to the credit.
        s.replay->pty_barrier = copy.snapshot.output_hwm;
        s.replay->exit_covered = copy.snapshot.exit.has_value();
        for (const uint64_t charge :
             drop_covered(s.replay->first, s.replay->pty_barrier, s.replay->exit_covered))
            if (credit) credit->discarded(charge);
    }
    auto frame = pty_snapshot_frame(copy, std::move(repaint), final_frames, from, std::nullopt);
    // The frame holds its own encoded data by now, so the raw chunks are freed before it is
    // queued.
    copy = {};
    if (auto st = enqueue(sender, std::move(frame)); !st) return st;
    return finish_replay(state, sender, handle, true, credit);
}

} // namespace server
