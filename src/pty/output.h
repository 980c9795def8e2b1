#pragma once
// Numbered and retained PTY output.
//
// Everything a program writes on its pseudo-terminal passes through one
// thread, the output pump: each read becomes a chunk with the next 64-bit
// output sequence number (the first is 1, no gaps), goes first to the
// session server's output sink, is then kept in the retained output inside
// the PTY state, and is then offered to the screen model. Retained output is
// what reattaching clients replay and what resyncs and screen-model rebuilds
// start from. Chunks that fall out of it are scanned by the mode tracker and
// the status-report tracker, so a copy can always say in which terminal
// modes its first byte was written.
//
// Lock order:
//   - `SharedPty::mutex` (the PTY state lock) is never taken with the
//     server's state lock held, nor together with the agent's collected
//     flag. Under it only the screen model's rebuild decisions run, which
//     take leaf locks of the model's own.
//   - `PumpControl`'s mutex is a leaf; it guards only the stop flag.
//   - The output sink is called with no PTY lock held (it takes the server's
//     state lock itself).

#include "base/error.h"
#include "base/queue.h"
#include "pty/escape_scan.h"
#include "pty/ledger.h"
#include "pty/status_report.h"
#include "pty/term_modes.h"
#include "screen_model/screen_model.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace pty {

// Largest single read of the PTY master.
inline constexpr size_t kReadBufferBytes = 16'384;
// Retention bounds: chunks beyond either are evicted, oldest first.
inline constexpr size_t kMaxRetainedChunks = 8'192;
inline constexpr uint64_t kMaxRetainedBytes = 1'048'576;
// Past those bounds eviction follows an open string (OSC, DCS, APC, SOS or
// PM) for at most this many bytes more, so that retained output does not
// start inside a short one. A longer one it does start inside: following an
// image or a clipboard payload to its end would empty it.
inline constexpr uint64_t kMaxStringFollowBytes = 65'536;

// One read of the PTY master: 1 to 16,384 bytes exactly as read.
struct PtyOutput {
    std::string bytes;
    uint64_t seq = 0;
    bool operator==(const PtyOutput &) const = default;
};

// The agent's exit once known: a code and, for a death by signal, its name.
struct PtyExit {
    uint32_t code = 0;
    std::optional<std::string> signal;
    bool operator==(const PtyExit &) const = default;
};

// Everything behind the PTY state lock.
struct PtyState {
    PtyState(uint16_t rows, uint16_t cols) : rows(rows), cols(cols) {}

    // Modes in force at the first retained byte.
    term_modes::TerminalModeTracker modes;
    // Last program-status report seen in evicted output.
    status_report::EvictedStatusReport status_report;
    // The retained output, oldest first.
    std::deque<PtyOutput> chunks;
    // Ordered-action bookkeeping.
    OrderedActionLedger ledger;
    std::optional<PtyExit> exit;
    uint16_t rows = 0;
    uint16_t cols = 0;
    uint16_t pixel_width = 0;
    uint16_t pixel_height = 0;
    // Sequence number of the last input or resize action applied.
    uint64_t action_hwm = 0;
    // Highest output sequence an applied ordered action reported as seen,
    // capped at the output numbered so far; never lowered.
    uint64_t input_seen_output_seq = 0;
    // Input bytes taken for the PTY, saturating.
    uint64_t input_bytes = 0;
    // Sequence number of the newest chunk retained (kept after its eviction).
    uint64_t output_hwm = 0;
    // Sum of the lengths of `chunks`.
    uint64_t retained_bytes = 0;
    // The most recently evicted non-empty chunk ended with a line feed.
    bool ended_with_newline = true;

    // The open string eviction went on for past the bounds, by the mode
    // tracker's count of strings opened, and the bytes it evicted for it.
    struct StringFollow {
        uint64_t string = 0;
        uint64_t bytes = 0;
    };
    StringFollow string_follow;

    // What appending one chunk does: how many chunks leave the front (the
    // new one counted last) and the scanners' state once they are gone.
    // One plan is reused chunk after chunk: applying it swaps the trackers
    // in, so the next plan copies into the old trackers' memory instead of
    // allocating (a stored status report is copied with every eviction).
    struct Retention {
        size_t evict = 0;
        uint64_t retained_bytes = 0;
        bool ended_with_newline = true;
        StringFollow string_follow;
        // Whether something is evicted; the trackers below are the state's
        // after it only then.
        bool scanned = false;
        term_modes::TerminalModeTracker modes;
        status_report::EvictedStatusReport status_report;
    };

