#pragma once
// The session's one shared state and the items of a connection's outbound
// queue.
//
// Lock order (every thread of the daemon follows it):
//   1. The state lock (`SharedState::mutex`) is always taken first, with
//      one exception: a connection's waits lock (`ConnectionWaits::mutex_`,
//      server/waits.h) is taken before it, never after it. A wait's answer
//      splices its reply under the state lock while it holds the waits lock;
//      nothing takes the waits lock while it holds the state lock.
//   2. Taken while the state lock is held, or alone, but never with the
//      state lock taken after them: the detached lifetime's lock, the pool
//      claim's lock, the pause gate's lock, a connection's output-credit
//      lock and the frame log's sync coalescer. The output-credit lock is a
//      leaf. The writer takes the credit lock while it holds only its socket
//      lock (socket, then credit).
//   3. Taken only with the state lock released: a PTY runtime's lock
//      (`pty::LockedPty::mutex`), the PTY state lock (`pty::SharedPty::mutex`,
//      inside the runtime's calls), the final-frames slot's lock
//      (`FinalFramesSlot::mutex`) and a connection's writing-handle lock
//      (`WritingHandle::mutex`).
//   4. The ordered-answers lock (`SharedState::ordered_answers`) is taken
//      with the state lock released and before a runtime's lock: a
//      connection holds it from the submission of an ordered action until
//      its answer is queued (which may wait for queue room); the announcer
//      takes it alone.
//   Queue mutexes are leaves; sending a frame never takes another lock. The
//   agent's standard-input queue is one too: it may be taken under the state
//   lock. A line's first bytes go into the pipe without waiting under the
//   queue's mutex (by the queue's writer thread, or by the connection
//   handing the line on), so that under it a line has begun or not; the
//   rest is written holding no lock. The one that wrote a line takes the
//   state lock, alone, once its fate is known, and tells that fate
//   (`LineFate`, server/send.h, a leaf) after releasing it.
//
// The state lock is held for short steps only: never while reading a
// socket, writing one, writing the agent's stdin, waiting for queue room or
// waiting for a line's fate.

#include "base/queue.h"
#include "child/stderr_ring.h"
#include "containment/containment.h"
#include "containment/host_scope.h"
#include "protocol/proto.h"
#include "protocol/transport.h"
#include "pty/pty.h"
#include "server/framelog.h"
#include "server/lifetime.h"
#include "server/output_credit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace server {

using Clock = std::chrono::steady_clock;

// Items a connection's outbound queue can hold at once.
inline constexpr size_t kOutboundCapacity = 4'096;
// Frames a reattach buffer or resync splice queue may hold.
inline constexpr size_t kBufferedFramesMax = 4'096;

// One item of a connection's outbound queue.
struct Outbound {
    // A frame whose admission (if any) was made by its producer.
    struct Frame {
        proto::ServerFrame frame;
    };
    // A frame of a replay, already counted by the credit.
    struct Replayed {
        proto::ServerFrame frame;
    };
    // Catch up a client that fell behind; only the newest generation is
    // served.
    struct CatchUp {
        uint64_t generation = 0;
    };
    std::variant<Frame, Replayed, CatchUp> item;
};

using OutboundSender = queue::Sender<Outbound>;
using OutboundReceiver = queue::Receiver<Outbound>;

// A connection's writing stream behind the socket lock; shared by its
// writer thread and a fence (which writes "fenced").
struct WritingHandle {
    explicit WritingHandle(transport::platform::Stream s) : stream(std::move(s)) {}
    std::mutex mutex;
    transport::platform::Stream stream;
};

// Output for the owner collected while a reattach is prepared.
struct ReplayBuffer {
    std::optional<uint64_t> stderr_catch_up;
    std::deque<proto::ServerFrame> first;
    std::deque<proto::ServerFrame> second;
    std::optional<transport::platform::Stream> socket;
    uint64_t pty_barrier = 0;
    bool missed = false;
    bool abandoned = false;
    bool pty_replay = false;
    bool exit_covered = false;
};

