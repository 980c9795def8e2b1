#pragma once
// Daemon diagnostics on standard error.
//
// `startup_trace` writes "dorvane-startup-trace <stage> <microseconds since
// the Unix epoch>" per start-up stage when VELMAR_DORVANE_STARTUP_TRACE is
// present in the environment (any value, the empty one included). The
// switch is decided once, at the first call.

#include <string_view>

namespace diag {

inline constexpr const char *kStartupTraceVar = "VELMAR_DORVANE_STARTUP_TRACE";

void startup_trace(std::string_view stage);

// Writes `line` to standard error in one write (whole lines never
// interleave with other threads' lines). Errors are ignored.
void line(std::string_view line);

} // namespace diag
