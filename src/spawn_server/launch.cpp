#include "spawn_server/launch.h"

#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace spawn_server {

namespace {

using platform::fs::Fd;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool any_nul(const protocol::SpawnSpec &spec) {
    if (has_nul(spec.file)) return true;
    for (const auto &a : spec.args)
        if (has_nul(a)) return true;
    if (spec.cwd && has_nul(*spec.cwd)) return true;
    if (spec.env)
        for (const auto &[k, v] : *spec.env)
            if (has_nul(k) || has_nul(v)) return true;
    return false;
}

// Moves a descriptor above the standard three, so that the child's dup2
// onto 0, 1 or 2 can never clobber another of its pipe ends (a server
// started with a standard stream closed gets those numbers from pipe2).
error::Status lift_above_stdio(Fd &fd) {
    if (fd.get() > 2) return {};
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return error::Error::last_os_error();
    fd.reset(moved);
    return {};
}

struct Pipe {
    Fd read;
    Fd write;
};

error::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return error::Error::last_os_error();
    Pipe p{Fd(fds[0]), Fd(fds[1])};
    if (auto s = lift_above_stdio(p.read); !s) return s.error();
    if (auto s = lift_above_stdio(p.write); !s) return s.error();
    return p;
}

// Owned file actions and attributes, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// Errors after which a path-searching exec goes on to the next entry.
bool try_next(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
    case EACCES:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string default_search_path() {
    const size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string out(n, '\0');
    ::confstr(_CS_PATH, out.data(), n);
    out.resize(n - 1);
    return out;
}

std::vector<std::string> search_candidates(std::string_view file, std::string_view path_list) {
    if (file.find('/') != std::string_view::npos) return {std::string(file)};
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(path_list.find(':', start), path_list.size());
        const std::string_view dir = path_list.substr(start, end - start);
        // An empty entry is the working directory: the bare name.
        std::string candidate(dir);
        if (!dir.empty()) candidate.push_back('/');
        candidate.append(file);
        out.push_back(std::move(candidate));
        if (end == path_list.size()) break;
        start = end + 1;
    }
    return out;
}

error::Result<Started> start_process(const protocol::SpawnSpec &spec) {
    if (any_nul(spec))
        return error::Error(error::Kind::InvalidInput, std::string(protocol::kNulByteMessage));
    if (spec.file.empty()) return error::Error::from_errno(ENOENT);

    std::vector<std::string> argv_store;
    argv_store.reserve(1 + spec.args.size());
    argv_store.push_back(spec.file);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char *> argv;
    argv.reserve(argv_store.size() + 1);
    for (auto &a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The environment, and the PATH the search follows: the child's own.
    std::vector<std::string> env_store;
    std::vector<char *> envp;
    char **env = environ;
    std::string path_list;
    if (spec.env) {
        // A later pair with the same key replaces an earlier one.
        std::map<std::string_view, std::string_view> pairs;
        for (const auto &[k, v] : *spec.env)
            pairs[k] = v;
        env_store.reserve(pairs.size());
        for (const auto &[k, v] : pairs) {
            std::string entry;
            entry.reserve(k.size() + 1 + v.size());
            entry.append(k).push_back('=');
            entry.append(v);
            env_store.push_back(std::move(entry));
        }
        for (auto &e : env_store)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
        if (auto it = pairs.find("PATH"); it != pairs.end()) {
            path_list = std::string(it->second);
        } else {
            path_list = default_search_path();
        }
    } else if (const char *own = std::getenv("PATH")) {
        path_list = own;
    } else {
        path_list = default_search_path();
    }
    const auto candidates = search_candidates(spec.file, path_list);

    // The working directory is opened here, so that a bad one fails with
    // its own error rather than with an error indistinguishable from an
    // exec's; the child only changes into it (which can then fail only
    // for want of search permission, reported as EACCES like an exec's).
    Fd cwd;
    if (spec.cwd) {
        cwd.reset(::open(spec.cwd->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!cwd) return error::Error::last_os_error();
    }

    Pipe in;
    if (spec.stdin_piped) {
        auto p = make_pipe();
        if (!p) return p.error();
        in = std::move(*p);
    }
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();

    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) return error::Error::from_errno(rc);
    setup.actions_ok = true;
    rc = posix_spawnattr_init(&setup.attr);
    if (rc != 0) return error::Error::from_errno(rc);
    setup.attr_ok = true;

    rc = platform::signals::set_spawn_signal_defaults(setup.attr);
    if (rc == 0 && cwd) rc = posix_spawn_file_actions_addfchdir_np(&setup.actions, cwd.get());
    if (rc == 0) {
        rc = spec.stdin_piped
                 ? posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0)
                 : posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
    if (rc != 0) return error::Error::from_errno(rc);

    const int dir = cwd ? cwd.get() : AT_FDCWD;
    const bool searching = spec.file.find('/') == std::string::npos;
    bool denied = false;
    int last = ENOENT;
    pid_t pid = -1;
    for (const auto &path : candidates) {
        if (searching) {
            // An entry that does not exist would fail the exec with the
            // same error: skip it without starting a process for it.
            struct stat st {};
            if (::fstatat(dir, path.c_str(), &st, 0) != 0 &&
                (errno == ENOENT || errno == ENOTDIR)) {
                last = errno;
                continue;
            }
        }
        rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), env);
        if (rc == 0) break;
        if (!searching || !try_next(rc)) return error::Error::from_errno(rc);
        if (rc == EACCES) denied = true;
        last = rc;
    }
    if (rc != 0 || pid < 0) return error::Error::from_errno(denied ? EACCES : last);

    Started started;
    started.pid = pid;
    started.stdin_write = std::move(in.write);
    started.stdout_read = std::move(out->read);
    started.stderr_read = std::move(err->read);
    // The child's ends close here; they live on only in the child.
    return started;
}

} // namespace spawn_server
