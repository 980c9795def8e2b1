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

namespace {

using platform::signals::Taken;

// The rest of a line line_now began that standard error has not taken yet.
// Standard error's open row is that line's for as long as it is held: the
// lines written under stderr_lock() each write the rest first, and the only
// other line, a fatal signal's, ends the process on a row of its own. Only
// read and written under stderr_lock().
struct Held {
    std::string rest;
    uint64_t number = 0; // 0: nothing is held
};
Held g_held;
uint64_t g_last_held = 0;

// Writes what is held, waiting at most until `deadline` for its first
// bytes when `wait_first`, and for all of it. Whether nothing is held now.
bool write_held(Clock::time_point deadline, bool wait_first) {
    if (g_held.number == 0) return true;
    const int left = ms_left(deadline);
    unsigned long taken = 0;
    if (platform::signals::write_stderr_rest(g_held.rest.data(), g_held.rest.size(),
                                             wait_first ? left : 0, left, &taken) == Taken::Whole) {
        g_held = {};
        return true;
    }
    g_held.rest.erase(0, taken);
    return false;
}

} // namespace

bool line_within(std::string_view text, std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    const auto lock = lock_until(deadline);
    if (!lock.owns_lock()) return false;
    // The row is the held line's: its rest goes first, within this line's
    // budget, and this line is not begun without it.
    if (!write_held(deadline, !g_found_full)) {
        g_found_full = true;
        return false;
    }
    const int left = ms_left(deadline);
    // Standard error was full a line ago: the first bytes go at once or
    // not at all.
    const auto taken = platform::signals::write_stderr_line(text.data(), text.size(),
                                                            g_found_full ? 0 : left, left);
    g_found_full = taken != Taken::Whole;
    return !g_found_full;
}

NowLine line_now(std::string_view text) {
    // Another thread's line may be waiting for room: waiting for it is
    // waiting for standard error.
    const std::unique_lock lock(stderr_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return {};
    // Not even the rest of a line begun is waited for: on a terminal that
    // processes its output, a "\n" needs two bytes of room and is refused
    // where the bytes before it fit, and a stop that waited here for the
    // terminal's reader would hold up the kill it is about to make. A line
    // not taken whole spent no budget, so it tells nothing of a standard
    // error that stays full; one taken whole tells it has room.
    if (!write_held(Clock::now(), false)) return {};
    unsigned long taken = 0;
    if (platform::signals::write_stderr_line(text.data(), text.size(), 0, 0, &taken) ==
        Taken::Whole) {
        g_found_full = false;
        return {true, 0};
    }
    if (taken == 0) return {};
    g_held = {std::string(text.substr(taken)), ++g_last_held};
    return {false, g_held.number};
}

bool finish_line(std::string_view text, const NowLine &now, std::chrono::milliseconds budget) {
    if (now.whole) return true;
    if (now.held == 0) return line_within(text, budget);
    const auto deadline = Clock::now() + budget;
    const auto lock = lock_until(deadline);
    if (!lock.owns_lock()) return false;
    // Written ahead of a later line meanwhile.
    if (g_held.number != now.held) return true;
    // The rest of a line begun is waited for, even on a standard error
    // found full.
    g_found_full = !write_held(deadline, true);
    return !g_found_full;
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
