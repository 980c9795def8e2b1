// The runtime's handle side: the checks and hand-shake of `start`, the
// submitters, the controller, and `stop` on the caller's thread.
#include "pty/runtime.h"

#include "base/thread.h"

#include <csignal>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace pty {

namespace {

constexpr std::string_view kZeroSize = "PTY rows and columns must be nonzero";
constexpr std::string_view kEmptyArgv = "PTY argv is empty";
constexpr std::string_view kLauncherRelative = "PTY containment launcher path must be absolute";
constexpr std::string_view kLauncherNotFile = "PTY containment launcher is not a file";
constexpr std::string_view kLauncherNotExecutable = "PTY containment launcher is not executable";
constexpr std::string_view kCwdNotDirectory = "PTY cwd is not a directory";
constexpr std::string_view kInputTooLong = "PTY input exceeds the command limit";
constexpr std::string_view kQueueFull = "PTY command queue is full";

// The answer both when `stop` has already taken the sender and when the worker's end of the queue
// or of a reply is gone.
error::Error stopped() { return error::make(error::Kind::BrokenPipe, std::string(kWorkerStopped)); }

// The start checks, in their order; the first failure is the answer.
error::Status check_spec(const PtySpawnSpec &spec) {
    if (spec.size.rows == 0 || spec.size.cols == 0)
        return error::invalid_input(std::string(kZeroSize));
    if (spec.argv.empty()) return error::invalid_input(std::string(kEmptyArgv));
    const std::string &launcher = spec.containment->launcher_path();
    // The empty test comes first because front() on an empty string is undefined.
    if (launcher.empty() || launcher.front() != '/')
        return error::invalid_input(std::string(kLauncherRelative));
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes the next check. The error is
    // read from errno at once, before another call can change it.
    if (::stat(launcher.c_str(), &st) != 0) return error::Error::last_os_error();
    if (!S_ISREG(st.st_mode)) return error::invalid_input(std::string(kLauncherNotFile));
    // One execute bit of the three is enough here: mode 0100 passes and 0644 does not.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return error::make(error::Kind::PermissionDenied, std::string(kLauncherNotExecutable));
    if (::stat(spec.cwd.c_str(), &st) != 0) return error::Error::last_os_error();
    if (!S_ISDIR(st.st_mode)) return error::invalid_input(std::string(kCwdNotDirectory));
    return {};
}

// Atomic because a test sets these on its own thread while runtime threads read them.
std::atomic<bool> g_refuse_exit_waiter{false};
std::atomic<bool> g_refuse_terminal_resize{false};

} // namespace

bool exit_waiter_refused_for_tests() { return g_refuse_exit_waiter.load(); }
void refuse_exit_waiter_for_tests(bool refuse) { g_refuse_exit_waiter.store(refuse); }
bool terminal_resize_refused_for_tests() { return g_refuse_terminal_resize.load(); }
void refuse_terminal_resize_for_tests(bool refuse) { g_refuse_terminal_resize.store(refuse); }

PtyExit exit_of_wait_status(int status) {
    if (WIFEXITED(status)) return PtyExit{static_cast<uint32_t>(WEXITSTATUS(status)), std::nullopt};
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // sigabbrev_np leaves out the "SIG" prefix and returns null for a number it has no name
        // for. Signal 15 gives "SIGTERM", while a real-time signal such as 40 gives "SIG40". The
        // code is 1 in both cases, so only the name tells this from a plain exit with code 1.
        const char *abbrev = ::sigabbrev_np(sig);
        return PtyExit{1, abbrev ? "SIG" + std::string(abbrev) : "SIG" + std::to_string(sig)};
    }
    // Neither an exit nor a death by signal, for example a stopped child: code 1 without a name.
    return PtyExit{1, std::nullopt};
}

OrderedOutcome frame_fields(const OrderedPtyResult &result) {
    OrderedOutcome out;
    out.input_bytes = result.input_bytes;
    const ActionOutcome &o = result.outcome;
    // Fields not set in a branch keep their defaults, so a server order appears only for an
    // applied action, and an expected sequence only for a rejected one.
    switch (o.kind) {
    case ActionOutcome::Kind::Pending:
        out.status = proto::PtyActionStatus::Pending;
        break;
    case ActionOutcome::Kind::Applied:
        out.status = proto::PtyActionStatus::Applied;
        out.server_order = o.server_order;
        break;
    case ActionOutcome::Kind::Rejected:
        out.status = proto::PtyActionStatus::Rejected;
        out.code = o.code;
        out.expected_seq = o.expected_seq;
        break;
    case ActionOutcome::Kind::Unknown:
        out.status = proto::PtyActionStatus::Unknown;
        out.code = proto::PtyActionCode::PartialWrite;
        break;
    }
    return out;
}

// ---- AgentController ----------------------------------------------------

