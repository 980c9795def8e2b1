#pragma once
// The spawn server's threads: every supervisor, output-stream and stdin
// writer thread runs on a worker of this pool.
//
// Starting a thread on a busy machine is slow: a new thread waits for its
// first turn behind every runnable task, while a thread that was sleeping
// is woken ahead of them. Each child needs three threads on the way from
// its spawn request to its exit event, so a worker that has finished a job
// waits a while for the next one instead of ending. A job starts on an idle
// worker when there is one, else on a new thread; only that thread's
// creation can fail.
//
// Locking: the pool's lock is a leaf, held only to hand a job over.

#include "base/error.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace spawn_server {

// The end of one job, for the thread that must wait for it (a join).
class Completion {
  public:
    void finish();
    void wait();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Runs `job` on an idle worker, or on a new (unnamed) thread. The job's
// captures are released once it has run. Fails only when a new thread
// cannot be started; `job` is then dropped unrun.
[[nodiscard]] error::Status run_on_worker(std::function<void()> job);

} // namespace spawn_server
