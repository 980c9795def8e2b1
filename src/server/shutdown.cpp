#include "server/shutdown.h"

#include "base/diag.h"
#include "base/thread.h"
#include "child/spawn.h"
#include "containment/containment.h"
#include "containment/host_scope.h"
#include "platform/signals.h"
#include "server/output.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace server {
namespace {

// Said when no thread can be started to stop the terminal within the
// budget (its user's process limit reached) and it is killed instead;
// followed by the error and "; killing it".
constexpr std::string_view kMsgNoPtyStopThread =
    "dorvane: could not start a thread to stop the terminal: ";

void stop_pty(const std::shared_ptr<pty::LockedPty> &runtime,
              const std::shared_ptr<pty::PtyController> &controller) {
    auto [done_tx, done_rx] = queue::bounded<int>(1);
    auto started =
        thread::spawn("dorvane-fence-pty-stop", [runtime, tx = std::move(done_tx)]() mutable {
            {
                std::scoped_lock lock(runtime->mutex);
                if (runtime->runtime) (void)runtime->runtime->stop();
            }
            (void)tx.try_send(1);
        });
    bool stopped = false;
    if (started) {
        // Left behind if the stop blocks: the process exits anyway.
        started->detach();
        auto got = done_rx.recv_timeout(kFencePtyStopBudget);
        stopped = got.status == queue::RecvStatus::Received;
    }
    if (!stopped) {
        // Killed before it is said: the line may find standard error full.
        if (controller) controller->kill_immediately();
        if (started)
            diag::line("dorvane: terminal did not stop within the fence budget; killing it\n");
        else
            diag::line(std::string(kMsgNoPtyStopThread) + started.error().text() +
                       "; killing it\n");
    }
}

} // namespace

void end_agent_at_once(State *state) {
    if (state && state->pipe_agent && !state->pipe_agent->exit) {
        // The guard keeps the number out of reach should the watcher have
        // collected the leader meanwhile.
        const auto pid = static_cast<int32_t>(state->pipe_agent->identity.pid);
        if (state->pipe_agent->collected)
            containment::kill_tree_until_collected(pid, *state->pipe_agent->collected);
        else
            containment::kill_tree(pid);
    }
    containment::kill_owned_agent_immediately();
    host_scope::stop_registered_no_block();
}

void exit_process(int status) { containment::exit_unless_fatal(status); }

void die_of_wedged_state() {
    end_agent_at_once(nullptr);
    diag::line("dorvane: dorvane state was unreachable during a fence, shutting down\n");
    exit_process(1);
}

namespace {

// Marks the stop begun, so that no agent starts from now on, and waits for
// a spawn already under way to record what it started, so that the stop
// finds it whatever its mode. A spawn that outlasts the wait is told to end
// its agent itself once it has one; false then.
bool begin_stop(const StateRef &shared) {
    const auto deadline = Clock::now() + kFenceSpawnWait;
    for (;;) {
        {
            auto lock = lock_state_until(*shared, Clock::now() + kFenceStateLockBudget);
            if (!lock) die_of_wedged_state();
            State &s = shared->state;
            s.stopping = true;
            if (!s.spawn_in_flight) return true;
            if (Clock::now() >= deadline) {
                s.spawn_outlived_stop = true;
                return false;
            }
        }
        std::this_thread::sleep_for(kFenceSpawnPoll);
    }
}

} // namespace

FenceOutcome fence_agent_and_flush(const StateRef &shared, Clock::time_point owner_deadline) {
    FenceOutcome outcome;
    const bool spawn_settled = begin_stop(shared);
    std::shared_ptr<pty::LockedPty> runtime;
    std::shared_ptr<pty::PtyController> controller;
    std::optional<host_scope::HostScope> scope;
    {
        auto lock = lock_state_until(*shared, Clock::now() + kFenceStateLockBudget);
        if (!lock) die_of_wedged_state();
        runtime = shared->state.pty_runtime;
        controller = shared->state.pty_controller;
        scope = shared->state.host_scope;
    }
    if (runtime) {
        stop_pty(runtime, controller);
        std::shared_ptr<output_credit::OutputCredit> exit_credit;
        if (auto lock = lock_state_until(*shared, Clock::now() + kFenceStateLockBudget)) {
            exit_credit = shared->state.exit_frame_credit;
        }
        if (exit_credit && !exit_credit->wait_for_exit_written(kExitFrameIdle, kExitFrameTotal)) {
            outcome.given_up = exit_credit;
            diag::line("dorvane: the terminal's exit frame was not written before the fence\n");
        }
    }
    if (scope) {
        if (auto st = host_scope::stop_blocking(*scope, host_scope::kStopBudget); !st)
            diag::line("dorvane: the agent's host scope was not stopped by the fence: " +
                       st.error().text() + "\n");
    }
    // Stops a pipe-mode agent (or the process of a spawn that outlived the
    // wait) within its own budgets.
    if (auto given_up = child::fence(shared, owner_deadline)) outcome.given_up = given_up;
    // Said once the agent is stopped: standard error may be full.
    if (!spawn_settled) diag::line(kMsgFenceSpawnInFlight);

    auto lock = lock_state_until(*shared, Clock::now() + kFenceStateLockBudget);
    if (!lock) die_of_wedged_state();
    State &s = shared->state;
    if (auto st = s.log.flush(); !st) die_of_log_failure(s, st.error());
    if (auto st = s.log.reclaim(); !st)
        diag::line("dorvane: could not compact the frame log before exiting: " + st.error().text() +
                   "\n");
    return outcome;
}

