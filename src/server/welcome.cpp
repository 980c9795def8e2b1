/*
 * Builds the "welcome" frame from two snapshots: the State, and for a PTY agent the status of its
 * runtime. The runtime's handle is copied under the state lock, its status read under the
 * runtime's lock alone, and the state lock then taken again to fill the frame, so the status can
 * be slightly older than the rest. Ordinary welcomes and probes share this path and differ in
 * whether they wait for the runtime. Separately, a starting JSON-RPC id mark is derived from the
 * lines a frame log retains.
 */
#include "server/welcome.h"

#include "protocol/envelope.h"

namespace server {

using proto::Capability;

std::vector<Capability> capabilities(bool with_mcp) {
    std::vector<Capability> out = {Capability::SpawnStatus, Capability::ProcessIdentity,
                                   Capability::StderrAck, Capability::StderrGap,
                                   Capability::Quotas};
    if (with_mcp) {
        out.push_back(Capability::McpForwarder);
        out.push_back(Capability::McpHandoverKeepsPairs);
    }
    for (const auto c :
         {Capability::Pty, Capability::PtyActionIdsV1, Capability::PtyResyncV1,
          Capability::PtyResyncLeanV1, Capability::PtyStatusReportV1, Capability::PtyContinue,
          Capability::PoolTake, Capability::ProbeHello, Capability::ProcessListV1,
          Capability::PtyScreenSnapshotV1, Capability::PtyScreenReadV1, Capability::PtyExitScreenV1,
          Capability::PtyScreenTextV1, Capability::PtyScreenLinesV1, Capability::PtyScreenWaitV1})
        out.push_back(c);
    return out;
}

// Takes no lock itself: a caller passing shared State holds the state lock. An empty `pty` means
// no status was read, which for a PTY agent gives `alive` false.
proto::ServerFrame welcome_frame(const State &state, McpPort mcp,
                                 const std::optional<pty::PtyStatus> &pty) {
    proto::ServerFrame::Welcome w;
    w.proto = kProtocolVersion;
    w.dorvane_version = std::string(kDorvaneVersion);
    if (state.pipe_agent) {
        w.agent_pid = state.pipe_agent->identity.pid;
        w.process_identity = state.pipe_agent->identity;
        // A collected exit is reported only once it is announced: until
        // then the relay may still deliver the agent's last records, and a
        // client told of the exit would take the session for finished.
        w.alive = !state.pipe_agent->exit_announced;
    } else {
        if (state.pty_identity) {
            w.agent_pid = state.pty_identity->pid;
            w.process_identity = state.pty_identity;
        }
        w.alive = pty && pty->running;
    }
    w.paused = state.pause_reason.has_value();
    w.pause_reason = state.pause_reason;
    w.capabilities = capabilities(mcp.has_value());
    w.stderr_hwm = state.stderr_hwm();
    w.mcp_port = mcp;
    if (pty) w.pty = proto::WelcomePty{pty->cols, pty->rows, pty->action_hwm, pty->output_hwm};
    w.rx = proto::DirectionMarks{state.log.hwm(framelog::Dir::Rx), state.rx_id_hwm};
    w.tx = proto::DirectionMarks{state.log.hwm(framelog::Dir::Tx), state.tx_id_hwm};
    // For a pipe agent `exit` appears under the same flag that clears `alive`, so the two agree;
    // with no recorded details it is sent empty rather than left out.
    if (state.pipe_agent && state.pipe_agent->exit_announced) {
        w.exit = state.pipe_agent->announced_exit.value_or(proto::AgentExit{});
    } else if (pty && !pty->running) {
        proto::AgentExit e;
        // A code outside 0 to INT32_MAX is left out, not wrapped: 3221225786 exceeds 2147483647,
        // so the exit goes out without a code.
        if (pty->exit_code >= 0 && pty->exit_code <= INT32_MAX)
            e.code = static_cast<int32_t>(pty->exit_code);
        w.exit = e;
    }
    return proto::ServerFrame{std::move(w)};
}

namespace {

proto::ServerFrame build_welcome(const StateRef &shared, McpPort mcp, bool probe,
                                 const std::function<void(State &)> &before) {
    // The shared handle keeps the runtime alive once the state lock is released.
    std::shared_ptr<pty::LockedPty> runtime;
    {
        std::scoped_lock lock(shared->mutex);
        runtime = shared->state.pty_runtime;
    }
    std::optional<pty::PtyStatus> status;
    bool unknown_runtime = false;
    if (runtime) {
        // The runtime's lock is never taken with the state lock held.
        std::unique_lock lock(runtime->mutex, std::defer_lock);
        if (probe) {
            (void)lock.try_lock();
        } else {
            lock.lock();
        }
        if (lock.owns_lock() && runtime->runtime) status = runtime->runtime->status();
        unknown_runtime = probe && !status;
    }
    std::scoped_lock lock(shared->mutex);
    // Runs under the same hold of the lock as the frame's building, so the frame shows its
    // changes. It must not take the state lock itself.
    if (before) before(shared->state);
    auto frame = welcome_frame(shared->state, mcp, status);
    // A probe never waits for a busy runtime: it reports the agent alive.
    if (unknown_runtime) std::get<proto::ServerFrame::Welcome>(frame.value).alive = true;
    return frame;
}

} // namespace

// Waits for a busy runtime, so the caller may hold neither the state lock nor the runtime's.
proto::ServerFrame current_welcome(const StateRef &state, McpPort mcp,
                                   const std::function<void(State &)> &before) {
    return build_welcome(state, mcp, false, before);
}

proto::ServerFrame probe_welcome(const StateRef &state, McpPort mcp) {
    return build_welcome(state, mcp, true, {});
}

// Only frames past the acknowledged mark count: with 5 acknowledged, frame 5 is skipped and 6 is
// observed.
int64_t initial_id_hwm(const framelog::FrameLog &log, framelog::Dir dir) {
    envelope::IdHwm hwm;
    const uint64_t acked = log.acked(dir);
    for (const auto &f : log.frames()) {
        if (f.dir != dir || f.seq <= acked) continue;
        hwm.observe(envelope::classify(f.line));
    }
    return hwm.value < 0 ? 0 : hwm.value;
}

} // namespace server
