#pragma once
// Runs a program with exactly the environment, standard input and working
// directory a test gives it, standard output and error captured to files,
// for the process-level tests of the helper commands. Unlike
// run_executable, nothing of the test's own environment is passed on
// unless asked for.

#include "platform/fs.h"
#include "support/daemon.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// One process held through a process descriptor: a signal sent through it
// reaches that process or none, however late it comes. A descriptor stays
// bound to its process once the process has been collected and its number
// handed on to another program's; the number alone does not.
class HeldProcess {
  public:
    HeldProcess() = default;

    // `pid`, a child this program has just started, unless it has been
    // collected already (by a reaper thread, say). The descriptor is opened
    // first and the child looked for among this process's children after:
    // one still there uncollected has had its number since it started, so
    // the descriptor names it. Where process descriptors cannot be opened
    // (a filter refuses them), the child's /proc directory serves as one.
    static HeldProcess child(pid_t pid);
    // `pid` where it is a live process of this program's lineage, such as
    // one that a daemon or a server this test started has started (see
    // HeldGroup::of_lineage): asked once the descriptor is open.
    static HeldProcess of_lineage(pid_t pid);

    bool held() const { return fd_.valid(); }
    // Sends `sig` to the process alone; false when nothing is held or the
    // process has been collected.
    bool signal(int sig) const;

  private:
    explicit HeldProcess(platform::fs::Fd fd) : fd_(std::move(fd)) {}
    platform::fs::Fd fd_;
};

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
    // Sends `sig` to the program, held since its start; false once it has
    // been collected.
    bool signal(int sig) const { return held_.signal(sig); }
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
    HeldProcess held_;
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
