#include "base/diag.h"

#include "protocol/json_write.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace diag {
namespace {

std::mutex &stderr_lock() {
    static std::mutex mu;
    return mu;
}

bool tracing_on() {
    static const bool on = std::getenv(kStartupTraceVar) != nullptr;
    return on;
}

} // namespace

void line(std::string_view text) {
    std::scoped_lock lock(stderr_lock());
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

bool line_within(std::string_view text, std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + budget;
    std::unique_lock lock(stderr_lock(), std::defer_lock);
    while (!lock.try_lock()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!text.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Room for the line first: a blocking write to a full pipe would
        // wait for its reader.
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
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
