#pragma once
// Host scopes: an agent whose processes run in systemd user scope units on a
// host, reached through a host control command (an argument-vector prefix
// such as ssh and a host name). When such an agent ends, its scope units
// base.scope and base-*.scope are stopped on the host and, where there is
// time, proven stopped by a listing.
//
// On this system a spawn asking for a host scope is refused before
// anything starts (`spawn_refusal`), so the registry stays empty and every
// stop finds nothing to do; the mechanism is complete for when a scope is
// registered. The welcome never offers "host-scope" (`kOffered`).
//
// REGISTERED's mutex is a leaf, held only for a copy or an assignment;
// the fatal paths only try it for 50 ms.

#include "base/error.h"
#include "protocol/proto.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace host_scope {

// The host scope of a spawn request: the base name of the scope units and
// the control command prefix.
using HostScope = proto::HostScope;

// Whether "host-scope" may appear among the welcome's capabilities.
inline constexpr bool kOffered = false;

// The failure code and text of a spawn that asks for a host scope.
inline constexpr proto::SpawnFailureCode kRefusalCode = proto::SpawnFailureCode::InvalidSpec;
inline constexpr std::string_view kRefusalText =
    "a host scope needs the host's systemd, which only Linux has";

// The refusal text for a spawn request carrying `scope`, or nothing when
// the spawn may go on. Both spawn paths call it before starting anything.
std::optional<std::string_view> spawn_refusal(const std::optional<HostScope> &scope);

inline constexpr std::chrono::milliseconds kStopBudget{5000};

struct Registry {
    std::mutex mutex;
    std::optional<HostScope> scope;
};

// The scope of the current agent, or none.
extern Registry REGISTERED;

// Replaces the registered scope (every spawn calls this, with none when the
// request has no scope).
void register_scope(std::optional<HostScope> scope);

// A copy of the registered scope. Waits at most 50 ms for the registry; a
// busy registry is reported and treated as none.
std::optional<HostScope> registered();

// Why a blocking stop failed.
struct StopError {
    enum class Kind { ControlFailed, NotProvenStopped };
    Kind kind = Kind::ControlFailed;
    error::Error control; // ControlFailed
    std::string reason;   // NotProvenStopped
    std::string text() const;
};

// The argument list appended after the control prefix for a stop.
std::vector<std::string> stop_args(const HostScope &scope, bool no_block);
// The argument list appended after the control prefix for the listing.
std::vector<std::string> list_args(const HostScope &scope);

// A command ready to start: program, full argument vector, environment.
struct Command {
    std::string program;
    std::vector<std::string> argv; // argv[0] is the program
    std::vector<std::string> env;  // "KEY=value" pairs
};

// Builds the control command: control[0] is the program, then the other
// control entries, then `args`. Runs in "/" with the daemon's environment
// less VELMAR_DORVANE_TOKEN.
[[nodiscard]] error::Result<Command> control_command(const std::vector<std::string> &control,
                                                     const std::vector<std::string> &args);

// The output of one finished run.
struct Output {
    std::string stdout_text; // invalid UTF-8 replaced
    bool success = false;    // exited normally with code 0
};

// Runs the control command until `deadline`. Nothing when it did not
// finish (it is then killed and reaped) or its output was not collected
// in time.
[[nodiscard]] error::Result<std::optional<Output>>
run(const std::vector<std::string> &control, const std::vector<std::string> &args,
    std::chrono::steady_clock::time_point deadline);

// What a listing says about the scope's units.
struct ListingVerdict {
    enum class Kind { AllStopped, StillRunning, Unreadable };
    Kind kind = Kind::AllStopped;
    std::string detail; // the running unit, or the reason
};
ListingVerdict examine_listing(std::string_view base, std::string_view listing);

// Stops the scope's units and proves it by listings, within `budget`.
[[noreturn]] void throw_exception_from_error(const StopError &e, const boost::source_location &);

[[nodiscard]] boost::system::result<void, StopError>
stop_blocking(const HostScope &scope, std::chrono::milliseconds budget);

// For a spawn given up after its scope was registered.
void stop_abandoned(const std::optional<HostScope> &scope, std::string_view label);

// Starts the no-block stop in a process group of its own; returns its pid.
[[nodiscard]] error::Result<pid_t> start_no_block(const HostScope &scope);

// Fatal paths: asks the host to stop the registered scope, without waiting.
void stop_registered_no_block();

// As stop_registered_no_block, collecting the command on a thread of its
// own once it ends (for a daemon that lives on).
void stop_registered_no_block_and_collect();

// Rendering of a text as a quoted literal with escapes, for diagnostics.
std::string quoted(std::string_view text);

} // namespace host_scope
