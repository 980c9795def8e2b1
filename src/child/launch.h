#pragma once
// Creation of a pipe-mode agent process: the request is checked, the
// environment is rebuilt from the request alone, and the program starts as
// the leader of a new process group with three pipes as its standard
// streams. A program that cannot be started (not found, not executable, bad
// working directory) is reported as an error here, never as a child that
// exits with 127: the process is created with posix_spawn, whose failure to
// exec comes back as its own return value.

#include "base/error.h"
#include "protocol/proto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace child {

// Why a spawn failed: a code and the message the client is shown.
struct SpawnFailure {
    proto::SpawnFailureCode code;
    std::string message;

    // Keeps the display text of an I/O error as the message.
    static SpawnFailure from_error(proto::SpawnFailureCode code, const error::Error &e) {
        return SpawnFailure{code, e.text()};
    }
};

inline constexpr std::string_view kHostScopeRefusal =
    "a host scope needs the host's systemd, which only Linux has";
// Clients match these refusal texts byte for byte; tests use the constants.
inline constexpr std::string_view kEmptyArgvRefusal = "spawn specification has an empty argv";
inline constexpr std::string_view kWindowsShellRefusal =
    "a cmd.exe command line can only run on Windows";

// The client token never reaches an agent, even when a request names it.
inline constexpr std::string_view kTokenVariable = "VELMAR_DORVANE_TOKEN";

// What the launcher needs of a spawn request. `env` is already in the order
// in which the variables are applied (key byte order); a later pair with the
// same key would replace an earlier one.
struct LaunchRequest {
    std::vector<std::string_view> argv;
    std::vector<std::pair<std::string_view, std::string_view>> env;
    std::string_view cwd;
    bool has_host_scope = false;
    bool has_windows_shell = false;
};

// The checks made before anything is started, in their fixed order.
[[nodiscard]] std::optional<SpawnFailure> validate(const LaunchRequest &request);

// A started agent: its pid (also its process group) and the daemon's ends
// of its three pipes, all close-on-exec. Owns the descriptors.
class Process {
  public:
    Process() = default;
    Process(int pid, int stdin_fd, int stdout_fd, int stderr_fd)
        : pid_(pid), stdin_(stdin_fd), stdout_(stdout_fd), stderr_(stderr_fd) {}
    Process(Process &&other) noexcept { *this = std::move(other); }
    Process &operator=(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { close_pipes(); }

    int pid() const { return pid_; }

    // Hands a pipe end over to the caller (-1 once taken).
    int take_stdin() { return std::exchange(stdin_, -1); }
    int take_stdout() { return std::exchange(stdout_, -1); }
    int take_stderr() { return std::exchange(stderr_, -1); }

    void close_pipes();

  private:
    int pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
};

// Resolves the program the way the agent itself would: a name with a "/"
// is used as given (relative to the request's working directory), any other
// name is searched in the request's PATH, or the daemon's own PATH when the
// request has none.
[[nodiscard]] error::Result<std::string> resolve_program(const LaunchRequest &request);

// Starts the process. The environment is exactly the request's pairs minus
// the client token; the working directory is the request's; SIGPIPE and
// the signal mask are given back their defaults, since the daemon ignores
// SIGPIPE for itself.
[[nodiscard]] error::Result<Process> start_process(const LaunchRequest &request);

// Waits for and collects a child that the caller has given up on (killed
// already); EINTR is retried, any other failure is ignored.
void reap_quietly(int pid);

} // namespace child
