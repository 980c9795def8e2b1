// The mixed output stream the PTY benchmarks have `cat` play as the agent:
// written once into a scratch directory of the process, which also holds
// what else a benchmark needs on disk, and removed at exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "workload_daemon.h"
#include "workload_vt.h"

namespace pty_stream {

inline constexpr size_t kStreamBytes = 100'000'000;

// The path is never destroyed: a static one would be destroyed before the
// exit handler registered while making it runs, which would then remove
// nothing and leave the 100 MB file behind.
inline const std::filesystem::path &scratch() {
    static const std::filesystem::path *const dir = [] {
        auto *d = new std::filesystem::path(workload_daemon::make_temp_dir());
        std::atexit([] { std::filesystem::remove_all(scratch()); });
        return d;
    }();
    return *dir;
}

inline const std::string &stream_file() {
    static const std::string path = [] {
        const std::string p = (scratch() / "mixed.txt").string();
        std::ofstream(p, std::ios::binary) << workload_vt::mixedLines(kStreamBytes);
        return p;
    }();
    return path;
}

// The bare peer: a program on a pseudo-terminal with nothing between.
struct BarePty {
    int master = -1;
    pid_t pid = -1;
};

// `argv` on a fresh pseudo-terminal as a session leader with the slave as
// its controlling terminal; the master stays blocking. With `spawned_at`,
// the time just before the spawn, for figures that start there.
inline BarePty bare_spawn(const std::vector<std::string> &argv,
                          std::chrono::steady_clock::time_point *spawned_at = nullptr) {
    BarePty out;
    out.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(out.master);
    ::unlockpt(out.master);
    const std::string slave = ::ptsname(out.master);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    if (spawned_at) *spawned_at = std::chrono::steady_clock::now();
    ::posix_spawn(&out.pid, argv[0].c_str(), &fa, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return out;
}

// Closes the master and reaps the program.
inline void bare_finish(BarePty &b) {
    ::close(b.master);
    int st = 0;
    ::waitpid(b.pid, &st, 0);
}

} // namespace pty_stream
