#include "child/spawn.h"

#include "base/diag.h"
#include "base/thread.h"
#include "child/agent_stdin.h"
#include "child/exit_watch.h"
#include "child/rx_pump.h"
#include "child/stamp.h"
#include "child/stderr_ring.h"
#include "containment/containment.h"
#include "containment/host_scope.h"
#include "protocol/envelope.h"
#include "server/output.h"
#include "server/send.h"
#include "server/shutdown.h"

#include <cerrno>
#include <thread>

namespace child {

namespace {

using server::StateRef;

// How long a stop waits, once the agent's group is stopped, for its exit to
// be announced, whoever it is announced to. An agent that has ended is
// waited for longer where an owner is due its exit (see fence).
constexpr auto kFenceExitBudget = std::chrono::seconds(3);
constexpr auto kFenceHostScopeExtra = std::chrono::seconds(5);
constexpr auto kFenceExitPoll = std::chrono::milliseconds(20);
constexpr auto kStateLockBudget = std::chrono::seconds(10);
constexpr std::string_view kAbandonedSpawn = "an abandoned spawn";

// Nothing reads the agent's stdin any more: what a write would report.
error::Error agent_stdin_gone() { return error::Error::from_errno(EPIPE); }

// How long a stop waits for the stdin writer to tell of the line it was
// writing: it is woken at once, so this only bounds a wedged writer.
constexpr auto kStdinWriterReportBudget = std::chrono::seconds(1);

// Stops writing to the agent (its exit or a fence) and gives back what the
// lines still queued had reserved; those lines, each to be reported once
// the state lock is released, and the writer, whose own report of a line
// it was writing is to be waited for then. Under the state lock.
std::deque<server::StdinLine> drop_stdin(server::State &s,
                                         std::shared_ptr<server::AgentStdin> &writer) {
    if (!s.pipe_agent || !s.pipe_agent->stdin_handle) return {};
    writer = s.pipe_agent->stdin_handle;
    auto dropped = writer->stop(agent_stdin_gone());
    server::give_back(s, dropped);
    return dropped;
}

// Without the state lock: reports the lines a stop dropped, then waits for
// the writer's report of the line it was writing, so that a daemon ending
// next does not cut it short.
void report_dropped_stdin(std::deque<server::StdinLine> &dropped,
                          const std::shared_ptr<server::AgentStdin> &writer) {
    server::lines_not_written(dropped, agent_stdin_gone());
    if (writer) (void)writer->wait_writer_done(kStdinWriterReportBudget);
}

// The credit of the owner an announced exit goes to: one whose connection
// is live or being caught up takes it into its queue. Under the state lock.
std::shared_ptr<output_credit::OutputCredit> owner_due_exit(const server::State &s) {
    if (s.owner_sender || s.replay || s.resync) return s.owner_credit;
    return nullptr;
}

// The writer's reports, applied to the session.
class StateStdinOutcomes final : public StdinOutcomes {
  public:
    explicit StateStdinOutcomes(StateRef shared) : shared_(std::move(shared)) {}

    void written(server::StdinLine line) override {
        server::line_written(*shared_, std::move(line));
    }
    void not_written(std::deque<server::StdinLine> lines, const error::Error &why) override {
        {
            std::scoped_lock lock(shared_->mutex);
            server::give_back(shared_->state, lines);
        }
        server::lines_not_written(lines, why);
    }

  private:
    StateRef shared_;
};

// The stdout relay's view of the session.
class StateRelayPort final : public RelayPort {
  public:
    StateRelayPort(StateRef shared, std::shared_ptr<containment::CollectedFlag> collected)
        : shared_(std::move(shared)), collected_(std::move(collected)) {
        std::scoped_lock lock(shared_->mutex);
        ttl_ = shared_->state.detached;
        gate_ = shared_->state.pause_gate;
    }

