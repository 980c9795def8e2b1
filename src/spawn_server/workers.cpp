#include "spawn_server/workers.h"

#include "base/thread.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace spawn_server {

namespace {

// How long a worker waits for its next job before it ends.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

struct Idle {
    std::condition_variable cv;
    std::function<void()> job;
    bool handed = false;
};

class Pool {
  public:
    error::Status run(std::function<void()> job) {
        {
            std::scoped_lock lock(mu_);
            if (!idle_.empty()) {
                // The most recently idled worker: likeliest to be warm.
                Idle *w = idle_.back();
                idle_.pop_back();
                w->job = std::move(job);
                w->handed = true;
                // Under the lock: once it is released the worker may see its
                // job, run it and leave `w` behind.
                w->cv.notify_one();
                return {};
            }
        }
        auto t =
            thread::spawn("", [this, job = std::move(job)]() mutable { loop(std::move(job)); });
        if (!t) {
            const auto &e = t.error();
            return e.os_errno() != 0 ? error::Error::from_errno(e.os_errno()) : e;
        }
        t->detach();
        return {};
    }

  private:
    void loop(std::function<void()> job) {
        for (;;) {
            job();
            job = nullptr;
            Idle me;
            std::unique_lock lock(mu_);
            idle_.push_back(&me);
            if (!me.cv.wait_for(lock, kIdleLifetime, [&] { return me.handed; })) {
                idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
                return;
            }
            job = std::move(me.job);
        }
    }

    std::mutex mu_;
    std::vector<Idle *> idle_;
};

Pool &pool() {
    // Never destroyed: idle workers wait on it until the process ends.
    static Pool *p = new Pool();
    return *p;
}

} // namespace

void Completion::finish() {
    {
        std::scoped_lock lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
}

void Completion::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
}

error::Status run_on_worker(std::function<void()> job) { return pool().run(std::move(job)); }

} // namespace spawn_server
