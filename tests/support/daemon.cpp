/*
 * Runs the executable under test as a child process, either as a long-lived Daemon or once to its
 * end through run_executable. Both build an argument list and environment, go through spawn(), and
 * open a pidfd before the first wait, so that a later kill cannot hit a reused pid. Daemon::start
 * returns only when the daemon is ready, and its failure paths rely on the destructor to stop what
 * was already started. An exit status can be collected just once, so Daemon keeps it in exit_,
 * which wait_exit, running and the destructor consult before waiting again.
 */
#include "support/daemon.h"

#include "platform/pidfd.h"
#include "support/control_client.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace test_support {

// The VELMAR_ filter applies to inherited entries only, so such a variable named in `extra` still
// reaches the child. Names are compared up to the first "=": with HOME in `extra`, the inherited
// "HOME=/root" is dropped and no duplicate arises.
std::vector<std::string> child_environment(const std::map<std::string, std::string> &extra) {
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("VELMAR_")) continue;
        const auto eq = kv.find('=');
        if (eq != std::string_view::npos && extra.count(std::string(kv.substr(0, eq)))) continue;
        out.emplace_back(kv);
    }
    for (const auto &[k, v] : extra)
        out.push_back(k + "=" + v);
    return out;
}

// Takes a non-const vector because exec-style argument arrays hold plain char pointers. The
// strings must outlive the call that uses the result.
std::vector<char *> pointers(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (auto &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

namespace {

using Clock = std::chrono::steady_clock;

// Spawns the executable with stdin from /dev/null, stdout to `out_fd`
// and stderr to `err_fd`; with `signals_at_default`, every signal at its
// default and none blocked.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string> &env,
            int out_fd, int err_fd, std::string *why, bool signals_at_default = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lose close-on-exec, so streams 1 and 2 survive the exec while the
    // close-on-exec originals do not leak into the child.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (signals_at_default) {
        // Filled byte by byte: sigfillset leaves out the C library's
        // internal signals, which the spawn would then hand on ignored.
        sigset_t all, none;
        std::memset(&all, 0xff, sizeof all);
        sigemptyset(&none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
    }
    auto envv = child_environment(env);
    auto argp = pointers(argv);
    auto envp = pointers(envv);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
    // itself, which is why rc and not errno is reported below.
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (why) *why = std::string("posix_spawn: ") + std::strerror(rc);
        return -1;
    }
    return pid;
}

// None means either that time ran out or that waitpid failed, for instance because another waiter
// already collected the child. The child is checked before the clock, so a zero timeout is a
// single look without sleeping.
std::optional<ExitStatus> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return exit_status_of(status);
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string executable_path() { return VD_EXECUTABLE; }

std::string pty_launcher_path() { return VD_PTY_LAUNCHER; }

std::string first_thread_ends_path() { return VD_FIRST_THREAD_ENDS; }
std::string signals_blocked_path() { return VD_SIGNALS_BLOCKED; }
std::string same_number_namespace_path() { return VD_SAME_NUMBER_NAMESPACE; }
std::string chain_path() { return VD_CHAIN; }
std::string exec_loop_path() { return VD_EXEC_LOOP; }

// A signal death keeps the bare signal number and leaves code at 0: a child ended by SIGKILL gives
// signal 9 and exited false.
ExitStatus exit_status_of(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

std::string describe(const ExitStatus &s) {
    if (s.exited) return "exit " + std::to_string(s.code);
    return "signal " + std::to_string(s.signal);
}

std::unique_ptr<Daemon> Daemon::start(DaemonOptions options, std::string *why) {
    std::unique_ptr<Daemon> d(new Daemon());
    // Created even when both paths are given from outside, since the standard error file lives
    // here.
    d->dir_ = std::make_unique<TempDir>("vd-daemon");
    d->socket_path_ = !options.socket_path.empty() ? options.socket_path
                                                   : d->dir_->path() + "/" + options.socket_name;
    d->log_dir_ = !options.log_dir.empty() ? options.log_dir : d->dir_->path() + "/log";
    d->stderr_path_ = d->dir_->path() + "/stderr.txt";
    d->token_ = options.token;
    if (options.create_log_dir) std::filesystem::create_directories(d->log_dir_);
    if (options.owner) {
        // ENOENT is tolerated because the log directory need not exist when create_log_dir is off.
        for (const std::string &path : {d->dir_->path(), d->log_dir_})
            if (::chown(path.c_str(), *options.owner, *options.owner) != 0 && errno != ENOENT) {
                if (why) *why = "chown " + path + ": " + std::strerror(errno);
                return nullptr;
            }
    }

    // The launcher's words come first and the daemon's whole command line follows as its
    // arguments. With no launcher, the executable itself is argv[0].
    std::vector<std::string> argv = options.launch_through;
    argv.insert(argv.end(),
                {executable_path(), "--socket", d->socket_path_, "--log-dir", d->log_dir_});
    if (options.ready_stdout) argv.push_back("--ready-stdout");
    for (auto &a : options.extra_args)
        argv.push_back(a);
    auto env = options.env;
    // Set after copying options.env, so the token option wins over an entry of the same name
    // there.
    env["VELMAR_DORVANE_TOKEN"] = options.token;

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
    int err_fd = -1;
    if (options.stderr_undrained_pipe) {
        int errpipe[2];
        if (::pipe2(errpipe, O_CLOEXEC) != 0) {
            ::close(pipefd[0]);
            ::close(pipefd[1]);
            return nullptr;
        }
        // The read end is held open but never read, so writes to a full pipe block instead of
        // failing for want of a reader.
        d->stderr_pipe_ = errpipe[0];
        err_fd = errpipe[1];
    } else if (options.stderr_fd >= 0) {
        // A duplicate is used so that closing err_fd below leaves the test's own descriptor open.
        // It is numbered 3 or higher because the child replaces 0 and 1 before err_fd is copied to
        // 2.
        err_fd = ::fcntl(options.stderr_fd, F_DUPFD_CLOEXEC, 3);
    } else {
        err_fd = ::open(d->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // The parent closes its write end right after this; otherwise the read below could never see
    // the end of the stream if the daemon died.
    d->pid_ = spawn(argv, env, pipefd[1], err_fd, why, options.signals_at_default);
    ::close(pipefd[1]);
    ::close(err_fd);
    if (d->pid_ < 0) {
        ::close(pipefd[0]);
        return nullptr;
    }
    // Opened before this fixture first waits for the daemon: until then its
    // number is still its own, ended or not.
    if (auto held = platform::pidfd::open(d->pid_)) d->held_ = std::move(*held);
    if (!options.ready_stdout) {
        ::close(pipefd[0]);
        // Without a readiness line, wait until the socket answers.
        const auto deadline = Clock::now() + options.ready_timeout;
        while (Clock::now() < deadline) {
            // Ready here means that the path exists. ControlClient::connect retries, which covers
            // a socket that does not accept connections yet.
            if (std::filesystem::exists(d->socket_path_)) return d;
            if (auto st = wait_pid(d->pid_, 0ms)) {
                // Stored because the status is now collected; the destructor then knows there is
                // nothing left to stop.
                d->exit_ = st;
                if (why) *why = "daemon ended before binding: " + describe(*st);
                return nullptr;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (why) *why = "daemon never bound its socket";
        return nullptr;
    }
    const auto deadline = Clock::now() + options.ready_timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A remainder under one millisecond is cut to zero and counts as expired.
        if (left.count() <= 0) {
            if (why) *why = "no readiness line; stderr: " + d->stderr_text();
            ::close(pipefd[0]);
            return nullptr;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (r <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            d->stdout_.append(buf, static_cast<size_t>(n));
            // The line may arrive in pieces, so the whole text so far is searched and not just the
            // last read.
            if (d->stdout_.find('\n') != std::string::npos) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes means that no process holds the write end any more.
        if (why)
            *why = "daemon closed stdout before its readiness line; stderr: " + d->stderr_text();
        ::close(pipefd[0]);
        return nullptr;
    }
    ::close(pipefd[0]);
    return d;
}

// The members are destroyed after this body, so the temporary directory is removed only after the
// attempts to stop the daemon.
Daemon::~Daemon() {
    if (pid_ > 0 && running()) {
        // A daemon killed outright leaves its agent running: the agent leads
        // a process group of its own, which only the daemon's fence stops.
        // So fence first (obeyed by an owner and by a refused connection
        // alike) and kill only a daemon that does not end by itself.
        if (auto c = ControlClient::connect(socket_path_, 2s)) {
            boost::json::object hello{{"t", "hello"}, {"proto", 1}, {"token", token_}};
            // Both lines are sent without reading a reply; the process ending is the only answer
            // waited for.
            if (c->send_line(boost::json::serialize(hello)) && c->send_line(R"({"t":"fence"})"))
                (void)wait_exit(20s);
        }
        if (!exit_) {
            // A daemon not seen to end may have been collected by another
            // waiter: only the descriptor is sure to name it still.
            (void)signal(SIGKILL);
            (void)wait_pid(pid_, 30s);
        }
    }
    // Closed after the waits, so a daemon writing diagnostics while it stops does not meet a
    // broken pipe.
    if (stderr_pipe_ >= 0) ::close(stderr_pipe_);
}

// FIONREAD counts the waiting bytes without taking them, so the pipe stays as full as it was.
// Gives 0 when there is no such pipe.
size_t Daemon::stderr_pipe_pending() const {
    int n = 0;
    if (stderr_pipe_ < 0 || ::ioctl(stderr_pipe_, FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
}

bool Daemon::signal(int sig) const {
    return held_.valid() && platform::pidfd::send_signal(held_.get(), sig).has_value();
}

std::optional<ExitStatus> Daemon::wait_exit(std::chrono::milliseconds timeout) {
    // Once the status is known it is returned at once, since a second waitpid on the same child
    // would fail.
    if (!exit_) exit_ = wait_pid(pid_, timeout);
    return exit_;
}

// Also collects a daemon that has ended. It stays true if another waiter collected the daemon, as
// wait_pid gives none for that as well.
bool Daemon::running() {
    if (exit_) return false;
    exit_ = wait_pid(pid_, 0ms);
    return !exit_;
}

std::string Daemon::stderr_text() const { return read_file(stderr_path_); }

// Rereads the whole file on each round and looks at least once. It can match only when standard
// error goes to the file, not to a pipe or a given descriptor.
bool Daemon::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (stderr_text().find(needle) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Unlike spawn(), this passes on the environment unfiltered and waits without a time limit.
bool runs_cleanly(const std::vector<std::string> &argv) {
    std::vector<std::string> args = argv;
    auto argp = pointers(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    // Only an interrupted wait is retried; any other failure counts as not clean.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> closed_to_other_users() {
    // Walks from the file up to, but not including, the root: for /a/b/c it checks /a/b/c, /a/b
    // and /a. The execute bit for others means running on the file and passing through on a
    // directory. A path that cannot be examined counts as closed.
    for (std::filesystem::path p = executable_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return p.string() + " is closed to other users";
    }
    return std::nullopt;
}

// The limit is set first, while still root, and carries over the exec into setpriv, which then
// drops to the user. Each "--" ends one tool's options, so the daemon's own flags appended after
// the last one are left alone. The group gets the same number as the user.
std::vector<std::string> as_user_under_process_limit(uid_t user, unsigned nproc) {
    return {"/usr/bin/prlimit",
            "--nproc=" + std::to_string(nproc),
            "--",
            "/usr/bin/setpriv",
            "--reuid=" + std::to_string(user),
            "--regid=" + std::to_string(user),
            "--clear-groups",
            "--"};
}

RunResult run_executable(const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env,
                         std::chrono::milliseconds timeout) {
    RunResult result;
    TempDir tmp("vd-run");
    // Output goes to files rather than pipes, so a child that writes a lot never blocks waiting
    // for this process to read.
    const std::string out_path = tmp.path() + "/out", err_path = tmp.path() + "/err";
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {executable_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, env, out_fd, err_fd, nullptr);
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0) {
        // A failed spawn is reported through timed_out as well, with empty output and a default
        // status.
        result.timed_out = true;
        return result;
    }
    // Opened before the wait below could collect it. A wait that gives up
    // may have found it collected by another waiter: only the descriptor
    // is sure to name it still.
    const auto held = platform::pidfd::open(pid);
    auto st = wait_pid(pid, timeout);
    if (!st) {
        if (held) (void)platform::pidfd::send_signal(held->get(), SIGKILL);
        // Collects the killed child. Its status is then normally signal 9, with timed_out telling
        // it apart from a crash.
        st = wait_pid(pid, 30s);
        result.timed_out = true;
    }
    if (st) result.status = *st;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

} // namespace test_support
