/*
 * Plays a screen model whose answers come from a script that the test can change at any time.
 * Requests run on the caller's thread and read the script under mutex_, while sinks are answered
 * on the model's own thread, which takes jobs from a queue under jobs_mutex_. A wait is either
 * answered while it registers or held until answer, answer_all or finish_waits ends it.
 * ScriptedRuntime joins the model to a PTY state and has the model watch that state's lock.
 */
#include "support/scripted_model.h"

#include <algorithm>

namespace test_support {

using screen_model::Outcome;
using screen_model::SnapshotError;

// The thread is the last member declared, so the mutexes, queue and flags it uses exist before the
// loop starts.
ScriptedModel::ScriptedModel() : thread_([this] { model_loop(); }) {}

ScriptedModel::~ScriptedModel() {
    {
        std::scoped_lock lock(jobs_mutex_);
        // Set under the lock so that the loop cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    jobs_cv_.notify_all();
    thread_.join();
}

void ScriptedModel::model_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(jobs_mutex_);
            jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // An empty queue after the wait means that the model is stopping. Jobs still queued at
            // that point run first, so no caller is left waiting for one.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with the queue unlocked, so other threads can add jobs meanwhile.
        job();
    }
}

// Blocks until the job has run, which is why the queued lambda may capture locals by reference. It
// must not be called from the model's thread, which would then wait for itself.
void ScriptedModel::on_model_thread(std::function<void()> job) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
        std::scoped_lock lock(jobs_mutex_);
        jobs_.push_back([&] {
            job();
            // Held through the notify: otherwise the caller could see done, return and destroy the
            // condition variable while it is still being used.
            std::scoped_lock l(done_mutex);
            done = true;
            done_cv.notify_all();
        });
    }
    jobs_cv_.notify_all();
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
}

// The change runs with mutex_ held, so it must not call methods of the model that take the same
// lock.
void ScriptedModel::edit(const std::function<void(Script &)> &change) {
    std::scoped_lock lock(mutex_);
    change(script_);
}

int ScriptedModel::asks() const {
    std::scoped_lock lock(mutex_);
    return asks_;
}

std::vector<ScriptedModel::Clock::time_point> ScriptedModel::ask_times() const {
    std::scoped_lock lock(mutex_);
    return ask_times_;
}

int ScriptedModel::finishes() const {
    std::scoped_lock lock(mutex_);
    return finishes_;
}

int ScriptedModel::lines_asked() const {
    std::scoped_lock lock(mutex_);
    return lines_;
}

int ScriptedModel::rebuilds() const {
    std::scoped_lock lock(mutex_);
    return rebuilds_;
}

bool ScriptedModel::rebuilds_locked() const {
    std::scoped_lock lock(mutex_);
    return rebuilds_locked_;
}

void ScriptedModel::watch(std::shared_ptr<pty::SharedPty> watched) {
    std::scoped_lock lock(mutex_);
    watched_ = std::move(watched);
}

size_t ScriptedModel::waits_held() const {
    std::scoped_lock lock(mutex_);
    return waits_.size();
}

std::vector<uint64_t> ScriptedModel::wait_ids() const {
    std::scoped_lock lock(mutex_);
    std::vector<uint64_t> ids;
    for (const auto &w : waits_)
        ids.push_back(w.id);
    return ids;
}

bool ScriptedModel::answer(uint64_t id, screen_model::lines::WaitOutcome outcome) {
    std::optional<screen_model::lines::WaitRequest> request;
    {
        std::scoped_lock lock(mutex_);
        auto it = std::find_if(waits_.begin(), waits_.end(), [&](auto &w) { return w.id == id; });
        if (it == waits_.end()) return false;
        // Taking the wait out of the list under the lock means that two callers cannot both answer
        // it. It stays removed even if its sink turns out not to be pending.
        request = std::move(*it);
        waits_.erase(it);
    }
    bool answered = false;
    on_model_thread([&] {
        if (request->sink->pending(id)) {
            request->sink->answer(id, outcome);
            answered = true;
        }
    });
    return answered;
}

void ScriptedModel::answer_all(screen_model::lines::WaitOutcome outcome) {
    // Loops over a copy of the ids, because answer erases from the list. Waits registered after
    // the copy was made are not covered.
    for (uint64_t id : wait_ids())
        (void)answer(id, outcome);
}

std::optional<screen_model::StaleReason> ScriptedModel::stale() const {
    std::scoped_lock lock(mutex_);
    return script_.stale;
}

bool ScriptedModel::rebuild_for_read(pty::PtyState &) {
    std::shared_ptr<pty::SharedPty> watched;
    {
        std::scoped_lock lock(mutex_);
        ++rebuilds_;
        watched = watched_;
    }
    if (watched) {
        // The lock must be held by the caller: another thread cannot take it.
        bool free = false;
        // A separate thread is needed because a thread that already owns a standard mutex may not
        // call try_lock on it.
        std::thread probe([&] {
            if (watched->mutex.try_lock()) {
                free = true;
                watched->mutex.unlock();
            }
        });
        // The join makes the probe's write to the plain bool visible here.
        probe.join();
        if (free) {
            std::scoped_lock lock(mutex_);
            // Never set back to true, so one call without the lock marks the whole test.
            rebuilds_locked_ = false;
        }
    }
    return false;
}

