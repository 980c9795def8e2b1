#include "pty/output.h"

#include <limits>

namespace pty {

namespace {

constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();

uint64_t next_seq(uint64_t seq) { return seq == kMaxSeq ? seq : seq + 1; }

RetainedCopy copy_of(const PtyState &s, std::vector<PtyOutput> chunks) {
    RetainedCopy copy{snapshot_with(s, std::move(chunks)), std::nullopt};
    const auto &report = s.status_report.report();
    if (report && s.status_report.seq() < copy.snapshot.output_start_seq)
        copy.status_report = EvictedReport{*report, s.status_report.seq()};
    return copy;
}

} // namespace

void scan_evicted(term_modes::TerminalModeTracker &modes,
                  status_report::EvictedStatusReport &report, uint64_t seq, std::string_view bytes,
                  const escape_scan::Variant &scan) {
    if (modes.state() == term_modes::TerminalModeTracker::State::ControlSequence &&
        report.pending().empty()) {
        // A chunk that begins inside a control sequence (the last one was
        // cut in its middle, common in output dense with colours): the
        // sequence's rest up to the byte that ends it (its final byte, CAN
        // or SUB; or a byte from 0x80 up, which the mode tracker takes on
        // itself) holds no ESC, so the report tracker passes over it.
        size_t k = 0;
        while (k < bytes.size()) {
            const auto b = static_cast<uint8_t>(bytes[k]);
            if (b == 0x1b || b == 0x18 || b == 0x1a || b >= 0x40) break;
            ++k;
        }
        if (k < bytes.size() && bytes[k] != '\x1b') {
            modes.consume_with(scan, bytes.substr(0, k + 1));
            bytes.remove_prefix(k + 1);
        }
    }
    if (!modes.in_sequence() && report.pending().empty()) {
        // Every ESC the report tracker acts on (ESC "c", ESC "]", an ESC
        // as the last byte) also stops the mode scan, so before the place
        // it stops at both trackers pass over everything unchanged, and
        // both may start afresh there.
        const size_t at = scan.mode_event(bytes.data(), bytes.size());
        if (at == bytes.size()) return;
        bytes.remove_prefix(at);
    }
    modes.consume_with(scan, bytes);
    report.consume_with(scan, seq, bytes);
}

void PtyState::plan_retention(const PtyOutput &chunk, Retention &plan) const {
    size_t count = chunks.size() + 1;
    plan.evict = 0;
    plan.scanned = false;
    plan.retained_bytes = retained_bytes + chunk.bytes.size();
    plan.ended_with_newline = ended_with_newline;
    plan.string_follow = string_follow;
    const term_modes::TerminalModeTracker *m = &modes;
    while (count > 0) {
        const PtyOutput &oldest = plan.evict < chunks.size() ? chunks[plan.evict] : chunk;
        if (count <= kMaxRetainedChunks && plan.retained_bytes <= kMaxRetainedBytes &&
            !m->in_escape_or_control_sequence()) {
            // Within the bounds only an open string is followed, and never
            // the chunk that holds output past its end, never the last
            // chunk, and never beyond the string's budget.
            if (!m->in_string() || count < 2) break;
            const uint64_t spent =
                plan.string_follow.string == m->strings_opened() ? plan.string_follow.bytes : 0;
            if (oldest.bytes.size() > kMaxStringFollowBytes - spent ||
                !m->string_holds(oldest.bytes))
                break;
            plan.string_follow = {m->strings_opened(), spent + oldest.bytes.size()};
        }
        if (!plan.scanned) {
            plan.scanned = true;
            plan.modes = modes;
            plan.status_report = status_report;
            m = &plan.modes;
        }
        plan.retained_bytes -= oldest.bytes.size();
        scan_evicted(plan.modes, plan.status_report, oldest.seq, oldest.bytes);
        if (!oldest.bytes.empty()) plan.ended_with_newline = oldest.bytes.back() == '\n';
        ++plan.evict;
        --count;
    }
}

void PtyState::apply_retention(PtyOutput chunk, Retention &plan, std::vector<PtyOutput> &evicted) {
    output_hwm = chunk.seq;
    chunks.push_back(std::move(chunk));
    for (size_t i = 0; i < plan.evict; ++i) {
        evicted.push_back(std::move(chunks.front()));
        chunks.pop_front();
    }
    retained_bytes = plan.retained_bytes;
    ended_with_newline = plan.ended_with_newline;
    string_follow = plan.string_follow;
    if (plan.scanned) {
        std::swap(modes, plan.modes);
        std::swap(status_report, plan.status_report);
    }
}

void PtyState::retain(PtyOutput chunk) {
    Retention plan;
    plan_retention(chunk, plan);
    std::vector<PtyOutput> evicted;
    apply_retention(std::move(chunk), plan, evicted);
}

uint64_t PtyState::output_start_seq() const {
    return chunks.empty() ? next_seq(output_hwm) : chunks.front().seq;
}

PtySnapshot snapshot_with(const PtyState &s, std::vector<PtyOutput> chunks) {
    PtySnapshot snap;
    snap.restore = s.modes.restore_sequence();
    snap.alt_at_buffer_start = s.modes.alternate_screen();
    snap.theme_notify_at_buffer_start = s.modes.theme_notify();
    snap.output_start_seq = s.output_start_seq();
    snap.output_hwm = s.output_hwm;
    snap.exit = s.exit;
    snap.rows = s.rows;
    snap.cols = s.cols;
    snap.pixel_width = s.pixel_width;
    snap.pixel_height = s.pixel_height;
    snap.action_hwm = s.action_hwm;
    snap.input_seen_output_seq = s.input_seen_output_seq;
    snap.input_bytes = s.input_bytes;
    snap.ended_with_newline = s.ended_with_newline;
    snap.chunks = std::move(chunks);
    return snap;
}

uint64_t RetainedOutput::output_hwm() const {
    std::scoped_lock lock(shared_->mutex);
    return shared_->state.output_hwm;
}

RetainedCopy RetainedOutput::copy() const {
    std::scoped_lock lock(shared_->mutex);
    const PtyState &s = shared_->state;
    return copy_of(s, std::vector<PtyOutput>(s.chunks.begin(), s.chunks.end()));
}

RetainedCopy RetainedOutput::copy_following(uint64_t after) const {
    std::scoped_lock lock(shared_->mutex);
    const PtyState &s = shared_->state;
    const uint64_t from = next_seq(after);
    const uint64_t start = s.output_start_seq();
    std::vector<PtyOutput> chunks;
    if (from >= start) {
        // Retained chunks are numbered without gaps, so the skip is exact.
        const uint64_t skip = from - start;
        if (skip < s.chunks.size())
            chunks.assign(s.chunks.begin() + static_cast<std::ptrdiff_t>(skip), s.chunks.end());
    } else {
        chunks.assign(s.chunks.begin(), s.chunks.end());
    }
    return copy_of(s, std::move(chunks));
}

void PumpControl::request_stop() {
    std::shared_ptr<PtyReader> reader;
    {
        std::scoped_lock lock(mutex_);
        stop_ = true;
        reader = reader_.lock();
    }
    cv_.notify_all();
    if (reader) reader->interrupt();
}

bool PumpControl::stop_requested() const {
    std::scoped_lock lock(mutex_);
    return stop_;
}

void PumpControl::wait_for_stop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_; });
}

void PumpControl::arm(const std::shared_ptr<PtyReader> &reader) {
    bool stopped;
    {
        std::scoped_lock lock(mutex_);
        reader_ = reader;
        stopped = stop_;
    }
    if (stopped && reader) reader->interrupt();
}

} // namespace pty
