/*
 * Admits numbered actions, stores their outcomes for resends, and passes answers from the worker
 * to whoever waits for them. admit records a new key as pending, complete_with later makes that
 * entry final, and failed_before lets the worker turn down actions queued behind a failure. A
 * recorded key sits both in its producer's entries and in history_, which keeps admission order
 * across producers, so retire and trim_history remove it from both. The remaining functions queue
 * finished results without blocking and wait for single replies up to a deadline.
 */
#include "pty/ledger.h"

#include <algorithm>
#include <limits>

namespace pty {

namespace {

using Code = proto::PtyActionCode;

OrderedPtyResult result_for(const OrderedActionKey &key, ActionOutcome outcome,
                            std::optional<uint64_t> input_bytes = std::nullopt) {
    return OrderedPtyResult{input_bytes, outcome, key.producer, key.seq};
}

} // namespace

OrderedActionLedger::Admission OrderedActionLedger::admit(const OrderedActionKey &key,
                                                          std::string_view digest) {
    // A logical clock: it advances on each submission, even a rejected one, and last_touched
    // compares producers by it.
    ++calls_;
    auto verdict = [&](ActionOutcome outcome) {
        return Admission{false, result_for(key, outcome)};
    };
    auto it = producers_.find(key.producer);
    if (it != producers_.end()) {
        Producer &p = it->second;
        p.last_touched = calls_;
        // Numbers below next were admitted before, so they are answered from the record and never
        // queued again. With next at 4, a resent 2 gets its stored outcome, or HistoryExpired with
        // 4 if its entry was trimmed.
        if (key.seq < p.next) {
            const auto e = p.entries.find(key.seq);
            if (e == p.entries.end())
                return verdict(ActionOutcome::rejected(Code::HistoryExpired, p.next));
            if (e->second.digest != digest)
                return verdict(ActionOutcome::rejected(Code::SequenceConflict));
            return Admission{false, result_for(key, e->second.outcome, e->second.input_bytes)};
        }
        // Checked after the resend branch, so a failed producer can still fetch old outcomes but
        // gets nothing new admitted.
        if (p.failed) return verdict(ActionOutcome::rejected(Code::SequenceGap, *p.failed));
        if (key.seq > p.next) return verdict(ActionOutcome::rejected(Code::SequenceGap, p.next));
    } else {
        if (retired_set_.count(key.producer) > 0)
            return verdict(ActionOutcome::rejected(Code::HistoryExpired));
        if (key.seq != 1) return verdict(ActionOutcome::rejected(Code::SequenceGap, 1));
        if (producers_.size() >= kMaxProducers) {
            auto victim = producers_.end();
            for (auto p = producers_.begin(); p != producers_.end(); ++p) {
                // The worker still has to complete pending entries, so their producer cannot be
                // retired; among the others the least recently touched goes.
                if (p->second.pending > 0) continue;
                if (victim == producers_.end() ||
                    p->second.last_touched < victim->second.last_touched)
                    victim = p;
            }
            if (victim == producers_.end())
                return verdict(ActionOutcome::rejected(Code::QueueFull));
            retire(victim);
        }
    }

    if (history_.size() >= kMaxHistory && !trim_history())
        return verdict(ActionOutcome::rejected(Code::QueueFull));
    // The producer is created only after every bound has passed, so a rejected first submission
    // leaves no record behind.
    it = producers_.find(key.producer);
    if (it == producers_.end()) {
        Producer fresh;
        fresh.last_touched = calls_;
        it = producers_.emplace(key.producer, std::move(fresh)).first;
    }
    Producer &p = it->second;
    p.entries[key.seq] = Entry{ActionOutcome::pending(), std::nullopt, std::string(digest)};
    ++p.pending;
    p.next = key.seq == std::numeric_limits<uint64_t>::max() ? key.seq : key.seq + 1;
    history_.push_back(key);
    return Admission{true, result_for(key, ActionOutcome::pending())};
}

void OrderedActionLedger::retire(std::unordered_map<std::string, Producer>::iterator it) {
    // Copied because erasing the map node destroys the key, and the name is needed afterwards.
    const std::string name = it->first;
    std::erase_if(history_, [&](const OrderedActionKey &k) { return k.producer == name; });
    producers_.erase(it);
    if (retired_.size() >= kMaxRetired) {
        // The set mirrors the deque; a name dropped here is no longer refused and may start again
        // at 1.
        retired_set_.erase(retired_.front());
        retired_.pop_front();
    }
    retired_.push_back(name);
    retired_set_.insert(name);
}

// Removes the oldest completed key and skips pending ones. With a1 pending, b1 applied and a2
// pending, b1 goes; b's next stays 2, so a resent b1 is answered HistoryExpired.
bool OrderedActionLedger::trim_history() {
    for (auto k = history_.begin(); k != history_.end(); ++k) {
        auto p = producers_.find(k->producer);
        if (p == producers_.end()) continue;
        auto e = p->second.entries.find(k->seq);
        if (e == p->second.entries.end() || e->second.outcome.kind == ActionOutcome::Kind::Pending)
            continue;
        p->second.entries.erase(e);
        history_.erase(k);
        return true;
    }
    return false;
}

OrderedPtyResult OrderedActionLedger::complete_with(const OrderedActionKey &key,
                                                    ActionOutcome outcome,
                                                    std::optional<uint64_t> input_bytes) {
    auto p = producers_.find(key.producer);
    if (p == producers_.end()) return result_for(key, outcome, input_bytes);
    auto e = p->second.entries.find(key.seq);
    if (e == p->second.entries.end()) return result_for(key, outcome, input_bytes);
    Entry &entry = e->second;
    // Only the step from pending to final changes anything, which keeps the pending count exact
    // when a key is completed twice.
    if (entry.outcome.kind == ActionOutcome::Kind::Pending &&
        outcome.kind != ActionOutcome::Kind::Pending) {
        entry.outcome = outcome;
        entry.input_bytes = input_bytes;
        --p->second.pending;
        if (outcome.kind != ActionOutcome::Kind::Applied) {
            auto &failed = p->second.failed;
            // If 5 fails while 6 is queued, failed becomes 5; rejecting 6 afterwards leaves it at
            // 5.
            failed = failed ? std::min(*failed, key.seq) : key.seq;
        }
    }
    return result_for(key, entry.outcome, entry.input_bytes);
}

std::optional<uint64_t> OrderedActionLedger::failed_before(const OrderedActionKey &key) const {
    const auto p = producers_.find(key.producer);
    // The comparison is strict: the failed sequence itself is not reported as blocked, only later
    // ones.
    if (p == producers_.end() || !p->second.failed || *p->second.failed >= key.seq)
        return std::nullopt;
    return p->second.failed;
}

void OrderedPtyAnnouncer::offer(OrderedPtyResult result) {
    if (tx_.try_send(std::move(result)) == queue::SendStatus::Full)
        overflow_->store(true, std::memory_order_release);
}

AnnouncementChannel ordered_pty_announcements() {
    auto [tx, rx] = queue::bounded<OrderedPtyResult>(kAnnouncementCapacity);
    // Both ends share ownership of the flag, so it outlives whichever end goes first.
    auto overflow = std::make_shared<std::atomic<bool>>(false);
    return AnnouncementChannel{OrderedPtyAnnouncer(std::move(tx), overflow),
                               OrderedPtyAnnouncements(std::move(rx), overflow)};
}

ActionReply PendingPtyAction::wait(std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // Compared before adding, because now + budget would overflow the clock for a budget such as
    // milliseconds::max().
    if (budget > room) {
        // No representable deadline: wait for the answer or the worker's end.
        if (auto reply = rx_.recv()) return std::move(*reply);
        return error::make(error::Kind::BrokenPipe, std::string(kWorkerStopped));
    }
    auto got = rx_.recv_until(now + budget);
    switch (got.status) {
    case queue::RecvStatus::Received:
        return std::move(*got.value);
    case queue::RecvStatus::Disconnected:
        return error::make(error::Kind::BrokenPipe, std::string(kWorkerStopped));
    case queue::RecvStatus::Empty:
        break;
    }
    rx_.close();
    return error::make(error::Kind::TimedOut, std::string(kNotAppliedInBudget));
}

} // namespace pty
