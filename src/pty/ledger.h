#pragma once
// How a PTY's actions are answered.
//
// Ordered actions ("pty_action") carry a producer name, a per-producer
// sequence number and a digest. The ledger inside the PTY state records
// every such action's outcome per producer, so that each is applied at most
// once and strictly in sequence order, a resent action gets its recorded
// outcome instead of a second application, and a producer stops at its first
// action that was not applied. The lifetime worker hands finished outcomes
// to the announcer thread through a bounded channel that never makes the
// worker wait; a result that does not fit is dropped and leaves a flag, so
// the client that missed it can be let go.
//
// Plain input and resizes are answered through a hand-over: the worker's
// answer passes only while the submitter still waits for it.
//
// Locks: the ledger is touched only under the PTY state lock
// (`SharedPty::mutex`) and takes no lock of its own. The channels' mutexes
// are leaves.

#include "base/error.h"
#include "base/handover.h"
#include "base/queue.h"
#include "protocol/proto.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace pty {

// Who sent an ordered action, and its place in that producer's sequence.
struct OrderedActionKey {
    std::string producer;
    uint64_t seq = 0;
    bool operator==(const OrderedActionKey &) const = default;
};

// What became of an ordered action.
struct ActionOutcome {
    enum class Kind : uint8_t { Pending, Applied, Rejected, Unknown };
    Kind kind = Kind::Pending;
    // Applied: the lifetime worker's action sequence number, in the same
    // numbering as "pty_applied" and `action_hwm`.
    uint64_t server_order = 0;
    // Rejected: why, and the sequence the producer should send instead.
    proto::PtyActionCode code = proto::PtyActionCode::WriteFailed;
    std::optional<uint64_t> expected_seq;

    static ActionOutcome pending() { return {}; }
    static ActionOutcome applied(uint64_t order) { return {Kind::Applied, order, {}, {}}; }
    static ActionOutcome rejected(proto::PtyActionCode code,
                                  std::optional<uint64_t> expected = std::nullopt) {
        return {Kind::Rejected, 0, code, expected};
    }
    // The input was written in part before an error.
    static ActionOutcome unknown() { return {Kind::Unknown, 0, {}, {}}; }

    bool operator==(const ActionOutcome &) const = default;
};

// The outcome of one ordered action, as announced.
struct OrderedPtyResult {
    // The PTY's `input_bytes`, given with an applied outcome.
    std::optional<uint64_t> input_bytes;
    ActionOutcome outcome;
    std::string producer;
    uint64_t seq = 0;

    bool operator==(const OrderedPtyResult &) const = default;
};

// The per-producer record of ordered actions. Bounded: 128 producers, 1,024
// recorded keys, 1,024 retired names.
class OrderedActionLedger {
  public:
    static constexpr size_t kMaxProducers = 128;
    static constexpr size_t kMaxHistory = 1'024;
    static constexpr size_t kMaxRetired = 1'024;

    // A submission's verdict: accepted (recorded as pending; the action is
    // to be queued to the worker), or a final result that recorded nothing
    // (a resent action gets its stored result, whatever its state).
    struct Admission {
        bool accepted = false;
        OrderedPtyResult result;
    };

    // Checks and records one submission of `key` with `digest` (already
    // lower-case, so that a resend in another hex case is the same action):
    // the producer's order, resends, conflicts, retired producers and the
    // bounds.
    [[nodiscard]] Admission admit(const OrderedActionKey &key, std::string_view digest);

    // Records the outcome of a recorded pending entry and returns the result
    // to announce. An entry that was already complete keeps and returns its
    // first outcome; a key with no entry (retired, evicted) gets the given
    // outcome back and nothing is recorded. An outcome other than applied
    // marks the producer failed at the lowest such sequence.
    OrderedPtyResult complete_with(const OrderedActionKey &key, ActionOutcome outcome,
                                   std::optional<uint64_t> input_bytes);

    // The producer's lowest failed sequence when it lies below `seq`: an
    // earlier action of the producer failed after this one was queued.
    [[nodiscard]] std::optional<uint64_t> failed_before(const OrderedActionKey &key) const;

