#pragma once
// The runtime of a PTY agent.
//
// One thread per runtime, "dorvane-pty-lifetime", owns everything that
// touches the pseudo-terminal and the agent process: it opens the terminal,
// starts the output pump ("dorvane-pty-output") before the agent exists,
// launches the agent through the containment launcher, answers `start`,
// starts the exit waiter ("dorvane-pty-exit-wait"), and then applies the
// runtime's commands one at a time in queue order: input, resizes, ordered
// actions, the stop. Because every write to the terminal and every resize
// goes through this one thread, the action sequence numbers it hands out
// follow the order in which the agent saw the actions.
//
// The agent is reaped once, by that thread, inside the controller's reaped
// flag; every signal sent from elsewhere checks the flag under its mutex,
// so nothing signals the pid once it may belong to another process.
//
// Lock order (all of them below the server's state lock and a runtime's
// `LockedPty::mutex`):
//   - `PtyRuntime::mutex_` (the command sender and the thread handle) is
//     taken alone and held only for a non-blocking queue hand-over or a
//     move; never while waiting for the worker.
//   - The reaped flag's mutex and the PTY state lock (`SharedPty::mutex`)
//     are never held together.
//   - The resize gate (`SharedPty::resize_gate`) is held by the worker
//     across a resize of the terminal and the queueing of the model's
//     resize, and passed through by the pump after each read; it is never
//     held with the state lock or the reaped flag's mutex.
//   - Queue and hand-over mutexes are leaves.
// Neither the state lock nor the reaped flag's mutex is held across a write
// to the terminal, a resize, a reply, an announcement or a sink call.

#include "base/error.h"
#include "base/handover.h"
#include "base/queue.h"
#include "containment/containment.h"
#include "pty/ledger.h"
#include "pty/output.h"
#include "pty/pty.h"
#include "pty/terminal.h"
#include "screen_model/screen_model.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace pty {

inline constexpr std::string_view kLifetimeThreadName = "dorvane-pty-lifetime";
inline constexpr std::string_view kExitWaitThreadName = "dorvane-pty-exit-wait";

