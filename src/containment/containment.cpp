#include "containment/containment.h"

#include "base/diag.h"
#include "base/panic.h"
#include "base/thread.h"
#include "containment/host_scope.h"
#include "containment/process_list.h"
#include "platform/proc.h"
#include "platform/signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace containment {

namespace {
// Constant-initialized, so that it is there before any initializer of
// another static runs, and never destroyed.
union OwnedAgentStorage {
    constexpr OwnedAgentStorage() : record() {}
    ~OwnedAgentStorage() {}
    OwnedAgentRecord record;
};
constinit OwnedAgentStorage g_owned_agent;
} // namespace

constinit OwnedAgentRecord &OWNED_AGENT = g_owned_agent.record;
std::atomic<int32_t> FATAL_SIGNAL_GROUP{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFatalRecordWait{50};
// Faults of this process. The first five are always handled (ignoring one
// does not stop a fault from ending the process); SIGTRAP and SIGSYS, a
// stray trap or a system call refused by a filter, only unless whoever
// started the daemon ignored them.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
constexpr size_t kAlwaysFatal = 5;

// The write end of the stop thread's pipe; -1 until the stop is armed.
std::atomic<int> g_signal_stop_fd{-1};
// The ending signal that began the stop; 0 while none has.
std::atomic<int> g_signal_stop_sig{0};
static_assert(std::atomic<int>::is_always_lock_free, "used inside signal handlers");

// Bounded, as every diagnostic line: see base/diag.h.
void write_stderr(const std::string &line) { diag::line(line); }

std::string unsigned_text(int32_t pid) { return std::to_string(static_cast<uint32_t>(pid)); }

bool refuse(int32_t pid, std::string_view what) {
    if (pid >= 2) return false;
    write_stderr("dorvane: refusing to " + std::string(what) + " pid " + unsigned_text(pid) + "\n");
    return true;
}

} // namespace

// ---- Start identities -------------------------------------------------

error::Result<std::string> start_identity_from_seconds(int64_t start_seconds) {
    static constexpr const char *kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(start_seconds);
    struct tm tm {};
    errno = 0;
    if (::gmtime_r(&t, &tm) == nullptr)
        return error::Error::from_errno(errno != 0 ? errno : EOVERFLOW);
    if (tm.tm_wday < 0 || tm.tm_wday > 6) return error::invalid_data("invalid start weekday");
    if (tm.tm_mon < 0 || tm.tm_mon > 11) return error::invalid_data("invalid start month");
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
        tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
        return error::invalid_data("invalid process start components");
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%.*s%s %s %d %02d:%02d:%02d %d",
                          static_cast<int>(kIdentityPrefix.size()), kIdentityPrefix.data(),
                          kWeekdays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                          tm.tm_min, tm.tm_sec, static_cast<int32_t>(tm.tm_year + 1900));
    return std::string(buf, static_cast<size_t>(n));
}

error::Result<std::string> process_start_identity_pid(uint32_t pid) {
    // Pid numbers above the signed range name no process; /proc would be
    // asked about a negative number otherwise.
    if (pid > static_cast<uint32_t>(INT32_MAX)) return error::Error::from_errno(ESRCH);
    auto secs = platform::proc::start_time_seconds(static_cast<pid_t>(pid));
    if (!secs) return secs.error();
    return start_identity_from_seconds(*secs);
}

// ---- Tree signalling --------------------------------------------------

GroupMembers::GroupMembers(int32_t pgid) : pgid_(pgid), look_(pgid) {}

bool GroupMembers::running() {
    if (::kill(-pgid_, 0) == -1 && errno == ESRCH) return false;
    // A member that starts a child and ends while the table is read, the
    // child listed under a number the read had already passed or born after
    // the listing, is found by the look's own listings again.
    auto running = look_.running();
    return !running || *running;
}

bool group_has_running_member(int32_t pgid) { return GroupMembers(pgid).running(); }

namespace {

// After TERM: probes the group every kProbeInterval until it is gone or
// `ours()` says the number may no longer be signalled, and calls `kill()`
// for a group still there at the grace deadline.
template <class Kill, class Ours> void await_group_or_kill(int32_t pid, Kill kill, Ours ours) {
    const auto deadline = Clock::now() + kKillGrace;
    GroupMembers members(pid);
    for (;;) {
        const bool before = Clock::now() < deadline;
        const bool alive = members.running();
        if (!before) {
            if (alive) kill();
            return;
        }
        if (!alive || !ours()) return;
        std::this_thread::sleep_for(kProbeInterval);
    }
}

} // namespace

