// Text waits: each pending wait is searched in the numbered lines as output
// arrives and answered exactly once, and only after its sink said in the
// same step that it still wants the answer.

#include "screen_model/lines.h"

#include <algorithm>

namespace screen_model::lines {

void Lines::add_wait(Terminal &t, WaitRequest request) {
    Wait w;
    w.request = std::move(request);
    waits_.push_back(std::move(w));
    if (!alternate_active_) search_waits(t);
}

void Lines::end_waits(WaitOutcome outcome) {
    std::vector<Wait> ending = std::move(waits_);
    waits_.clear();
    for (Wait &w : ending) {
        const auto &sink = w.request.sink;
        if (sink && sink->pending(w.request.id)) sink->answer(w.request.id, outcome);
    }
}

void Lines::fail_waits(std::string_view prefix, LibraryCode code) {
    log_code(prefix, code);
    end_waits(WaitOutcome::failed());
}

void Lines::search_waits(Terminal &t) {
    search_needed_ = false;
    newlines_since_search_ = 0;
    // A wait nobody wants any more goes without an answer.
    std::erase_if(waits_, [](const Wait &w) {
        return !w.request.sink || !w.request.sink->pending(w.request.id);
    });
    if (waits_.empty() || alternate_active_ || !anchor_) return;

    const uint64_t epoch = epoch_;
    uint64_t lowest = anchor_->line;
    for (const Wait &w : waits_) {
        if (w.searched_epoch == epoch)
            lowest = std::min(lowest, w.next);
        else if (w.searched_epoch == 0 && w.request.from && w.request.from->epoch == epoch)
            lowest = std::min(lowest, w.request.from->line);
    }
    auto lay = layout(t, true, lowest);
    if (!lay) return fail_waits(kSearchFailedPrefix, lay.error());
    const Layout &l = *lay;
    const uint64_t first_start = l.first_start_line();
    const uint64_t floor_all = std::max(first_start, l.complete ? l.first : 0);

    // Which waits search (and from where) and which only record what is
    // there now.
    struct Plan {
        bool search = false;
        uint64_t start = 0;
    };
    std::vector<Plan> plans(waits_.size());
    uint64_t p = l.end;
    for (size_t i = 0; i < waits_.size(); ++i) {
        Wait &w = waits_[i];
        Plan &plan = plans[i];
        if (w.searched_epoch == epoch) {
            plan.search = true;
            plan.start = std::max(std::min(w.next, l.mutable_from), floor_all);
        } else {
            const bool never = w.searched_epoch == 0;
            w.searched_epoch = epoch;
            w.memo.clear();
            const auto &from = w.request.from;
            if (never && from && from->epoch == epoch && from->line <= l.end) {
                w.floor = w.next = from->line;
                plan.search = true;
                plan.start = std::max(from->line, floor_all);
            } else {
                w.floor = w.next = l.mutable_from;
            }
        }
        const uint64_t lowest_read =
            plan.search ? plan.start : std::max(l.mutable_from, first_start);
        p = std::min(p, lowest_read);
    }
    p = std::min(p, l.end);

    auto read = texts(t, l, p, l.end);
    if (!read) return fail_waits(kLinesNotReadPrefix, read.error());
    const std::vector<std::string> &lines = *read;

    std::vector<Wait> staying;
    staying.reserve(waits_.size());
    for (size_t i = 0; i < waits_.size(); ++i) {
        Wait &w = waits_[i];
        const NeedleCounter needle(w.request.needle);
        if (!plans[i].search) {
            // Text already there never satisfies the wait; only occurrences
            // that appear later do.
            for (uint64_t line = std::max(p, l.mutable_from); line < l.end; ++line)
                w.memo[line] = needle.count(lines[line - p]);
            staying.push_back(std::move(w));
            continue;
        }
        bool found = false;
        for (uint64_t line = std::max(p, plans[i].start); line < l.end; ++line) {
            if (line < w.floor) continue;
            const uint64_t count = needle.count(lines[line - p]);
            const auto seen = w.memo.find(line);
            if (count > (seen == w.memo.end() ? 0 : seen->second)) {
                // `pending` said true at the top of this pass.
                w.request.sink->answer(w.request.id, WaitOutcome::found(epoch, line));
                found = true;
                break;
            }
        }
        if (found) continue;
        w.next = std::max({w.floor, w.next, l.mutable_from});
        staying.push_back(std::move(w));
    }
    waits_ = std::move(staying);
}

} // namespace screen_model::lines
