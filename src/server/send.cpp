#include "server/send.h"

#include "base/diag.h"
#include "protocol/envelope.h"
#include "server/lifetime.h"
#include "server/output.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace server {

namespace {

// The line's fate is known: its reservation and its place among the lines
// pending and begun are given back together, under the state lock.
void settle(State &s, StdinLine &line) {
    s.send_reserved = s.send_reserved >= line.reserved ? s.send_reserved - line.reserved : 0;
    if (s.send_pending > 0) --s.send_pending;
    line.settle_begun();
}

// Printed when a new owner's welcome stops waiting for lines still on their
// way to the agent: head, the client stall in ms, the middle, the number of
// lines, the tail, the number of lines dropped, the dropped tail, the
// number of lines left to finish, the end.
constexpr std::string_view kWelcomeStopsWaitingHead = "dorvane: welcome not waiting longer than ";
constexpr std::string_view kWelcomeStopsWaitingFor = " ms for ";
constexpr std::string_view kWelcomeStopsWaitingTail =
    " line(s) still being written to agent stdin; its tx mark and replay leave them out: ";
constexpr std::string_view kWelcomeStopsWaitingDropped = " not yet begun dropped, ";
constexpr std::string_view kWelcomeStopsWaitingEnd = " begun left to finish\n";

} // namespace

bool peer_hung_up(int fd) {
    if (fd < 0) return false;
    // Nothing is asked for: a peer that shut down only its sending side
    // shows as end of input (POLLRDHUP) and still reads what is written to
    // it, while a close shuts both directions, which poll reports unasked
    // as POLLHUP.
    pollfd p{fd, 0, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void LineFate::tell(Seen seen, uint64_t seq) {
    {
        std::scoped_lock lock(mutex_);
        outcome_ = Outcome{seen, seq};
    }
    told_.notify_all();
}

void LineFate::written(uint64_t seq) { tell(Seen::Written, seq); }

void LineFate::not_written() { tell(Seen::NotWritten, 0); }

LineFate::Outcome LineFate::wait(int watch_fd) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (outcome_) return *outcome_;
        lock.unlock();
        // Looked at before the first wait too: the frames a client sent
        // before it left are still read, and none of them waits for a poll.
        const bool gone = peer_hung_up(watch_fd);
        lock.lock();
        if (outcome_) return *outcome_;
        if (gone) return Outcome{Seen::ClientGone, 0};
        told_.wait_for(lock, kHangUpPoll);
    }
}

std::optional<uint64_t> reserve_send(State &s, std::string_view text) {
    // Lines are written and logged in the order they are reserved: a
    // connection waits for each of its lines, and the lines of a client
    // that left are queued before the next owner can send. So this one is
    // logged after every line still pending (a failed one only lowers the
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

uint64_t line_written(SharedState &shared, StdinLine line) {
    uint64_t seq = 0;
    {
        std::scoped_lock lock(shared.mutex);
        State &s = shared.state;
        settle(s, line);
        envelope::IdHwm hwm{s.tx_id_hwm};
        hwm.observe(envelope::classify(line.text));
        s.tx_id_hwm = hwm.value;
        auto appended = s.log.append(framelog::Dir::Tx, line.text);
        if (!appended) die_of_log_failure(s, appended.error());
        seq = *appended;
        // A welcome may be waiting for this line.
        s.pause_gate->notify();
    }
    if (line.fate) line.fate->written(seq);
    return seq;
}

void give_back(State &s, StdinLine &line) {
    settle(s, line);
    s.pause_gate->notify();
}

void give_back(State &s, std::deque<StdinLine> &lines) {
    for (auto &line : lines)
        settle(s, line);
    if (!lines.empty()) s.pause_gate->notify();
}

std::string stdin_failure_message(const error::Error &why) {
    return "dorvane: failed to write to agent stdin: " + why.text() + "; client will resend\n";
}

void line_not_written(StdinLine &line, const error::Error &why) {
    diag::line(stdin_failure_message(why));
    if (line.fate) line.fate->not_written();
}

void lines_not_written(std::deque<StdinLine> &lines, const error::Error &why) {
    for (auto &line : lines)
        line_not_written(line, why);
}

bool wait_for_lines_in_flight(SharedState &shared, int watch_fd) {
    std::optional<Clock::time_point> deadline;
    for (;;) {
        std::shared_ptr<PauseGate> gate;
        uint64_t seen = 0;
        Clock::time_point now;
        {
            std::scoped_lock lock(shared.mutex);
            const State &s = shared.state;
            if (s.send_pending == 0) return false;
            now = Clock::now();
            if (!deadline) deadline = now + s.client_stall;
            if (now >= *deadline) break;
            gate = s.pause_gate;
            // Read under the state lock: a line told after this changes it.
            seen = gate->generation();
        }
        if (peer_hung_up(watch_fd)) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        gate->wait_for_change(seen, std::min(left, kHangUpPoll));
    }
    // An owner that left gets no welcome: the lines stay queued, and the
    // next owner's welcome waits for them in its turn.
    return !peer_hung_up(watch_fd);
}

LeftOut leave_out_lines_in_flight(State &s) {
    LeftOut out;
    out.lines = s.send_pending;
    out.stall = s.client_stall;
    // The welcome's "tx" mark and replay leave these lines out, and a
    // client resends what its replay lacks: written later, each would reach
    // the agent twice. So the lines not yet begun are dropped: the queued
    // ones here, and those reserved but not yet handed on as they are handed
    // on. Those whose first bytes are in the pipe can only be finished;
    // every other line the welcome leaves out is one of them. (Without a
    // writer, writing has stopped and no line will be written.)
    if (out.lines > 0 && s.pipe_agent && s.pipe_agent->stdin_handle) {
        auto unbegun = s.pipe_agent->stdin_handle->drop_unbegun();
        out.taken = std::move(unbegun.lines);
        give_back(s, out.taken);
        out.begun = std::min(unbegun.begun, out.lines);
    }
    out.dropped = out.lines - out.begun;
    return out;
}

void report_left_out(LeftOut &left_out) {
    if (left_out.lines == 0) return;
    for (auto &line : left_out.taken)
        if (line.fate) line.fate->not_written();
    // Nothing else would tell why the client's lines are missing from the
    // welcome's "tx" mark and replay, nor that some may still be logged.
    std::string line(kWelcomeStopsWaitingHead);
    line += std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(left_out.stall).count());
    line += kWelcomeStopsWaitingFor;
    line += std::to_string(left_out.lines);
    line += kWelcomeStopsWaitingTail;
    line += std::to_string(left_out.dropped);
    line += kWelcomeStopsWaitingDropped;
    line += std::to_string(left_out.begun);
    line += kWelcomeStopsWaitingEnd;
    diag::line(line);
}

} // namespace server
