#pragma once
// The screen model as PTY hosting sees it: a producer handle (`ScreenFeed`)
// that the output pump and the lifetime worker feed with numbered output and
// resizes, and a reader handle (`ScreenModel`) through which reads, waits,
// reattach repaints and the exit path ask for the screen.
//
// This folder is the screen model: the engine terminal behind the DECCOLM
// guard (terminal.h, deccolm.h), the live model's queue and its one thread,
// "dorvane-screen-model" (live_model.h), stable line numbering (lines.h),
// waits, and the captures and repaints (capture.h).
//
// Both handles are cheap to copy and share one `Backend`, the model itself.
// The live model is one engine terminal on its own thread; a test may put
// any other backend behind the handles. The model lives while a handle
// does.
//
// Locks: `ScreenFeed::retained_uncopied` and `ScreenModel::rebuild_for_read`
// are called with the PTY state lock held, so that a rebuild's copy of the
// retained output and the model's queue agree on which chunks the model
// has; a backend takes nothing there but leaf locks of its own. Every other
// call is made with no lock held, and none of them blocks longer than the
// budget it is given (`offer` at most its own feed budget).

#include "protocol/proto.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pty {
struct PtyState;
}

namespace screen_model {

// Columns in the high half, rows in the low half: the one word in which the
// model keeps its geometry.
constexpr uint32_t pack_geometry(uint16_t rows, uint16_t cols) {
    return static_cast<uint32_t>(cols) << 16 | rows;
}
constexpr uint16_t geometry_cols(uint32_t geometry) {
    return static_cast<uint16_t>(geometry >> 16);
}
constexpr uint16_t geometry_rows(uint32_t geometry) { return static_cast<uint16_t>(geometry); }

// Why the model is stale. The values are the model's state byte (0 is live).
enum class StaleReason : uint8_t {
    Unavailable = 1, // the thread or its terminal is gone, or a rebuild failed
    Overflow = 2,    // output or a resize was not queued in time
    ResizeFailed = 3,
    Gap = 5, // an output chunk arrived out of sequence
};

// "Unavailable", "Overflow", "ResizeFailed", "Gap".
std::string_view stale_reason_text(StaleReason reason);

// The reason a state byte names, or none for live (or a byte no reason has).
std::optional<StaleReason> stale_reason_of(uint8_t state);

// The failure of a reader request.
class SnapshotError {
  public:
    enum class Kind : uint8_t { Stale, Failed, TimedOut };

    // TimedOut.
    SnapshotError() : SnapshotError(Kind::TimedOut, StaleReason::Unavailable, false, 0) {}

    static SnapshotError stale(StaleReason reason) {
        return SnapshotError(Kind::Stale, reason, false, 0);
    }
    // The terminal was inside a sequence whose bytes could not be captured.
    static SnapshotError mid_sequence() {
        return SnapshotError(Kind::Failed, StaleReason::Unavailable, true, 0);
    }
    // The engine answered with a result code.
    static SnapshotError library(int32_t code) {
        return SnapshotError(Kind::Failed, StaleReason::Unavailable, false, code);
    }
    static SnapshotError timed_out() {
        return SnapshotError(Kind::TimedOut, StaleReason::Unavailable, false, 0);
    }

    Kind kind() const { return kind_; }
    // Meaningful for Stale only.
    StaleReason reason() const { return reason_; }
    // Meaningful for Failed only: MidSequence, else Library with code().
    bool is_mid_sequence() const { return mid_sequence_; }
    int32_t code() const { return code_; }

    // "Stale(Gap)", "Failed(MidSequence)", "Failed(Library(-2))", "TimedOut".
    std::string text() const;

    bool operator==(const SnapshotError &) const = default;

  private:
    SnapshotError(Kind kind, StaleReason reason, bool mid, int32_t code)
        : kind_(kind), reason_(reason), mid_sequence_(mid), code_(code) {}
    Kind kind_;
    StaleReason reason_;
    bool mid_sequence_;
    int32_t code_;
};

// Unwrapping an error outcome is a broken invariant: a panic.
[[noreturn]] void throw_exception_from_error(const SnapshotError &e,
                                             const boost::source_location &loc);

template <class T> using Outcome = boost::system::result<T, SnapshotError>;

// One numbered-lines reply. `through` is the last output sequence the model
// had applied, `since` the first it covers.
struct ScreenLines {
    std::vector<std::string> lines;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t from = 0;
    uint64_t end = 0;
    uint64_t mutable_from = 0;
    bool open = false;
    bool alternate = false;
    bool truncated = false;
    uint64_t through = 0;
    uint64_t since = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool operator==(const ScreenLines &) const = default;
};

namespace snapshot {

// A raw screen capture, taken on the model's thread.
struct ScreenSnapshot {
    std::string continuation;            // bytes of an unfinished sequence; empty at ground
    std::string vt;                      // the terminal rendered as VT sequences
    std::optional<std::string> snapshot; // a whole-terminal snapshot, alternate screen only
    uint64_t through = 0;
    uint64_t since = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;
};

// A client-ready repaint.
struct Formatted {
    std::string repaint;
    std::string continuation;
    uint64_t through = 0;
    uint64_t since = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;

