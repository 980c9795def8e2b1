// The writer's catch-up of a terminal agent's client that fell behind:
// while the retained output is copied (without the state lock) live output
// is collected in the resync splice; the writer then writes the missing
// chunks, or one repaint, and splices what was collected behind it.
#include "base/base64.h"
#include "base/diag.h"
#include "server/output.h"
#include "server/pty_services.h"
#include "server/replay.h"

#include <limits>

namespace server {

using proto::ServerFrame;

namespace {

inline constexpr std::string_view kWhyBarrierNotReached =
    "the retained output did not reach the resync barrier";
inline constexpr std::string_view kWhyNoLongerFollows =
    "its retained output no longer follows the client";

void give_up(WriterContext &ctx, std::string_view reason) {
    std::scoped_lock lock(ctx.state->mutex);
    State &s = ctx.state->state;
    if (s.owner_credit == ctx.credit && s.resync)
        drop_live_client(s, "fell behind: " + std::string(reason));
}

// Hands a spliced frame to the owner; a counted output frame nobody took
// gives its charge back.
void hand_spliced(State &s, ServerFrame frame) {
    uint64_t charge = 0;
    bool counted = false;
    if (const auto *out = std::get_if<ServerFrame::PtyOutput>(&frame.value)) {
        charge = out->output.b64.size();
        counted = true;
    }
    if (!hand_to_client(s, std::move(frame)) && counted && s.owner_credit)
        s.owner_credit->discarded(charge);
}

} // namespace

error::Status serve_pty_catch_up(WriterContext &ctx, uint64_t generation) {
    std::shared_ptr<pty::RetainedOutput> retained;
    bool resync_choice = false;
    bool lean = false;
    uint64_t barrier = 0;
    {
        std::scoped_lock lock(ctx.state->mutex);
        State &s = ctx.state->state;
        if (s.owner_credit != ctx.credit || generation != s.catch_up_generation || s.replay ||
            !s.owner_sender || !ctx.credit->is_behind() || !s.pty_live || !s.pty_retained)
            return {};
        retained = s.pty_retained;
        s.resync.emplace();
        // New output is admitted again and lands in the splice.
        ctx.credit->caught_up();
        barrier = s.pty_output_hwm;
        if (s.pty_attach_choices) {
            resync_choice = s.pty_attach_choices->resync;
            lean = s.pty_attach_choices->lean;
        }
    }

    auto copy = retained_through(*retained, barrier, ctx.last_output);
    if (!copy) {
        give_up(ctx, kWhyBarrierNotReached);
        return {};
    }
    const uint64_t last = ctx.last_output;
    const uint64_t next = last == std::numeric_limits<uint64_t>::max() ? last : last + 1;
    const bool gap = copy->snapshot.output_start_seq > next;
    if (gap && !resync_choice) {
        give_up(ctx, kWhyNoLongerFollows);
        return {};
    }
    // An exited agent's client is not repainted: its output has ended, and
    // the chunks that are left bring it to the end.
    std::optional<proto::PtyScreenFrame> screen;
    if (gap && !copy->snapshot.exit)
        screen = screen_for_reattach(*copy, *retained, ctx.batches == 0);
    // Read after the repaint, which may have replaced the copy by a fuller
    // one: the splice keeps only what the copy does not hold.
    const uint64_t through = copy->snapshot.output_hwm;

    std::vector<ServerFrame> batch;
    {
        std::scoped_lock lock(ctx.state->mutex);
        State &s = ctx.state->state;
        if (s.owner_credit != ctx.credit || !s.resync) return {};
        ResyncSplice splice = std::move(*s.resync);
        s.resync.reset();
        for (const uint64_t charge : drop_covered(splice.first, through, false))
            ctx.credit->discarded(charge);
        for (auto &f : splice.first)
            hand_spliced(s, std::move(f));
        if (splice.behind_again) queue_resync(s);
        for (auto &f : splice.second)
            hand_spliced(s, std::move(f));
        if (!s.owner_sender) return {};
        if (gap) {
            if (ctx.batches == 0)
                diag::line("dorvane: resyncing a client that fell behind at output " +
                           std::to_string(last) + " to output " + std::to_string(through) +
                           (screen ? " with the screen" : "") + "\n");
            batch.push_back(resync_snapshot(*copy, screen, lean));
        } else {
            if (ctx.batches == 0)
                diag::line("dorvane: catching up a client that fell behind at output " +
                           std::to_string(last) + " from its retained output, through output " +
                           std::to_string(through) + "\n");
            for (const auto &c : copy->snapshot.chunks)
                if (c.seq > last)
                    batch.push_back(ServerFrame{ServerFrame::PtyOutput{
                        proto::PtyOutputFrame{c.seq, base64::encode(c.bytes)}}});
        }
    }
    ++ctx.batches;
    ctx.credit->resyncing(true);
    auto written = write_uncounted_frames(ctx, batch);
    ctx.credit->resyncing(false);
    if (!written) return written;
    return {};
}

} // namespace server
