// The lifetime worker ("dorvane-pty-lifetime"): opens the terminal, launches
// the agent, serves the command queue, and runs the exit path (reap, drain,
// final screen, delivery, disposal). Also the exit waiter's body.
#include "pty/runtime.h"

#include "base/diag.h"
#include "base/panic.h"
#include "base/thread.h"

#include <algorithm>
#include <csignal>
#include <limits>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pty {

std::mutex SPAWN_LOCK;

namespace {

using Clock = std::chrono::steady_clock;
using Code = proto::PtyActionCode;

constexpr std::string_view kExhausted = "PTY action sequence exhausted";
constexpr std::string_view kProcessExited = "PTY process exited";
constexpr std::string_view kDrainExceeded = "PTY output drain exceeded its shutdown budget";
constexpr std::string_view kInvalidAgentPid = "PTY containment returned an invalid agent pid";
constexpr std::string_view kWaitsUnfinished =
    "dorvane: screen waits were not finished at the exit: ";
constexpr uint64_t kMaxCounter = std::numeric_limits<uint64_t>::max();

// The pseudo-terminal's own failures reach callers as "other" errors
// carrying the failure's text.
error::Error terminal_error(const error::Error &e) { return error::other(e.text()); }

// What the worker keeps of the open terminal. The master is also the
// writer; the reader (a duplicate of the master) belongs to the pump.
struct TerminalIo {
    std::optional<PumpThread> pump;
    platform::fs::Fd master;

    TerminalIo(PumpThread p, platform::fs::Fd m) : pump(std::move(p)), master(std::move(m)) {}
    TerminalIo(TerminalIo &&) = default;
    TerminalIo &operator=(TerminalIo &&) = default;
    // Dropped without a drain, the pump is left to end by itself: at the
    // end of the output, or when its sink or feed go.
    ~TerminalIo() {
        if (pump && pump->thread.joinable()) pump->thread.detach();
    }
};

// Waits for the pump to end on its own, then asks it to stop (which also
// breaks a read it is blocked in), then gives up on it.
error::Status drain_output(PumpControl &control, TerminalIo &io) {
    if (!io.pump) return {};
    auto ended = io.pump->ended.recv_timeout(kDrainBudget);
    if (ended.status == queue::RecvStatus::Empty) {
        control.request_stop();
        ended = io.pump->ended.recv_timeout(kDrainStopBudget);
        if (ended.status == queue::RecvStatus::Empty) {
            io.pump->thread.detach();
            io.pump.reset();
            return error::make(error::Kind::TimedOut, std::string(kDrainExceeded));
        }
    }
    io.pump->thread.join();
    io.pump.reset();
    return {};
}

// The exit waiter: sees the exit without collecting it, wakes a worker that
// may be blocked in a write, and tells it. The queue may be full, so the
// wake-up comes first.
void exit_waiter(int32_t pid, queue::Sender<Command> tx, std::shared_ptr<WakeLatch> wake) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
            wake->set();
            (void)tx.send(Command{Command::Exited{}});
            return;
        }
        if (errno == EINTR) continue;
        if (errno == ECHILD) return; // already collected by the worker
        (void)tx.send(Command{Command::ExitWaitFailed{}});
        return;
    }
}

std::string decimal(uint64_t v) { return std::to_string(v); }

class Worker {
  public:
    explicit Worker(WorkerInputs in) : in_(std::move(in)) {}

    void run() {
        auto ready = open_runtime();
        if (!ready) {
            (void)in_.handshake.send(std::move(ready));
            return;
        }
        if (in_.handshake.send(std::move(ready)) != queue::SendStatus::Sent) {
            in_.waiter_commands.reset();
            (void)stop_and_finish();
            wait_for_disposal();
            return;
        }
        in_.handshake.reset();
        start_exit_waiter();
        serve();
    }

  private:
    // ---- opening -------------------------------------------------------