// a + b, or the largest counter when the sum would pass it.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// Most bytes one input command carries.
inline constexpr size_t kMaxInputBytes = 65'536;
// Commands waiting for the worker.
inline constexpr size_t kCommandQueueCapacity = 64;
// How often the agent is collected while the exit waiter is missing.
inline constexpr std::chrono::milliseconds kExitPollInterval{20};
// The drain of the output pump at the exit: on its own, then after the stop.
inline constexpr std::chrono::milliseconds kDrainBudget{2'000};
inline constexpr std::chrono::milliseconds kDrainStopBudget{250};
// Waits, screen, text and lines at the exit share this.
inline constexpr std::chrono::milliseconds kFinalScreenBudget{500};

// What the session server asks to run.
struct PtySpawnSpec {
    std::vector<std::string> argv;
    std::string cwd;
    std::unique_ptr<PtyContainment> containment;
    // The agent's whole environment.
    std::map<std::string, std::string> env;
    PtySize size;
    // `stop` hangs the agent's tree up before killing it.
    bool hangup_on_stop = false;
};

// What the agent's terminal showed at the exit; each item is present only
// when it was produced within the budget by a model that was not stale and
// covers every numbered chunk.
struct FinalScreen {
    std::optional<screen_model::snapshot::Formatted> screen;
    std::optional<screen_model::text::FormattedText> text;
    std::optional<screen_model::ScreenLines> lines;
};

// The session server's exit callbacks. Each is called at most once, the
// final screen first, both on "dorvane-pty-lifetime".
struct PtyExitSink {
    std::function<void(FinalScreen)> final_screen;
    std::function<void(PtyExit)> exited;
};

// What the agent's terminal showed at its exit, asked of `model` within one
// budget of 500 ms: pending waits finished first, then the screen, the text
// and the numbered lines, each kept only from a model that is not stale and
// only when it covers every numbered chunk (`output_hwm`). Writes the
// final-screen line.
[[nodiscard]] FinalScreen take_final_screen(screen_model::ScreenModel model, uint64_t output_hwm);

// The exit of a wait status: its code, or code 1 with the signal's name
// ("SIGTERM") for a death by signal.
[[nodiscard]] PtyExit exit_of_wait_status(int status);

// The fields of the "pty_action_result" frame of an ordered result
// ("unknown" carries the code "partial-write").
[[nodiscard]] OrderedOutcome frame_fields(const OrderedPtyResult &result);

// One entry of the command queue.
struct Command {
    struct Input {
        queue::HandoverSender<ActionReply> reply;
        std::string bytes;
    };
    struct Resize {
        queue::HandoverSender<ActionReply> reply;
        PtySize size;
    };
    struct Ordered {
        // The output sequence the client reports having seen.
        std::optional<uint64_t> observed;
        OrderedActionKey key;
        std::variant<std::string, PtySize> action;
    };
    struct Stop {
        queue::HandoverSender<error::Status> reply;
    };
    struct Exited {};
    struct ExitWaitFailed {};

    std::variant<Input, Resize, Ordered, Stop, Exited, ExitWaitFailed> kind;
};

// Looks at the exit of `pid`, a child of this process, without collecting
// it or waiting: true once it has exited, false while it runs, nothing when
// it cannot be waited for (collected already). EINTR is retried.
[[nodiscard]] std::optional<bool> exit_seen(int32_t pid);

// The handle on the launched process, shared by the runtime, the worker and
// the session server. The launcher replaces itself with the agent, so the
// pid is the agent's; it leads its own session and process group.
class AgentController final : public PtyController {
  public:
    AgentController(int32_t pid, bool hangup_on_stop)
        : pid_(pid), hangup_on_stop_(hangup_on_stop),
          reaped_(std::make_shared<containment::CollectedFlag>()) {}

    int32_t pid() const override { return pid_; }
    bool hangup_on_stop() const { return hangup_on_stop_; }
    bool reaped() const { return reaped_->collected(); }
    containment::CollectedFlag &reaped_flag() { return *reaped_; }

    // The agent's exit status once collected (the only place that reaps
    // it; worker only), nothing while it runs, or the error of the wait.
    // An agent seen to have exited is collected only after the members of
    // its group have been stopped (kill_tree_until_collected, up to the
    // kill grace), while its zombie still holds the number.
    [[nodiscard]] error::Result<std::optional<PtyExit>> collect();
    // Whether the agent has exited, without collecting it.
    [[nodiscard]] bool exited_uncollected() const;
    // SIGKILL to the agent's group unless reaped.
    void kill_immediately() override;
    // SIGCONT to the agent's group unless reaped.
    void continue_agent();
    // SIGKILL to the launched process itself unless reaped.
    void kill_child();
    // The agent's tree, listed between two looks at the reaped flag.
    [[nodiscard]] std::optional<process_list::ListResult> list_processes() override;
    // The same with another lister (tests reap the agent from inside it).
    [[nodiscard]] std::optional<process_list::ListResult>
    list_processes_with(const std::function<process_list::ListResult(uint32_t)> &list);

  private:
    int32_t pid_;
    bool hangup_on_stop_;
    std::shared_ptr<containment::CollectedFlag> reaped_;
};

// The worker's answer to `start` once the agent runs.
struct Ready {
    std::shared_ptr<AgentController> controller;
    int32_t agent_pid = 0;
};

// Everything the lifetime worker starts with.
struct WorkerInputs {
    PtySpawnSpec spec;
    OutputSink sink;
    PtyExitSink exit_sink;
    OrderedPtyAnnouncer announcer;
    std::shared_ptr<SharedPty> shared;
    std::shared_ptr<PumpControl> pump_control;
    screen_model::ScreenFeed feed;
    queue::Receiver<Command> commands;
    queue::Sender<Command> waiter_commands; // for the exit waiter
    std::shared_ptr<WakeLatch> wake;
    queue::HandoverSender<error::Result<Ready>> handshake;
};

// The body of "dorvane-pty-lifetime".
void lifetime_worker(WorkerInputs in);

// The runtime the session server holds for a PTY agent.
class PtyRuntime final : public PersistentPty {
  public:
    // Checks the spawn spec, creates the shared state and the screen model, and
    // starts the lifetime worker; returns once the agent has been launched
    // and released, or with the failure.
    [[nodiscard]] static error::Result<std::unique_ptr<PtyRuntime>>
    start(PtySpawnSpec spec, OutputSink sink, PtyExitSink exit_sink, OrderedPtyAnnouncer announcer);

    // Stops (errors discarded).
    ~PtyRuntime() override;
    PtyRuntime(const PtyRuntime &) = delete;
    PtyRuntime &operator=(const PtyRuntime &) = delete;

    // Input of at most 65,536 bytes; the reply carries its action number.
    [[nodiscard]] error::Result<PendingPtyAction> submit_input(std::string bytes);
    [[nodiscard]] error::Result<PendingPtyAction> submit_resize(PtySize size);
    // Hands one command to the worker without waiting.
    [[nodiscard]] error::Status command(Command command);

    OrderedOutcome submit_ordered_action(std::string_view producer, uint64_t seq,
                                         std::string_view digest_lower,
                                         const OrderedActionBody &action,
                                         std::optional<uint64_t> seen_output_seq) override;
    void continue_agent() override;
    std::optional<PtyStatus> status() override;
    // Kills and reaps the agent, finishes the exit path and joins the
    // worker. Every call after the first returns success at once.
    [[nodiscard]] error::Status stop() override;
    [[nodiscard]] ScreenSource screen_source() override;

    [[nodiscard]] RetainedOutput retained() const;
    [[nodiscard]] PtySize geometry() const;
    [[nodiscard]] std::optional<PtyExit> exit_status() const;
    const std::shared_ptr<AgentController> &controller() const { return controller_; }
    int32_t agent_pid() const { return agent_pid_; }
    const std::shared_ptr<SharedPty> &shared() const { return shared_; }

  private:
    PtyRuntime() = default;

    std::mutex mutex_; // guards command_tx_, killer_armed_ and lifetime_
    std::thread lifetime_;
    std::optional<queue::Sender<Command>> command_tx_;
    bool killer_armed_ = false;
    screen_model::ScreenModel model_{nullptr};
    std::shared_ptr<AgentController> controller_;
    std::shared_ptr<SharedPty> shared_;
    std::shared_ptr<WakeLatch> wake_;
    int32_t agent_pid_ = 0;
};

// Tests only: while set, the exit waiter of a runtime does not start, as if
// its thread could not be created.
void refuse_exit_waiter_for_tests(bool refuse);
bool exit_waiter_refused_for_tests();
// Tests only: while set, the worker's resizes of the terminal fail as an
// ioctl the terminal refuses does, and the terminal is not touched.
void refuse_terminal_resize_for_tests(bool refuse);
bool terminal_resize_refused_for_tests();

// Held while a launcher command is built and spawned.
extern std::mutex SPAWN_LOCK;

} // namespace pty
