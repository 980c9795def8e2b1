#include "base/diag.h"

#include "platform/signals.h"
#include "protocol/json_write.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace diag {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex &stderr_lock() {
    static std::mutex mu;
    return mu;
}

// Set when a line was not written whole within its budget; cleared by the
// next line that is. Only read and written under stderr_lock().
bool g_found_full = false;

bool tracing_on() {
    static const bool on = std::getenv(kStartupTraceVar) != nullptr;
    return on;
}

// How often a line waiting for another thread's line tries the lock. A
// plain mutex tried in steps rather than a timed lock wait on the steady
// clock: the C++ library makes that wait a call the thread sanitizer does
// not intercept, which then reports every unlock as one of an unlocked
// mutex, and g_found_full as raced. The lock is held at most one line's
// budget, and a line waits for it only while another thread's line is
// stalled, so the step costs nothing.
constexpr std::chrono::milliseconds kLockStep{1};

std::unique_lock<std::mutex> lock_until(Clock::time_point deadline) {
    std::unique_lock lock(stderr_lock(), std::try_to_lock);
    while (!lock.owns_lock()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kLockStep, deadline - now));
        (void)lock.try_lock();
    }
    return lock;
}

int ms_left(Clock::time_point deadline) {
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

} // namespace

void line(std::string_view text) { (void)line_within(text, kLineBudget); }

bool line_within(std::string_view text, std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    const auto lock = lock_until(deadline);
    if (!lock.owns_lock()) return false;
    const int left = ms_left(deadline);
    // Standard error was full a line ago: the first bytes go at once or
    // not at all.
    const auto taken = platform::signals::write_stderr_line(text.data(), text.size(),
                                                            g_found_full ? 0 : left, left);
    g_found_full = taken != platform::signals::Taken::Whole;
    return !g_found_full;
}

bool line_now(std::string_view text) {
    // Another thread's line may be waiting for room: waiting for it is
    // waiting for standard error.
    const std::unique_lock lock(stderr_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Not even the rest of a line begun is waited for: on a terminal that
    // processes its output, a "\n" needs two bytes of room and is refused
    // where the bytes before it fit, and a stop that waited here for the
    // terminal's reader would hold up the kill it is about to make. What
    // was taken stays cut short (the next line begins on a row of its own).
    // A line not taken whole spent no budget, so it tells nothing of a
    // standard error that stays full; one taken whole tells it has room.
    const auto taken = platform::signals::write_stderr_line(text.data(), text.size(), 0, 0);
    if (taken != platform::signals::Taken::Whole) return false;
    g_found_full = false;
    return true;
}

void startup_trace(std::string_view stage) {
    if (!tracing_on()) return;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    std::string out = "dorvane-startup-trace ";
    out.append(stage);
    out.push_back(' ');
    json_write::append_u64(out, micros > 0 ? static_cast<uint64_t>(micros) : 0);
    out.push_back('\n');
    line(out);
}

} // namespace diag
