#include "screen_model/live_model.h"

#include "base/diag.h"
#include "base/thread.h"
#include "screen_model/capture.h"
#include "screen_model/lines.h"
#include "screen_model/terminal.h"

#include <rezeded.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <numeric>
#include <thread>
#include <type_traits>
#include <utility>

namespace screen_model {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

void log_code(std::string_view prefix, int32_t code) {
    diag::line(std::string(prefix) + std::to_string(code) + "\n");
}

} // namespace

std::chrono::seconds backoff(uint32_t count) {
    if (count < 6) return std::chrono::seconds(uint64_t{1} << count);
    return kMaxBackoff;
}

// ---- Shared ----

Shared::Shared(uint32_t geometry, std::function<Clock::time_point()> clock)
    : geometry(geometry), clock_(std::move(clock)) {}

Recovery Shared::recovery() const {
    std::scoped_lock lock(recovery_mutex_);
    return recovery_;
}

void Shared::mark_stale(StaleReason reason) {
    uint8_t live = 0;
    if (!state.compare_exchange_strong(live, static_cast<uint8_t>(reason))) return;
    diag::line(std::string(kStalePrefix) + std::string(stale_reason_text(reason)) + "\n");
    const auto now_at = now();
    {
        std::scoped_lock lock(recovery_mutex_);
        Recovery &r = recovery_;
        if (r.last_rebuild && now_at - *r.last_rebuild < kRepeatWindow) {
            if (r.consecutive_stale != std::numeric_limits<uint32_t>::max()) ++r.consecutive_stale;
        } else {
            r.consecutive_stale = 0;
        }
        r.stale_at = now_at;
        r.last_output_while_stale.reset();
    }
    notify_idle();
    {
        // Under the mutex: a feeder between its stale check and its wait
        // holds it, so it either sees the state or gets this notification.
        std::scoped_lock lock(feeder.mutex);
        feeder.cv.notify_all();
    }
    {
        std::scoped_lock lock(senders.mutex);
        senders.cv.notify_all();
    }
}

void Shared::notify_idle() {
    std::scoped_lock lock(idle.mutex);
    idle.cv.notify_all();
}

void Shared::wake_feeder() {
    // The feeder sets its flag before it re-checks the counters under the
    // mutex; the counters were changed before this load, so either it saw
    // the room or the flag is seen here and the notification waits for it
    // to be inside its wait.
    if (feeder_waiting.load() == 0) return;
    std::scoped_lock lock(feeder.mutex);
    feeder.cv.notify_all();
}

void Shared::notify_senders() {
    if (waiting_senders.load() == 0) return;
    std::scoped_lock lock(senders.mutex);
    senders.cv.notify_all();
}

void Shared::message_done() {
    if (queued_messages.fetch_sub(1) == 1) notify_idle();
}

void Shared::output_done(uint64_t bytes) {
    queued_bytes.fetch_sub(bytes);
    queued_outputs.fetch_sub(1);
    message_done();
    wake_feeder();
}

