#include "child/exit_watch.h"

#include "base/diag.h"
#include "containment/host_scope.h"

#include <cerrno>
#include <sys/wait.h>
#include <thread>

namespace child {

bool ExitWatch::mark_exited() {
    bool by_daemon;
    {
        std::scoped_lock lock(mu);
        exited = true;
        by_daemon = ended_by_daemon.load();
    }
    cv.notify_all();
    return by_daemon;
}

proto::AgentExit exit_from_status(int status) {
    proto::AgentExit e;
    if (WIFEXITED(status)) {
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

proto::AgentExit exit_from_siginfo(const siginfo_t &info) {
    proto::AgentExit e;
    if (info.si_code == CLD_EXITED) {
        e.code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        e.signal = info.si_status;
    }
    return e;
}

error::Result<proto::AgentExit> wait_exit_seen(int pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
            return exit_from_siginfo(info);
        if (errno == EINTR) continue;
        return error::Error::last_os_error();
    }
}

error::Result<int> reap(int pid) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return error::Error::last_os_error();
    }
}

bool drain_wait(RxDrained &drained, std::chrono::milliseconds stall,
                std::chrono::milliseconds total) {
    using clock = std::chrono::steady_clock;
    auto begin = clock::now();
    auto last_progress = begin;
    std::unique_lock lock(drained.mu);
    uint64_t seen = drained.state.records_started;
    while (!drained.state.ended) {
        auto now = clock::now();
        auto stall_left = last_progress + stall - now;
        auto total_left = begin + total - now;
        if (stall_left <= clock::duration::zero() || total_left <= clock::duration::zero()) break;
        drained.cv.wait_for(lock, std::min(stall_left, total_left));
        if (drained.state.records_started != seen) {
            seen = drained.state.records_started;
            last_progress = clock::now();
        }
    }
    bool ended = drained.state.ended;
    lock.unlock();
    if (!ended) diag::line(kMsgNotDrained);
    return ended;
}

void wait_for_exit(int pid, ExitWatch &watch, RxDrained &drained, ExitPort &port,
                   const std::optional<proto::HostScope> &host_scope) {
    bool by_daemon = false;
    proto::AgentExit exit;
    if (auto seen = wait_exit_seen(pid)) {
        // Held uncollected: collect_when_group_ends collects it.
        exit = *seen;
        by_daemon = watch.mark_exited();
    } else {
        // Nothing to hold the number by: collected at once.
        auto r = reap(pid);
        port.clear_owned_agent();
        if (!r) return;
        watch.collected.mark_collected();
        by_daemon = watch.mark_exited();
        exit = exit_from_status(*r);
    }
    port.record_exit(exit);
    if (host_scope) {
        if (auto stopped = host_scope::stop_blocking(*host_scope, host_scope::kStopBudget);
            !stopped) {
            std::string line(kMsgHostScopeNotStoppedAfterExit);
            line.append(stopped.error().text()).push_back('\n');
            diag::line(line);
        }
    }
    drain_wait(drained, port.drain_stall());
    port.announce(by_daemon ? proto::AgentExit{} : exit);
}

void collect_when_group_ends(int pid, ExitWatch &watch, ExitPort &port,
                             std::chrono::milliseconds probe) {
    {
        std::scoped_lock lock(watch.mu);
        if (!watch.exited) return;
    }
    if (watch.collected.collected()) return;
    containment::GroupMembers members(pid);
    while (members.running())
        std::this_thread::sleep_for(probe);
    // Nothing of the group runs, and nothing can start in it again: only a
    // running member could have started one. A stop signals the group
    // under the same flag, so none does so once the number is free.
    watch.collected.collect([&] {
        port.clear_owned_agent();
        (void)reap(pid);
        return true;
    });
}

void end_client_after_eof(int pid, ExitWatch &watch, std::chrono::milliseconds grace) {
    {
        std::unique_lock lock(watch.mu);
        if (watch.cv.wait_for(lock, grace, [&] { return watch.exited; })) return;
        // Set under the lock the exit watcher reads it under: either the
        // watcher has not seen the exit yet and will announce it without
        // code or signal, or it saw it first and this returned above.
        watch.ended_by_daemon = true;
    }
    diag::line(kMsgHostAgentStillRunning);
    containment::kill_tree_until_collected(pid, watch.collected);
}

} // namespace child
