#include "server/send.h"

#include "base/diag.h"
#include "protocol/envelope.h"
#include "server/lifetime.h"
#include "server/output.h"

namespace server {

namespace {

void release(State &s, uint64_t reserved) {
    s.send_reserved = s.send_reserved >= reserved ? s.send_reserved - reserved : 0;
    if (s.send_pending > 0) --s.send_pending;
}

} // namespace

void SentReplies::sent(uint64_t seq) {
    std::optional<OutboundSender> to;
    {
        std::scoped_lock lock(mutex_);
        if (sender_) to = sender_->clone();
    }
    // A writer already gone means the client is too; it resends what it
    // saw no "sent" for.
    if (to) (void)enqueue(*to, proto::ServerFrame{proto::ServerFrame::Sent{seq}});
}

void SentReplies::close() {
    std::optional<OutboundSender> gone;
    {
        std::scoped_lock lock(mutex_);
        gone.swap(sender_);
    }
}

std::optional<uint64_t> reserve_send(State &s, std::string_view text) {
    // Only the owner's connection queues lines, one frame at a time, so
    // lines are queued, written and logged in the order they are reserved:
    // this one after every line still pending (a failed one only lowers the
    // numbers of those behind it). That bounds the sequence number its
    // record gets, and with it the digits the record takes.
    const uint64_t next = s.log.hwm(framelog::Dir::Tx) + 1;
    const uint64_t bytes = framelog::encoded_len(next + s.send_pending, framelog::Dir::Tx, text);
    const uint64_t extra_digits = bytes - framelog::encoded_len(next, framelog::Dir::Tx, text);
    if (!s.log.can_fit_with_reserved(framelog::Dir::Tx, text, s.send_reserved + extra_digits)) {
        pause(s, kPauseSourceClient, proto::PauseReason::Quota, s.log.used(), s.log.quota());
        return std::nullopt;
    }
    s.send_reserved += bytes;
    ++s.send_pending;
    return bytes;
}

void line_written(SharedState &shared, StdinLine line) {
    uint64_t seq = 0;
    {
        std::scoped_lock lock(shared.mutex);
        State &s = shared.state;
        release(s, line.reserved);
        envelope::IdHwm hwm{s.tx_id_hwm};
        hwm.observe(envelope::classify(line.text));
        s.tx_id_hwm = hwm.value;
        auto appended = s.log.append(framelog::Dir::Tx, line.text);
        if (!appended) die_of_log_failure(s, appended.error());
        seq = *appended;
    }
    if (line.replies) line.replies->sent(seq);
}

void give_back(State &s, const StdinLine &line) {
    release(s, line.reserved);
    s.pause_gate->notify();
}

void give_back(State &s, const std::deque<StdinLine> &lines) {
    for (const auto &line : lines)
        release(s, line.reserved);
    if (!lines.empty()) s.pause_gate->notify();
}

std::string stdin_failure_message(const error::Error &why) {
    return "dorvane: failed to write to agent stdin: " + why.text() + "; client will resend\n";
}

void report_not_written(size_t lines, const error::Error &why) {
    if (lines == 0) return;
    const std::string message = stdin_failure_message(why);
    for (size_t i = 0; i < lines; ++i)
        diag::line(message);
}

} // namespace server