// Output for the owner collected while a behind PTY client's resync is
// prepared.
struct ResyncSplice {
    std::deque<proto::ServerFrame> first;
    std::deque<proto::ServerFrame> second;
    bool behind_again = false;
};

// What a PTY agent's terminal showed at its exit, as frames within the
// frame limits. Immutable once built; readers copy what they need.
struct FinalScreenFrames {
    std::optional<proto::PtyScreenFrame> screen;
    std::optional<proto::PtyTextFrame> text;
    std::optional<proto::PtyLinesFrame> lines;
};

// Where the exit path leaves the final frames for a later reattach. Its
// mutex is a leaf that is never held together with the state lock: the exit
// callback copies what it needs and lets go before taking the state lock.
struct FinalFramesSlot {
    std::mutex mutex;
    std::shared_ptr<const FinalScreenFrames> frames;
};

// An exit of the PTY agent seen before its "spawned" was queued, held for
// the announcement (an owner may have attached in between).
struct UnannouncedPtyExit {
    pty::PtyExit exit;
    std::shared_ptr<const FinalScreenFrames> frames;
};

// The choices of the owner's last "pty_attach".
struct PtyAttachChoices {
    bool exit_screen = false;
    bool resync = false;
    bool lean = false;
};

class LineFate;

// The number of lines whose first bytes are in the agent's pipe and that
// are not yet settled: logged as "tx" (or given back, when the rest of the
// line could not be written). Raised by the stdin writer as a line's first
// bytes reach the pipe, lowered under the state lock as the line is
// settled, so that under the state lock it says how many lines still on
// their way to the agent can no longer be taken back.
using BegunLines = std::atomic<uint64_t>;

// A client's line on its way to the agent. It is logged as "tx" and
// answered "sent" only once it has been written whole; until its fate is
// known it holds its share of the frame log.
struct StdinLine {
    // Without its "\n".
    std::string text;
    // Frame-log bytes reserved for its "tx" record (in `send_reserved`).
    uint64_t reserved = 0;
    // Told once the line is written or known never to be; its connection
    // waits for it, unless its client has left.
    std::shared_ptr<LineFate> fate;
    // How many times the stdin writer had dropped the lines not yet begun
    // when this line was reserved (`AgentStdin::drops`). A line reserved
    // before a drop but handed on after it was left out by that drop too.
    uint64_t drops_seen = 0;
    // The writer's count this line is in, once its first bytes are in the
    // pipe.
    std::shared_ptr<BegunLines> begun;

    // Takes the line out of the writer's count of begun lines, once.
    void settle_begun() {
        if (begun) begun->fetch_sub(1, std::memory_order_relaxed);
        begun.reset();
    }
};

// What became of a line handed to the agent's stdin.
enum class StdinHanded {
    // The pipe took it whole at once: it is the caller's to tell of.
    Written,
    // Queued for the writer, which tells of it.
    Queued,
    // Left out by a drop of the lines not yet begun that came after it was
    // reserved: never written, and the caller's to give back and tell of.
    Dropped,
};