void Shared::keep_spare(std::string bytes) {
    // Chunks of a few bytes are not worth keeping: a copy into them would
    // allocate anyway.
    if (bytes.capacity() < 4'096) return;
    bytes.clear();
    std::scoped_lock lock(spare_mutex_);
    if (spares_.size() < kSpareBuffers) spares_.push_back(std::move(bytes));
}

std::string Shared::take_spare() {
    std::scoped_lock lock(spare_mutex_);
    if (spares_.empty()) return {};
    std::string out = std::move(spares_.back());
    spares_.pop_back();
    return out;
}

bool Shared::admits(uint64_t len) const {
    return saturating_add(queued_bytes.load(), len) <= kMaxQueuedBytes &&
           queued_outputs.load() < kMaxQueuedOutputs;
}

// ---- the producer side ----

void LiveModel::offer(uint64_t seq, std::string bytes) {
    queue_output(seq, std::move(bytes), false);
}

void LiveModel::offer_batched(uint64_t seq, std::string bytes) {
    queue_output(seq, std::move(bytes), true);
}

void LiveModel::flush() {
    if (held_outputs_.exchange(0) == 0) return;
    held_bytes_.store(0);
    sender_.wake_receiver();
}

void LiveModel::queue_output(uint64_t seq, std::string bytes, bool batched) {
    const auto deadline = Clock::now() + kFeedBudget;
    const uint64_t len = bytes.size();
    Message m{message::Output{seq, std::move(bytes)}};
    Shared &s = *shared_;
    for (;;) {
        if (s.stale()) return;
        if (s.admits(len)) {
            s.queued_bytes.fetch_add(len);
            s.queued_outputs.fetch_add(1);
            s.queued_messages.fetch_add(1);
            const auto sent =
                batched ? sender_.try_send_quiet(std::move(m)) : sender_.try_send(std::move(m));
            if (sent == queue::SendStatus::Sent) {
                if (batched) {
                    const uint64_t held = held_bytes_.fetch_add(len) + len;
                    if (held_outputs_.fetch_add(1) + 1 >= kBatchOutputs || held >= kBatchBytes)
                        flush();
                }
                return;
            }
            s.queued_bytes.fetch_sub(len);
            s.queued_outputs.fetch_sub(1);
            s.queued_messages.fetch_sub(1);
            if (sent == queue::SendStatus::Disconnected) {
                s.mark_stale(StaleReason::Unavailable);
                return;
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            s.mark_stale(StaleReason::Overflow);
            return;
        }
        // The room waited for is made by the thread taking what is queued,
        // so it must not sleep on a batch.
        flush();
        std::unique_lock lock(s.feeder.mutex);
        s.feeder_waiting.store(1);
        // Re-checked under the mutex after the flag is up: the thread frees
        // room before it looks at the flag, and notifies under this mutex.
        if (!s.stale()) {
            if (s.admits(len)) {
                // The limits admit it, so the queue itself is full of
                // requests and resizes, whose taking wakes nobody: poll.
                s.feeder.cv.wait_for(lock, std::min<Clock::duration>(deadline - now, kFeedPoll));
            } else {
                s.feeder.cv.wait_until(lock, deadline,
                                       [&] { return s.stale().has_value() || s.admits(len); });
            }
        }
        s.feeder_waiting.store(0);
    }
}

void LiveModel::resize(uint32_t geometry) {
    Shared &s = *shared_;
    s.geometry.store(geometry);
    s.queued_messages.fetch_add(1);
    const auto sent =
        sender_.try_send(message::Resize{geometry_cols(geometry), geometry_rows(geometry)});
    if (sent == queue::SendStatus::Sent) return;
    s.message_done();
    s.mark_stale(sent == queue::SendStatus::Full ? StaleReason::Overflow
                                                 : StaleReason::Unavailable);
}

bool LiveModel::rebuild(pty::PtyState &locked, bool for_read) {
    Shared &s = *shared_;
    uint8_t code = s.state.load();
    const auto reason = stale_reason_of(code);
    if (!reason) return false;
    const auto now = s.now();
    const bool due = s.with_recovery([&](Recovery &r) {
        if (!for_read) r.last_output_while_stale = now;
        if (*reason == StaleReason::Unavailable || s.queued_outputs.load() != 0 || !r.stale_at)
            return false;
        if (now >= *r.stale_at + backoff(r.consecutive_stale)) return true;
        if (!for_read) return false;
        const auto quiet_since = r.last_output_while_stale.value_or(*r.stale_at);
        return now - quiet_since >= kQuietRebuild;
    });
    if (!due) return false;

    std::vector<pty::PtyOutput> chunks(locked.chunks.begin(), locked.chunks.end());
    const uint64_t bytes =
        std::accumulate(chunks.begin(), chunks.end(), uint64_t{0},
                        [](uint64_t sum, const pty::PtyOutput &c) { return sum + c.bytes.size(); });
    pty::PtySnapshot snapshot = pty::snapshot_with(locked, std::move(chunks));
    // Live again before the rebuild is queued, so output offered from now
    // on queues behind it.
    if (!s.state.compare_exchange_strong(code, 0)) return false;
    s.queued_bytes.fetch_add(bytes);
    s.queued_outputs.fetch_add(1);
    s.queued_messages.fetch_add(1);
    const auto sent = sender_.try_send(message::Rebuild{std::move(snapshot), bytes});
    if (sent != queue::SendStatus::Sent) {
        s.queued_bytes.fetch_sub(bytes);
        s.queued_outputs.fetch_sub(1);
        s.message_done();
        s.mark_stale(sent == queue::SendStatus::Full ? StaleReason::Overflow
                                                     : StaleReason::Unavailable);
        return false;
    }
    s.with_recovery([&](Recovery &r) {
        r.last_rebuild = now;
        // A new episode may have begun since the state turned live; its
        // stale-at must survive or it would never be rebuilt.
        if (!s.stale()) r.stale_at.reset();
    });
    return true;
}

void LiveModel::retained_uncopied(pty::PtyState &locked) { (void)rebuild(locked, false); }

bool LiveModel::rebuild_for_read(pty::PtyState &locked) { return rebuild(locked, true); }

// ---- the reader side ----

Outcome<void> LiveModel::send_once_taken(Message &m, Clock::time_point deadline) {
    Shared &s = *shared_;
    s.waiting_senders.fetch_add(1);
    Outcome<void> out{SnapshotError::timed_out()};
    {
        std::unique_lock lock(s.senders.mutex);
        for (;;) {
            const auto sent = sender_.try_send(std::move(m));
            if (sent == queue::SendStatus::Sent) {
                out = Outcome<void>{};
                break;
            }
            if (sent == queue::SendStatus::Disconnected) {
                out = SnapshotError::stale(s.reason_now());
                break;
            }
            if (Clock::now() >= deadline) break;
            if (auto reason = s.stale()) {
                out = SnapshotError::stale(*reason);
                break;
            }
            // The thread notifies under this mutex after it takes a
            // message, so room made since the try above wakes this wait.
            s.senders.cv.wait_until(lock, deadline);
        }
    }
    s.waiting_senders.fetch_sub(1);
    return out;
}

template <class T, class Make>
Outcome<T> LiveModel::request(Make make, bool wait_for_room, Budget budget) {
    Shared &s = *shared_;
    if (auto reason = s.stale()) return SnapshotError::stale(*reason);
    const auto deadline = Clock::now() + budget;
    auto [reply, answer] = queue::bounded<Outcome<T>>(1);
    Message m = make(std::move(reply));
    switch (sender_.try_send(std::move(m))) {
    case queue::SendStatus::Sent:
        break;
    case queue::SendStatus::Full:
        if (!wait_for_room) return SnapshotError::timed_out();
        if (auto sent = send_once_taken(m, deadline); !sent) return sent.error();
        break;
    case queue::SendStatus::Disconnected:
        return SnapshotError::stale(s.reason_now());
    }
    auto got = answer.recv_until(deadline);
    switch (got.status) {
    case queue::RecvStatus::Received:
        return std::move(*got.value);
    case queue::RecvStatus::Empty:
        return SnapshotError::timed_out();
    case queue::RecvStatus::Disconnected:
        break;
    }
    return SnapshotError::stale(s.reason_now());
}

Outcome<Capture> LiveModel::ask(AskKind kind, bool no_wait, Budget budget) {
    return request<Capture>(
        [kind](Reply<Capture> reply) -> Message {
            if (kind == AskKind::Snapshot) return message::Snapshot{std::move(reply)};
            return message::Text{std::move(reply)};
        },
        !no_wait, budget);
}

Outcome<ScreenLines> LiveModel::lines(uint32_t max_lines,
                                      std::optional<proto::LineCursorFrame> after, Budget budget) {
    return request<ScreenLines>(
        [&](Reply<ScreenLines> reply) -> Message {
            return message::Lines{after, max_lines, std::move(reply)};
        },
        true, budget);
}

Outcome<std::optional<ScreenLines>> LiveModel::lines_at_exit(Budget budget) {
    return request<std::optional<ScreenLines>>(
        [](Reply<std::optional<ScreenLines>> reply) -> Message {
            return message::LinesAtExit{std::move(reply)};
        },
        false, budget);
}

Outcome<void> LiveModel::finish_waits(Budget budget) {
    auto done = request<std::monostate>(
        [](Reply<std::monostate> reply) -> Message {
            return message::FinishWaits{std::move(reply)};
        },
        false, budget);
    if (!done) return done.error();
    return {};
}

WaitAdmission LiveModel::wait(lines::WaitRequest request) {
    Shared &s = *shared_;
    if (auto reason = s.stale()) return WaitAdmission::stale(*reason);
    switch (sender_.try_send(message::Wait{std::move(request)})) {
    case queue::SendStatus::Sent:
        return WaitAdmission::queued();
    case queue::SendStatus::Full:
        return WaitAdmission::queue_full();
    case queue::SendStatus::Disconnected:
        break;
    }
    return WaitAdmission::stale(s.reason_now());
}

// ---- the thread ----

namespace {

using terminal::Terminal;

// Below this much queued output the thread gives way between messages: a
// batch (`kBatchBytes`) is half of it, so a thread that keeps up does.
constexpr uint64_t kYieldBelowBytes = kMaxQueuedBytes / 2;
// The same for the number of outputs queued: small chunks fill the queue's
// count long before its bytes.
constexpr uint64_t kYieldBelowOutputs = kMaxQueuedOutputs / 2;
// A thread that slept less than this and then took at least
// `kStreamingBytes` of output waits this long awake before it sleeps again:
// output slower than about that much per millisecond lets it sleep at once.
constexpr std::chrono::microseconds kStreamingSpin{1'000};
constexpr uint64_t kStreamingBytes = 65'536;

class Loop {
  public:
    explicit Loop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    void start() {
        const uint32_t g = shared_->geometry.load();
        auto created = Terminal::create(geometry_cols(g), geometry_rows(g));
        if (!created) {
            log_code(kNotCreatedPrefix, created.error().code);
            shared_->mark_stale(StaleReason::Unavailable);
            return;
        }
        terminal_.emplace(std::move(*created));
    }

    // Before a message is handled: a model marked stale drops its terminal.
    void taken() {
        shared_->notify_senders();
        if (terminal_ && shared_->stale()) tear_down();
    }

    // While the queue is momentarily empty: a burst is searched once.
    void idle() {
        if (!terminal_ || !lines_.waits_pending() || !lines_.search_needed()) return;
        auto alternate = terminal_->alternate_active();
        if (alternate && !*alternate) lines_.search_waits(*terminal_);
    }

    void handle(message::Output &m) {
        if (terminal_) {
            const uint64_t last = shared_->last_applied.load();
            const uint64_t expected = saturating_add(last, 1);
            if (m.seq == expected) {
                lines_.write(*terminal_, m.bytes);
                shared_->last_applied.store(m.seq);
            } else if (m.seq > expected) {
                diag::line("dorvane: screen model expected output " + std::to_string(expected) +
                           " and got " + std::to_string(m.seq) + "\n");
                shared_->mark_stale(StaleReason::Gap);
                tear_down();
            }
        }
        shared_->output_done(m.bytes.size());
        shared_->keep_spare(std::move(m.bytes));
    }

    void handle(message::Resize &m) {
        if (terminal_) {
            const uint16_t cols = std::max<uint16_t>(m.cols, 1);
            const uint16_t rows = std::max<uint16_t>(m.rows, 1);
            if (auto r = terminal_->resize(cols, rows); !r) {
                log_code(kResizeFailedPrefix, r.error().code);
                shared_->mark_stale(StaleReason::ResizeFailed);
                tear_down();
            } else {
                lines_.resized(*terminal_);
            }
        }
        shared_->message_done();
    }

    void handle(message::Rebuild &m) {
        const auto started = Clock::now();
        if (terminal_) {
            lines_.let_go(*terminal_, shared_->last_applied.load());
            terminal_.reset();
        }
        const uint32_t g = shared_->geometry.load();
        auto created = Terminal::create(geometry_cols(g), geometry_rows(g));
        if (!created) {
            log_code(kNotRebuiltPrefix, created.error().code);
            shared_->mark_stale(StaleReason::Unavailable);
            lines_.drop_terminal_state();
        } else {
            Terminal t = std::move(*created);
            const pty::PtySnapshot &snap = m.snapshot;
            t.write(snap.restore);
            lines_.rebuilt(t, snap.output_start_seq, snap.ended_with_newline, snap.chunks);
            shared_->last_applied.store(snap.output_hwm);
            since_ = snap.output_start_seq;
            terminal_.emplace(std::move(t));
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started)
                    .count();
            diag::line("dorvane: screen model rebuilt from output " +
                       std::to_string(snap.output_start_seq) + " through " +
                       std::to_string(snap.output_hwm) + " in " + std::to_string(us) + " us\n");
        }
        shared_->output_done(m.bytes);
    }

    void handle(message::Snapshot &m) {
        if (!terminal_) return reply(m.reply, SnapshotError::stale(shared_->reason_now()));
        auto taken = snapshot::take(*terminal_, shared_->last_applied.load(), since_);
        if (!taken) return reply(m.reply, taken.error());
        reply(m.reply, Capture{std::move(*taken)});
    }

    void handle(message::Text &m) {
        if (!terminal_) return reply(m.reply, SnapshotError::stale(shared_->reason_now()));
        auto taken = text::take(*terminal_, shared_->last_applied.load(), since_);
        if (!taken) return reply(m.reply, taken.error());
        reply(m.reply, Capture{std::move(*taken)});
    }

    void handle(message::Lines &m) {
        if (!terminal_) return reply(m.reply, SnapshotError::stale(shared_->reason_now()));
        place_once();
        Terminal &t = *terminal_;
        auto cols = t.cols();
        if (!cols) return reply(m.reply, SnapshotError::library(cols.error().code));
        auto rows = t.rows();
        if (!rows) return reply(m.reply, SnapshotError::library(rows.error().code));
        const uint64_t limit = std::min<uint64_t>(*rows + kExtraRows, m.max_lines);
        auto read = lines_.read(t, limit, m.after);
        if (!read) return reply(m.reply, SnapshotError::library(read.error().code));
        ScreenLines out = std::move(*read);
        out.through = shared_->last_applied.load();
        out.since = since_;
        out.cols = *cols;
        out.rows = *rows;
        reply(m.reply, std::move(out));
    }

    void handle(message::LinesAtExit &m) {
        using Answer = std::optional<ScreenLines>;
        if (!terminal_) return reply(m.reply, SnapshotError::stale(shared_->reason_now()));
        if (!lines_.placed()) return reply(m.reply, Answer{});
        Terminal &t = *terminal_;
        auto cols = t.cols();
        if (!cols) return reply(m.reply, SnapshotError::library(cols.error().code));
        auto rows = t.rows();
        if (!rows) return reply(m.reply, SnapshotError::library(rows.error().code));
        auto read = lines_.read(t, uint64_t{*rows} + kExtraRows, std::nullopt);
        if (!read) return reply(m.reply, SnapshotError::library(read.error().code));
        ScreenLines out = std::move(*read);
        out.through = shared_->last_applied.load();
        out.since = since_;
        out.cols = *cols;
        out.rows = *rows;
        reply(m.reply, Answer{std::move(out)});
    }

    void handle(message::Wait &m) {
        lines::WaitRequest request = std::move(m.request);
        if (!terminal_) {
            if (request.sink && request.sink->pending(request.id))
                request.sink->answer(request.id, lines::WaitOutcome::stale());
            return;
        }
        place_once();
        lines_.add_wait(*terminal_, std::move(request));
        // After the exit's last search no output comes and nothing ends
        // waits again: a wait asked since (its request raced the exit) is
        // searched once, as the others were, and otherwise ends as they did.
        if (exited_) lines_.end_waits(lines::WaitOutcome::exited());
    }

    void handle(message::FinishWaits &m) {
        exited_ = true;
        if (!terminal_) {
            lines_.end_waits(lines::WaitOutcome::stale());
        } else {
            auto alternate = terminal_->alternate_active();
            if (alternate && !*alternate) lines_.search_waits(*terminal_);
            lines_.end_waits(lines::WaitOutcome::exited());
        }
        reply(m.reply, std::monostate{});
    }

    // At the end: the numbering (its references) before the terminal.
    void finish() {
        lines_ = lines::Lines();
        terminal_.reset();
    }

  private:
    template <class T> static void reply(Reply<T> &to, std::type_identity_t<Outcome<T>> answer) {
        // A requester that gave up has dropped its end: the answer goes.
        (void)to.try_send(std::move(answer));
    }

    void place_once() {
        if (lines_.placed()) return;
        uint64_t history = 0;
        const bool read =
            rezeded_terminal_get(terminal_->handle(), REZEDED_TERMINAL_GET_SCROLLBACK_ROWS,
                                 &history) == REZEDED_RESULT_SUCCESS;
        lines_.place(*terminal_, since_ >= 2 || history >= kExtraRows || !read);
    }

    void tear_down() {
        const auto reason = shared_->stale();
        if (reason == StaleReason::Overflow || reason == StaleReason::Gap)
            lines_.let_go(*terminal_, shared_->last_applied.load());
        terminal_.reset();
        lines_.drop_terminal_state();
        lines_.end_waits(lines::WaitOutcome::stale());
    }

    std::shared_ptr<Shared> shared_;
    std::optional<Terminal> terminal_;
    lines::Lines lines_;
    uint64_t since_ = 1;
    bool exited_ = false; // the program's exit has ended the waits
};

} // namespace

void run(std::shared_ptr<Shared> shared, queue::Receiver<Message> receiver) {
    Loop loop(shared);
    loop.start();
    // Whether output is streaming in: the last sleep was shorter than a
    // spin and was followed by at least `kStreamingBytes` of output.
    bool short_sleep = false;
    uint64_t since_sleep = 0;
    for (;;) {
        auto next = receiver.try_recv();
        if (next.status == queue::RecvStatus::Disconnected) break;
        if (next.status == queue::RecvStatus::Empty) {
            loop.idle();
            // While a program writes flat out, its next batch follows within
            // a fraction of a millisecond. Waiting for it awake, giving way
            // to anything runnable, spares the program a sleep and wake-up
            // of this thread per batch: each lands it on a processor the
            // program's own pipeline was about to use, which costs the
            // program a tenth of its rate. Requests (which the counter
            // leaves out) are taken at the latest when the spin ends.
            if (short_sleep && since_sleep >= kStreamingBytes) {
                const auto until = Clock::now() + kStreamingSpin;
                bool came = false;
                while (!(came = shared->queued_messages.load(std::memory_order_relaxed) > 0) &&
                       Clock::now() < until)
                    std::this_thread::yield();
                if (came) continue;
            }
            const auto slept_at = Clock::now();
            auto waited = receiver.recv();
            if (!waited) break;
            short_sleep = Clock::now() - slept_at < kStreamingSpin;
            since_sleep = 0;
            next.value = std::move(waited);
        } else if (std::holds_alternative<message::Output>(*next.value) &&
                   shared->queued_bytes.load(std::memory_order_relaxed) < kYieldBelowBytes &&
                   shared->queued_outputs.load(std::memory_order_relaxed) < kYieldBelowOutputs) {
            // Between messages taken back to back, the processor goes to
            // whatever waits for it. A program writing flat out depends on
            // short turns of the kernel's worker that moves its output and
            // of the pump; one of them queued behind this thread's catch-up
            // of a batch stalls the program for as long (a tenth of a
            // millisecond typically, up to several), which cost it a sixth
            // of its rate. The call returns at once when nothing else is
            // runnable here. A thread that is falling behind, by bytes or
            // by outputs, stops giving way: on a processor shared with busy
            // work it would otherwise run one message per turn of that work
            // and let the program wait for room. Only output is worth the
            // turn: a queue of requests or waits given way before each took
            // a turn of the busy work per message, seconds for a full queue,
            // while its readers waited.
            std::this_thread::yield();
        }
        if (const auto *out = std::get_if<message::Output>(&*next.value))
            since_sleep += out->bytes.size();
        loop.taken();
        std::visit([&](auto &m) { loop.handle(m); }, *next.value);
    }
    loop.finish();
    receiver.close();
}

namespace {
std::atomic<bool> g_refuse_model_thread{false};
} // namespace

void refuse_model_thread_for_tests(bool refuse) { g_refuse_model_thread.store(refuse); }

LiveStarted start_live(uint32_t geometry, std::function<Clock::time_point()> clock) {
    auto shared = std::make_shared<Shared>(geometry, std::move(clock));
    auto [sender, receiver] = queue::bounded<Message>(kQueueMessages);
    auto body = [shared, receiver = std::move(receiver)]() mutable {
        run(std::move(shared), std::move(receiver));
    };
    error::Result<std::thread> started =
        g_refuse_model_thread.load()
            ? error::Result<std::thread>(
                  boost::system::in_place_error,
                  error::Error::from_errno(EAGAIN,
                                           "failed to start thread " + std::string(kThreadName)))
            : thread::spawn(std::string(kThreadName), std::move(body));
    if (started) {
        started->detach();
    } else {
        // The body never runs: its receiver went with it, so every send
        // from the handles finds the thread gone.
        diag::line(std::string(kNotStartedPrefix) + started.error().text() + "\n");
        shared->mark_stale(StaleReason::Unavailable);
    }
    auto backend = std::make_shared<LiveModel>(std::move(sender), shared);
    return LiveStarted{ScreenFeed(backend), ScreenModel(backend), shared};
}

} // namespace screen_model
