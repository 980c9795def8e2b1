/*
 * Answers a connection's screen, text and line reads from the screen model, and registers or
 * cancels its line waits. A read passes start's checks, claims a busy flag and moves to its own
 * thread, where run_read obtains a model and hands it to the serving function for that kind of
 * request. That function turns the answer or error into one frame, which goes out through reply.
 * Waits use no thread here: request_wait marks the id pending before asking the model, and whoever
 * then takes the id owes the client its answer. The flags, the route and the waits are shared
 * handles or copies, because a read can outlive the LiveScreenReads that started it.
 */
#include "server/live_reads.h"

#include "base/base64.h"
#include "base/diag.h"
#include "base/panic.h"
#include "base/thread.h"

#include <chrono>
#include <string>

namespace server {

using proto::ScreenReadDecline;
using proto::ServerFrame;
using screen_model::Outcome;
using screen_model::SnapshotError;

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so the difference cannot be negative and the cast to unsigned cannot wrap.
uint64_t micros_since(Clock::time_point started) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
}

// Stale and TimedOut are decided by the kind alone. The mid-sequence mark is consulted just for
// Failed, which is why that case breaks out of the switch instead of returning.
ScreenReadDecline decline_of(const SnapshotError &e) {
    switch (e.kind()) {
    case SnapshotError::Kind::Stale:
        return ScreenReadDecline::Stale;
    case SnapshotError::Kind::TimedOut:
        return ScreenReadDecline::TimedOut;
    case SnapshotError::Kind::Failed:
        break;
    }
    return e.is_mid_sequence() ? ScreenReadDecline::MidSequence : ScreenReadDecline::Failed;
}

// True for exactly the errors decline_of turns into MidSequence, so the retry loop and the word
// sent to the client agree on what counts as one.
bool is_mid_sequence(const SnapshotError &e) {
    return e.kind() == SnapshotError::Kind::Failed && e.is_mid_sequence();
}

// The reply declining `request` with `word`.
ServerFrame read_declined(const ReadRequest &request, uint64_t id, ScreenReadDecline word) {
    // Text and lines reads share one result frame, so two forms cover the three kinds of request.
    if (std::holds_alternative<ScreenRead>(request))
        return ServerFrame{ServerFrame::PtyScreenResult{id, std::nullopt, word}};
    return ServerFrame{ServerFrame::PtyTextResult{id, std::nullopt, std::nullopt, word}};
}

// Releases the flag, then replies: the flag is free before the client can
// see the reply. A writer that has gone drops the reply.
void reply(ReplyRoute &route, const BusyFlag &busy, ServerFrame frame) {
    // The release store pairs with the acquiring exchange in start, so the next read to claim the
    // flag sees this one's work as finished.
    busy->store(false, std::memory_order_release);
    (void)route.send(std::move(frame));
}

// With what "screen", id 7 and us 1200 the line reads "dorvane: live screen 7 declined: <reason>
// in 1200 us".
void declined_line(std::string_view what, uint64_t id, std::string_view reason, uint64_t us) {
    std::string line = "dorvane: live ";
    line += what;
    line += ' ';
    line += std::to_string(id);
    line += " declined: ";
    line += reason;
    line += " in ";
    line += std::to_string(us);
    line += " us\n";
    diag::line(line);
}

// The body of a read thread.
void run_read(std::shared_ptr<pty::LockedPty> runtime, const ReadRequest &request, uint64_t id,
              ReplyRoute route, const BusyFlag &busy) {
    // Optional so that the source can be taken inside the locked block and used after the lock is
    // released.
    std::optional<pty::ScreenSource> source;
    {
        std::scoped_lock lock(runtime->mutex);
        if (runtime->runtime) source = runtime->runtime->screen_source();
    }
    // Drops this thread's reference before the model is asked, so a slow answer does not keep the
    // runtime alive.
    runtime.reset();
    // start checked just the outer pointer; the runtime inside it can still be absent, and that is
    // found out here under its lock.
    if (!source) {
        reply(route, busy, read_declined(request, id, ScreenReadDecline::Unavailable));
        return;
    }
    screen_model::ScreenModel model = source->model_for_read();
    source.reset();
    if (std::holds_alternative<ScreenRead>(request)) {
        serve_live_screen(id, std::move(model), std::move(route), busy);
    } else if (const auto *text = std::get_if<TextRead>(&request)) {
        serve_live_text(id, std::move(model), text->rows, std::move(route), busy);
    } else {
        // The two other alternatives are ruled out above, so this get cannot throw.
        const auto &lines = std::get<LinesRead>(request);
        serve_live_lines(id, std::move(model), lines.rows, lines.after, std::move(route), busy);
    }
}

} // namespace

