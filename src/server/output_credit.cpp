#include "server/output_credit.h"

#include <algorithm>

namespace output_credit {

OutputCredit::OutputCredit(Duration client_stall, Duration replay_stall, Now now)
    : now_(std::move(now)), client_stall_(client_stall), replay_stall_(replay_stall) {
    inner_.last_write = now_();
}

Admission OutputCredit::admit(uint64_t charge) {
    std::scoped_lock lock(mu_);
    // An ended credit counts nothing; the producer then finds the writer
    // gone and gives the charge back, which saturates at zero.
    if (inner_.ended) return Admission::Admitted;
    if (inner_.behind_since) return Admission::AlreadyBehind;
    if (inner_.queued_bytes + charge <= kMaxQueuedBytes &&
        inner_.queued_frames < kMaxQueuedFrames) {
        inner_.queued_bytes += charge;
        inner_.queued_frames += 1;
        return Admission::Admitted;
    }
    inner_.behind_since = now_();
    return Admission::FellBehind;
}

bool OutputCredit::wait_to_queue(uint64_t charge) {
    std::unique_lock lock(mu_);
    inner_.room_waiters += 1;
    room_cv_.wait(lock, [&] { return inner_.ended || inner_.queued_frames < kMaxQueuedFrames; });
    inner_.room_waiters -= 1;
    if (inner_.ended) return false;
    inner_.queued_bytes += charge;
    inner_.queued_frames += 1;
    return true;
}

void OutputCredit::caught_up() {
    std::scoped_lock lock(mu_);
    inner_.behind_since.reset();
}

bool OutputCredit::is_behind() const {
    std::scoped_lock lock(mu_);
    return inner_.behind_since.has_value();
}

void OutputCredit::resyncing(bool on) {
    const auto t = now_();
    std::scoped_lock lock(mu_);
    if (on)
        inner_.resync_since = t;
    else
        inner_.resync_since.reset();
}

void OutputCredit::replay_started() {
    std::scoped_lock lock(mu_);
    if (inner_.ended) return;
    inner_.replays += 1;
    if (!inner_.replay_since) inner_.replay_since = now_();
}

void OutputCredit::wrote_live() {
    std::scoped_lock lock(mu_);
    inner_.last_write = now_();
    const uint32_t before = inner_.replays;
    inner_.replays = before == 0 ? 0 : before - 1;
    if (before <= 1) inner_.replay_since.reset();
}

bool OutputCredit::is_replaying() const {
    std::scoped_lock lock(mu_);
    return inner_.replays != 0;
}

void OutputCredit::look_at_send_queue_locked() {
    if (!send_queue_) return;
    const auto queued = send_queue_();
    if (!queued) return;
    // An empty queue is a client that has taken all it was sent: whatever
    // is still to come waits on the daemon, not on it.
    if (*queued == 0 || (inner_.send_queue_seen && *queued < *inner_.send_queue_seen))
        inner_.last_write = std::max(inner_.last_write, now_());
    inner_.send_queue_seen = *queued;
}

std::optional<Duration> OutputCredit::patience() {
    std::scoped_lock lock(mu_);
    if (inner_.ended && !inner_.draining_since) return std::nullopt;
    // A healthy client may stall as long as it likes: its queue is bounded
    // by admission, not by time.
    if (!inner_.ended && !inner_.replay_since && !inner_.behind_since && !inner_.resync_since)
        return client_stall_;
    // A writer blocked on a full socket hears of a slow reader only once
    // most of the socket has drained: a bounded wait is made in short
    // steps, each looking whether the client took something meanwhile.
    look_at_send_queue_locked();
    Clock::time_point base;
    Duration budget;
    if (inner_.draining_since) {
        // Its connection has ended: the client is waited for only while it
        // takes what it was answered, as one that fell behind.
        base = std::max(*inner_.draining_since, inner_.last_write);
        budget = client_stall_;
    } else if (inner_.replay_since) {
        base = std::max(*inner_.replay_since, inner_.last_write);
        budget = replay_stall_;
    } else {
        base = inner_.last_write;
        if (inner_.behind_since) base = std::max(base, *inner_.behind_since);
        if (inner_.resync_since) base = std::max(base, *inner_.resync_since);
        budget = client_stall_;
    }
    const auto deadline = base + budget;
    const auto now = now_();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<Duration>(deadline - now);
    if (send_queue_) left = std::min<Duration>(left, kSendQueueLook);
    return left;
}

void OutputCredit::discharge_locked(uint64_t charge) {
    inner_.queued_bytes = inner_.queued_bytes >= charge ? inner_.queued_bytes - charge : 0;
    inner_.queued_frames = inner_.queued_frames > 0 ? inner_.queued_frames - 1 : 0;
    if (inner_.queued_frames <= kRoomFrames && inner_.room_waiters > 0) room_cv_.notify_all();
}

void OutputCredit::discarded(uint64_t charge) {
    std::scoped_lock lock(mu_);
    discharge_locked(charge);
}

void OutputCredit::wrote() {
    const auto t = now_();
    std::scoped_lock lock(mu_);
    inner_.last_write = t;
}

void OutputCredit::wrote_output(uint64_t charge) {
    std::scoped_lock lock(mu_);
    inner_.last_write = now_();
    discharge_locked(charge);
}

void OutputCredit::wrote_exit() {
    std::scoped_lock lock(mu_);
    inner_.last_write = now_();
    inner_.exit_written = true;
    exit_cv_.notify_all();
}

bool OutputCredit::wait_for_exit_written(Duration idle, Duration total) {
    std::unique_lock lock(mu_);
    const auto start = now_();
    const auto overall = start + total;
    if (inner_.exit_written) return true;
    for (;;) {
        look_at_send_queue_locked();
        const auto base = std::max(inner_.last_write, start);
        const auto deadline = std::min(base + idle, overall);
        if (inner_.ended) return false;
        const auto now = now_();
        if (now >= deadline) return false;
        // The credit's clock may be a test clock: wait in real time for the
        // same span, then look again.
        auto wait = std::chrono::duration_cast<Duration>(deadline - now);
        if (send_queue_) wait = std::min<Duration>(wait, kSendQueueLook);
        exit_cv_.wait_for(lock, wait);
        if (inner_.exit_written) return true;
    }
}

bool OutputCredit::took_nothing_for(Duration idle, Clock::time_point since) {
    std::scoped_lock lock(mu_);
    look_at_send_queue_locked();
    return now_() >= std::max(inner_.last_write, since) + idle;
}

bool OutputCredit::ended() const {
    std::scoped_lock lock(mu_);
    return inner_.ended;
}

void OutputCredit::end_locked() {
    inner_.ended = true;
    inner_.draining_since.reset();
    inner_.behind_since.reset();
    inner_.resync_since.reset();
    inner_.replay_since.reset();
    inner_.replays = 0;
    exit_cv_.notify_all();
    room_cv_.notify_all();
}

void OutputCredit::end() {
    std::scoped_lock lock(mu_);
    end_locked();
}

void OutputCredit::end_draining() {
    std::scoped_lock lock(mu_);
    if (inner_.ended) return;
    end_locked();
    inner_.draining_since = now_();
}

bool OutputCredit::draining() const {
    std::scoped_lock lock(mu_);
    return inner_.draining_since.has_value();
}

bool OutputCredit::let_go() {
    std::scoped_lock lock(mu_);
    const bool first = !inner_.let_go;
    inner_.let_go = true;
    end_locked();
    return first;
}

Inner OutputCredit::snapshot() const {
    std::scoped_lock lock(mu_);
    return inner_;
}

} // namespace output_credit
