/*
 * Stops the systemd scope units of a registered agent by running systemctl through a control
 * command, here or on another machine. Two ways lead through it. The blocking stop runs a stop
 * command, then lists the units again and again until none is left running or its time budget
 * ends. The no-block stop copies the scope out of the shared registry, starts one command and does
 * not wait for its effect. Both build their arguments and environment in the same helpers and
 * start children through the same spawn function, so the null-device, signal and token rules hold
 * for both.
 */
#include "containment/host_scope.h"

#include "base/diag.h"
#include "base/panic.h"
#include "base/thread.h"
#include "containment/process_list.h"
#include "platform/signals.h"

#include <boost/system/result.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace host_scope {

// In this code the mutex is taken by register_scope and by registered, and neither keeps it while
// a control command runs.
Registry REGISTERED;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRegistryWait{50};
// Also the least time run() grants the reader to hand over its output once the command has exited.
constexpr std::chrono::milliseconds kPollInterval{10};
// Pauses between listings double from this value up to the next constant: 20, 40, 80, 160, then
// 200 ms.
constexpr std::chrono::milliseconds kFirstListingDelay{20};
constexpr std::chrono::milliseconds kMaxListingDelay{200};
constexpr std::string_view kTokenVariable = "VELMAR_DORVANE_TOKEN";
constexpr const char *kReadThreadName = "dorvane-host-scope-read";
constexpr const char *kStopThreadName = "dorvane-host-scope-stop";

// Bounded, as every diagnostic line: see base/diag.h.
void write_stderr(const std::string &line) { diag::line(line); }

// The second entry is a glob that systemctl expands itself. For the base "a" the two are "a.scope"
// and "a-*.scope"; examine_listing matches names by the same two shapes, so the two functions must
// change together.
std::vector<std::string> unit_patterns(const HostScope &scope) {
    return {scope.base + ".scope", scope.base + "-*.scope"};
}

