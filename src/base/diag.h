#pragma once
// Daemon diagnostics on standard error.
//
// Every line is bounded in time. Standard error may be a pipe that nobody
// drains; a line that waited for its reader would hold up whatever thread
// wrote it, and with it every lock that thread holds: a stop could then
// never reach the agent. So a line waits at most its budget for room and is
// dropped when none comes. Once a line has been dropped so, later lines
// take only the room there is at once, until one gets through whole: a
// standard error that stays full costs one budget, not one per line.
//
// `startup_trace` writes "dorvane-startup-trace <stage> <microseconds since
// the Unix epoch>" per start-up stage when VELMAR_DORVANE_STARTUP_TRACE is
// present in the environment (any value, the empty one included). The
// switch is decided once, at the first call.

#include <chrono>
#include <string_view>

namespace diag {

inline constexpr const char *kStartupTraceVar = "VELMAR_DORVANE_STARTUP_TRACE";

// How long a line may wait for room on standard error (and for the lines
// of other threads ahead of it) before it is dropped.
inline constexpr std::chrono::milliseconds kLineBudget{500};

void startup_trace(std::string_view stage);

// Writes `line` to standard error, whole lines never interleaving with
// other threads' lines, within kLineBudget. Errors are ignored.
void line(std::string_view line);

// As `line`, within `budget`. Whether the line was written whole.
[[nodiscard]] bool line_within(std::string_view line, std::chrono::milliseconds budget);

} // namespace diag