    void touch() override {
        if (ttl_) ttl_->touch();
    }
    std::unique_lock<std::mutex> lock_state() override { return std::unique_lock(shared_->mutex); }
    error::Status recover_after_storage_error() override {
        return state().log.recover_after_storage_error();
    }
    bool logged_rx(uint64_t seq, std::string_view text) override {
        for (const auto &f : state().log.frames())
            if (f.dir == framelog::Dir::Rx && f.seq == seq && f.line == text) return true;
        return false;
    }
    bool can_fit(std::string_view text) override {
        auto &s = state();
        return s.log.can_fit_with_reserved(framelog::Dir::Rx, text, s.send_reserved);
    }
    AppendResult append(std::string_view text) override {
        AppendResult r;
        auto a = state().log.append_bounded(framelog::Dir::Rx, text);
        if (!a) {
            r.kind = AppendResult::Kind::Failed;
            r.error = a.error();
        } else if (!a->appended) {
            r.kind = AppendResult::Kind::OverQuota;
            r.used = a->used;
            r.quota = a->quota;
        } else {
            r.seq = a->seq;
        }
        return r;
    }
    uint64_t last_rx_seq() override { return state().log.hwm(framelog::Dir::Rx); }
    std::pair<uint64_t, uint64_t> usage() override {
        return {state().log.used(), state().log.quota()};
    }
    void deliver(uint64_t seq, std::string_view text, bool resume) override {
        auto &s = state();
        envelope::IdHwm hwm{s.rx_id_hwm};
        hwm.observe(envelope::classify(text));
        s.rx_id_hwm = hwm.value;
        if (resume) server::resume(s, server::kPauseSourceRelay);
        server::push_live(s, proto::ServerFrame{proto::ServerFrame::Frame{proto::Dir::Rx, seq,
                                                                          std::string(text)}});
    }
    uint64_t pause(PauseReason reason, uint64_t used, uint64_t quota) override {
        server::pause(state(), server::kPauseSourceRelay, reason, used, quota);
        return gate_->generation();
    }
    void wait_gate(uint64_t seen) override { gate_->wait_for_change(seen); }
    std::optional<int> pause_record_too_large() override {
        std::scoped_lock lock(shared_->mutex);
        auto &s = state();
        server::pause(s, server::kPauseSourceRelay, PauseReason::RecordTooLarge, s.log.used(),
                      s.log.quota());
        if (s.pipe_agent && !s.pipe_agent->exit)
            return static_cast<int>(s.pipe_agent->identity.pid);
        return std::nullopt;
    }
    void end_agent(std::optional<int> pid) override {
        host_scope::stop_registered_no_block_and_collect();
        // The exit watcher may collect the agent between the look at its
        // exit and this kill: the guard keeps the number out of reach once
        // it has.
        if (pid) containment::kill_tree_until_collected(*pid, *collected_);
    }

  private:
    server::State &state() { return shared_->state; }

    StateRef shared_;
    std::shared_ptr<containment::CollectedFlag> collected_;
    std::shared_ptr<server::DetachedTtl> ttl_;
    std::shared_ptr<server::PauseGate> gate_;
};

// The stderr reader's view: ring update and delivery as one step.
class StateStderrSink final : public StderrSink {
  public:
    explicit StateStderrSink(StateRef shared) : shared_(std::move(shared)) {}
    void on_chunk(std::span<const uint8_t> raw) override {
        std::scoped_lock lock(shared_->mutex);
        auto &s = shared_->state;
        const StderrChunk &chunk = s.stderr_ring.push(raw);
        server::push_stderr(s, chunk.seq, chunk.text);
    }

  private:
    StateRef shared_;
};

// The exit watcher's view.
class StateExitPort final : public ExitPort {
  public:
    StateExitPort(StateRef shared, int32_t pid, std::string log_dir, std::string socket_path)
        : shared_(std::move(shared)), pid_(pid), log_dir_(std::move(log_dir)),
          socket_path_(std::move(socket_path)) {}

