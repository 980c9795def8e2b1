/*
 * Starts a program with its standard streams on three pipes and hands the parent's ends back in a
 * Process. A request goes through resolve_program, which finds the executable, then start_process
 * copies the arguments and environment, makes the pipes and spawns. Failures on that path come
 * back as errno-based errors, with the pipe ends made so far closed. validate is a separate step
 * that start_process does not call: of its refusals, start_process itself repeats just the one for
 * an empty argv. reap_quietly collects an exited child.
 */
#include "child/launch.h"

#include "containment/containment.h"
#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child {

// The first refusal that applies wins, so a request with both a host scope and an empty argv is
// told of the host scope. An empty result means no objection.
std::optional<SpawnFailure> validate(const LaunchRequest &request) {
    if (request.has_host_scope)
        return SpawnFailure{proto::SpawnFailureCode::InvalidSpec, std::string(kHostScopeRefusal)};
    if (request.argv.empty())
        return SpawnFailure{proto::SpawnFailureCode::InvalidSpec, std::string(kEmptyArgvRefusal)};
    if (request.has_windows_shell)
        return SpawnFailure{proto::SpawnFailureCode::InvalidSpec,
                            std::string(kWindowsShellRefusal)};
    return std::nullopt;
}

// Closes the pipes held so far before taking over the other's; without the self check, a self-move
// would close its own. The old pid is overwritten without being waited for. The source is left
// with -1 everywhere, so its close_pipes does nothing.
Process &Process::operator=(Process &&other) noexcept {
    if (this != &other) {
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        stderr_ = std::exchange(other.stderr_, -1);
    }
    return *this;
}