// The delay is copied first so that the sleep does not hold mutex_. With a delay of 50 ms and a
// budget of 20 ms it sleeps 20 ms and returns false; a delay equal to the budget still succeeds.
bool ScriptedModel::take_delay(screen_model::Budget budget) {
    std::chrono::milliseconds delay;
    {
        std::scoped_lock lock(mutex_);
        delay = script_.delay;
    }
    if (delay.count() == 0) return true;
    std::this_thread::sleep_for(std::min(delay, budget));
    return delay <= budget;
}

Outcome<screen_model::Capture> ScriptedModel::ask(screen_model::AskKind kind, bool no_wait,
                                                  screen_model::Budget budget) {
    {
        std::scoped_lock lock(mutex_);
        // Counted before any check, so failed asks are included.
        ++asks_;
        ask_times_.push_back(Clock::now());
        if (script_.stale) return SnapshotError::stale(*script_.stale);
        if (no_wait && script_.queue_full) return SnapshotError::timed_out();
    }
    if (!take_delay(budget)) return SnapshotError::timed_out();
    // The lock is taken anew after the delay, so an edit made during the sleep affects the result,
    // though stale and queue_full are not looked at again.
    std::scoped_lock lock(mutex_);
    if (script_.library_code) return SnapshotError::library(*script_.library_code);
    // Text asks leave before the mid-sequence counter and so do not use it up.
    if (kind == screen_model::AskKind::Text) return screen_model::Capture{script_.text};
    if (script_.mid_sequence_asks > 0) {
        --script_.mid_sequence_asks;
        return SnapshotError::mid_sequence();
    }
    screen_model::snapshot::ScreenSnapshot snap;
    // Only the position, size and alternate flag are copied; the formatted screen comes later from
    // finish. Without a scripted screen the ask still succeeds, and finish is what fails.
    if (script_.screen) {
        snap.through = script_.screen->through;
        snap.since = script_.screen->since;
        snap.cols = script_.screen->cols;
        snap.rows = script_.screen->rows;
        snap.alternate = script_.screen->alternate;
    }
    return screen_model::Capture{std::move(snap)};
}

// Ignores the capture passed in and answers from the script as it stands now, so an edit between
// ask and finish shows in the result.
Outcome<screen_model::snapshot::Formatted>
ScriptedModel::finish(screen_model::snapshot::ScreenSnapshot) {
    std::scoped_lock lock(mutex_);
    ++finishes_;
    if (script_.mid_sequence_finishes > 0) {
        --script_.mid_sequence_finishes;
        return SnapshotError::mid_sequence();
    }
    if (!script_.screen) return SnapshotError::library(-2);
    return *script_.screen;
}

Outcome<screen_model::ScreenLines> ScriptedModel::lines(uint32_t max_lines,
                                                        std::optional<proto::LineCursorFrame>,
                                                        screen_model::Budget budget) {
    {
        std::scoped_lock lock(mutex_);
        ++lines_;
        if (script_.stale) return SnapshotError::stale(*script_.stale);
    }
    if (!take_delay(budget)) return SnapshotError::timed_out();
    std::scoped_lock lock(mutex_);
    if (script_.library_code) return SnapshotError::library(*script_.library_code);
    screen_model::ScreenLines out = script_.lines;
    // Cuts from the end, keeping the first max_lines lines. The cursor argument has no effect on
    // which lines are returned.
    if (out.lines.size() > max_lines) out.lines.resize(max_lines);
    return out;
}

screen_model::WaitAdmission ScriptedModel::wait(screen_model::lines::WaitRequest request) {
    bool answer_now = false;
    {
        std::scoped_lock lock(mutex_);
        if (script_.stale) return screen_model::WaitAdmission::stale(*script_.stale);
        if (script_.queue_full) return screen_model::WaitAdmission::queue_full();
        answer_now = script_.answer_on_register;
        if (!answer_now) {
            // The request is moved only on this path; otherwise it must stay intact for the job
            // below, which runs after mutex_ is released.
            waits_.push_back(std::move(request));
            return screen_model::WaitAdmission::queued();
        }
    }
    on_model_thread([&] {
        if (request.sink->pending(request.id))
            request.sink->answer(request.id,
                                 screen_model::lines::WaitOutcome::found(1, request.id));
    });
    // The caller is told queued even though the sink has already been dealt with.
    return screen_model::WaitAdmission::queued();
}

Outcome<void> ScriptedModel::finish_waits(screen_model::Budget) {
    // Ends the held waits as exited and reports success whatever the budget.
    answer_all(screen_model::lines::WaitOutcome::exited());
    return {};
}

ScriptedRuntime::ScriptedRuntime(std::shared_ptr<ScriptedModel> model)
    : model_(std::move(model)), shared_(std::make_shared<pty::SharedPty>(24, 80)) {
    // From here on, rebuild_for_read probes the lock of the same state that screen_source hands
    // out.
    model_->watch(shared_);
}

pty::ScreenSource ScriptedRuntime::screen_source() {
    return pty::ScreenSource{screen_model::ScreenModel(model_), shared_};
}

std::shared_ptr<pty::LockedPty> scripted_runtime(std::shared_ptr<ScriptedModel> model) {
    auto locked = std::make_shared<pty::LockedPty>();
    locked->runtime = std::make_unique<ScriptedRuntime>(std::move(model));
    return locked;
}

} // namespace test_support