    error::Result<Ready> open_runtime() {
        auto opened = open_pty(in_.spec.size);
        if (!opened) return terminal_error(opened.error());
        auto reader = MasterReader::clone_of(opened->master.get());
        if (!reader) return terminal_error(reader.error());
        auto pump =
            start_pump(std::move(*reader), in_.sink, in_.shared, in_.pump_control, in_.feed);
        if (!pump) return pump.error();
        TerminalIo io(std::move(*pump), std::move(opened->master));

        error::Result<int32_t> spawned = error::other("");
        {
            std::scoped_lock lock(SPAWN_LOCK);
            spawned = spawn_on_slave(launch_command(), opened->slave_path);
        }
        if (!spawned) {
            io.master.reset();
            opened->slave.reset();
            (void)drain_output(*in_.pump_control, io);
            return terminal_error(spawned.error());
        }
        opened->slave.reset();
        diag::startup_trace("pty-launcher-spawned");
        // A successful spawn always names the child.
        const int32_t pid = *spawned;
        auto adopted = in_.spec.containment->adopt_and_release(pid);
        if (!adopted || *adopted == 0) {
            cleanup_failed_spawn(pid, io);
            if (!adopted) return adopted.error();
            return error::invalid_data(std::string(kInvalidAgentPid));
        }
        controller_ = std::make_shared<AgentController>(pid, in_.spec.hangup_on_stop);
        io_.emplace(std::move(io));
        return Ready{controller_, *adopted};
    }

    LaunchCommand launch_command() const {
        const PtyContainment &c = *in_.spec.containment;
        LaunchCommand cmd;
        cmd.program = c.launcher_path();
        cmd.args = c.launcher_args(static_cast<uint32_t>(::getpid()));
        cmd.args.emplace_back("--");
        cmd.args.insert(cmd.args.end(), in_.spec.argv.begin(), in_.spec.argv.end());
        cmd.cwd = in_.spec.cwd;
        for (const auto &[name, value] : proto::env_sorted(in_.spec.env)) {
            std::string entry;
            entry.reserve(name.size() + 1 + value.size());
            entry.append(name).append("=").append(value);
            cmd.env.push_back(std::move(entry));
        }
        return cmd;
    }

