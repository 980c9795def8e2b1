#pragma once
// Daemon diagnostics on standard error.
//
// `startup_trace` writes "dorvane-startup-trace <stage> <microseconds since
// the Unix epoch>" per start-up stage when VELMAR_DORVANE_STARTUP_TRACE is
// present in the environment (any value, the empty one included). The
// switch is decided once, at the first call.

#include <chrono>
#include <string_view>

namespace diag {

inline constexpr const char *kStartupTraceVar = "VELMAR_DORVANE_STARTUP_TRACE";

void startup_trace(std::string_view stage);

// Writes `line` to standard error in one write (whole lines never
// interleave with other threads' lines). Errors are ignored.
void line(std::string_view line);

// As `line`, but gives up once `budget` has passed: for a line that must
// not hold up what follows it when standard error is a pipe nobody drains
// (or another thread's line is stuck in one). Only for lines shorter than a
// pipe's buffer page, which a write then takes without waiting. Whether the
// line was written.
[[nodiscard]] bool line_within(std::string_view line, std::chrono::milliseconds budget);

} // namespace diag