    // Works out the eviction of appending `chunk` into `plan`: while more
    // than 8,192 chunks or 1,048,576 bytes are retained or the mode tracker
    // is inside an escape or control sequence, the oldest chunk goes and the
    // trackers scan it, so retained output never begins inside one. Inside
    // a string the oldest chunk goes too while the string stays open
    // through it or ends with its last byte, another chunk is left, and the
    // string has taken no more than kMaxStringFollowBytes past the bounds;
    // otherwise retention starts inside the string. Changes nothing.
    void plan_retention(const PtyOutput &chunk, Retention &plan) const;
    // Appends the chunk and carries out the plan; the evicted chunks are
    // moved to `evicted` (so their memory can be freed or reused after the
    // lock).
    void apply_retention(PtyOutput chunk, Retention &plan, std::vector<PtyOutput> &evicted);
    // Both at once.
    void retain(PtyOutput chunk);

    // The sequence number of the oldest retained chunk; output_hwm + 1
    // (saturating) when nothing is retained.
    uint64_t output_start_seq() const;
};

// Feeds one evicted chunk to both trackers, as `consume` on each would.
// With the mode tracker at ground and no report pending, the mode tracker's
// vector pass finds where either has something to do, and each starts
// there; a chunk neither acts on (most output: text, colours, cursor
// motion) costs that one pass alone.
void scan_evicted(term_modes::TerminalModeTracker &modes,
                  status_report::EvictedStatusReport &report, uint64_t seq, std::string_view bytes,
                  const escape_scan::Variant &scan = escape_scan::chosen());

// The one shared object of a PTY runtime.
//
// The retained chunks and what describes them (`chunks`, `modes`,
// `status_report`, `output_hwm`, `retained_bytes`, `ended_with_newline`) are
// changed by the output pump alone, always under the lock. The pump may
// therefore read them without the lock, and does: it scans what it will
// evict before taking the lock, so the lock is held only to swap the result
// in, however much a burst of escape sequences makes it evict.
struct SharedPty {
    SharedPty(uint16_t rows, uint16_t cols) : state(rows, cols) {}

    std::mutex mutex; // the PTY state lock; guards `state`
    PtyState state;
    // Sequence number of the newest chunk handed to the output sink (0
    // before the first). Stored by the pump alone, without the state lock.
    std::atomic<uint64_t> numbered{0};
    // Held by the lifetime worker from a resize of the terminal until the
    // screen model has the new size queued; the pump passes through it
    // after every read. The program redraws as soon as the new size reaches
    // it, and that redraw must reach the model behind the resize, as it
    // reaches the client's terminal. Never held with the state lock; under
    // it the worker takes only the model queue's own mutex.
    std::mutex resize_gate;
};

// A copy of retained output, owned by whoever asked for it.
struct PtySnapshot {
    // VT bytes that put a fresh terminal into the modes in force at the
    // first retained byte.
    std::string restore;
    // The chunks the caller chose, oldest first.
    std::vector<PtyOutput> chunks;
    std::optional<PtyExit> exit;
    uint16_t rows = 0;
    uint16_t cols = 0;
    uint16_t pixel_width = 0;
    uint16_t pixel_height = 0;
    uint64_t action_hwm = 0;
    uint64_t input_seen_output_seq = 0;
    uint64_t input_bytes = 0;
    // Always the whole retained queue's start, whatever the caller chose: a
    // client compares it with its watermark to see what it missed.
    uint64_t output_start_seq = 0;
    uint64_t output_hwm = 0;
    bool alt_at_buffer_start = false;
    bool theme_notify_at_buffer_start = false;
    bool ended_with_newline = true;
    bool operator==(const PtySnapshot &) const = default;
};

// A status report found in evicted output, with the sequence number of the
// chunk in which it ended.
struct EvictedReport {
    std::string bytes;
    uint64_t seq = 0;
    bool operator==(const EvictedReport &) const = default;
};

// What the session server gets: a snapshot and the evicted status report,
// present only when it is older than the snapshot's output start.
struct RetainedCopy {
    PtySnapshot snapshot;
    std::optional<EvictedReport> status_report;
};

// Builds a snapshot from the locked state and the chunks the caller chose.
[[nodiscard]] PtySnapshot snapshot_with(const PtyState &locked, std::vector<PtyOutput> chunks);

// The session server's handle on the retained output: the screen model's
// reader handle and the shared PTY state. Cheap to copy; each copy is
// independent and is used without the server's state lock.
class RetainedOutput {
  public:
    RetainedOutput(screen_model::ScreenModel model, std::shared_ptr<SharedPty> shared)
        : model_(std::move(model)), shared_(std::move(shared)) {}

