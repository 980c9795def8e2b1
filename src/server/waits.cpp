#include "server/waits.h"

#include "base/thread.h"
#include "server/output.h"

#include <algorithm>

namespace server {

using proto::ServerFrame;
using screen_model::lines::WaitOutcome;

std::optional<ServerFrame> ReplyRoute::splice(ServerFrame frame) {
    std::scoped_lock lock(state_->mutex);
    State &s = state_->state;
    // Only the owner's own replies may join what its replay or resync is
    // preparing; the credit names the connection that owns the slot.
    if (!credit_ || s.owner_credit != credit_) return frame;
    return hand_to_buffer(s, std::move(frame));
}

error::Status ReplyRoute::send(ServerFrame frame) {
    auto back = splice(std::move(frame));
    if (!back) return {};
    return enqueue(sender_, std::move(*back));
}

ServerFrame wait_declined(uint64_t id, proto::WaitDecline word) {
    return ServerFrame{ServerFrame::PtyWaitResult{id, std::nullopt, std::nullopt, word}};
}

ServerFrame wait_reply(uint64_t id, const WaitOutcome &outcome) {
    switch (outcome.kind) {
    case WaitOutcome::Kind::Found:
        return ServerFrame{
            ServerFrame::PtyWaitResult{id, outcome.epoch, outcome.line, std::nullopt}};
    case WaitOutcome::Kind::Stale:
        return wait_declined(id, proto::WaitDecline::Stale);
    case WaitOutcome::Kind::Exited:
        return wait_declined(id, proto::WaitDecline::Exited);
    case WaitOutcome::Kind::Failed:
        break;
    }
    return wait_declined(id, proto::WaitDecline::Failed);
}

std::shared_ptr<ConnectionWaits> ConnectionWaits::closed() {
    return std::shared_ptr<ConnectionWaits>(new ConnectionWaits());
}

bool ConnectionWaits::remove_locked(uint64_t id) {
    const auto end = ids_.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto it = std::find(ids_.begin(), end, id);
    if (it == end) return false;
    *it = ids_[count_ - 1];
    --count_;
    return true;
}

ConnectionWaits::Admission ConnectionWaits::add(uint64_t id) {
    std::scoped_lock lock(mutex_);
    const auto end = ids_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (!open_ || count_ >= kMaxPendingWaits || std::find(ids_.begin(), end, id) != end)
        return Admission::Busy;
    ids_[count_++] = id;
    return Admission::Added;
}

bool ConnectionWaits::take(uint64_t id) {
    std::scoped_lock lock(mutex_);
    return remove_locked(id);
}

void ConnectionWaits::close() {
    std::optional<ReplyRoute> route;
    {
        std::scoped_lock lock(mutex_);
        open_ = false;
        count_ = 0;
        route.swap(route_);
    }
    // The route's queue handle is dropped here, outside the waits' lock.
}

bool ConnectionWaits::pending(uint64_t id) {
    std::scoped_lock lock(mutex_);
    const auto end = ids_.begin() + static_cast<std::ptrdiff_t>(count_);
    return std::find(ids_.begin(), end, id) != end;
}

size_t ConnectionWaits::pending_count() const {
    std::scoped_lock lock(mutex_);
    return count_;
}

void ConnectionWaits::answer(uint64_t id, WaitOutcome outcome) {
    ServerFrame reply = wait_reply(id, outcome);
    std::unique_lock lock(mutex_);
    if (!remove_locked(id) || !route_) return;
    // The waits' lock is held from the removal of the id to the reply's
    // hand-over: a `close` (the start of a reattach) that follows sees the
    // reply already in the queue or in the buffer of the replay it starts,
    // never after the replayed frames.
    auto back = route_->splice(std::move(reply));
    if (!back) return;
    Outbound item{Outbound::Frame{std::move(*back)}};
    switch (route_->sender().try_send(std::move(item))) {
    case queue::SendStatus::Sent:
    case queue::SendStatus::Disconnected: // the connection has gone: dropped
        return;
    case queue::SendStatus::Full:
        break;
    }
    // The model's thread never waits for a client: a full queue is waited
    // on by a thread of the reply's own.
    OutboundSender sender = route_->sender();
    lock.unlock();
    auto delivery = thread::spawn(std::string(kWaitThreadName),
                                  [sender = std::move(sender), item = std::move(item)]() mutable {
                                      (void)sender.send(std::move(item));
                                  });
    if (delivery) delivery->detach();
}

} // namespace server
