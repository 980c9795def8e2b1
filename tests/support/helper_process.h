#pragma once
// Runs a program with exactly the environment, standard input and working
// directory a test gives it, standard output and error captured to files,
// for the process-level tests of the helper commands. Unlike
// run_executable, nothing of the test's own environment is passed on
// unless asked for.

#include "support/daemon.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

struct ProcessSpec {
    std::vector<std::string> argv;          // argv[0] is the program's path
    std::map<std::string, std::string> env; // the whole environment
    std::string stdin_data;                 // written to a file read as standard input
    std::string cwd;                        // empty: the test's own
};

// The environment a helper command needs to run at all: PATH and HOME of
// the test (HOME pointed at `home` when given) and the sanitizer options of
// a sanitizer build, nothing else.
std::map<std::string, std::string> minimal_env(const std::string &home = {});

class Process {
  public:
    // Starts the program; null (and `why` set) when it cannot be started.
    static std::unique_ptr<Process> start(const ProcessSpec &spec, std::string *why = nullptr);
    ~Process(); // kills and reaps a process still running
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // The exit once collected; none when still running after `timeout`.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;
    // Waits until standard error (or output) contains `needle`.
    bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) const;
    bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) const;
    std::chrono::steady_clock::time_point started() const { return started_; }

  private:
    Process() = default;
    std::unique_ptr<TempDir> dir_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> exit_;
    std::chrono::steady_clock::time_point started_;
};

struct Finished {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;
    std::chrono::steady_clock::duration elapsed{};
};

// Runs the program to its end (killed after `timeout`).
Finished run_process(const ProcessSpec &spec, std::chrono::milliseconds timeout = 60s);

// Waits for the child `pid` (also one re-parented to this process) to end.
std::optional<ExitStatus> wait_child(pid_t pid, std::chrono::milliseconds timeout);

} // namespace test_support