void kill_tree(int32_t pid) {
    if (refuse(pid, "kill")) return;
    ::kill(-pid, SIGTERM);
    await_group_or_kill(
        pid, [pid] { ::kill(-pid, SIGKILL); }, [] { return true; });
}

void kill_tree_after_collection(int32_t pid) {
    if (refuse(pid, "kill")) return;
    // The leader was reaped by the caller, so its number is free unless
    // something new took it; EPERM also proves an occupant.
    if (::kill(pid, 0) == -1 && errno == ESRCH) {
        kill_tree(pid);
        return;
    }
    write_stderr("dorvane: not reaping the tree at pid " + unsigned_text(pid) +
                 "; the number is in use again\n");
}

bool signal_group_until_collected(int32_t pid, int sig, CollectedFlag &flag) {
    if (refuse(pid, sig == SIGHUP ? "hang up" : "kill")) return false;
    std::scoped_lock lock(flag.mutex_);
    if (flag.collected_) return false;
    ::kill(-pid, sig);
    return true;
}

void kill_tree_until_collected(int32_t pid, CollectedFlag &flag) {
    if (refuse(pid, "kill")) return;
    {
        std::scoped_lock lock(flag.mutex_);
        if (flag.collected_) return;
        ::kill(-pid, SIGTERM);
    }
    await_group_or_kill(
        pid,
        [&] {
            std::scoped_lock lock(flag.mutex_);
            if (!flag.collected_) ::kill(-pid, SIGKILL);
        },
        [&] {
            std::scoped_lock lock(flag.mutex_);
            return !flag.collected_;
        });
}

void hangup_until_collected(int32_t pid, CollectedFlag &flag) {
    if (refuse(pid, "hang up")) return;
    {
        // The scan and the signals happen under the flag so that the reaper
        // cannot collect the leader (freeing its number) in between.
        std::scoped_lock lock(flag.mutex_);
        if (flag.collected_) return;
        std::vector<process_list::ProcessRow> table = process_list::table_best_effort();
        const uint32_t seed = static_cast<uint32_t>(pid);
        std::vector<process_list::ProcessRow> reached =
            process_list::reach(table, std::span<const uint32_t>(&seed, 1));
        ::kill(-pid, SIGHUP);
        for (const auto &row : reached) {
            if (row.pid == seed || row.pgid == seed) continue;
            if (row.pid > 1 && row.pid <= static_cast<uint32_t>(INT32_MAX))
                ::kill(static_cast<pid_t>(row.pid), SIGHUP);
        }
    }
    const auto deadline = Clock::now() + kHangupGrace;
    GroupMembers members(pid);
    for (;;) {
        if (Clock::now() >= deadline || !members.running()) return;
        {
            std::scoped_lock lock(flag.mutex_);
            if (flag.collected_) return;
        }
        std::this_thread::sleep_for(kProbeInterval);
    }
}

void kill_tree_immediately(int32_t pid) {
    if (refuse(pid, "kill")) return;
    ::kill(-pid, SIGKILL);
}

// ---- Owned agent and fatal paths ---------------------------------------

void set_fatal_signal_group(int32_t pid) {
    FATAL_SIGNAL_GROUP.store(pid >= 2 ? pid : 0, std::memory_order_release);
}

namespace {

// Fatal kills under way: each has read the group (or the owned agent) and
// may not have signalled it yet. A reaper that cleared them waits for none
// to be left before it frees the number by collecting the exit.
std::atomic<int> g_fatal_kills_in_flight{0};
static_assert(std::atomic<int>::is_always_lock_free, "used inside signal handlers");

struct FatalKillInFlight {
    FatalKillInFlight() noexcept { g_fatal_kills_in_flight.fetch_add(1); }
    ~FatalKillInFlight() { g_fatal_kills_in_flight.fetch_sub(1); }
    FatalKillInFlight(const FatalKillInFlight &) = delete;
    FatalKillInFlight &operator=(const FatalKillInFlight &) = delete;
};

// Both sides are sequentially consistent: a kill that counted itself in
// before the reaper looked is waited for, and one that did so after reads
// the cleared group or record.
void wait_for_fatal_kills() {
    while (g_fatal_kills_in_flight.load() != 0)
        std::this_thread::yield();
}

void clear_fatal_signal_group_no_wait(int32_t pid) {
    if (pid < 0) return;
    int32_t expected = pid;
    FATAL_SIGNAL_GROUP.compare_exchange_strong(expected, 0);
}

} // namespace

