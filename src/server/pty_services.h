#pragma once
// The session server's side of PTY hosting: the operations a connection
// calls for "pty_*" and "process_list" frames, and the per-connection state
// of live screen reads and process lists. A daemon without a PTY runtime
// answers them as an absent runtime does: spawns fail, attaches end the
// connection as not connected, reads and waits decline; process lists
// serve a pipe-mode agent.

#include "server/process_lists_pipe.h"
#include "server/state.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace server {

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

// A rendered screen for the copy, or none when it cannot be taken (the copy
// may be replaced by a fuller one); `first` tells whether this is the
// connection's first catch-up. Called without the state lock.
[[nodiscard]] std::optional<proto::PtyScreenFrame>
screen_for_reattach(pty::RetainedCopy &copy, const pty::RetainedOutput &retained, bool first);

// The resync repaint of a client that fell behind: one "pty_snapshot" from
// the copy and the screen; `lean` with a screen carries the covered frames.
[[nodiscard]] proto::ServerFrame resync_snapshot(const pty::RetainedCopy &copy,
                                                 const std::optional<proto::PtyScreenFrame> &screen,
                                                 bool lean);

// One owner connection's live screen reads and text waits.
class LiveScreenReads {
  public:
    LiveScreenReads(StateRef state, std::shared_ptr<output_credit::OutputCredit> credit,
                    OutboundSender sender);
    ~LiveScreenReads();
    LiveScreenReads(const LiveScreenReads &) = delete;
    LiveScreenReads &operator=(const LiveScreenReads &) = delete;

    // Ends live reads before a reattach: closes pending waits, joins reads.
    void settle();
    // Marks the connection live again after a successful PTY reattach.
    void went_live();

    [[nodiscard]] error::Status start_screen(uint64_t id);
    [[nodiscard]] error::Status start_text(uint64_t id, uint32_t rows);
    [[nodiscard]] error::Status start_lines(uint64_t id, uint32_t rows,
                                            std::optional<proto::LineCursorFrame> after);
    [[nodiscard]] error::Status
    request_wait(uint64_t id, std::optional<proto::LineCursorFrame> from, std::string_view needle);
    [[nodiscard]] error::Status cancel_wait(uint64_t id);

  private:
    StateRef state_;
    std::shared_ptr<output_credit::OutputCredit> credit_;
    OutboundSender sender_;
    bool live_ = false;
};

// One owner connection's process-list requests. The root is chosen under
// the state lock; a running pipe-mode agent's tree is listed on a worker.
class ProcessLists {
  public:
    explicit ProcessLists(OutboundSender sender);
    [[nodiscard]] error::Status request(uint64_t id, const StateRef &state);

  private:
    PipeProcessLists pipe_;
};

} // namespace server
