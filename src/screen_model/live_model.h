#pragma once
// The live screen model: one engine terminal owned by the thread
// "dorvane-screen-model", fed numbered PTY output through a bounded queue,
// and the shared state through which the feed and the readers see whether
// it is live.
//
// Lock order: the PTY state lock (held by the callers of
// `retained_uncopied` and `rebuild_for_read`) comes before everything
// here. Below it, the senders mutex may be held while the queue's own
// mutex (a leaf) is taken for one non-blocking send. The recovery mutex,
// the feeder mutex, the idle mutex and the spare mutex are leaves, each held
// only around its own fields or condition wait; none of them is held while
// a message is queued or handled.
//
// Wake-ups: a waiter (the feeder, a sender waiting for room) sets its flag
// or count and re-checks its condition under its pair's mutex; whoever
// frees room or marks the model stale notifies under that same mutex. So a
// change made between a waiter's check and its wait is never missed.

#include "base/queue.h"
#include "pty/output.h"
#include "screen_model/screen_model.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace screen_model {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kQueueMessages = 1'024;
// Admission bounds of output: what a burst can hold for the model.
inline constexpr uint64_t kMaxQueuedBytes = 1'048'576;
inline constexpr uint64_t kMaxQueuedOutputs = 960;
inline constexpr std::chrono::milliseconds kFeedBudget{200};
inline constexpr std::chrono::milliseconds kFeedPoll{1};
// A batch of `offer_batched` chunks: the thread is woken once this much has
// been queued without waking it. Well inside the admission bounds, so a
// batch never waits for room behind itself, and small enough that the
// thread works through it in about a millisecond.
inline constexpr uint64_t kBatchBytes = 262'144;
inline constexpr uint64_t kBatchOutputs = 16;
// Chunks' memory the thread hands back to the producer: one batch, so a
// flat-out producer copies every chunk into memory already in use.
inline constexpr size_t kSpareBuffers = 16;
// A stale model whose program has been quiet this long is rebuilt for a
// read even inside its back-off.
inline constexpr std::chrono::seconds kQuietRebuild{1};
// A stale episode this soon after a rebuild counts as a repeat.
inline constexpr std::chrono::seconds kRepeatWindow{60};
inline constexpr std::chrono::seconds kMaxBackoff{60};

inline constexpr std::string_view kThreadName = "dorvane-screen-model";

inline constexpr std::string_view kStalePrefix = "dorvane: screen model is stale: ";
inline constexpr std::string_view kNotStartedPrefix =
    "dorvane: screen model thread did not start: ";
inline constexpr std::string_view kNotCreatedPrefix =
    "dorvane: screen model terminal was not created: zirozodevo result ";
inline constexpr std::string_view kResizeFailedPrefix =
    "dorvane: screen model resize failed: zirozodevo result ";
inline constexpr std::string_view kNotRebuiltPrefix =
    "dorvane: screen model was not rebuilt: zirozodevo result ";

// How long a stale model waits before a rebuild after `count` episodes in
// a row: 1, 2, 4, 8, 16, 32 s, then 60 s.
std::chrono::seconds backoff(uint32_t count);

// The bookkeeping of stale episodes and rebuilds.
struct Recovery {
    std::optional<Clock::time_point> stale_at;
    std::optional<Clock::time_point> last_rebuild;
    std::optional<Clock::time_point> last_output_while_stale;
    uint32_t consecutive_stale = 0;
};

struct WakePair {
    std::mutex mutex;
    std::condition_variable cv;
};

// The state the handles and the thread share.
class Shared {
  public:
    // `clock` times stale episodes and rebuilds (tests inject one); waits
    // for room and replies always use the steady clock.
    explicit Shared(uint32_t geometry, std::function<Clock::time_point()> clock = {});

    std::atomic<uint8_t> state{0};
    std::atomic<uint64_t> queued_bytes{0};
    std::atomic<uint64_t> queued_outputs{0};
    std::atomic<uint64_t> queued_messages{0};
    std::atomic<uint64_t> waiting_senders{0};
    std::atomic<uint64_t> last_applied{0};
    std::atomic<uint32_t> geometry;
    std::atomic<uint8_t> feeder_waiting{0};

    WakePair idle;    // notified when queued messages drop to 0 and on stale
    WakePair feeder;  // the producer waits here for room
    WakePair senders; // readers wait here for room

    std::optional<StaleReason> stale() const { return stale_reason_of(state.load()); }
    // Live → stale; only the first reason of an episode counts and is
    // logged.
    void mark_stale(StaleReason reason);
    // The reason a dropped request reports: that of the state byte, or
    // Unavailable.
    StaleReason reason_now() const { return stale().value_or(StaleReason::Unavailable); }

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    Recovery recovery() const;
    template <class F> auto with_recovery(F &&f) {
        std::scoped_lock lock(recovery_mutex_);
        return f(recovery_);
    }