ReadRequest text_request(const proto::ClientFrame::PtyText &frame) {
    // A cursor alone is enough: indexed false with after set still gives a LinesRead, and a
    // TextRead results when both are unset.
    if (frame.indexed || frame.after) return LinesRead{frame.rows, frame.after};
    return TextRead{frame.rows};
}

// Both the ask and the finish step can fail, and either error passes through the same retry test.
// The elapsed time in the log covers all the asks, the pauses and the encoding, but not the
// sending.
void serve_live_screen(uint64_t id, screen_model::ScreenModel model, ReplyRoute route,
                       const BusyFlag &busy) {
    const auto started = Clock::now();
    // A starting value that the first pass of the loop replaces before anything reads it.
    Outcome<screen_model::snapshot::Formatted> formatted{SnapshotError::timed_out()};
    for (int asks = 1;; ++asks) {
        auto capture = model.ask(screen_model::AskKind::Snapshot, false, kReadBudget);
        if (!capture) {
            formatted = capture.error();
        } else if (auto *snap = std::get_if<screen_model::snapshot::ScreenSnapshot>(&*capture)) {
            formatted = model.finish(std::move(*snap));
        } else {
            panic::panic("the screen model answered a screen request with text");
        }
        // A mid-sequence failure is the one error worth another ask; a stale or timed-out model
        // ends the loop at once. Five asks leave four pauses, 8 ms in all, but each ask has its
        // own one-second budget, so a slow model can hold this thread for close to five seconds.
        if (formatted || !is_mid_sequence(formatted.error()) || asks >= kMaxScreenAsks) break;
        std::this_thread::sleep_for(kMidSequencePause);
    }

    ServerFrame::PtyScreenResult result{id, std::nullopt, std::nullopt};
    std::string reason;
    if (formatted) {
        // The limit counts raw bytes before encoding. A screen of exactly 8,388,608 bytes passes
        // and grows to about 11.2 million base64 characters, since every 3 bytes become 4.
        const uint64_t n = formatted->repaint.size() + formatted->continuation.size();
        if (n > kMaxScreenReplyBytes) {
            result.declined = ScreenReadDecline::TooLarge;
            reason = std::to_string(n) + " bytes is over the frame's limit";
        } else {
            // Encoded only now: an oversized screen never costs its base64.
            proto::PtyScreenFrame screen;
            screen.through_seq = formatted->through;
            screen.since_seq = formatted->since;
            screen.cols = formatted->cols;
            screen.rows = formatted->rows;
            screen.alternate = formatted->alternate;
            screen.b64 = base64::encode(formatted->repaint);
            screen.continuation_b64 = base64::encode(formatted->continuation);
            result.screen = std::move(screen);
        }
    } else {
        result.declined = decline_of(formatted.error());
        reason = formatted.error().text();
    }
    const uint64_t us = micros_since(started);
    // Composed before the reply because the result is moved into the frame. It stays empty for a
    // declined read, and that emptiness selects the log line afterwards.
    std::string line;
    if (result.screen) {
        line = "dorvane: live screen " + std::to_string(id) + " through output " +
               std::to_string(result.screen->through_seq) + " (" +
               std::to_string(result.screen->b64.size()) + " base64 bytes) in " +
               std::to_string(us) + " us\n";
    }
    reply(route, busy, ServerFrame{std::move(result)});
    if (line.empty())
        declined_line("screen", id, reason, us);
    else
        diag::line(line);
}

// Asks once, with no retry: a mid-sequence error here is declined straight away. The row count is
// not part of the ask; it is applied when the captured text is formatted.
void serve_live_text(uint64_t id, screen_model::ScreenModel model, uint32_t rows, ReplyRoute route,
                     const BusyFlag &busy) {
    const auto started = Clock::now();
    auto capture = model.ask(screen_model::AskKind::Text, false, kReadBudget);
    ServerFrame::PtyTextResult result{id, std::nullopt, std::nullopt, std::nullopt};
    std::string reason;
    if (!capture) {
        result.declined = decline_of(capture.error());
        reason = capture.error().text();
    } else if (auto *text = std::get_if<screen_model::text::ScreenText>(&*capture)) {
        auto done = screen_model::text::FormattedText::finish(std::move(*text), rows);
        result.text =
            proto::PtyTextFrame{done.through,   done.since,     done.cols,           done.rows,
                                done.alternate, done.truncated, std::move(done.text)};
    } else {
        panic::panic("the screen model answered a text request with a screen");
    }
    const uint64_t us = micros_since(started);
    std::string line;
    if (result.text) {
        line = "dorvane: live text " + std::to_string(id) + " through output " +
               std::to_string(result.text->through_seq) + " (" +
               std::to_string(result.text->text.size()) + " bytes) in " + std::to_string(us) +
               " us\n";
    }
    reply(route, busy, ServerFrame{std::move(result)});
    if (line.empty())
        declined_line("text", id, reason, us);
    else
        diag::line(line);
}

