#pragma once
// Daemon diagnostics on standard error.
//
// Every line is bounded in time, whatever standard error is: a pipe of any
// size, a terminal, a file, a socket. Standard error may be a pipe that
// nobody drains or a terminal whose reader stalled (a remote session whose
// connection stalls); a line that waited for its reader would hold up
// whatever thread wrote it, and with it every lock that thread holds: a
// stop could then never reach the agent. So a line takes the room there is
// without waiting inside a write, waits at most its budget for more, and
// is dropped when none comes. A line that fits in the
// room there is now is written at once, even where that room is less than
// poll calls writable (the rest of a pipe's last page). Once a line
// has been dropped so, later lines take only the room there is at once
// (the rest of a line once begun is still waited for, within its budget),
// until one gets through whole: a standard error that stays full costs one
// budget, not one per line. A line cut short (its first bytes taken, its
// end dropped) leaves its row open: the next line written begins with
// "\n", so that no line runs on into the one before it. The shared
// descriptor 2 keeps its flags; see platform::signals::write_stderr_line.
//
// `startup_trace` writes "dorvane-startup-trace <stage> <microseconds since
// the Unix epoch>" per start-up stage when VELMAR_DORVANE_STARTUP_TRACE is
// present in the environment (any value, the empty one included). The
// switch is decided once, at the first call.

#include <chrono>
#include <cstdint>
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

// What line_now did with a line, for finish_line: `whole` when standard
// error took all of it; otherwise `held` numbers its rest, kept to be
// written where the line stopped, or is 0 when none of it was taken.
struct NowLine {
    bool whole = false;
    uint64_t held = 0;
};

// Writes what standard error takes of `line` at once, and only while no
// other thread's line is being written; never waits, not even for the rest
// of a line it began: for a line that must cost no wait (a stop's, before
// the agent's group is signalled). A line not taken whole is no drop: later
// lines still wait their budget for room. One taken in part keeps its row:
// its rest is held and written where the line stopped, before any later
// line (within that line's budget) or by finish_line, whichever comes
// first, so that the line is finished where it was begun, never written
// again.
[[nodiscard]] NowLine line_now(std::string_view line);

// Writes what standard error has not taken yet of `line`, which line_now
// answered with `now`, within `budget`: nothing when it is out whole (at
// once, or ahead of a later line); its held rest, where it stopped, waited
// for as the rest of a line begun is, even on a standard error found full;
// the whole line, as `line_within` writes it, when none of it was taken.
// Whether it is out whole.
bool finish_line(std::string_view line, const NowLine &now, std::chrono::milliseconds budget);

} // namespace diag