    void clear_owned_agent() override { containment::clear_owned_agent(pid_); }
    void record_exit(const proto::AgentExit &exit) override {
        std::optional<proto::ProcessIdentity> identity;
        bool paused = false;
        std::deque<server::StdinLine> dropped;
        std::shared_ptr<server::AgentStdin> writer;
        {
            std::scoped_lock lock(shared_->mutex);
            auto &s = shared_->state;
            if (s.pipe_agent) {
                s.pipe_agent->exit = exit;
                identity = s.pipe_agent->identity;
                dropped = drop_stdin(s, writer);
            }
            paused = s.pause_reason.has_value();
            (void)s.log.flush();
        }
        report_dropped_stdin(dropped, writer);
        if (identity) (void)write_stamp(log_dir_, *identity, socket_path_, exit, paused);
    }
    std::chrono::milliseconds drain_stall() override {
        return server::duration_override(std::string(kDrainStallVariable).c_str(),
                                         kDrainStallDefault);
    }
    void announce(const proto::AgentExit &announced) override {
        std::shared_ptr<output_credit::OutputCredit> previous; // let go after the lock
        std::scoped_lock lock(shared_->mutex);
        auto &s = shared_->state;
        (void)s.log.flush();
        if (s.pipe_agent) {
            s.pipe_agent->announced_exit = announced;
            s.pipe_agent->exit_announced = true;
        }
        // The credit of the owner that takes the frame into its queue: its
        // writer tells it once the frame is on the socket, which a fence
        // waits for before it answers.
        auto due = owner_due_exit(s);
        server::push_live(s, proto::ServerFrame{proto::ServerFrame::Exit{announced}});
        previous = std::exchange(s.exit_frame_credit, std::move(due));
        s.pause_gate->notify();
    }