std::optional<bool> exit_seen(int32_t pid) {
    siginfo_t info{};
    int r;
    do {
        // Cleared before each try, because si_pid is the only sign of an exit: with WNOHANG,
        // waitid also returns 0 when the child still runs, and then si_pid stays 0.
        info = siginfo_t{};
        // WNOWAIT leaves the zombie in place, so the pid stays reserved and a later waitpid can
        // still fetch the status.
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return std::nullopt;
    return info.si_pid != 0;
}

// Works in two steps: a look that leaves the zombie alone, then the real wait inside the reaped
// flag. An agent that still runs returns at the first step, so its group is not touched.
error::Result<std::optional<PtyExit>> AgentController::collect() {
    const int32_t pid = pid_;
    if (!reaped_->collected()) {
        const auto exited = exit_seen(pid);
        // An unanswerable look (nothing) does not return here. It falls through to waitpid, whose
        // errno then explains the failure.
        if (exited && !*exited) return std::optional<PtyExit>();
        // Exited: what is left of its group goes while the leader's zombie
        // still holds the number, so the group can only be the agent's.
        if (exited) containment::kill_tree_until_collected(pid, *reaped_);
    }
    // Set from inside the callback, which can itself return only a status or nothing. It lets the
    // end of the method tell a failed wait from an agent that is still running.
    std::optional<error::Error> failure;
    const auto status = reaped_->collect([&]() -> std::optional<int> {
        // The fatal paths forget the agent before its number can be free.
        if (pid >= 0) containment::clear_owned_agent(pid);
        int st = 0;
        pid_t w;
        do {
            w = ::waitpid(pid, &st, WNOHANG);
        } while (w < 0 && errno == EINTR);
        // waitpid gives the pid when it collected the child, 0 when WNOHANG found nothing to
        // collect, and -1 on error. The 0 case returns nothing and leaves `failure` empty.
        if (w == pid) return st;
        if (w < 0) failure = error::Error::last_os_error();
        return std::nullopt;
    });
    // A status wins over everything else. Without one, a recorded error is returned, and otherwise
    // the empty optional says that the agent is not collected yet.
    if (status) return std::optional<PtyExit>(exit_of_wait_status(*status));
    if (failure) return *failure;
    return std::optional<PtyExit>();
}

bool AgentController::exited_uncollected() const {
    if (reaped_->collected()) return false;
    // A pid that cannot be waited for counts as not exited.
    return exit_seen(pid_).value_or(false);
}

void AgentController::kill_immediately() {
    (void)containment::signal_group_until_collected(pid_, SIGKILL, *reaped_);
}

void AgentController::continue_agent() {
    // The guard matters because of the negation below: kill(-1) would signal every process this
    // user may signal, and kill(0) the caller's own group.
    if (pid_ <= 1) return;
    (void)reaped_->unless_collected([&] { ::kill(-pid_, SIGCONT); });
}

void AgentController::kill_child() {
    // Here the positive pid is used, so the signal reaches the launched process alone, not its
    // group.
    if (pid_ <= 1) return;
    (void)reaped_->unless_collected([&] { ::kill(pid_, SIGKILL); });
}

std::optional<process_list::ListResult> AgentController::list_processes() {
    return list_processes_with([](uint32_t root) { return process_list::list(root); });
}

std::optional<process_list::ListResult> AgentController::list_processes_with(
    const std::function<process_list::ListResult(uint32_t)> &list) {
    // The flag is looked at, not held, while listing: the reaper must never
    // wait behind a walk of the process table.
    if (reaped_->collected()) return std::nullopt;
    auto rows = list(static_cast<uint32_t>(pid_));
    // The agent may have been reaped during the walk and its number given to another process, so
    // the rows could describe a stranger's tree. They are dropped instead of returned.
    if (reaped_->collected()) return std::nullopt;
    return rows;
}

// ---- PtyRuntime ---------------------------------------------------------

error::Result<std::unique_ptr<PtyRuntime>> PtyRuntime::start(PtySpawnSpec spec, OutputSink sink,
                                                             PtyExitSink exit_sink,
                                                             OrderedPtyAnnouncer announcer) {
    // Must come before check_spec, which dereferences the containment without a test.
    if (!spec.containment) return error::invalid_input(std::string(kLauncherRelative));
    if (auto s = check_spec(spec); !s) return s.error();

    // The shared state and the model start from the same rows and columns, which check_spec has
    // already found to be nonzero.
    auto shared = std::make_shared<SharedPty>(spec.size.rows, spec.size.cols);
    shared->state.pixel_width = spec.size.pixel_width;
    shared->state.pixel_height = spec.size.pixel_height;
    auto pump_control = std::make_shared<PumpControl>();
    auto model = screen_model::start(spec.size.rows, spec.size.cols);
    auto wake = WakeLatch::create();
    if (!wake) return wake.error();
    // The worker gets the receiving end of the command queue and the sending end of the
    // hand-shake. This side keeps the opposite ends.
    auto [command_tx, command_rx] = queue::bounded<Command>(kCommandQueueCapacity);
    auto [ready_tx, ready_rx] = queue::handover<error::Result<Ready>>();

    // `shared` and the wake latch are copied because the handle needs them after the launch. The
    // command sender is cloned: the clone goes to the worker for its exit waiter, and the original
    // stays here for `command` and `stop`. The values are positional, so their order must match
    // the members of WorkerInputs.
    WorkerInputs in{std::move(spec),
                    std::move(sink),
                    std::move(exit_sink),
                    std::move(announcer),
                    shared,
                    std::move(pump_control),
                    std::move(model.feed),
                    std::move(command_rx),
                    command_tx.clone(),
                    *wake,
                    std::move(ready_tx)};
    auto worker = thread::spawn(std::string(kLifetimeThreadName),
                                [in = std::move(in)]() mutable { lifetime_worker(std::move(in)); });
    if (!worker) return worker.error();

    // Blocks until the worker reports the launched agent or an error. An empty answer means that
    // the worker let go of its sender without reporting.
    auto answer = ready_rx.recv();
    if (!answer || !*answer) {
        // The thread must be joined on this path too, since destroying a joinable std::thread ends
        // the whole process.
        worker->join();
        if (!answer) return stopped();
        return answer->error();
    }
    // The constructor is private, so make_unique cannot be used. The object is built only after a
    // successful launch, so its destructor always has a controller and a latch to stop with.
    std::unique_ptr<PtyRuntime> rt(new PtyRuntime());
    rt->lifetime_ = std::move(*worker);
    rt->command_tx_.emplace(std::move(command_tx));
    rt->killer_armed_ = true;
    rt->model_ = std::move(model.model);
    rt->controller_ = std::move((*answer)->controller);
    rt->agent_pid_ = (*answer)->agent_pid;
    rt->shared_ = std::move(shared);
    rt->wake_ = std::move(*wake);
    return rt;
}

PtyRuntime::~PtyRuntime() { (void)stop(); }

error::Status PtyRuntime::command(Command command) {
    // `stop` takes the sender under this same mutex. A command accepted here is therefore queued
    // ahead of the Stop, and one that arrives after the sender was taken is refused.
    std::scoped_lock lock(mutex_);
    if (!command_tx_) return stopped();
    switch (command_tx_->try_send(std::move(command))) {
    case queue::SendStatus::Sent:
        return {};
    case queue::SendStatus::Full:
        // A full queue is told apart from a dead worker, because submit_ordered_action turns
        // WouldBlock into its own code.
        return error::make(error::Kind::WouldBlock, std::string(kQueueFull));
    case queue::SendStatus::Disconnected:
        break;
    }
    return stopped();
}

error::Result<PendingPtyAction> PtyRuntime::submit_input(std::string bytes) {
    if (bytes.size() > kMaxInputBytes) return error::invalid_input(std::string(kInputTooLong));
    // The sending half travels with the command and the receiving half becomes the pending action.
    // If queueing fails, both are dropped and the caller gets only the error.
    auto [tx, rx] = queue::handover<ActionReply>();
    if (auto s = command(Command{Command::Input{std::move(tx), std::move(bytes)}}); !s)
        return s.error();
    return PendingPtyAction(std::move(rx));
}

error::Result<PendingPtyAction> PtyRuntime::submit_resize(PtySize size) {
    if (size.rows == 0 || size.cols == 0) return error::invalid_input(std::string(kZeroSize));
    auto [tx, rx] = queue::handover<ActionReply>();
    if (auto s = command(Command{Command::Resize{std::move(tx), size}}); !s) return s.error();
    return PendingPtyAction(std::move(rx));
}

// Admits the action in the ledger, checks and queues it, and returns without waiting for it to be
// applied. A failure after admission is written back to the ledger, so the recorded result and the
// returned one agree.
OrderedOutcome PtyRuntime::submit_ordered_action(std::string_view producer, uint64_t seq,
                                                 std::string_view digest_lower,
                                                 const OrderedActionBody &action,
                                                 std::optional<uint64_t> seen_output_seq) {
    OrderedActionKey key{std::string(producer), seq};
    OrderedActionLedger::Admission admission;
    {
        // The state lock covers the admission only and is released before `command` takes
        // `mutex_`, which must be held alone.
        std::scoped_lock lock(shared_->mutex);
        admission = shared_->state.ledger.admit(key, digest_lower);
    }
    // The ledger has already settled what to answer for this key, so nothing is queued and the
    // action is not applied through this call.
    if (!admission.accepted) return frame_fields(admission.result);

    std::optional<proto::PtyActionCode> failure;
    Command::Ordered ordered{seen_output_seq, key, std::string()};
    if (const auto *in = std::get_if<OrderedInput>(&action)) {
        if (in->bytes.size() > kMaxInputBytes) {
            failure = proto::PtyActionCode::InvalidAction;
        } else {
            std::scoped_lock lock(shared_->mutex);
            // The counter stops at its largest value instead of wrapping. With 10 below the
            // maximum, 64 more bytes give the maximum, not 53.
            shared_->state.input_bytes =
                saturating_add(shared_->state.input_bytes, in->bytes.size());
            ordered.action = in->bytes;
        }
    } else if (const auto *r = std::get_if<OrderedResize>(&action)) {
        if (r->cols == 0 || r->rows == 0) {
            failure = proto::PtyActionCode::InvalidAction;
        } else {
            // An ordered resize carries no pixel size, so both pixel fields are zero.
            ordered.action = PtySize{r->rows, r->cols, 0, 0};
        }
    } else {
        failure = proto::PtyActionCode::InvalidAction;
    }
    if (!failure) {
        if (auto s = command(Command{std::move(ordered)}); !s)
            failure = s.error().kind() == error::Kind::WouldBlock
                          ? proto::PtyActionCode::QueueFull
                          : proto::PtyActionCode::WriteFailed;
    }
    // Queued: the answer is the ledger's result from admission, not the worker's outcome, which
    // may not exist yet.
    if (!failure) return frame_fields(admission.result);
    // The key was admitted above, so it has to be completed as rejected here. The worker never
    // sees this action and could not settle it.
    std::scoped_lock lock(shared_->mutex);
    return frame_fields(
        shared_->state.ledger.complete_with(key, ActionOutcome::rejected(*failure), std::nullopt));
}

void PtyRuntime::continue_agent() { controller_->continue_agent(); }

std::optional<PtyStatus> PtyRuntime::status() {
    // One lock covers every field, so the size, the exit and both marks belong to the same moment.
    std::scoped_lock lock(shared_->mutex);
    const PtyState &s = shared_->state;
    PtyStatus out;
    out.running = !s.exit.has_value();
    if (s.exit) {
        out.exit_code = s.exit->code;
        out.signal = s.exit->signal;
    }
    out.cols = s.cols;
    out.rows = s.rows;
    out.action_hwm = s.action_hwm;
    out.output_hwm = s.output_hwm;
    return out;
}

RetainedOutput PtyRuntime::retained() const { return RetainedOutput(model_, shared_); }

ScreenSource PtyRuntime::screen_source() { return ScreenSource{model_, shared_}; }

PtySize PtyRuntime::geometry() const {
    std::scoped_lock lock(shared_->mutex);
    const PtyState &s = shared_->state;
    return PtySize{s.rows, s.cols, s.pixel_width, s.pixel_height};
}

std::optional<PtyExit> PtyRuntime::exit_status() const {
    std::scoped_lock lock(shared_->mutex);
    return shared_->state.exit;
}

// Closes the runtime to new commands, kills the agent, then asks the worker to finish and joins
// it. The members are moved out under the mutex so that the slow part runs without it.
error::Status PtyRuntime::stop() {
    std::optional<queue::Sender<Command>> tx;
    bool kill_child = false;
    std::thread lifetime;
    {
        std::scoped_lock lock(mutex_);
        // A second call returns success here even while the first is still waiting for the worker.
        if (!command_tx_) return {};
        tx = std::move(command_tx_);
        // Needed after the move: a moved-from optional still holds a value, so without the reset
        // later calls would find a sender here.
        command_tx_.reset();
        kill_child = std::exchange(killer_armed_, false);
        lifetime = std::move(lifetime_);
    }
    // A worker blocked writing input that nothing reads is released now, and
    // any later write that would wait is given up at once.
    wake_->set();
    const int32_t pid = controller_->pid();
    // The hang-up goes first, while the agent can still react to it. After the kill below it would
    // have no effect.
    if (controller_->hangup_on_stop())
        containment::hangup_until_collected(pid, controller_->reaped_flag());
    containment::kill_tree_until_collected(pid, controller_->reaped_flag());
    if (kill_child) controller_->kill_child();

    error::Status result;
    auto [reply_tx, reply_rx] = queue::handover<error::Status>();
    // Sent after the wake and the kill, so a worker held up by terminal input has been released
    // and can get to this command.
    if (tx->send(Command{Command::Stop{std::move(reply_tx)}}) != queue::SendStatus::Sent) {
        result = stopped();
    } else if (auto reply = reply_rx.recv()) {
        result = std::move(*reply);
    } else {
        result = stopped();
    }
    tx.reset();
    // Joined whether or not the Stop was delivered, so the worker has ended before the runtime's
    // members can be destroyed.
    if (lifetime.joinable()) lifetime.join();
    return result;
}

} // namespace pty
