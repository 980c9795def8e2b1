#pragma once
// Starts the real velmar-dorvane executable for process-level tests: a
// fresh temporary directory holding its socket and log directory, a token
// in its environment, standard error captured to a file, and readiness
// taken from its --ready-stdout line.

#include "platform/fs.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// A directory from mkdtemp, removed with its contents when destroyed.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "vd-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // The path of `name` inside the directory.
    std::filesystem::path operator/(std::string_view name) const {
        return std::filesystem::path(path_) / name;
    }

  private:
    std::string path_;
};

// The path of the executable under test.
std::string executable_path();
// A program that plays only the executable's PTY launcher role, with the
// same code; far cheaper to start under the sanitizers.
std::string pty_launcher_path();
// A program whose first thread ends while another runs on (its argument
// "ign" has it ignore SIGTERM and SIGHUP).
std::string first_thread_ends_path();
// A program that runs its arguments with every signal blocked (exit 125
// when it cannot block them).
std::string signals_blocked_path();
// A program that runs its arguments in a pid namespace of their own, under
// the same number there as here, with this namespace's /proc (exit 125
// when no such namespace can be made).
std::string same_number_namespace_path();
// A chain of processes, each starting the next and ending within a moment
// (see tests/programs/chain.cpp).
std::string chain_path();
// A process that runs itself again through exec, over and over (see
// tests/programs/exec_loop.cpp).
std::string exec_loop_path();

struct DaemonOptions {
    // Options after --socket/--log-dir (for example "--no-mcp").
    std::vector<std::string> extra_args;
    // Extra environment (VELMAR_DORVANE_TOKEN is set from `token`).
    std::map<std::string, std::string> env;
    std::string token = "test-token";
    // Pass --ready-stdout and wait for its line.
    bool ready_stdout = true;
    // Create the log directory before starting.
    bool create_log_dir = true;
    // Socket path relative to the temporary directory.
    std::string socket_name = "run/dorvane.sock";
    // Absolute paths to start on instead of the temporary directory's (a
    // daemon that follows another on its socket and log directory); the
    // temporary directory still holds standard error.
    std::string socket_path;
    std::string log_dir;
    // How long to wait for readiness.
    std::chrono::milliseconds ready_timeout = 30s;
    // Standard error goes to a pipe that the test holds but never reads, as
    // a parent that stopped draining the daemon's diagnostics would; once
    // the pipe is full every diagnostic write blocks.
    bool stderr_undrained_pipe = false;
    // Standard error is a copy of this descriptor, which the test keeps (a
    // pseudo-terminal's slave); stderr_text() is then empty.
    int stderr_fd = -1;
    // A command (absolute path first) that starts the executable in its
    // place: the executable's own argv follows it, and it must exec that
    // argv, so that the pid stays the daemon's. For a start as a shell's
    // would make it, e.g. {"/bin/sh", "-c", "ulimit -f 128; exec \"$@\"", "sh"}.
    std::vector<std::string> launch_through;
    // Every signal at its default and none blocked when the executable (or
    // launch_through's command) starts, as from a login shell. Otherwise it
    // starts with what this process ignores, and with the C library's
    // internal signals ignored, as its spawn leaves them.
    bool signals_at_default = false;
    // The user the daemon's directory and log directory are handed to (a
    // daemon started through launch_through as that user can then use
    // them); none keeps them the test's.
    std::optional<uid_t> owner;
};

// Exit of a child: the status when it exited, or 128 + signal.
struct ExitStatus {
    bool exited = false;
    int code = 0;
    int signal = 0;
    bool operator==(const ExitStatus &) const = default;
};
// The exit of a child from its waitpid status.
ExitStatus exit_status_of(int status);
std::string describe(const ExitStatus &s);

class Daemon {
  public:
    // Starts the daemon; on failure returns null and sets `why`.
    static std::unique_ptr<Daemon> start(DaemonOptions options, std::string *why = nullptr);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    const std::string &socket_path() const { return socket_path_; }
    const std::string &log_dir() const { return log_dir_; }
    const std::string &dir() const { return dir_->path(); }
    const std::string &token() const { return token_; }
    pid_t pid() const { return pid_; }
    // Sends `sig` to the daemon through a descriptor opened as it started,
    // before anything could wait for it: once it has been collected, by
    // this fixture or by any other waiter, the signal reaches nobody, never
    // a later process under its number. Whether it was sent.
    bool signal(int sig) const;

    // Waits for the process to end; none on timeout.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 30s);
    bool running();
    // Everything the daemon wrote on standard error so far.
    std::string stderr_text() const;
    // Waits until standard error contains `needle`.
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = 30s) const;
    // Bytes read from standard output (the readiness line).
    const std::string &stdout_text() const { return stdout_; }
    // With stderr_undrained_pipe: the bytes waiting in that pipe.
    size_t stderr_pipe_pending() const;

  private:
    Daemon() = default;
    std::unique_ptr<TempDir> dir_;
    std::string socket_path_;
    std::string log_dir_;
    std::string stderr_path_;
    std::string token_;
    std::string stdout_;
    pid_t pid_ = -1;
    platform::fs::Fd held_;
    std::optional<ExitStatus> exit_;
    int stderr_pipe_ = -1;
};

// The test's own environment minus every VELMAR_ variable and every
// variable `extra` names, then `extra`, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::map<std::string, std::string> &extra);

// Pointers to the strings of `v` and a null one, as exec and posix_spawn
// take them; valid while `v` is unchanged.
std::vector<char *> pointers(std::vector<std::string> &v);

// Whether `argv` (absolute path first) runs to an exit with status 0, its
// standard streams on /dev/null.
bool runs_cleanly(const std::vector<std::string> &argv);

// Why the executable cannot be run as another user here (a directory on
// its path is closed to others), or nothing when it can.
std::optional<std::string> closed_to_other_users();

// A launch_through (DaemonOptions) that runs the daemon as `user`, with no
// supplementary groups, under a process limit of `nproc`: the user's tasks
// (threads included) number at most that many. With root only.
std::vector<std::string> as_user_under_process_limit(uid_t user, unsigned nproc);

// Runs the executable to its end with `args` (after the program name) and
// an environment made of the test's own minus every VELMAR_ variable, plus
// `env`. Standard input is /dev/null.
struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;
};
RunResult run_executable(const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env = {},
                         std::chrono::milliseconds timeout = 30s);

} // namespace test_support