    // The newest retained sequence number, read under the PTY state lock.
    [[nodiscard]] uint64_t output_hwm() const;
    // Every retained chunk.
    [[nodiscard]] RetainedCopy copy() const;
    // The chunks above `after` when the queue still reaches after + 1,
    // otherwise every retained chunk.
    [[nodiscard]] RetainedCopy copy_following(uint64_t after) const;

    const screen_model::ScreenModel &model() const { return model_; }
    screen_model::ScreenModel &model() { return model_; }
    const std::shared_ptr<SharedPty> &shared() const { return shared_; }

  private:
    screen_model::ScreenModel model_;
    std::shared_ptr<SharedPty> shared_;
};

// The PTY master as the pump reads it.
class PtyReader {
  public:
    virtual ~PtyReader() = default;
    // Reads 1 to buf.size() bytes into buf; 0 at the end of the output; an
    // error otherwise. May block.
    [[nodiscard]] virtual error::Result<size_t> read(std::span<char> buf) = 0;
    // `read` without the wait: none when nothing can be read right now, or
    // when this reader cannot tell without waiting. The pump uses it to
    // learn that it is about to wait, which is when it lets the screen model
    // take what it has batched.
    [[nodiscard]] virtual std::optional<error::Result<size_t>> read_ready(std::span<char> buf) {
        (void)buf;
        return std::nullopt;
    }
    // Breaks a read blocked in `read`, and makes every later one return at
    // once (0 or an error). Callable from any thread, more than once.
    virtual void interrupt() = 0;
};

// The pump's stop flag, shared with the drain of the PTY stop path.
class PumpControl {
  public:
    // Sets the flag, wakes a pump parked after a failed sink and breaks a
    // read it is blocked in.
    void request_stop();
    [[nodiscard]] bool stop_requested() const;
    // Blocks until the flag is set.
    void wait_for_stop();
    // Remembers the reader `request_stop` breaks; interrupts it at once when
    // the flag is already set.
    void arm(const std::shared_ptr<PtyReader> &reader);

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::weak_ptr<PtyReader> reader_;
};

// The session server's output sink: takes every numbered chunk before it
// is retained. It sees the pump's own chunk and copies what it keeps, so a
// chunk nobody is attached to read costs no copy. A failure parks the pump
// for good.
//
// A sink may hand chunks on without waking whoever takes them next, as the
// screen model's feed does: the pump calls `flush` where it would wait for
// the program (and before it goes), so what a flat-out program writes wakes
// the next thread once per batch and a lone write at once.
class OutputSink {
  public:
    using Take = std::function<error::Status(const PtyOutput &)>;
    using Flush = std::function<void()>;

    OutputSink() = default;
    template <class F>
    requires std::is_invocable_r_v<error::Status, F &, const PtyOutput &> OutputSink(F take)
        : take_(std::move(take)) {}
    OutputSink(Take take, Flush flush) : take_(std::move(take)), flush_(std::move(flush)) {}

    error::Status operator()(const PtyOutput &chunk) const { return take_(chunk); }
    void flush() const {
        if (flush_) flush_();
    }
    explicit operator bool() const { return static_cast<bool>(take_); }

  private:
    Take take_;
    Flush flush_;
};

// The pump loop. Returns at the end of the output, on a read error, on the
// stop flag, after a failed sink once the stop flag is set, or when the
// sequence numbers run out.
void pump_output(std::shared_ptr<PtyReader> reader, OutputSink sink,
                 std::shared_ptr<SharedPty> shared, std::shared_ptr<PumpControl> control,
                 screen_model::ScreenFeed feed);

// The same loop recording how long each hold of the PTY state lock lasted,
// in nanoseconds (for the benchmarks).
void pump_output_timed(std::shared_ptr<PtyReader> reader, OutputSink sink,
                       std::shared_ptr<SharedPty> shared, std::shared_ptr<PumpControl> control,
                       screen_model::ScreenFeed feed, std::vector<uint32_t> &lock_holds_ns);

inline constexpr std::string_view kPumpThreadName = "dorvane-pty-output";

// The completion signal of a pump thread.
struct PumpEnded {};

// A running pump: its thread and the one-slot channel on which the thread
// signals that the pump has returned.
struct PumpThread {
    std::thread thread;
    queue::Receiver<PumpEnded> ended;
};

// Starts "dorvane-pty-output" running `pump_output`.
[[nodiscard]] error::Result<PumpThread>
start_pump(std::shared_ptr<PtyReader> reader, OutputSink sink, std::shared_ptr<SharedPty> shared,
           std::shared_ptr<PumpControl> control, screen_model::ScreenFeed feed);

} // namespace pty
