#pragma once
// The one way the daemon starts a thread. A named thread gets its name
// applied (cut to what Linux keeps) before the body runs; an empty name
// leaves the thread unnamed. Creation failure is an error value, never an
// exception.

#include "base/error.h"
#include "base/panic.h"
#include "platform/signals.h"
#include "platform/thread_name.h"

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace thread {

namespace detail {
template <class F>
[[nodiscard]] error::Result<std::thread> start(std::string name, std::string_view what, F &&body) {
    try {
        return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
            if (!name.empty()) platform::set_current_thread_name(name);
            // A stack overflow on this thread must still reach the fatal-signal
            // handler, which can only run on an alternate stack. Without one the
            // kernel kills the daemon outright and the agent's group survives.
            (void)platform::signals::ensure_alternate_stack();
            body();
        });
    } catch (const std::system_error &e) {
        // Spelled out: std::thread's unconstrained constructor makes the
        // plain conversion from an error ambiguous.
        return error::Result<std::thread>(
            boost::system::in_place_error,
            error::Error::from_errno(e.code().value(), "failed to start " + std::string(what)));
    }
}
} // namespace detail

// A thread named `name`; its failure to start names it.
template <class F> [[nodiscard]] error::Result<std::thread> spawn(std::string name, F &&body) {
    const std::string what = "thread " + name;
    return detail::start(std::move(name), what, std::forward<F>(body));
}

// A thread left unnamed (one of many alike, such as a client's); its
// failure to start says which it is by `what` ("a client's writer thread").
template <class F>
[[nodiscard]] error::Result<std::thread> spawn_unnamed(std::string_view what, F &&body) {
    return detail::start({}, what, std::forward<F>(body));
}

// A thread the daemon cannot go on without could not start: a broken
// invariant, "failed to spawn thread" followed by the error, which names
// the thread.
[[noreturn]] inline void panic_not_started(const error::Error &e) {
    panic::panic("failed to spawn thread: " + e.text());
}

} // namespace thread
