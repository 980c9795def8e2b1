// The lines of the daemon's ends on a standard error that has stalled (a
// pipe nobody drains, a terminal whose reader stopped with a few bytes of
// room): nothing there comes before the kill of a stop without a reply, a
// signal's or the detached lifetime's; the line such a stop begins with,
// begun before the kill, is finished after it where it stopped once the
// reader comes back, and appears once; and a fatal signal that comes while
// a line waits for the rest of its room writes its own on a row of its own.

#include "containment/containment.h"
#include "pty_test_util.h"
#include "server/lifetime.h"
#include "support/process_group.h"
#include "support/terminal_room.h"
#include "support/threads.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace stop_line_test {

namespace {

using namespace pty_test;
using test_support::describe;
using test_support::group_members;
using test_support::wait_until;
using Clock = std::chrono::steady_clock;

// A shell that leaves a second member in its group and becomes a sleep;
// both ignore SIGHUP, so that only the stop ends them.
const std::vector<std::string> kAgent = {"/bin/sh", "-c",
                                         "trap '' HUP; sleep 1000 & exec sleep 1000"};

// The last bytes of `text`, for a failure message.
std::string tail_of(const std::string &text) {
    return text.substr(text.size() - std::min<size_t>(160, text.size()));
}

size_t count_of(const std::string &text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The daemon's standard error, with the test as its only reader: a pipe,
// or a pseudo-terminal with a terminal's default output processing ("\n"
// made "\r\n", which needs two bytes of room).
class StderrEnd {
  public:
    explicit StderrEnd(bool terminal) : terminal_(terminal) {
        int fds[2] = {-1, -1};
        if (terminal) {
            EXPECT_EQ(::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr), 0);
            for (int fd : fds)
                EXPECT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
        } else {
            EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        }
        reader_ = fds[0];
        writer_ = fds[1];
    }
    ~StderrEnd() {
        // A terminal's last close waits (up to 30 s) for the output its
        // reader never took.
        if (terminal_) ::tcflush(writer_, TCOFLUSH);
        ::close(writer_);
        ::close(reader_);
    }
    StderrEnd(const StderrEnd &) = delete;
    StderrEnd &operator=(const StderrEnd &) = delete;

    int writer() const { return writer_; }

    // The reader stalls: a pipe is left without room for a byte, a
    // terminal with room for 20.
    void stall() const {
        if (terminal_) {
            ASSERT_EQ(test_support::leave_room(reader_, writer_, 20), "");
            return;
        }
        const int fd = ::open(("/proc/self/fd/" + std::to_string(writer_)).c_str(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string filler(4096, 'f');
        for (size_t piece = filler.size(); piece > 0;)
            if (::write(fd, filler.data(), piece) < 0) piece /= 2;
        ::close(fd);
    }

    // The reader comes back: reads what arrives until `done` holds for all
    // of it (30 s at most). A terminal's "\r" before each "\n" is left out.
    template <class Done> std::string read_until(Done done) const {
        std::string seen;
        const auto give_up = Clock::now() + 30s;
        char buf[65536];
        while (!done(seen) && Clock::now() < give_up) {
            pollfd p{reader_, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1) continue;
            const ssize_t n = ::read(reader_, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
            std::erase(seen, '\r');
        }
        return seen;
    }

  private:
    bool terminal_;
    int reader_ = -1;
    int writer_ = -1;
};

std::unique_ptr<Daemon> start_daemon(const StderrEnd &err, std::vector<std::string> args = {}) {
    DaemonOptions options;
    options.stderr_fd = err.writer();
    options.extra_args = std::move(args);
    options.extra_args.push_back("--no-mcp");
    std::string why;
    auto d = Daemon::start(std::move(options), &why);
    EXPECT_TRUE(d) << why;
    return d;
}

// Kills what is left of the agent's group when the test ends, however it
// ends. The daemon collects the agent, so the group is held from the moment
// its number is learnt, while the agent runs, not signalled by that number.
struct AgentGroup {
    explicit AgentGroup(int32_t leader)
        : leader(leader), held(test_support::HeldGroup::of_lineage(leader)) {}
    ~AgentGroup() { (void)held.signal(SIGKILL); }
    AgentGroup(const AgentGroup &) = delete;
    AgentGroup &operator=(const AgentGroup &) = delete;

    int32_t leader = 0;
    test_support::HeldGroup held;
};

enum class Stall { None, FullPipe, Terminal };

struct StopCase {
    const char *name;
    bool detached; // the detached lifetime's expiry; SIGTERM otherwise
    Stall stall;
};

} // namespace

// Whatever standard error is, a stop signals the agent's group as soon as
// it would with room: it waits for standard error only once the kill is
// made, not before, at the signal or at the end of the detached lifetime.
// The line the stop began with, when
// standard error took it in part, is finished after the kill where it
// stopped once the reader comes back, and appears once, whole. (Written
// before the kill, the detached lifetime's line held the kill up for a
// line's budget; a signal's line cut short was written again, whole, after
// it.)
TEST(StopLine, NothingComesBeforeTheKillAndTheLineAppearsOnce) {
    // The lifetime runs from the daemon's start until an owner attaches:
    // long enough for one to attach on a loaded machine.
    constexpr auto kLifetime = 2000ms;
    const StopCase cases[] = {
        {"SIGTERM, a terminal with 20 bytes of room", false, Stall::Terminal},
        {"SIGTERM, a full pipe", false, Stall::FullPipe},
        {"detached lifetime, a terminal with 20 bytes of room", true, Stall::Terminal},
        {"detached lifetime, a full pipe", true, Stall::FullPipe},
        {"detached lifetime, a pipe with room", true, Stall::None},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        StderrEnd err(c.stall == Stall::Terminal);
        auto d = start_daemon(err, c.detached
                                       ? std::vector<std::string>{"--max-detached-ms",
                                                                  std::to_string(kLifetime.count())}
                                       : std::vector<std::string>{});
        ASSERT_TRUE(d);
        auto owner = become_owner(*d);
        ASSERT_TRUE(owner);
        auto spawned = spawn(*owner, kAgent);
        ASSERT_TRUE(spawned);
        AgentGroup agent{static_cast<int32_t>(agent_pid(*spawned))};
        ASSERT_TRUE(wait_until([&] { return group_members(agent.leader).size() == 2; }))
            << "the agent's group never held both of its processes";
        if (c.stall != Stall::None) {
            ASSERT_NO_FATAL_FAILURE(err.stall());
        }

        const std::string line = c.detached
                                     ? std::string(server::kMsgDetachedExpired)
                                     : "dorvane: signal 15 (SIGTERM) received, shutting down\n";
        const auto members = group_members(agent.leader);
        const auto start = Clock::now();
        if (c.detached)
            owner.reset();
        else
            ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
        // Until the kill the test looks only at the daemon's threads and at
        // the members' signals, a millisecond apart: a wait for standard
        // error seen while no member had been reached is a wait before the
        // kill, however loaded the machine (a load delays the wait and the
        // kill alike, never the kill past the wait).
        const auto kill = test_support::watch_kill(d->pid(), members, 20s);
        ASSERT_TRUE(kill.reached) << "the stop's kill did not reach the agent; the daemon's "
                                     "threads:\n"
                                  << test_support::thread_waits(d->pid());
        EXPECT_EQ(kill.waited_before, "") << "the stop waited for standard error before its kill";
        if (c.detached) {
            EXPECT_GE(kill.at - start, kLifetime);
        }

        // The reader comes back while the stop waits for the rest of its
        // line.
        const std::string seen = err.read_until([&](const std::string &s) {
            return s.find(line) != std::string::npos && !d->running();
        });
        auto status = d->wait_exit(60s);
        ASSERT_TRUE(status) << "the daemon did not end";
        EXPECT_EQ(describe(*status), c.detached ? "exit 0" : "exit 143");
        EXPECT_NE(seen.find(line), std::string::npos) << tail_of(seen);
        // Begun once: not written again after the kill.
        EXPECT_EQ(count_of(seen, line.substr(0, 16)), 1u) << tail_of(seen);
    }
}

namespace {

// The daemon's threads, and how many bytes each has written so far.
std::map<int32_t, uint64_t> bytes_written_by_thread(pid_t pid) {
    std::map<int32_t, uint64_t> out;
    std::error_code ec;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream io(task.path() / "io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value) {
            if (key != "wchar:") continue;
            out[std::stoi(task.path().filename())] = value;
            break;
        }
    }
    return out;
}

// Whether thread `tid` of `pid` waits in poll now.
bool waits_in_poll(pid_t pid, int32_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    // "running" for a thread that is not in a call.
    in >> call;
    return call == SYS_poll || call == SYS_ppoll;
}

// The thread of `pid` that has written since `before` and waits in poll: a
// line whose first bytes standard error took, waiting for room for the
// rest. 0 when none is seen within `within`.
int32_t thread_waiting_for_room(pid_t pid, const std::map<int32_t, uint64_t> &before,
                                std::chrono::milliseconds within) {
    int32_t found = 0;
    (void)wait_until(
        [&] {
            for (const auto &[tid, written] : bytes_written_by_thread(pid)) {
                const auto was = before.find(tid);
                if (written > (was == before.end() ? 0 : was->second) && waits_in_poll(pid, tid)) {
                    found = tid;
                    return true;
                }
            }
            return false;
        },
        within);
    return found;
}

} // namespace

// A client breaks the protocol; the daemon's line about it finds a terminal
// with 20 bytes of room and waits for the rest of its room. A fatal signal
// then, on that very thread or sent to the process, writes its line on a
// row of its own: the cut line's row is open from its first bytes on, not
// only from its last write.
TEST(FatalSignalDuringACutLine, WritesItsLineOnARowOfItsOwn) {
    struct Case {
        const char *name;
        bool to_writing_thread;
    };
    for (const Case c :
         {Case{"sent to the writing thread", true}, Case{"sent to the process", false}}) {
        SCOPED_TRACE(c.name);
        StderrEnd err(true);
        auto d = start_daemon(err);
        ASSERT_TRUE(d);
        // The line is waited for a line's budget: one the test did not see
        // in time is given up on, and tried again with room for 20 bytes.
        int32_t writing = 0;
        for (int attempt = 0; attempt < 5 && writing == 0; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(err.stall());
            auto client = become_owner(*d);
            ASSERT_TRUE(client);
            const auto before = bytes_written_by_thread(d->pid());
            ASSERT_TRUE(client->send_line("{"));
            writing = thread_waiting_for_room(d->pid(), before, 2s);
        }
        ASSERT_NE(writing, 0) << "no line was seen waiting for the rest of its room";
        if (c.to_writing_thread)
            ASSERT_EQ(::tgkill(d->pid(), writing, SIGSEGV), 0);
        else
            ASSERT_EQ(::kill(d->pid(), SIGSEGV), 0);

        char buf[26];
        const std::string fatal(buf, containment::format_fatal_signal_line(SIGSEGV, buf));
        const std::string seen = err.read_until([&](const std::string &s) {
            return s.find(fatal) != std::string::npos && !d->running();
        });
        auto status = d->wait_exit(60s);
        ASSERT_TRUE(status) << "the daemon did not end";
        EXPECT_EQ(describe(*status), "exit " + std::to_string(128 + SIGSEGV));
        const size_t at = seen.find(fatal);
        ASSERT_NE(at, std::string::npos) << tail_of(seen);
        ASSERT_GT(at, 0u);
        EXPECT_EQ(seen[at - 1], '\n') << "ran on into the line before it: " << tail_of(seen);
        EXPECT_NE(seen.rfind("dorvane: dropped a client", at), std::string::npos) << tail_of(seen);
    }
}

} // namespace stop_line_test
