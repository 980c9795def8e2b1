// Text waits: each pending wait is searched in the numbered lines as output
// arrives and answered exactly once, and only after its sink said in the
// same step that it still wants the answer.

#include "screen_model/lines.h"

#include <algorithm>
#include <optional>
#include <string>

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

    // The lines as one text joined by line feeds (no line holds one), so
    // that each needle scans the pass's text once instead of line by line.
    std::string joined;
    std::vector<size_t> offsets; // where each line begins in `joined`
    offsets.reserve(lines.size());
    for (const std::string &line : lines) {
        offsets.push_back(joined.size());
        joined += line;
        joined += '\n';
    }
    auto line_of = [&](size_t pos) {
        const auto it = std::upper_bound(offsets.begin(), offsets.end(), pos);
        return p + uint64_t(it - offsets.begin()) - 1;
    };
    auto offset_of = [&](uint64_t line) {
        return line - p < offsets.size() ? offsets[line - p] : joined.size();
    };

    std::vector<Wait> staying;
    staying.reserve(waits_.size());
    for (size_t i = 0; i < waits_.size(); ++i) {
        Wait &w = waits_[i];
        const std::string_view needle = w.request.needle;
        // A needle with a line feed occurs in no line.
        const bool searchable = needle.find('\n') == std::string_view::npos;
        const NeedleCounter counter(searchable ? needle : std::string_view());
        if (!plans[i].search) {
            // Text already there never satisfies the wait; only occurrences
            // that appear later do. A line without one counts 0 unrecorded.
            const size_t from = offset_of(std::max(p, l.mutable_from));
            counter.each(std::string_view(joined).substr(from), [&](size_t at) {
                ++w.memo[line_of(from + at)];
                return true;
            });
            staying.push_back(std::move(w));
            continue;
        }
        // Occurrences come in line order: the first line whose count
        // exceeds what was accounted for is the answer.
        const uint64_t lo = std::max({p, plans[i].start, w.floor});
        const size_t from = offset_of(lo);
        std::optional<uint64_t> found;
        uint64_t line = 0, count = 0;
        auto settle = [&] {
            const auto seen = w.memo.find(line);
            if (count > (seen == w.memo.end() ? 0 : seen->second)) found = line;
        };
        counter.each(std::string_view(joined).substr(from), [&](size_t at) {
            const uint64_t here = line_of(from + at);
            if (count > 0 && here != line) {
                settle();
                if (found) return false;
                count = 0;
            }
            line = here;
            ++count;
            return true;
        });
        if (!found && count > 0) settle();
        if (found) {
            // `pending` said true at the top of this pass.
            w.request.sink->answer(w.request.id, WaitOutcome::found(epoch, *found));
            continue;
        }
        w.next = std::max({w.floor, w.next, l.mutable_from});
        staying.push_back(std::move(w));
    }
    waits_ = std::move(staying);
}

} // namespace screen_model::lines