void clear_fatal_signal_group(int32_t pid) {
    clear_fatal_signal_group_no_wait(pid);
    wait_for_fatal_kills();
}

void kill_fatal_signal_group_immediately() noexcept {
    // Only async-signal-safe work: atomics and kill.
    FatalKillInFlight counted;
    const int32_t group = FATAL_SIGNAL_GROUP.load();
    if (group > 1) ::kill(-group, SIGKILL);
}

void register_owned_agent(int32_t pid, std::string_view identity) {
    std::scoped_lock lock(OWNED_AGENT.mutex);
    OWNED_AGENT.agent.emplace(pid, std::string(identity));
}

void clear_owned_agent(int32_t pid) {
    {
        std::scoped_lock lock(OWNED_AGENT.mutex);
        if (OWNED_AGENT.agent && OWNED_AGENT.agent->first == pid) OWNED_AGENT.agent.reset();
        // Only the group of this very agent is cleared: a newer agent's
        // group stays armed.
        clear_fatal_signal_group_no_wait(pid);
    }
    // Not under the record's mutex: a fatal kill under way may be trying it.
    wait_for_fatal_kills();
}

void kill_owned_agent_immediately() {
    // Counted in for the whole look at the record: the agent is not
    // collected, and its number not freed, before its identity has been
    // compared and its group signalled.
    FatalKillInFlight counted;
    kill_fatal_signal_group_immediately();
    const auto deadline = Clock::now() + kFatalRecordWait;
    std::unique_lock lock(OWNED_AGENT.mutex, std::defer_lock);
    while (!lock.try_lock()) {
        if (Clock::now() >= deadline) {
            write_stderr("dorvane: owned agent registry was busy; not killing the agent\n");
            return;
        }
        std::this_thread::yield();
    }
    auto agent = OWNED_AGENT.agent;
    lock.unlock();
    if (!agent) return;
    const int32_t pid = agent->first;
    if (pid < 2) return;
    auto current = process_start_identity_pid(static_cast<uint32_t>(pid));
    if (!current) {
        write_stderr("dorvane: not killing pid " + unsigned_text(pid) +
                     "; its identity is unreadable: " + current.error().text() + "\n");
        return;
    }
    if (*current != agent->second) {
        write_stderr("dorvane: not killing pid " + unsigned_text(pid) +
                     "; it is no longer the owned agent\n");
        return;
    }
    kill_tree_immediately(pid);
}

namespace {
void fatal_panic_hook(std::string_view) {
    kill_owned_agent_immediately();
    host_scope::stop_registered_no_block();
}
} // namespace

void install_fatal_panic_hook() { panic::set_hook(&fatal_panic_hook); }

size_t format_fatal_signal_line(int sig, char (&out)[26]) noexcept {
    static constexpr char kText[] = "dorvane: fatal signal ";
    size_t n = 0;
    for (size_t i = 0; i + 1 < sizeof kText; ++i)
        out[n++] = kText[i];
    int v = sig < 0 ? 0 : (sig > 999 ? 999 : sig);
    out[n++] = static_cast<char>('0' + v / 100);
    out[n++] = static_cast<char>('0' + v / 10 % 10);
    out[n++] = static_cast<char>('0' + v % 10);
    out[n++] = '\n';
    return n;
}