// Puts the unit patterns last. The callers end their words with "--", so a unit name that starts
// with a dash is not read as an option.
std::vector<std::string> with_prefix(std::initializer_list<const char *> words,
                                     const HostScope &scope) {
    std::vector<std::string> out(words.begin(), words.end());
    for (auto &unit : unit_patterns(scope))
        out.push_back(std::move(unit));
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on runs of whitespace and yields no empty fields. The views point into `line`, so the
// text behind it must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        // After trailing blanks `start` equals `i` at the end of the line; without this test an
        // empty field would be added there.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// posix_spawn pieces released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Record which init calls succeeded, because destroying an object that was never initialised
    // is undefined.
    bool actions_ok = false, attr_ok = false;
    SpawnSetup() {
        actions_ok = posix_spawn_file_actions_init(&actions) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// Starts `cmd` with stdin and stderr on the null device and stdout on
// `stdout_fd` (or the null device when -1).
error::Result<pid_t> start(const Command &cmd, int stdout_fd, bool own_group) {
    // The first failing step leaves its code in `e`, and each later step is skipped once `e` is
    // set, so one check before the spawn covers them all.
    SpawnSetup s;
    if (!s.actions_ok || !s.attr_ok) return error::Error::from_errno(ENOMEM);
    int e = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 gives the child a copy on descriptor 1 without the close-on-exec flag, while the pipe's
    // own descriptors from run() close at exec. Descriptor 1 is then the child's only hold on the
    // pipe.
    if (e == 0)
        e = stdout_fd >= 0
                ? posix_spawn_file_actions_adddup2(&s.actions, stdout_fd, 1)
                : posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_addchdir_np(&s.actions, "/");
    if (e == 0 && own_group) {
        e = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid.
        if (e == 0) e = posix_spawnattr_setpgroup(&s.attr, 0);
    }
    // Every signal as the daemon found it, not as it keeps it for itself.
    if (e == 0) e = platform::signals::restore_own_ignored(s.attr);
    if (e != 0) return error::Error::from_errno(e);

    // These arrays only borrow the strings in `cmd`, which stay alive until posix_spawnp returns.
    // Both need the closing null pointer.
    std::vector<char *> argv, envp;
    for (const auto &a : cmd.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &v : cmd.env)
        envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // A program name without a slash is searched for in PATH.
    e = posix_spawnp(&pid, cmd.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (e != 0) return error::Error::from_errno(e, "cannot start " + cmd.program);
    return pid;
}

// Kills and reaps a child of ours that has not been collected yet, so its
// pid cannot have been reused.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    // A signal arriving here can interrupt waitpid; stopping at that point would leave the child
    // as a zombie.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// One message from the reader thread: the whole output or a read error.
struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    // Empty until the reader is done, so has_value() is the condition to wait on, which also
    // covers a message posted before the wait began.
    std::optional<error::Result<std::string>> message;
};

} // namespace

std::optional<std::string_view> spawn_refusal(const std::optional<HostScope> &scope) {
    if (scope) return kRefusalText;
    return std::nullopt;
}

void register_scope(std::optional<HostScope> scope) {
    std::scoped_lock lock(REGISTERED.mutex);
    REGISTERED.scope = std::move(scope);
}

std::optional<HostScope> registered() {
    const auto deadline = Clock::now() + kRegistryWait;
    // Built unlocked, so the loop below can use try_lock and give up. A plain lock could hang a
    // dying process whose other thread holds the mutex.
    std::unique_lock lock(REGISTERED.mutex, std::defer_lock);
    while (!lock.try_lock()) {
        if (Clock::now() >= deadline) {
            write_stderr("dorvane: host scope registry was busy; not stopping the host scope\n");
            return std::nullopt;
        }
        std::this_thread::yield();
    }
    // The copy is made while `lock` is still held, as it is released only after the return value
    // is built.
    return REGISTERED.scope;
}

// Boost.System finds this function by argument lookup when value() is called on a failed result.
// It must not return.
void throw_exception_from_error(const StopError &e, const boost::source_location &) {
    panic::panic("unwrapped a failed host scope stop: " + e.text());
}

std::string StopError::text() const {
    if (kind == Kind::ControlFailed) return "the host control command failed: " + control.text();
    return "not proven stopped: " + reason;
}

std::vector<std::string> stop_args(const HostScope &scope, bool no_block) {
    // With --no-block systemctl only queues the stop job; without it the command waits for the job
    // to finish.
    if (no_block) return with_prefix({"systemctl", "--user", "--no-block", "stop", "--"}, scope);
    return with_prefix({"systemctl", "--user", "stop", "--"}, scope);
}

std::vector<std::string> list_args(const HostScope &scope) {
    return with_prefix(
        {"systemctl", "--user", "list-units", "--all", "--plain", "--no-legend", "--full", "--"},
        scope);
}

error::Result<Command> control_command(const std::vector<std::string> &control,
                                       const std::vector<std::string> &args) {
    if (control.empty()) return error::invalid_input("empty host control");
    Command cmd;
    cmd.program = control[0];
    // `control` already begins with the program name, so it serves as argv[0] and the prefix in
    // one.
    cmd.argv = control;
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The client token never leaves the daemon.
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // The '=' check limits the match to the exact name: "VELMAR_DORVANE_TOKEN=x" is dropped,
        // but "VELMAR_DORVANE_TOKENS=x" is kept. The size test comes first so that the index stays
        // inside the entry.
        if (entry.size() > kTokenVariable.size() && entry.starts_with(kTokenVariable) &&
            entry[kTokenVariable.size()] == '=')
            continue;
        cmd.env.emplace_back(entry);
    }
    return cmd;
}

