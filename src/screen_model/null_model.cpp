/*
 * Stands in for a live model by keeping only counters, a geometry word and a list of waits, so
 * readers time out at once and waits sit until finish_waits ends them.
 */
#include "screen_model/null_model.h"

namespace screen_model {

void NullModel::offer(uint64_t seq, std::string bytes) {
    // Counted before the release store below, so a reader that calls last_offered and then
    // offered_bytes finds at least this chunk's bytes included.
    offered_bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
    last_seq_.store(seq, std::memory_order_release);
}

void NullModel::resize(uint32_t geometry) { geometry_.store(geometry, std::memory_order_release); }

Outcome<Capture> NullModel::ask(AskKind, bool, Budget) { return SnapshotError::timed_out(); }

Outcome<ScreenLines> NullModel::lines(uint32_t, std::optional<proto::LineCursorFrame>, Budget) {
    return SnapshotError::timed_out();
}

WaitAdmission NullModel::wait(lines::WaitRequest request) {
    std::scoped_lock lock(waits_mutex_);
    waits_.push_back(std::move(request));
    return WaitAdmission::queued();
}

Outcome<void> NullModel::finish_waits(Budget) {
    // Waits are swapped out under the lock and answered after it, so a sink may call wait again
    // without deadlock; a second call finds none of them.
    std::vector<lines::WaitRequest> ending;
    {
        std::scoped_lock lock(waits_mutex_);
        ending.swap(waits_);
    }
    for (auto &w : ending)
        if (w.sink && w.sink->pending(w.id)) w.sink->answer(w.id, lines::WaitOutcome::exited());
    return {};
}

Outcome<std::optional<ScreenLines>> NullModel::lines_at_exit(Budget) {
    return std::optional<ScreenLines>{};
}

size_t NullModel::waits_held() const {
    std::scoped_lock lock(waits_mutex_);
    return waits_.size();
}

NullStarted start_null(uint16_t rows, uint16_t cols) {
    auto null = std::make_shared<NullModel>(pack_geometry(rows, cols));
    return NullStarted{ScreenFeed(null), ScreenModel(null), null};
}

} // namespace screen_model