    // The launcher exists but was not adopted: it is terminated and
    // collected here, and the terminal closed and drained.
    void cleanup_failed_spawn(int32_t pid, TerminalIo &io) {
        // Only this thread can collect it, so until then the number is ours;
        // ended but not collected, its zombie keeps it so.
        ::kill(-pid, SIGTERM);
        const auto kill_at = Clock::now() + containment::kKillGrace;
        bool killed = false;
        std::optional<bool> done;
        while ((done = exit_seen(pid)) && !*done) {
            if (!killed && Clock::now() >= kill_at) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                killed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A released launcher may have started the agent's own children;
        // they go while the leader still holds the number.
        if (done) containment::kill_tree(pid);
        // Whatever the adoption armed, a fatal signal must not aim at this
        // group once its number can be free again.
        containment::clear_fatal_signal_group(pid);
        if (done) {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        io.master.reset();
        (void)drain_output(*in_.pump_control, io);
    }

    void start_exit_waiter() {
        auto tx = std::move(in_.waiter_commands);
        if (exit_waiter_refused_for_tests()) {
            polling_ = true;
            return;
        }
        auto started = thread::spawn(
            std::string(kExitWaitThreadName),
            [pid = controller_->pid(), tx = std::move(tx), wake = in_.wake]() mutable {
                exit_waiter(pid, std::move(tx), std::move(wake));
            });
        if (!started) {
            polling_ = true;
            return;
        }
        started->detach();
    }

    // ---- serving -------------------------------------------------------

    void serve() {
        poll_deadline_ = Clock::now() + kExitPollInterval;
        for (;;) {
            std::optional<Command> cmd;
            bool gone = false;
            if (!polling_) {
                cmd = in_.commands.recv();
                gone = !cmd;
            } else {
                auto got = in_.commands.recv_until(poll_deadline_);
                if (got.status == queue::RecvStatus::Received) cmd = std::move(got.value);
                gone = got.status == queue::RecvStatus::Disconnected;
            }
            if (gone) {
                (void)stop_and_finish();
                wait_for_disposal();
                return;
            }
            bool collect_now = false;
            if (cmd) {
                switch (cmd->kind.index()) {
                case 0:
                    apply(std::get<Command::Input>(cmd->kind));
                    break;
                case 1:
                    apply(std::get<Command::Resize>(cmd->kind));
                    break;
                case 2:
                    apply(std::get<Command::Ordered>(cmd->kind));
                    break;
                case 3: {
                    auto result = stop_and_finish();
                    (void)std::get<Command::Stop>(cmd->kind).reply.send(std::move(result));
                    wait_for_disposal();
                    return;
                }
                case 4:
                    collect_now = true;
                    break;
                default:
                    polling_ = true;
                    poll_deadline_ = Clock::now();
                    break;
                }
            }
            const auto now = Clock::now();
            if (polling_ && now >= poll_deadline_) collect_now = true;
            if (!collect_now) continue;
            if (polling_) poll_deadline_ = now + kExitPollInterval;
            auto collected = controller_->collect();
            if (collected && *collected) {
                (void)finish_reaped(**collected);
                wait_for_disposal();
                return;
            }
            if (!polling_) {
                polling_ = true;
                poll_deadline_ = now + kExitPollInterval;
            }
        }
    }

    // Writes input, giving up when the agent is gone or the runtime stops;
    // without an exit waiter it looks for the exit itself while it waits.
    WriteOutcome write(std::string_view bytes) {
        return write_master(io_->master.get(), bytes, *in_.wake,
                            polling_ ? static_cast<int>(kExitPollInterval.count()) : 0, [&] {
                                if (!controller_->exited_uncollected()) return false;
                                in_.wake->set();
                                return true;
                            });
    }

    error::Status resize_terminal(const PtySize &size) {
        if (terminal_resize_refused_for_tests()) return error::Error::from_errno(ENOTTY);
        return resize_pty(io_->master.get(), size);
    }

    PtySize recorded_size() {
        std::scoped_lock lock(in_.shared->mutex);
        const PtyState &s = in_.shared->state;
        return PtySize{s.rows, s.cols, s.pixel_width, s.pixel_height};
    }

    // Applies a new size to the terminal, then to the screen model; an
    // unchanged one touches neither, and one the terminal refuses leaves the
    // model as it was. The program redraws as soon as the new size reaches
    // it: the pump holds what it reads meanwhile at the resize gate until
    // the model has the new size queued, so the model takes that redraw at
    // the new size, as the client's terminal does.
    error::Status apply_size(const PtySize &size) {
        if (size == recorded_size()) return {};
        std::scoped_lock gate(in_.shared->resize_gate);
        if (auto s = resize_terminal(size); !s) return terminal_error(s.error());
        in_.feed.resize(size.rows, size.cols);
        return {};
    }

    void apply(Command::Input &c) {
        if (counter_ == kMaxCounter) {
            (void)c.reply.send(error::other(std::string(kExhausted)));
            return;
        }
        const WriteOutcome w = write(c.bytes);
        const bool ok = w.complete(c.bytes.size());
        uint64_t seq = 0;
        {
            std::scoped_lock lock(in_.shared->mutex);
            PtyState &s = in_.shared->state;
            s.input_bytes = saturating_add(s.input_bytes, c.bytes.size());
            if (ok) {
                seq = ++counter_;
                s.action_hwm = seq;
            }
        }
        if (ok) {
            (void)c.reply.send(seq);
        } else if (w.abandoned) {
            (void)c.reply.send(error::make(error::Kind::BrokenPipe, std::string(kProcessExited)));
        } else {
            (void)c.reply.send(*w.error);
        }
    }

    void apply(Command::Resize &c) {
        if (counter_ == kMaxCounter) {
            (void)c.reply.send(error::other(std::string(kExhausted)));
            return;
        }
        if (auto s = apply_size(c.size); !s) {
            (void)c.reply.send(s.error());
            return;
        }
        uint64_t seq;
        {
            std::scoped_lock lock(in_.shared->mutex);
            PtyState &s = in_.shared->state;
            s.rows = c.size.rows;
            s.cols = c.size.cols;
            s.pixel_width = c.size.pixel_width;
            s.pixel_height = c.size.pixel_height;
            seq = ++counter_;
            s.action_hwm = seq;
        }
        (void)c.reply.send(seq);
    }

    void apply(Command::Ordered &c) {
        std::optional<uint64_t> failed;
        {
            std::scoped_lock lock(in_.shared->mutex);
            failed = in_.shared->state.ledger.failed_before(c.key);
        }
        ActionOutcome outcome = ActionOutcome::rejected(Code::WriteFailed);
        bool applied = false;
        const auto *size = std::get_if<PtySize>(&c.action);
        if (failed) {
            outcome = ActionOutcome::rejected(Code::SequenceGap, *failed);
        } else if (counter_ != kMaxCounter) {
            if (size) {
                applied = static_cast<bool>(apply_size(*size));
            } else {
                const std::string &bytes = std::get<std::string>(c.action);
                const WriteOutcome w = write(bytes);
                // The writer keeps nothing back, so there is nothing to flush.
                applied = w.complete(bytes.size());
                if (!applied && w.written > 0) outcome = ActionOutcome::unknown();
            }
        }
        if (applied) {
            ++counter_;
            outcome = ActionOutcome::applied(counter_);
        }
        const uint64_t numbered = in_.shared->numbered.load(std::memory_order_acquire);
        OrderedPtyResult result;
        {
            std::scoped_lock lock(in_.shared->mutex);
            PtyState &s = in_.shared->state;
            if (applied) {
                s.action_hwm = counter_;
                if (c.observed) {
                    const uint64_t cap = std::max(numbered, s.output_hwm);
                    s.input_seen_output_seq =
                        std::max(s.input_seen_output_seq, std::min(*c.observed, cap));
                }
                if (size) {
                    s.rows = size->rows;
                    s.cols = size->cols;
                    s.pixel_width = size->pixel_width;
                    s.pixel_height = size->pixel_height;
                }
            }
            result = s.ledger.complete_with(
                c.key, outcome, applied ? std::optional<uint64_t>(s.input_bytes) : std::nullopt);
        }
        in_.announcer.offer(std::move(result));
    }

    // ---- the exit path ---------------------------------------------------

    // Kills and reaps the agent, then finishes. Only this thread collects
    // the agent, so until it has, the pid and its group are the agent's.
    error::Status stop_and_finish() {
        const int32_t pid = controller_->pid();
        (void)containment::signal_group_until_collected(pid, SIGTERM, controller_->reaped_flag());
        const auto kill_at = Clock::now() + containment::kKillGrace;
        bool killed = false;
        for (;;) {
            auto collected = controller_->collect();
            if (!collected) {
                io_.reset();
                return collected.error();
            }
            if (*collected) return finish_reaped(**collected);
            if (!killed && Clock::now() >= kill_at) {
                controller_->kill_immediately();
                killed = true;
            }
            std::this_thread::sleep_for(kExitPollInterval);
        }
    }

    // The members the agent left were stopped before it was collected.
    error::Status finish_reaped(const PtyExit &status) {
        // The end of the output now comes once nothing holds the slave.
        io_->master.reset();
        const error::Status drained = drain_output(*in_.pump_control, *io_);
        FinalScreen final;
        if (drained) {
            uint64_t hwm;
            {
                std::scoped_lock lock(in_.shared->mutex);
                hwm = in_.shared->state.output_hwm;
            }
            final = take_final_screen(in_.feed.reader(), hwm);
        }
        deliver(std::move(final), status);
        return drained;
    }

    // The exit is recorded and delivered once: a second finishing step finds
    // it recorded and delivers nothing.
    void deliver(FinalScreen final, const PtyExit &status) {
        {
            std::scoped_lock lock(in_.shared->mutex);
            if (in_.shared->state.exit) return;
        }
        if (in_.exit_sink.final_screen) in_.exit_sink.final_screen(std::move(final));
        {
            std::scoped_lock lock(in_.shared->mutex);
            if (in_.shared->state.exit) return;
            in_.shared->state.exit = status;
        }
        if (in_.exit_sink.exited) in_.exit_sink.exited(status);
    }

    // Answers what still arrives until the runtime is stopped or dropped.
    void wait_for_disposal() {
        for (;;) {
            auto cmd = in_.commands.recv();
            if (!cmd) return;
            switch (cmd->kind.index()) {
            case 0:
                (void)std::get<Command::Input>(cmd->kind).reply.send(
                    error::make(error::Kind::BrokenPipe, std::string(kProcessExited)));
                break;
            case 1:
                (void)std::get<Command::Resize>(cmd->kind).reply.send(
                    error::make(error::Kind::BrokenPipe, std::string(kProcessExited)));
                break;
            case 2: {
                const auto &key = std::get<Command::Ordered>(cmd->kind).key;
                OrderedPtyResult result;
                {
                    std::scoped_lock lock(in_.shared->mutex);
                    result = in_.shared->state.ledger.complete_with(
                        key, ActionOutcome::rejected(Code::WriteFailed), std::nullopt);
                }
                in_.announcer.offer(std::move(result));
                break;
            }
            case 3:
                (void)std::get<Command::Stop>(cmd->kind).reply.send(error::Status{});
                return;
            default:
                break;
            }
        }
    }

    WorkerInputs in_;
    std::optional<TerminalIo> io_;
    std::shared_ptr<AgentController> controller_;
    // The last applied action's sequence number; inputs, resizes and
    // ordered actions share it.
    uint64_t counter_ = 0;
    bool polling_ = false;
    Clock::time_point poll_deadline_;
};

} // namespace

FinalScreen take_final_screen(screen_model::ScreenModel model, uint64_t hwm) {
    using screen_model::SnapshotError;
    const auto t0 = Clock::now();
    const auto deadline = t0 + kFinalScreenBudget;
    auto remaining = [&]() -> std::optional<screen_model::Budget> {
        const auto left = std::chrono::duration_cast<screen_model::Budget>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        return left;
    };

    if (auto budget = remaining()) {
        if (auto done = model.finish_waits(*budget); !done)
            diag::line(std::string(kWaitsUnfinished) + done.error().text() + "\n");
    } else {
        diag::line(std::string(kWaitsUnfinished) + SnapshotError::timed_out().text() + "\n");
    }

    screen_model::Outcome<screen_model::snapshot::Formatted> screen{SnapshotError::timed_out()};
    if (auto budget = remaining()) {
        auto cap = model.ask(screen_model::AskKind::Snapshot, true, *budget);
        if (!cap) {
            screen = cap.error();
        } else if (auto *snap = std::get_if<screen_model::snapshot::ScreenSnapshot>(&*cap)) {
            screen = screen_model::snapshot::Formatted::finish(std::move(*snap));
        } else {
            panic::panic("the screen model answered a screen request with text");
        }
    }
    screen_model::Outcome<screen_model::text::FormattedText> text{SnapshotError::timed_out()};
    if (auto budget = remaining()) {
        auto cap = model.ask(screen_model::AskKind::Text, true, *budget);
        if (!cap) {
            text = cap.error();
        } else if (auto *t = std::get_if<screen_model::text::ScreenText>(&*cap)) {
            text = screen_model::text::FormattedText::finish(std::move(*t),
                                                             screen_model::text::kNoLimit);
        } else {
            panic::panic("the screen model answered a text request with a screen");
        }
    }
    screen_model::Outcome<std::optional<screen_model::ScreenLines>> lines{
        SnapshotError::timed_out()};
    if (auto budget = remaining()) lines = model.lines_at_exit(*budget);

    // Kept only from a live model and only when it covers every chunk.
    const bool stale = model.stale().has_value();
    FinalScreen final;
    auto verdict = [&](auto &outcome, auto &slot) -> std::string {
        if (!outcome) return "left out (" + outcome.error().text() + ")";
        if (stale || outcome->through != hwm)
            return "left out (through output " + decimal(outcome->through) + ")";
        slot = std::move(*outcome);
        return "taken";
    };
    const std::string s = verdict(screen, final.screen);
    const std::string t = verdict(text, final.text);
    std::string l;
    if (lines && !*lines) {
        l = "never numbered";
    } else if (!lines) {
        l = "left out (" + lines.error().text() + ")";
    } else {
        auto &numbered = **lines;
        if (stale || numbered.through != hwm) {
            l = "left out (through output " + decimal(numbered.through) + ")";
        } else {
            final.lines = std::move(numbered);
            l = "taken";
        }
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    diag::line("dorvane: final screen of output " + decimal(hwm) + ": screen " + s + ", text " + t +
               ", lines " + l + " in " + decimal(static_cast<uint64_t>(us)) + " us\n");
    return final;
}

void lifetime_worker(WorkerInputs in) {
    Worker worker(std::move(in));
    worker.run();
}

} // namespace pty