error::Result<std::optional<Output>> run(const std::vector<std::string> &control,
                                         const std::vector<std::string> &args,
                                         Clock::time_point deadline) {
    auto cmd = control_command(control, args);
    if (!cmd) return cmd.error();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return error::Error::last_os_error();
    // Our copy of the write end is closed right after this, whether or not the start worked. While
    // it stayed open, the reader would never see the end of the output.
    auto pid = start(*cmd, fds[1], false);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return pid.error();
    }

    // Shared ownership, because run() may return at its deadline while the detached reader still
    // has to post its message.
    auto channel = std::make_shared<Channel>();
    const int read_fd = fds[0];
    // Reading starts before the wait for exit. A command that writes more than the pipe holds
    // would otherwise block and never exit. From here the thread owns read_fd and closes it.
    auto reader = thread::spawn(kReadThreadName, [channel, read_fd] {
        std::string text;
        char buf[4096];
        std::optional<error::Error> failure;
        for (;;) {
            ssize_t n = ::read(read_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = error::Error::last_os_error();
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(read_fd);
        std::scoped_lock lock(channel->mutex);
        if (failure)
            channel->message.emplace(*failure);
        else
            channel->message.emplace(std::move(text));
        channel->cv.notify_all();
    });
    // No thread took over the descriptor or the child, so both are released here.
    if (!reader) {
        ::close(read_fd);
        kill_and_reap(*pid);
        return reader.error();
    }
    // The reader ends by itself when the output ends; a descendant of the
    // command that keeps the pipe open only keeps that thread waiting.
    reader->detach();

    int status = 0;
    for (;;) {
        // Polled without blocking so that the deadline is noticed between checks, at most about
        // one poll interval late.
        pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            // ECHILD: someone else collected it, so the number may already
            // name another process; it must not be signalled.
            if (e != ECHILD) kill_and_reap(*pid);
            return error::Error::from_errno(e);
        }
        if (r == 0) {
            if (Clock::now() < deadline) {
                std::this_thread::sleep_for(kPollInterval);
                continue;
            }
            kill_and_reap(*pid);
            return std::optional<Output>{};
        }
        break;
    }
    // The command may exit just before the deadline with its output still on the way. With 3 ms
    // left the wait is 10 ms, and past the deadline it is 10 ms too.
    auto left = std::max<Clock::duration>(deadline - Clock::now(), kPollInterval);
    std::unique_lock lock(channel->mutex);
    if (!channel->cv.wait_for(lock, left, [&] { return channel->message.has_value(); }))
        return std::optional<Output>{};
    // A read error is reported like missing output: the command ran, but its answer is unknown.
    if (!*channel->message) return std::optional<Output>{};
    Output out;
    process_list::append_utf8_lossy(out.stdout_text, **channel->message);
    // A raw status of 0 means a normal exit with code 0; death by signal gives a non-zero value.
    out.success = status == 0;
    return std::optional<Output>{std::move(out)};
}

ListingVerdict examine_listing(std::string_view base, std::string_view listing) {
    const std::string exact = std::string(base) + ".scope";
    const std::string prefix = std::string(base) + "-";
    // Keeps only the first running unit. The scan goes on, because an unreadable line further down
    // outranks it.
    std::optional<std::string> running;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        std::string_view line =
            listing.substr(pos, end == std::string_view::npos ? listing.npos : end - pos);
        pos = end == std::string_view::npos ? listing.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = fields_of(line);
        if (fields.empty()) continue;
        size_t unit = fields.size();
        // The unit name is searched for rather than taken from the first column, as a status mark
        // may stand before it. If none matches, `unit` stays at fields.size() and the line counts
        // as unreadable.
        for (size_t i = 0; i < fields.size(); ++i) {
            std::string_view f = fields[i];
            if (f == exact ||
                (f.starts_with(prefix) && f.ends_with(".scope") && f.size() >= base.size() + 7)) {
                unit = i;
                break;
            }
        }
        if (unit + 2 >= fields.size())
            return {ListingVerdict::Kind::Unreadable, "unreadable listing line " + quoted(line)};
        // The columns are unit, load, active, sub. In "a-1.scope loaded failed failed" the unit is
        // field 0 and field 2 is "failed", so the line counts as stopped.
        std::string_view active = fields[unit + 2];
        // Other states, "deactivating" among them, count as running.
        if (active == "failed" || active == "inactive") continue;
        if (!running) running = std::string(fields[unit]);
    }
    if (running) return {ListingVerdict::Kind::StillRunning, *running};
    // An empty listing ends here too: no matching unit is loaded, so nothing is left to stop.
    return {ListingVerdict::Kind::AllStopped, {}};
}

