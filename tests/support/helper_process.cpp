/*
 * Starts programs with posix_spawn, feeding standard input from a file and sending standard output
 * and error to files in a temporary directory. Exits are found by polling waitpid without
 * blocking, and output by reading the files back, so no pipe has to be drained while a program
 * runs. Signals go through a descriptor opened right after the start, while waiting goes by
 * process number. run_process chains these steps: start, wait, kill on timeout, collect, then read
 * the output.
 */
#include "support/helper_process.h"

#include "platform/pidfd.h"
#include "platform/proc.h"
#include "support/process_group.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the whole file again each round, so a needle written in two pieces is still found. The
// look comes before the deadline check, so a zero timeout still gets one look.
bool wait_for_file(const std::string &path, std::string_view needle,
                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (slurp(path).find(needle) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

HeldProcess HeldProcess::child(pid_t pid) {
    if (pid <= 0) return {};
    platform::fs::Fd fd;
    if (auto opened = platform::pidfd::open(pid)) {
        fd = std::move(*opened);
    } else if (platform::proc::shows_own_pid_namespace()) {
        // The kernel takes a process's /proc directory where it takes a
        // process descriptor, and binds it to the process the same way.
        const std::string dir = "/proc/" + std::to_string(pid);
        fd = platform::fs::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd.valid()) return {};
    siginfo_t info{};
    // WNOWAIT leaves an ended child uncollected, so wait_child can still get its status. With
    // WNOHANG a running child also returns 0; an error means the number is not a child left to
    // collect.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return {};
    return HeldProcess(std::move(fd));
}

HeldProcess HeldProcess::of_lineage(pid_t pid) {
    const HeldGroup checked = HeldGroup::of_lineage(pid);
    if (!checked.held()) return {};
    // The duplicate gives the result a descriptor of its own, independent of the one `checked`
    // holds until this function returns.
    return HeldProcess(platform::fs::Fd(::fcntl(checked.fd(), F_DUPFD_CLOEXEC, 0)));
}

bool HeldProcess::signal(int sig) const {
    return held() && platform::pidfd::send_signal(fd_.get(), sig).has_value();
}

std::map<std::string, std::string> minimal_env(const std::string &home) {
    std::map<std::string, std::string> env;
    if (const char *p = std::getenv("PATH")) env["PATH"] = p;
    // A sanitizer build's children report (and stop) the way the test does.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(name)) env[name] = v;
    if (!home.empty())
        env["HOME"] = home;
    else if (const char *h = std::getenv("HOME"))
        env["HOME"] = h;
    return env;
}

// An empty result means either a timeout or a failed wait, such as for a child already collected.
// An interrupted call is tried again until the deadline.
std::optional<ExitStatus> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return exit_status_of(status);
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::unique_ptr<Process> Process::start(const ProcessSpec &spec, std::string *why) {
    std::unique_ptr<Process> p(new Process());
    p->dir_ = std::make_unique<TempDir>("vd-proc");
    const std::string in_path = p->dir_->path() + "/in";
    {
        // The enclosing block closes the stream, which flushes the data before the program opens
        // the file.
        std::ofstream in(in_path, std::ios::binary);
        in << spec.stdin_data;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order added, so later relative paths, and a relative argv[0],
    // resolve against this directory.
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (p->dir_->path() + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (p->dir_->path() + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = spec.argv, envs;
    for (const auto &[k, v] : spec.env)
        envs.push_back(k + "=" + v);
    // The pointers are taken once both string vectors are complete, since growing a vector would
    // move its strings.
    std::vector<char *> argp, envp;
    for (auto &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    p->started_ = Clock::now();
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno. It does not
    // search PATH.
    const int rc = posix_spawn(&p->pid_, args[0].c_str(), &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (why) *why = std::string("posix_spawn: ") + std::strerror(rc);
        return nullptr;
    }
    p->held_ = HeldProcess::child(p->pid_);
    return p;
}

Process::~Process() {
    if (pid_ > 0 && !exit_) {
        // Through the descriptor: a wait that failed may have met the
        // program collected by another, its number since handed on.
        (void)signal(SIGKILL);
        (void)wait_child(pid_, std::chrono::seconds(30));
    }
}

// The kernel hands out an exit status once, so it is kept for later calls. After a timeout nothing
// is kept and the caller may wait again.
std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
    if (!exit_) exit_ = wait_child(pid_, timeout);
    return exit_;
}

std::string Process::out() const { return slurp(dir_->path() + "/out"); }
std::string Process::err() const { return slurp(dir_->path() + "/err"); }

bool Process::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) const {
    return wait_for_file(dir_->path() + "/err", needle, timeout);
}
bool Process::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) const {
    return wait_for_file(dir_->path() + "/out", needle, timeout);
}

// A program that cannot be started also comes back as timed_out, with the reason in `err`.
Finished run_process(const ProcessSpec &spec, std::chrono::milliseconds timeout) {
    Finished f;
    std::string why;
    auto p = Process::start(spec, &why);
    if (!p) {
        f.timed_out = true;
        f.err = why;
        return f;
    }
    auto st = p->wait(timeout);
    // Taken before any kill, so a run that timed out shows roughly the timeout, without the time
    // spent collecting it.
    f.elapsed = Clock::now() - p->started();
    if (!st) {
        f.timed_out = true;
        (void)p->signal(SIGKILL);
        st = p->wait(std::chrono::seconds(30));
    }
    if (st) f.status = *st;
    f.out = p->out();
    f.err = p->err();
    return f;
}

} // namespace test_support