namespace {
std::atomic<bool> g_fatal_exit_begun{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set inside signal handlers");
} // namespace

bool fatal_exit_begun() noexcept { return g_fatal_exit_begun.load(); }

void exit_unless_fatal(int status) noexcept {
    // The handler ends the process within its line's budget.
    while (fatal_exit_begun())
        ::pause();
    std::_Exit(status);
}

void on_fatal_signal(int sig) noexcept {
    // Only async-signal-safe work: atomics, kill, write, _exit.
    g_fatal_exit_begun.store(true);
    kill_fatal_signal_group_immediately();
    char line[26];
    size_t n = format_fatal_signal_line(sig, line);
    platform::signals::write_raw_within(2, line, n, static_cast<int>(kFatalLineBudget.count()));
    ::_exit(128 + sig);
}

namespace {
void report_unhandled(int sig, const error::Error &err) {
    write_stderr("dorvane: could not handle signal " + std::to_string(sig) + ": " + err.text() +
                 "\n");
}
} // namespace

void unblock_handled_signals() {
    platform::signals::unblock(kFatalSignals);
    platform::signals::unblock(platform::signals::ending_signals());
    const int file_size[] = {SIGXFSZ};
    platform::signals::unblock(file_size);
}

void install_fatal_signal_handlers() {
    if (auto st = platform::signals::ensure_alternate_stack(); !st)
        write_stderr("dorvane: could not set up the alternate signal stack: " + st.error().text() +
                     "\n");
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        const int sig = kFatalSignals[i];
        if (i >= kAlwaysFatal && platform::signals::is_ignored(sig)) continue;
        auto st = platform::signals::install_fatal_handler(
            sig, [](int s) { on_fatal_signal(s); }, kFatalSignals,
            static_cast<int>(std::size(kFatalSignals)));
        if (!st) report_unhandled(sig, st.error());
    }
}

// ---- Ending signals -----------------------------------------------------

void on_ending_signal(int sig) noexcept {
    // Only async-signal-safe work: atomics and one write, or the crash path.
    const int saved_errno = errno;
    const int fd = g_signal_stop_fd.load(std::memory_order_acquire);
    int none = 0;
    if (fd >= 0 && g_signal_stop_sig.compare_exchange_strong(none, sig)) {
        const auto byte = static_cast<unsigned char>(sig);
        if (::write(fd, &byte, 1) == 1) {
            // The interrupted thread may be about to read errno.
            errno = saved_errno;
            return;
        }
    }
    on_fatal_signal(sig);
}

void install_ending_signal_handlers() {
    const std::span<const int> ending = platform::signals::ending_signals();
    for (int sig : ending) {
        if (platform::signals::is_ignored(sig)) continue;
        // Every ending signal is held off while the handler runs, so a
        // second one always finds the first one's hand-over complete.
        auto st = platform::signals::install_returning_handler(
            sig, [](int s) { on_ending_signal(s); }, ending);
        if (!st) report_unhandled(sig, st.error());
    }
    if (!platform::signals::is_ignored(SIGXFSZ)) {
        auto st = platform::signals::install_returning_handler(SIGXFSZ, [](int) {}, {});
        if (!st) report_unhandled(SIGXFSZ, st.error());
    }
}

namespace {
// The body of "dorvane-signal-stop".
void wait_for_ending_signal(const platform::fs::Fd &read, const std::function<void(int)> &stop) {
    auto sig = platform::signals::read_signal_byte(read.get());
    if (!sig) {
        // Nobody would act on a later byte: signals take the crash path
        // from now on, and one already handed over takes it here.
        g_signal_stop_fd.store(-1, std::memory_order_release);
        if (const int taken = g_signal_stop_sig.load(); taken != 0) on_fatal_signal(taken);
        write_stderr("dorvane: waiting for signals failed: " + sig.error().text() + "\n");
        return;
    }
    stop(*sig);
    exit_unless_fatal(128 + *sig);
}
} // namespace

error::Status arm_signal_stop(std::function<void(int)> stop) {
    auto pipe = platform::signals::open_signal_pipe();
    if (!pipe) return pipe.error();
    auto started = thread::spawn(std::string(kSignalStopThreadName),
                                 [read = std::move(pipe->read), stop = std::move(stop)] {
                                     wait_for_ending_signal(read, stop);
                                 });
    if (!started) return started.error();
    started->detach();
    // The write end stays open for the life of the process; the handler
    // hands signals over from now on.
    g_signal_stop_fd.store(pipe->write.release(), std::memory_order_release);
    return {};
}

// ---- Starting an agent as the leader of its own group ------------------

int bind_child() noexcept {
    if (::setpgid(0, 0) == -1) return errno;
    return 0;
}

error::Status bind_child(posix_spawnattr_t &attr) {
    short flags = 0;
    if (int e = posix_spawnattr_getflags(&attr, &flags); e != 0) return error::Error::from_errno(e);
    if (int e = posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
        e != 0)
        return error::Error::from_errno(e);
    if (int e = posix_spawnattr_setpgroup(&attr, 0); e != 0) return error::Error::from_errno(e);
    return {};
}

} // namespace containment
