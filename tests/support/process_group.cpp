#include "support/process_group.h"

#include "platform/proc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <unistd.h>

namespace test_support {

namespace {

// Live processes whose stat satisfies `keep`: one whose first thread
// alone has ended counts.
template <class Keep> std::vector<int32_t> live_processes(Keep keep) {
    std::vector<int32_t> out;
    auto pids = platform::proc::list_pids();
    if (!pids) return out;
    for (int32_t pid : *pids) {
        auto st = platform::proc::read_stat(pid);
        if (st && st->running() && keep(*st)) out.push_back(pid);
    }
    return out;
}

// Whether the environment file at `path` holds the entry `entry`.
bool environment_holds(const std::string &path, std::string_view entry) {
    std::ifstream in(path, std::ios::binary);
    for (std::string e; std::getline(in, e, '\0');)
        if (e == entry) return true;
    return false;
}

} // namespace

std::vector<int32_t> group_members(int32_t pgid) {
    return live_processes([&](const platform::proc::Stat &st) { return st.pgrp == pgid; });
}

std::vector<int32_t> children_of(int32_t pid) {
    return live_processes([&](const platform::proc::Stat &st) { return st.ppid == pid; });
}

std::vector<int32_t> processes_with_env(std::string_view entry) {
    return live_processes([&](const platform::proc::Stat &st) {
        const std::string dir = "/proc/" + std::to_string(st.pid);
        if (environment_holds(dir + "/environ", entry)) return true;
        // A first thread that has ended shows no environment: the others
        // still do.
        if (!st.zombie()) return false;
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator(dir + "/task", ec))
            if (environment_holds(task.path().string() + "/environ", entry)) return true;
        return false;
    });
}

bool untouched(int32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool live = false, pending = false;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) live = line.find('Z') == std::string::npos;
        // "SigPnd:\t0000000000000000": a set bit is a signal on its way.
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
            pending |= line.find_first_not_of("0 \t", line.find(':') + 1) != std::string::npos;
    }
    return live && !pending;
}

uint64_t ignored_signals(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
    ADD_FAILURE() << "no SigIgn in the status of " << pid;
    return 0;
}

bool ignores_signal(int32_t pid, int sig) { return (ignored_signals(pid) >> (sig - 1)) & 1; }

bool hand_out_next(int32_t next) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string last = std::to_string(next - 1);
    const bool set = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    return set;
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string read_waiting(int fd) {
    std::string out;
    char buf[65536];
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace test_support
