/*
 * Runs the daemon executable as a child process on a socket in a private directory, and gives
 * benchmarks a plain client connection to it. The RunningDaemon constructor returns only once the
 * child has written to its stdout, so connect_to on its socket path and then send_all can follow
 * at once. Failures checked on the way abort the process.
 */
#include "workload_daemon.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace workload_daemon {

std::string make_temp_dir() {
    // mkdtemp replaces the six X's in place, so this must be a writable string; afterwards it
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vd-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

RunningDaemon::RunningDaemon(std::string log_dir) {
    dir = make_temp_dir();
    socket = dir + "/d.sock";
    if (log_dir.empty()) {
        log_dir = dir + "/log";
        std::filesystem::create_directories(log_dir);
    }
    // VD_BENCH_DAEMON runs another build of the executable (an old one, to
    // alternate with in the same minutes).
    const char *other = std::getenv("VD_BENCH_DAEMON");
    std::vector<std::string> args = {other && *other ? other : VD_EXECUTABLE,
                                     "--socket",
                                     socket,
                                     "--log-dir",
                                     log_dir,
                                     "--ready-stdout",
                                     "--no-mcp"};
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string token = "VELMAR_DORVANE_TOKEN=bench";
    // The child gets this one variable as its whole environment and inherits nothing else, PATH
    // and HOME included.
    char *envp[] = {token.data(), nullptr};
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // The ready line: its first byte is enough to know the socket listens.
    char c;
    // With the parent's write end closed, a child that exits silently gives end of file here and
    // an abort, not an endless wait.
    if (::read(pipefd[0], &c, 1) != 1) std::abort();
    ::close(pipefd[0]);
}

// Waiting after the kill makes sure the process is gone before its directory is removed.
RunningDaemon::~RunningDaemon() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The error code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

int connect_to(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        // A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        s.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace workload_daemon
