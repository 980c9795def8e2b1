#pragma once
// A screen model that keeps no screen: always live, no thread. It records
// the last output sequence offered and the geometry, declines every capture
// and line read at once as timed out, keeps each wait's sink until the exit
// answers it "exited", and has no lines at the exit.
//
// It stands in wherever a PTY runs without an engine terminal behind it,
// and serves tests as a feed that costs nothing.

#include "screen_model/screen_model.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace screen_model {

class NullModel final : public Backend {
  public:
    explicit NullModel(uint32_t geometry) : geometry_(geometry) {}

    std::optional<StaleReason> stale() const override { return std::nullopt; }
    void offer(uint64_t seq, std::string bytes) override;
    void resize(uint32_t geometry) override;
    void retained_uncopied(pty::PtyState &) override {}
    bool rebuild_for_read(pty::PtyState &) override { return false; }
    Outcome<Capture> ask(AskKind kind, bool no_wait, Budget budget) override;
    Outcome<ScreenLines> lines(uint32_t max_lines, std::optional<proto::LineCursorFrame> after,
                               Budget budget) override;
    WaitAdmission wait(lines::WaitRequest request) override;
    Outcome<void> finish_waits(Budget budget) override;
    Outcome<std::optional<ScreenLines>> lines_at_exit(Budget budget) override;

    // The sequence number of the last chunk offered (0 before any).
    uint64_t last_offered() const { return last_seq_.load(std::memory_order_acquire); }
    // Bytes offered so far.
    uint64_t offered_bytes() const { return offered_bytes_.load(std::memory_order_relaxed); }
    uint32_t geometry() const { return geometry_.load(std::memory_order_acquire); }
    size_t waits_held() const;

  private:
    std::atomic<uint64_t> last_seq_{0};
    std::atomic<uint64_t> offered_bytes_{0};
    std::atomic<uint32_t> geometry_;
    mutable std::mutex waits_mutex_; // a leaf; never held while a sink is called
    std::vector<lines::WaitRequest> waits_;
};

// Handles on a fresh null model, and the model itself for inspection.
struct NullStarted {
    ScreenFeed feed;
    ScreenModel model;
    std::shared_ptr<NullModel> null;
};
[[nodiscard]] NullStarted start_null(uint16_t rows, uint16_t cols);

} // namespace screen_model
