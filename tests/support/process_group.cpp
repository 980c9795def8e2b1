#include "support/process_group.h"

#include "platform/pidfd.h"
#include "platform/proc.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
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

// Whether `environment` (entries ended by NUL) holds the entry `entry`.
bool environment_has(std::string_view environment, std::string_view entry) {
    for (size_t at = 0; at < environment.size();) {
        size_t end = environment.find('\0', at);
        if (end == std::string_view::npos) end = environment.size();
        if (environment.substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

// Reads the file at `path` whole; nothing when it cannot be opened.
std::optional<std::string> read_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text = read_all(fd);
    ::close(fd);
    return text;
}

// The text of `pid`'s stat past the command name (field 3 on), split at
// blanks; nothing once the process is gone.
std::optional<std::vector<std::string>> stat_fields(int32_t pid) {
    auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::istringstream rest(text->substr(close + 1));
    for (std::string f; rest >> f;)
        fields.push_back(std::move(f));
    return fields;
}

// How long a process may take to show an environment it has: an exec
// under way, held off a loaded processor.
constexpr auto kEnvironmentSettle = std::chrono::seconds(10);

// Whether the process of stat `st` holds `entry` in its environment. A
// first thread that has ended shows no environment: the others still do.
bool holds_environment(const platform::proc::Stat &st, std::string_view entry) {
    if (!st.zombie()) {
        const auto environment = read_environment(st.pid);
        return environment && environment_has(*environment, entry);
    }
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(st.pid);
    for (const auto &task : std::filesystem::directory_iterator(dir + "/task", ec))
        if (auto environment = read_file(task.path().string() + "/environ"))
            if (environment_has(*environment, entry)) return true;
    return false;
}

} // namespace

std::optional<std::string> read_environment(int32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const auto deadline = std::chrono::steady_clock::now() + kEnvironmentSettle;
    for (;;) {
        auto environment = read_file(path);
        if (!environment) return std::nullopt;
        if (!environment->empty()) return environment;
        // Fields 50 and 51: where the environment lies in the memory of
        // the process's program; both 0 while there is no program's
        // memory to read (an exec under way, or the process on its way
        // out), equal for a program started with an empty environment.
        const auto fields = stat_fields(pid);
        if (!fields || fields->size() < 49 || (*fields)[0] == "Z" || (*fields)[0] == "X")
            return std::nullopt;
        const std::string &start = (*fields)[47], &end = (*fields)[48];
        if (end != "0" && start == end) return environment;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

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

namespace {

// A process of a lineage, held.
struct HeldMember {
    int32_t pid = 0;
    uint64_t start_ticks = 0;
    platform::fs::Fd fd;
    bool killed = false;
};

// Whether the process a descriptor names has ended (a process descriptor
// turns readable once all of its process's threads have ended).
bool has_ended(const platform::fs::Fd &fd) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

bool all_ended(const std::vector<HeldMember> &held) {
    return std::all_of(held.begin(), held.end(),
                       [](const HeldMember &h) { return has_ended(h.fd); });
}

// Adds to `held` the processes of lineage `mark` other than its root and
// this program, started no earlier than tick `since`, that it does not
// hold yet; those that ended meanwhile too, so that what they started
// before they ended is looked for. The descriptor is opened before the
// lineage and the start are asked, so it names the process asked about.
void hold_lineage(rlim_t mark, int32_t root, uint64_t since, std::vector<HeldMember> &held) {
    for (const int32_t pid : listed_pids()) {
        if (pid == root || pid == ::getpid()) continue;
        rlimit theirs{};
        const auto lineage = [&] {
            return ::prlimit(pid, static_cast<__rlimit_resource>(kLineageResource), nullptr,
                             &theirs) == 0 &&
                   theirs.rlim_cur == mark;
        };
        if (!lineage()) continue;
        auto fd = platform::pidfd::open(pid);
        if (!fd || !lineage()) continue;
        // One started before this program carries the mark of an earlier
        // program that had the same number; it is not this one's.
        auto st = platform::proc::read_stat(pid);
        if (!st || st->start_ticks < since) continue;
        if (std::none_of(held.begin(), held.end(), [&](const HeldMember &h) {
                return h.pid == pid && h.start_ticks == st->start_ticks;
            }))
            held.push_back(HeldMember{pid, st->start_ticks, std::move(*fd), false});
    }
}

// Lists lineage `mark` into `held` and tells whether the lineage has come
// to a moment at which none of it ran: the listing found nothing new after
// every process held before it had ended. A listing is read a number at a
// time, so it can miss a process started while it is read; but such a
// process is started by one that runs then, found by this listing or the
// next, and once that one has ended, its successor is there for the next.
bool none_ran(rlim_t mark, int32_t root, uint64_t since, std::vector<HeldMember> &held) {
    const bool ended_before = all_ended(held);
    const size_t known = held.size();
    hold_lineage(mark, root, since, held);
    return ended_before && held.size() == known;
}

// Waits until every process of `held` has ended, or `deadline`.
void wait_all_ended(const std::vector<HeldMember> &held,
                    std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> watched;
    for (const HeldMember &h : held)
        watched.push_back(pollfd{h.fd.get(), POLLIN, 0});
    while (!watched.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int n = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return;
        std::erase_if(watched, [](const pollfd &p) { return p.revents != 0; });
    }
}

// Waits until a process of `held` not yet ended ends, or `deadline`.
void wait_one_ended(const std::vector<HeldMember> &held,
                    std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> watched;
    for (const HeldMember &h : held)
        if (!has_ended(h.fd)) watched.push_back(pollfd{h.fd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (watched.empty() || left.count() <= 0) return;
    (void)::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
}

// What is known of `pid`, read while its descriptor holds it.
Leftover describe_leftover(int32_t pid) {
    Leftover l;
    l.pid = pid;
    if (auto st = platform::proc::read_stat(pid)) {
        l.ppid = st->ppid;
        l.pgrp = st->pgrp;
    }
    // Read first: it waits out an exec under way, whose new arguments are
    // in place before its environment.
    const auto environment = read_environment(pid);
    if (auto args = read_file("/proc/" + std::to_string(pid) + "/cmdline")) {
        while (!args->empty() && args->back() == '\0')
            args->pop_back();
        std::replace(args->begin(), args->end(), '\0', ' ');
        l.command = std::move(*args);
    }
    if (environment) {
        constexpr std::string_view kMark = "VD_AGENT_MARK=";
        for (size_t at = 0; at < environment->size();) {
            size_t end = environment->find('\0', at);
            if (end == std::string::npos) end = environment->size();
            if (std::string_view(*environment).substr(at, end - at).starts_with(kMark))
                l.mark = environment->substr(at, end - at);
            at = end + 1;
        }
    }
    return l;
}

} // namespace

std::vector<Leftover> end_lineage(int32_t root, uint64_t root_start,
                                  std::chrono::milliseconds grace) {
    const rlim_t mark = kLineageBase + static_cast<rlim_t>(root);
    std::vector<HeldMember> held;
    // Those that end within the grace are let go, and so is what they
    // start meanwhile (the job a shell leaves as it ends) if it ends within
    // the rest of the grace: the lineage is listed again as each end comes,
    // and every tenth of a second.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (none_ran(mark, root, root_start, held)) return {};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (!all_ended(held))
            wait_one_ended(held, std::min(deadline, now + std::chrono::milliseconds(100)));
    }

    std::vector<Leftover> out;
    // Those left may start others until they are killed: the lineage is
    // listed again once what was killed has ended, until a listing finds
    // nothing more.
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds && !none_ran(mark, root, root_start, held); ++round) {
        for (HeldMember &h : held) {
            if (h.killed || has_ended(h.fd)) continue;
            out.push_back(describe_leftover(h.pid));
            (void)platform::pidfd::send_signal(h.fd.get(), SIGKILL);
            h.killed = true;
        }
        wait_all_ended(held, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }
    return out;
}

std::vector<int32_t> running_lineage(int32_t root, uint64_t root_start) {
    std::vector<HeldMember> held;
    hold_lineage(kLineageBase + static_cast<rlim_t>(root), root, root_start, held);
    std::vector<int32_t> out;
    for (const HeldMember &h : held)
        if (!has_ended(h.fd)) out.push_back(h.pid);
    return out;
}

std::vector<Leftover> end_lineage_leftovers(std::chrono::milliseconds grace) {
    const int32_t self = ::getpid();
    if (own_lineage() != kLineageBase + static_cast<rlim_t>(self) || !own_numbers()) return {};
    const auto st = platform::proc::read_stat(self);
    if (!st) return {};
    return end_lineage(self, st->start_ticks, grace);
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