// Unlike a text read, the row count and the cursor go to the model itself, and its answer fills
// the frame with no formatting step between.
void serve_live_lines(uint64_t id, screen_model::ScreenModel model, uint32_t rows,
                      std::optional<proto::LineCursorFrame> after, ReplyRoute route,
                      const BusyFlag &busy) {
    const auto started = Clock::now();
    auto answer = model.lines(rows, after, kReadBudget);
    ServerFrame::PtyTextResult result{id, std::nullopt, std::nullopt, std::nullopt};
    std::string line;
    std::string reason;
    if (answer) {
        screen_model::ScreenLines &l = *answer;
        // Built while the lines are still here, since the frame below takes them by move. Twenty
        // lines from index 140 of epoch 3 end in "20 from 3:140"; the time is appended after the
        // reply.
        line = "dorvane: live lines " + std::to_string(id) + " through output " +
               std::to_string(l.through) + ": " + std::to_string(l.lines.size()) + " from " +
               std::to_string(l.epoch) + ":" + std::to_string(l.from);
        // The values are positional and many are plain numbers, so a change in the frame's field
        // order could swap them without a compile error.
        result.lines = proto::PtyLinesFrame{
            l.through, l.since, l.cols,         l.rows, l.alternate, l.epoch,           l.first,
            l.from,    l.end,   l.mutable_from, l.open, l.truncated, std::move(l.lines)};
    } else {
        result.declined = decline_of(answer.error());
        reason = answer.error().text();
    }
    const uint64_t us = micros_since(started);
    reply(route, busy, ServerFrame{std::move(result)});
    if (line.empty())
        declined_line("lines", id, reason, us);
    else
        diag::line(line + " in " + std::to_string(us) + " us\n");
}

// Members initialise in declaration order, so state_ copies the handle before route_ moves from
// it; declaring route_ first would leave state_ null. The waits start closed rather than null,
// which lets settle, went_live and cancel_wait use them without a check.
LiveScreenReads::LiveScreenReads(StateRef state,
                                 std::shared_ptr<output_credit::OutputCredit> credit,
                                 OutboundSender sender)
    : state_(state), route_(std::move(state), std::move(credit), std::move(sender)),
      screen_busy_(std::make_shared<std::atomic<bool>>(false)),
      text_busy_(std::make_shared<std::atomic<bool>>(false)), waits_(ConnectionWaits::closed()) {}

// Destroying a std::thread that is still joinable terminates the process, so threads not yet
// joined are detached before the vector goes.
LiveScreenReads::~LiveScreenReads() {
    waits_->close();
    // A read in flight holds only shared handles and ends within its
    // budgets; its reply finds the writer gone and is dropped.
    for (auto &t : threads_)
        if (t.thread.joinable()) t.thread.detach();
}

// Blocks until the running reads have ended, which can take their whole budgets. In return, no
// reply of an earlier attach can arrive after this one has begun.
void LiveScreenReads::settle() {
    live_ = false;
    waits_->close();
    for (auto &t : threads_)
        if (t.thread.joinable()) t.thread.join();
    threads_.clear();
}

void LiveScreenReads::went_live() {
    // The model may still hold the old waits through an earlier request, so they are closed before
    // being replaced; ids of the new attach are tracked in a separate object.
    waits_->close();
    waits_ = std::make_shared<ConnectionWaits>(route_);
    live_ = true;
}

// Returns a shared copy, so the state lock is already released when the caller takes the runtime's
// own lock.
std::shared_ptr<pty::LockedPty> LiveScreenReads::runtime() const {
    std::scoped_lock lock(state_->mutex);
    return state_->state.pty_runtime;
}

// Runs at each start, so a finished thread stays in the vector until the next read, settle or
// destruction. As the busy flag is freed before done is set, the vector can briefly hold more than
// one thread of a kind.
void LiveScreenReads::drop_finished() {
    std::erase_if(threads_, [](ReadThread &t) {
        if (!t.done->load(std::memory_order_acquire)) return false;
        // Its body has returned: the join is immediate.
        if (t.thread.joinable()) t.thread.join();
        return true;
    });
}