boost::system::result<void, StopError> stop_blocking(const HostScope &scope,
                                                     std::chrono::milliseconds budget) {
    // One deadline for all commands and pauses, so a slow stop leaves less time for the listings.
    const auto deadline = Clock::now() + budget;
    auto control_failed = [](error::Error e) {
        return StopError{StopError::Kind::ControlFailed, std::move(e), {}};
    };
    // Only a failure to run the command ends the attempt. A non-zero exit or a timeout is passed
    // over, since the listing decides.
    if (auto r = run(scope.control, stop_args(scope, false), deadline); !r)
        return control_failed(r.error());
    std::chrono::milliseconds delay = kFirstListingDelay;
    std::string reason;
    for (;;) {
        auto listing = run(scope.control, list_args(scope), deadline);
        if (!listing) return control_failed(listing.error());
        if (!*listing) {
            // A listing cut short by the end of the budget says nothing new
            // about the units: the host's last real answer stays the reason.
            if (reason.empty() || Clock::now() < deadline)
                reason = "the host did not answer in time";
        } else if (!(*listing)->success) {
            reason = "the unit listing failed";
        } else {
            ListingVerdict v = examine_listing(scope.base, (*listing)->stdout_text);
            if (v.kind == ListingVerdict::Kind::AllStopped) return {};
            if (v.kind == ListingVerdict::Kind::Unreadable) {
                reason = std::move(v.detail);
            } else {
                // Asks again, since a unit may have started after the earlier stop. Past the
                // deadline a new command would only be killed.
                if (Clock::now() < deadline) {
                    if (auto r = run(scope.control, stop_args(scope, false), deadline); !r)
                        return control_failed(r.error());
                }
                reason = v.detail + " is still running";
            }
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return StopError{StopError::Kind::NotProvenStopped, {}, std::move(reason)};
        // The pause is cut to the time left, so one more listing is tried right at the deadline
        // before giving up.
        std::this_thread::sleep_for(std::min<Clock::duration>(delay, deadline - now));
        delay = std::min(delay * 2, kMaxListingDelay);
    }
}

void stop_abandoned(const std::optional<HostScope> &scope, std::string_view label) {
    if (!scope) return;
    // Failure is only logged; the caller gets no result.
    auto r = stop_blocking(*scope, kStopBudget);
    if (!r)
        write_stderr("dorvane: the host scope of " + std::string(label) +
                     " was not stopped: " + r.error().text() + "\n");
}

error::Result<pid_t> start_no_block(const HostScope &scope) {
    auto cmd = control_command(scope.control, stop_args(scope, true));
    if (!cmd) return cmd.error();
    // Its own group: a kill of the daemon's or the agent's group must not
    // take the stop request down with it.
    return start(*cmd, -1, true);
}

void stop_registered_no_block() {
    auto scope = registered();
    if (!scope) return;
    // The pid is not waited for, which suits a process about to end.
    auto pid = start_no_block(*scope);
    if (!pid)
        write_stderr("dorvane: could not ask the host to stop the agent's scope: " +
                     pid.error().text() + "\n");
}

void stop_registered_no_block_and_collect() {
    auto scope = registered();
    if (!scope) return;
    auto pid = start_no_block(*scope);
    if (!pid) {
        write_stderr("dorvane: could not ask the host to stop the agent's scope: " +
                     pid.error().text() + "\n");
        return;
    }
    const pid_t child = *pid;
    auto t = thread::spawn(kStopThreadName, [child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    });
    // The stop request is already running at this point; only its collection is lost.
    if (!t) {
        write_stderr("dorvane: could not start a thread to collect the host scope stop: " +
                     t.error().text() + "\n");
        return;
    }
    t->detach();
}

std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Needed where char is signed: bytes from 0x80 up would be negative and pass the
        // control-character test below.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u{";
                if (c >= 0x10) out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
                out += "}";
            } else {
                out.push_back(ch);
            }
        }
    }
    out += "\"";
    return out;
}

} // namespace host_scope
