#include "support/process_group.h"

#include "platform/pidfd.h"
#include "platform/proc.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test_support {

namespace {

// The numbers /proc lists, or none (with a test failure) when it cannot be
// listed.
std::vector<int32_t> listed_pids() {
    auto pids = platform::proc::list_pids();
    if (!pids) {
        ADD_FAILURE() << "cannot list /proc: " << pids.error().message();
        return {};
    }
    return std::move(*pids);
}

// Whether /proc numbers processes as this process does, so that a listed
// number can be asked about with a system call (its group, its limits).
bool own_numbers() { return platform::proc::shows_own_pid_namespace(); }

// Whether process `pid` runs (as group_members counts it) and its stat
// satisfies `keep`.
template <class Keep> bool runs_and(int32_t pid, Keep keep) {
    auto st = platform::proc::read_stat(pid);
    return st && st->running() && keep(*st);
}

// The lineage mark: a resource limit that no process here uses, set to a
// value of this test program's own at its start. Every process it starts
// inherits it, and so does everything those start, whatever group, session
// or parent they have by now, while the rest of the machine's processes
// have the limit at its default. Asking a process for it is one system
// call, so that a search through the whole table reads the files of this
// program's own processes only.
//
// RLIMIT_RTTIME bounds the processor time of a real-time task between two
// blocking calls; no process here runs under a real-time policy, and the
// value is beyond any time a task could run.
constexpr int kLineageResource = RLIMIT_RTTIME;
constexpr rlim_t kLineageBase = rlim_t{1} << 50;

// Whether `value` is a lineage mark (pid numbers stay below 2^22).
bool is_lineage(rlim_t value) { return value >= kLineageBase && value < kLineageBase + (1u << 22); }

// The lineage mark this program's processes carry, or 0 when it has none.
// A test program started by another (as a helper) carries that one's, which
// its own processes then carry too.
rlim_t own_lineage() {
    static const rlim_t mark = [] {
        rlimit now{};
        if (::getrlimit(kLineageResource, &now) != 0) return rlim_t{0};
        return is_lineage(now.rlim_cur) ? now.rlim_cur : rlim_t{0};
    }();
    return mark;
}

// Whether `pid` may be of this program's lineage: it carries the mark, or
// cannot be asked (another user's process, as far as this one may not read
// its limits; its environment is then looked at as before).
bool of_lineage(int32_t pid, rlim_t mark) {
    rlimit theirs{};
    if (::prlimit(pid, static_cast<__rlimit_resource>(kLineageResource), nullptr, &theirs) != 0)
        return errno == EPERM;
    return theirs.rlim_cur == mark;
}

// Whether the environment file at `path` holds the entry `entry`.
bool environment_holds(const std::string &path, std::string_view entry) {
    std::ifstream in(path, std::ios::binary);
    for (std::string e; std::getline(in, e, '\0');)
        if (e == entry) return true;
    return false;
}

// Whether the process of stat `st` holds `entry` in its environment. A
// first thread that has ended shows no environment: the others still do.
bool holds_environment(const platform::proc::Stat &st, std::string_view entry) {
    const std::string dir = "/proc/" + std::to_string(st.pid);
    if (environment_holds(dir + "/environ", entry)) return true;
    if (!st.zombie()) return false;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(dir + "/task", ec))
        if (environment_holds(task.path().string() + "/environ", entry)) return true;
    return false;
}

} // namespace

void mark_lineage() {
    rlimit now{};
    if (::getrlimit(kLineageResource, &now) != 0 || now.rlim_cur != RLIM_INFINITY) return;
    // Only the soft limit moves; the hard one stays as it was.
    now.rlim_cur = kLineageBase + static_cast<rlim_t>(::getpid());
    if (now.rlim_cur > now.rlim_max) return;
    (void)::setrlimit(kLineageResource, &now);
}

std::vector<int32_t> group_members(int32_t pgid) {
    std::vector<int32_t> out;
    const bool ask = own_numbers();
    const auto member = [&](const platform::proc::Stat &st) { return st.pgrp == pgid; };
    for (const int32_t pid : listed_pids()) {
        // A process's group is one system call away; only the group's own
        // processes are read.
        if (ask && ::getpgid(pid) != pgid) continue;
        if (runs_and(pid, member)) out.push_back(pid);
    }
    return out;
}

