#pragma once
// The stdout relay of a pipe-mode agent: each record is logged as "rx" in
// the frame log, classified and offered to the owner, in that order and
// under one hold of the state lock, so log order, id high-water mark and
// delivery order agree. When the log has no room the relay pauses agent
// output and waits on the pause gate; the agent then blocks on its full
// pipe. A storage error is retried after reopening the log, and a record
// that reached the log before the error is not written twice.
//
// Lock order: the state lock (taken through RelayPort::lock_state) first;
// the pause gate's lock only inside it or alone; RxDrained's lock alone.

#include "base/error.h"
#include "child/record_reader.h"
#include "protocol/proto.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace child {

inline constexpr std::string_view kMsgStdoutReadFailed = "dorvane: agent stdout read failed: ";
inline constexpr std::string_view kMsgNotUtf8 =
    "dorvane: an agent record is not UTF-8; forwarding it and any later ones with the "
    "invalid bytes replaced\n";
inline constexpr std::string_view kMsgCannotBeJson =
    "dorvane: dropped an agent line too large to relay; it cannot be JSON, so nothing reads it\n";
inline constexpr std::string_view kMsgTooLargeToLog =
    "dorvane: agent record is too large to log; ending the agent\n";

// Progress of the relay, watched by the exit watcher so the exit notice
// follows the agent's last records.
struct RxDrainState {
    uint64_t records_started = 0;
    bool ended = false;
};

struct RxDrained {
    std::mutex mu;
    RxDrainState state;
    std::condition_variable cv;

    void record_started();
    void end();
};

using proto::PauseReason;

// What an append to the frame log answered.
struct AppendResult {
    enum class Kind { Appended, OverQuota, Failed } kind = Kind::Appended;
    uint64_t seq = 0;
    uint64_t used = 0;
    uint64_t quota = 0;
    error::Error error;
};

// The relay's view of the session. Methods marked "locked" are called only
// while the lock returned by lock_state() is held.
class RelayPort {
  public:
    virtual ~RelayPort() = default;

    // Agent activity for the detached lifetime; called once per record,
    // before anything else is done with it. No lock held.
    virtual void touch() = 0;

    virtual std::unique_lock<std::mutex> lock_state() = 0;

    // locked: reopen the log after a storage error.
    virtual error::Status recover_after_storage_error() = 0;
    // locked: whether the log retains an rx frame with this sequence number
    // whose line is exactly `text`.
    virtual bool logged_rx(uint64_t seq, std::string_view text) = 0;
    // locked: room beside the bytes reserved by client sends in flight.
    virtual bool can_fit(std::string_view text) = 0;
    // locked
    virtual AppendResult append(std::string_view text) = 0;
    // locked: the last rx sequence number assigned.
    virtual uint64_t last_rx_seq() = 0;
    // locked: the log's used and quota bytes.
    virtual std::pair<uint64_t, uint64_t> usage() = 0;
    // locked: classify the record and raise the rx id high-water mark,
    // resume pause source 1 when `resume`, and offer the "frame".
    virtual void deliver(uint64_t seq, std::string_view text, bool resume) = 0;
    // locked: pause source 1 with the reason and numbers; returns the pause
    // gate's generation read before the state lock is released, so a change
    // made after the pause is never missed.
    virtual uint64_t pause(PauseReason reason, uint64_t used, uint64_t quota) = 0;
    // No lock held: sleep until the gate's generation differs from `seen`
    // (or a bounded wait passes; the caller re-checks).
    virtual void wait_gate(uint64_t seen) = 0;

    // An unrelayable record: under the state lock pause with
    // record-too-large and return the pid to kill when the agent has not
    // exited yet; then (no lock) stop the host scope without blocking and
    // kill the tree of that pid.
    virtual std::optional<int> pause_record_too_large() = 0;
    virtual void end_agent(std::optional<int> pid) = 0;
};

// The relay's bookkeeping that outlives one record.
struct RelayCounters {
    uint64_t replaced = 0; // records decoded with replacement characters
    uint64_t not_json = 0; // lines dropped because they cannot be JSON
    bool ended = false;    // the relay ended the agent; never resume again
};

// Logs and delivers one text, waiting for room as long as it takes.
void relay_text(RelayPort &port, std::string_view text, bool ended);

// The relay proper: reads `fd` to its end, then closes it and marks
// `drained` ended. Returns the counters (for tests).
RelayCounters rx_pump(int fd, RelayPort &port, RxDrained &drained);

} // namespace child