// A refusal is sent from the calling thread and its send status returned. Once a thread is running
// the result is an empty status, and a later send failure is not reported here.
error::Status LiveScreenReads::start(const ReadRequest &request, uint64_t id) {
    drop_finished();
    ReplyRoute route = route_;
    if (!live_) return route.send(read_declined(request, id, ScreenReadDecline::NotLive));
    std::shared_ptr<pty::LockedPty> rt = runtime();
    if (!rt) return route.send(read_declined(request, id, ScreenReadDecline::Unavailable));
    const bool screen = std::holds_alternative<ScreenRead>(request);
    // Text and lines reads share a flag, so one declines the other as busy, while a screen read
    // may run beside either.
    const BusyFlag &flag = screen ? screen_busy_ : text_busy_;
    bool expected = false;
    // Test and claim are one atomic step. From here the flag must be released on both outcomes: by
    // the read thread's reply, or below when no thread starts.
    if (!flag->compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return route.send(read_declined(request, id, ScreenReadDecline::Busy));
    // Separate from the busy flag, which is cleared while the thread still has its reply to send
    // and so cannot promise a quick join.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto th = thread::spawn(std::string(screen ? kScreenReadThreadName : kTextReadThreadName),
                            [rt, request, id, route, flag, done]() mutable {
                                run_read(std::move(rt), request, id, std::move(route), flag);
                                done->store(true, std::memory_order_release);
                            });
    if (!th) {
        diag::line("dorvane: live read " + std::to_string(id) +
                   " declined: no thread: " + th.error().text() + "\n");
        // No read thread exists to clear the flag, and leaving it set would decline later reads of
        // this kind as busy. It is cleared before the reply, in the same order as in reply.
        flag->store(false, std::memory_order_release);
        return route.send(read_declined(request, id, ScreenReadDecline::Failed));
    }
    threads_.push_back(ReadThread{std::move(*th), std::move(done)});
    return {};
}

error::Status LiveScreenReads::request_wait(uint64_t id, std::optional<proto::LineCursorFrame> from,
                                            std::string_view needle) {
    // A request out of bounds gets no declining frame: the error goes back to the caller, before
    // the live check and before the id is registered.
    if (id == 0 || needle.empty() || needle.size() > kMaxNeedleBytes)
        return error::invalid_data(std::string(kBadWait));
    ReplyRoute route = route_;
    if (!live_) return route.send(wait_declined(id, proto::WaitDecline::NotLive));
    std::shared_ptr<pty::LockedPty> rt = runtime();
    if (!rt) return route.send(wait_declined(id, proto::WaitDecline::Unavailable));
    // The same object serves the add, the request given to the model and the later takes, so the
    // id is looked up where it was registered.
    std::shared_ptr<ConnectionWaits> waits = waits_;
    if (waits->add(id) == ConnectionWaits::Admission::Busy)
        return route.send(wait_declined(id, proto::WaitDecline::Busy));

    std::optional<pty::ScreenSource> source;
    {
        std::scoped_lock lock(rt->mutex);
        if (rt->runtime) source = rt->runtime->screen_source();
    }
    rt.reset();
    if (!source) {
        // Taking the id claims the right to answer. If it is already gone, the wait was settled
        // elsewhere and a second reply must not follow.
        if (waits->take(id)) return route.send(wait_declined(id, proto::WaitDecline::Unavailable));
        return {};
    }
    screen_model::ScreenModel model = source->model_for_read();
    source.reset();
    // The model may answer from its own thread before `wait` returns; the
    // id is pending already, so that answer is the wait's one reply.
    const auto admission =
        model.wait(screen_model::lines::WaitRequest{from, std::string(needle), waits, id});
    proto::WaitDecline word;
    switch (admission.kind) {
    case screen_model::WaitAdmission::Kind::Queued:
        // The wait stays pending, and its answer comes later through the waits object handed to
        // the model.
        return {};
    case screen_model::WaitAdmission::Kind::QueueFull:
        word = proto::WaitDecline::Busy;
        break;
    case screen_model::WaitAdmission::Kind::Stale:
    // Sharing a branch with Stale gives word a value for every admission kind, including one added
    // later.
    default:
        word = proto::WaitDecline::Stale;
        break;
    }
    // The model refused the wait, but the id may have been taken meanwhile; the decline is sent
    // just when this call removes it.
    if (!waits->take(id)) return {};
    return route.send(wait_declined(id, word));
}

error::Status LiveScreenReads::cancel_wait(uint64_t id) {
    // An id that was answered already or was never registered is ignored without an error, so a
    // cancel that crosses the answer on its way adds no second reply.
    if (!waits_->take(id)) return {};
    ReplyRoute route = route_;
    return route.send(wait_declined(id, proto::WaitDecline::Cancelled));
}

} // namespace server