  private:
    StateRef shared_;
    int32_t pid_;
    std::string log_dir_;
    std::string socket_path_;
};

template <class F> void start_unnamed(std::string_view what, F &&body) {
    auto t = thread::spawn_unnamed(what, std::forward<F>(body));
    if (!t) thread::panic_not_started(t.error());
    t->detach();
}

} // namespace

void abandon_spawn(const StateRef &shared) {
    std::scoped_lock lock(shared->mutex);
    shared->state.spawning_pid.reset();
}

namespace {

LaunchRequest launch_request(const proto::SpawnSpec &spec) {
    LaunchRequest request;
    request.argv.assign(spec.argv.begin(), spec.argv.end());
    request.env = proto::env_sorted(spec);
    request.cwd = spec.cwd;
    request.has_host_scope = spec.host_scope.has_value();
    request.has_windows_shell = spec.windows_shell.has_value();
    return request;
}

} // namespace

std::variant<proto::ProcessIdentity, SpawnFailure> spawn(const proto::SpawnSpec &spec,
                                                         const StateRef &shared) {
    if (auto refused = validate(launch_request(spec))) return *refused;
    return start_agent(spec, shared);
}

std::variant<proto::ProcessIdentity, SpawnFailure> start_agent(const proto::SpawnSpec &spec,
                                                               const StateRef &shared) {
    const LaunchRequest request = launch_request(spec);
    const std::optional<host_scope::HostScope> &scope = spec.host_scope;

    std::string log_dir, socket_path;
    {
        std::scoped_lock lock(shared->mutex);
        // Replaced at every spawn, before the process exists, whether the
        // spawn then succeeds or not.
        shared->state.host_scope = scope;
        log_dir = shared->state.log_dir;
        socket_path = shared->state.socket_path;
    }
    host_scope::register_scope(scope);

    auto started = start_process(request);
    if (!started) return SpawnFailure::from_error(proto::SpawnFailureCode::Spawn, started.error());
    Process process = std::move(*started);
    const int32_t pid = process.pid();

    {
        std::scoped_lock lock(shared->mutex);
        shared->state.spawning_pid = pid;
    }
    containment::set_fatal_signal_group(pid);

    auto identity_text = containment::process_start_identity_pid(static_cast<uint32_t>(pid));
    if (!identity_text) {
        abandon_spawn(shared);
        containment::kill_tree(pid);
        containment::clear_fatal_signal_group(pid);
        process.close_pipes();
        reap_quietly(pid);
        host_scope::stop_abandoned(scope, kAbandonedSpawn);
        return SpawnFailure::from_error(proto::SpawnFailureCode::Identity, identity_text.error());
    }
    proto::ProcessIdentity identity{static_cast<uint32_t>(pid), *identity_text};
    containment::register_owned_agent(pid, identity.start_identity);

    int stdin_fd = process.take_stdin();
    int stdout_fd = process.take_stdout();
    int stderr_fd = process.take_stderr();

    if (auto stamped = write_stamp(log_dir, identity, socket_path, std::nullopt, false); !stamped) {
        abandon_spawn(shared);
        // The agent may already have started children of its own: the whole
        // group goes, not just the leader. Its pid is not reaped yet, so the
        // group id still names this agent's group.
        containment::kill_tree_immediately(pid);
        containment::clear_owned_agent(pid);
        reap_quietly(pid);
        host_scope::stop_abandoned(scope, kAbandonedSpawn);
        for (int fd : {stdin_fd, stdout_fd, stderr_fd})
            ::close(fd);
        return SpawnFailure::from_error(proto::SpawnFailureCode::Stamp, stamped.error());
    }

    auto stdin_writer = AgentStdin::start(stdin_fd, std::make_shared<StateStdinOutcomes>(shared));
    if (!stdin_writer) thread::panic_not_started(stdin_writer.error());

    auto drained = std::make_shared<RxDrained>();
    auto watch = std::make_shared<ExitWatch>();
    std::shared_ptr<containment::CollectedFlag> collected(watch, &watch->collected);

    {
        std::scoped_lock lock(shared->mutex);
        auto &s = shared->state;
        server::PipeAgent agent;
        agent.identity = identity;
        agent.stdin_handle = std::move(*stdin_writer);
        agent.collected = collected;
        s.pipe_agent = std::move(agent);
        s.spawning_pid.reset();
    }

    // Only an agent with a host scope is ended by the daemon when it lives on
    // after its output ended: it is a client whose work runs on the host.
    std::optional<std::chrono::milliseconds> host_exit_grace;
    if (scope)
        host_exit_grace = server::duration_override(std::string(kHostExitGraceVariable).c_str(),
                                                    kHostExitGraceDefault);

    start_unnamed(kStdoutRelayThread,
                  [shared, drained, collected, watch, pid, host_exit_grace, stdout_fd] {
                      {
                          StateRelayPort port(shared, collected);
                          rx_pump(stdout_fd, port, *drained);
                      }
                      if (host_exit_grace) end_client_after_eof(pid, *watch, *host_exit_grace);
                  });
    start_unnamed(kStderrReaderThread, [shared, stderr_fd] {
        StateStderrSink sink(shared);
        stderr_pump(stderr_fd, sink);
    });
    start_unnamed(kExitWatcherThread, [shared, drained, watch, pid, log_dir, socket_path, scope] {
        StateExitPort port(shared, pid, log_dir, socket_path);
        wait_for_exit(pid, *watch, *drained, port, scope);
        collect_when_group_ends(pid, *watch, port);
    });
    return identity;
}

std::shared_ptr<output_credit::OutputCredit> fence(const StateRef &shared,
                                                   server::Clock::time_point owner_deadline) {
    auto lock_or_die = [&] {
        auto lock = server::lock_state_until(*shared, server::Clock::now() + kStateLockBudget);
        if (!lock) server::die_of_wedged_state();
        return std::move(*lock);
    };
    // Nothing more is written to an agent being stopped.
    std::deque<server::StdinLine> dropped;
    std::shared_ptr<server::AgentStdin> writer;
    {
        auto lock = lock_or_die();
        dropped = drop_stdin(shared->state, writer);
    }
    // The writer closes the agent's stdin as it ends, so an agent that ends
    // at the end of its input may do so before it is signalled. Only the
    // close is waited for here: the writer tells of a line it cut short
    // after it, and that may wait on standard error.
    if (writer) (void)writer->wait_input_closed(kStdinWriterReportBudget);

    enum class Stop { Kill, KillGuarded, Nothing } stop = Stop::Nothing;
    int32_t pid = 0;
    std::shared_ptr<containment::CollectedFlag> collected;
    {
        auto lock = lock_or_die();
        auto &s = shared->state;
        if (s.pipe_agent) {
            // Running, or ended and held uncollected while members of its
            // group run (its exit announced or not): the group is stopped
            // either way, and nothing once the watcher has collected it.
            stop = Stop::KillGuarded;
            pid = static_cast<int32_t>(s.pipe_agent->identity.pid);
            collected = s.pipe_agent->collected;
        } else if (s.spawning_pid) {
            // A spawn the stop gave up waiting for: its process is not yet
            // recorded, nor collected by anyone but that spawn.
            stop = Stop::Kill;
            pid = *s.spawning_pid;
        }
    }
    // The agent's group is stopped before anything is said of the lines it
    // will not get: standard error may be a pipe nobody drains.
    if (stop == Stop::KillGuarded && collected) {
        containment::kill_tree_until_collected(pid, *collected);
    } else if (stop == Stop::Kill || stop == Stop::KillGuarded) {
        containment::kill_tree(pid);
    }
    server::lines_not_written(dropped, agent_stdin_gone());
    // So that a daemon ending next does not cut the writer's report short.
    if (writer) (void)writer->wait_writer_done(kStdinWriterReportBudget);
    if (stop == Stop::Nothing) return nullptr;

    bool has_scope;
    {
        auto lock = lock_or_die();
        has_scope = shared->state.host_scope.has_value();
    }
    auto budget = std::chrono::duration_cast<server::Clock::duration>(kFenceExitBudget);
    if (has_scope) budget += kFenceHostScopeExtra;
    const auto waiting_since = server::Clock::now();
    const auto deadline = waiting_since + budget;
    for (;;) {
        std::shared_ptr<output_credit::OutputCredit> exit_credit, owner;
        bool announced = false, ended = false;
        {
            auto lock = lock_or_die();
            auto &s = shared->state;
            if (s.pipe_agent) {
                announced = s.pipe_agent->exit_announced;
                ended = s.pipe_agent->exit.has_value();
            }
            exit_credit = s.exit_frame_credit;
            owner = owner_due_exit(s);
        }
        if (announced) {
            // Announced means queued for the owner's writer, not written:
            // the fence's answer goes onto the socket past that queue and
            // the daemon ends right after it, so an "exit" still queued then
            // would never reach the owner. An owner that stopped reading is
            // given up on; one that keeps reading gets every record before
            // it, until the fence's deadline.
            if (exit_credit) {
                const auto left = std::max(owner_deadline - server::Clock::now(),
                                           server::Clock::duration::zero());
                if (!exit_credit->wait_for_exit_written(
                        server::kFenceOwnerIdle,
                        std::chrono::duration_cast<output_credit::Duration>(left)))
                    return exit_credit;
            }
            return nullptr;
        }
        const auto now = server::Clock::now();
        if (now >= deadline) {
            // An agent that has ended has its exit announced once its last
            // records are logged and the log synced, each bounded but slow
            // on a loaded machine, and the drain waits out a background job
            // of its own that keeps its output open. A fence that answered
            // meanwhile wrote "fenced" past whatever the owner's writer had
            // not written yet, records and the exit: so an owner due the
            // exit is waited for as it is for the exit's writing, as long as
            // it keeps reading and until the fence's deadline. An agent not
            // seen to end, or one whose exit nobody is due, is not waited
            // for past the budget.
            if (!ended || !owner) return nullptr;
            if (now >= owner_deadline || owner->ended() ||
                owner->took_nothing_for(server::kFenceOwnerIdle, waiting_since))
                return owner;
        }
        std::this_thread::sleep_for(kFenceExitPoll);
    }
}

} // namespace child
