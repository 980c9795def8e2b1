#include "base/diag.h"

#include "platform/signals.h"
#include "protocol/json_write.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace diag {
namespace {

std::timed_mutex &stderr_lock() {
    static std::timed_mutex mu;
    return mu;
}

// Set when a line was not written whole within its budget; cleared by the
// next line that is. Only read and written under stderr_lock().
bool g_found_full = false;

bool tracing_on() {
    static const bool on = std::getenv(kStartupTraceVar) != nullptr;
    return on;
}

} // namespace

void line(std::string_view text) { (void)line_within(text, kLineBudget); }

bool line_within(std::string_view text, std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + budget;
    std::unique_lock lock(stderr_lock(), deadline);
    if (!lock.owns_lock()) return false;
    // Standard error was full a line ago: take the room there is now, wait
    // for none.
    const int64_t left =
        g_found_full
            ? 0
            : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const bool written = platform::signals::write_raw_within(
        STDERR_FILENO, text.data(), text.size(),
        static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
    g_found_full = !written;
    return written;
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
