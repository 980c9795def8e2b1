#pragma once
// What the session server holds of a PTY agent's runtime. The runtime
// itself (the pseudo-terminal, its output pump and exit waiter, retained
// output, ordered actions) lives behind these interfaces; the server only
// reaches it through them, so a runtime can be plugged in without the
// server changing.
//
// This folder is PTY hosting: the runtime with its threads
// ("dorvane-pty-lifetime", the worker that applies input, resizes and
// ordered actions; "dorvane-pty-output", the output pump; and
// "dorvane-pty-exit-wait"), retained output and the ordered-action ledger
// (output.h, ledger.h), the terminal-mode tracker and the evicted status
// report that replay and resync start from (term_modes.h, status_report.h),
// the scans of evicted output (escape_scan.h) and the lean resync cover
// (resync_controls.h).
//
// Lock order: a runtime's mutex (`LockedPty::mutex`) is taken only with the
// state lock released.

#include "base/error.h"
#include "containment/process_list.h"
#include "protocol/proto.h"
#include "pty/output.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pty {

// The status a runtime reports: running, or exited with a code and an
// optional signal text; with the terminal's size, the ordered-action
// high-water mark and the last output sequence number.
struct PtyStatus {
    bool running = false;
    int64_t exit_code = 0;
    std::optional<std::string> signal;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint64_t action_hwm = 0;
    uint64_t output_hwm = 0;
};

// An ordered action as handed to the runtime: bytes to write, a resize, or
// an input whose base64 did not decode (the runtime answers it as invalid).
struct OrderedInput {
    std::string bytes;
};
struct OrderedResize {
    uint16_t cols = 0;
    uint16_t rows = 0;
};
struct OrderedInvalid {};
using OrderedActionBody = std::variant<OrderedInput, OrderedResize, OrderedInvalid>;

// The immediate outcome of submitting an ordered action.
struct OrderedOutcome {
    proto::PtyActionStatus status = proto::PtyActionStatus::Rejected;
    std::optional<proto::PtyActionCode> code;
    std::optional<uint64_t> expected_seq;
    std::optional<uint64_t> server_order;
    std::optional<uint64_t> input_bytes;
};

// What a live read needs of a runtime: the screen model's reader handle and
// the shared PTY state, whose lock guards the retained output a rebuild of
// the model copies.
struct ScreenSource {
    screen_model::ScreenModel model;
    std::shared_ptr<SharedPty> shared;

    // The model to ask. A stale model is first given its chance to queue a
    // rebuild, decided under the PTY state lock so that the copy it takes
    // and the chunks the pump hands it agree. Called without any other lock.
    [[nodiscard]] screen_model::ScreenModel model_for_read() const;
};

// The PTY runtime of one agent. Every call is made with the runtime's own
// mutex held (see LockedPty).
class PersistentPty {
  public:
    virtual ~PersistentPty() = default;
    // Status; no failure ("none" when it cannot be told).
    virtual std::optional<PtyStatus> status() = 0;
    virtual OrderedOutcome submit_ordered_action(std::string_view producer, uint64_t seq,
                                                 std::string_view digest_lower,
                                                 const OrderedActionBody &action,
                                                 std::optional<uint64_t> seen_output_seq) = 0;
    // SIGCONT to the agent's process group (only while it is not reaped).
    virtual void continue_agent() = 0;
    // Stops the agent and the runtime; the fence relies only on it
    // returning (and gives up waiting after its budget).
    [[nodiscard]] virtual error::Status stop() = 0;
    // The handles a live read or wait reaches the screen model through;
    // cheap, never blocks.
    [[nodiscard]] virtual ScreenSource screen_source() = 0;
};

// A runtime behind its own mutex, shared between the State and the threads
// that use it without the state lock.
struct LockedPty {
    std::mutex mutex;
    std::unique_ptr<PersistentPty> runtime;
};

// Reaping and killing of the PTY agent, shared with the fence.
class PtyController {
  public:
    virtual ~PtyController() = default;
    // The agent's pid (its process group's number).
    virtual int32_t pid() const = 0;
    // Kills the agent's process group at once unless it was reaped.
    virtual void kill_immediately() = 0;
    // The agent's process tree, or none once the agent has been reaped:
    // after the reap its pid may name another process, so rows taken while
    // the reap happened are discarded too.
    [[nodiscard]] virtual std::optional<process_list::ListResult> list_processes() = 0;
};

// The PTY containment launcher as PTY hosting drives it: the program it
// starts on the pseudo-terminal, the launcher's own arguments (PTY hosting
// appends "--" and the agent's argv), and the release of a launcher once it
// exists.
class PtyContainment {
  public:
    virtual ~PtyContainment() = default;
    // The program to start on the pseudo-terminal.
    virtual const std::string &launcher_path() const = 0;
    // The seven arguments after the program name, for a launcher whose
    // parent is `parent_pid`.
    virtual std::vector<std::string> launcher_args(uint32_t parent_pid) const = 0;
    // Records the launcher's identity and stamp, then lets it run the
    // agent. Called once, right after the launcher process exists. Returns
    // the adopted pid; on failure the launcher was not released.
    [[nodiscard]] virtual error::Result<int32_t> adopt_and_release(int32_t pid) = 0;
};

} // namespace pty