    // Runs on the caller's thread; creates and frees its own engine objects.
    [[nodiscard]] static Outcome<Formatted> finish(ScreenSnapshot snapshot);
};

} // namespace snapshot

// Lines of scrollback a model keeps and serves beyond the screen's rows.
inline constexpr uint64_t kExtraRows = 5'000;

namespace text {

// A raw text capture: the plain rendering of the scrollback and the screen.
struct ScreenText {
    std::string text;
    uint64_t through = 0;
    uint64_t since = 0;
    uint64_t scrollback_rows = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;
};

// No row limit beyond the model's own (rows + 5,000).
inline constexpr uint64_t kNoLimit = UINT64_MAX;

// Client-ready text.
struct FormattedText {
    std::string text;
    uint64_t through = 0;
    uint64_t since = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;
    bool truncated = false;

    // The text cut to at most `limit` lines (kNoLimit: the model's own
    // bound only) and 524,288 bytes, with the truncated flag.
    [[nodiscard]] static FormattedText finish(ScreenText text, uint64_t limit);
};

} // namespace text

namespace lines {

// How a wait ends. The tags are in the order the model defines them.
struct WaitOutcome {
    enum class Kind : uint8_t { Found = 0, Stale = 1, Exited = 2, Failed = 3 };
    Kind kind = Kind::Failed;
    uint64_t epoch = 0; // Found only
    uint64_t line = 0;  // Found only

    static WaitOutcome found(uint64_t epoch, uint64_t line) { return {Kind::Found, epoch, line}; }
    static WaitOutcome stale() { return {Kind::Stale, 0, 0}; }
    static WaitOutcome exited() { return {Kind::Exited, 0, 0}; }
    static WaitOutcome failed() { return {Kind::Failed, 0, 0}; }
    bool operator==(const WaitOutcome &) const = default;
};

// Implemented per connection by the session server. The model calls
// `answer` for a wait only after `pending` said true for it in the same
// step, and never twice for one wait; neither call may block.
class WaitSink {
  public:
    virtual ~WaitSink() = default;
    // Whether the wait is still wanted (not cancelled, connection alive).
    virtual bool pending(uint64_t id) = 0;
    virtual void answer(uint64_t id, WaitOutcome outcome) = 0;
};

struct WaitRequest {
    std::optional<proto::LineCursorFrame> from;
    std::string needle;
    std::shared_ptr<WaitSink> sink;
    uint64_t id = 0;
};

} // namespace lines

// What `ask` captures.
enum class AskKind : uint8_t { Snapshot, Text };
using Capture = std::variant<snapshot::ScreenSnapshot, text::ScreenText>;

// The answer to `wait`: queued, or refused (the request is dropped and its
// sink never answered by the model).
struct WaitAdmission {
    enum class Kind : uint8_t { Queued, QueueFull, Stale };
    Kind kind = Kind::Queued;
    StaleReason reason = StaleReason::Unavailable; // Stale only

    static WaitAdmission queued() { return {Kind::Queued, StaleReason::Unavailable}; }
    static WaitAdmission queue_full() { return {Kind::QueueFull, StaleReason::Unavailable}; }
    static WaitAdmission stale(StaleReason r) { return {Kind::Stale, r}; }
    bool operator==(const WaitAdmission &) const = default;
};

using Budget = std::chrono::milliseconds;

// The model behind the handles.
class Backend {
  public:
    virtual ~Backend() = default;

    // The stale reason, or none while the model is live. Never blocks.
    virtual std::optional<StaleReason> stale() const = 0;

    // Producer side (the output pump, the lifetime worker).
    virtual void offer(uint64_t seq, std::string bytes) = 0;
    // `offer` that may leave the model's thread asleep until `flush` or
    // until a batch has gathered. A backend without batching offers.
    virtual void offer_batched(uint64_t seq, std::string bytes) { offer(seq, std::move(bytes)); }
    virtual void flush() {}
    // An empty string whose memory a chunk the model has taken leaves
    // behind, for the producer's next copy; a plain empty one when there is
    // none.
    virtual std::string spare_bytes() { return {}; }
    virtual void resize(uint32_t geometry) = 0;
    virtual void retained_uncopied(pty::PtyState &locked) = 0;

