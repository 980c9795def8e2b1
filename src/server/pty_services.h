#pragma once
// The session server's side of PTY hosting: the spawn of a PTY agent with
// the callbacks through which its runtime talks back (the output sink, the
// exit sink and the ordered-result announcer), the operations a connection
// calls for "pty_*" and "process_list" frames, the reattach, replay and
// resync of PTY output, and the per-connection state of live screen reads
// and process lists. Without a PTY agent every operation answers as the
// runtime's absence requires: attaches end the connection as not
// connected, actions get no reply, reads and waits decline (as not live
// before a "pty_attach"), and process lists serve a pipe-mode agent.
//
// Locks: the state lock is never held while a runtime's lock, the PTY
// state lock or the final-frames slot's lock is taken (state.h). The output
// sink runs on the pump thread under the state lock, with the credit's and
// the detached lifetime's locks inside it.

#include "pty/runtime.h"
#include "server/live_reads.h"
#include "server/process_lists.h"
#include "server/state.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace server {

inline constexpr std::string_view kPtyEmptyArgv = "PTY spawn specification has an empty argv";
inline constexpr std::string_view kPtyWindowsShell =
    "a PTY spawn cannot run a cmd.exe command line";
inline constexpr std::string_view kPtyZeroSize = "PTY rows and columns must be nonzero";
inline constexpr std::string_view kPtyHostScope =
    "a host scope needs the host's systemd, which only Linux has";
inline constexpr std::string_view kPtyNoIdentity =
    "PTY containment released without process identity";
inline constexpr std::string_view kPtyGeometryLost =
    "PTY runtime did not retain its initial geometry";
inline constexpr std::string_view kPtyPidMismatch =
    "PTY process identity did not match spawned process";
inline constexpr std::string_view kAbandonedTerminal = "an abandoned terminal";
inline constexpr std::string_view kPtyResultsThreadName = "dorvane-pty-action-results";

inline constexpr std::string_view kNoPty = "dorvane has no PTY";
inline constexpr std::string_view kBarrierNotReached =
    "PTY retained output did not reach the replay barrier";
inline constexpr std::string_view kPtyWatermarkTooHigh =
    "PTY replay watermark exceeds high-water mark";
inline constexpr std::string_view kPtyReplayAbandoned = "dorvane PTY replay was abandoned";
inline constexpr std::string_view kPtyReplayKindChanged = "dorvane PTY replay kind changed";

// A raw repaint (screen plus continuation bytes) larger than this is never
// sent, neither as a reattach's repaint nor as the final screen.
inline constexpr uint64_t kMaxRawScreenBytes = 8'388'608;
// The encoded repaint and final frames of one frame stay below this, so the
// frame with its other fields stays within the control line limit.
inline constexpr uint64_t kMaxEncodedScreenFrames = 14'789'351;
// The plain-action wait for the lifetime worker's answer.
inline constexpr std::chrono::seconds kPtyActionBudget{30};
// How long the exit callback tries for the state lock.
inline constexpr std::chrono::seconds kExitStateBudget{10};

// What the spawn and the exit callbacks share of one PTY agent: the pid
// (0 until the spawn checked the launch) and what the stamp needs, so that
// the stamp is written with the exit even when the state lock stays busy.
// `log_dir` and `socket_path` are fixed before any callback exists;
// `start_identity` is written once, before `pid` is published (release),
// and read only after `pid` was seen non-zero (acquire).
struct PtyAgentCell {
    std::string log_dir;
    std::string socket_path;
    std::string start_identity;
    std::atomic<int32_t> pid{0};
};

// The exit sink of a PTY agent: the final-screen callback keeps the final
// frames in `slot`; the exit callback hands "pty_exit" to the owner when it
// is due and rewrites the stamp. `state` is held weakly: the State owns the
// runtime whose threads run these callbacks.
[[nodiscard]] pty::PtyExitSink pty_exit_sink(std::shared_ptr<PtyAgentCell> cell,
                                             std::shared_ptr<FinalFramesSlot> slot,
                                             std::weak_ptr<SharedState> state);

// Marks the PTY agent's "spawned" as queued (state lock held): from now on
// its output and exit go to the owner. An exit held back until then goes to
// an owner that is due it; returns the credit to let go after the lock.
[[nodiscard]] std::shared_ptr<output_credit::OutputCredit> announce_pty_spawn(State &state);

// Queues "spawned" on `reply` and announces it, in one hold of the state
// lock when the queue has room. Runs on the spawner thread without the
// state lock.
void queue_pty_spawned(const StateRef &state, OutboundSender &reply, proto::ServerFrame spawned);

// The final-screen callback's work, as frames within the frame limits
// (the lines left out when the three encodings reach
// kMaxEncodedScreenFrames).
[[nodiscard]] FinalScreenFrames final_frames_of(pty::FinalScreen final_screen);