std::vector<int32_t> children_of(int32_t pid) {
    std::vector<int32_t> out;
    const auto child = [&](const platform::proc::Stat &st) { return st.ppid == pid; };
    if (!own_numbers()) {
        for (const int32_t p : listed_pids())
            if (runs_and(p, child)) out.push_back(p);
        return out;
    }
    // Each thread keeps the list of the children it started (and of the
    // orphans handed to it); a child that ended is no longer listed.
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "children");
        for (int32_t c = 0; in >> c;)
            if (std::find(out.begin(), out.end(), c) == out.end() && runs_and(c, child))
                out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<int32_t> processes_with_env(std::string_view entry) {
    std::vector<int32_t> out;
    const rlim_t mark = own_lineage();
    const bool ask = mark != 0 && own_numbers();
    const auto holds = [&](const platform::proc::Stat &st) { return holds_environment(st, entry); };
    for (const int32_t pid : listed_pids()) {
        if (ask && !of_lineage(pid, mark)) continue;
        if (runs_and(pid, holds)) out.push_back(pid);
    }
    return out;
}

EndWatch::EndWatch(const std::vector<int32_t> &pids) {
    for (const int32_t pid : pids) {
        auto fd = platform::pidfd::open(pid);
        // One that has ended since it was listed is not watched.
        if (fd) held_.push_back(std::move(*fd));
    }
}

std::optional<std::chrono::steady_clock::time_point>
EndWatch::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> watched;
    for (const platform::fs::Fd &fd : held_)
        watched.push_back(pollfd{fd.get(), POLLIN, 0});
    std::optional<std::chrono::steady_clock::time_point> last_end;
    // A process descriptor turns readable once all of its process's threads
    // have ended.
    while (!watched.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const int n = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n <= 0) continue;
        last_end = std::chrono::steady_clock::now();
        std::erase_if(watched, [](const pollfd &p) { return p.revents != 0; });
    }
    return last_end ? last_end : std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point>
wait_group_ended(int32_t pgid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::chrono::steady_clock::time_point> last_end;
    for (;;) {
        // Members may have started others before they ended: the group is
        // listed again once every member watched has ended.
        const auto members = group_members(pgid);
        if (members.empty()) return last_end ? last_end : std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        last_end = EndWatch(members).wait(left);
        if (!last_end) return std::nullopt;
    }
}

KillSeen watch_kill(int32_t stopper, const std::vector<int32_t> &members,
                    std::chrono::milliseconds timeout) {
    KillSeen seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The waiter is looked at first: a wait seen before the members are
        // found untouched was a wait before the kill.
        const std::string waiting = thread_waiting_for_stderr(stopper);
        const bool reached = std::none_of(members.begin(), members.end(), untouched);
        if (reached) {
            seen.reached = true;
            seen.at = std::chrono::steady_clock::now();
            return seen;
        }
        if (!waiting.empty() && seen.waited_before.empty())
            seen.waited_before =
                "thread " + waiting + " waited for standard error:\n" + thread_waits(stopper);
        if (std::chrono::steady_clock::now() >= deadline) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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

HeldGroup HeldGroup::of_uncollected(int32_t leader) {
    auto fd = platform::pidfd::open(leader);
    return fd ? HeldGroup(std::move(*fd)) : HeldGroup();
}

HeldGroup HeldGroup::of_lineage(int32_t leader) {
    const rlim_t mark = own_lineage();
    if (mark == 0) return {};
    auto fd = platform::pidfd::open(leader);
    if (!fd) return {};
    // Asked after the open: a process of this program's lineage had the
    // number then, so the descriptor names no other program's process.
    rlimit theirs{};
    if (::prlimit(leader, static_cast<__rlimit_resource>(kLineageResource), nullptr, &theirs) !=
            0 ||
        theirs.rlim_cur != mark)
        return {};
    return HeldGroup(std::move(*fd));
}

bool HeldGroup::signal(int sig) const {
    return held() && signal_group_through(leader_.get(), sig) == 0;
}

bool HeldGroup::gone() const { return held() && signal_group_through(leader_.get(), 0) == ESRCH; }

bool HeldGroup::leader_ended() const {
    if (!held()) return false;
    // A process descriptor turns readable once its process has ended.
    pollfd p{leader_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

int signal_group_through(int leader_pidfd, int sig) noexcept {
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
    constexpr unsigned kSignalProcessGroup = 1u << 2;
#else
    constexpr unsigned kSignalProcessGroup = PIDFD_SIGNAL_PROCESS_GROUP;
#endif
    if (::syscall(SYS_pidfd_send_signal, leader_pidfd, sig, nullptr, kSignalProcessGroup) == 0)
        return 0;
    // A kernel that cannot signal a group through a descriptor: the leader
    // alone, never its number.
    if (errno == EINVAL && ::syscall(SYS_pidfd_send_signal, leader_pidfd, sig, nullptr, 0u) == 0)
        return 0;
    return errno;
}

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
