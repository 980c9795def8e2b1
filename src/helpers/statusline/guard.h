#pragma once
// Panic guards of the helper commands. Their internal failures (an
// exception escaping a step, a thread that cannot be started) must end in
// the command's own outcome, never in the daemon's panic exit, and a panic
// on a side thread must not take the main flow down with it.

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace statusline {

inline constexpr std::string_view kInternalError = "internal error; exiting 0";
inline constexpr std::string_view kPanic = "panic: ";

// A panic's description, through the command's own debug log `Log`.
template <void (*Log)(std::string_view)> void log_panic(std::string_view what) {
    std::string m(kPanic);
    m.append(what);
    Log(m);
}

// A broken invariant anywhere in the process ends it the way the guard
// would: the diagnostics, then status 0.
template <void (*Log)(std::string_view)> void exit_on_invariant_panic(std::string_view message) {
    log_panic<Log>(message);
    Log(kInternalError);
    ::_exit(0);
}

// Runs `body`; an exception escaping it is described and handed to
// `on_panic`. True when `body` finished normally.
template <class F, class P> bool catch_panic(F &&body, P &&on_panic) {
    try {
        body();
        return true;
    } catch (const std::exception &e) {
        on_panic(std::string_view(e.what()));
    } catch (...) {
        on_panic(std::string_view("exception of unknown type"));
    }
    return false;
}

// Joins its thread when it goes out of scope, unless an exception is
// unwinding: then the thread is left to run out on its own, so that an
// internal failure is reported at once rather than after a child that may
// never end.
class ScopedThread {
  public:
    explicit ScopedThread(std::thread t) : t_(std::move(t)) {}
    ScopedThread(const ScopedThread &) = delete;
    ScopedThread &operator=(const ScopedThread &) = delete;
    ~ScopedThread() {
        if (!t_.joinable()) return;
        if (std::uncaught_exceptions() > 0)
            t_.detach();
        else
            t_.join();
    }
    void join() {
        if (t_.joinable()) t_.join();
    }

  private:
    std::thread t_;
};

} // namespace statusline
