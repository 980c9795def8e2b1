// The spawn of a PTY agent and the callbacks through which its runtime
// talks back to the session: the output sink (the only road of live
// "pty_output"), the exit sink (final frames, "pty_exit", the exit stamp)
// and the ordered-result announcer; and the plain actions of a connection.
#include "server/pty_services.h"

#include "base/base64.h"
#include "base/diag.h"
#include "base/thread.h"
#include "child/stamp.h"
#include "containment/containment.h"
#include "containment/host_scope.h"
#include "containment/pty_launch.h"
#include "containment/pty_stamp.h"
#include "platform/fs.h"
#include "server/output.h"

#include <unistd.h>

namespace server {

using proto::ServerFrame;
using proto::SpawnFailureCode;

namespace {

constexpr std::string_view kWhyMissedResult =
    "missed an ordered result its announcement queue had no room for";

std::atomic<int> g_failing_launch_check{0};

SpawnFailure failure(SpawnFailureCode code, std::string message) {
    return SpawnFailure{code, std::move(message)};
}

// A launch check failed after the launcher was released and stamped: the
// stamp must not go on describing a live agent. Once the runtime has
// stopped, it gets the exit the runtime saw, or goes when none is known.
void settle_stamp_of_abandoned_launch(const std::string &log_dir, const std::string &socket_path,
                                      const std::optional<std::pair<std::string, int32_t>> &proof,
                                      const std::optional<pty::PtyExit> &exit) {
    if (proof && exit) {
        const proto::ProcessIdentity agent{static_cast<uint32_t>(proof->second), proof->first};
        if (containment::write_pty_stamp(log_dir, socket_path, agent, exit)) return;
    }
    std::scoped_lock lock(child::STAMP_WRITES);
    ::unlink(platform::fs::join_path(log_dir, child::kStampFileName).c_str());
}

} // namespace

void fail_launch_check_for_tests(int check) { g_failing_launch_check.store(check); }

// ---- the output sink -----------------------------------------------------

void offer_pty_output(State &s, const pty::PtyOutput &chunk) {
    s.pty_output_hwm = std::max(s.pty_output_hwm, chunk.seq);
    if (s.detached) s.detached->touch();
    if (!s.pty_spawn_announced) return;
    // A reattach replay's copy holds every chunk through its mark; while it
    // has not taken the copy the mark is 0 and every chunk joins its
    // buffer, where the copy's coverage is dropped again.
    const bool replaying = s.replay && s.replay->pty_replay;
    if (replaying ? chunk.seq <= s.replay->pty_barrier : !s.pty_live) return;
    if (!s.replay && !s.resync && !s.owner_sender) return;
    const uint64_t cost = base64::encoded_len(chunk.bytes.size());
    if (s.owner_credit) {
        switch (s.owner_credit->admit(cost)) {
        case output_credit::Admission::Admitted:
            break;
        case output_credit::Admission::FellBehind:
            if (s.replay)
                s.replay->missed = true;
            else if (!s.resync)
                queue_resync(s);
            else
                s.resync->behind_again = true;
            return;
        case output_credit::Admission::AlreadyBehind:
            return;
        }
    }
    ServerFrame frame{ServerFrame::PtyOutput{proto::PtyOutputFrame{chunk.seq, {}}}};
    base64::encode_into(
        std::get<ServerFrame::PtyOutput>(frame.value).output.b64,
        std::span(reinterpret_cast<const uint8_t *>(chunk.bytes.data()), chunk.bytes.size()));
    if (!hand_to_client(s, std::move(frame), true)) {
        if (s.owner_credit) s.owner_credit->discarded(cost);
        return;
    }
    // A batch of about one socket write: the writer then puts it out in one
    // system call, and the client reads it in one wake-up.
    if (s.pty_output_unwoken * base64::encoded_len(pty::kReadBufferBytes) >= kWriteChunkBytes)
        wake_owner_writer(s);
}

void flush_pty_output(State &s) { wake_owner_writer(s); }

// ---- the exit sink ---------------------------------------------------------

FinalScreenFrames final_frames_of(pty::FinalScreen final_screen) {
    FinalScreenFrames out;
    if (auto &screen = final_screen.screen) {
        const uint64_t n = uint64_t{screen->repaint.size()} + screen->continuation.size();
        if (n <= kMaxRawScreenBytes) {
            out.screen = proto::PtyScreenFrame{screen->through,
                                               screen->since,
                                               screen->cols,
                                               screen->rows,
                                               screen->alternate,
                                               base64::encode(screen->repaint),
                                               base64::encode(screen->continuation)};
        } else {
            diag::line("dorvane: final screen left out: " + std::to_string(n) +
                       " bytes is over the frame's limit\n");
        }
    }
    if (auto &text = final_screen.text)
        out.text =
            proto::PtyTextFrame{text->through,   text->since,     text->cols,           text->rows,
                                text->alternate, text->truncated, std::move(text->text)};
    if (auto &lines = final_screen.lines) {
        proto::PtyLinesFrame frame{lines->through,
                                   lines->since,
                                   lines->cols,
                                   lines->rows,
                                   lines->alternate,
                                   lines->epoch,
                                   lines->first,
                                   lines->from,
                                   lines->end,
                                   lines->mutable_from,
                                   lines->open,
                                   lines->truncated,
                                   std::move(lines->lines)};
        // Measured once by encoding; the encodings are not kept.
        std::string scratch;
        scratch.reserve(128);
        uint64_t sum = 0;
        auto measure = [&](const auto &frame_or_none) {
            scratch.clear();
            if (frame_or_none)
                proto::encode(scratch, *frame_or_none);
            else
                scratch = "null";
            sum += scratch.size();
        };
        measure(out.screen);
        measure(out.text);
        measure(std::optional<proto::PtyLinesFrame>(frame));
        if (sum >= kMaxEncodedScreenFrames)
            diag::line("dorvane: final lines left out: " + std::to_string(sum) +
                       " bytes is over the frame's limit\n");
        else
            out.lines = std::move(frame);
    }
    return out;
}

namespace {

// "pty_exit" to an owner that is due it, with the final frames it asked
// for (state lock held); the credit the exit frame was charged to before.
std::shared_ptr<output_credit::OutputCredit>
hand_exit_to_owner(State &s, const pty::PtyExit &exit,
                   const std::shared_ptr<const FinalScreenFrames> &frames) {
    proto::PtyExitFrame frame{exit.code, exit.signal, {}, {}, {}};
    if (frames && s.pty_attach_choices && s.pty_attach_choices->exit_screen) {
        frame.screen = frames->screen;
        frame.text = frames->text;
        frame.lines = frames->lines;
    }
    const bool replaying = s.replay && s.replay->pty_replay;
    const bool due = replaying ? !s.replay->exit_covered : (s.pty_live && !s.exit_delivered);
    if (due) push_live(s, ServerFrame{ServerFrame::PtyExit{std::move(frame)}});
    return std::exchange(s.exit_frame_credit, due ? s.owner_credit : nullptr);
}

} // namespace

std::shared_ptr<output_credit::OutputCredit> announce_pty_spawn(State &s) {
    s.pty_spawn_announced = true;
    auto held = std::exchange(s.pty_unannounced_exit, std::nullopt);
    if (!held) return nullptr;
    return hand_exit_to_owner(s, held->exit, held->frames);
}

void queue_pty_spawned(const StateRef &state, OutboundSender &reply, ServerFrame spawned) {
    Outbound item{Outbound::Frame{std::move(spawned)}};
    std::shared_ptr<output_credit::OutputCredit> released; // let go after the lock
    {
        // Queued and announced in one hold of the state lock: a client that
        // has read "spawned" and attaches at once finds its agent's output
        // and exit routed to it. A reply route that is gone drops the reply;
        // the agent runs on.
        std::scoped_lock lock(state->mutex);
        if (reply.try_send(std::move(item)) != queue::SendStatus::Full) {
            released = announce_pty_spawn(state->state);
            return;
        }
    }
    // No room: waiting for it under the state lock could wait on a writer
    // that needs the lock. An exit seen meanwhile is held for the
    // announcement.
    (void)reply.send(std::move(item));
    std::scoped_lock lock(state->mutex);
    released = announce_pty_spawn(state->state);
}

pty::PtyExitSink pty_exit_sink(std::shared_ptr<PtyAgentCell> cell,
                               std::shared_ptr<FinalFramesSlot> slot,
                               std::weak_ptr<SharedState> state) {
    pty::PtyExitSink sink;
    sink.final_screen = [cell, slot](pty::FinalScreen final_screen) {
        if (const int32_t pid = cell->pid.load(std::memory_order_acquire); pid != 0)
            containment::clear_owned_agent(pid);
        host_scope::stop_registered_no_block_and_collect();
        auto frames =
            std::make_shared<const FinalScreenFrames>(final_frames_of(std::move(final_screen)));
        std::shared_ptr<const FinalScreenFrames> previous;
        {
            std::scoped_lock lock(slot->mutex);
            previous = std::exchange(slot->frames, std::move(frames));
        }
    };
    sink.exited = [cell, slot, state = std::move(state)](pty::PtyExit exit) {
        const int32_t pid = cell->pid.load(std::memory_order_acquire);
        if (pid != 0) containment::clear_owned_agent(pid);
        std::shared_ptr<const FinalScreenFrames> frames;
        {
            std::scoped_lock lock(slot->mutex);
            frames = slot->frames;
        }
        std::shared_ptr<output_credit::OutputCredit> previous_credit;
        if (auto shared = state.lock()) {
            auto lock = lock_state_until(*shared, Clock::now() + kExitStateBudget);
            if (!lock) {
                diag::line("dorvane: dorvane state was unavailable when the terminal exited\n");
            } else {
                State &s = shared->state;
                if (s.pty_spawn_announced) {
                    previous_credit = hand_exit_to_owner(s, exit, frames);
                } else {
                    // Held until "spawned" is queued: the announcement hands
                    // it to an owner attached by then.
                    s.pty_unannounced_exit = UnannouncedPtyExit{exit, std::move(frames)};
                }
            }
        }
        // Written whether or not the state could be had: the stamp must not
        // go on describing a live agent. Nothing is known of an agent whose
        // launch was never checked; the spawn writes its stamp itself.
        if (pid != 0) {
            const proto::ProcessIdentity agent{static_cast<uint32_t>(pid), cell->start_identity};
            (void)containment::write_pty_stamp(cell->log_dir, cell->socket_path, agent, exit);
        }
    };
    return sink;
}

// ---- ordered results -------------------------------------------------------

void announce_ordered_results(pty::OrderedPtyAnnouncements announcements,
                              std::weak_ptr<SharedState> state) {
    for (;;) {
        auto result = announcements.recv();
        if (!result) return;
        const bool overflow = announcements.take_overflow();
        auto shared = state.lock();
        if (!shared) continue;
        // Not before the action's immediate answer is queued.
        { std::scoped_lock answered(shared->ordered_answers); }
        std::scoped_lock lock(shared->mutex);
        State &s = shared->state;
        // An owner that never sent an ordered action does not expect its
        // results, and a lost one is nothing it could have missed.
        if (!s.ordered_results) continue;
        const bool replaying = s.replay && s.replay->pty_replay;
        if (s.pty_spawn_announced && (replaying || s.pty_live)) {
            const auto fields = pty::frame_fields(*result);
            push_live(s, ServerFrame{ServerFrame::PtyActionResult{
                             std::move(result->producer), result->seq, fields.status, fields.code,
                             fields.expected_seq, fields.server_order, fields.input_bytes}});
        }
        if (overflow && (s.owner_sender || s.replay)) drop_live_client(s, kWhyMissedResult);
    }
}

// ---- the spawn -------------------------------------------------------------

std::variant<proto::ProcessIdentity, SpawnFailure> spawn_pty(const proto::SpawnSpec &spec,
                                                             const StateRef &state) {
    if (spec.argv.empty())
        return failure(SpawnFailureCode::InvalidSpec, std::string(kPtyEmptyArgv));
    if (spec.windows_shell)
        return failure(SpawnFailureCode::InvalidSpec, std::string(kPtyWindowsShell));
    const uint16_t cols = spec.cols.value_or(80);
    const uint16_t rows = spec.rows.value_or(24);
    if (cols == 0 || rows == 0)
        return failure(SpawnFailureCode::InvalidSpec, std::string(kPtyZeroSize));
    if (spec.host_scope) return failure(SpawnFailureCode::InvalidSpec, std::string(kPtyHostScope));

    auto cell = std::make_shared<PtyAgentCell>();
    bool hangup_on_stop = false;
    std::shared_ptr<FinalFramesSlot> slot;
    {
        std::scoped_lock lock(state->mutex);
        State &s = state->state;
        s.host_scope.reset();
        cell->log_dir = s.log_dir;
        cell->socket_path = s.socket_path;
        hangup_on_stop = s.hangup_on_stop;
        slot = s.final_frames;
    }
    host_scope::register_scope(std::nullopt);
    diag::startup_trace("pty-spawn-request");

    auto parts = containment::pty_containment(cell->log_dir, cell->socket_path);
    if (!parts) return failure(SpawnFailureCode::Containment, parts.error().text());
    const auto proof = parts->proof;

    std::weak_ptr<SharedState> weak = state;
    pty::OutputSink sink(
        [weak](const pty::PtyOutput &chunk) -> error::Status {
            if (auto shared = weak.lock()) {
                std::scoped_lock lock(shared->mutex);
                offer_pty_output(shared->state, chunk);
            }
            return {};
        },
        [weak] {
            if (auto shared = weak.lock()) {
                std::scoped_lock lock(shared->mutex);
                flush_pty_output(shared->state);
            }
        });
    auto exit_sink = pty_exit_sink(cell, slot, weak);

    auto channel = pty::ordered_pty_announcements();
    {
        auto announcer =
            thread::spawn(std::string(kPtyResultsThreadName),
                          [announcements = std::move(channel.announcements), weak]() mutable {
                              announce_ordered_results(std::move(announcements), weak);
                          });
        if (!announcer) return failure(SpawnFailureCode::Spawn, announcer.error().text());
        // It ends by itself once the runtime's announcer end is gone.
        announcer->detach();
    }

    pty::PtySpawnSpec run;
    run.argv = spec.argv;
    run.env = spec.env;
    run.cwd = spec.cwd;
    run.containment = std::move(parts->containment);
    run.size = pty::PtySize{rows, cols, 0, 0};
    run.hangup_on_stop = hangup_on_stop;
    auto started = pty::PtyRuntime::start(std::move(run), std::move(sink), std::move(exit_sink),
                                          std::move(channel.announcer));
    if (!started) {
        host_scope::stop_abandoned(std::nullopt, kAbandonedTerminal);
        return failure(SpawnFailureCode::Spawn, started.error().text());
    }
    std::unique_ptr<pty::PtyRuntime> runtime = std::move(*started);

    auto adopted = proof->identity();
    std::optional<SpawnFailure> check;
    const int failing = g_failing_launch_check.load();
    if (!adopted || failing == 1) {
        check = failure(SpawnFailureCode::Identity, std::string(kPtyNoIdentity));
    } else if (const auto size = runtime->geometry();
               size.cols != cols || size.rows != rows || failing == 2) {
        check = failure(SpawnFailureCode::Spawn, std::string(kPtyGeometryLost));
    } else if (adopted->second != runtime->agent_pid() || failing == 3) {
        check = failure(SpawnFailureCode::Identity, std::string(kPtyPidMismatch));
    }
    if (check) {
        (void)runtime->stop();
        host_scope::stop_abandoned(std::nullopt, kAbandonedTerminal);
        settle_stamp_of_abandoned_launch(cell->log_dir, cell->socket_path,
                                         failing == 1 ? std::nullopt : adopted,
                                         runtime->exit_status());
        return *check;
    }

    diag::startup_trace("pty-spawned");
    const int32_t pid = adopted->second;
    cell->start_identity = adopted->first;
    cell->pid.store(pid, std::memory_order_release);
    containment::register_owned_agent(pid, adopted->first);

    const proto::ProcessIdentity identity{static_cast<uint32_t>(pid), adopted->first};
    auto retained = std::make_shared<pty::RetainedOutput>(runtime->retained());
    std::shared_ptr<pty::PtyController> controller = runtime->controller();
    auto locked = std::make_shared<pty::LockedPty>();
    locked->runtime = std::move(runtime);
    {
        std::scoped_lock lock(state->mutex);
        State &s = state->state;
        s.pty_identity = identity;
        s.pty_runtime = locked;
        s.pty_retained = std::move(retained);
        s.pty_controller = std::move(controller);
    }
    {
        // An exit seen before the cell held the pid was stamped by nobody.
        std::scoped_lock lock(locked->mutex);
        auto *rt = static_cast<pty::PtyRuntime *>(locked->runtime.get());
        if (auto exit = rt->exit_status()) {
            containment::clear_owned_agent(pid);
            (void)containment::write_pty_stamp(cell->log_dir, cell->socket_path, identity, exit);
        }
    }
    return identity;
}

// ---- plain actions -----------------------------------------------------------

std::optional<uint64_t> apply_pty_action(const StateRef &state, const PtyPlainAction &action) {
    std::shared_ptr<pty::LockedPty> locked;
    {
        std::scoped_lock lock(state->mutex);
        locked = state->state.pty_runtime;
    }
    if (!locked) {
        diag::line("dorvane: dropping a terminal action with no terminal\n");
        return std::nullopt;
    }
    error::Result<pty::PendingPtyAction> pending = error::other("");
    {
        std::scoped_lock lock(locked->mutex);
        auto *rt = dynamic_cast<pty::PtyRuntime *>(locked->runtime.get());
        if (!rt) {
            diag::line("dorvane: dropping a terminal action with no terminal\n");
            return std::nullopt;
        }
        if (const auto *bytes = std::get_if<std::string>(&action)) {
            pending = rt->submit_input(*bytes);
        } else {
            const auto &r = std::get<PtyResizeAction>(action);
            pending = rt->submit_resize(pty::PtySize{r.rows, r.cols, 0, 0});
        }
    }
    error::Result<uint64_t> applied =
        pending ? pending->wait(kPtyActionBudget) : error::Result<uint64_t>(pending.error());
    if (!applied) {
        diag::line("dorvane: terminal action was not applied: " + applied.error().text() + "\n");
        return std::nullopt;
    }
    return *applied;
}

void continue_pty(const StateRef &state) {
    std::shared_ptr<pty::LockedPty> locked;
    {
        std::scoped_lock lock(state->mutex);
        locked = state->state.pty_runtime;
    }
    if (!locked) return;
    std::scoped_lock lock(locked->mutex);
    if (locked->runtime) locked->runtime->continue_agent();
}

} // namespace server