// The pipe-mode agent's standard input: a queue in front of the thread
// that writes the pipe. No connection ever waits on the pipe itself.
class AgentStdin {
  public:
    virtual ~AgentStdin() = default;
    // The error writing stopped with, if it has.
    virtual std::optional<error::Error> stopped() const = 0;
    // Hands `line` on, unless writing has stopped: then `line` is left
    // with the caller and the error writing stopped with is returned (also
    // when it stops on this very line). Never blocks. Lines are written in
    // the order they are handed on. With nothing queued or being written,
    // the pipe is tried once at once: a line it takes whole is Written and
    // stays with the caller; the writer writes the rest of a longer one. A
    // line reserved before the last `drop_unbegun` is Dropped, and stays
    // with the caller.
    [[nodiscard]] virtual error::Result<StdinHanded> push(StdinLine &line) = 0;
    // Stops writing and hands back the lines still queued, for the caller
    // to report (none when writing had stopped already). A line being
    // written is the writer's to report.
    virtual std::deque<StdinLine> stop(const error::Error &why) = 0;
    // What `drop_unbegun` took out of the queue, and how many lines whose
    // first bytes are in the pipe are not yet settled.
    struct Unbegun {
        std::deque<StdinLine> lines;
        uint64_t begun = 0;
    };
    // Under the state lock: takes the lines whose writing has not begun
    // out of the queue, for the caller to report, and makes `push` drop
    // those reserved before now; writing goes on with lines reserved later.
    // A line whose first bytes are in the pipe is finished: cut short, it
    // would corrupt the agent's input.
    virtual Unbegun drop_unbegun() = 0;
    // The number of drops so far, for `StdinLine::drops_seen`; read under
    // the state lock as the line is reserved.
    virtual uint64_t drops() const = 0;
    // Without the state lock, once writing has stopped: waits up to
    // `budget` for the writer to be done with the line it was writing and
    // to have told of it, so that a daemon ending right after a stop does
    // not cut that report short. False when the budget ran out first.
    virtual bool wait_writer_done(std::chrono::milliseconds budget) = 0;
    // As `wait_writer_done`, but only until the writer has closed the
    // agent's stdin, which it does before it tells of anything: a stop
    // that waits for the agent to see the end of its input never waits
    // on standard error with it.
    virtual bool wait_input_closed(std::chrono::milliseconds budget) = 0;
};

// What the session knows of a pipe-mode agent: the record its launcher
// installs and its exit watcher completes.
struct PipeAgent {
    proto::ProcessIdentity identity;
    // Recorded once the exit is seen (the leader may still be held
    // uncollected).
    std::optional<proto::AgentExit> exit;
    // Set once the "exit" frame has been handed to the output path.
    bool exit_announced = false;
    // The exit as announced: neither code nor signal when the daemon ended
    // the agent after its output had ended.
    std::optional<proto::AgentExit> announced_exit;
    std::shared_ptr<AgentStdin> stdin_handle;
    // Set by the exit watcher as it collects the leader, which it does
    // only once nothing of its group runs: every kill of this agent's group
    // checks it, since from then on the pid may name another process.
    std::shared_ptr<containment::CollectedFlag> collected;
};

// Acknowledgement mode of the owner's stderr.
enum class StderrAckMode { NoneYet, WithoutAcks, WithAcks };

struct State {
    explicit State(framelog::FrameLog frame_log) : log(std::move(frame_log)) {}

    // Frame log and JSON-RPC id high-water marks.
    framelog::FrameLog log;
    int64_t rx_id_hwm = 0;
    int64_t tx_id_hwm = 0;
    // Bytes of the frame log reserved by "send" lines in flight, and the
    // number of those lines: each is logged after the ones ahead of it, so
    // its "tx" sequence number is at most the mark plus that count plus 1.
    // A new owner's welcome waits, a while, for the count to reach 0.
    uint64_t send_reserved = 0;
    uint64_t send_pending = 0;

    // Pipe-mode agent (present from a successful spawn on, also after it
    // has ended) and the pid of one whose spawn is in flight.
    std::optional<PipeAgent> pipe_agent;
    std::optional<int32_t> spawning_pid;

    // Stderr: the retained chunks with their numbering, the gap the next
    // delivered chunk carries and the owner's ack mode.
    child::StderrRing stderr_ring;
    std::optional<proto::StderrGap> pending_stderr_gap;
    StderrAckMode stderr_ack_mode = StderrAckMode::NoneYet;

    // PTY agent.
    std::shared_ptr<pty::LockedPty> pty_runtime;
    std::shared_ptr<pty::PtyController> pty_controller;
    std::optional<proto::ProcessIdentity> pty_identity;
    bool pty_spawn_announced = false;
    std::optional<UnannouncedPtyExit> pty_unannounced_exit;
    uint64_t pty_output_hwm = 0;
    // The retained output of the PTY agent (cloned to be read without the
    // state lock).
    std::shared_ptr<pty::RetainedOutput> pty_retained;
    // The credit of the connection last handed the agent's exit frame (the
    // terminal's, or a pipe agent's announced or replayed exit): a fence
    // waits, bounded, for that frame to be written before it answers.
    std::shared_ptr<output_credit::OutputCredit> exit_frame_credit;
    // Always present; shared with the PTY runtime's exit callbacks.
    std::shared_ptr<FinalFramesSlot> final_frames = std::make_shared<FinalFramesSlot>();

