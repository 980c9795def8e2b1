#pragma once
// A screen model that answers from a script, and a PTY runtime that serves
// it, for the session server's live reads and waits.
//
// The model captures nothing: a test sets what a screen, text or lines
// request gets (with its through sequence), whether the model is stale,
// how many asks or finishes fail inside a sequence, an engine failure, a
// delay per ask, a full queue. It counts and timestamps asks, and keeps
// each registered wait until the test has it answered, from the model's
// own thread, as the real model does: `pending` first, then `answer`.

#include "pty/pty.h"
#include "screen_model/screen_model.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace test_support {

class ScriptedModel final : public screen_model::Backend {
  public:
    using Clock = std::chrono::steady_clock;

    struct Script {
        // What `finish` gives for a screen ask; none: Failed(Library(-2)).
        std::optional<screen_model::snapshot::Formatted> screen;
        // What a text ask captures.
        screen_model::text::ScreenText text;
        // What `lines` answers.
        screen_model::ScreenLines lines;
        // Set: every request fails Stale at once and waits are refused.
        std::optional<screen_model::StaleReason> stale;
        // The next this many asks fail Failed(MidSequence); so do the next
        // this many finishes.
        int mid_sequence_asks = 0;
        int mid_sequence_finishes = 0;
        // Set: asks and lines fail Failed(Library(code)).
        std::optional<int32_t> library_code;
        // Each ask and lines request takes this long (within its budget:
        // longer gives TimedOut after the budget).
        std::chrono::milliseconds delay{0};
        // The model's queue is full: waits are refused, fail-fast asks time
        // out.
        bool queue_full = false;
        // A wait is answered Found at (epoch 1, line id) from the model's
        // thread before `wait` returns.
        bool answer_on_register = false;
    };

    ScriptedModel();
    ~ScriptedModel() override;

    // Changes the script under the model's lock.
    void edit(const std::function<void(Script &)> &change);

    // Observations.
    int asks() const;
    std::vector<Clock::time_point> ask_times() const;
    int finishes() const;
    int lines_asked() const;
    int rebuilds() const;
    // Whether every rebuild decision ran with `watched`'s lock held.
    bool rebuilds_locked() const;
    void watch(std::shared_ptr<pty::SharedPty> watched);
    size_t waits_held() const;
    std::vector<uint64_t> wait_ids() const;

    // Ends the held wait `id` from the model's thread and waits for that:
    // asks the sink whether it is pending, answers it if so. False when no
    // such wait was held or its sink no longer wanted it.
    bool answer(uint64_t id, screen_model::lines::WaitOutcome outcome);
    // The same for every held wait.
    void answer_all(screen_model::lines::WaitOutcome outcome);

    std::optional<screen_model::StaleReason> stale() const override;
    void offer(uint64_t, std::string) override {}
    void resize(uint32_t) override {}
    void retained_uncopied(pty::PtyState &) override {}
    bool rebuild_for_read(pty::PtyState &locked) override;
    screen_model::Outcome<screen_model::Capture> ask(screen_model::AskKind kind, bool no_wait,
                                                     screen_model::Budget budget) override;
    screen_model::Outcome<screen_model::ScreenLines>
    lines(uint32_t max_lines, std::optional<proto::LineCursorFrame> after,
          screen_model::Budget budget) override;
    screen_model::WaitAdmission wait(screen_model::lines::WaitRequest request) override;
    screen_model::Outcome<void> finish_waits(screen_model::Budget budget) override;
    screen_model::Outcome<std::optional<screen_model::ScreenLines>>
    lines_at_exit(screen_model::Budget) override {
        return std::optional<screen_model::ScreenLines>{};
    }
    screen_model::Outcome<screen_model::snapshot::Formatted>
    finish(screen_model::snapshot::ScreenSnapshot capture) override;

  private:
    // Runs `job` on the model's thread and waits for it.
    void on_model_thread(std::function<void()> job);
    void model_loop();
    // Sleeps the scripted delay; false when it outlasts the budget.
    bool take_delay(screen_model::Budget budget);

    mutable std::mutex mutex_; // a leaf: never held while a sink is called
    Script script_;
    int asks_ = 0;
    std::vector<Clock::time_point> ask_times_;
    int finishes_ = 0;
    int lines_ = 0;
    int rebuilds_ = 0;
    bool rebuilds_locked_ = true;
    std::shared_ptr<pty::SharedPty> watched_;
    std::vector<screen_model::lines::WaitRequest> waits_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// A PTY runtime with no terminal: its screen source is the scripted model
// and a PTY state of its own.
class ScriptedRuntime final : public pty::PersistentPty {
  public:
    explicit ScriptedRuntime(std::shared_ptr<ScriptedModel> model);

    std::optional<pty::PtyStatus> status() override { return pty::PtyStatus{}; }
    pty::OrderedOutcome submit_ordered_action(std::string_view, uint64_t, std::string_view,
                                              const pty::OrderedActionBody &,
                                              std::optional<uint64_t>) override {
        return {};
    }
    void continue_agent() override {}
    error::Status stop() override { return {}; }
    pty::ScreenSource screen_source() override;

    const std::shared_ptr<pty::SharedPty> &shared() const { return shared_; }

  private:
    std::shared_ptr<ScriptedModel> model_;
    std::shared_ptr<pty::SharedPty> shared_;
};

// A scripted runtime behind its lock, ready for `State::pty_runtime`.
std::shared_ptr<pty::LockedPty> scripted_runtime(std::shared_ptr<ScriptedModel> model);

} // namespace test_support
