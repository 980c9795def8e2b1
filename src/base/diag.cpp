#include "base/diag.h"

#include "protocol/json_write.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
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