    // Reader side.
    virtual bool rebuild_for_read(pty::PtyState &locked) = 0;
    virtual Outcome<Capture> ask(AskKind kind, bool no_wait, Budget budget) = 0;
    virtual Outcome<ScreenLines>
    lines(uint32_t max_lines, std::optional<proto::LineCursorFrame> after, Budget budget) = 0;
    virtual WaitAdmission wait(lines::WaitRequest request) = 0;
    virtual Outcome<void> finish_waits(Budget budget) = 0;
    virtual Outcome<std::optional<ScreenLines>> lines_at_exit(Budget budget) = 0;
    // Turns a capture into a repaint on the caller's thread. A backend that
    // captures something other than an engine terminal finishes it its own
    // way.
    virtual Outcome<snapshot::Formatted> finish(snapshot::ScreenSnapshot capture) {
        return snapshot::Formatted::finish(std::move(capture));
    }
};

// The reader handle. Every result carries the output sequence through which
// the model had applied output when it was taken.
class ScreenModel {
  public:
    explicit ScreenModel(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

    std::optional<StaleReason> stale() const { return backend_->stale(); }

    // On the read path of a stale model, with the PTY state lock held:
    // queues a rebuild from the retained output when its back-off has passed
    // or output has been quiet long enough. True when it queued one.
    bool rebuild_for_read(pty::PtyState &locked) { return backend_->rebuild_for_read(locked); }

    // A screen capture (Snapshot) or the plain text (Text). A stale model
    // fails at once; `no_wait` fails at once on a full queue instead of
    // waiting for room; no reply within the budget is TimedOut.
    Outcome<Capture> ask(AskKind kind, bool no_wait, Budget budget) {
        return backend_->ask(kind, no_wait, budget);
    }

    // At most `max_lines` numbered lines, after the cursor when given.
    Outcome<ScreenLines> lines(uint32_t max_lines, std::optional<proto::LineCursorFrame> after,
                               Budget budget) {
        return backend_->lines(max_lines, after, budget);
    }

    // Registers a text wait; never blocks.
    WaitAdmission wait(lines::WaitRequest request) { return backend_->wait(std::move(request)); }

    // At the exit: searches pending waits once more and ends the rest as
    // exited.
    Outcome<void> finish_waits(Budget budget) { return backend_->finish_waits(budget); }

    // The numbered lines at the exit; none when lines were never numbered.
    Outcome<std::optional<ScreenLines>> lines_at_exit(Budget budget) {
        return backend_->lines_at_exit(budget);
    }

    // A capture of `ask` made client-ready, on the caller's thread.
    Outcome<snapshot::Formatted> finish(snapshot::ScreenSnapshot capture) {
        return backend_->finish(std::move(capture));
    }

    const std::shared_ptr<Backend> &backend() const { return backend_; }

  private:
    std::shared_ptr<Backend> backend_;
};

// The producer handle.
class ScreenFeed {
  public:
    explicit ScreenFeed(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

    // Whether one of the stale reasons is set. The pump asks under the PTY
    // state lock to choose between `offer` and `retained_uncopied`.
    bool stale() const { return backend_->stale().has_value(); }

    // Queues one output chunk; waits at most the feed budget for room; on
    // overflow or a gone model marks the model stale. Never fails.
    void offer(uint64_t seq, std::string bytes) { backend_->offer(seq, std::move(bytes)); }
    // `offer` for a producer reading flat out: the model's thread is woken
    // once per batch rather than once per chunk (a wake-up costs more than
    // a chunk's copy). The producer calls `flush` before it waits for more
    // output and before it goes, so what it queued is never left unseen.
    void offer_batched(uint64_t seq, std::string bytes) {
        backend_->offer_batched(seq, std::move(bytes));
    }
    // Wakes the model's thread for the chunks `offer_batched` queued.
    void flush() { backend_->flush(); }
    // Where to copy the next chunk: the memory of one the model is done
    // with, so a flat-out producer allocates nothing per chunk.
    std::string spare_bytes() { return backend_->spare_bytes(); }

    // Records the new geometry and queues a resize without waiting.
    void resize(uint16_t rows, uint16_t cols) { backend_->resize(pack_geometry(rows, cols)); }

    // Called instead of `offer` while the model is stale, with the PTY state
    // lock held: may queue a rebuild from every retained chunk.
    void retained_uncopied(pty::PtyState &locked) { backend_->retained_uncopied(locked); }

    // A reader handle on the same model (for the exit path).
    ScreenModel reader() const { return ScreenModel(backend_); }

  private:
    std::shared_ptr<Backend> backend_;
};

struct Started {
    ScreenFeed feed;
    ScreenModel model;
};

// Starts the screen model of a terminal of `rows` by `cols`.
[[nodiscard]] Started start(uint16_t rows, uint16_t cols);

} // namespace screen_model
