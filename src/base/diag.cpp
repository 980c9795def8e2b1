#include "base/diag.h"

#include "protocol/json_write.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace diag {
namespace {

std::timed_mutex &stderr_lock() {
    static std::timed_mutex mu;
    return mu;
}

// Set when a line found no room within its budget; cleared by the next line
// written whole. Only read and written under stderr_lock().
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
    const bool at_once = g_found_full;
    while (!text.empty()) {
        const auto left =
            at_once ? 0
                    : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Room first: a blocking write to a full pipe would wait for its
        // reader. Room is at least one pipe buffer page, which a write of
        // at most PIPE_BUF bytes then takes without waiting.
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) g_found_full = true;
        if (r <= 0) return false;
        const ssize_t n =
            ::write(STDERR_FILENO, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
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