void Process::close_pipes() {
    for (int *fd : {&stdin_, &stdout_, &stderr_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

namespace {

// A descriptor pair of one pipe, both close-on-exec.
struct Pipe {
    int read = -1;
    int write = -1;
};

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a descriptor above the standard three. When the daemon runs with a
// standard stream closed, pipe2 may hand out 0, 1 or 2; dup2 onto itself
// would then leave close-on-exec set and the agent would lose the stream.
error::Status lift_above_stdio(int &fd) {
    if (fd > 2) return {};
    // Picks the lowest free number from 3 up. On failure `fd` keeps its old number, so the caller
    // still has it to close.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return error::Error::last_os_error();
    ::close(fd);
    fd = moved;
    return {};
}

error::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return error::Error::last_os_error();
    Pipe p{fds[0], fds[1]};
    if (auto s = lift_above_stdio(p.read); !s) {
        close_fd(p.read);
        close_fd(p.write);
        return s.error();
    }
    if (auto s = lift_above_stdio(p.write); !s) {
        close_fd(p.read);
        close_fd(p.write);
        return s.error();
    }
    return p;
}

// The last entry for a key wins, the same rule start_process applies when it builds the
// environment.
std::optional<std::string_view> env_value(const LaunchRequest &request, std::string_view key) {
    std::optional<std::string_view> found;
    for (const auto &[k, v] : request.env)
        if (k == key) found = v;
    return found;
}

bool is_executable_file(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // The regular-file test matters because a directory usually passes X_OK as well.
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

// A name with a slash is returned unchecked, leaving the spawn to report a bad path. Otherwise the
// request's PATH is searched, even when it is set but empty, then the daemon's own, then a fixed
// list.
error::Result<std::string> resolve_program(const LaunchRequest &request) {
    std::string_view name = request.argv.front();
    if (name.empty()) return error::Error::from_errno(ENOENT);
    if (name.find('/') != std::string_view::npos) return std::string(name);

    std::string path_list;
    if (auto p = env_value(request, "PATH")) {
        path_list = std::string(*p);
    } else if (const char *own = std::getenv("PATH")) {
        path_list = own;
    } else {
        path_list = "/usr/local/bin:/usr/bin:/bin";
    }

    bool denied = false;
    size_t start = 0;
    // `<=` lets an empty last entry count: for "/bin:" the second round starts at 5, equal to the
    // size, and looks in ".".
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        std::string dir = path_list.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        // A relative directory is relative to where the agent will run.
        std::string probe = candidate;
        if (candidate.front() != '/' && !request.cwd.empty())
            probe = std::string(request.cwd) + "/" + candidate;
        // Returns the candidate, not the probe, because the child changes directory before the
        // exec. With cwd "/w" and entry "bin", "/w/bin/x" is tested and "bin/x" returned.
        if (is_executable_file(probe)) return candidate;
        // A file that exists but cannot be run does not end the search; it only turns the final
        // ENOENT into EACCES.
        if (::access(probe.c_str(), F_OK) == 0) denied = true;
        start = end + 1;
    }
    return error::Error::from_errno(denied ? EACCES : ENOENT);
}

error::Result<Process> start_process(const LaunchRequest &request) {
    // resolve_program reads argv.front(), so this has to come first.
    if (request.argv.empty()) return error::Error::from_errno(EINVAL);
    auto program = resolve_program(request);
    if (!program) return program.error();

    // Owned strings for the exec image; the request's views may not be
    // NUL-terminated.
    std::vector<std::string> argv_store(request.argv.begin(), request.argv.end());
    std::vector<std::string> env_store;
    env_store.reserve(request.env.size());
    for (const auto &[k, v] : request.env) {
        if (k == kTokenVariable) continue;
        std::string entry;
        entry.reserve(k.size() + 1 + v.size());
        entry.append(k).push_back('=');
        entry.append(v);
        // A repeated key keeps only its last value, as setting it again would.
        bool replaced = false;
        for (auto &e : env_store) {
            // The '=' test keeps key "A" from matching "AB=1". A replaced entry stays at its first
            // position.
            if (e.size() > k.size() && e.compare(0, k.size(), k) == 0 && e[k.size()] == '=') {
                e = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) env_store.push_back(std::move(entry));
    }
    // Pointers are taken only once both stores are complete: a growing vector moves its strings
    // and would leave them dangling. The stores must outlive the spawn call.
    std::vector<char *> argv_ptrs;
    for (auto &s : argv_store)
        argv_ptrs.push_back(s.data());
    argv_ptrs.push_back(nullptr);
    std::vector<char *> env_ptrs;
    for (auto &s : env_store)
        env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    std::string cwd(request.cwd);

    auto in = make_pipe();
    if (!in) return in.error();
    auto out = make_pipe();
    if (!out) {
        close_fd(in->read), close_fd(in->write);
        return out.error();
    }
    auto err = make_pipe();
    if (!err) {
        close_fd(in->read), close_fd(in->write);
        close_fd(out->read), close_fd(out->write);
        return err.error();
    }
    auto close_all = [&] {
        close_fd(in->read), close_fd(in->write);
        close_fd(out->read), close_fd(out->write);
        close_fd(err->read), close_fd(err->write);
    };

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // The posix_spawn family returns the error number instead of setting errno, so `rc` carries
    // the first failure and the later steps are skipped.
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        close_all();
        return error::Error::from_errno(rc);
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close_all();
        return error::Error::from_errno(rc);
    }

    // Every signal at its default that the daemon found there, SIGPIPE and
    // SIGTTOU (which it ignores for itself) included, none blocked.
    rc = platform::signals::set_spawn_signal_defaults(attr);
    // The agent leads a new group whose id is its pid, set before the
    // program runs.
    if (rc == 0) {
        auto bound = containment::bind_child(attr);
        // An error without an errno becomes EINVAL, since a zero `rc` would let the spawn go
        // ahead.
        if (!bound) rc = bound.error().os_errno() != 0 ? bound.error().os_errno() : EINVAL;
    }
    // An empty working directory fails like any other bad one.
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // dup2 clears close-on-exec on the copies 0, 1 and 2, while the originals close at the exec.
    // As every source is above 2, no copy overwrites one still needed.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, in->read, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out->write, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err->write, 2);

    pid_t pid = -1;
    if (rc == 0)
        rc =
            posix_spawn(&pid, program->c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    if (rc != 0) {
        close_all();
        return error::Error::from_errno(rc);
    }
    // The child's ends live on only in the child.
    close_fd(in->read);
    // While the parent held this write end, reading the agent's output would never reach end of
    // file.
    close_fd(out->write);
    close_fd(err->write);
    return Process(pid, in->write, out->read, err->read);
}

void reap_quietly(int pid) {
    // waitpid takes 0 or a negative number as a process group or any child, so an unset pid of -1
    // could collect an unrelated one.
    if (pid < 1) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace child
