#pragma once
// A connection's reply path for live reads and waits, and its register of
// pending line waits.
//
// Every "pty_wait" gets at most one "pty_wait_result": the one path that
// removes a wait's id from the register (the answer, a cancel, a refused
// registration) is the one that replies, and `close` forgets every id
// without replying. The screen model keeps a registered wait's sink until
// the wait ends, possibly long after the connection has gone; a closed
// register therefore lets go of the connection's queue, so that it cannot
// keep the connection's writer, and with it the client's socket, alive.
//
// Locks: the waits' lock (`ConnectionWaits::mutex_`) is taken before the
// state lock, never after it: `answer` splices its reply under the state
// lock while it holds the waits' lock; nothing holds the state lock while
// it takes the waits' lock.

#include "screen_model/screen_model.h"
#include "server/state.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace server {

inline constexpr std::string_view kWaitThreadName = "dorvane-pty-wait";
inline constexpr std::string_view kBadWait = "invalid terminal wait";
// Bounds of one wait: the needle's bytes and the waits a connection may
// have pending at once.
inline constexpr size_t kMaxNeedleBytes = 4'096;
inline constexpr size_t kMaxPendingWaits = 8;

// A connection's way to send a reply: while the connection is the owner
// and a replay or resync of it is being prepared, behind what is being
// prepared; otherwise on its outbound queue.
class ReplyRoute {
  public:
    ReplyRoute(StateRef state, std::shared_ptr<output_credit::OutputCredit> credit,
               OutboundSender sender)
        : state_(std::move(state)), credit_(std::move(credit)), sender_(std::move(sender)) {}

    // The frame buffered behind a replay or resync of this connection as
    // the owner (none: consumed), or handed back. Takes the state lock.
    [[nodiscard]] std::optional<proto::ServerFrame> splice(proto::ServerFrame frame);
    // Splices, else queues on the connection's queue waiting for room.
    // Broken pipe kWriterGone once the connection's writer has gone.
    [[nodiscard]] error::Status send(proto::ServerFrame frame);

    OutboundSender &sender() { return sender_; }

  private:
    StateRef state_;
    std::shared_ptr<output_credit::OutputCredit> credit_;
    OutboundSender sender_;
};

// The waits of one connection between two attaches, and the sink through
// which the screen model ends them.
class ConnectionWaits final : public screen_model::lines::WaitSink {
  public:
    // Open waits with nothing pending.
    explicit ConnectionWaits(ReplyRoute route) : route_(std::move(route)), open_(true) {}
    // Waits that accept nothing; the state of a connection not yet live.
    static std::shared_ptr<ConnectionWaits> closed();

    enum class Admission : uint8_t { Added, Busy };
    // Adds the id while the waits are open, fewer than kMaxPendingWaits are
    // pending and the id is not among them.
    [[nodiscard]] Admission add(uint64_t id);
    // True when the id was pending; it is not afterwards.
    [[nodiscard]] bool take(uint64_t id);
    // Closes the waits: every pending id is forgotten unanswered.
    void close();

    bool pending(uint64_t id) override;
    // Replies once for a pending id; never blocks: a reply the connection's
    // queue has no room for goes out on a "dorvane-pty-wait" thread.
    void answer(uint64_t id, screen_model::lines::WaitOutcome outcome) override;

    size_t pending_count() const;

  private:
    ConnectionWaits() = default;
    // With mutex_ held.
    bool remove_locked(uint64_t id);

    mutable std::mutex mutex_;
    // Dropped by `close` (see the top of this file).
    std::optional<ReplyRoute> route_;
    bool open_ = false;
    std::array<uint64_t, kMaxPendingWaits> ids_{};
    size_t count_ = 0;
};

// The reply to a wait that ended with `outcome`.
[[nodiscard]] proto::ServerFrame wait_reply(uint64_t id,
                                            const screen_model::lines::WaitOutcome &outcome);
[[nodiscard]] proto::ServerFrame wait_declined(uint64_t id, proto::WaitDecline word);

} // namespace server
