#pragma once
// The real executable as a benchmark's peer: a temporary directory, the
// daemon started on a socket in it, and a plain client connection.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace workload_daemon {

// A fresh directory under the system's temporary directory; aborts when
// none can be made.
std::string make_temp_dir();

// The daemon started with "--ready-stdout --no-mcp" and the token "bench"
// on a socket in a temporary directory of its own, and waited for until it
// is ready. Its frame log goes to `log_dir`, or when that is empty to a
// "log" folder in its own directory. Killed and its directory removed at
// the end.
struct RunningDaemon {
    explicit RunningDaemon(std::string log_dir = {});
    ~RunningDaemon();
    RunningDaemon(const RunningDaemon &) = delete;
    RunningDaemon &operator=(const RunningDaemon &) = delete;

    std::string dir, socket;
    pid_t pid = -1;
};

// A connected socket to `path`; aborts on failure.
int connect_to(const std::string &path);

// Sends all of `s`; aborts on failure.
void send_all(int fd, std::string_view s);

} // namespace workload_daemon