    // Owner slot.
    bool owner_attached = false;
    std::optional<OutboundSender> owner_sender;
    // "pty_output" frames queued for the owner's writer without waking it:
    // the output pump wakes it once per batch of a flat-out program's
    // output, and at once when the program pauses.
    uint32_t pty_output_unwoken = 0;
    std::optional<transport::platform::Stream> owner_socket;
    std::shared_ptr<output_credit::OutputCredit> owner_credit;
    bool live = false;
    bool pty_live = false;
    bool exit_delivered = false;
    std::optional<PtyAttachChoices> pty_attach_choices;
    bool ordered_results = false;

    // Replay and catch-up.
    std::optional<ReplayBuffer> replay;
    std::optional<ResyncSplice> resync;
    uint64_t catch_up_generation = 0;
    uint64_t rx_delivered = 0;
    uint64_t stderr_delivered = 0;

    // Pause: the reason in force, the marks of the last pause, the sources
    // holding it, and the gate paused producers and held reattaches wait on.
    std::optional<proto::PauseReason> pause_reason;
    uint64_t pause_retained = 0;
    uint64_t pause_quota = 0;
    uint8_t pause_sources = 0;
    std::shared_ptr<PauseGate> pause_gate = std::make_shared<PauseGate>();

    // Lifetime: the detached lifetime (none: nothing expires), the claim of
    // a pooled daemon not yet taken, and the stop setting.
    std::shared_ptr<DetachedTtl> detached;
    std::shared_ptr<PoolClaim> pool_claim;
    bool hangup_on_stop = false;

    // Spawning: a spawn admitted and not yet finished; a stop begun (no
    // agent starts from then on: a stop waits for a spawn in flight and
    // stops what it started); and a spawn in flight that the stop gave up
    // waiting for, which ends its agent itself once it has one.
    bool spawn_in_flight = false;
    bool stopping = false;
    bool spawn_outlived_stop = false;

    // Host scope of the agent (its "base" and control prefix).
    std::optional<host_scope::HostScope> host_scope;

    // Budgets of a stalled write.
    output_credit::Duration client_stall = std::chrono::seconds(5);
    output_credit::Duration replay_stall = std::chrono::seconds(60);

    // Paths.
    std::string log_dir;
    std::string socket_path;

    // The last stderr chunk number handed out (0 when none was).
    uint64_t stderr_hwm() const { return stderr_ring.high_water(); }
};

// The State behind its one mutex.
struct SharedState {
    explicit SharedState(State s) : state(std::move(s)) {}
    std::mutex mutex;
    State state;
    // The lifetime worker may take an ordered action the moment it is
    // queued, and its result travels to the client by another thread than
    // the immediate answer. The announcer passes through this lock before
    // it pushes a result, and a connection holds it from the submission
    // until the answer is queued, so an action's "pending" always reaches
    // the client before its result.
    std::mutex ordered_answers;
};

using StateRef = std::shared_ptr<SharedState>;
using StateLock = std::unique_lock<std::mutex>;

// Takes the state lock by trying every 2 ms until `deadline` (at least one
// try, even past it). Nothing when the deadline passed.
[[nodiscard]] std::optional<StateLock> lock_state_until(SharedState &shared,
                                                        Clock::time_point deadline);

// The longest time budget: longer ones are taken as this, which no
// deadline arithmetic can overflow.
inline constexpr std::chrono::milliseconds kLongestBudget = std::chrono::hours(24 * 365 * 100);

// Reads a time budget in decimal milliseconds from `var`; unset, zero or
// anything but digits (one leading "+" allowed) keeps `fallback`.
[[nodiscard]] std::chrono::milliseconds duration_override(const char *var,
                                                          std::chrono::milliseconds fallback);

} // namespace server
