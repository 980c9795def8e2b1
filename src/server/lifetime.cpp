/*
 * Ends a daemon left without an owner and keeps the pause state announced to the client. One timer
 * restarts its countdown whenever the owner detaches and fences the daemon once it runs out; the
 * other gives a pooled daemon a single budget to be claimed, then deletes its files and exits.
 * Pauses are held by a bit set of sources, and pause and resume change State without taking its
 * mutex themselves.
 */
#include "server/lifetime.h"

#include "child/stamp.h"
#include "platform/remove_tree.h"

#include "base/diag.h"
#include "base/thread.h"
#include "server/output.h"
#include "server/shutdown.h"
#include "server/state.h"

#include <filesystem>

namespace server {

uint64_t PauseGate::generation() const {
    std::scoped_lock lock(mu_);
    return generation_;
}

void PauseGate::notify() {
    {
        std::scoped_lock lock(mu_);
        ++generation_;
    }
    changed_.notify_all();
}

// Callers pass the generation they read before checking their condition. If they read 4 and a
// notify makes it 5 before this call, it returns at once instead of losing the wakeup. It can also
// return early with nothing changed, so the condition must be checked again.
void PauseGate::wait_for_change(uint64_t seen, std::chrono::milliseconds at_most) const {
    std::unique_lock lock(mu_);
    if (generation_ != seen) return;
    changed_.wait_for(lock, at_most);
}

DetachedTtl::DetachedTtl(std::chrono::milliseconds ttl, bool owner_attached, bool activity_extends)
    : ttl_(ttl), deadline_(Clock::now() + ttl), attached_(owner_attached),
      activity_extends_(activity_extends) {}

void DetachedTtl::owner_attached() {
    {
        std::scoped_lock lock(mu_);
        attached_ = true;
        deadline_ = Clock::now() + ttl_;
    }
    changed_.notify_all();
}

void DetachedTtl::owner_detached() {
    {
        std::scoped_lock lock(mu_);
        attached_ = false;
        deadline_ = Clock::now() + ttl_;
    }
    // The expiry thread waits without a deadline while attached, so without this wakeup it would
    // never start counting.
    changed_.notify_all();
}

void DetachedTtl::touch() {
    if (!activity_extends_) return;
    std::scoped_lock lock(mu_);
    // No notify is needed when the deadline only moves later. With a 60 s ttl, a touch at 50 s
    // moves it to 110 s; the waiter still wakes at 60 s, sees the new deadline and sleeps again.
    if (!attached_) deadline_ = Clock::now() + ttl_;
}

void DetachedTtl::wait_for_expiry() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (attached_) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() >= deadline_) return;
        changed_.wait_until(lock, deadline_);
    }
}

void PoolClaim::mark_attached() {
    {
        std::scoped_lock lock(mu_);
        attached_ = true;
    }
    changed_.notify_all();
}

bool PoolClaim::wait_attached(std::chrono::milliseconds budget) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, budget, [&] { return attached_; });
}

namespace {

// Rewrites the pipe-mode agent's stamp with the pause state (an error
// leaves the previous stamp).
void stamp_pause(const State &s, bool paused) {
    if (!s.pipe_agent) return;
    (void)child::write_stamp(s.log_dir, s.pipe_agent->identity, s.socket_path, s.pipe_agent->exit,
                             paused);
}

// Dereferences pause_reason, so the pause fields must be set before this is called.
void announce_pause(State &s) {
    stamp_pause(s, true);
    push_live(s, proto::ServerFrame{
                     proto::ServerFrame::Paused{*s.pause_reason, s.pause_retained, s.pause_quota}});
}

} // namespace

void pause(State &s, uint8_t source, proto::PauseReason reason, uint64_t retained, uint64_t quota) {
    // RecordTooLarge sticks until the pause ends: a later pause for another reason updates the
    // figures but not the reason.
    const auto effective = s.pause_reason == proto::PauseReason::RecordTooLarge
                               ? proto::PauseReason::RecordTooLarge
                               : reason;
    if (!s.pause_reason) {
        s.pause_reason = effective;
        s.pause_retained = retained;
        s.pause_quota = quota;
        s.pause_sources |= source;
        announce_pause(s);
        return;
    }
    // A repeat with the same reason and retained count is announced only if the quota differs: 80
    // of 100 twice is silent, 80 of 200 is sent again.
    if (*s.pause_reason == effective && s.pause_retained == retained) {
        s.pause_sources |= source;
        const bool quota_changed = s.pause_quota != quota;
        s.pause_quota = quota;
        if (quota_changed) announce_pause(s);
        return;
    }
    s.pause_reason = effective;
    s.pause_retained = retained;
    s.pause_quota = quota;
    s.pause_sources |= source;
    announce_pause(s);
}

void resume(State &s, uint8_t source) {
    s.pause_sources &= static_cast<uint8_t>(~source);
    // With sources 0b11, resuming 0b01 leaves 0b10, so the pause stands.
    if (s.pause_sources != 0) return;
    const bool was_paused = s.pause_reason.has_value();
    s.pause_reason.reset();
    if (!was_paused) return;
    stamp_pause(s, false);
    push_live(s, proto::ServerFrame{proto::ServerFrame::Resumed{}});
}

bool start_detached_expiry(const std::shared_ptr<DetachedTtl> &ttl, const StateRef &state,
                           std::string *why) {
    auto t = thread::spawn(kDetachedTtlThreadName, [ttl, state] {
        ttl->wait_for_expiry();
        fence_saying_and_exit(state, kMsgDetachedExpired, 0);
    });
    if (!t) {
        if (why) *why = t.error().text();
        return false;
    }
    t->detach();
    return true;
}

void exit_if_never_claimed(std::shared_ptr<PoolClaim> claim, StateRef state,
                           std::chrono::milliseconds budget) {
    if (claim->wait_attached(budget)) return;
    std::scoped_lock lock(state->mutex);
    const State &s = state->state;
    // The owner may have attached between the timeout and taking the lock, or the state may hold a
    // different claim by now.
    if (s.pool_claim != claim || s.owner_attached) return;
    diag::line("dorvane: pooled dorvane was never claimed; exiting\n");
    exit_unclaimed_pool(s);
}

void exit_unclaimed_pool(const State &state) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove(state.socket_path, ec);
    // Never follows a link inside the directory, and refuses "/" or a path
    // that is not a directory.
    (void)platform::remove_dir_tree(state.log_dir);
    // Only empty parents are removed (remove fails on a non-empty one).
    const auto log_parent = fs::path(state.log_dir).parent_path();
    if (!log_parent.empty()) fs::remove(log_parent, ec);
    const auto socket_parent = fs::path(state.socket_path).parent_path();
    if (!socket_parent.empty()) fs::remove(socket_parent, ec);
    exit_process(0);
}

} // namespace server