    // Takes an output (or rebuild) back out of the counters once the thread
    // has handled it, and wakes whoever waits for that room.
    void output_done(uint64_t bytes);
    // Takes a message out of the counter.
    void message_done();
    void wake_feeder();
    void notify_senders();
    void notify_idle();

    // Whether the byte and output limits admit a chunk of `len` bytes now.
    bool admits(uint64_t len) const;

    // The thread keeps the memory of a chunk it has written; the producer
    // takes it back for its next copy (empty when there is none).
    void keep_spare(std::string bytes);
    std::string take_spare();

  private:
    std::function<Clock::time_point()> clock_;
    mutable std::mutex recovery_mutex_;
    Recovery recovery_;
    // A leaf, held only to move one string in or out.
    std::mutex spare_mutex_;
    std::vector<std::string> spares_;
};

template <class T> using Reply = queue::Sender<Outcome<T>>;

namespace message {
struct Output {
    uint64_t seq = 0;
    std::string bytes;
};
struct Resize {
    uint16_t cols = 0;
    uint16_t rows = 0;
};
struct Rebuild {
    pty::PtySnapshot snapshot;
    uint64_t bytes = 0; // the sum of the chunk lengths, as counted
};
struct Snapshot {
    Reply<Capture> reply;
};
struct Text {
    Reply<Capture> reply;
};
struct Lines {
    std::optional<proto::LineCursorFrame> after;
    uint32_t max_lines = 0;
    Reply<ScreenLines> reply;
};
struct LinesAtExit {
    Reply<std::optional<ScreenLines>> reply;
};
struct Wait {
    lines::WaitRequest request;
};
struct FinishWaits {
    Reply<std::monostate> reply;
};
} // namespace message

using Message = std::variant<message::Output, message::Resize, message::Rebuild, message::Snapshot,
                             message::Text, message::Lines, message::LinesAtExit, message::Wait,
                             message::FinishWaits>;

// The backend of the handles over the live model.
class LiveModel final : public Backend {
  public:
    LiveModel(queue::Sender<Message> sender, std::shared_ptr<Shared> shared)
        : sender_(std::move(sender)), shared_(std::move(shared)) {}

    std::optional<StaleReason> stale() const override { return shared_->stale(); }
    void offer(uint64_t seq, std::string bytes) override;
    void offer_batched(uint64_t seq, std::string bytes) override;
    void flush() override;
    std::string spare_bytes() override { return shared_->take_spare(); }
    void resize(uint32_t geometry) override;
    void retained_uncopied(pty::PtyState &locked) override;
    bool rebuild_for_read(pty::PtyState &locked) override;
    Outcome<Capture> ask(AskKind kind, bool no_wait, Budget budget) override;
    Outcome<ScreenLines> lines(uint32_t max_lines, std::optional<proto::LineCursorFrame> after,
                               Budget budget) override;
    WaitAdmission wait(lines::WaitRequest request) override;
    Outcome<void> finish_waits(Budget budget) override;
    Outcome<std::optional<ScreenLines>> lines_at_exit(Budget budget) override;

    // Waits for room in the queue until the deadline: the message is sent,
    // or the model is stale, or time ran out. The message stays with the
    // caller unless it was sent.
    [[nodiscard]] Outcome<void> send_once_taken(Message &message, Clock::time_point deadline);

    const std::shared_ptr<Shared> &shared() const { return shared_; }

  private:
    void queue_output(uint64_t seq, std::string bytes, bool batched);
    // The rebuild decision of both callers; `for_read` lets a quiet program
    // be rebuilt inside its back-off.
    bool rebuild(pty::PtyState &locked, bool for_read);
    template <class T, class Make> Outcome<T> request(Make make, bool wait_for_room, Budget budget);

    queue::Sender<Message> sender_;
    std::shared_ptr<Shared> shared_;
    // What `offer_batched` queued since the thread was last woken for it.
    // Only the one producer offers, but any handle may flush.
    std::atomic<uint64_t> held_bytes_{0};
    std::atomic<uint64_t> held_outputs_{0};
};

// The thread's message loop; returns when every sender is gone.
void run(std::shared_ptr<Shared> shared, queue::Receiver<Message> receiver);

struct LiveStarted {
    ScreenFeed feed;
    ScreenModel model;
    std::shared_ptr<Shared> shared;
};

// Starts a live model of `geometry` (columns high, rows low) on its own
// thread.
[[nodiscard]] LiveStarted start_live(uint32_t geometry,
                                     std::function<Clock::time_point()> clock = {});

// Tests only: while set, `start_live` fails to create the model thread, as
// when the system has no thread left to give.
void refuse_model_thread_for_tests(bool refuse);

} // namespace screen_model