    // For inspection.
    size_t producers() const { return producers_.size(); }
    size_t history() const { return history_.size(); }
    bool retired(const std::string &producer) const { return retired_set_.count(producer) > 0; }

  private:
    struct Entry {
        ActionOutcome outcome;
        std::optional<uint64_t> input_bytes;
        std::string digest;
    };
    struct Producer {
        uint64_t next = 1;
        std::optional<uint64_t> failed;
        uint64_t last_touched = 0;
        size_t pending = 0; // entries still pending, so retiring can skip them
        std::map<uint64_t, Entry> entries;
    };

    void retire(std::unordered_map<std::string, Producer>::iterator it);
    // Makes room in the history for one key; false when every key is pending.
    bool trim_history();

    std::deque<OrderedActionKey> history_;
    std::deque<std::string> retired_;
    std::unordered_set<std::string> retired_set_;
    std::unordered_map<std::string, Producer> producers_;
    uint64_t calls_ = 0;
};

// ---- The announcement channel -------------------------------------------

inline constexpr size_t kAnnouncementCapacity = 1'024;

// The lifetime worker's end: offers never wait.
class OrderedPtyAnnouncer {
  public:
    OrderedPtyAnnouncer() = default;
    OrderedPtyAnnouncer(queue::Sender<OrderedPtyResult> tx, std::shared_ptr<std::atomic<bool>> f)
        : tx_(std::move(tx)), overflow_(std::move(f)) {}

    // Queues the result, or drops it: with the channel full it also sets the
    // overflow flag; with the receiving end gone nothing else happens.
    void offer(OrderedPtyResult result);

  private:
    queue::Sender<OrderedPtyResult> tx_;
    std::shared_ptr<std::atomic<bool>> overflow_;
};

// The announcer thread's end.
class OrderedPtyAnnouncements {
  public:
    OrderedPtyAnnouncements(queue::Receiver<OrderedPtyResult> rx,
                            std::shared_ptr<std::atomic<bool>> f)
        : rx_(std::move(rx)), overflow_(std::move(f)) {}

    // The next result; none once every announcer is gone and all is taken.
    [[nodiscard]] std::optional<OrderedPtyResult> recv() { return rx_.recv(); }
    [[nodiscard]] queue::Received<OrderedPtyResult> recv_timeout(std::chrono::milliseconds t) {
        return rx_.recv_timeout(t);
    }
    // Reads and clears the overflow flag.
    bool take_overflow() { return overflow_->exchange(false, std::memory_order_acq_rel); }

  private:
    queue::Receiver<OrderedPtyResult> rx_;
    std::shared_ptr<std::atomic<bool>> overflow_;
};

struct AnnouncementChannel {
    OrderedPtyAnnouncer announcer;
    OrderedPtyAnnouncements announcements;
};

// A channel of 1,024 results with a cleared overflow flag.
[[nodiscard]] AnnouncementChannel ordered_pty_announcements();

// ---- Plain replies -------------------------------------------------------

// The worker's answer to a plain input or resize: the action's sequence
// number, or the error.
using ActionReply = error::Result<uint64_t>;

inline constexpr std::string_view kWorkerStopped = "PTY lifetime worker stopped";
inline constexpr std::string_view kNotAppliedInBudget =
    "PTY did not apply the action within its budget";

// The submitter's end of a plain action's reply.
class PendingPtyAction {
  public:
    explicit PendingPtyAction(queue::HandoverReceiver<ActionReply> rx) : rx_(std::move(rx)) {}

    // The worker's answer, unchanged; broken pipe "PTY lifetime worker
    // stopped" when it ended without one; timed out "PTY did not apply the
    // action within its budget" at the deadline (a budget whose deadline
    // cannot be represented has none). Giving up closes the reply, so the
    // worker is never left waiting for this submitter.
    [[nodiscard]] ActionReply wait(std::chrono::milliseconds budget);

  private:
    queue::HandoverReceiver<ActionReply> rx_;
};

} // namespace pty