// The output sink's work for one chunk, with the state lock held.
// Its "pty_output" frame is queued for the owner's writer without waking
// it, until about a socket write's worth is queued.
void offer_pty_output(State &state, const pty::PtyOutput &chunk);
// The output sink's flush, with the state lock held: wakes the owner's
// writer for what `offer_pty_output` queued quietly.
void flush_pty_output(State &state);

// The body of "dorvane-pty-action-results": pushes each ordered result to
// the owner that uses ordered actions, while it takes PTY output.
void announce_ordered_results(pty::OrderedPtyAnnouncements announcements,
                              std::weak_ptr<SharedState> state);

// Tests only: makes one of the launch checks of the next PTY spawns fail
// (1 no identity, 2 geometry, 3 pid; 0 none).
void fail_launch_check_for_tests(int check);

// A spawn failure: its code word and message.
struct SpawnFailure {
    proto::SpawnFailureCode code = proto::SpawnFailureCode::Spawn;
    std::string message;
};

// Starts a "pty"-mode agent and records it in the State. Runs on the
// spawner thread without the state lock.
[[nodiscard]] std::variant<proto::ProcessIdentity, SpawnFailure>
spawn_pty(const proto::SpawnSpec &spec, const StateRef &state);

// A resize or input bytes for the PTY.
struct PtyResizeAction {
    uint16_t cols = 0;
    uint16_t rows = 0;
};
using PtyPlainAction = std::variant<std::string, PtyResizeAction>;

// The sequence number the runtime gave the action, or nothing without a
// runtime or when it failed. Waits at most 30 s for the runtime.
[[nodiscard]] std::optional<uint64_t> apply_pty_action(const StateRef &state,
                                                       const PtyPlainAction &action);

// Lets a stopped PTY agent continue; nothing without a runtime.
void continue_pty(const StateRef &state);

// 1 to 128 bytes without a control character (Unicode category Cc).
[[nodiscard]] bool ordered_producer_is_valid(std::string_view text);

// The answer to "pty_attach": a replay of retained output, then live.
[[nodiscard]] error::Status
replay_pty_attach(const StateRef &state, OutboundSender &sender,
                  const std::shared_ptr<output_credit::OutputCredit> &credit,
                  std::shared_ptr<WritingHandle> handle,
                  const proto::ClientFrame::PtyAttach &attach);

// Polls the retained output's high-water mark every millisecond for at most
// kRetainedWait until it reaches `barrier`, then copies what is retained
// after `after`. None when the mark stays below the barrier. Called
// without the state lock.
inline constexpr std::chrono::seconds kRetainedWait{5};
[[nodiscard]] std::optional<pty::RetainedCopy> retained_through(const pty::RetainedOutput &retained,
                                                                uint64_t barrier, uint64_t after);

// Why a reattach gets no repaint (logged, never sent).
struct ScreenDecline {
    enum class Kind : uint8_t { Model, Evicted, Resized, Rebuilt, TooLarge };
    Kind kind = Kind::Model;
    std::optional<screen_model::SnapshotError> model; // Model
    uint64_t seq = 0;                                 // Evicted: through; Rebuilt: since
    uint64_t output_start_seq = 0;                    // Evicted, Rebuilt
    uint64_t bytes = 0;                               // TooLarge
    // "Model(TimedOut)", "Evicted { through_seq: 3, output_start_seq: 9 }", ...
    std::string text() const;
};

// Whether a formatted screen can repaint a client given the copy: the
// repaint, or why not. The copy is replaced by every retained chunk when
// it stops short of the screen.
[[nodiscard]] std::variant<proto::PtyScreenFrame, ScreenDecline>
judge_screen(screen_model::snapshot::Formatted screen, pty::RetainedCopy &copy,
             const pty::RetainedOutput &retained);

// A rendered screen for the copy, or none when it cannot be taken (the copy
// may be replaced by a fuller one); with `log` the outcome is written on
// stderr. Called without the state lock.
[[nodiscard]] std::optional<proto::PtyScreenFrame>
screen_for_reattach(pty::RetainedCopy &copy, const pty::RetainedOutput &retained, bool log);

// One "pty_snapshot": the chunks of the copy above `from`, the exit (with
// the final frames when given), the repaint, the lean cover and the
// evicted status report.
[[nodiscard]] proto::ServerFrame
pty_snapshot_frame(const pty::RetainedCopy &copy, std::optional<proto::PtyScreenFrame> repaint,
                   const std::shared_ptr<const FinalScreenFrames> &final_frames, uint64_t from,
                   const std::optional<std::vector<pty::PtyOutput>> &covered);

// The resync repaint of a client that fell behind: one "pty_snapshot" from
// the copy and the screen; `lean` with a screen carries the covered frames
// and only the output after the screen.
[[nodiscard]] proto::ServerFrame resync_snapshot(const pty::RetainedCopy &copy,
                                                 const std::optional<proto::PtyScreenFrame> &screen,
                                                 bool lean);

} // namespace server