namespace {

// The stops under way: fences, and the stops of a signal or the detached
// lifetime. Two can run at once (an owner's fence and a refused
// connection's, or a signal during a fence), and the process ends once each
// has done: one that ended it first would cut another's "fenced" short.
struct StopsUnderWay {
    std::mutex mutex;
    std::condition_variable done;
    int under_way = 0;
    // The first status other than 0 a stop ended with (a signal's).
    int status = 0;
    Clock::time_point latest_deadline{};
};

StopsUnderWay &stops_under_way() {
    static auto *stops = new StopsUnderWay(); // outlives the exit
    return *stops;
}

// Counts a stop whose client is waited for until `owner_deadline`.
void begin_stop_under_way(Clock::time_point owner_deadline) {
    auto &stops = stops_under_way();
    std::scoped_lock lock(stops.mutex);
    ++stops.under_way;
    stops.latest_deadline = std::max(stops.latest_deadline, owner_deadline);
}

// Ends a stop: the process exits once no other is under way. Every stop is
// bounded by its own budgets; should one outlast them all, the last
// deadline and as long again, the others end the process without it.
[[noreturn]] void end_stop_under_way(int status) {
    auto &stops = stops_under_way();
    std::unique_lock lock(stops.mutex);
    if (stops.status == 0) stops.status = status;
    --stops.under_way;
    stops.done.notify_all();
    stops.done.wait_until(lock, stops.latest_deadline + kFenceReadingOwnerTotal,
                          [&] { return stops.under_way <= 0; });
    const int ending = stops.status;
    lock.unlock();
    exit_process(ending);
}

// Writes "fenced" on `handle` once the writer has let go of the socket, as
// long as the client takes what the writer is writing, and no longer than
// `deadline`.
void write_fenced(WritingHandle &handle, output_credit::OutputCredit &credit,
                  Clock::time_point deadline) {
    // The writer holds the socket lock while a full socket stalls it: it is
    // waited for as long as the client takes what the writer is writing.
    const auto since = Clock::now();
    auto gave_up = [&] {
        return Clock::now() >= deadline || credit.took_nothing_for(kFenceOwnerIdle, since);
    };
    std::unique_lock lock(handle.mutex, std::defer_lock);
    auto next_look = since;
    while (!lock.try_lock()) {
        if (Clock::now() >= next_look) {
            if (gave_up()) return;
            next_look = Clock::now() + output_credit::kSendQueueLook;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string line = frame_line(proto::ServerFrame{proto::ServerFrame::Fenced{}});
    std::span<const char> rest(line.data(), line.size());
    // A writer blocked on a full socket is woken only once most of it has
    // drained: the write waits in short steps, each looking whether the
    // client took something meanwhile.
    auto patience = [&]() -> transport::Timeout {
        if (gave_up()) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(output_credit::kSendQueueLook);
    };
    while (!rest.empty()) {
        auto n = handle.stream.write_waiting(rest, output_credit::kSendQueueLook, patience);
        if (!n) {
            if (n.error().kind() == error::Kind::Interrupted) continue;
            break;
        }
        if (*n == 0) break;
        rest = rest.subspan(*n);
    }
}

} // namespace

void fence_and_exit(const StateRef &state, WritingHandle &handle,
                    output_credit::OutputCredit &credit) {
    const auto deadline = Clock::now() + kFenceReadingOwnerTotal;
    begin_stop_under_way(deadline);
    const FenceOutcome outcome = fence_agent_and_flush(state, deadline);
    if (outcome.given_up.get() != &credit) write_fenced(handle, credit, deadline);
    end_stop_under_way(0);
}

void fence_saying_and_exit(const StateRef &state, std::string_view line, int status) {
    const auto deadline = Clock::now() + kFenceReadingOwnerTotal;
    begin_stop_under_way(deadline);
    // Said before the stop, so that whoever caused it sees at once that it
    // was taken; but only with what standard error takes at once. A line
    // begun is finished after the kill where it stopped, not written again.
    const diag::NowLine said = diag::line_now(line);
    (void)fence_agent_and_flush(state, deadline);
    (void)diag::finish_line(line, said, kStopLineBudget);
    end_stop_under_way(status);
}

void stop_on_signal(const StateRef &state, int sig) {
    fence_saying_and_exit(state,
                          "dorvane: signal " + std::to_string(sig) + " (" +
                              platform::signals::signal_name(sig) + ") received, shutting down\n",
                          128 + sig);
}

std::optional<StateLock> lock_state_until(SharedState &shared, Clock::time_point deadline) {
    for (;;) {
        StateLock lock(shared.mutex, std::try_to_lock);
        if (lock.owns_lock()) return lock;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace server
